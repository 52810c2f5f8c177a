#pragma once

// The obs-websocket 5 authentication digest, written apart from the
// program's own so the fake and the independent client check it, not echo it.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>

namespace velgora::testing {

// Base64 of the SHA-256 of `text`.
inline std::string sha256_base64(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, sizeof digest);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// What a client answers to a Hello's challenge and salt.
inline std::string obs_authentication(const std::string& password, const std::string& salt,
                                      const std::string& challenge) {
  return sha256_base64(sha256_base64(password + salt) + challenge);
}

}  // namespace velgora::testing
