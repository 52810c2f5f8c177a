#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json_util.hpp"

namespace velgora {

// SHA-256 of a byte string as 64 lower-case hexadecimal digits.
std::string sha(std::string_view data);
// The same digest as its 32 raw bytes.
std::string sha_bytes(std::string_view data);

// SHA-256 of a file's content, read in pieces through one buffer, so large
// files are hashed without being held in memory. IoError when it cannot be
// read or holds more than `limit` bytes.
std::string sha_file(const std::filesystem::path& path, std::uintmax_t limit);

// The canonical form of a JSON value as UTF-8 bytes: members sorted by key
// (byte order, which is code point order) at every depth, no whitespace,
// non-ASCII as itself, only the mandatory escapes (controls as lower-case
// \u00xx), integers in plain decimal, other numbers in shortest round-trip
// form. Release digests and the store's files are defined on these bytes.
std::string canonical(const Json& value);
std::string canonical(const OrderedJson& value);

}  // namespace velgora
