/*
 * Computes SHA-256 digests of memory and files, and turns JSON into the canonical bytes that
 * digests can be taken of. The hash functions share one sequence, update and then finish on a
 * fresh Sha256, and differ in where the data comes from and how the digest is returned. Ordered
 * JSON is first rebuilt as sorted Json and then takes the same dump, so the order in which members
 * were inserted does not affect the result.
 */
#include "common/digest.hpp"

#include <array>
#include <fstream>
#include <vector>

#include "common/crypto_backend.hpp"
#include "common/errors.hpp"
#include "common/file_links.hpp"
#include "common/utf8_path.hpp"

namespace velgora {

namespace {

std::string hex(const std::array<unsigned char, 32>& out) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  text.reserve(out.size() * 2);
  for (unsigned char byte : out) {
    // High half first, so byte 0x0a becomes "0a" and leading zeros are kept.
    text.push_back(HEX[byte >> 4]);
    text.push_back(HEX[byte & 0x0f]);
  }
  return text;
}

}  // namespace

std::string sha(std::string_view data) {
  crypto::Sha256 hash;
  hash.update(data);
  return hex(hash.finish());
}

std::string sha_bytes(std::string_view data) {
  crypto::Sha256 hash;
  hash.update(data);
  const auto out = hash.finish();
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

std::string sha_file(const std::filesystem::path& path, std::uintmax_t limit) {
  std::ifstream in(long_path(path), std::ios::binary);
  if (!in) throw IoError("cannot open " + utf8_text(path));
  crypto::Sha256 hash;
  // One buffer for the whole file, reused by every call on this thread.
  thread_local std::vector<char> buffer(1 << 17);
  std::uintmax_t total = 0;
  // A short read sets the end-of-file state, but its bytes are still hashed before the condition
  // is tested again: 200,000 bytes arrive as 131,072 and then 68,928.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    total += got;
    // Checked before the piece is hashed; a file of exactly `limit` bytes passes.
    if (total > limit) throw IoError("file too large: " + utf8_text(path));
    hash.update(std::string_view(buffer.data(), got));
  }
  // The loop ends the same way at the end of the file and on a failed read; only the bad state
  // tells them apart, and without this test a partial digest would be returned.
  if (in.bad()) throw IoError("cannot read " + utf8_text(path));
  return hex(hash.finish());
}

std::string canonical(const Json& value) {
  // nlohmann::json keeps object members in a std::map, so they are already in
  // byte order of their keys; its compact dump writes exactly the escapes the
  // canonical form allows. Invalid UTF-8 throws rather than being rewritten.
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    throw ParseError(std::string("not canonicalisable: ") + e.what());
  }
}

namespace {

Json to_sorted(const OrderedJson& value) {
  switch (value.type()) {
    case OrderedJson::value_t::object: {
      Json out = Json::object();
      // Assigning by key places the member in sorted position; the recursion does the same for
      // objects nested at any depth, including those inside arrays.
      for (const auto& [key, item] : value.items()) out[key] = to_sorted(item);
      return out;
    }
    case OrderedJson::value_t::array: {
      Json out = Json::array();
      for (const auto& item : value) out.push_back(to_sorted(item));
      return out;
    }
    case OrderedJson::value_t::string:
      return value.get<std::string>();
    case OrderedJson::value_t::boolean:
      return value.get<bool>();
    case OrderedJson::value_t::number_integer:
      return value.get<std::int64_t>();
    // Kept apart from signed integers, so values above the int64 maximum, such as
    // 9223372036854775808, survive unchanged.
    case OrderedJson::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case OrderedJson::value_t::number_float:
      return value.get<double>();
    case OrderedJson::value_t::null:
    default:
      return nullptr;
  }
}

}  // namespace

std::string canonical(const OrderedJson& value) { return canonical(to_sorted(value)); }

}  // namespace velgora
