/*
 * Hashes in one OpenSSL call; the result is 32 raw bytes, possibly with zeros, not hex text.
 */
#include <openssl/sha.h>

#include "fakes/obs/obs_auth.hpp"

namespace velgora::testing {

std::string sha256_of(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace velgora::testing
