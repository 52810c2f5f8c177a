#pragma once

// The game state document as the game service sends it, built by named
// fields: a test names the members its case is about, and nothing else is
// written. Game "g1" at version 7 unless told otherwise.
//
//   GameState().phase("night").night_mode("open").times(now, now - age).json()
#include <cstdint>
#include <string>
#include <utility>

#include "common/json_util.hpp"

namespace velgora::testing {

// One seat of the roster: "p<seat>", "Игрок <seat>", alive, no fouls, not
// speaking, not nominated, a citizen.
class PlayerState {
 public:
  explicit PlayerState(int seat)
      : player_{{"seatNumber", seat},
                {"snapshotPlayerId", "p" + std::to_string(seat)},
                {"displayName", "Игрок " + std::to_string(seat)},
                {"isAlive", true},
                {"fouls", 0},
                {"isSpeaking", false},
                {"isNominated", false},
                {"role", "citizen"}} {}

  PlayerState& id(std::string id) { return set("snapshotPlayerId", std::move(id)); }
  PlayerState& name(std::string name) { return set("displayName", std::move(name)); }
  PlayerState& alive(bool alive) { return set("isAlive", alive); }
  PlayerState& fouls(int fouls) { return set("fouls", fouls); }
  PlayerState& speaking(bool speaking) { return set("isSpeaking", speaking); }
  PlayerState& nominated(bool nominated) { return set("isNominated", nominated); }
  // Absent unless given.
  PlayerState& nominated_by(Json names) { return set("nominatedBy", std::move(names)); }
  PlayerState& role(std::string role) { return set("role", std::move(role)); }
  // Members written over the named ones, for values of any type.
  PlayerState& with(const Json& members) {
    player_.update(members);
    return *this;
  }

  Json json() const { return player_; }

 private:
  PlayerState& set(const char* key, Json value) {
    player_[key] = std::move(value);
    return *this;
  }

  Json player_;
};

class GameState {
 public:
  GameState& game(std::string id) { return set("gameId", std::move(id)); }
  GameState& version(std::int64_t version) { return set("broadcastVersion", version); }
  GameState& revision(std::int64_t revision) { return set("presentationRevision", revision); }
  GameState& phase(std::string phase) { return set("phase", std::move(phase)); }
  GameState& night_mode(std::string mode) { return set("nightMode", std::move(mode)); }
  // The service's clock at the reply and when it accepted the data, in ms:
  // numbers as given, an integer or a float.
  GameState& times(Json server_now_ms, Json accepted_at_ms) {
    set("serverNowMs", std::move(server_now_ms));
    return set("acceptedAtMs", std::move(accepted_at_ms));
  }
  GameState& roles_visible(bool visible) { return set("rolesVisible", visible); }
  GameState& logo_url(std::string url) { return set("logoUrl", std::move(url)); }
  GameState& design(Json design) { return set("design", std::move(design)); }
  GameState& players(Json players) { return set("players", std::move(players)); }
  // Members written over the named ones, for values of any type.
  GameState& with(const Json& members) {
    document_.update(members);
    return *this;
  }

  Json json() const { return document_; }

 private:
  GameState& set(const char* key, Json value) {
    document_[key] = std::move(value);
    return *this;
  }

  Json document_{{"gameId", "g1"}, {"broadcastVersion", 7}};
};

}  // namespace velgora::testing
