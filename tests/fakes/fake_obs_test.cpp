/*
 * Runs a FakeObs on a local port, talks to it through RawObsClient and checks its replies, status
 * codes and state. Tests prepare or edit the model through with_model, as an operator would in the
 * program, or script trouble with add_fault, add_hook and after; then they send requests and read
 * the result back with further requests. The table-driven suites hold the edit or hook in a row
 * beside the outcome expected of it. Tests rely on a new FakeObs already having the scenes "Main"
 * and "Игра", with "Main" as the program scene.
 */
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "fakes/obs/fake_obs.hpp"
#include "fakes/obs/raw_obs_client.hpp"

namespace velgora::testing {
namespace {

TEST(FakeObs, AuthenticatesLikeObs) {
  FakeObs locked("pw");
  // The constructor connects and identifies, so a refused password shows as an exception from it
  // and no request is needed.
  EXPECT_NO_THROW(RawObsClient(locked.port(), "pw"));
  EXPECT_THROW(RawObsClient(locked.port(), "wrong"), std::exception);
  FakeObs open;
  RawObsClient client(open.port(), "ignored");
  // A server without a password asks for no authentication, so the client's password must leave no
  // trace in the Identify message it sent. The call to at(0) throws if no message was recorded.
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
  // The item is looked up by scene and source name, which shows that the id in the CreateInput
  // reply belongs to a real item and that the disabled state was taken over.
  const auto item = client.scene_item("Main", "Cards");
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["sceneItemId"], created["sceneItemId"]);
  EXPECT_EQ((*item)["sceneItemEnabled"], false);

  // With overlay set, the new settings are merged into the old ones: url changes from "a" to "b",
  // while width keeps its 5.
  client.must("SetInputSettings", {{"inputName", "Cards"}, {"inputSettings", {{"url", "b"}}}, {"overlay", true}});
  EXPECT_EQ(client.input_settings("Cards")["inputSettings"], (Json{{"url", "b"}, {"width", 5}}));

