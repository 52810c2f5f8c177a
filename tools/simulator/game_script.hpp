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

  const std::string& game_id() const { return game_id_; }

 private:
  std::string game_id_;
  std::string standby_image_path_;
  std::string night_image_path_;
};

}  // namespace velgora
