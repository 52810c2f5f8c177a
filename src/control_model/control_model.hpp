#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json_util.hpp"

namespace velgora {

// How long after the last contact with the game service fresh data may still
// drive automation.
inline constexpr double CONTACT_GRACE_SECONDS = 7.0;

// The reading of one game state document that control decisions rest on.
struct Cue {
  std::string game;
  std::int64_t version = 0;
  std::string phase;
  std::string mode;
  bool fresh = false;
  double valid_for = 15.0;

  bool night() const { return phase == "night"; }
  bool operator==(const Cue&) const = default;
};

// The text form of a scalar: a JSON text as it is, anything else as JSON.
std::string scalar_text(const Json& value);

// `value` as a whole number: an integer, a finite real (truncated) or a text
// of decimal digits with an optional sign. Fails with ParseError otherwise.
std::int64_t to_integer(const Json& value);

// The cue of a document fetched in `rtt` ms; absent for a null or empty
// document. Fails with ParseError when a required field is missing or bad.
std::optional<Cue> game_cue(const Json& state, std::int64_t rtt = 0);

// Whether the cue received at monotonic `contact` may drive automation at `now`.
bool cue_available(const std::optional<Cue>& cue, double contact, double now);

// What a night makes of the day `baseline` (which must carry volume, camera
// and cards); ParseError when it does not.
Json night_target(const std::string& mode, const Json& baseline, bool artwork_available = false);

// Whether two snapshots show the same; absent booleans count as false and the
// volumes may differ by less than 0.001. Both must carry `volume`.
bool same_observed(const Json& a, const Json& b);

}  // namespace velgora
