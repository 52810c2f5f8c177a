#include <sys/resource.h>

#include <algorithm>

#include "overlay_server/connection_budget.hpp"

namespace velgora {

std::size_t default_connection_budget() {
  constexpr std::size_t FLOOR = 8;
  constexpr std::size_t CEILING = 4096;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return CEILING;
  // Half of the soft limit: the other half stays for files, the OBS link and
  // the HTTPS clients of the same process.
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 2), FLOOR, CEILING);
}

}  // namespace velgora
