#pragma once

#include <memory>
#include <string>

#include "common/random.hpp"
#include "game/credential_linux.hpp"

namespace velgora::testing {

// An account name no other test run uses, so tests can share the keyring.
inline std::string fresh_account() { return "graphics-test-" + uuid4().substr(0, 8); }

// The real credential store of this platform, with the entry removed at the end.
struct ScopedAccount {
  std::shared_ptr<CredentialStore> store = std::make_shared<LinuxCredentialStore>();
  std::string name = fresh_account();
  ~ScopedAccount() {
    try {
      store->delete_token(name);
    } catch (...) {
    }
  }
};

}  // namespace velgora::testing
