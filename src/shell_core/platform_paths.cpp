/*
 * Works out where the program keeps its per-user data and where its built-in design folder lies.
 * application_root takes its inputs from the caller or falls back to the helpers here, so the path
 * for another platform or home can be computed without touching the real ones. Nothing here
 * creates a directory; builtin_design_directory alone tests whether one exists.
 */
#include "shell_core/platform_paths.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
extern char** environ;
#endif

namespace velgora {

namespace fs = std::filesystem;

#ifdef _WIN32
namespace {

// The CRT's _wgetenv is deprecated in MSVC; the system call is not. An empty
// variable is still a variable.
std::optional<std::wstring> windows_variable(const wchar_t* name) {
  // A returned length of zero is ambiguous; clearing the last error first lets the check below
  // tell an unset variable from an empty one.
  SetLastError(ERROR_SUCCESS);
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();
  }
  // The first size counts the terminating null and the second does not: for "abc" 4 characters are
  // allocated, then trimmed to 3.
  std::wstring value(size, L'\0');
  size = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(size);
  return value;
}

}  // namespace
#endif

Platform running_platform() {
#if defined(_WIN32)
  return Platform::Windows;
#elif defined(__APPLE__)
  return Platform::MacOS;
#elif defined(__linux__)
  return Platform::Linux;
#else
  return Platform::Other;
#endif
}

fs::path home_directory() {
#ifdef _WIN32
  if (auto profile = windows_variable(L"USERPROFILE"); profile && !profile->empty()) return fs::path(*profile);
  return fs::path(L"C:\\");
#else
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  // An unset or empty HOME falls through to the account database, and then to the root directory.
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return fs::path(entry->pw_dir);
  return fs::path("/");
#endif
}

std::map<std::string, std::string> process_environment() {
  std::map<std::string, std::string> out;
#ifdef _WIN32
  // Only what the program reads, converted to UTF-8.
  if (auto value = windows_variable(L"LOCALAPPDATA")) {
    std::u8string text = fs::path(*value).u8string();
    out["LOCALAPPDATA"] = std::string(text.begin(), text.end());
  }
#else
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text(*entry);
    auto eq = text.find('=');
    // An entry without '=' is dropped, and emplace keeps the first of two entries with the same
    // name.
    if (eq != std::string::npos) out.emplace(text.substr(0, eq), text.substr(eq + 1));
  }
#endif
  return out;
}

fs::path application_root(std::optional<Platform> platform, std::optional<fs::path> home,
                          std::optional<std::map<std::string, std::string>> environment) {
  Platform kind = platform.value_or(running_platform());
  fs::path base_home = home ? *home : home_directory();
  if (kind == Platform::MacOS) return base_home / "Library" / "Application Support" / "Velgora" / "GraphicsOnly";
  auto env = environment ? std::move(*environment) : process_environment();
  auto local = env.find("LOCALAPPDATA");
  // Outside macOS a LOCALAPPDATA entry wins over the home directory, on Linux too. Going through
  // u8string makes its bytes read as UTF-8 and not in the Windows code page.
  fs::path base = local != env.end() ? fs::path(std::u8string(local->second.begin(), local->second.end()))
                                     : base_home / ".local" / "share";
  return base / "Velgora" / "GraphicsOnly";
}

fs::path builtin_design_directory(const fs::path& executable, const fs::path& app_source) {
  fs::path bin = executable.parent_path();
  for (const fs::path& packaged : {bin.parent_path() / "share" / "velgora-cards" / "renderer", bin / "renderer"}) {
    // With an error code, a candidate that cannot be examined counts as absent instead of
    // throwing.
    std::error_code ec;
    if (fs::is_directory(packaged, ec)) return packaged;
  }
  // Three parents lead from x/src/shell/app.cpp to x.
  return app_source.parent_path().parent_path().parent_path() / "server" / "public" / "club" / "broadcast-renderer";
}

}  // namespace velgora
