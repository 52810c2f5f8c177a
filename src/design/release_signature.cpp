/*
 * Converts Ed25519 keys, seeds and signatures between raw bytes and their one accepted text form,
 * and signs and checks release manifests with them. Signing validates the manifest, serialises it
 * canonically and encodes the signature in Base64; verification decodes that text and tries the
 * keys in turn over the same canonical bytes. The parsers throw InvalidValue rather than return a
 * partial result, and no state is kept between calls.
 */
#include "design/release_signature.hpp"

#include <algorithm>

#include "common/digest.hpp"
#include "common/errors.hpp"
#include "common/random.hpp"
#include "design/renderer_release.hpp"

#ifndef VELGORA_DESIGN_KEYS
#error "VELGORA_DESIGN_KEYS must be set by the build"
#endif

namespace velgora {

namespace {

// A character's position here is its 6-bit value, so the order must not change.
constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Upper-case digits give -1 as well, which leaves each key a single spelling.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

DesignKeys build_design_keys() { return parse_design_keys(VELGORA_DESIGN_KEYS); }

DesignKeys parse_design_keys(std::string_view list) {
  DesignKeys keys;
  if (list.empty()) return keys;
  while (true) {
    // For the last key `end` is npos and substr takes the rest. A trailing comma leaves an empty
    // item, which the length check refuses.
    const std::size_t end = list.find(',');
    const std::string_view item = list.substr(0, end);
    if (item.size() != 64) throw InvalidValue("design key must be 64 lower-case hex digits");
    ed25519::PublicKey key;
    for (std::size_t i = 0; i < key.size(); ++i) {
      const int high = hex_value(item[2 * i]), low = hex_value(item[2 * i + 1]);
      if (high < 0 || low < 0) throw InvalidValue("design key must be 64 lower-case hex digits");
      key[i] = static_cast<unsigned char>(high * 16 + low);
    }
    keys.push_back(key);
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return keys;
}

std::string key_text(const ed25519::PublicKey& key) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : key) {
    out += DIGITS[byte >> 4];
    out += DIGITS[byte & 15];
  }
  return out;
}

ed25519::Seed parse_secret_key(std::string_view text) {
  // The 64 characters before the line feed can't hold a comma and still parse, so exactly one key
  // comes back below.
  if (text.size() != 65 || text.back() != '\n') throw InvalidValue("secret key file must hold 64 hex digits");
  // The same form as a public key.
  const DesignKeys as_key = parse_design_keys(text.substr(0, 64));
  ed25519::Seed seed;
  std::copy(as_key[0].begin(), as_key[0].end(), seed.begin());
  return seed;
}

std::string secret_key_text(const ed25519::Seed& seed) {
  ed25519::PublicKey bytes;
  std::copy(seed.begin(), seed.end(), bytes.begin());
  return key_text(bytes) + "\n";
}

ed25519::Signature read_signature(std::string_view text) {
  // 64 bytes are 85 full characters and 2 bits in the 86th, then "==". The
  // 86th character's four unused bits must be zero, so one signature has
  // exactly one text.
  if (text.size() != SIGNATURE_SIZE || text.substr(86) != "==") throw InvalidValue(SIGNATURE_REFUSED);
  ed25519::Signature out{};
  unsigned accumulated = 0;
  int bits = 0;
  std::size_t written = 0;
  for (std::size_t i = 0; i < 86; ++i) {
    const std::size_t value = ALPHABET.find(text[i]);
    if (value == std::string_view::npos) throw InvalidValue(SIGNATURE_REFUSED);
    // Older bits shift out of the top harmlessly, since only the lowest 12 at most are still
    // needed. "TW" gives 19 * 64 + 22 = 1238 with 12 bits held; 1238 >> 4 emits 77, and 4 bits
    // wait.
    accumulated = (accumulated << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[written++] = static_cast<unsigned char>((accumulated >> bits) & 0xff);
    }
  }
  if (written != out.size() || (accumulated & ((1u << bits) - 1)) != 0) throw InvalidValue(SIGNATURE_REFUSED);
  return out;
}

std::string signature_text(const ed25519::Signature& signature) {
  return base64(std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
}

std::string sign_manifest(const ed25519::Seed& seed, const Json& value) {
  // An invalid manifest throws here before anything is signed.
  return signature_text(ed25519::sign(seed, canonical(manifest(value))));
}

void verify_manifest(const DesignKeys& keys, const Json& checked, std::string_view text) {
  const ed25519::Signature signature = read_signature(text);
  const std::string message = canonical(checked);
  // An empty key list skips the loop and is refused like a wrong signature.
  for (const ed25519::PublicKey& key : keys) {
    if (ed25519::verify(key, message, signature)) return;
  }
  throw InvalidValue(SIGNATURE_REFUSED);
}

}  // namespace velgora
