#pragma once

#include <cstddef>
#include <optional>

namespace velgora::testing {

// The resident size of this process in bytes, as the kernel counts it; absent
// where the system does not tell it the Linux way.
std::optional<std::size_t> resident_bytes();

}  // namespace velgora::testing
