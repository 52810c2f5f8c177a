#pragma once

// Readers of the obs-websocket answers the adapter and the control paths rely on. A member
// that is missing or of another type is a ParseError (unexpected kind).
#include <optional>
#include <string>

#include "common/json_util.hpp"

namespace velgora {

// The array member `key` of an answer.
const Json& list_of(const Json& reply, const char* key);
// `inputSettings` of a GetInputSettings answer.
const Json& settings_of(const Json& reply);
// A member of a settings object, null when absent.
Json setting(const Json& settings, const char* key);
// The first entry of `list` whose member `key` is the text `value`.
const Json* find_named(const Json& list, const char* key, const std::string& value);
// A member as a number, absent when missing or not a number.
std::optional<double> number(const Json& object, const char* key);
// `sceneItemId` of a scene item row or answer.
std::int64_t item_id(const Json& row);
// The boolean member `key`; ParseError when missing or not a boolean.
bool flag(const Json& object, const char* key);

}  // namespace velgora
