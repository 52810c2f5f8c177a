#pragma once

namespace velgora {

// The process holds the device token and the page's capability in memory:
// no core dump may carry them away. On Linux the process becomes not
// dumpable, which also closes its memory to other processes of the same
// user; on macOS its core limit becomes zero. On Windows nothing is done:
// Windows Error Reporting keeps no full memory dump unless an administrator
// has configured local dumps. Called first thing at start.
void forbid_core_dumps();

}  // namespace velgora
