#include "overlay_server/connection_budget.hpp"

namespace velgora {

// Winsock sockets are kernel handles without a small per-process limit, so a
// fixed, generous number bounds only the memory the connections take.
std::size_t default_connection_budget() { return 2048; }

}  // namespace velgora
