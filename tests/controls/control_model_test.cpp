/*
 * Checks the path from a game's state document to the controls wanted at night. game_cue turns the
 * document and the request's response time into a cue with its freshness and remaining validity,
 * and cue_available decides whether that cue may still be used some time after the last contact.
 * night_target then derives the wanted controls from a mode and a daytime baseline, and
 * same_observed compares two sets of controls. Most limits are tested on both sides, so changing
 * one in the code breaks a row here.
 */
#include "control_model/control_model.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "support/game_state.hpp"

namespace velgora {
namespace {

// The service's times as floats: the cue reads any JSON number.
Json document(double age_ms) {
  // The two times differ by exactly age_ms, which is the age the cue is judged by; a negative age
  // puts acceptance after the server's present time.
  return testing::GameState().game("g-1").version(4).times(1'000'000.0 + age_ms, 1'000'000.0).json();
}

// The age and the response time are in milliseconds, but valid_for is in seconds.
struct FreshnessRow {
  double age;
  std::int64_t rtt;
  bool fresh;
  double valid_for;
};

class Freshness : public ::testing::TestWithParam<FreshnessRow> {};

TEST_P(Freshness, FollowsAgeAndResponseTime) {
  const auto row = GetParam();
  auto cue = game_cue(document(row.age), row.rtt);
  ASSERT_TRUE(cue);
  EXPECT_EQ(cue->fresh, row.fresh);
  EXPECT_DOUBLE_EQ(cue->valid_for, row.valid_for);
}

// Validity is 15 s less the age and the response time, kept between 0 and 15: an age of 2000 and a
// response time of 500 leave 12.5. Freshness is a separate answer. A response time of 3001 with
// age 0 is not fresh, yet 11.999 s remain.
INSTANTIATE_TEST_SUITE_P(Boundaries, Freshness,
                         ::testing::Values(FreshnessRow{-1000, 0, true, 15.0},     // clock skew tolerated
                                           FreshnessRow{-1001, 0, false, 15.0},    // capped at 15 s
                                           FreshnessRow{12000, 3000, true, 0.0},   // sum exactly at the bound
                                           FreshnessRow{12000, 3001, false, 0.0},  // both tests fail
                                           FreshnessRow{0, 3001, false, 11.999},   // slow request alone
                                           FreshnessRow{2000, 500, true, 12.5}, FreshnessRow{14000, 0, true, 1.0},
                                           FreshnessRow{20000, 0, false, 0.0},      // never negative
                                           FreshnessRow{1000, -400, true, 14.0}));  // negative rtt counts as 0

struct AvailabilityRow {
  double age;
  std::int64_t rtt;
  double elapsed;
  bool available;
};

class Availability : public ::testing::TestWithParam<AvailabilityRow> {};

TEST_P(Availability, HoldsWithinGraceAndValidity) {
  const auto row = GetParam();
  // A start other than zero shows that the elapsed time counts, not the clock reading itself.
  const double contact = 500.0;
  EXPECT_EQ(cue_available(game_cue(document(row.age), row.rtt), contact, contact + row.elapsed), row.available);
}

// The limit is the smaller of 7 s and the cue's validity, and it is inclusive. An age of 2000 with
// a response time of 500 is valid for 12.5 s, so 7 s decides; an age of 14000 is valid for 1 s, so
// that decides. The first and last rows both have a validity of 0 and differ in freshness.
INSTANTIATE_TEST_SUITE_P(Boundaries, Availability,
                         ::testing::Values(AvailabilityRow{12000, 3000, 0.0, true},  // valid for 0: only at once
                                           AvailabilityRow{12000, 3000, 0.001, false},
                                           AvailabilityRow{2000, 500, 7.0, true},  // grace is the limit
                                           AvailabilityRow{2000, 500, 7.01, false},
                                           AvailabilityRow{14000, 0, 1.0, true},  // validity is the limit
                                           AvailabilityRow{14000, 0, 1.5, false},
                                           AvailabilityRow{0, 0, -0.01, false},      // clock ran backwards
                                           AvailabilityRow{20000, 0, 0.0, false}));  // stale never drives

TEST(CueAvailable, AbsentCueIsNeverAvailable) { EXPECT_FALSE(cue_available(std::nullopt, 1.0, 1.0)); }

TEST(GameCue, ReadsIdentityPhaseAndMode) {
  struct Row {
    Json phase;
    Json night_mode;
    std::string want_phase;
    std::string want_mode;
    bool night;
  };
  // The phase is put in lower case, but the mode is matched exactly: OPEN and Open both fall back
  // to closed, as do a number and a missing value. Night depends on the phase alone, whatever the
  // mode.
  const std::vector<Row> rows{
      {"Night", "open", "night", "open", true}, {"NIGHT", "closed", "night", "closed", true},
      {"day", "OPEN", "day", "closed", false},  {nullptr, "Open", "", "closed", false},
      {"voting", 5, "voting", "closed", false}, {Json(), Json(), "", "closed", false},
  };
  for (const auto& row : rows) {
    Json state = document(0);
    // The identity is given as a number and the version as text, to show that each is converted to
    // the cue's own type.
    state["gameId"] = 77;
    state["broadcastVersion"] = "12";
    if (!row.phase.is_null()) state["phase"] = row.phase;
    if (!row.night_mode.is_null()) state["nightMode"] = row.night_mode;
    auto cue = game_cue(state, 0);
    ASSERT_TRUE(cue);
    EXPECT_EQ(cue->game, "77");
    EXPECT_EQ(cue->version, 12);
    EXPECT_EQ(cue->phase, row.want_phase) << state.dump();
    EXPECT_EQ(cue->mode, row.want_mode) << state.dump();
    EXPECT_EQ(cue->night(), row.night);
  }
}

// Having no game is a normal answer and not an error, unlike a document that has content but lacks
// a required field.
TEST(GameCue, AbsentOrEmptyDocumentGivesNoCue) {
  EXPECT_FALSE(game_cue(Json(nullptr), 0));
  EXPECT_FALSE(game_cue(Json::object(), 0));
}

TEST(GameCue, MissingOrBadRequiredFieldsFail) {
  for (const char* key : {"serverNowMs", "acceptedAtMs", "gameId", "broadcastVersion"}) {
    Json state = document(0);
    state.erase(key);
    EXPECT_THROW(game_cue(state, 0), ParseError) << key;
  }
  // Text is accepted as a version only if it holds a number, so "12" passes in the test above
  // while "v3" and the empty text fail. A boolean is not taken as 1.
  for (const Json& version : {Json("v3"), Json(nullptr), Json::array(), Json(true), Json("")}) {
    Json state = document(0);
    state["broadcastVersion"] = version;
    EXPECT_THROW(game_cue(state, 0), ParseError) << version.dump();
  }
}

TEST(GameCue, ComparesByValue) {
  EXPECT_EQ(game_cue(document(100), 5), game_cue(document(100), 5));
  EXPECT_NE(game_cue(document(100), 5), game_cue(document(101), 5));
}

TEST(NightTarget, FollowsModeAndCarriesBaseline) {
  const Json baseline{{"muted", false}, {"volume", 0.25},     {"cover", false},   {"camera", true},
                      {"cards", false}, {"grayscale", false}, {"program", "Main"}};
  struct Row {
    std::string mode;
    bool artwork_available;
    bool cover, artwork, grayscale;
  };
  // Muting applies in every mode, even an unknown one. Closed adds the cover, and the artwork too
  // if it is available; open adds grayscale instead. Volume, camera and cards come from the
  // baseline, and program is not part of the target.
  for (const Row& row : std::vector<Row>{{"closed", true, true, true, false},
                                         {"closed", false, true, false, false},
                                         {"open", true, false, false, true},
                                         {"other", true, false, false, false}}) {
    const Json target = night_target(row.mode, baseline, row.artwork_available);
    const Json want{{"muted", true},
                    {"volume", 0.25},
                    {"cover", row.cover},
                    {"artwork", row.artwork},
                    {"grayscale", row.grayscale},
                    {"camera", true},
                    {"cards", false}};
    EXPECT_EQ(target, want) << row.mode;
  }
  // Cards has to be carried over but is absent from this baseline, so the call throws instead of
  // choosing a default.
  EXPECT_THROW(night_target("closed", Json{{"volume", 1.0}, {"camera", true}}), ParseError);
}

TEST(SameObserved, ToleratesOnlyTinyVolumeDifferences) {
  const Json base{{"muted", true}, {"volume", 0.5},      {"cover", false},    {"camera", true},
                  {"cards", true}, {"grayscale", false}, {"program", "Main"}, {"artwork", false}};
  struct Row {
    const char* what;
    std::function<void(Json&)> change;
    bool same;
  };
  // A volume difference of 0.0009 passes in either direction and 0.001 does not. A missing artwork
  // equals false, but no such default helps a missing camera or program. Cover as 0 differs from
  // false, because the JSON types differ.
  const std::vector<Row> rows{
      {"identical", [](Json&) {}, true},
      {"artwork absent vs false", [](Json& b) { b.erase("artwork"); }, true},
      {"volume 0.5009", [](Json& b) { b["volume"] = 0.5009; }, true},
      {"volume 0.501", [](Json& b) { b["volume"] = 0.501; }, false},
      {"volume 0.4991", [](Json& b) { b["volume"] = 0.4991; }, true},
      {"muted differs", [](Json& b) { b["muted"] = false; }, false},
      {"program differs", [](Json& b) { b["program"] = "Other"; }, false},
      {"program absent", [](Json& b) { b.erase("program"); }, false},
      {"camera absent vs true", [](Json& b) { b.erase("camera"); }, false},
      {"cover exact compare", [](Json& b) { b["cover"] = 0; }, false},
  };
  for (const auto& row : rows) {
    Json other = base;
    row.change(other);
    EXPECT_EQ(same_observed(base, other), row.same) << row.what;
    // The arguments are swapped to show that the answer does not depend on which side lacks a key
    // or has the larger volume.
    EXPECT_EQ(same_observed(other, base), row.same) << row.what;
  }
  // A missing volume throws, whereas a missing camera or program merely counts as a difference.
  Json no_volume = base;
  no_volume.erase("volume");
  EXPECT_THROW(same_observed(base, no_volume), ParseError);
}

}  // namespace
}  // namespace velgora
