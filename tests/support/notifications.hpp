#pragma once

// What a control session would have sent the control tab: every notification
// in the order it came, safe to read from the test's thread while the
// session's own thread adds to it. Passed to a session as std::ref(...).
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "common/json_util.hpp"
#include "support/wait.hpp"

namespace velgora::testing {

class Notifications {
 public:
  void operator()(const Json& notification) {
    std::lock_guard guard(lock_);
    list_.push_back(notification);
  }
  std::vector<Json> all() const {
    std::lock_guard guard(lock_);
    return list_;
  }
  // The texts of those that carry one, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Json& n : all()) {
      if (n.contains("text")) out.push_back(n["text"]);
    }
    return out;
  }
  std::size_t text_count() const { return texts().size(); }
  std::string last_text() const {
    const auto t = texts();
    return t.empty() ? std::string() : t.back();
  }
  // Waits until one of the texts from index `from` on is `text`.
  bool wait_for(const std::string& text, std::size_t from, std::chrono::milliseconds timeout) const {
    return wait_until(
        [&] {
          const auto t = texts();
          for (std::size_t i = from; i < t.size(); ++i) {
            if (t[i] == text) return true;
          }
          return false;
        },
        timeout);
  }
  void clear() {
    std::lock_guard guard(lock_);
    list_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::vector<Json> list_;
};

}  // namespace velgora::testing
