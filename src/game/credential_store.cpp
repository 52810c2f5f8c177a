#include "game/credential_store.hpp"

#include "game/credential_linux.hpp"
#include "game/credential_macos.hpp"
#include "game/credential_windows.hpp"

namespace velgora {

std::shared_ptr<CredentialStore> make_credential_store() {
#if defined(VELGORA_CREDENTIALS_WINDOWS)
  return std::make_shared<WindowsCredentialStore>();
#elif defined(VELGORA_CREDENTIALS_MACOS)
  return std::make_shared<MacosCredentialStore>();
#elif defined(VELGORA_CREDENTIALS_LINUX)
  return std::make_shared<LinuxCredentialStore>();
#else
  return std::make_shared<UnsupportedCredentialStore>();
#endif
}

}  // namespace velgora
