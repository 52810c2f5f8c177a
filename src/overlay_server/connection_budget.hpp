#pragma once

#include <cstddef>

namespace velgora {

// How many connections the overlay server keeps open at most when it is not
// told: a share of what the process may open, so that the rest of the program
// always has descriptors left. One file per platform.
std::size_t default_connection_budget();

}  // namespace velgora
