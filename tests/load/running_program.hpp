#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json_util.hpp"
#include "composition/composition.hpp"
#include "game/backend_transport.hpp"
#include "game/game_test_support.hpp"
#include "game/graphics_session.hpp"
#include "support/temp_dir.hpp"

namespace velgora::testing {

// The built-in design of this checkout.
std::filesystem::path builtin_design();

// A free loopback port with nothing listening on it (just now).
std::uint16_t unused_port();

// A fresh game state document of `game` at `version`: two players, day, roles
// shown.
Json game_document(const std::string& game, int version);

// How the program under test reaches the game service.
struct ProgramSetup {
  std::string backend;  // the game service's origin
  TransportTimings transport{};
  SessionTimings session{};
};

// The running program without its widgets: every component wired by the
// composition, a real game session (paired beforehand through the real
// credential store) polling `backend`, the real design update checker asking
// a loopback origin where nothing listens, and the test thread standing in
// for the UI thread: it drains the window's queue the way the window does,
// timing every drain.
class RunningProgram {
 public:
  // Stores `token` for the session and writes game.json with `game`.
  RunningProgram(ProgramSetup setup, const std::string& game, const std::string& token);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  Composition& parts() { return *parts_; }

  // Everything queued, handled as the window's drain handles it.
  void drain();
  // Drains every few ms until `done` holds or `within` passes; whether it held.
  bool drain_until(const std::function<bool()>& done, std::chrono::milliseconds within);
  // Drains for `period`.
  void drain_for(std::chrono::milliseconds period);
  // The longest single drain so far.
  std::chrono::microseconds longest_drain() const { return longest_drain_; }
  std::size_t drains() const { return drains_; }

  // Every game status text the window took, in order.
  std::vector<std::string> game_texts() const { return game_texts_; }
  std::size_t count_game_text(const std::string& text) const;
  std::optional<std::string> last_game_text() const;

  // The result of one worker action as the window sees it.
  struct Outcome {
    bool done = false;
    std::optional<std::string> failure;  // the text on the OBS status line
    std::chrono::milliseconds took{0};   // from the click to the message
  };
  // Submits `action` through the composition (as a click) and drains until
  // its outcome arrives or `within` passes.
  Outcome act(std::function<void()> action, std::chrono::milliseconds within);

  // Stops everything in the window's order; how long the whole stop took,
  // and the game session's close within it.
  std::chrono::milliseconds shut_down();
  std::chrono::milliseconds game_close_took() const;

 private:
  struct TimedGame;

  TempDir root_;
  ScopedAccount account_;
  std::unique_ptr<Composition> parts_;
  std::shared_ptr<std::chrono::milliseconds> game_close_took_;
  std::vector<std::string> game_texts_;
  std::optional<std::string> last_failure_;
  bool last_done_ = false;
  std::chrono::microseconds longest_drain_{0};
  std::size_t drains_ = 0;
};

}  // namespace velgora::testing
