#pragma once

// Waiting on a condition that another thread or process makes true, by the
// clock rather than by a count of rounds (which end at once on a busy
// machine). Tests that run a Qt event loop wait with support/qt/qt_wait.hpp.
#include <chrono>
#include <functional>
#include <thread>

namespace velgora::testing {

// Checks `done` about every 20 ms until it holds (true) or `timeout` passes
// (false).
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace velgora::testing