  // The codes in turn: 601 for a name already taken, 600 for a source that does not exist, 300 for
  // a missing field, 604 for an input kind without audio, and 204 for a request type the fake does
  // not offer.
  EXPECT_EQ(
      client.call("CreateInput", {{"sceneName", "Main"}, {"inputName", "Cards"}, {"inputKind", "browser_source"}}).code,
      601);
  EXPECT_EQ(client.call("GetInputSettings", {{"inputName", "Nope"}}).code, 600);
  EXPECT_EQ(client.call("GetInputSettings", Json::object()).code, 300);
  EXPECT_EQ(client.call("GetInputMute", {{"inputName", "Cards"}}).code, 604);
  EXPECT_EQ(client.call("StartStream").code, 204);
}

TEST(FakeObs, OperatorChangesAndOmissionsAreVisible) {
  FakeObs obs;
  obs.with_model([](FakeObsModel& m) {
    // Taking a type out of advertised does two things: GetVersion no longer lists it, and the
    // request itself is answered with 204.
    m.advertised.erase("SetInputMute");
    m.like_obs29();
    // The input exists and has audio, so the 204 below cannot come from a missing or unsuitable
    // input.
    m.add_input("Mic", "pulse_input_capture").audio = true;
  });
  RawObsClient client(obs.port(), "");
  const Json requests = client.must("GetVersion")["availableRequests"];
  EXPECT_EQ(std::count(requests.begin(), requests.end(), Json("SetInputMute")), 0);
  EXPECT_EQ(client.call("SetInputMute", {{"inputName", "Mic"}, {"inputMuted", true}}).code, 204);
  EXPECT_FALSE(client.must("GetSceneList")["scenes"][0].contains("sceneUuid"));
  EXPECT_FALSE(client.must("GetInputList")["inputs"][0].contains("inputUuid"));
  // Both lists keep the same order, so index 1 is the same kind twice: "color_source_v3" loses its
  // version suffix when unversioned names are asked for.
  EXPECT_EQ(client.must("GetInputKindList", {{"unversioned", true}})["inputKinds"][1], "color_source");
  EXPECT_EQ(client.must("GetInputKindList")["inputKinds"][1], "color_source_v3");
}

TEST(FakeObs, FaultsApplyOnceToTheirRequestType) {
  FakeObs obs;
  // A fault waits for the first request of its type. GetVersion is sent first and does not use it
  // up.
  obs.add_fault({"GetVideoSettings", FaultAction::Fail, 702});
  obs.add_fault({"GetSceneList", FaultAction::NoResponseData});
  // Changes the model once GetVersion has been handled, as if an operator had edited the video
  // settings between two requests.
  obs.after("GetVersion", [](FakeObsModel& m) { m.base_width = 640; });
  RawObsClient client(obs.port(), "");
  client.must("GetVersion");
  // The first request takes the fault and gets 702; the second finds none left and reads the width
  // set after GetVersion.
  EXPECT_EQ(client.call("GetVideoSettings").code, 702);
  EXPECT_EQ(client.must("GetVideoSettings")["baseWidth"], 640);
  // The request succeeds but its reply carries no data, which the client hands on as an empty
  // object. Callers therefore can't take a present field for granted even on success.
  EXPECT_EQ(client.must("GetSceneList"), Json::object());
  EXPECT_TRUE(client.must("GetSceneList").contains("scenes"));
  // Requests answered by a fault are counted like any other, so both calls show up here.
  EXPECT_EQ(obs.count("GetSceneList"), 2);
}

TEST(FakeObs, DroppedConnectionsAreCounted) {
  FakeObs obs;
  RawObsClient client(obs.port(), "");
  EXPECT_EQ(obs.connections_open(), 1);
  // The client is not told; it notices only when its next call throws. It does not connect again,
  // so the number of open connections falls to 0 while the number accepted stays at 1.
  obs.drop_connections();
  EXPECT_THROW(client.call("GetVersion"), std::exception);
  EXPECT_EQ(obs.connections_open(), 0);
  EXPECT_EQ(obs.connections_accepted(), 1);
}

struct UuidRow {
  const char* name;
  bool scenes;
  bool inputs;
};

class FakeObsUuids : public ::testing::TestWithParam<UuidRow> {};

// Scene and input UUIDs switch apart, in every reply that carries them.
TEST_P(FakeObsUuids, AppearOnlyWhereSwitchedOn) {
  const UuidRow row = GetParam();
  FakeObs obs;
  obs.with_model([&](FakeObsModel& m) {
    m.scene_uuids = row.scenes;
    m.input_uuids = row.inputs;
    // The nested scene is added before the input is created, which fixes the order of the items
    // below: index 0 is the scene, index 1 the camera.
    m.add_item("Main", "Игра");
  });
  RawObsClient client(obs.port(), "");
  const Json created = client.must("CreateInput", {{"sceneName", "Main"},
                                                   {"inputName", "Cam"},
                                                   {"inputKind", "color_source_v3"},
                                                   {"inputSettings", Json::object()}});
  // Replies to creating requests follow the same switch as the lists do.
  EXPECT_EQ(created.contains("inputUuid"), row.inputs);
  const Json scenes = client.must("GetSceneList");
  EXPECT_EQ(scenes["scenes"][0].contains("sceneUuid"), row.scenes);
  EXPECT_EQ(scenes.contains("currentProgramSceneUuid"), row.scenes);
  EXPECT_EQ(client.must("GetInputList")["inputs"][0].contains("inputUuid"), row.inputs);
  const Json items = client.must("GetSceneItemList", {{"sceneName", "Main"}})["sceneItems"];
  EXPECT_EQ(items[0].contains("sourceUuid"), row.scenes);  // the nested scene
  EXPECT_EQ(items[1].contains("sourceUuid"), row.inputs);
  // Addressed by UUID in place of the name only where UUIDs exist.
  const auto [scene_uuid, input_uuid] = obs.with_model([](FakeObsModel& m) {
    return std::pair{m.scene("Main")->uuid, m.input("Cam")->uuid};
  });
  // With the switch off the UUID field does not count as naming anything, so the request is
  // refused with 300, as if the field were missing, and not with 600 for an unknown source.
  EXPECT_EQ(client.call("GetInputSettings", {{"inputUuid", input_uuid}}).code, row.inputs ? 100 : 300);
  EXPECT_EQ(client.call("GetSceneItemList", {{"sceneUuid", scene_uuid}}).code, row.scenes ? 100 : 300);
  // A source UUID is looked for wherever UUIDs exist; this one is not found there.
  EXPECT_EQ(client.call("GetSourceFilterList", {{"sourceUuid", input_uuid}}).code, row.inputs   ? 100
                                                                                   : row.scenes ? 600
                                                                                                : 300);
  // A scene's UUID where an input is asked for: the wrong type (602) when it is found at all.
  EXPECT_EQ(client.call("GetInputSettings", {{"inputUuid", scene_uuid}}).code,
            row.inputs ? (row.scenes ? 602 : 600) : 300);
}

// All four settings of the two switches, so that one switch wrongly acting for the other shows up
// in the "scenes_only" or "inputs_only" row.
INSTANTIATE_TEST_SUITE_P(Switches, FakeObsUuids,
                         ::testing::Values(UuidRow{"both", true, true}, UuidRow{"scenes_only", true, false},
                                           UuidRow{"inputs_only", false, true}, UuidRow{"none", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A camera on "Main" with a filter, and "Main" itself with a filter: what an
// operator's edits leave of them.
struct EditRow {
  const char* name;
  // Applied to the model before the client connects, so the test sees the result through requests
  // alone.
  std::function<void(FakeObsModel&)> edit;
  // Compared in order, so an edit that reorders the remaining items fails too.
  std::vector<std::string> scene_sources;  // the sources left on "Main" (or its new name)
  std::string scene;                       // where to look afterwards
  std::string camera;                      // the camera's name afterwards, empty when gone
  // This and camera_filter_kept are not looked at when camera is empty, since the test returns
  // before comparing them.
  bool camera_uuid_kept;
  bool scene_uuid_kept;
  bool camera_filter_kept;
  bool scene_filter_kept;
};

class FakeObsEdits : public ::testing::TestWithParam<EditRow> {};

// Builds the same scene for every row, applies the row's edit, then asks for the items, the scene,
// its filters and finally the camera. A UUID that stays the same means the source is still the
// same object; a new one under the old name means it was replaced.
TEST_P(FakeObsEdits, CarryItemsFiltersAndUuidsAsObsDoes) {
  const EditRow& row = GetParam();
  FakeObs obs;
  std::string camera_uuid, scene_uuid;
  // The UUIDs are copied out before the edit runs, because the edit may remove or replace the
  // sources they belong to.
  obs.with_model([&](FakeObsModel& m) {
    camera_uuid = m.add_input("Cam", "v4l2_input", {{"device", "/dev/video0"}}).uuid;
    m.add_input("Mic", "pulse_input_capture");
    scene_uuid = m.scene("Main")->uuid;
    m.add_item("Main", "Cam");
    m.add_item("Main", "Mic");
    // The camera is also on a second scene, so it is a source shared by two scenes. Removing or
    // replacing either scene must leave the input itself in place.
    m.add_item("Игра", "Cam");
    // Filters are stored under the source's name. A rename therefore has to move the entry to the
    // new name, and a replacement has to drop it.
    m.filters["Cam"].push_back({"Sharp", "crop_filter", Json::object(), true});
    m.filters["Main"].push_back({"Gray", "color_filter_v2", {{"saturation", -1}}, false});
    row.edit(m);
  });
  RawObsClient client(obs.port(), "");
  std::vector<std::string> sources;
  // The reply is held in a variable of its own so that the list looped over stays alive for the
  // whole loop.
  const Json listed = client.must("GetSceneItemList", {{"sceneName", row.scene}});
  for (const Json& item : listed["sceneItems"]) {
    sources.push_back(item["sourceName"]);
  }
  EXPECT_EQ(sources, row.scene_sources);
  // Stays null when no scene has the expected name, which the is_object assertion catches before a
  // field is read.
  Json scene_entry;
  const Json scene_list = client.must("GetSceneList");
  for (const Json& s : scene_list["scenes"]) {
    if (s["sceneName"] == row.scene) scene_entry = s;
  }
  ASSERT_TRUE(scene_entry.is_object());
  EXPECT_EQ(scene_entry["sceneUuid"] == scene_uuid, row.scene_uuid_kept);
  const RawAnswer scene_filters = client.call("GetSourceFilterList", {{"sourceName", row.scene}});
  // Each of the two sources was given exactly one filter, so a size of 1 means it was kept.
  EXPECT_EQ(scene_filters.data["filters"].size() == 1, row.scene_filter_kept);
  // A removed camera must be gone both as an input and as a source in general; there is nothing
  // more to compare for it.
  if (row.camera.empty()) {
    EXPECT_EQ(client.call("GetInputSettings", {{"inputName", "Cam"}}).code, 600);
    EXPECT_EQ(client.call("GetSourceFilterList", {{"sourceName", "Cam"}}).code, 600);
    return;
  }
  Json camera_entry;
  const Json input_list = client.must("GetInputList");
  for (const Json& i : input_list["inputs"]) {
    if (i["inputName"] == row.camera) camera_entry = i;
  }
  ASSERT_TRUE(camera_entry.is_object());
  EXPECT_EQ(camera_entry["inputUuid"] == camera_uuid, row.camera_uuid_kept);
  // Holds for the replaced camera as well: the new input has the old name and settings, but not
  // the old UUID, filter or scene items.
  EXPECT_EQ(client.input_settings(row.camera)["inputSettings"]["device"], "/dev/video0");
  EXPECT_EQ(client.must("GetSourceFilterList", {{"sourceName", row.camera}})["filters"].size() == 1,
            row.camera_filter_kept);
}

// Removing or replacing a source takes its filters and scene items with it. After
// "camera_replaced" only "Mic" is left on "Main", although an input named "Cam" exists again.
// After "scene_replaced" the scene is empty, but the camera keeps its UUID and filter, because
// inputs do not belong to a scene. A rename keeps everything and shows the new name in the item
// list, in the same position.
INSTANTIATE_TEST_SUITE_P(Operator, FakeObsEdits,
                         ::testing::Values(EditRow{"camera_removed",
                                                   [](FakeObsModel& m) { m.remove_input("Cam"); },
                                                   {"Mic"},
                                                   "Main",
                                                   "",
                                                   false,
                                                   true,
                                                   false,
                                                   true},
                                           EditRow{"camera_replaced",
                                                   [](FakeObsModel& m) { m.replace_input("Cam"); },
                                                   {"Mic"},
                                                   "Main",
                                                   "Cam",
                                                   false,
                                                   true,
                                                   false,
                                                   true},
                                           EditRow{"camera_renamed",
                                                   [](FakeObsModel& m) { m.rename_input("Cam", "Камера"); },
                                                   {"Камера", "Mic"},
                                                   "Main",
                                                   "Камера",
                                                   true,
                                                   true,
                                                   true,
                                                   true},
                                           EditRow{"scene_replaced",
                                                   [](FakeObsModel& m) { m.replace_scene("Main"); },
                                                   {},
                                                   "Main",
                                                   "Cam",
                                                   true,
                                                   false,
                                                   true,
                                                   false},
                                           EditRow{"scene_renamed",
                                                   [](FakeObsModel& m) { m.rename_scene("Main", "Эфир"); },
                                                   {"Cam", "Mic"},
                                                   "Эфир",
                                                   "Cam",
                                                   true,
                                                   true,
                                                   true,
                                                   true},
                                           EditRow{"other_scene_removed",
                                                   [](FakeObsModel& m) { m.remove_scene("Игра"); },
                                                   {"Cam", "Mic"},
                                                   "Main",
                                                   "Cam",
                                                   true,
                                                   true,
                                                   true,
                                                   true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FakeObs, RenamedSceneStaysTheProgramAndOldNamesAreGone) {
  FakeObs obs;
  obs.with_model([](FakeObsModel& m) { m.rename_scene("Main", "Эфир"); });
  RawObsClient client(obs.port(), "");
  // The program scene follows the rename; a reference still held under the old name would show
  // "Main" here.
  EXPECT_EQ(client.must("GetSceneList")["currentProgramSceneName"], "Эфир");
  EXPECT_EQ(client.call("GetSceneItemList", {{"sceneName", "Main"}}).code, 600);
  // Renaming to the name of an existing scene is refused with 601, the same code as creating a
  // source under a taken name.
  EXPECT_EQ(client.call("SetSceneName", {{"sceneName", "Эфир"}, {"newSceneName", "Игра"}}).code, 601);
}

struct KindRow {
  const char* name;
  // Replaces the fake's whole list of kinds, so each row decides alone what can be created.
  std::vector<std::string> kinds;
  std::string kind;
  int code;  // 100: created
};

class FakeObsColourKinds : public ::testing::TestWithParam<KindRow> {};

// Only listed, versioned kinds are created, as on OBS 30.
TEST_P(FakeObsColourKinds, CreatesOnlyListedVersionedKinds) {
  const KindRow& row = GetParam();
  FakeObs obs;
  obs.with_model([&](FakeObsModel& m) { m.input_kinds = row.kinds; });
  RawObsClient client(obs.port(), "");
  const RawAnswer answer = client.call(
      "CreateInput",
      {{"sceneName", "Main"}, {"inputName", "Night"}, {"inputKind", row.kind}, {"inputSettings", Json::object()}});
  EXPECT_EQ(answer.code, row.code);
  // The list comes back exactly as set, in the same order, whether or not the input was created.
  EXPECT_EQ(client.must("GetInputKindList")["inputKinds"], Json(row.kinds));
}

// A kind is matched by its full name, with no fallback to another version. With "color_source_v2"
// and "color_source" listed, asking for "color_source_v3" gives 605. Asking for "color_source"
// when only "color_source_v3" is listed gives 605 too, although that is its unversioned name.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FakeObsColourKinds,
    ::testing::Values(KindRow{"v3", {"color_source_v3"}, "color_source_v3", 100},
                      KindRow{"v3_absent", {"color_source_v2", "color_source"}, "color_source_v3", 605},
                      KindRow{"v2", {"color_source_v2"}, "color_source_v2", 100},
                      KindRow{"v2_absent", {"color_source_v3", "color_source"}, "color_source_v2", 605},
                      KindRow{"v1", {"color_source"}, "color_source", 100},
                      KindRow{"v1_absent", {"color_source_v3", "color_source_v2"}, "color_source", 605},
                      KindRow{"unversioned_name_of_v3", {"color_source_v3"}, "color_source", 605},
                      KindRow{"image", {"image_source"}, "image_source", 100},
                      KindRow{"image_absent", {"color_source_v3"}, "image_source", 605}),
    [](const auto& info) { return std::string(info.param.name); });

struct HookRow {
  const char* name;
  // Names the request type, which request of that type it acts on (counted from 1), whether it
  // runs before or after the request is carried out, the change to the model, and optionally a
  // status code to answer with.
  Hook hook;
  std::vector<int> codes;   // of three SetInputMute true, false, true
  std::vector<bool> mutes;  // GetInputMute after each (read without hooks: another type)
};

class FakeObsHooks : public ::testing::TestWithParam<HookRow> {};

TEST_P(FakeObsHooks, RunAroundTheNthRequestOfTheirType) {
  const HookRow& row = GetParam();
  FakeObs obs;
  obs.with_model([](FakeObsModel& m) { m.add_input("Mic", "pulse_input_capture"); });
  obs.add_hook(row.hook);
  RawObsClient client(obs.port(), "");
  std::vector<int> codes;
  std::vector<bool> mutes;
  // Each change is followed at once by a read, so the requests alternate: the three changes are
  // numbers 1, 3 and 5 of all requests. This matters for the row whose hook has an empty type.
  for (const bool muted : {true, false, true}) {
    codes.push_back(client.call("SetInputMute", {{"inputName", "Mic"}, {"inputMuted", muted}}).code);
    mutes.push_back(client.must("GetInputMute", {{"inputName", "Mic"}})["inputMuted"]);
  }
  EXPECT_EQ(codes, row.codes);
  EXPECT_EQ(mutes, row.mutes);
}

// Both look up "Mic" and use the result directly, so the input must be in the model before a hook
// runs; the test adds it before the hook.
const auto unmute = [](FakeObsModel& m) { m.input("Mic")->muted = false; };
const auto mute = [](FakeObsModel& m) { m.input("Mic")->muted = true; };

// A hook runs once. Unmuting after the first request turns its true into false; muting before the
// second is overwritten by that request's false, but muting after it stays. Failing before the
// third request leaves the mute at false, while failing after it leaves true, though both answer
// 702: a failure code does not prove that nothing changed. An empty type counts every request, so
// the third one is the second change; it gets 503 and the mute stays true. The "none" row waits
// for a type that is not sent.
INSTANTIATE_TEST_SUITE_P(
    Hooks, FakeObsHooks,
    ::testing::Values(
        HookRow{
            "none", Hook{"GetVideoSettings", 1, HookTime::After, unmute, 702}, {100, 100, 100}, {true, false, true}},
        HookRow{"after_first_undoes",
                Hook{"SetInputMute", 1, HookTime::After, unmute, std::nullopt},
                {100, 100, 100},
                {false, false, true}},
        HookRow{"before_second_is_overridden",
                Hook{"SetInputMute", 2, HookTime::Before, mute, std::nullopt},
                {100, 100, 100},
                {true, false, true}},
        HookRow{"after_second_changes",
                Hook{"SetInputMute", 2, HookTime::After, mute, std::nullopt},
                {100, 100, 100},
                {true, true, true}},
        HookRow{"fail_before_third_not_done",
                Hook{"SetInputMute", 3, HookTime::Before, {}, 702},
                {100, 100, 702},
                {true, false, false}},
        HookRow{"fail_after_third_done",
                Hook{"SetInputMute", 3, HookTime::After, {}, 702},
                {100, 100, 702},
                {true, false, true}},
        HookRow{"any_type_third", Hook{"", 3, HookTime::Before, {}, 503}, {100, 503, 100}, {true, true, true}}),
    [](const auto& info) { return std::string(info.param.name); });

// A Set request that OBS confirms but that does not take: the next read
// shows the old state; the fault is used up by one request.
TEST(FakeObs, IgnoredSetIsConfirmedButNotCarriedOut) {
  FakeObs obs;
  obs.with_model([](FakeObsModel& m) {
    m.add_input("Mic", "pulse_input_capture");
    m.filters["Main"].push_back({"Gray", "color_filter_v2", {{"saturation", -1}}, false});
  });
  // The filter starts disabled and the input unmuted, so a request that did take effect would show
  // in the read after it.
  obs.add_fault({"SetSourceFilterEnabled", FaultAction::Ignored});
  obs.add_fault({"SetInputMute", FaultAction::Ignored});
  RawObsClient client(obs.port(), "");
  const Json gray = {{"sourceName", "Main"}, {"filterName", "Gray"}};
  // The reply is the normal success code, so a caller can find out only by reading the state back.
  EXPECT_EQ(
      client.call("SetSourceFilterEnabled", {{"sourceName", "Main"}, {"filterName", "Gray"}, {"filterEnabled", true}})
          .code,
      100);
  EXPECT_EQ(client.must("GetSourceFilter", gray)["filterEnabled"], false);
  EXPECT_EQ(client.call("SetInputMute", {{"inputName", "Mic"}, {"inputMuted", true}}).code, 100);
  EXPECT_EQ(client.must("GetInputMute", {{"inputName", "Mic"}})["inputMuted"], false);
  // An ignored request that OBS would refuse is still refused.
  obs.add_fault({"SetInputMute", FaultAction::Ignored});
  EXPECT_EQ(client.call("SetInputMute", {{"inputName", "Nobody"}, {"inputMuted", true}}).code, 600);
  // Takes effect because the refused request just before has already used up the fault. Otherwise
  // this one would be confirmed without effect and the read below would still give false.
  client.must("SetInputMute", {{"inputName", "Mic"}, {"inputMuted", true}});
  EXPECT_EQ(client.must("GetInputMute", {{"inputName", "Mic"}})["inputMuted"], true);
}

// Set requests answer without responseData, reads with it; inputs of audio
// kinds take mute requests, others refuse them with 604.
TEST(FakeObs, RepliesCarryDataAndAudioAsObsDoes) {
  FakeObs obs;
  RawObsClient client(obs.port(), "");
  // The code in each row is the one expected for mute requests, not for creating the input.
  // "Media" comes first and so gets item id 1 on "Main", which the requests after the loop rely
  // on.
  for (const auto& [name, kind, code] :
       std::vector<std::tuple<std::string, std::string, int>>{{"Media", "ffmpeg_source", 100},
                                                              {"Mic", "pulse_input_capture", 100},
                                                              {"Night", "color_source_v3", 604},
                                                              {"Art", "image_source", 604},
                                                              {"Cards", "browser_source", 604}}) {
    // Adds the kind to any failure message, since the same lines run for all five rows.
    SCOPED_TRACE(kind);
    const RawAnswer created = client.call(
        "CreateInput",
        {{"sceneName", "Main"}, {"inputName", name}, {"inputKind", kind}, {"inputSettings", Json::object()}});
    // Creating is a change that does return data, as the reply has to carry the new item's id.
    EXPECT_TRUE(created.has_data);
    EXPECT_EQ(client.call("GetInputMute", {{"inputName", name}}).code, code);
    const RawAnswer set = client.call("SetInputMute", {{"inputName", name}, {"inputMuted", true}});
    EXPECT_EQ(set.code, code);
    // Holds for both outcomes: a mute request that is refused with 604 has no data either.
    EXPECT_FALSE(set.has_data);
  }
  const RawAnswer shown =
      client.call("SetSceneItemEnabled", {{"sceneName", "Main"}, {"sceneItemId", 1}, {"sceneItemEnabled", true}});
  EXPECT_EQ(shown.code, 100);
  EXPECT_FALSE(shown.has_data);
  EXPECT_TRUE(client.call("GetSceneItemEnabled", {{"sceneName", "Main"}, {"sceneItemId", 1}}).has_data);
  // A source of the other type is 602, an unknown one 600.
  EXPECT_EQ(client.call("GetInputSettings", {{"inputName", "Main"}}).code, 602);
  // "Media" exists, but as an input, so asking for it as a scene gives the wrong-type code and not
  // the one for an unknown source.
  EXPECT_EQ(client.call("GetSceneItemList", {{"sceneName", "Media"}}).code, 602);
  EXPECT_EQ(client.call("GetSourceFilterList", {{"sourceName", "Nobody"}}).code, 600);
  // Items are numbered per scene, as OBS does.
  EXPECT_EQ(client.must("CreateSceneItem", {{"sceneName", "Игра"}, {"sourceName", "Media"}})["sceneItemId"], 1);
}

}  // namespace
}  // namespace velgora::testing
