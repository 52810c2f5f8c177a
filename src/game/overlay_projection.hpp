#pragma once

#include <optional>
#include <string>

#include "common/json_util.hpp"

namespace velgora {

// Reduces a game state document to the approved part of an overlay state:
// design, logoUrl, nightMode, players, rolesVisible, phase and
// presentationRevision, in that order. `backend_url` is the game service
// origin without a trailing slash, or empty. Fails as a whole (ParseError)
// on a malformed document; the input is never modified.
OrderedJson overlay_state(const Json& state, const std::string& backend_url);

// Reference resolution of `reference` against `backend_url` + "/". The result
// keeps the authority exactly as written, since origins are compared as
// written. Absent when either cannot be parsed.
std::optional<std::string> resolve_reference(const std::string& backend_url, const std::string& reference);

// The first `count` Unicode code points of UTF-8 `text`.
std::string cut_code_points(const std::string& text, std::size_t count);

}  // namespace velgora
