/*
 * Checks the rules that turn values into what the window shows or accepts: a port typed as text,
 * the message for a failed worker task, the pairing hint and the visibility line. Each test calls
 * one function directly and compares its result, so no window or event loop is involved.
 */
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "shell_core/window_rules.hpp"

namespace velgora {
namespace {

// Parsing does not judge the range: -1 and 65536 come back as they are, so a caller needing a
// valid port must check it. A number too large for int becomes INT_MAX instead of failing. Outer
// whitespace and one sign are accepted, but inner spaces, trailing letters and non-ASCII digits
// give no value.
TEST(ParsePort, DecimalWithSpacesAndSign) {
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"4455", 4455},
      {" 4455 ", 4455},
      {"\t+4455\n", 4455},
      {"-1", -1},
      {"0", 0},
      {"65536", 65536},
      {"99999999999999", INT_MAX},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"+", std::nullopt},
      {"44 55", std::nullopt},
      {"4455a", std::nullopt},
      {"0x10", std::nullopt},
      {"٤٤٥٥", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_port(text), expected) << "'" << text << "'";
}

TEST(WorkerFailureText, OwnTextOnlyForTheOperatorKinds) {
  auto text = [](auto error) { return worker_failure_text(std::make_exception_ptr(error)); };
  EXPECT_EQ(text(InvalidValue("Неверный порт OBS")), "Неверный порт OBS");
  EXPECT_EQ(text(OperationFailed("Не удалось войти в OBS")), "Не удалось войти в OBS");
  // A request OBS rejected keeps its own text, unlike the timeout, I/O and parse errors below,
  // which share one general text.
  EXPECT_EQ(text(ObsRequestError("OBS отклонил CreateInput: 601", "CreateInput", 601, "")),
            "OBS отклонил CreateInput: 601");
  EXPECT_EQ(text(TimeoutError("OBS не ответил")), OBS_UNAVAILABLE_TEXT);
  EXPECT_EQ(text(IoError("connection refused")), OBS_UNAVAILABLE_TEXT);
  EXPECT_EQ(text(ParseError("bad json")), OBS_UNAVAILABLE_TEXT);
  EXPECT_EQ(text(std::runtime_error("x")), OBS_UNAVAILABLE_TEXT);
}

// The code prefix is tested first and beats the flag; without it, the flag picks roster or
// waiting.
TEST(PairingHint, CodeThenRosterThenWaiting) {
  EXPECT_EQ(pairing_hint_for("Код подключения: 123456", true), HINT_CODE);
  EXPECT_EQ(pairing_hint_for("Код подключения: 123456", false), HINT_CODE);
  EXPECT_EQ(pairing_hint_for("Игра 7: день 2", true), HINT_ROSTER);
  EXPECT_EQ(pairing_hint_for("Игра 7: день 2", false), HINT_WAITING);
  // A leading space is enough to stop the text counting as a code.
  EXPECT_EQ(pairing_hint_for(" Код подключения: 1", false), HINT_WAITING);
}

// The second argument changes the text just when the first is true.
TEST(VisibilityText, StaleOnlyMattersWhenShowing) {
  EXPECT_EQ(visibility_text(false, true), "OBS подтвердил: плашки скрыты");
  EXPECT_EQ(visibility_text(false, false), "OBS подтвердил: плашки скрыты");
  EXPECT_EQ(visibility_text(true, true), "Плашки включены: последний полученный состав, роли и выделение скрыты");
  EXPECT_EQ(visibility_text(true, false), "OBS подтвердил: плашки включены");
}

}  // namespace
}  // namespace velgora
