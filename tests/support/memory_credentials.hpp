#pragma once

// A credential store held in memory: the game targets build the real
// transport and session without the desktop's secret service, which a
// fuzz run has no business touching.

#include <map>
#include <optional>
#include <string>

#include "game/credential_store.hpp"

namespace velgora::fuzz {

class MemoryCredentials : public CredentialStore {
 public:
  std::optional<std::string> read_token(const std::string& account) override {
    auto it = tokens_.find(account);
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
  }
  void save_token(const std::string& account, const std::string& token) override { tokens_[account] = token; }
  void delete_token(const std::string& account) override { tokens_.erase(account); }

 private:
  std::map<std::string, std::string> tokens_;
};

}  // namespace velgora::fuzz
