/*
 * Inspects, lists and removes directory entries without following links, so a symlink is reported
 * and deleted as itself. Only the listing turns a filesystem failure into an exception.
 */
#include "common/errors.hpp"
#include "common/file_links.hpp"
#include "common/utf8_path.hpp"

namespace velgora {

namespace fs = std::filesystem;

bool is_link_entry(const fs::path& path) {
  std::error_code error;
  // A failed lookup yields a status that is not a symlink, so the answer is false.
  return fs::is_symlink(fs::symlink_status(path, error));
}

fs::path long_path(const fs::path& path) { return path; }

std::vector<FolderEntry> list_folder(const fs::path& folder) {
  std::vector<FolderEntry> entries;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    // An entry whose status cannot be read stays listed, as Other with size 0.
    const fs::file_status status = it->symlink_status(ignored);
    EntryKind kind = EntryKind::Other;
    std::uintmax_t size = 0;
    if (fs::is_symlink(status)) {
      kind = EntryKind::Link;
    } else if (fs::is_directory(status)) {
      kind = EntryKind::Folder;
    } else if (fs::is_regular_file(status)) {
      kind = EntryKind::File;
      size = it->file_size(ignored);
    }
    entries.push_back({it->path().filename(), kind, size});
  }
  if (error) throw IoError("cannot list " + utf8_text(folder) + ": " + error.message());
  return entries;
}

bool remove_entry(const fs::path& path) {
  std::error_code error;
  // A path that does not exist gives false without setting error.
  return fs::remove(path, error) && !error;
}

}  // namespace velgora
