#include <windows.h>

#include "common/errors.hpp"
#include "common/file_links.hpp"
#include "common/private_files.hpp"
#include "common/utf8_path.hpp"

namespace velgora {

namespace fs = std::filesystem;

// The profile's own folders (LOCALAPPDATA) admit only the user, the system
// and administrators, and what is made inside inherits that: no access rules
// of our own are set.

bool create_private_folder(const fs::path& folder) {
  std::error_code error;
  const bool made = fs::create_directory(long_path(folder), error);
  if (error) throw IoError("cannot create " + utf8_text(folder) + ": " + error.message());
  return made;
}

void create_private_folders(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(long_path(folder), error);
  if (error) throw IoError("cannot create " + utf8_text(folder) + ": " + error.message());
}

void make_folder_private(const fs::path&) {}

void overwrite_file(const fs::path& path, std::string_view data) {
  // Opened as the entry itself, so a reparse point is seen and refused
  // rather than followed.
  const fs::path target = long_path(path);
  HANDLE file = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw IoError("cannot open " + utf8_text(path) + ": error " + std::to_string(GetLastError()));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  bool fine = GetFileInformationByHandle(file, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
              !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  fine = fine && SetEndOfFile(file);
  while (fine && !data.empty()) {
    const DWORD piece = data.size() < (1u << 30) ? static_cast<DWORD>(data.size()) : (1u << 30);
    DWORD done = 0;
    fine = WriteFile(file, data.data(), piece, &done, nullptr) && done > 0;
    data.remove_prefix(done);
  }
  fine = fine && FlushFileBuffers(file);
  CloseHandle(file);
  if (!fine) throw IoError("cannot write " + utf8_text(path));
}

}  // namespace velgora
