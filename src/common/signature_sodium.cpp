/*
 * Wraps libsodium's Ed25519 calls: each public function runs ready first, and those needing the
 * secret key expand it from the seed for that call. Library failures throw IoError, while a
 * signature that does not match makes verify return false.
 */
#include <sodium.h>

#include <mutex>

#include "common/errors.hpp"
#include "common/signature.hpp"

namespace velgora::ed25519 {

namespace {

void ready() {
  static std::once_flag once;
  static bool ok = false;
  // sodium_init returns 1 when already initialised, so only a negative result fails. The outcome
  // is kept, so after a failure later calls throw without a new attempt.
  std::call_once(once, [] { ok = sodium_init() >= 0; });
  if (!ok) throw IoError("libsodium could not be initialised");
}

// libsodium's secret key is the seed followed by the public key; it lives
// only for one call and is wiped afterwards.
struct SecretKey {
  unsigned char bytes[crypto_sign_SECRETKEYBYTES];
  PublicKey key;
  explicit SecretKey(const Seed& seed) {
    if (crypto_sign_seed_keypair(key.data(), bytes, seed.data()) != 0) throw IoError("key derivation failed");
  }
  ~SecretKey() { sodium_memzero(bytes, sizeof bytes); }
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
};

// libsodium takes these arrays as bare pointers without lengths, so their sizes must match its
// own.
static_assert(crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_SEEDBYTES == 32 && crypto_sign_BYTES == 64);

}  // namespace

Seed random_seed() {
  ready();
  Seed seed;
  randombytes_buf(seed.data(), seed.size());
  return seed;
}

PublicKey public_key(const Seed& seed) {
  ready();
  // The public key is copied out before the temporary is wiped.
  return SecretKey(seed).key;
}

Signature sign(const Seed& seed, std::string_view message) {
  ready();
  SecretKey secret(seed);
  Signature out;
  if (crypto_sign_detached(out.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           secret.bytes) != 0) {
    throw IoError("signing failed");
  }
  return out;
}

bool verify(const PublicKey& key, std::string_view message, const Signature& signature) {
  ready();
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

}  // namespace velgora::ed25519
