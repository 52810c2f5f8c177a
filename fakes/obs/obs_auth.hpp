#pragma once

// The obs-websocket 5 authentication digest, written apart from the
// program's own so the fake and the independent client check it, not echo it.
#include <algorithm>
#include <string>

namespace velgora::testing {

// The 32 bytes of the SHA-256 of `text` (the system's own library: OpenSSL,
// or CNG on Windows).
std::string sha256_of(const std::string& text);

// Standard Base64 with padding.
inline std::string base64(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    unsigned value = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      value = (value << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? alphabet[(value >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// Base64 of the SHA-256 of `text`.
inline std::string sha256_base64(const std::string& text) { return base64(sha256_of(text)); }

// What a client answers to a Hello's challenge and salt.
inline std::string obs_authentication(const std::string& password, const std::string& salt,
                                      const std::string& challenge) {
  return sha256_base64(sha256_base64(password + salt) + challenge);
}

}  // namespace velgora::testing
