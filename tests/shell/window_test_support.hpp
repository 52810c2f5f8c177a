#pragma once

// What the window tests share: a device-token store of their own (the real
// keyring is tested on its own, and these tests run side by side), and a way
// to run the event loop until something holds.
#include <QCoreApplication>
#include <QEvent>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "game/credential_store.hpp"
#include "shell/composition.hpp"

namespace velgora::testing {

class MemoryStore : public CredentialStore {
 public:
  std::optional<std::string> read_token(const std::string& account) override {
    std::lock_guard guard(lock_);
    auto found = tokens_.find(account);
    return found == tokens_.end() ? std::nullopt : std::optional(found->second);
  }
  void save_token(const std::string& account, const std::string& token) override {
    std::lock_guard guard(lock_);
    tokens_[account] = token;
  }
  void delete_token(const std::string& account) override {
    std::lock_guard guard(lock_);
    tokens_.erase(account);
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::string> tokens_;
};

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
