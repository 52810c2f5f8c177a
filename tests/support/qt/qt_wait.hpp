#pragma once

// Waiting in a window test: the event loop runs while the test waits, by the
// clock rather than by a count of event rounds (which return at once on a
// busy machine).
#include <QCoreApplication>
#include <QEvent>
#include <QWidget>
#include <QWindow>
#include <chrono>
#include <functional>

namespace velgora::testing {

// Runs the event loop until `done` holds (true) or `timeout` passes (false).
inline bool pump_events_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Deferred deletions, as the top-level loop would run them (a test's own
    // loop never returns to it).
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

// Runs the event loop for `span`, whatever happens in it.
inline void pump_events_for(std::chrono::milliseconds span) {
  pump_events_until([] { return false; }, span);
}

// Waits until `window` is on the screen (within `timeout`), then lets its
// first paint land before anything is measured or captured.
inline bool wait_exposed(QWidget* window, std::chrono::milliseconds timeout) {
  if (!pump_events_until([window] { return window->windowHandle() && window->windowHandle()->isExposed(); }, timeout)) {
    return false;
  }
  pump_events_for(std::chrono::milliseconds(200));
  return true;
}

}  // namespace velgora::testing
