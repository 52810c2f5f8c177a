#pragma once

// A device-token store held in memory, for programs that run the real
// transport and session without the desktop's secret service: the window
// tests (which run side by side), the fuzz targets and the page benchmark.
// The real keyring is tested on its own.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "game/credential_store.hpp"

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

}  // namespace velgora::testing
