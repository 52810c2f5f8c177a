/*
 * Creates owner-only folders and files, requesting the mode at creation and then setting it
 * explicitly. Failures go through refuse_private, which reads errno, so errno must still hold the
 * cause when it is called.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errors.hpp"
#include "common/private_files.hpp"
#include "common/utf8_path.hpp"

namespace velgora {

namespace fs = std::filesystem;

namespace {

constexpr mode_t PRIVATE_FOLDER_MODE = 0700;
constexpr mode_t PRIVATE_FILE_MODE = 0600;

[[noreturn]] void refuse_private(const char* what, const fs::path& path) {
  throw IoError(std::string(what) + " " + utf8_text(path) + ": " + std::strerror(errno));
}

}  // namespace

bool create_private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), PRIVATE_FOLDER_MODE) != 0) {
    struct stat existing {};
    if (errno == EEXIST && ::stat(folder.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return false;
    refuse_private("cannot create", folder);
  }
  // The umask may have taken bits away; the mode is set, not left to it.
  if (::chmod(folder.c_str(), PRIVATE_FOLDER_MODE) != 0) refuse_private("cannot protect", folder);
  return true;
}

// For a/b/c with only a present, the recursion makes b, then c, and a keeps its mode. The parent
// != folder test stops it at the root, which is its own parent.
void create_private_folders(const fs::path& folder) {
  const fs::path parent = folder.parent_path();
  std::error_code error;
  if (!parent.empty() && parent != folder && !fs::is_directory(parent, error)) create_private_folders(parent);
  create_private_folder(folder);
}

void make_folder_private(const fs::path& folder) {
  if (::chmod(folder.c_str(), PRIVATE_FOLDER_MODE) != 0) refuse_private("cannot protect", folder);
}

void overwrite_file(const fs::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE_MODE);
  if (fd < 0) refuse_private("cannot open", path);
  // The mode given to open counts only for a new file; this sets it on an existing one too.
  bool fine = ::fchmod(fd, PRIVATE_FILE_MODE) == 0;
  while (fine && !data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    fine = n > 0;
    // A write may be partial: if 6 of 10 bytes go out, the next pass sends the other 4.
    if (fine) data.remove_prefix(static_cast<std::size_t>(n));
  }
  fine = fine && ::fsync(fd) == 0;
  // close may replace errno, so the cause is kept across it.
  const int error = errno;
  ::close(fd);
  errno = error;
  if (!fine) refuse_private("cannot write", path);
}

}  // namespace velgora
