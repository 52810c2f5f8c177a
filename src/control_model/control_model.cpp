/*
 * Turns a game state document into a Cue, limits how long that cue may be acted on, and builds and
 * compares the JSON snapshots a night works with. game_cue reads loosely typed fields through
 * scalar_text and to_integer and takes the age from the document's own two timestamps;
 * cue_available then ages the result on the caller's clock. No state is kept and no clock is read
 * here, so results depend on the arguments alone.
 */
#include "control_model/control_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/errors.hpp"

namespace velgora {

std::string scalar_text(const Json& value) {
  // Dumping a string would add quotes; returned as it is, the id "42" and the number 42 give the
  // same text.
  if (value.is_string()) return value.get<std::string>();
  return dump_utf8(value);
}

std::int64_t to_integer(const Json& value) {
  // Unsigned values are tested first because is_number_integer is true for them too, and one above
  // the signed maximum would then turn negative.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw ParseError("integer out of range");
    }
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    double real = value.get<double>();
    // 2^63 is the first real that no longer fits.
    if (!std::isfinite(real) || std::fabs(real) >= 9223372036854775808.0) throw ParseError("integer out of range");
    return static_cast<std::int64_t>(real);
  }
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    std::size_t start = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    // At most eighteen digits keep stoll from overflowing, as the signed 64-bit maximum has
    // nineteen. "+42" passes with start at 1; a lone sign or "4.2" is refused.
    if (start == text.size() || text.size() - start > 18 ||
        !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      throw ParseError("not an integer");
    }
    return std::stoll(text);
  }
  throw ParseError("not an integer");
}

namespace {

double number_member(const Json& object, const char* key) {
  const Json& value = member(object, key);
  if (!value.is_number()) throw ParseError(std::string("field ") + key + " is not a number");
  return value.get<double>();
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::optional<Cue> game_cue(const Json& state, std::int64_t rtt) {
  if (state.is_null() || (state.is_object() && state.empty())) return std::nullopt;
  if (!state.is_object()) throw ParseError("game state is not an object");
  const double age = number_member(state, "serverNowMs") - number_member(state, "acceptedAtMs");
  Cue cue;
  cue.game = scalar_text(member(state, "gameId"));
  cue.version = to_integer(member(state, "broadcastVersion"));
  auto phase = state.find("phase");
  // A missing phase becomes empty text, so night() is false for it.
  cue.phase = (phase == state.end() || phase->is_null()) ? std::string() : ascii_lower(scalar_text(*phase));
  auto mode = state.find("nightMode");
  cue.mode = (mode != state.end() && *mode == "open") ? "open" : "closed";
  // The whole round trip counts as extra age: age 10000 with rtt 500 leaves valid_for at 4.5
  // seconds. A negative rtt adds nothing.
  const double delay = static_cast<double>(std::max<std::int64_t>(0, rtt));
  cue.fresh = age >= -1000 && age + delay <= 15000 && rtt <= 3000;
  cue.valid_for = std::max(0.0, std::min(15.0, (15000.0 - age - delay) / 1000.0));
  return cue;
}

bool cue_available(const std::optional<Cue>& cue, double contact, double now) {
  if (!cue || !cue->fresh) return false;
  const double elapsed = now - contact;
  // The shorter limit wins: a valid_for of 4.5 ends the cue after 4.5 seconds, one of 12 after 7.
  return elapsed >= 0 && elapsed <= std::min(CONTACT_GRACE_SECONDS, cue->valid_for);
}

Json night_target(const std::string& mode, const Json& baseline, bool artwork_available) {
  const bool closed = mode == "closed";
  // A mode that is neither "open" nor "closed" still mutes, but leaves cover, artwork and
  // grayscale off.
  return Json{{"muted", true},
              {"volume", member(baseline, "volume")},
              {"cover", closed},
              {"artwork", closed && artwork_available},
              {"grayscale", mode == "open"},
              {"camera", member(baseline, "camera")},
              {"cards", member(baseline, "cards")}};
}

bool same_observed(const Json& a, const Json& b) {
  for (const char* key : {"muted", "cover", "artwork", "grayscale", "camera", "cards", "program"}) {
    auto left = a.find(key);
    auto right = b.find(key);
    const Json l = left == a.end() ? Json(false) : *left;
    const Json r = right == b.end() ? Json(false) : *right;
    if (l != r) return false;
  }
  return std::fabs(number_member(a, "volume") - number_member(b, "volume")) < 0.001;
}

}  // namespace velgora
