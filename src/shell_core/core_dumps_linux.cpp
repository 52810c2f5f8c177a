/*
 * Marks the whole process as not dumpable with one prctl call.
 */
#include <sys/prctl.h>

#include "shell_core/core_dumps.hpp"

namespace velgora {

void forbid_core_dumps() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

}  // namespace velgora
