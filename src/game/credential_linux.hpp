#pragma once

#include <memory>

#include "game/credential_store.hpp"

namespace velgora {

// The desktop's Secret Service (through libsecret): one item per account with
// the attributes `service` and `account`. Its failure codes follow the other
// back ends: "secret_service_read_failed", "secret_service_write_failed",
// "secret_service_readback_failed", "secret_service_delete_failed", and
// "credential_size_invalid" for a stored secret over the size bound.
//
// Unattended, each operation first asks the service, without prompting,
// whether its default keyring is there and unlocked, and all its calls end
// after UNATTENDED_BOUND. What would need a person fails at once:
// "credential_store_unavailable" (no session bus or no Secret Service on it),
// "credential_store_no_default_keyring", "credential_store_locked", and
// "credential_store_not_answering" when the service does not answer in time.
class LinuxCredentialStore : public CredentialStore {
 public:
  static constexpr const char* SERVICE = "Velgora Broadcast Local Pilot Device";

  explicit LinuxCredentialStore(Attendance attendance = Attendance::operator_present);
  ~LinuxCredentialStore() override;

  struct Running;

  std::optional<std::string> read_token(const std::string& account) override;
  void save_token(const std::string& account, const std::string& token) override;
  void delete_token(const std::string& account) override;
  void interrupt() override;

 private:
  Attendance attendance_;
  std::unique_ptr<Running> running_;
};

}  // namespace velgora
