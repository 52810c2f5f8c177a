/*
 * Checks the shape of OBS answers and hands out parts of them; returned references and pointers
 * lead into the caller's JSON, which must outlive them.
 */
#include "obs/obs_replies.hpp"

#include "common/errors.hpp"

namespace velgora {

const Json& list_of(const Json& reply, const char* key) {
  const Json& list = member(reply, key);
  if (!list.is_array()) throw ParseError(std::string(key) + " is not a list");
  return list;
}

const Json& settings_of(const Json& reply) {
  const Json& settings = member(reply, "inputSettings");
  if (!settings.is_object()) throw ParseError("inputSettings is not an object");
  return settings;
}

// A stored null and a missing key give the same result. The value is a copy, so it may outlive
// `settings`.
Json setting(const Json& settings, const char* key) {
  const auto it = settings.find(key);
  return it == settings.end() ? Json() : *it;
}

// Entries of another shape are skipped, and the result is a null pointer when none matches.
const Json* find_named(const Json& list, const char* key, const std::string& value) {
  for (const Json& entry : list) {
    if (!entry.is_object()) continue;
    const auto it = entry.find(key);
    if (it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == value) return &entry;
  }
  return nullptr;
}

std::optional<double> number(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  // Booleans do not count as numbers; an integer 5 comes back as 5.0.
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::int64_t item_id(const Json& row) { return integer_member(row, "sceneItemId"); }

bool flag(const Json& object, const char* key) {
  const Json& value = member(object, key);
  if (!value.is_boolean()) throw ParseError(std::string(key) + " is not a boolean");
  return value.get<bool>();
}

}  // namespace velgora
