/*
 * Checks two functions that work on an already projected state. redact_stale hides roles and live
 * marks unless the state is explicitly fresh, and has_roster tells whether a state names a game
 * and has players. Both must also cope with states that lack fields or hold the wrong types.
 */
#include "game/presentation_policy.hpp"

#include <gtest/gtest.h>

namespace velgora {
namespace {

// Sets every mark that redaction should clear, but no stale flag, so an empty argument gives an
// unmarked state. Entries in extra replace fields of the same name.
OrderedJson state_with(OrderedJson extra) {
  OrderedJson player = {{"seatNumber", 1},     {"role", "don"},           {"isSpeaking", true},
                        {"isNominated", true}, {"nominatedBy", {"Вера"}}, {"fouls", 2}};
  OrderedJson state = {{"players", {player}}, {"rolesVisible", true}, {"gameId", "g"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) state[it.key()] = it.value();
  return state;
}

TEST(RedactStale, FreshStateComesBackUntouched) {
  const OrderedJson fresh = state_with({{"stale", false}});
  EXPECT_EQ(redact_stale(fresh), fresh);
}

TEST(RedactStale, StaleOrUnmarkedStatesLoseMarks) {
  // Only the JSON boolean false counts as fresh. A missing flag and the string "false" are both
  // redacted, so doubt hides the roles.
  for (const OrderedJson& state : {state_with({{"stale", true}}), state_with({}), state_with({{"stale", "false"}})}) {
    const OrderedJson redacted = redact_stale(state);
    EXPECT_EQ(redacted["rolesVisible"], false);
    const auto& player = redacted["players"][0];
    EXPECT_TRUE(player["role"].is_null());
    EXPECT_EQ(player["isSpeaking"], false);
    EXPECT_EQ(player["isNominated"], false);
    EXPECT_EQ(player["nominatedBy"], OrderedJson::array());
    // Fouls are kept: redaction clears the role, speaking and nomination marks, not the whole
    // player.
    EXPECT_EQ(player["fouls"], 2);
    EXPECT_EQ(state["players"][0]["role"], "don");  // the input stays as it was
  }
  // Missing or malformed players become an empty array, so the result can still be iterated.
  EXPECT_EQ(redact_stale(OrderedJson{{"stale", true}})["players"], OrderedJson::array());
  EXPECT_EQ(redact_stale(OrderedJson{{"players", "odd"}})["players"], OrderedJson::array());
}

TEST(HasRoster, NeedsAGameAndPlayers) {
  struct Row {
    OrderedJson state;
    bool want;
  };
  const OrderedJson initial = {
      {"version", 0}, {"phase", "unknown"}, {"stale", true}, {"players", OrderedJson::array()}};
  // The game id may be text or a nonzero number; 0, empty text, null and false count as no game.
  // The first row has no stale flag, so freshness is not required, and the last shows that a state
  // that is not an object gives false.
  const std::vector<Row> rows{{state_with({}), true},
                              {state_with({{"gameId", 7}}), true},
                              {state_with({{"gameId", 0}}), false},
                              {state_with({{"gameId", ""}}), false},
                              {state_with({{"gameId", nullptr}}), false},
                              {state_with({{"gameId", false}}), false},
                              {state_with({{"players", OrderedJson::array()}}), false},
                              {state_with({{"players", "x"}}), false},
                              {initial, false},
                              {OrderedJson("text"), false}};
  for (const auto& row : rows) EXPECT_EQ(has_roster(row.state), row.want) << row.state.dump();
}

}  // namespace
}  // namespace velgora
