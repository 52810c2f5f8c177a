#pragma once

#include <cstddef>
#include <optional>

namespace velgora::testing {

// The resident size of this process in bytes, as the kernel counts it, once
// the allocator has handed back what it holds free (glibc keeps freed large
// blocks, such as a refused 16 MB reply, in its arenas: no growth of the
// program's own); absent where the system does not tell it the Linux way.
std::optional<std::size_t> resident_bytes();

}  // namespace velgora::testing
