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

// The longest text the page is handed where no closer cut applies, in code
// points: the page's own general cut.
inline constexpr std::size_t MAX_TEXT = 200;

// `text` without C0 and C1 controls and without bidirectional overrides and
// isolates; bytes that are not UTF-8 are dropped too.
std::string strip_hidden(const std::string& text);

// `text` as the page may receive it: hidden characters removed, then cut to
// `limit` code points.
std::string shown_text(const std::string& text, std::size_t limit);

// A value passed on to the page as received, with every text in it (object
// keys too) made a shown text of at most `limit` code points.
OrderedJson bounded_value(const Json& value, std::size_t limit = MAX_TEXT);

}  // namespace velgora
