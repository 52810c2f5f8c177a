/*
 * Formats random bytes as UUIDs and Base64 as URL-safe text, on top of the crypto backend's byte
 * source and encoder.
 */
#include "common/random.hpp"

#include <algorithm>

#include "common/crypto_backend.hpp"

namespace velgora {

std::string secure_random_bytes(std::size_t count) { return crypto::random_bytes(count); }

std::string uuid4() {
  std::string bytes = secure_random_bytes(16);
  // The high nibble of byte 6 holds the version: 0xab becomes 0x4b.
  bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);
  // The top two bits become 10, the variant: 0xff becomes 0xbf.
  bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    // Where char is signed, bytes from 0x80 up would otherwise give a negative index into HEX.
    auto byte = static_cast<unsigned char>(bytes[i]);
    text.push_back(HEX[byte >> 4]);
    text.push_back(HEX[byte & 0x0f]);
  }
  return text;
}

std::string base64(std::string_view data) { return crypto::base64(data); }

std::string base64_url(std::string_view data) {
  std::string out = base64(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

}  // namespace velgora
