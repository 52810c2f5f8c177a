#pragma once

// What the window tests share: a device-token store of their own (these
// tests run side by side), an update checker that checks nothing, and the
// waits that run the event loop.
#include <memory>

#include "composition/composition.hpp"
#include "support/memory_credentials.hpp"
#include "support/qt/qt_wait.hpp"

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

}  // namespace velgora::testing
