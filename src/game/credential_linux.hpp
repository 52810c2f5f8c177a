#pragma once

#include "game/credential_store.hpp"

namespace velgora {

// The desktop's Secret Service (through libsecret): one item per account with
// the attributes `service` and `account`. Its failure codes follow the other
// back ends: "secret_service_read_failed", "secret_service_write_failed",
// "secret_service_readback_failed", "secret_service_delete_failed", and
// "credential_size_invalid" for a stored secret over the size bound.
class LinuxCredentialStore : public CredentialStore {
 public:
  static constexpr const char* SERVICE = "Velgora Broadcast Local Pilot Device";

  std::optional<std::string> read_token(const std::string& account) override;
  void save_token(const std::string& account, const std::string& token) override;
  void delete_token(const std::string& account) override;
};

}  // namespace velgora
