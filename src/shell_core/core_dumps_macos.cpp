/*
 * Sets the soft and the hard core limit to zero, so an unprivileged process cannot raise them
 * again.
 */
#include <sys/resource.h>

#include "shell_core/core_dumps.hpp"

namespace velgora {

void forbid_core_dumps() {
  const struct rlimit none { 0, 0 };
  ::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace velgora
