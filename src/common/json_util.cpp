#include "common/json_util.hpp"

#include "common/errors.hpp"

namespace velgora {

namespace {

// The library builds, copies, compares and writes values recursively, so a
// document nested a few hundred thousand levels deep (a few hundred KB from
// any peer) would overflow the stack. Nothing we read nests deeper than a
// handful of levels; deeper text is refused before it is parsed.
void check_depth(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_DEPTH) throw ParseError("malformed JSON: nested too deeply");
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

template <class J>
J parse_as(std::string_view text) {
  check_depth(text);
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw ParseError(std::string("malformed JSON: ") + e.what());
  }
}

}  // namespace

Json parse_json(std::string_view text) { return parse_as<Json>(text); }

OrderedJson parse_ordered_json(std::string_view text) { return parse_as<OrderedJson>(text); }

std::string dump_utf8(const OrderedJson& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_utf8(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const Json& member(const Json& object, std::string_view key) {
  if (!object.is_object()) throw ParseError("not an object");
  auto it = object.find(key);
  if (it == object.end()) throw ParseError("missing field " + std::string(key));
  return *it;
}

std::string string_member(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  if (!value.is_string()) throw ParseError("field " + std::string(key) + " is not a string");
  return value.get<std::string>();
}

std::int64_t integer_member(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  if (!value.is_number_integer()) throw ParseError("field " + std::string(key) + " is not an integer");
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    throw ParseError("field " + std::string(key) + " is out of range");
  }
  return value.get<std::int64_t>();
}

}  // namespace velgora
