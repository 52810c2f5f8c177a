#include <windows.h>

#include <algorithm>
#include <string>

#include "common/errors.hpp"
#include "common/file_links.hpp"
#include "common/utf8_path.hpp"

namespace velgora {

namespace fs = std::filesystem;

bool is_link_entry(const fs::path& path) {
  const fs::path full = long_path(path);
  // The attributes of the entry itself: reparse points are not followed here.
  const DWORD attributes = GetFileAttributesW(full.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // A link whose target is gone may not answer at all; its folder's listing
  // still names it with its attributes.
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(full.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

fs::path long_path(const fs::path& path) {
  std::wstring given = path.wstring();
  std::replace(given.begin(), given.end(), L'/', L'\\');
  if (given.rfind(L"\\\\?\\", 0) == 0) return path;
  // The extended form takes the path as it stands: no "." or "..", no "/".
  // A network path keeps its server and share (the runtime here would take
  // it for a path on the current drive).
  if (given.rfind(L"\\\\", 0) == 0) {
    return fs::path(L"\\\\?\\UNC\\" + fs::path(given.substr(2)).lexically_normal().make_preferred().wstring());
  }
  std::error_code error;
  const fs::path full = fs::absolute(fs::path(given), error);
  if (error) return path;
  return fs::path(L"\\\\?\\" + full.lexically_normal().make_preferred().wstring());
}

std::vector<FolderEntry> list_folder(const fs::path& folder) {
  std::vector<FolderEntry> entries;
  std::wstring pattern = long_path(folder).wstring();
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    throw IoError("cannot list " + utf8_text(folder) + ": error " + std::to_string(GetLastError()));
  }
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const DWORD attributes = found.dwFileAttributes;
    EntryKind kind = EntryKind::File;
    std::uintmax_t size = 0;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      kind = EntryKind::Link;
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      kind = EntryKind::Folder;
    } else if (attributes & FILE_ATTRIBUTE_DEVICE) {
      kind = EntryKind::Other;
    } else {
      size = (static_cast<std::uintmax_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    }
    entries.push_back({fs::path(name), kind, size});
  } while (FindNextFileW(search, &found));
  const DWORD ended = GetLastError();
  FindClose(search);
  if (ended != ERROR_NO_MORE_FILES) {
    throw IoError("cannot list " + utf8_text(folder) + ": error " + std::to_string(ended));
  }
  return entries;
}

bool remove_entry(const fs::path& path) {
  const fs::path full = long_path(path);
  const DWORD attributes = GetFileAttributesW(full.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  // A junction or a link to a folder is removed as a folder, which removes
  // the link and leaves its target alone.
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return RemoveDirectoryW(full.c_str()) != 0;
  if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(full.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  return DeleteFileW(full.c_str()) != 0;
}

}  // namespace velgora
