#include "common/atomic_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/errors.hpp"
#include "common/file_links.hpp"
#include "common/random.hpp"
#include "common/utf8_path.hpp"

namespace velgora {

namespace fs = std::filesystem;

namespace {

std::string random_suffix() {
  std::string raw = base64_url(secure_random_bytes(6));
  return raw;
}

#ifdef _WIN32
std::string last_error_text() { return ": error " + std::to_string(GetLastError()); }

// Another program (a virus scanner, an indexer, an editor) may hold the
// target open without letting it be replaced; such holds are short, so the
// rename is tried again for about a second before it counts as failed.
// Write-through: the rename is on disk when the call returns.
bool replace_file(const fs::path& from_path, const fs::path& to_path) {
  constexpr DWORD PAUSES_MS[] = {10, 20, 40, 80, 160, 250, 250, 250};
  // Paths past 260 characters work only in the extended form.
  const fs::path from = long_path(from_path), to = long_path(to_path);
  for (std::size_t attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD error = GetLastError();
    // A folder in the target's place is refused the same way, for good.
    const DWORD target = GetFileAttributesW(to.c_str());
    const bool folder = target != INVALID_FILE_ATTRIBUTES && (target & FILE_ATTRIBUTE_DIRECTORY);
    const bool held =
        !folder && (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION);
    if (!held || attempt == std::size(PAUSES_MS)) {
      SetLastError(error);  // for the caller's message
      return false;
    }
    Sleep(PAUSES_MS[attempt]);
  }
}
#else
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError(std::string("write failed: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // some file systems refuse to open folders; the file itself is flushed
  ::fsync(fd);
  ::close(fd);
}
#endif

}  // namespace

void write_file_atomic(const fs::path& target, std::string_view data) {
  // Appended piece by piece: GCC 12 at -O3 misreads the insert at the front
  // that `"." + std::string&&` makes and fails the build with -Wrestrict.
  std::string name = ".";
  name += utf8_text(target.filename());
  name += ".tmp-";
  name += random_suffix();
  const fs::path temporary = target.parent_path() / path_from_utf8(name);
  write_file_through(temporary, target, data);
}

void write_file_through(const fs::path& temporary, const fs::path& target, std::string_view data) {
#ifdef _WIN32
  // Created exclusively, as on POSIX: nothing planted under the name is
  // written through.
  const fs::path created = long_path(temporary);
  HANDLE file = CreateFileW(created.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw IoError("cannot create " + utf8_text(temporary) + last_error_text());
  bool written = true;
  while (written && !data.empty()) {
    const DWORD piece = data.size() < (1u << 30) ? static_cast<DWORD>(data.size()) : (1u << 30);
    DWORD done = 0;
    written = WriteFile(file, data.data(), piece, &done, nullptr) && done > 0;
    data.remove_prefix(done);
  }
  // The rename must not reach the disk before the content does.
  const bool flushed = written && FlushFileBuffers(file);
  const std::string failure = flushed ? std::string() : last_error_text();
  CloseHandle(file);
  if (!flushed) {
    DeleteFileW(created.c_str());
    throw IoError("cannot write " + utf8_text(temporary) + failure);
  }
  if (!replace_file(temporary, target)) {
    const std::string failure = last_error_text();
    DeleteFileW(created.c_str());
    throw IoError("cannot replace " + utf8_text(target) + failure);
  }
#else
  // Private from the start, whatever the umask.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw IoError("cannot create " + utf8_text(temporary) + ": " + std::strerror(errno));
  try {
    if (::fchmod(fd, 0600) != 0) throw IoError(std::string("fchmod failed: ") + std::strerror(errno));
    write_all(fd, data);
    if (::fsync(fd) != 0) {
      throw IoError(std::string("fsync failed: ") + std::strerror(errno));
    }
    if (::close(fd) != 0) {
      fd = -1;
      throw IoError(std::string("close failed: ") + std::strerror(errno));
    }
    fd = -1;
    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
      throw IoError("cannot replace " + utf8_text(target) + ": " + std::strerror(errno));
    }
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  const fs::path folder = target.parent_path();
  sync_folder(folder.empty() ? fs::path(".") : folder);
#endif
}

void rename_flushed(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
  if (!replace_file(from, to)) throw IoError("cannot rename " + utf8_text(from) + last_error_text());
#else
  std::error_code error;
  fs::rename(from, to, error);
  if (error) throw IoError("cannot rename " + utf8_text(from) + ": " + error.message());
  sync_folder(to.parent_path());
#endif
}

std::string read_file(const fs::path& path, std::uintmax_t limit) {
#ifdef _WIN32
  // Opened as readers must be on Windows for a writer to replace the file
  // meanwhile (the C runtime's streams refuse deletion to others).
  HANDLE file =
      CreateFileW(long_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw IoError("cannot open " + utf8_text(path) + last_error_text());
  const std::unique_ptr<void, decltype(&CloseHandle)> closer(file, &CloseHandle);
  LARGE_INTEGER size{};
  const bool sized = GetFileSizeEx(file, &size);
  const std::uintmax_t expected = sized ? static_cast<std::uintmax_t>(size.QuadPart) : 0;
  // Some bytes, none at the end, or absent on a failed read.
  auto read_some = [&](char* into, std::size_t room) -> std::optional<std::size_t> {
    DWORD got = 0;
    const DWORD ask = room < (1u << 30) ? static_cast<DWORD>(room) : (1u << 30);
    if (!ReadFile(file, into, ask, &got, nullptr)) return std::nullopt;
    return got;
  };
#else
  std::ifstream in(path, std::ios::binary);
  if (!in) throw IoError("cannot open " + utf8_text(path));
  std::error_code error;
  const std::uintmax_t expected = std::filesystem::file_size(path, error);
  const bool sized = !error;
  auto read_some = [&](char* into, std::size_t room) -> std::optional<std::size_t> {
    in.read(into, static_cast<std::streamsize>(room));
    if (in.bad()) return std::nullopt;
    return static_cast<std::size_t>(in.gcount());
  };
#endif
  // Read straight into a string of the file's size (one more byte tells a
  // file that grew meanwhile): no copies, no reallocations.
  std::string data;
  std::size_t used = 0;
  std::uintmax_t room = sized ? expected + 1 : 65536;
  if (limit < room) room = limit + 1;  // limit < room <= UINTMAX_MAX: no overflow
  for (;;) {
    if (used == data.size())
      data.resize(std::max<std::size_t>({static_cast<std::size_t>(room), data.size() * 2, 4096}));
    const auto got = read_some(data.data() + used, data.size() - used);
    if (!got) throw IoError("cannot read " + utf8_text(path));
    if (*got == 0) break;
    used += *got;
    if (used > limit) throw IoError("file too large: " + utf8_text(path));
    room = 0;
  }
  data.resize(used);
  return data;
}

}  // namespace velgora
