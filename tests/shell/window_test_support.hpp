#pragma once

// What the window tests share: a device-token store of their own (these
// tests run side by side), and a way to run the event loop until something
// holds.
#include <QCoreApplication>
#include <QEvent>
#include <chrono>
#include <functional>
#include <string>

#include "composition/composition.hpp"
#include "support/memory_credentials.hpp"

namespace velgora::testing {

// An update checker that never checks, so the window tests reach no site;
// it counts the checks asked of it.
class NoUpdates : public UpdatesLink {
 public:
  explicit NoUpdates(int* requests = nullptr) : requests_(requests) {}
  void start() override {}
  void request_check() override {
    if (requests_) ++*requests_;
  }
  void close() override {}

 private:
  int* requests_;
};

inline Composition::UpdatesFactory no_updates(int* requests = nullptr) {
  return [requests](std::shared_ptr<RendererStore>, RendererUpdates::Notify) {
    return std::make_unique<NoUpdates>(requests);
  };
}

// Runs the event loop until `done` holds or `timeout` passes.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // The window's own deferred deletion, as the top-level loop would run it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

}  // namespace velgora::testing
