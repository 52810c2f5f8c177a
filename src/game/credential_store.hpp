#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace velgora {

// The operating system's store of device tokens, one entry per account name.
// Tokens never reach a file, a log or the screen.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored token, or absent when there is no entry.
  virtual std::optional<std::string> read_token(const std::string& account) = 0;
  // Stores the token over any earlier one; returns only after a read-back shows it.
  virtual void save_token(const std::string& account, const std::string& token) = 0;
  // Removes the entry; a missing entry counts as removed.
  virtual void delete_token(const std::string& account) = 0;
  // For an owner that is shutting down: a call waiting on the store (an
  // unlock prompt nobody answers, a service that never answers) and every
  // later call end with Interrupted as soon as the platform allows. Stores
  // whose calls never wait on a person or a silent peer need nothing here.
  virtual void interrupt() {}
};

// Largest token the stores accept, in UTF-8 bytes.
inline constexpr std::size_t MAX_TOKEN_BYTES = 2560;

// Whether a person is there to answer the store's own prompts (unlocking or
// creating a keyring). Unattended, a store that would need one fails at once
// instead, and none of its calls waits longer than UNATTENDED_BOUND.
enum class Attendance { operator_present, unattended };
inline constexpr std::chrono::seconds UNATTENDED_BOUND{4};

// The back end of the platform this program was built for.
std::shared_ptr<CredentialStore> make_credential_store(Attendance attendance = Attendance::operator_present);

}  // namespace velgora
