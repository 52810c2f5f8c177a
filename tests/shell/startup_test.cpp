/*
 * Checks three decisions made around program start: whether the arguments ask for a self-check,
 * which file name its errors go to, and which text a startup failure shows. The first two walk
 * tables of inputs and expected results; the last wraps thrown values in exception pointers.
 */
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "shell_core/startup.hpp"

namespace velgora {
namespace {

struct ArgumentsCase {
  std::vector<std::string> arguments;
  std::optional<std::string> output;
};

// The option must come second and the path third, with nothing after it; a joined form with "=" or
// another letter case gives no output path.
TEST(SelfCheckArguments, OnlyExactlyTheOptionAndOnePath) {
  const std::vector<ArgumentsCase> cases = {
      {{"prog"}, std::nullopt},
      {{"prog", "--self-check"}, std::nullopt},
      {{"prog", "--self-check", "out.json"}, "out.json"},
      {{"prog", "--self-check", "out.json", "more"}, std::nullopt},
      {{"prog", "--self-check=out.json", "x"}, std::nullopt},
      {{"prog", "out.json", "--self-check"}, std::nullopt},
      {{"prog", "--SELF-CHECK", "out.json"}, std::nullopt},
      {{"prog", "--self-check", ""}, ""},
  };
  // The argument count is printed on failure to help find the case.
  for (const auto& c : cases) EXPECT_EQ(self_check_output(c.arguments), c.output) << c.arguments.size();
}

TEST(ErrorFile, ReplacesTheLastExtensionOrAppends) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.json", "report.error.txt"},
      {"out/check", "out/check.error.txt"},
      {"a.b.json", "a.b.error.txt"},
      {"results/report.json", "results/report.error.txt"},
      {"dir.d/check", "dir.d/check.error.txt"},
      {".hidden", ".hidden.error.txt"},
  };
  for (const auto& [output, expected] : cases) EXPECT_EQ(error_file_for(output), std::filesystem::path(expected));
}

TEST(StartupFailureText, OnlyOperationFailedShowsItsOwnText) {
  auto text_for = [](auto error) { return startup_failure_text(std::make_exception_ptr(error)); };
  EXPECT_EQ(text_for(OperationFailed("Плашки уже запущены. Откройте окно программы")),
            "Плашки уже запущены. Откройте окно программы");
  EXPECT_EQ(text_for(InvalidValue("Недопустимый состав оформления")), STARTUP_FAILURE_TEXT);
  EXPECT_EQ(text_for(IoError("disk")), STARTUP_FAILURE_TEXT);
  EXPECT_EQ(text_for(std::runtime_error("x")), STARTUP_FAILURE_TEXT);
  // A thrown value need not derive from std::exception; an int must still yield the general text.
  EXPECT_EQ(text_for(42), STARTUP_FAILURE_TEXT);
}

}  // namespace
}  // namespace velgora
