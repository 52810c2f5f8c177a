/*
 * Starts a fake OBS on a port of its own in each test, connects a raw client to it and compares
 * the replies with what the test set up. State is changed either by requests through the client or
 * directly on the fake, through model edits, faults and hooks. Those direct changes come before
 * the requests that should show them, so order matters within a test.
 */
#include <gtest/gtest.h>

#include "fakes/obs/fake_obs.hpp"
#include "fakes/obs/raw_obs_client.hpp"

namespace velgora::testing {
namespace {

TEST(FakeObs, AuthenticatesLikeObs) {
  FakeObs locked("pw");
  EXPECT_NO_THROW(RawObsClient(locked.port(), "pw"));
  EXPECT_THROW(RawObsClient(locked.port(), "wrong"), std::exception);
  FakeObs open;
  RawObsClient client(open.port(), "ignored");
  // The client was given a password, yet its recorded Identify must carry no authentication when
  // the fake has none set.
  EXPECT_FALSE(open.identifies().at(0).contains("authentication"));
  EXPECT_TRUE(client.must("GetVersion")["availableRequests"].is_array());
}

TEST(FakeObs, ModelAnswersAsObsWithItsStatusCodes) {
  FakeObs obs;
  RawObsClient client(obs.port(), "");
  const Json created = client.must("CreateInput", {{"sceneName", "Main"},
                                                   {"inputName", "Cards"},
                                                   {"inputKind", "browser_source"},
                                                   {"inputSettings", {{"url", "a"}, {"width", 5}}},
                                                   {"sceneItemEnabled", false}});
  const auto item = client.scene_item("Main", "Cards");
  // Stops the test here if the item is absent, since the next lines dereference it.
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["sceneItemId"], created["sceneItemId"]);
  EXPECT_EQ((*item)["sceneItemEnabled"], false);

  // Overlay merges into the stored settings: url goes from "a" to "b" while width keeps its 5.
  client.must("SetInputSettings", {{"inputName", "Cards"}, {"inputSettings", {{"url", "b"}}}, {"overlay", true}});
  EXPECT_EQ(client.input_settings("Cards")["inputSettings"], (Json{{"url", "b"}, {"width", 5}}));

  EXPECT_EQ(
      client.call("CreateInput", {{"sceneName", "Main"}, {"inputName", "Cards"}, {"inputKind", "browser_source"}}).code,
      601);
  EXPECT_EQ(client.call("GetInputSettings", {{"inputName", "Nope"}}).code, 600);
  EXPECT_EQ(client.call("GetInputSettings", Json::object()).code, 300);
  // Cards was created without audio, so a mute request gets 604 although the input exists.
  EXPECT_EQ(client.call("GetInputMute", {{"inputName", "Cards"}}).code, 604);
  EXPECT_EQ(client.call("StartStream").code, 204);
}

TEST(FakeObs, OperatorChangesAndOmissionsAreVisible) {
  FakeObs obs;
  obs.with_model([](FakeObsModel& m) {
    m.advertised.erase("SetInputMute");
    m.uuids = false;
    // With audio on, the 204 below can come from the erased request type and not from the 604 for
    // silent inputs.
    m.add_input("Mic", "pulse_input_capture").audio = true;
  });
  RawObsClient client(obs.port(), "");
  const Json requests = client.must("GetVersion")["availableRequests"];
  EXPECT_EQ(std::count(requests.begin(), requests.end(), Json("SetInputMute")), 0);
  EXPECT_EQ(client.call("SetInputMute", {{"inputName", "Mic"}, {"inputMuted", true}}).code, 204);
  EXPECT_FALSE(client.must("GetSceneList")["scenes"][0].contains("sceneUuid"));
  EXPECT_FALSE(client.must("GetInputList")["inputs"][0].contains("inputUuid"));
  EXPECT_EQ(client.must("GetInputKindList", {{"unversioned", true}})["inputKinds"][1], "color_source");
  EXPECT_EQ(client.must("GetInputKindList")["inputKinds"][1], "color_source_v3");
}

TEST(FakeObs, FaultsApplyOnceToTheirRequestType) {
  FakeObs obs;
  obs.add_fault({"GetVideoSettings", FaultAction::Fail, 702});
  obs.add_fault({"GetSceneList", FaultAction::NoResponseData});
  // The hook fires on the GetVersion call below, so the width has already gone from 1920 to 640
  // when GetVideoSettings is answered.
  obs.after("GetVersion", [](FakeObsModel& m) { m.base_width = 640; });
  RawObsClient client(obs.port(), "");
  client.must("GetVersion");
  EXPECT_EQ(client.call("GetVideoSettings").code, 702);
  EXPECT_EQ(client.must("GetVideoSettings")["baseWidth"], 640);
  EXPECT_EQ(client.must("GetSceneList"), Json::object());
  EXPECT_TRUE(client.must("GetSceneList").contains("scenes"));
  // The reply stripped of its data counts as well as the full one.
  EXPECT_EQ(obs.count("GetSceneList"), 2);
}

TEST(FakeObs, DroppedConnectionsAreCounted) {
  FakeObs obs;
  RawObsClient client(obs.port(), "");
  EXPECT_EQ(obs.connections_open(), 1);
  obs.drop_connections();
  // A lost connection surfaces as an exception, not as a status code.
  EXPECT_THROW(client.call("GetVersion"), std::exception);
  EXPECT_EQ(obs.connections_open(), 0);
  EXPECT_EQ(obs.connections_accepted(), 1);
}

}  // namespace
}  // namespace velgora::testing
