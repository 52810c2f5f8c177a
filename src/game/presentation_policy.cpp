/*
 * Guards what a game state may reveal: one function hides per-player marks unless the state is
 * marked fresh, the other tells whether there is a game with players.
 */
#include "game/presentation_policy.hpp"

namespace velgora {

OrderedJson redact_stale(const OrderedJson& state) {
  if (!state.is_object()) return state;
  auto stale = state.find("stale");
  // Only an explicit false is fresh; a missing or null `stale` is redacted just like true.
  if (stale != state.end() && *stale == false) return state;
  OrderedJson redacted = state;
  redacted["rolesVisible"] = false;
  OrderedJson players = OrderedJson::array();
  auto source = state.find("players");
  if (source != state.end() && source->is_array()) {
    for (const auto& player : *source) {
      OrderedJson copy = player;
      // Entries that are not objects pass through unchanged, so the list keeps its length and
      // order.
      if (copy.is_object()) {
        copy["role"] = nullptr;
        copy["isSpeaking"] = false;
        copy["isNominated"] = false;
        copy["nominatedBy"] = OrderedJson::array();
      }
      players.push_back(std::move(copy));
    }
  }
  redacted["players"] = std::move(players);
  return redacted;
}

bool has_roster(const OrderedJson& state) {
  if (!state.is_object()) return false;
  auto game = state.find("gameId");
  if (game == state.end() || game->is_null() || *game == false || *game == "") return false;
  if (game->is_number() && game->get<double>() == 0) return false;
  auto players = state.find("players");
  return players != state.end() && players->is_array() && !players->empty();
}

}  // namespace velgora
