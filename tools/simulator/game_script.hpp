#pragma once

#include <cstdint>
#include <string>

#include "common/json_util.hpp"

namespace velgora {

// A scripted game of ten players for the local simulator: days with speeches,
// nominations and fouls, closed and open nights, players leaving, and the
// roles shown at the end. The game moves one step every STEP_SECONDS; the
// state of a step is a pure function of the step's number.
class GameScript {
 public:
  static constexpr int STEP_SECONDS = 4;
  static constexpr int PLAYERS = 10;

  GameScript(std::string game_id, std::string standby_image_path, std::string night_image_path);

  int steps() const;

  // The game state document at `step` (the script starts over after its last
  // step, the version keeps growing), as the
  // service answers it at `now_ms` for a step that began at `accepted_ms`.
  Json document(int step, std::int64_t now_ms, std::int64_t accepted_ms) const;

  // A compressed evening at the table, one half-second tick at a time: the
  // script's steps, each pass of it a new game whose roster differs from the
  // last one's (eight to ten players from a larger pool, so players join and
  // leave between games), and within a day the speaking mark and the fouls
  // changing at every tick. The version grows with every tick.
  static constexpr int TICKS_PER_STEP = STEP_SECONDS * 2;
  Json evening_document(std::int64_t tick, std::int64_t now_ms, std::int64_t accepted_ms) const;
  // The game of the evening that `tick` falls in, counted from 0.
  int evening_game(std::int64_t tick) const;

  const std::string& game_id() const { return game_id_; }

 private:
  std::string game_id_;
  std::string standby_image_path_;
  std::string night_image_path_;
};

}  // namespace velgora
