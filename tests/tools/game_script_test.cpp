/*
 * Walks a scripted game document by document and checks two kinds of rule. Some must hold in each
 * document, such as a growing version and at most one speaker; others are tallied in counters and
 * sets and judged after the loop, so that the script is shown to reach nights, speeches,
 * nominations and departures at all. The first test steps through one game directly, while the
 * second drives the same class by ticks across four consecutive games.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "game_script.hpp"

namespace velgora {
namespace {

const std::string COVER =
    "/assets/broadcast-covers/3d8df08c-ee5f-4474-9eb2-bf0bab20f8d2/"
    "0d968afd6bff5f5654d30a272a6a7559df4654d87ecade58fdb0cada4e61076b.jpg";

TEST(GameScript, EveryStepIsAValidDocumentAndTheGameMoves) {
  GameScript script("7001", COVER, COVER);
  int nights = 0, reveals = 0, speaking_days = 0, nominations = 0, open_nights = 0;
  std::int64_t last_version = 0;
  std::set<int> left;
  // Twice the script's length, so the version must also keep growing once the step number has
  // passed the last step.
  for (int step = 0; step < script.steps() * 2; ++step) {
    Json doc = script.document(step, 1000 + step, 999 + step);
    for (const char* key : {"gameId", "broadcastVersion", "serverNowMs", "acceptedAtMs"}) {
      ASSERT_TRUE(doc.contains(key)) << key;
    }
    EXPECT_GT(doc["broadcastVersion"].get<std::int64_t>(), last_version) << "versions must keep growing";
    last_version = doc["broadcastVersion"];
    ASSERT_EQ(doc["players"].size(), 10u);
    int speakers = 0;
    for (const auto& player : doc["players"]) {
      for (const char* key :
           {"seatNumber", "snapshotPlayerId", "displayName", "isAlive", "fouls", "isSpeaking", "isNominated"}) {
        ASSERT_TRUE(player.contains(key)) << key;
      }
      // A bool adds as 0 or 1, so the sum is the number of players speaking at once.
      speakers += player["isSpeaking"].get<bool>();
      nominations += player["isNominated"].get<bool>();
      EXPECT_EQ(player["isNominated"].get<bool>(), !player["nominatedBy"].empty());
      // A set, because a player who is out is seen again in later documents; the final size counts
      // distinct seats.
      if (!player["isAlive"].get<bool>()) left.insert(player["seatNumber"].get<int>());
    }
    EXPECT_LE(speakers, 1);
    const std::string phase = doc["phase"];
    if (phase == "night") {
      ++nights;
      EXPECT_EQ(speakers, 0);
      open_nights += doc["nightMode"] == "open";
    }
    if (phase == "day" && speakers == 1) ++speaking_days;
    if (doc["rolesVisible"].get<bool>()) ++reveals;
  }
  EXPECT_GT(nights, 0);
  EXPECT_GT(open_nights, 0);
  // Strictly fewer than all nights, so at least one night had a mode other than open.
  EXPECT_LT(open_nights, nights);
  EXPECT_GT(speaking_days, 0);
  EXPECT_GT(nominations, 0);
  EXPECT_GT(reveals, 0);
  EXPECT_GE(left.size(), 3u);
}

TEST(GameScript, AnEveningChangesRostersBetweenGamesAndMarksAtEveryTick) {
  GameScript script("7001", COVER, COVER);
  // Widened before the multiplication so that the product and the tick arithmetic stay in 64 bits.
  const std::int64_t per_game = static_cast<std::int64_t>(script.steps()) * GameScript::TICKS_PER_STEP;
  std::int64_t last_version = 0;
  std::vector<std::set<std::string>> rosters;
  int speaker_changes = 0, foul_changes = 0, nights = 0;
  Json previous;
  for (std::int64_t tick = 0; tick < per_game * 4; ++tick) {
    Json doc = script.evening_document(tick, 1000 + tick, 1000 + tick);
    const int game = script.evening_game(tick);
    // Integer division: ticks 0 to per_game - 1 belong to game 0, and tick per_game starts game 1.
    ASSERT_EQ(game, tick / per_game);
    EXPECT_GT(doc["broadcastVersion"].get<std::int64_t>(), last_version) << "versions must grow with every tick";
    last_version = doc["broadcastVersion"];
    if (static_cast<int>(rosters.size()) <= game) rosters.emplace_back();
    std::set<std::string> names;
    int speakers = 0;
    for (const Json& player : doc["players"]) {
      names.insert(player["displayName"].get<std::string>());
      speakers += player["isSpeaking"].get<bool>();
      EXPECT_EQ(player["isNominated"].get<bool>(), !player["nominatedBy"].empty());
      EXPECT_LE(player["fouls"].get<int>(), 3);
    }
    // A second pass, since a nominator may sit after the nominated player and names is complete
    // only now.
    for (const Json& player : doc["players"]) {
      for (const Json& by : player["nominatedBy"]) EXPECT_TRUE(names.count(by)) << by << " is not at the table";
    }
    EXPECT_EQ(names.size(), doc["players"].size()) << "a name twice at one table";
    EXPECT_GE(names.size(), 8u);
    EXPECT_LE(speakers, 1);
    rosters[game].insert(names.begin(), names.end());
    nights += doc["phase"] == "night";
    // Only two neighbouring day ticks of one game are compared; across games the same index may be
    // a different person.
    if (!previous.is_null() && previous["phase"] == "day" && doc["phase"] == "day" &&
        script.evening_game(tick - 1) == game) {
      for (std::size_t i = 0; i < doc["players"].size() && i < previous["players"].size(); ++i) {
        // Counted per seat, so the floor passing from one player to another adds two: one flag
        // goes off and one comes on.
        speaker_changes += doc["players"][i]["isSpeaking"] != previous["players"][i]["isSpeaking"];
        foul_changes += doc["players"][i]["fouls"] != previous["players"][i]["fouls"];
      }
    }
    previous = doc;
  }
  ASSERT_EQ(rosters.size(), 4u);
  for (std::size_t game = 1; game < rosters.size(); ++game) {
    EXPECT_NE(rosters[game], rosters[game - 1]) << "game " << game << " has the roster of the game before";
  }
  EXPECT_GT(nights, 0);
  // Within a day the marks move at (nearly) every half-second tick.
  EXPECT_GT(speaker_changes, per_game);
  EXPECT_GT(foul_changes, per_game);
}

}  // namespace
}  // namespace velgora
