/*
 * Works out where the program keeps its data and where its built-in design lies. The data folder
 * is derived from platform, home and environment, each of which the caller may supply; the ones
 * left out are taken from the running process by the helpers here. Nothing is created on disk.
 */
#include "shell/platform_paths.hpp"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
// Declared at global scope on purpose: inside the namespace it would name a different variable.
extern char** environ;
#endif

namespace velgora {

namespace fs = std::filesystem;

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
  if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile && *profile) return fs::path(profile);
  return fs::path(L"C:\\");
#else
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  // Reached when HOME is unset or empty. The entry belongs to the C library, so its directory is
  // copied into a path at once.
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return fs::path(entry->pw_dir);
  return fs::path("/");
#endif
}

std::map<std::string, std::string> process_environment() {
  std::map<std::string, std::string> out;
#ifdef _WIN32
  // Only what the program reads, converted to UTF-8.
  if (const wchar_t* value = _wgetenv(L"LOCALAPPDATA")) {
    std::u8string text = fs::path(value).u8string();
    out["LOCALAPPDATA"] = std::string(text.begin(), text.end());
  }
#else
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text(*entry);
    auto eq = text.find('=');
    // Splits at the first equals sign, so `A=b=c` gives the name `A` and the value `b=c`. Entries
    // without one are skipped, and the first of two equal names wins.
    if (eq != std::string::npos) out.emplace(text.substr(0, eq), text.substr(eq + 1));
  }
#endif
  return out;
}

fs::path application_root(std::optional<Platform> platform, std::optional<fs::path> home,
                          std::optional<std::map<std::string, std::string>> environment) {
  Platform kind = platform.value_or(running_platform());
  fs::path base_home = home ? *home : home_directory();
  // Returns before the environment is looked at, so LOCALAPPDATA has no effect here.
  if (kind == Platform::MacOS) return base_home / "Library" / "Application Support" / "Velgora" / "GraphicsOnly";
  auto env = environment ? std::move(*environment) : process_environment();
  auto local = env.find("LOCALAPPDATA");
  // The map holds UTF-8, and going through u8string makes the path decode it as such. Without the
  // variable, home `/home/u` leads to `/home/u/.local/share/Velgora/GraphicsOnly`.
  fs::path base = local != env.end() ? fs::path(std::u8string(local->second.begin(), local->second.end()))
                                     : base_home / ".local" / "share";
  return base / "Velgora" / "GraphicsOnly";
}

fs::path builtin_design_directory(const fs::path& executable, const fs::path& app_source) {
  fs::path bin = executable.parent_path();
  // For `/opt/v/bin/app` this tries `/opt/v/share/velgora-cards/renderer`, then
  // `/opt/v/bin/renderer`.
  for (const fs::path& packaged : {bin.parent_path() / "share" / "velgora-cards" / "renderer", bin / "renderer"}) {
    std::error_code ec;
    // With the error code, a folder that cannot be queried counts as absent instead of throwing.
    if (fs::is_directory(packaged, ec)) return packaged;
  }
  // The fallback climbs three levels from `app_source` and is returned without checking that it
  // exists.
  return app_source.parent_path().parent_path().parent_path() / "server" / "public" / "club" / "broadcast-renderer";
}

}  // namespace velgora
