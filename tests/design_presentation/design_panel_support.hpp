#pragma once

// Waiting for a shown window by the clock, not by a count of event rounds
// (which return at once on a busy machine).
#include <QCoreApplication>
#include <QWidget>
#include <QWindow>
#include <chrono>
#include <functional>

namespace velgora::testing {

// Runs the event loop until `done` holds or `timeout` passes.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Waits until the window is on the screen, then lets its first paint land.
inline bool wait_exposed(QWidget* window) {
  if (!wait_until([window] { return window->windowHandle() && window->windowHandle()->isExposed(); })) return false;
  const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  wait_until([settle] { return std::chrono::steady_clock::now() > settle; });
  return true;
}

}  // namespace velgora::testing
