// The fake OBS beside a real OBS 30: the same requests to both, and the
// answers compared where the control code relies on them: status codes,
// whether responseData comes at all, the shape of every answer (members and
// their JSON types) and, for the objects we create, the values, with UUIDs
// compared only as present and non-empty.
#include <gtest/gtest.h>

#include <functional>

#include "common/random.hpp"
#include "fakes/obs/fake_obs.hpp"
#include "fakes/obs/raw_obs_client.hpp"
#include "obs/obs_adapter.hpp"
#include "obs_real/obs30_conf.hpp"

namespace velgora::testing {
namespace {

// The JSON types of a document, members by name; an array by the set of its
// elements' shapes, so lists of different length compare by what they hold.
Json shape(const Json& value) {
  // Recurses until nothing but type names is left: {"a": 7, "b": [1, 2, "x"]} becomes {"a":
  // "integer", "b": {"array of": ["integer", "string"]}}. Member names survive, so a member
  // missing on one side makes the two shapes unequal.
  switch (value.type()) {
    case Json::value_t::object: {
      Json out = Json::object();
      for (const auto& [key, member] : value.items()) out[key] = shape(member);
      return out;
    }
    case Json::value_t::array: {
      // Each distinct element shape is kept once, in the order it first turns up, and Json arrays
      // compare in order. An empty list gives an empty "array of", which is unequal to the shape
      // of a list that holds something.
      Json kinds = Json::array();
      for (const Json& element : value) {
        const Json s = shape(element);
        if (std::find(kinds.begin(), kinds.end(), s) == kinds.end()) kinds.push_back(s);
      }
      return Json{{"array of", kinds}};
    }
    // The parser stores 5 as unsigned and -5 as signed. Both count as one type here, or the sign
    // of a number would look like a difference of shape. 1.0 still differs from 1, as a float.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::null:
      return "null";
    default:
      return "other";
  }
}

// The value with every "...Uuid" member replaced by whether it is a
// non-empty text: UUID values legitimately differ, their presence does not.
Json without_uuids(const Json& value) {
  // Arrays and objects are rebuilt member by member so that UUIDs are found at every depth. Plain
  // values come back unchanged.
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) out.push_back(without_uuids(element));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, member] : value.items()) {
    // The size check comes first because size() - 4 would wrap round on a shorter key and compare
    // would throw. "sceneUuid" has 9 characters, so the last 4 are compared from position 5. A key
    // that is just "Uuid" does not match.
    const bool uuid = key.size() > 4 && key.compare(key.size() - 4, 4, "Uuid") == 0;
    // Null, an empty text and a non-text value all become "no uuid", so a side that sends null
    // where the other sends a UUID still fails the compare.
    out[key] = uuid ? Json(member.is_string() && !member.get<std::string>().empty() ? "uuid" : "no uuid")
                    : without_uuids(member);
  }
  return out;
}

// Looks for a whole element equal to the name, so "color_source" is not found in a list that holds
// just "color_source_v3".
bool lists(const Json& list, const std::string& name) {
  return std::find(list.begin(), list.end(), Json(name)) != list.end();
}

// One OBS as the test drives it: a client and what it answered earlier
// (scene item ids differ between runs of the real OBS).
struct Side {
  // Borrowed from the fixture, which owns both clients and outlives the Side made inside a test
  // body.
  RawObsClient& client;
  // Filled by run() under a row's keep_as name. Later rows read it with at(), which throws if the
  // earlier request was not kept.
  std::map<std::string, Json> kept;
};

// The shape is compared in both modes; Values adds the compare of contents on top of it.
enum class Compare {
  Values,  // everything but UUID values
  Shape,   // only members and types (lists that hold other objects too)
};

// One request to send to both sides. The data is a function rather than a fixed document because
// it is built when the row is sent, once per side, and may need an id or UUID which that side gave
// in an earlier answer.
struct Row {
  std::string label;
  std::string type;
  std::function<Json(const Side&)> data;
  Compare compare = Compare::Values;
  // Empty means the answer is not remembered. A name used twice keeps the later answer.
  std::string keep_as = "";  // remember responseData under this name
};

