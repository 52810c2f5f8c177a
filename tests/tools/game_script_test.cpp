#include <gtest/gtest.h>

#include <set>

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
      speakers += player["isSpeaking"].get<bool>();
      nominations += player["isNominated"].get<bool>();
      EXPECT_EQ(player["isNominated"].get<bool>(), !player["nominatedBy"].empty());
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
  EXPECT_LT(open_nights, nights);
  EXPECT_GT(speaking_days, 0);
  EXPECT_GT(nominations, 0);
  EXPECT_GT(reveals, 0);
  EXPECT_GE(left.size(), 3u);
}

}  // namespace
}  // namespace velgora
