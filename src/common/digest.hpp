#pragma once

#include <string>
#include <string_view>

#include "common/json_util.hpp"

namespace velgora {

// SHA-256 of a byte string as 64 lower-case hexadecimal digits.
std::string sha(std::string_view data);

// The canonical form of a JSON value as UTF-8 bytes: members sorted by key
// (byte order, which is code point order) at every depth, no whitespace,
// non-ASCII as itself, only the mandatory escapes (controls as lower-case
// \u00xx), integers in plain decimal, other numbers in shortest round-trip
// form. Release digests and the store's files are defined on these bytes.
std::string canonical(const Json& value);
std::string canonical(const OrderedJson& value);

}  // namespace velgora