// Pairs one connection to the shared real OBS with a fake of its own for each test. SetUp connects
// both and picks fresh names, run() sends and compares, and TearDown clears up the real side; the
// fake goes away with the fixture.
class Obs30Parity : public ::testing::Test {
 protected:
  // A skip returns from here before a client exists, and the test body is then not run, but
  // TearDown still is; it therefore checks real_client.
  void SetUp() override {
    const auto conf = obs30_conf();
    if (conf.count("absent")) GTEST_SKIP() << conf.at("absent");
    const ObsServer server = obs30_server(conf);
    real_client = std::make_unique<RawObsClient>(server.port, server.password);
    fake = std::make_unique<FakeObs>(server.password);
    // The fake speaks as the OBS beside it does.
    newest = conf.at("version").rfind("32.", 0) == 0;
    // Must come before fake_client connects: the server sends Hello at the start of a connection,
    // and the first test compares what Hello holds with what the real OBS sent.
    if (newest) fake->with_model([](FakeObsModel& m) { m.like_obs32(); });
    fake_client = std::make_unique<RawObsClient>(fake->port(), server.password);
    // The OBS is shared by every test of the run and another may have left a
    // scene of its own on program; the fake starts on "Main".
    real_client->must("SetCurrentProgramScene", {{"sceneName", "Main"}});
    // Names carry eight characters of a new UUID, so that objects left in the shared OBS by
    // another test or an earlier run do not turn a creation into "name taken".
    std::string tag = uuid4().substr(0, 8);
    scene = "Parity " + tag;
    night = "Night " + tag;
    art = "Art " + tag;
    media = "Media " + tag;
    other = "Other " + tag;
    // The Cyrillic names take non-ASCII text through renames, lookups by name and the item lists
    // on both sides.
    renamed_night = "Ночь " + tag;
    renamed_other = "Другая " + tag;
  }

  // Sends the row to both and compares; returns both answers.
  std::pair<RawAnswer, RawAnswer> run(const Row& row, Side& real, Side& fake_side) {
    // Puts the row's label on failures reported further down, including those raised inside the
    // calls.
    SCOPED_TRACE(row.label);
    // Each side's data is built from its own kept answers, so the real OBS gets its own item ids
    // and the fake gets the fake's. A refusal comes back as an answer with ok false, which lets
    // rows that are meant to fail be compared like the others.
    const RawAnswer r = real.client.call(row.type, row.data(real));
    const RawAnswer f = fake_side.client.call(row.type, row.data(fake_side));
    EXPECT_EQ(f.ok, r.ok) << row.label;
    EXPECT_EQ(f.code, r.code) << row.label;
    EXPECT_EQ(f.has_data, r.has_data) << row.label;
    // Checked in both modes and before the values, with both documents printed, since a difference
    // of shape is the easiest to read there. These are EXPECTs, so a mismatch does not stop the
    // rows that follow.
    EXPECT_EQ(shape(f.data), shape(r.data)) << row.label << "\nreal: " << r.data.dump() << "\nfake: " << f.data.dump();
    if (row.compare == Compare::Values) {
      EXPECT_EQ(without_uuids(f.data), without_uuids(r.data)) << row.label;
    }
    // Kept for both sides or for neither. The two maps therefore hold the same names, and a test
    // may look at real.kept alone to learn whether a request succeeded on both.
    if (!row.keep_as.empty() && r.ok && f.ok) {
      real.kept[row.keep_as] = r.data;
      fake_side.kept[row.keep_as] = f.data;
    }
    return {r, f};
  }

  // Runs after a skip as well, when there is no client and nothing to clear up.
  void TearDown() override {
    if (!real_client) return;
    // Uses call and not must, because some of these names do not exist by now: a test may never
    // have made them or may have renamed them, and a refusal here is no failure. Both the old and
    // the new name are tried for that reason.
    for (const std::string& input : {night, art, media, renamed_night}) {
      real_client->call("RemoveInput", {{"inputName", input}});
    }
    for (const std::string& name : {scene, other, renamed_other})
      real_client->call("RemoveScene", {{"sceneName", name}});
  }

  std::unique_ptr<RawObsClient> real_client;
  // Declared before fake_client on purpose of order: members are destroyed in reverse, so the
  // client disconnects before the server it talks to goes away.
  std::unique_ptr<FakeObs> fake;
  std::unique_ptr<RawObsClient> fake_client;
  std::string scene, night, art, media, other, renamed_night, renamed_other;
  // True when the configured version starts with "32."; it selects the fake's model and the
  // expectations that differ between the two versions.
  bool newest = false;
};

