#pragma once

#include <exception>
#include <optional>
#include <string>

namespace velgora {

// Texts of the operator window that its rules choose between.
inline constexpr const char* OBS_UNAVAILABLE_TEXT = "OBS недоступен. Проверьте порт и пароль и подключитесь заново";
inline constexpr const char* CHECKING_OBS_TEXT = "Проверяем OBS…";
inline constexpr const char* HINT_CODE = "В кабинете клуба выберите игру → подключение OBS → введите код выше";
inline constexpr const char* HINT_ROSTER = "Состав получен. Для Авто нужны свежие данные судейского приложения";
inline constexpr const char* HINT_WAITING = "Ожидаем состав игры от Velgora";

// The port text as the window reads it: a decimal integer with optional
// surrounding white space and sign; nullopt when it is not one. Values too
// large for an int come back clamped, still outside the port range.
std::optional<int> parse_port(const std::string& text);

// What the worker reports for a failed action: the failure's own text for
// InvalidValue and OperationFailed, the fixed text for everything else (a
// timeout included).
std::string worker_failure_text(const std::exception_ptr& error);

// The hint under the game status line.
std::string pairing_hint_for(const std::string& game_text, bool has_roster);

// The status line after OBS confirmed a show or hide.
std::string visibility_text(bool enabled, bool stale_at_click);

}  // namespace velgora
