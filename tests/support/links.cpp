/*
 * Makes and recognises symbolic links for tests on POSIX, Windows and Wine. On Windows,
 * wine_unix_name() tells Wine apart at run time: a null result selects CreateSymbolicLinkW,
 * otherwise make_link() starts the Unix ln and polls until the link shows. The two visibility
 * functions let a test skip what Wine does not display.
 */
#include "support/links.hpp"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace velgora::testing {

namespace fs = std::filesystem;

#ifdef _WIN32
namespace {

using UnixName = char*(__cdecl*)(const wchar_t*);

// The function is looked up at run time because only Wine's kernel32 exports it.
UnixName wine_unix_name() {
  return reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
}

// The returned name is allocated on the process heap, so it is copied into a string and then freed
// here.
std::string unix_name(UnixName convert, const fs::path& path) {
  char* name = convert(fs::absolute(path).c_str());
  if (name == nullptr) throw std::runtime_error("no Unix name for " + path.string());
  std::string text(name);
  HeapFree(GetProcessHeap(), 0, name);
  return text;
}

bool reparse_point(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace

void make_link(const fs::path& target, const fs::path& link) {
  const UnixName convert = wine_unix_name();
  if (convert == nullptr) {
    std::error_code error;
    // Windows keeps folder and file links apart, so the kind is fixed now. A missing target makes
    // is_directory false and gives a file link.
    const DWORD flags = (fs::is_directory(target, error) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2;
    if (!CreateSymbolicLinkW(link.c_str(), fs::absolute(target).c_str(), flags))
      throw std::runtime_error("cannot make a link at " + link.string());
    return;
  }
  // Wine only shows a link whose target exists; a missing target is made for
  // the moment (a folder, as only links to folders show as such) and removed
  // once the link is seen.
  const bool missing = !fs::exists(target);
  if (missing) fs::create_directory(target);
  const std::wstring command = L"ln -s \"" + fs::path(unix_name(convert, target)).wstring() + L"\" \"" +
                               fs::path(unix_name(convert, link)).wstring() + L"\"";
  // CreateProcessW may write into its command line, so it gets a mutable string.
  std::wstring line = command;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(L"Z:\\bin\\ln", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    throw std::runtime_error("cannot start ln for " + link.string());
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // Wine cannot wait for a Unix program; the link is awaited instead.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const bool to_folder = fs::is_directory(target);
  auto made = [&] {
    // A file link appears as the file itself, so here it is enough that the name exists.
    return to_folder ? reparse_point(link) : GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
  };
  while (!made()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no link at " + link.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (missing) fs::remove(target);
}

bool is_link(const fs::path& path) { return reparse_point(path) || fs::is_symlink(fs::symlink_status(path)); }

bool dangling_links_visible() { return wine_unix_name() == nullptr; }

bool file_links_visible() { return wine_unix_name() == nullptr; }

#else

// The target is stored as given, so a relative one is resolved from the link's folder, not the
// working directory. A missing target takes the second branch, and the link dangles.
void make_link(const fs::path& target, const fs::path& link) {
  if (fs::is_directory(target))
    fs::create_directory_symlink(target, link);
  else
    fs::create_symlink(target, link);
}

bool is_link(const fs::path& path) { return fs::is_symlink(fs::symlink_status(path)); }

bool dangling_links_visible() { return true; }

bool file_links_visible() { return true; }

#endif

}  // namespace velgora::testing
