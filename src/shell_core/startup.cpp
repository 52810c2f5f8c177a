/*
 * Recognises the self-check command line, names its error file and turns a start-up exception into
 * the text to show.
 */
#include "shell_core/startup.hpp"

#include "common/errors.hpp"

namespace velgora {

std::optional<std::string> self_check_output(const std::vector<std::string>& arguments) {
  if (arguments.size() == 3 && arguments[1] == "--self-check") return arguments[2];
  return std::nullopt;
}

std::filesystem::path error_file_for(const std::filesystem::path& output) {
  std::filesystem::path result = output;
  // out.tar.json becomes out.tar.error.txt.
  result.replace_extension(".error.txt");
  return result;
}

std::string startup_failure_text(const std::exception_ptr& error) {
  try {
    // Rethrowing is how the type behind the pointer is found; the pointer must not be null.
    std::rethrow_exception(error);
  } catch (const OperationFailed& e) {
    return e.what();
  } catch (...) {
    return STARTUP_FAILURE_TEXT;
  }
}

}  // namespace velgora
