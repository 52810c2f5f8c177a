#pragma once

#include <any>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace velgora {

// A message for the window: a short kind ("game", "done", "error", …) and a value.
struct UiMessage {
  std::string kind;
  std::any value;
};

// The thread-safe FIFO through which background threads reach the window.
// Any thread may put; only the UI thread takes.
class UiQueue {
 public:
  void put(std::string kind, std::any value = {}) {
    std::lock_guard guard(lock_);
    messages_.push_back(UiMessage{std::move(kind), std::move(value)});
  }

  std::optional<UiMessage> take() {
    std::lock_guard guard(lock_);
    if (messages_.empty()) return std::nullopt;
    UiMessage next = std::move(messages_.front());
    messages_.pop_front();
    return next;
  }

  bool empty() const {
    std::lock_guard guard(lock_);
    return messages_.empty();
  }

 private:
  mutable std::mutex lock_;
  std::deque<UiMessage> messages_;
};

}  // namespace velgora
