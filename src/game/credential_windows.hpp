#pragma once

#include <string>

#include "game/credential_store.hpp"

namespace velgora {

namespace credential_windows {

// Validates the account name ([A-Za-z0-9._-]{1,100}) and returns the target
// name of its generic credential; InvalidValue "invalid_credential_account".
std::string target(const std::string& account);

// InvalidValue "invalid_credential_size" unless the token is 1 to 2560 UTF-8 bytes.
void check_token_size(const std::string& token);

}  // namespace credential_windows

// Credential Manager entries of the current user (Windows only).
class WindowsCredentialStore : public CredentialStore {
 public:
  std::optional<std::string> read_token(const std::string& account) override;
  void save_token(const std::string& account, const std::string& token) override;
  void delete_token(const std::string& account) override;
};

// Refuses every operation with "unsupported_credential_platform".
class UnsupportedCredentialStore : public CredentialStore {
 public:
  std::optional<std::string> read_token(const std::string& account) override;
  void save_token(const std::string& account, const std::string& token) override;
  void delete_token(const std::string& account) override;
};

}  // namespace velgora
