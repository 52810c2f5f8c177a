/*
 * Turns typed text, failures and state flags into the values and texts the operator window shows.
 * The functions keep no state and do not depend on one another.
 */
#include "shell_core/window_rules.hpp"

#include <cctype>
#include <climits>

#include "common/errors.hpp"

namespace velgora {

std::optional<int> parse_port(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  bool negative = false;
  if (begin < end && (text[begin] == '+' || text[begin] == '-')) {
    negative = text[begin] == '-';
    ++begin;
  }
  if (begin == end) return std::nullopt;
  long long value = 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    // Digits stop being added once value reaches INT_MAX, so no length of input overflows it. The
    // loop still runs to the end, so "99999999999x" is refused and not clamped.
    if (value < INT_MAX) value = value * 10 + (text[i] - '0');
  }
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int>(negative ? -value : value);
}

std::string worker_failure_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TimeoutError&) {
    return OBS_UNAVAILABLE_TEXT;
  } catch (const InvalidValue& e) {
    return e.what();
  } catch (const OperationFailed& e) {
    return e.what();
  } catch (...) {
    return OBS_UNAVAILABLE_TEXT;
  }
}

std::string pairing_hint_for(const std::string& game_text, bool has_roster) {
  // Position 0 makes rfind test the start of the text alone. A connection code on show outranks a
  // roster already received.
  if (game_text.rfind("Код подключения:", 0) == 0) return HINT_CODE;
  return has_roster ? HINT_ROSTER : HINT_WAITING;
}

std::string visibility_text(bool enabled, bool stale_at_click) {
  if (!enabled) return "OBS подтвердил: плашки скрыты";
  // Staleness matters when showing; a confirmed hide reads the same either way.
  if (stale_at_click) return "Плашки включены: последний полученный состав, роли и выделение скрыты";
  return "OBS подтвердил: плашки включены";
}

}  // namespace velgora
