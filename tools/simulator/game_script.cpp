/*
 * Turns a step number into a complete JSON game state by walking fixed tables of phases,
 * departures, names and roles. One pass runs through the phases and ends in a reveal, then wraps
 * round. The evening variant builds that same document from a slower step and rewrites its players
 * for the current game and tick. Nothing is kept between calls beyond the constructor's strings,
 * so steps can be asked for in any order.
 */
#include "game_script.hpp"

#include <array>
#include <map>
#include <vector>

namespace velgora {

namespace {

// Indexed by seat minus one. The names must differ, because evening_document uses them as map
// keys.
const std::array<const char*, GameScript::PLAYERS> NAMES = {
    "Алиса Воронцова", "Борис", "Вера «Тихая»",      "Глеб Ростиславович Длиннофамильный", "Дина", "Евгений", "Жанна",
    "Захар",           "Ирина", "Константин Юрьевич"};
// Every document carries these, even before the reveal; only rolesVisible changes.
const std::array<const char*, GameScript::PLAYERS> ROLES = {"Мирный", "Мафия",  "Мирный", "Шериф",  "Мирный",
                                                            "Дон",    "Мирный", "Мафия",  "Мирный", "Мирный"};

// The evening's pool of players; each game seats a run of them.
const std::array<const char*, 14> POOL = {
    "Алиса Воронцова", "Борис", "Вера «Тихая»",       "Глеб", "Дина",  "Евгений", "Жанна",
    "Захар",           "Ирина", "Константин Юрьевич", "Лев",  "Мария", "Никита",  "Ольга"};

// One phase of the script: a day with every living player speaking once, or a
// night of three steps.
struct Phase {
  bool night;
  int length;
};

// Days and nights in order; players leave at the start of the phase after a
// night (seat) or a day's vote (seat).
const std::array<Phase, 7> PHASES = {
    {{false, 10}, {true, 3}, {false, 9}, {true, 3}, {false, 8}, {true, 3}, {false, 4}}};
const std::array<int, 6> LEAVES = {0, 5, 8, 2, 9, 4};  // seat leaving after phase i (0: nobody)

}  // namespace

GameScript::GameScript(std::string game_id, std::string standby_image_path, std::string night_image_path)
    : game_id_(std::move(game_id)),
      standby_image_path_(std::move(standby_image_path)),
      night_image_path_(std::move(night_image_path)) {}

int GameScript::steps() const {
  int total = 0;
  for (const auto& phase : PHASES) total += phase.length;
  // The phases add up to 40 steps, so a pass takes 43.
  return total + 3;  // the final reveal with roles shown
}

Json GameScript::document(int step, std::int64_t now_ms, std::int64_t accepted_ms) const {
  // Step 43 shows the opening state again, but as version 44.
  const int version = step + 1;  // keeps growing when the script starts over
  int phase_index = 0;
  int into = step % steps();
  // Step 25 sheds 10, 3, 9 and 3, landing on the first step of phase 4, the third day. Steps 40 to
  // 42 run off the table, which marks the reveal; the bound is tested first so PHASES is not read
  // past its end.
  while (phase_index < static_cast<int>(PHASES.size()) && into >= PHASES[phase_index].length) {
    into -= PHASES[phase_index].length;
    ++phase_index;
  }
  bool reveal = phase_index >= static_cast<int>(PHASES.size());
  bool night = !reveal && PHASES[phase_index].night;
  int day_number = 1 + phase_index / 2;

  std::vector<bool> alive(PLAYERS, true);
  // The entry for phase i counts from phase i + 1 on. The cap matters in the reveal, where
  // phase_index is 7 but LEAVES has six entries.
  for (int i = 0; i < std::min<int>(phase_index, LEAVES.size()); ++i) {
    if (LEAVES[i] > 0) alive[LEAVES[i] - 1] = false;
  }
  std::vector<int> living;
  for (int seat = 1; seat <= PLAYERS; ++seat) {
    if (alive[seat - 1]) living.push_back(seat);
  }

  int speaker = 0;
  // Speaker 0 matches no seat. The third day has 8 steps for 7 living players, so its last step
  // has no speaker.
  if (!night && !reveal && into < static_cast<int>(living.size())) speaker = living[into];

  Json players = Json::array();
  for (int seat = 1; seat <= PLAYERS; ++seat) {
    // Each speaker from the second on nominates the next living seat after
    // them, so nominations build up through the day.
    Json nominated_by = Json::array();
    if (!night && !reveal) {
      for (int k = 1; k < into && k < static_cast<int>(living.size()); ++k) {
        int nominator = living[k];
        int target = living[(k + 1) % living.size()];
        // Only k = 1, 4 and 7 count. On the first day seat 2 nominates seat 3, visible from into =
        // 2, once seat 2 has spoken.
        if (target == seat && k % 3 == 1) nominated_by.push_back(NAMES[nominator - 1]);
      }
    }
    Json player = {
        {"seatNumber", seat},
        {"snapshotPlayerId", "p-" + game_id_ + "-" + std::to_string(seat)},
        {"displayName", NAMES[seat - 1]},
        {"isAlive", alive[seat - 1]},
        {"fouls", (seat * 7 + phase_index) % 4 == 0 ? 0 : (seat + phase_index) % 3},
        {"isSpeaking", seat == speaker},
        {"isNominated", !nominated_by.empty()},
        {"nominatedBy", nominated_by},
        {"role", ROLES[seat - 1]},
    };
    players.push_back(player);
  }

  Json design = {{"accent", "#80EDC3"},
                 {"cardBackground", "#101b2b"},
                 {"title", "Клубный вечер · стол " + game_id_},
                 {"standbyImageUrl", standby_image_path_},
                 {"nightImageUrl", night_image_path_}};

  // Of the nights only the second, phase index 3, is open.
  return Json{{"gameId", game_id_},          {"broadcastVersion", version},
              {"presentationRevision", 1},   {"serverNowMs", now_ms},
              {"acceptedAtMs", accepted_ms}, {"phase", reveal ? "finished" : (night ? "night" : "day")},
              {"day", day_number},           {"nightMode", night && (phase_index / 2) % 2 == 1 ? "open" : "closed"},
              {"rolesVisible", reveal},      {"logoUrl", nullptr},
              {"players", players},          {"design", design}};
}

// A game lasts 8 * 43 = 344 ticks, so tick 344 opens game 1.
int GameScript::evening_game(std::int64_t tick) const { return static_cast<int>(tick / TICKS_PER_STEP / steps()); }

Json GameScript::evening_document(std::int64_t tick, std::int64_t now_ms, std::int64_t accepted_ms) const {
  const int step = static_cast<int>(tick / TICKS_PER_STEP);
  const int game = evening_game(tick);
  Json doc = document(step, now_ms, accepted_ms);
  // The step's own version would stay the same for eight ticks while the content changes.
  doc["broadcastVersion"] = tick + 1;
  // Games seat 10, 9, 8, then 10 again.
  const int seats = PLAYERS - game % 3;
  // This game's names: a run of the pool that moves on with every game.
  std::map<std::string, std::string> renamed;
  for (int seat = 1; seat <= PLAYERS; ++seat) {
    // Game 4, seat 3 gives (2 + 12) % 14 = 0, wrapping to the pool's start. The pool outnumbers
    // the seats, so no name repeats within a game.
    renamed[NAMES[seat - 1]] = POOL[(seat - 1 + game * 3) % POOL.size()];
  }
  std::vector<int> living;
  for (const Json& player : doc["players"]) {
    const int seat = player["seatNumber"];
    if (seat <= seats && player["isAlive"].get<bool>()) living.push_back(seat);
  }
  const bool day = doc["phase"] == "day";
  Json players = Json::array();
  for (Json player : doc["players"]) {
    const int seat = player["seatNumber"];
    if (seat > seats) continue;
    const std::string name = renamed[player["displayName"].get<std::string>()];
    player["displayName"] = name;
    // The game number keeps a seat's id from carrying over to its next occupant.
    player["snapshotPlayerId"] = "p-" + game_id_ + "-" + std::to_string(game) + "-" + std::to_string(seat);
    Json by = Json::array();
    for (const Json& nominator : player["nominatedBy"]) {
      const std::string now_named = renamed[nominator.get<std::string>()];
      bool seated = false;
      // Keeps a nominator only if one of this game's seats holds that name; isNominated is then
      // recomputed from the shortened list.
      for (int s = 1; s <= seats; ++s) seated = seated || POOL[(s - 1 + game * 3) % POOL.size()] == now_named;
      if (seated) by.push_back(now_named);
    }
    player["nominatedBy"] = by;
    player["isNominated"] = !by.empty();
    if (day) {
      // Replaces the script's speaker, moving to the next living seat each tick; nights and the
      // reveal keep the script's values.
      player["isSpeaking"] = !living.empty() && living[static_cast<std::size_t>(tick) % living.size()] == seat;
      player["fouls"] = static_cast<int>((seat + tick) % 3);
    }
    players.push_back(player);
  }
  doc["players"] = players;
  return doc;
}

}  // namespace velgora
