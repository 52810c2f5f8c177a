#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace velgora {

enum class Platform { Windows, MacOS, Linux, Other };

Platform running_platform();
std::filesystem::path home_directory();
std::map<std::string, std::string> process_environment();

// The per-user storage root; creates nothing. Each input defaults to the
// running platform, the user's home and the process environment.
std::filesystem::path application_root(std::optional<Platform> platform = std::nullopt,
                                       std::optional<std::filesystem::path> home = std::nullopt,
                                       std::optional<std::map<std::string, std::string>> environment = std::nullopt);

// The built-in design folder: `renderer` in the packaged data folder when the
// program runs installed, else the development tree beside the sources.
// `executable` is the program file, `app_source` the path of the window's
// source file (src/shell/app.cpp) as compiled.
std::filesystem::path builtin_design_directory(const std::filesystem::path& executable,
                                               const std::filesystem::path& app_source);

}  // namespace velgora
