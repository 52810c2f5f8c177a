#include <windows.h>

#include "common/errors.hpp"
#include "shell_core/instance_lock.hpp"

namespace velgora {

void InstanceHandle::close() {
  if (native_ != INVALID) {
    CloseHandle(reinterpret_cast<HANDLE>(native_));
    native_ = INVALID;
  }
}

std::uint64_t InstanceHandle::size() const {
  LARGE_INTEGER length{};
  if (native_ == INVALID || !GetFileSizeEx(reinterpret_cast<HANDLE>(native_), &length)) return 0;
  return static_cast<std::uint64_t>(length.QuadPart);
}

InstanceHandle acquire_instance(const std::filesystem::path& root) {
  std::filesystem::path path = root / "instance.lock";
  // The entry itself is opened, so a planted reparse point is refused, not
  // followed.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw IoError("cannot open instance.lock");
  InstanceHandle handle(reinterpret_cast<std::intptr_t>(file));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    throw IoError("instance.lock is a link");
  }
  DWORD written = 0;
  if (!WriteFile(file, "0", 1, &written, nullptr) || written != 1 || !FlushFileBuffers(file)) {
    throw IoError("cannot write instance.lock");
  }
  // A region lock of the first byte; LockFileEx also refuses a second handle
  // of this same process.
  OVERLAPPED at{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    handle.close();
    throw OperationFailed("Плашки уже запущены. Откройте окно программы");
  }
  return handle;
}

}  // namespace velgora