// The rows form one long session, not independent cases: later ones read, change or collide with
// what earlier ones made. Inserting or moving a row can change the answers of those after it.
TEST_F(Obs30Parity, ControlRequestsAnswerAlike) {
  Side real{*real_client, {}};
  Side faked{*fake_client, {}};
  const std::string owner = "0123456789abcdef0123456789abcdef";
  // Addresses a scene item by the id its own side gave when the input was created. The name is
  // captured by copy because the returned function runs long after this call. If that creation was
  // not kept, at() throws and the test ends there.
  const auto item = [&](const std::string& name) {
    return [this, name](const Side& side) {
      return Json{{"sceneName", scene}, {"sceneItemId", side.kept.at(name).at("sceneItemId")}};
    };
  };
  // Adds members to another data function at the time of sending. update() merges the top level
  // and replaces members of the same name: item("night") with {"sceneItemIndex": 99} gives
  // sceneName, sceneItemId and sceneItemIndex.
  const auto with = [](std::function<Json(const Side&)> base, Json extra) {
    return [base, extra](const Side& side) {
      Json data = base(side);
      data.update(extra);
      return data;
    };
  };
  // For data that is the same on both sides; the document is copied into the function, so
  // temporaries may be passed.
  const auto fixed = [](Json data) { return [data](const Side&) { return data; }; };
  const auto create = [&](const std::string& name, const std::string& kind, Json settings, bool enabled) {
    return fixed({{"sceneName", scene},
                  {"inputName", name},
                  {"inputKind", kind},
                  {"inputSettings", settings},
                  {"sceneItemEnabled", enabled}});
  };
  // velgoraControlOwner is not a setting the colour source itself uses. The rows that read
  // settings back compare values, so both sides must store and return such an extra key alike.
  const Json cover_settings = {
      {"color", 4278586134u}, {"width", 1920}, {"height", 1080}, {"velgoraControlOwner", owner}};
  // The row that re-points the artwork sends just a new file with overlay true. What is read back
  // afterwards must still hold unload and the owner key, so the merge is compared and not just the
  // changed member.
  const Json art_settings = {
      {"file", "/nonexistent/velgora/0000.jpg"}, {"unload", false}, {"velgoraControlOwner", owner}};
  // A box of 1920x1080 at the corner, with the picture scaled to fit wholly inside it in its own
  // proportions: one of 1000x1000 would be shown at 1080x1080.
  const Json inner = {{"positionX", 0},
                      {"positionY", 0},
                      {"alignment", 5},
                      {"boundsAlignment", 0},
                      {"boundsType", "OBS_BOUNDS_SCALE_INNER"},
                      {"boundsWidth", 1920},
                      {"boundsHeight", 1080},
                      {"rotation", 0},
                      {"scaleX", 1},
                      {"scaleY", 1}};
  // Every row built with this addresses the filter "Gray" on the scene itself. The members given
  // are merged over that pair of names, and an empty object leaves the pair alone.
  const auto filter = [&](Json extra) {
    Json data = {{"sourceName", scene}, {"filterName", "Gray"}};
    data.update(extra);
    return fixed(data);
  };

  // Order carries meaning here. Creations come first because they keep the ids and UUIDs used
  // below, "a name taken" needs the night screen to exist already, and each "read back" row shows
  // the effect of the change before it.
  const std::vector<Row> rows = {
      {"a new scene", "CreateScene", fixed({{"sceneName", scene}}), Compare::Values, "scene"},
      {"the scene list", "GetSceneList", fixed(Json::object()), Compare::Shape},
      {"versioned kinds", "GetInputKindList", fixed(Json::object()), Compare::Shape},
      {"unversioned kinds", "GetInputKindList", fixed({{"unversioned", true}}), Compare::Shape},
      {"the night screen", "CreateInput", create(night, "color_source_v3", cover_settings, false), Compare::Values,
       "night"},
      {"the artwork", "CreateInput", create(art, "image_source", art_settings, false), Compare::Values, "art"},
      {"an input with audio", "CreateInput", create(media, "ffmpeg_source", Json::object(), true), Compare::Values,
       "media"},
      {"an older colour kind", "CreateInput", create("v2 " + night, "color_source_v2", Json::object(), false)},
      {"the oldest colour kind", "CreateInput", create("v1 " + night, "color_source", Json::object(), false)},
      {"a name taken", "CreateInput", create(night, "color_source_v3", Json::object(), false)},
      {"a scene's name taken", "CreateInput", create(scene, "color_source_v3", Json::object(), false)},
      {"the night screen's settings", "GetInputSettings", fixed({{"inputName", night}})},
      {"the artwork's settings", "GetInputSettings", fixed({{"inputName", art}})},
      {"an unknown input", "GetInputSettings", fixed({{"inputName", "Nobody " + night}})},
      {"a missing field", "GetInputSettings", fixed(Json::object())},
      {"a field of the wrong type", "GetInputSettings", fixed({{"inputName", 5}})},
      {"the scene's items", "GetSceneItemList", fixed({{"sceneName", scene}})},
      {"an unknown scene's items", "GetSceneItemList", fixed({{"sceneName", "Nowhere " + scene}})},
      {"the night screen's placement", "GetSceneItemTransform", item("night")},
      {"placed at the corner", "SetSceneItemTransform",
       with(item("night"),
            {{"sceneItemTransform", {{"positionX", 0}, {"positionY", 0}, {"scaleX", 1}, {"scaleY", 1}}}})},
      {"the placement read back", "GetSceneItemTransform", item("night")},
      {"the artwork scaled inside", "SetSceneItemTransform", with(item("art"), {{"sceneItemTransform", inner}})},
      {"the artwork's placement", "GetSceneItemTransform", item("art")},
      {"hidden at creation", "GetSceneItemEnabled", item("night")},
      {"shown", "SetSceneItemEnabled", with(item("night"), {{"sceneItemEnabled", true}})},
      {"shown read back", "GetSceneItemEnabled", item("night")},
      {"an unknown item", "GetSceneItemEnabled", fixed({{"sceneName", scene}, {"sceneItemId", 999}})},
      {"the bottom index", "GetSceneItemIndex", item("night")},
      {"moved past the top", "SetSceneItemIndex", with(item("night"), {{"sceneItemIndex", 99}})},
      {"the top index", "GetSceneItemIndex", item("night")},
      {"the whole scene again", "GetSceneItemList", fixed({{"sceneName", scene}})},
      {"mute of an input with audio", "GetInputMute", fixed({{"inputName", media}})},
      {"muted", "SetInputMute", fixed({{"inputName", media}, {"inputMuted", true}})},
      {"mute read back", "GetInputMute", fixed({{"inputName", media}})},
      {"volume", "GetInputVolume", fixed({{"inputName", media}})},
      {"mute of an input without audio", "GetInputMute", fixed({{"inputName", night}})},
      {"volume of an input without audio", "GetInputVolume", fixed({{"inputName", night}})},
      {"muting an input without audio", "SetInputMute", fixed({{"inputName", night}, {"inputMuted", true}})},
      {"no filters yet", "GetSourceFilterList", fixed({{"sourceName", scene}})},
      {"the grayscale filter", "CreateSourceFilter",
       filter({{"filterKind", "color_filter_v2"},
               {"filterSettings", {{"saturation", 0}, {"velgoraControlOwner", owner}}}})},
      {"the filter's name taken", "CreateSourceFilter",
       filter({{"filterKind", "color_filter_v2"}, {"filterSettings", Json::object()}})},
      {"the night screen by its UUID", "GetInputSettings",
       [](const Side& side) {
         // The UUID is the one this side gave at creation, so the two requests differ in value
         // while asking for the same thing.
         return Json{{"inputUuid", side.kept.at("night").at("inputUuid")}};
       }},
      {"an unknown UUID", "GetInputSettings", fixed({{"inputUuid", "00000000-0000-4000-8000-000000000000"}})},
      {"a scene's UUID as an input", "GetInputSettings",
       [](const Side& side) {
         // A valid UUID of the wrong kind of object: the answers must agree on the status code as
         // well as on the outcome.
         return Json{{"inputUuid", side.kept.at("scene").at("sceneUuid")}};
       }},
      {"a scene's name as an input", "GetInputSettings", fixed({{"inputName", scene}})},
      // OBS 32 takes the UUID when both are given (a stale one fails there),
      // OBS 30 the name.
      {"a valid name beside an unknown UUID", "GetInputSettings",
       fixed({{"inputName", night}, {"inputUuid", "00000000-0000-4000-8000-000000000000"}}), Compare::Values,
       "name_and_stale_uuid"},
      {"an unknown name beside a valid UUID", "GetInputSettings",
       [this](const Side& side) {
         // The reverse of the row before it: here the name is the stale half. Whether the answer
         // gets kept records which half was followed.
         return Json{{"inputName", "Nobody " + night}, {"inputUuid", side.kept.at("night").at("inputUuid")}};
       },
       Compare::Values, "stale_name_and_uuid"},
      {"a scene by a valid name beside an unknown UUID", "GetSceneItemList",
       fixed({{"sceneName", scene}, {"sceneUuid", "00000000-0000-4000-8000-000000000000"}})},
      {"an input's name as a scene", "GetSceneItemList", fixed({{"sceneName", night}})},
      {"an unknown filter kind", "CreateSourceFilter",
       fixed({{"sourceName", scene},
              {"filterName", "Odd"},
              {"filterKind", "no_such_filter"},
              {"filterSettings", Json::object()}})},
      {"a filter on an unknown source", "CreateSourceFilter",
       fixed({{"sourceName", "Nowhere " + scene},
              {"filterName", "Gray"},
              {"filterKind", "color_filter_v2"},
              {"filterSettings", Json::object()}})},
      {"the filter switched off", "SetSourceFilterEnabled", filter({{"filterEnabled", false}})},
      {"its saturation", "SetSourceFilterSettings",
       filter({{"filterSettings", {{"saturation", -1}}}, {"overlay", true}})},
      {"the filter", "GetSourceFilter", filter(Json::object())},
      {"the filter list", "GetSourceFilterList", fixed({{"sourceName", scene}})},
      {"an unknown filter", "GetSourceFilter", fixed({{"sourceName", scene}, {"filterName", "Nobody"}})},
      {"filters of an unknown source", "GetSourceFilterList", fixed({{"sourceName", "Nowhere " + scene}})},
      {"the artwork re-pointed", "SetInputSettings",
       fixed({{"inputName", art}, {"inputSettings", {{"file", "/nonexistent/velgora/1111.jpg"}}}, {"overlay", true}})},
      {"the artwork's new settings", "GetInputSettings", fixed({{"inputName", art}})},
      {"the canvas", "GetVideoSettings", fixed(Json::object()), Compare::Shape},
      {"an unknown request", "NoSuchRequest", fixed(Json::object())},
  };
  // Stops early only on an exception, for example when a row needs a kept answer that is not
  // there; plain mismatches are collected.
  for (const Row& row : rows) run(row, real, faked);
  // Which of the two this OBS follows, on the real one itself.
  EXPECT_EQ(real.kept.count("name_and_stale_uuid"), newest ? 0u : 1u);
  // With OBS 32 the counts are 0 for the stale UUID and 1 for the stale name; with OBS 30 they are
  // 1 and 0. Without this, two sides that were wrong in the same way would pass the compare.
  EXPECT_EQ(real.kept.count("stale_name_and_uuid"), newest ? 1u : 0u);

  // Hello: OBS 32 names its own build there too (Debian's package version,
  // "32.2.2+ds-…"); the program reads only what every version sends.
  EXPECT_EQ(fake_client->hello().contains("obsStudioVersion"), real_client->hello().contains("obsStudioVersion"));
  EXPECT_EQ(real_client->hello().contains("obsStudioVersion"), newest);
  if (newest) {
    // rfind with position 0 tests a prefix: "32.2.2+ds" gives 0, and a text that does not start so
    // gives npos.
    EXPECT_EQ(real_client->hello()["obsStudioVersion"].get<std::string>().rfind("32.2.2", 0), 0u);
  }

  // What the shape compare leaves open.
  const auto [real_version, fake_version] =
      run({"version", "GetVersion", fixed(Json::object()), Compare::Shape}, real, faked);
  // A list of texts has the same shape whatever texts it holds, so the contents are checked here:
  // both sides must offer each request type named in the adapter's two lists.
  for (const RawAnswer* answer : {&real_version, &fake_version}) {
    for (const auto* list : {&ObsAdapter::ALLOWED, &ObsAdapter::CONTROL_ALLOWED}) {
      for (const std::string& type : *list) EXPECT_TRUE(lists(answer->data["availableRequests"], type)) << type;
    }
  }
  // The fake never offers what this OBS lacks.
  for (const Json& type : fake_version.data["availableRequests"]) {
    // One direction only: the real OBS may offer more than the fake does.
    EXPECT_TRUE(lists(real_version.data["availableRequests"], type)) << type;
  }

  const auto [real_kinds, fake_kinds] =
      run({"kinds", "GetInputKindList", fixed(Json::object()), Compare::Shape}, real, faked);
  for (const char* kind : {"color_source_v3", "image_source", "ffmpeg_source", "browser_source"}) {
    EXPECT_TRUE(lists(real_kinds.data["inputKinds"], kind)) << kind;
    EXPECT_TRUE(lists(fake_kinds.data["inputKinds"], kind)) << kind;
  }
  // The rows above sent CreateInput with these two kinds. Being left out of the list is a separate
  // matter from how creation is answered, which run() has compared already.
  for (const char* kind : {"color_source_v2", "color_source"}) {
    EXPECT_FALSE(lists(real_kinds.data["inputKinds"], kind)) << kind;
    EXPECT_FALSE(lists(fake_kinds.data["inputKinds"], kind)) << kind;
  }

  const auto [real_scenes, fake_scenes] =
      run({"scenes", "GetSceneList", fixed(Json::object()), Compare::Shape}, real, faked);
  for (const RawAnswer* answer : {&real_scenes, &fake_scenes}) {
    // Holds because SetUp put "Main" on program and no row switches scenes.
    EXPECT_EQ(answer->data["currentProgramSceneName"], "Main");
    const Json& all = answer->data["scenes"];
    // Searched by name, as the shared OBS may hold scenes of other tests. The ASSERT that follows
    // keeps end() from being dereferenced.
    const auto ours = std::find_if(all.begin(), all.end(), [&](const Json& s) { return s["sceneName"] == scene; });
    ASSERT_NE(ours, all.end());
    EXPECT_EQ(without_uuids(*ours)["sceneUuid"], "uuid");
  }

  // Our inputs in the input list, in the order they were made.
  const auto ours = [&](const RawAnswer& answer) {
    Json kept = Json::array();
    for (const Json& input : answer.data["inputs"]) {
      const std::string name = input["inputName"];
      // Whole names are compared, so the inputs called "v1 " and "v2 " plus the night name are
      // left out, as are those of other tests.
      if (name == night || name == art || name == media) kept.push_back(without_uuids(input));
    }
    return kept;
  };
  const auto [real_inputs, fake_inputs] =
      run({"inputs", "GetInputList", fixed(Json::object()), Compare::Shape}, real, faked);
  EXPECT_EQ(ours(fake_inputs), ours(real_inputs));
  // Two empty lists would be equal too, so the count makes sure the compare above had the night
  // screen, the artwork and the media input in it.
  EXPECT_EQ(ours(real_inputs).size(), 3u);

  const auto [real_video, fake_video] =
      run({"canvas", "GetVideoSettings", fixed(Json::object()), Compare::Shape}, real, faked);
  // Canvas sizes must match in value; the remaining video settings are held to their shape alone.
  for (const char* key : {"baseWidth", "baseHeight"}) EXPECT_EQ(fake_video.data[key], real_video.data[key]) << key;
}

