#pragma once

// Short OBS bounds for tests against the fake OBS on loopback, so a fault
// that waits out a bound ends quickly.
#include <chrono>

#include "obs/obs_adapter.hpp"

namespace velgora::testing {

inline ObsTimings quick() {
  return ObsTimings{std::chrono::milliseconds(2000), std::chrono::milliseconds(800), std::chrono::milliseconds(1000),
                    std::chrono::milliseconds(300)};
}

}  // namespace velgora::testing
