#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errors.hpp"
#include "shell_core/instance_lock.hpp"

namespace velgora {

void InstanceHandle::close() {
  if (native_ != INVALID) {
    ::close(static_cast<int>(native_));
    native_ = INVALID;
  }
}

std::uint64_t InstanceHandle::size() const {
  struct stat info {};
  if (native_ == INVALID || ::fstat(static_cast<int>(native_), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

InstanceHandle acquire_instance(const std::filesystem::path& root) {
  std::filesystem::path path = root / "instance.lock";
  // A link planted under the name is not followed, and the file is the
  // operator's alone, so no other account can hold the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw IoError("cannot open " + path.string() + ": " + std::strerror(errno));
  InstanceHandle handle(fd);
  if (::fchmod(fd, 0600) != 0) throw IoError("cannot protect " + path.string() + ": " + std::strerror(errno));
  ssize_t written;
  do {
    written = ::write(fd, "0", 1);
  } while (written < 0 && errno == EINTR);
  if (written != 1) throw IoError("cannot write " + path.string() + ": " + std::strerror(errno));
  if (::lseek(fd, 0, SEEK_SET) < 0) throw IoError("cannot seek " + path.string());
  // flock belongs to this open file description, so a second open of the
  // same file in this process is refused too (fcntl locks would be shared).
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    handle.close();
    throw OperationFailed("Плашки уже запущены. Откройте окно программы");
  }
  return handle;
}

}  // namespace velgora
