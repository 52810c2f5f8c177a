// Stores a device token for the program's own account in the session's
// default keyring, as an earlier pairing would have: keyring_item <token>.
#include <cstdio>
#include <exception>

#include "game/credential_linux.hpp"
#include "game/graphics_session.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    velgora::LinuxCredentialStore().save_token(velgora::GraphicsSession::ACCOUNT, argv[1]);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
