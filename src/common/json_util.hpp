#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velgora {

using Json = nlohmann::json;
// Keeps members in insertion order where a format fixes key order.
using OrderedJson = nlohmann::ordered_json;

// Arrays and objects nested deeper than this are refused by the readers.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// Parses a JSON document; a repeated key keeps its last value. Fails with
// ParseError on malformed input and on nesting deeper than MAX_JSON_DEPTH.
Json parse_json(std::string_view text);
OrderedJson parse_ordered_json(std::string_view text);

// Compact JSON text in UTF-8 with non-ASCII characters written as they are.
std::string dump_utf8(const OrderedJson& value);
std::string dump_utf8(const Json& value);

// Typed member access that fails with ParseError when the member is missing
// or of another type.
const Json& member(const Json& object, std::string_view key);
std::string string_member(const Json& object, std::string_view key);
std::int64_t integer_member(const Json& object, std::string_view key);

}  // namespace velgora