// What an operator's renames and removals leave behind: items and filters
// follow a renamed source and keep its UUID; a removed item is gone; a name
// made again is a new UUID.
TEST_F(Obs30Parity, OperatorEditsLeaveTheSameTraces) {
  Side real{*real_client, {}};
  Side faked{*fake_client, {}};
  const auto fixed = [](Json data) { return [data](const Side&) { return data; }; };
  const auto items = [&](const std::string& in) {
    return Row{"items of " + in, "GetSceneItemList", fixed({{"sceneName", in}})};
  };
  const auto filters = [&](const std::string& of) {
    return Row{"filters of " + of, "GetSourceFilterList", fixed({{"sourceName", of}})};
  };
  // The filter can be called "Gray" on several sources at once, because filter names need to be
  // unique only within their source.
  const auto gray = [&](const std::string& on) {
    return Row{"a filter on " + on, "CreateSourceFilter",
               fixed({{"sourceName", on},
                      {"filterName", "Gray"},
                      {"filterKind", "color_filter_v2"},
                      {"filterSettings", {{"saturation", -1}}}})};
  };
  // The UUID of an input as GetInputList gives it, on each side.
  const auto uuids_of = [&](const std::string& name) {
    // The first is the real side's UUID and the second the fake's. A name that is not listed
    // leaves its text empty rather than failing here.
    std::pair<std::string, std::string> found;
    const auto [r, f] = run({"inputs", "GetInputList", fixed(Json::object()), Compare::Shape}, real, faked);
    for (const Json& input : r.data["inputs"]) {
      if (input["inputName"] == name) found.first = input["inputUuid"];
    }
    for (const Json& input : f.data["inputs"]) {
      if (input["inputName"] == name) found.second = input["inputUuid"];
    }
    return found;
  };

  // Puts the night screen in both scenes and nests one scene in the other, so that the renames
  // below have to show up in item lists where the renamed source is used, not just under its own
  // name.
  const std::vector<Row> setup = {
      {"a scene", "CreateScene", fixed({{"sceneName", scene}})},
      {"another scene", "CreateScene", fixed({{"sceneName", other}})},
      {"the night screen", "CreateInput",
       fixed({{"sceneName", scene},
              {"inputName", night},
              {"inputKind", "color_source_v3"},
              {"inputSettings", {{"color", 4278586134u}}}})},
      {"an input with audio", "CreateInput",
       fixed({{"sceneName", scene},
              {"inputName", media},
              {"inputKind", "ffmpeg_source"},
              {"inputSettings", Json::object()}})},
      {"the night screen in the other scene too", "CreateSceneItem",
       fixed({{"sceneName", other}, {"sourceName", night}, {"sceneItemEnabled", false}})},
      {"the other scene nested", "CreateSceneItem", fixed({{"sceneName", scene}, {"sourceName", other}})},
      gray(night),
      gray(other),
      items(scene),
      items(other),
  };
  for (const Row& row : setup) run(row, real, faked);
  const auto first = uuids_of(night);

  // The first row must precede "a name taken", which tries to give the media input the name just
  // assigned. The lookups under old names come after both renames and must be answered alike.
  const std::vector<Row> renames = {
      {"the night screen renamed", "SetInputName", fixed({{"inputName", night}, {"newInputName", renamed_night}})},
      {"the other scene renamed", "SetSceneName", fixed({{"sceneName", other}, {"newSceneName", renamed_other}})},
      {"a name taken", "SetInputName", fixed({{"inputName", media}, {"newInputName", renamed_night}})},
      items(scene),
      items(renamed_other),
      filters(renamed_night),
      filters(renamed_other),
      filters(night),
      filters(other),
      {"settings under the new name", "GetInputSettings", fixed({{"inputName", renamed_night}})},
      {"nothing under the old name", "GetInputSettings", fixed({{"inputName", night}})},
  };
  for (const Row& row : renames) run(row, real, faked);
  const auto renamed = uuids_of(renamed_night);
  // Each side is compared with its own earlier UUID, never with the other side's, since the two
  // generate theirs independently.
  EXPECT_EQ(renamed.first, first.first);
  EXPECT_EQ(renamed.second, first.second);

  // RemoveInput and RemoveScene are left out: this OBS answers them with
  // success but keeps the input (and its items), and a removed scene still
  // answers by name. A scene item does go.
  const std::vector<Row> removals = {
      {"made again under its first name", "CreateInput",
       fixed({{"sceneName", scene},
              {"inputName", night},
              {"inputKind", "color_source_v3"},
              {"inputSettings", Json::object()}})},
      filters(night),
      {"the renamed screen's item removed", "RemoveSceneItem",
       fixed({{"sceneName", renamed_other}, {"sceneItemId", 1}})},
      items(renamed_other),
      {"an unknown item removed", "RemoveSceneItem", fixed({{"sceneName", renamed_other}, {"sceneItemId", 1}})},
  };
  // The first name is free again after the rename, so the input made here is a new one, and its
  // filter list is read because "Gray" went with the renamed source. Item 1 is the night screen,
  // the first item put in the other scene; the second removal of it meets an item that is gone.
  for (const Row& row : removals) run(row, real, faked);
  const auto again = uuids_of(night);
  EXPECT_NE(again.first, first.first);
  EXPECT_NE(again.second, first.second);
  // A name that was not found would give an empty text, which also differs from the first UUID;
  // these two checks rule that out.
  EXPECT_FALSE(again.first.empty());
  EXPECT_FALSE(again.second.empty());
}

}  // namespace
}  // namespace velgora::testing
