#include "resident_memory.hpp"

#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fstream>

namespace velgora::testing {

std::optional<std::size_t> resident_bytes() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  // The second field of statm: resident pages. Other POSIX systems have no
  // /proc and the caller skips the measurement.
  std::ifstream statm("/proc/self/statm");
  std::size_t total = 0;
  std::size_t resident = 0;
  if (!(statm >> total >> resident)) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return resident * static_cast<std::size_t>(page);
}

}  // namespace velgora::testing
