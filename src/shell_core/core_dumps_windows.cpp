#include "shell_core/core_dumps.hpp"

namespace velgora {

// Windows Error Reporting sends or keeps only a small report by default; a
// full dump needs the administrator's LocalDumps settings.
void forbid_core_dumps() {}

}  // namespace velgora
