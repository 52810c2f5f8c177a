/*
 * Builds the failures whose constructors compose or store more than a text, and renders a caught
 * exception for error files. The rendering walks from the outermost exception inwards, writing the
 * type and message of each and marking the nested ones as causes.
 */
#include "common/errors.hpp"

// GCC and Clang name types in mangled form; MSVC's names are readable as they are.
#if defined(__GNUG__) && __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define VELGORA_DEMANGLE 1
#endif

#include <cstdlib>
#include <memory>
#include <sstream>
#include <typeinfo>

namespace velgora {

ObsRequestError::ObsRequestError(const std::string& text, std::string kind, int code, std::string resource)
    : OperationFailed(text), kind_(std::move(kind)), code_(code), resource_(std::move(resource)) {}

Cancelled::Cancelled() : Failure("cancelled") {}

// The base is initialised first and value_or copies from the named parameter, so moving the text
// afterwards is sound.
Interrupted::Interrupted(std::optional<std::string> text)
    : Failure(text.value_or("interrupted")), text_(std::move(text)) {}

HttpStatusError::HttpStatusError(int status) : Failure("http_status_" + std::to_string(status)), status_(status) {}

namespace {

std::string demangle(const char* name) {
#ifdef VELGORA_DEMANGLE
  int status = 0;
  // The demangled name is allocated with malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
#else
  return name;
#endif
}

void describe_into(std::ostringstream& out, const std::exception_ptr& error, int depth) {
  // A null pointer must not be rethrown. The depth limit ends the recursion after 17 levels, 0 to
  // 16.
  if (!error || depth > 16) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    out << (depth == 0 ? "" : "caused by: ") << demangle(typeid(e).name()) << ": " << e.what() << "\n";
    try {
      // Does nothing when `e` carries no nested exception; otherwise the nested one is thrown and
      // described one level deeper.
      std::rethrow_if_nested(e);
    } catch (...) {
      describe_into(out, std::current_exception(), depth + 1);
    }
  } catch (...) {
    out << (depth == 0 ? "" : "caused by: ") << "unknown exception\n";
  }
}

}  // namespace

std::string describe_exception(const std::exception_ptr& error) {
  std::ostringstream out;
  describe_into(out, error, 0);
  return out.str();
}

}  // namespace velgora
