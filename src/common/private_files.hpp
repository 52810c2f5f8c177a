#pragma once

// Folders and files under the storage root are the operator's alone: other
// accounts on the machine must neither read them nor hold a lock on them.
// On POSIX every folder made is 0700 and every file 0600 from the start,
// whatever the umask; on Windows the user's own profile folders already
// admit only the user, and what is made inside inherits that.
#include <filesystem>
#include <string_view>

namespace velgora {

// Makes `folder` private when it is made here; true when it was made, false
// when a folder (or a link to one) is there already. IoError otherwise.
bool create_private_folder(const std::filesystem::path& folder);

// Makes `folder` and its missing parents, each private. IoError on failure.
void create_private_folders(const std::filesystem::path& folder);

// Makes an existing folder private (the storage root at start). IoError on
// failure; nothing on Windows.
void make_folder_private(const std::filesystem::path& folder);

// Overwrites `path` in place with `data` and flushes it, never through a
// link planted under that name (on Windows, no reparse point). A new file
// is private. IoError on failure.
void overwrite_file(const std::filesystem::path& path, std::string_view data);

}  // namespace velgora
