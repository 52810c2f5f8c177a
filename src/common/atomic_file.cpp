#include "common/atomic_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "common/errors.hpp"
#include "common/random.hpp"

namespace velgora {

namespace fs = std::filesystem;

namespace {

std::string random_suffix() {
  std::string raw = base64_url(secure_random_bytes(6));
  return raw;
}

#ifndef _WIN32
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
  const fs::path temporary = target.parent_path() / ("." + target.filename().string() + ".tmp-" + random_suffix());
  write_file_through(temporary, target, data);
}

void write_file_through(const fs::path& temporary, const fs::path& target, std::string_view data) {
  fs::path folder = target.parent_path();
#ifdef _WIN32
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) throw IoError("cannot create " + temporary.string());
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out) {
      out.close();
      std::error_code ignored;
      fs::remove(temporary, ignored);
      throw IoError("cannot write " + temporary.string());
    }
  }
  {
    // The rename must not reach the disk before the content does.
    HANDLE h = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    bool flushed = h != INVALID_HANDLE_VALUE && FlushFileBuffers(h);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (!flushed) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      throw IoError("cannot flush " + temporary.string());
    }
  }
  if (!MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw IoError("cannot replace " + target.string());
  }
#else
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw IoError("cannot create " + temporary.string() + ": " + std::strerror(errno));
  try {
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
      throw IoError("cannot replace " + target.string() + ": " + std::strerror(errno));
    }
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  sync_folder(folder.empty() ? fs::path(".") : folder);
#endif
}

void rename_flushed(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  if (error) throw IoError("cannot rename " + from.string() + ": " + error.message());
#ifndef _WIN32
  sync_folder(to.parent_path());
#endif
}

std::string read_file(const fs::path& path, std::uintmax_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw IoError("cannot open " + path.string());
  // Read straight into a string of the file's size (one more byte tells a
  // file that grew meanwhile): no copies, no reallocations.
  std::error_code error;
  const std::uintmax_t expected = std::filesystem::file_size(path, error);
  std::string data;
  std::size_t used = 0;
  std::uintmax_t room = error ? 65536 : expected + 1;
  if (limit < room) room = limit + 1;  // limit < room <= UINTMAX_MAX: no overflow
  while (in) {
    if (used == data.size())
      data.resize(std::max<std::size_t>({static_cast<std::size_t>(room), data.size() * 2, 4096}));
    in.read(data.data() + used, static_cast<std::streamsize>(data.size() - used));
    used += static_cast<std::size_t>(in.gcount());
    if (used > limit) throw IoError("file too large: " + path.string());
    room = 0;
  }
  if (in.bad()) throw IoError("cannot read " + path.string());
  data.resize(used);
  return data;
}

}  // namespace velgora
