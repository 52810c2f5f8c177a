#include "game/credential_store.hpp"

#include "game/credential_linux.hpp"
#include "game/credential_macos.hpp"
#include "game/credential_windows.hpp"

namespace velgora {

std::shared_ptr<CredentialStore> make_credential_store(Attendance attendance) {
#if defined(VELGORA_CREDENTIALS_WINDOWS)
  (void)attendance;  // the Credential Manager never asks the user anything
  return std::make_shared<WindowsCredentialStore>();
#elif defined(VELGORA_CREDENTIALS_MACOS)
  (void)attendance;  // the `security` tool already runs under a deadline
  return std::make_shared<MacosCredentialStore>();
#elif defined(VELGORA_CREDENTIALS_LINUX)
  return std::make_shared<LinuxCredentialStore>(attendance);
#else
  (void)attendance;
  return std::make_shared<UnsupportedCredentialStore>();
#endif
}

}  // namespace velgora
