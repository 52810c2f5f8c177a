#pragma once

// Links, folder listings and long paths as the file system of each platform
// has them.
#include <cstdint>
#include <filesystem>
#include <vector>

namespace velgora {

// Whether `path` itself is a link, without following it: a symbolic link
// (a dangling one too) and, on Windows, a junction or any other reparse
// point, which the standard library there takes for a plain folder.
bool is_link_entry(const std::filesystem::path& path);

// The form of `path` that file calls accept past the classic 260-character
// limit: on Windows the extended-length form of the absolute path (whose
// separators must then be backslashes); elsewhere the path as it is.
std::filesystem::path long_path(const std::filesystem::path& path);

enum class EntryKind { File, Folder, Link, Other };

struct FolderEntry {
  std::filesystem::path name;  // the entry's own name, no folder
  EntryKind kind;
  std::uintmax_t size;  // of a file; 0 otherwise
};

// The entries of `folder`, links reported as links and never followed. The
// standard library's iteration fails on long paths under Windows, so this is
// the platform's own listing. Throws IoError when the folder cannot be read.
std::vector<FolderEntry> list_folder(const std::filesystem::path& folder);

// Removes one file, link or empty folder, never what a link points to.
bool remove_entry(const std::filesystem::path& path);

}  // namespace velgora
