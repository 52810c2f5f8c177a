#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velgora {

// The self-check runs only for exactly `program --self-check <output>`; any
// other command line starts the operator window.
std::optional<std::string> self_check_output(const std::vector<std::string>& arguments);

// The file a failed self-check leaves its account in: the output path with its
// last extension replaced by ".error.txt" (appended when there is none).
std::filesystem::path error_file_for(const std::filesystem::path& output);

// Fixed text of the start-up guard for every failure but OperationFailed.
inline constexpr const char* STARTUP_FAILURE_TEXT =
    "Не удалось запустить плашки. Проверьте права доступа к папке пользователя";

// The text the start-up error box shows for the failure in flight.
std::string startup_failure_text(const std::exception_ptr& error);

}  // namespace velgora
