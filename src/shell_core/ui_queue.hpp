#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace velgora {

// The thread-safe FIFO through which background threads reach the window.
// Any thread may put; only the UI thread takes.
template <class Message>
class MessageQueue {
 public:
  void put(Message message) {
    std::lock_guard guard(lock_);
    messages_.push_back(std::move(message));
  }

  std::optional<Message> take() {
    std::lock_guard guard(lock_);
    if (messages_.empty()) return std::nullopt;
    Message next = std::move(messages_.front());
    messages_.pop_front();
    return next;
  }

  bool empty() const {
    std::lock_guard guard(lock_);
    return messages_.empty();
  }

 private:
  mutable std::mutex lock_;
  std::deque<Message> messages_;
};

}  // namespace velgora
