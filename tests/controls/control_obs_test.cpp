// The OBS control surface and the club artwork layer against the fake OBS,
// for what a real OBS cannot be made to show: an OBS without UUIDs or without
// a colour source, objects vanishing between two requests, an earlier prepare
// cut short, exact request sequences. Every test also checks that nothing in
// OBS was ever deleted.
#include "controls/control_obs.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/digest.hpp"
#include "common/errors.hpp"
#include "fakes/obs/fake_obs.hpp"
#include "obs/obs_adapter.hpp"
#include "obs/obs_test_util.hpp"
#include "support/obs_timings.hpp"
#include "support/temp_dir.hpp"

namespace velgora::controls {
namespace {

namespace fs = std::filesystem;
using testing::FakeInput;
using testing::FakeItem;
using testing::FakeObs;
using testing::FakeObsModel;
using testing::HookTime;
using testing::quick;

const char* const URL = "http://127.0.0.1:5000/cap/renderer/bundled/index.html";
const char* const PASSWORD = "пароль";
const std::string CAMERA = "Камера";
const std::string MICROPHONE = "Микрофон";

// Order and repeats are kept, so a test can compare a whole request sequence or look up where the
// first request of one type stands in it.
std::vector<std::string> types_of(const std::vector<testing::RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.type);
  return out;
}

// Every input and filter with its settings, to tell that nothing changed.
Json sources_of(FakeObsModel& m) {
  // Starting from an empty object keeps the comparison valid when there are no sources. Positions,
  // visibility and stacking of scene items are not recorded here, so equality of two results
  // speaks for inputs and filters alone.
  Json out = Json::object();
  // The prefixes keep an input and a filter with the same name from overwriting each other, and a
  // filter's key carries its source because two sources may each have a filter of one name.
  for (const FakeInput& in : m.inputs) out["input " + in.name] = {in.kind, in.settings, in.muted};
  for (const auto& [source, list] : m.filters) {
    for (const auto& f : list) out["filter " + source + "/" + f.name] = {f.kind, f.settings, f.enabled};
  }
  return out;
}

// One OBS with a camera in "Main", a microphone and a foreign image, and the
// program's adapter and control surface over it.
struct Rig {
  // The model is filled before any connection exists. Connecting is a separate step, so a test can
  // change what this OBS offers, such as its input kinds, before the adapter first sees it. The
  // foreign image is an input without an item in any scene.
  Rig() {
    fake.with_model([](FakeObsModel& m) {
      m.add_input(CAMERA, "v4l2_input");
      m.add_item("Main", CAMERA);
      m.add_input(MICROPHONE, "pulse_input_capture");
      m.add_input("Чужой", "image_source", {{"file", "/srv/foreign.png"}});
    });
  }
  // This runs at the end of each test, while the members are still alive, so the fake's request
  // log can still be read.
  ~Rig() {
    // The program never deletes anything in OBS.
    for (const std::string& type : types_of(fake.requests())) {
      // Searching from position 0 matches a prefix and nothing else: "RemoveInput" gives 0 and
      // fails, while "GetInputList" gives npos and passes.
      EXPECT_EQ(type.rfind("Remove", 0), std::string::npos) << type;
    }
  }

  void connect() { adapter.connect(fake.port(), PASSWORD); }
  std::string owner() const { return adapter.owner(); }
  // The three names are spelled out here instead of being taken from the control surface, so a
  // change in its naming makes tests fail. The name carries the first eight characters of the
  // owner; the full owner goes into the velgoraControlOwner setting.
  std::string cover() const { return "Velgora — ночь " + owner().substr(0, 8); }
  std::string filter() const { return "Velgora — ч/б " + owner().substr(0, 8); }
  std::string artwork_name() const { return "Velgora — заставка " + owner().substr(0, 8); }
  std::string cards() const { return adapter.input_name(); }

  // Connects when the adapter is not connected yet and otherwise keeps the connection, so a test
  // may connect first, change the model and then call this. Camera and microphone are fixed; tests
  // that need others call control.prepare themselves.
  ControlBinding prepare(const std::string& scene = "Main") {
    if (!adapter.connected()) connect();
    return control.prepare(scene, CAMERA, MICROPHONE);
  }

  // Returns a copy made inside with_model, so the result can be examined afterwards without
  // touching the live model. A missing input becomes an exception with its name instead of a null
  // dereference.
  FakeInput input(const std::string& name) {
    return fake.with_model([&](FakeObsModel& m) {
      FakeInput* in = m.input(name);
      if (!in) throw std::runtime_error("no input " + name);
      return *in;
    });
  }
  bool has_input(const std::string& name) {
    return fake.with_model([&](FakeObsModel& m) { return m.input(name) != nullptr; });
  }
  // Takes the model as an argument because callers are already inside a with_model callback, and
  // is static so the lambdas in the test tables can use it. The result refers to the live item and
  // edits through it change the model. Of two items with the same source, the first in the list is
  // returned. The scene must exist, as its pointer is not tested.
  static FakeItem& item_in(FakeObsModel& m, const std::string& source, const std::string& scene = "Main") {
    for (auto& it : m.scene(scene)->items) {
      if (it.source == source) return it;
    }
    throw std::runtime_error("no item " + source);
  }
  // Looks in "Main" and returns a copy, so later changes in the model need a new call.
  FakeItem item(const std::string& source) {
    return fake.with_model([&](FakeObsModel& m) { return item_in(m, source); });
  }
  // Edits the transform of `source`'s item in Main, by hand.
  void move(const std::string& source, const char* key, const Json& value) {
    // The value goes straight into the model and not through a request, so the request log shows
    // nothing of it, as with a change made in OBS itself.
    fake.with_model([&](FakeObsModel& m) { item_in(m, source).transform[key] = value; });
  }

  // A file in the artwork cache folder named by the digest of `content`.
  std::string artwork_file(const std::string& content) {
    // The name agrees with the content by construction, which is what the artwork layer demands.
    // Tests of damaged files call root.write with a name that does not match.
    const std::string name = "artwork-cache/" + sha(content) + ".jpg";
    return root.write(name, content).string();
  }

  // The order of declaration matters: members are built from top to bottom and destroyed from
  // bottom to top. The adapter needs the folder's path, and the control surface needs the adapter;
  // on the way out both are gone before the fake and the folder.
  testing::TempDir root;
  FakeObs fake{std::string(PASSWORD)};
  ObsAdapter adapter{root.path(), URL, {}, quick()};
  ControlObs control{adapter};
};

// Deriving from Rig gives each TEST_F a fresh OBS and lets it use the helpers by their bare names.
// The table tests written with plain TEST build one Rig per row instead.
class ControlObsTest : public ::testing::Test, public Rig {};

// Preparing

TEST_F(ControlObsTest, PrepareBindsByUuidAndCreatesTheScreenAndFilterHiddenAndNeutral) {
  const ControlBinding binding = prepare();
  // The expected UUIDs are read from the fake's model, so the test compares the binding with what
  // this OBS really holds and not with fixed strings.
  const auto uuids = fake.with_model(
      [&](FakeObsModel& m) { return std::make_pair(m.input(CAMERA)->uuid, m.input(MICROPHONE)->uuid); });
  EXPECT_EQ(binding.inputs, (std::map<std::string, std::string>{{CAMERA, uuids.first}, {MICROPHONE, uuids.second}}));
  EXPECT_EQ(binding.scene_uuid, fake.with_model([](FakeObsModel& m) { return m.scene("Main")->uuid; }));
  EXPECT_EQ(binding.cover, cover());
  EXPECT_EQ(binding.filter, filter());
  EXPECT_EQ(binding.cover_kind, "color_source_v3");
  EXPECT_EQ(binding.cards, adapter.input_name());
  EXPECT_EQ(control.binding(), binding);

  const FakeInput screen = input(cover());
  EXPECT_EQ(screen.kind, "color_source_v3");
  // The LL suffix marks the colour as a 64-bit literal, since 4278586134 is above 2147483647, the
  // largest signed 32-bit value. Comparing the whole object also catches a setting too many. The
  // size is that of the fake's canvas, and the owner is the mark by which a later prepare knows
  // the screen again.
  EXPECT_EQ(screen.settings,
            (Json{{"color", 4278586134LL}, {"width", 1920}, {"height", 1080}, {"velgoraControlOwner", owner()}}));
  fake.with_model([&](FakeObsModel& m) {
    const FakeItem& item = item_in(m, cover());
    EXPECT_FALSE(item.enabled);
    EXPECT_EQ(item.transform["positionX"], 0);
    EXPECT_EQ(item.transform["scaleX"], 1);
    // On top of the camera and the cards.
    EXPECT_EQ(m.scene("Main")->items.back().source, cover());
    const auto& filters = m.filters.at("Main");
    // ASSERT and not EXPECT, because the lines below index filters[0], which would be out of range
    // on an empty list.
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(filters[0].name, filter());
    EXPECT_EQ(filters[0].kind, "color_filter_v2");
    EXPECT_FALSE(filters[0].enabled);
    EXPECT_EQ(filters[0].settings, (Json{{"saturation", -1}, {"velgoraControlOwner", owner()}}));
  });

  // The filter is switched off before it turns grey, so the picture never
  // goes grey on air during a prepare.
  const auto types = types_of(fake.requests());
  // Gives the index of the first request of a type. For a type that was not sent it gives the
  // list's size, which is larger than any real index.
  const auto at = [&](const std::string& type) { return std::find(types.begin(), types.end(), type) - types.begin(); };
  EXPECT_LT(at("CreateSourceFilter"), at("SetSourceFilterEnabled"));
  EXPECT_LT(at("SetSourceFilterEnabled"), at("SetSourceFilterSettings"));
}

// A second prepare has to recognise the objects of the first one and find nothing left to do, so a
// user may repeat it on air. Reads are allowed, which is why the check is for the "Get" prefix and
// not for an empty log.
TEST_F(ControlObsTest, PreparingAgainCreatesNothingAndChangesNothing) {
  prepare();
  fake.clear_requests();
  control.prepare("Main", CAMERA, MICROPHONE);
  for (const std::string& type : types_of(fake.requests())) {
    EXPECT_TRUE(type.rfind("Get", 0) == 0) << type;
  }
}

// OBS 32 answers GetVideoSettings with null sizes while its video is not yet
// running: no night screen is made of that size, and once the canvas is
// known the next prepare makes it whole.
TEST_F(ControlObsTest, ACanvasOfUnknownSizeMakesNoNightScreen) {
  // The cards are prepared while the canvas size can still be read, so the refusal below comes
  // from the control surface's own reading of it.
  connect();
  adapter.prepare("Main");
  fake.with_model([](FakeObsModel& m) {
    m.like_obs32();
    m.video_ready = false;
  });
  // A null size counts as a malformed answer, hence ParseError and not the OperationFailed used
  // for refusals. It has to surface before the input is created, or a screen of a wrong size would
  // remain in OBS under our name.
  EXPECT_THROW(control.prepare("Main", CAMERA, MICROPHONE), ParseError);
  EXPECT_FALSE(has_input(cover()));
  EXPECT_FALSE(control.binding());

  fake.with_model([](FakeObsModel& m) { m.video_ready = true; });
  // The adapter is still connected, so this goes straight to control.prepare and shows that the
  // failed attempt left nothing that blocks a new one.
  prepare();
  EXPECT_EQ(input(cover()).settings["width"], 1920);
  EXPECT_EQ(input(cover()).settings["height"], 1080);
}

// ControlBinding::inputs is a map keyed by input name, so one device in both roles gives one key.
// The snapshot afterwards shows that the identity check copes with a single entry and does not
// expect two.
TEST_F(ControlObsTest, TheSameInputAsCameraAndMicrophoneGivesOneEntry) {
  fake.with_model([](FakeObsModel& m) {
    m.add_input("Камера с микрофоном", "ffmpeg_source");
    m.add_item("Main", "Камера с микрофоном");
  });
  connect();
  const ControlBinding binding = control.prepare("Main", "Камера с микрофоном", "Камера с микрофоном");
  EXPECT_EQ(binding.inputs.size(), 1u);
  EXPECT_NO_THROW(control.snapshot());
}

struct PrepareRefusal {
  std::string label;
  // Applied before the connection is made, so the adapter meets an OBS that is already in this
  // state.
  std::function<void(FakeObsModel&)> state;
  std::string camera;
  std::string microphone;
  std::string text;
  bool invalid_value;  // InvalidValue rather than OperationFailed
  // Tells how far the attempt got. Missing requests are noticed before anything is made; the other
  // refusals come after the cards exist, and those stay in OBS.
  bool cards_made;     // the cards were prepared before the refusal
};

TEST(ControlObsPrepare, EachRefusalLeavesItUnboundAndCreatesNothingOfControl) {
  // Each row spoils one thing and leaves the rest as Rig built it. In the row with the camera
  // outside the scene, 1 is the id of the camera's item, the first one Rig adds to "Main".
  const std::vector<PrepareRefusal> rows = {
      {"an OBS without the control requests", [](FakeObsModel& m) { m.advertised.erase("SetSourceFilterSettings"); },
       CAMERA, MICROPHONE, "Сначала подключите OBS с поддержкой управления камерой и микрофоном", false, false},
      {"an OBS without input UUIDs", [](FakeObsModel& m) { m.input_uuids = false; }, CAMERA, MICROPHONE,
       "OBS не возвращает постоянный ID источника. Плашки доступны, автоматика отключена", false, true},
      {"an OBS without scene UUIDs", [](FakeObsModel& m) { m.scene_uuids = false; }, CAMERA, MICROPHONE,
       "OBS не возвращает постоянный ID сцены. Плашки сохранены", false, true},
      {"an OBS without a colour source",
       [](FakeObsModel& m) { std::erase(m.input_kinds, std::string("color_source_v3")); }, CAMERA, MICROPHONE,
       "OBS не поддерживает непрозрачный ночной экран. Плашки сохранены", false, true},
      {"an unknown camera", [](FakeObsModel&) {}, "Нет такой", MICROPHONE, "Выберите существующие камеру и микрофон",
       true, true},
      {"an unknown microphone", [](FakeObsModel&) {}, CAMERA, "Нет такого", "Выберите существующие камеру и микрофон",
       true, true},
      {"a camera outside the scene", [](FakeObsModel& m) { m.remove_item("Main", 1); }, CAMERA, MICROPHONE,
       "Выбранный источник исчез или повторяется в сцене. Режим Ручной", false, true},
      {"a camera twice in the scene", [](FakeObsModel& m) { m.add_item("Main", CAMERA); }, CAMERA, MICROPHONE,
       "Выбранный источник исчез или повторяется в сцене. Режим Ручной", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // A new Rig for each row keeps one row's missing feature or extra item from deciding the
    // result of the next.
    Rig rig;
    rig.fake.with_model(row.state);
    rig.connect();
    // The expected exception is passed as a type, which has to be known at compile time, so the
    // row's flag picks between two calls. InvalidValue stands for a wrong choice of devices,
    // OperationFailed for a state of OBS that does not allow the work.
    if (row.invalid_value) {
      EXPECT_FAILS_WITH(rig.control.prepare("Main", row.camera, row.microphone), InvalidValue, row.text);
    } else {
      EXPECT_FAILS_WITH(rig.control.prepare("Main", row.camera, row.microphone), OperationFailed, row.text);
    }
    EXPECT_FALSE(rig.control.binding());
    EXPECT_EQ(rig.adapter.prepared().has_value(), row.cards_made);
    EXPECT_EQ(rig.fake.count("CreateSourceFilter"), 0);
    EXPECT_FALSE(rig.has_input(rig.cover()));
    // The one permitted CreateInput is that of the cards. A night screen made before the refusal
    // would raise the count to 2.
    EXPECT_EQ(rig.fake.count("CreateInput"), row.cards_made ? 1 : 0);
  }
}

// Without a connection the supported requests are not known either, so the text is the same as for
// an OBS that lacks them. Rig's own prepare is avoided here because it would connect first.
TEST(ControlObsPrepare, BeforeTheFirstConnectionItAsksForOne) {
  Rig rig;
  EXPECT_FAILS_WITH(rig.control.prepare("Main", CAMERA, MICROPHONE), OperationFailed,
                    "Сначала подключите OBS с поддержкой управления камерой и микрофоном");
}

TEST_F(ControlObsTest, TheCardsAreRefusedAsCameraAndAsMicrophone) {
  connect();
  // The cards are prepared beforehand, so their input exists in OBS. The refusal therefore comes
  // from the rule against using them and not from the check for unknown names.
  adapter.prepare("Main");
  for (const auto& [camera, microphone] :
       {std::pair{adapter.input_name(), MICROPHONE}, std::pair{CAMERA, adapter.input_name()}}) {
    EXPECT_FAILS_WITH(control.prepare("Main", camera, microphone), InvalidValue,
                      "Выберите источник камеры, а не плашки");
  }
  // Shows that the choice is refused before the microphone is asked for its mute state.
  EXPECT_EQ(fake.count("GetInputMute"), 0);
}

// The camera passes as an existing input in the scene, and its lack of audio comes to light when
// its mute state is requested. The error of that request is passed on unchanged, and since this
// happens before the binding is stored, none is left behind.
TEST_F(ControlObsTest, AMicrophoneWithoutAudioIsRefusedByObsItself) {
  connect();
  try {
    // A try block is used because the test looks at kind(), which names the failed request.
    // ADD_FAILURE covers the case where nothing is thrown.
    control.prepare("Main", CAMERA, CAMERA);
    ADD_FAILURE() << "prepared with a camera as microphone";
  } catch (const ObsRequestError& e) {
    EXPECT_EQ(e.kind(), "GetInputMute");
  }
  EXPECT_FALSE(control.binding());
}

// Objects of someone else's under our names are never taken over or changed.
TEST_F(ControlObsTest, ForeignObjectsUnderOurNamesAreRefusedAndLeftAsTheyAre) {
  connect();
  // With the cards already made, the prepare in each row has nothing of its own to create before
  // it meets the planted object, so the check for "Get" requests alone can hold.
  adapter.prepare("Main");
  struct Row {
    std::string label;
    std::function<void(FakeObsModel&)> plant;
    std::string text;
  };
  const std::string screen = cover();
  const std::string ours = filter();
  const std::string marker = owner();
  // Kind, owner and saturation are each broken separately. The image carries the right owner but
  // the wrong kind, and the second colour source has the right kind but owner "0123". For the
  // filter, -0.5 is neither the finished -1 nor the 0 of an interrupted prepare, so it must be the
  // operator's work.
  const std::vector<Row> rows = {
      {"an image under the screen's name",
       [&](FakeObsModel& m) {
         m.add_input(screen, "image_source", {{"velgoraControlOwner", marker}});
       },
       "Заставка не принадлежит программе. Эфир сохранён"},
      {"a colour source with another owner",
       [&](FakeObsModel& m) {
         m.add_input(screen, "color_source_v3", {{"velgoraControlOwner", "0123"}});
       },
       "Заставка не принадлежит программе. Эфир сохранён"},
      {"a colour source without an owner", [&](FakeObsModel& m) { m.add_input(screen, "color_source_v3"); },
       "Заставка не принадлежит программе. Эфир сохранён"},
      {"another filter kind under our name",
       [&](FakeObsModel& m) {
         m.filters["Main"].push_back({ours, "crop_filter", {{"velgoraControlOwner", marker}}, true});
       },
       "Ночной фильтр изменён оператором. Эфир сохранён"},
      {"our filter made half grey by hand",
       [&](FakeObsModel& m) {
         m.filters["Main"].push_back(
             {ours, "color_filter_v2", {{"saturation", -0.5}, {"velgoraControlOwner", marker}}, false});
       },
       "Ночной фильтр изменён оператором. Эфир сохранён"},
      {"a grayscale filter of someone else's",
       [&](FakeObsModel& m) {
         m.filters["Main"].push_back({ours, "color_filter_v2", {{"saturation", -1}}, false});
       },
       "Ночной фильтр изменён оператором. Эфир сохранён"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // All rows share one OBS, so the previous row's screen and filters are cleared first.
    // Otherwise a leftover screen would cause the refusal in a filter row and hide what that row
    // tests.
    fake.with_model([&](FakeObsModel& m) {
      if (m.input(screen)) m.remove_input(screen);
      m.filters.erase("Main");
      row.plant(m);
    });
    // Taken after planting and compared after the refusal, so a change to the foreign object
    // itself would show, and not just an additional one.
    const Json before = fake.with_model(sources_of);
    fake.clear_requests();
    EXPECT_FAILS_WITH(control.prepare("Main", CAMERA, MICROPHONE), OperationFailed, row.text);
    EXPECT_FALSE(control.binding());
    EXPECT_EQ(fake.with_model(sources_of), before);
    // In the filter rows no night screen exists yet, and still no CreateInput may appear. Both
    // names therefore have to be checked before either object is created.
    for (const std::string& type : types_of(fake.requests())) {
      EXPECT_TRUE(type.rfind("Get", 0) == 0) << type;
    }
  }
}

TEST_F(ControlObsTest, AScreenOfAnOlderColourKindIsStillOurs) {
  connect();
  adapter.prepare("Main");
  fake.with_model([&](FakeObsModel& m) {
    // The newest kind stays on offer next to the older one. The test thus shows that an existing
    // owned screen is kept because it is ours, and not because nothing newer could be made.
    m.input_kinds.push_back("color_source_v2");
    m.add_input(cover(), "color_source_v2",
                {{"color", 4278586134LL}, {"width", 1920}, {"height", 1080}, {"velgoraControlOwner", owner()}});
    auto& item = m.add_item("Main", cover(), false);
    (void)item;
  });
  const ControlBinding binding = control.prepare("Main", CAMERA, MICROPHONE);
  // The binding records the kind that was found. The snapshot below passes because later checks
  // compare with this recorded kind and not with the newest one.
  EXPECT_EQ(binding.cover_kind, "color_source_v2");
  EXPECT_EQ(fake.count("CreateInput"), 1);  // the cards
  EXPECT_NO_THROW(control.snapshot());
}

TEST_F(ControlObsTest, APrepareCutShortAfterCreatingTheFilterIsFinishedByTheNext) {
  connect();
  // The connection dies right after the filter was created at saturation 0.
  fake.add_hook({"SetSourceFilterEnabled", 1, HookTime::Before, {}, 600});
  // The hook acts before the request takes effect, so the filter exists but was not switched off.
  // The error reaches the caller instead of being swallowed.
  EXPECT_THROW(control.prepare("Main", CAMERA, MICROPHONE), ObsRequestError);
  fake.with_model([&](FakeObsModel& m) {
    ASSERT_EQ(m.filters.at("Main").size(), 1u);
    // At saturation 0 the filter leaves the colours as they are, so being enabled does no harm at
    // this point. That is why it is created at 0 and gets -1 only after it has been switched off.
    EXPECT_EQ(m.filters.at("Main")[0].settings["saturation"], 0);
    EXPECT_TRUE(m.filters.at("Main")[0].enabled);
  });
  fake.clear_requests();
  ASSERT_NO_THROW(control.prepare("Main", CAMERA, MICROPHONE));
  // The half-made filter is recognised by its name, kind and owner and is completed in place. A
  // second CreateSourceFilter would mean it had been taken for foreign or overlooked.
  EXPECT_EQ(fake.count("CreateSourceFilter"), 0);
  fake.with_model([&](FakeObsModel& m) {
    ASSERT_EQ(m.filters.at("Main").size(), 1u);
    EXPECT_EQ(m.filters.at("Main")[0].settings["saturation"], -1);
    EXPECT_FALSE(m.filters.at("Main")[0].enabled);
  });
  const auto types = types_of(fake.requests());
  const auto at = [&](const std::string& type) { return std::find(types.begin(), types.end(), type) - types.begin(); };
  // The order matters even more here than in a first prepare, because the filter starts out
  // enabled. Writing -1 before switching it off would turn the picture grey on air.
  EXPECT_LT(at("SetSourceFilterEnabled"), at("SetSourceFilterSettings"));
}

TEST_F(ControlObsTest, AScreenThatVanishesDuringPrepareIsMadeAgain) {
  prepare();
  const std::string screen = cover();
  // Between the input list and the read of its settings the operator deletes it.
  fake.before(
      "GetInputSettings", [&](FakeObsModel& m) { m.remove_input(screen); }, 1);
  // The input list still named the screen, but the read of its settings finds it gone. Prepare has
  // to treat this as a missing screen and create one, not fail with the request's error.
  ASSERT_NO_THROW(control.prepare("Main", CAMERA, MICROPHONE));
  EXPECT_TRUE(has_input(screen));
}

TEST_F(ControlObsTest, ASecondSceneNeedsTheExistingScreenAddedByHand) {
  prepare();
  // The camera and the cards are put into the second scene by hand, so the night screen is the one
  // thing that scene lacks.
  fake.with_model([&](FakeObsModel& m) {
    m.add_item("Игра", CAMERA);
    m.add_item("Игра", cards(), false);
  });
  EXPECT_FAILS_WITH(control.prepare("Игра", CAMERA, MICROPHONE), OperationFailed,
                    "Выбранный источник исчез или повторяется в сцене. Режим Ручной");
  fake.with_model([&](FakeObsModel& m) {
    // Exactly one screen input remains after the refusal, so prepare did not try to help itself
    // with a second one for the new scene.
    EXPECT_EQ(std::count_if(m.inputs.begin(), m.inputs.end(), [&](const FakeInput& i) { return i.name == cover(); }),
              1);
    m.add_item("Игра", cover(), false);
  });
  EXPECT_NO_THROW(control.prepare("Игра", CAMERA, MICROPHONE));
}

// Checking before every read and change

struct HandChange {
  std::string label;
  // The change receives the Rig as well as the model because the names of our objects contain that
  // rig's owner and cannot be written into the table.
  std::function<void(Rig&, FakeObsModel&)> change;
  std::string text;
};

// Each change an operator can make by hand, made between a good snapshot and
// the next: the next snapshot and every change refuse with its text, and
// nothing is changed in OBS.
TEST(ControlObsChecks, EveryHandChangeStopsSnapshotsAndChangesWithItsText) {
  // These rows change which object is there or whose it is, not where it stands. That is why the
  // identity-only snapshot and the requests to switch something off are refused too, unlike in the
  // test of a misplaced screen below.
  const std::vector<HandChange> rows = {
      {"the scene replaced", [](Rig&, FakeObsModel& m) { m.replace_scene("Main"); },
       "Подготовленная сцена заменена в OBS. Режим Ручной"},
      {"the camera replaced", [](Rig&, FakeObsModel& m) { m.replace_input(CAMERA); },
       "Камера или микрофон заменены в OBS. Подготовьте управление заново"},
      {"the microphone renamed", [](Rig&, FakeObsModel& m) { m.rename_input(MICROPHONE, "Другой"); },
       "Камера или микрофон заменены в OBS. Подготовьте управление заново"},
      {"the screen deleted", [](Rig& r, FakeObsModel& m) { m.remove_input(r.cover()); },
       "В OBS отсутствует наш ночной экран. Нажмите «Подготовить управление» ещё раз"},
      {"the screen recoloured", [](Rig& r, FakeObsModel& m) { m.input(r.cover())->settings["color"] = 4278190080LL; },
       "Заставка не принадлежит программе. Режим Ручной"},
      {"the screen's owner changed",
       [](Rig& r, FakeObsModel& m) { m.input(r.cover())->settings["velgoraControlOwner"] = "x"; },
       "Заставка не принадлежит программе. Режим Ручной"},
      {"the filter made half grey", [](Rig&, FakeObsModel& m) { m.filters["Main"][0].settings["saturation"] = -0.5; },
       "Ночной фильтр изменён в OBS. Режим Ручной"},
      {"the filter's owner changed",
       [](Rig&, FakeObsModel& m) { m.filters["Main"][0].settings["velgoraControlOwner"] = "x"; },
       "Ночной фильтр изменён в OBS. Режим Ручной"},
      {"the filter gone", [](Rig&, FakeObsModel& m) { m.filters["Main"].clear(); },
       "Ночной фильтр изменён в OBS. Режим Ручной"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Rig rig;
    rig.prepare();
    // A good snapshot first proves that the rig was in order, so the refusals that follow are due
    // to the row's change.
    ASSERT_NO_THROW(rig.control.snapshot());
    rig.fake.with_model([&](FakeObsModel& m) { row.change(rig, m); });
    rig.fake.clear_requests();
    EXPECT_FAILS_WITH(rig.control.snapshot(), OperationFailed, row.text);
    EXPECT_FAILS_WITH(rig.control.snapshot(SnapshotCheck::IdentityOnly), OperationFailed, row.text);
    for (const char* key : {"muted", "grayscale", "cover", "artwork"}) {
      // Switching off is refused as well: with an object replaced, the request might act on
      // something that is not ours.
      for (const bool value : {true, false}) {
        EXPECT_FAILS_WITH(rig.control.set(key, value), OperationFailed, row.text);
      }
    }
    for (const std::string& type : types_of(rig.fake.requests())) {
      EXPECT_TRUE(type.rfind("Get", 0) == 0) << type;
    }
    // The binding stays: a wrong state does not unprepare.
    EXPECT_TRUE(rig.control.binding());
  }
}

// A night screen the operator moved, resized or stacked wrongly stops the
// night from being shown, but never the day from being brought back.
TEST(ControlObsChecks, AMisplacedScreenBlocksTheNightButNeverTheDay) {
  // In these rows the objects are still ours and only their geometry or stacking is wrong. The
  // canvas row leaves the screen at 1920 by 1080 over a canvas of 1280 by 720, and the width row
  // is off by a single pixel, 1919 against 1920.
  const std::vector<HandChange> rows = {
      {"the canvas resized",
       [](Rig&, FakeObsModel& m) {
         m.base_width = 1280;
         m.base_height = 720;
       },
       "Размер заставки не совпадает с кадром. Автоматика не включена"},
      {"the screen's width changed", [](Rig& r, FakeObsModel& m) { m.input(r.cover())->settings["width"] = 1919; },
       "Размер заставки не совпадает с кадром. Автоматика не включена"},
      {"the screen put in bounds",
       [](Rig& r, FakeObsModel& m) { Rig::item_in(m, r.cover()).transform["boundsType"] = "OBS_BOUNDS_STRETCH"; },
       "Размер заставки не совпадает с кадром. Автоматика не включена"},
      {"the screen moved half a pixel",
       [](Rig& r, FakeObsModel& m) { Rig::item_in(m, r.cover()).transform["positionX"] = 0.5; },
       "Заставка смещена или обрезана. Автоматика не включена"},
      {"the screen scaled", [](Rig& r, FakeObsModel& m) { Rig::item_in(m, r.cover()).transform["scaleY"] = 0.98; },
       "Заставка смещена или обрезана. Автоматика не включена"},
      {"the screen cropped", [](Rig& r, FakeObsModel& m) { Rig::item_in(m, r.cover()).transform["cropTop"] = 4; },
       "Заставка смещена или обрезана. Автоматика не включена"},
      {"the camera put above the screen",
       [](Rig&, FakeObsModel& m) {
         auto& items = m.scene("Main")->items;
         // The first item in the list is the bottom one. Rotating by one turns camera, cards,
         // screen into cards, screen, camera, which leaves the camera uncovered on top.
         std::rotate(items.begin(), items.begin() + 1, items.end());
       },
       "Поставьте наш ночной экран выше камеры и плашек в OBS"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Rig rig;
    rig.prepare();
    // Sound and screen are switched to their night state before the damage is done, so the calls
    // below have something real to undo.
    rig.control.set("muted", true);
    rig.control.set("cover", true);
    rig.fake.with_model([&](FakeObsModel& m) { row.change(rig, m); });
    EXPECT_FAILS_WITH(rig.control.snapshot(), OperationFailed, row.text);
    EXPECT_FAILS_WITH(rig.control.set("cover", true), OperationFailed, row.text);
    // Bringing the day back works all the same.
    Json day;
    // IdentityOnly leaves out size, position and stacking. Code that brings the day back has to
    // use it, since the full snapshot would refuse and leave the screen on air.
    ASSERT_NO_THROW(day = rig.control.snapshot(SnapshotCheck::IdentityOnly));
    EXPECT_EQ(day["cover"], true);
    EXPECT_NO_THROW(rig.control.set("cover", false));
    EXPECT_NO_THROW(rig.control.set("muted", false));
    // No artwork was prepared in this rig, and hiding it is accepted all the same, so the caller
    // need not know whether there is one.
    EXPECT_NO_THROW(rig.control.set("artwork", false));
    // Read from the model and not from a snapshot, to show that the changes really reached OBS.
    EXPECT_FALSE(rig.item(rig.cover()).enabled);
    EXPECT_FALSE(rig.input(MICROPHONE).muted);
  }
}

TEST_F(ControlObsTest, TheScreenMayBeOffByLessThanOneHundredthOfAPixel) {
  prepare();
  // Offsets are judged by their absolute value and one by one. Here 0.005 and 0.009 are each below
  // 0.01 and pass, although their sum, 0.014, would not. The third value, 0.011, is over the limit
  // by itself.
  move(cover(), "positionX", 0.005);
  move(cover(), "rotation", -0.009);
  EXPECT_NO_THROW(control.snapshot());
  move(cover(), "positionY", 0.011);
  EXPECT_FAILS_WITH(control.snapshot(), OperationFailed, "Заставка смещена или обрезана. Автоматика не включена");
}

TEST_F(ControlObsTest, AScreenAloneInTheSceneIsStackedRightWithOrWithoutTheArtworkAbove) {
  prepare();
  // Removing the camera and the cards leaves the screen as the scene's only item, so the stacking
  // check has nothing to compare it with and has to accept that. The artwork added afterwards
  // belongs above the screen and must not count as covering it.
  fake.with_model([&](FakeObsModel& m) {
    m.remove_item("Main", item_in(m, CAMERA).id);
    m.remove_item("Main", item_in(m, cards()).id);
  });
  EXPECT_NO_THROW(control.validate_cover());
  ASSERT_TRUE(control.prepare_artwork(artwork_file("\xff\xd8\xff club")));
  EXPECT_NO_THROW(control.validate_cover());
}

// Reading and changing

TEST_F(ControlObsTest, SnapshotReadsWhatObsShows) {
  prepare();
  // Most values are set opposite to what prepare leaves behind, so a snapshot that returned
  // defaults would not pass. The program scene differs from the prepared one: "program" tells what
  // is on air, while the other values still come from "Main" and its sources.
  fake.with_model([&](FakeObsModel& m) {
    m.input(MICROPHONE)->muted = true;
    m.input(MICROPHONE)->volume_mul = 0.25;
    item_in(m, CAMERA).enabled = false;
    item_in(m, cards()).enabled = true;
    m.filters["Main"][0].enabled = true;
    m.program_scene = "Игра";
  });
  EXPECT_EQ(control.snapshot(), (Json{{"muted", true},
                                      {"volume", 0.25},
                                      {"cover", false},
                                      {"artwork", false},
                                      {"camera", false},
                                      {"cards", true},
                                      {"grayscale", true},
                                      {"program", "Игра"}}));
}

TEST_F(ControlObsTest, SetChangesExactlyTheFourPropertiesItOwns) {
  prepare();
  ASSERT_TRUE(control.prepare_artwork(artwork_file("\xff\xd8\xff club")));
  // The night is expected to be the day's snapshot with four keys turned to true. Any side effect
  // on volume, camera, cards or program would break the equality.
  const Json day = control.snapshot();
  control.set("muted", true);
  control.set("grayscale", true);
  control.set("cover", true);
  control.set("artwork", true);
  Json night = day;
  for (const char* key : {"muted", "grayscale", "cover", "artwork"}) night[key] = true;
  EXPECT_EQ(control.snapshot(), night);
  // The first four can be read in a snapshot but not set, and "sound" is no snapshot key at all.
  // All of them get the same refusal, and the final snapshot confirms that the night state
  // survived the attempts.
  for (const char* key : {"volume", "camera", "cards", "program", "sound"}) {
    fake.clear_requests();
    EXPECT_FAILS_WITH(control.set(key, false), InvalidValue, "Управление этим свойством не разрешено");
    for (const std::string& type : types_of(fake.requests())) EXPECT_TRUE(type.rfind("Get", 0) == 0) << type;
  }
  EXPECT_EQ(control.snapshot(), night);
}

TEST_F(ControlObsTest, TheBindingOutlivesAReconnection) {
  const ControlBinding binding = prepare();
  adapter.close();
  // Without a connection a read fails, but the binding is kept by the control surface and not by
  // the connection. After reconnecting it is valid without a new prepare, because the scene and
  // inputs still have the UUIDs it holds.
  EXPECT_THROW(control.snapshot(), OperationFailed);
  EXPECT_EQ(control.binding(), binding);
  connect();
  EXPECT_NO_THROW(control.snapshot());
}

TEST_F(ControlObsTest, TheBindingRoundTripsThroughJsonWithItsKeysInOrder) {
  const ControlBinding binding = prepare();
  const OrderedJson json = binding.to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // The order is checked on what to_json returns, before the text is parsed again. Reading back
  // has to restore an equal binding.
  EXPECT_EQ(keys, (std::vector<std::string>{"scene", "camera", "microphone", "cover", "filter", "owner", "inputs",
                                            "cards", "coverKind", "sceneUuid"}));
  EXPECT_EQ(ControlBinding::from_json(Json::parse(json.dump())), binding);
  Json broken = Json::parse(json.dump());
  // An array in place of the map from names to UUIDs is refused with ParseError, so a binding with
  // an empty list of inputs cannot come out of damaged data.
  broken["inputs"] = Json::array();
  EXPECT_THROW(ControlBinding::from_json(broken), ParseError);
}

// The club artwork

TEST_F(ControlObsTest, ArtworkIsCreatedHiddenPlacedToFitAndPutOnTop) {
  prepare();
  const std::string file = artwork_file("\xff\xd8\xff one");
  // True means that the file was put into use by this call; the repeated call further down gives
  // false.
  EXPECT_TRUE(control.prepare_artwork(file));
  const FakeInput art = input(artwork_name());
  EXPECT_EQ(art.kind, "image_source");
  EXPECT_EQ(art.settings, (Json{{"file", file}, {"unload", false}, {"velgoraControlOwner", owner()}}));
  const FakeItem item = this->item(artwork_name());
  EXPECT_FALSE(item.enabled);
  // SCALE_INNER keeps the picture's proportions and fits all of it inside the bounds. A square of
  // 1000 by 1000 would be shown at 1080 by 1080 within the 1920 by 1080 canvas, with nothing cut
  // off.
  EXPECT_EQ(item.transform["boundsType"], "OBS_BOUNDS_SCALE_INNER");
  EXPECT_EQ(item.transform["boundsWidth"], 1920);
  EXPECT_EQ(item.transform["boundsHeight"], 1080);
  EXPECT_EQ(item.transform["alignment"], 5);
  EXPECT_EQ(fake.with_model([](FakeObsModel& m) { return m.scene("Main")->items.back().source; }), artwork_name());
  EXPECT_TRUE(control.artwork_ready());
  // The hash is that of the file's content, the same value the file's name carries.
  EXPECT_EQ(control.artwork_hash(), sha("\xff\xd8\xff one"));

  // The same file again: no request at all, and the file is not read again.
  fake.clear_requests();
  // Cutting the file to 3 bytes makes its content disagree with its name. If the second call read
  // it again, it would fail as damaged, so the plain false shows that the choice is recognised by
  // its path.
  fs::resize_file(file, 3);
  EXPECT_FALSE(control.prepare_artwork(file));
  EXPECT_EQ(types_of(fake.requests()),
            (std::vector<std::string>{"GetSceneList", "GetInputList", "GetInputSettings", "GetSourceFilterList"}));
}

TEST_F(ControlObsTest, AVisibleArtworkIsSwappedOnlyWhenTheCallerAllowsIt) {
  prepare();
  const std::string first = artwork_file("\xff\xd8\xff first");
  const std::string second = artwork_file("\xff\xd8\xff second");
  control.prepare_artwork(first);
  control.set("cover", true);
  control.set("artwork", true);
  fake.clear_requests();
  // False here means that the swap was put off, not that the file is bad. The hash and the OBS
  // settings still belong to the first picture, so the caller can offer the second one again
  // later.
  EXPECT_FALSE(control.prepare_artwork(second));
  EXPECT_EQ(fake.count("SetInputSettings"), 0);
  EXPECT_EQ(control.artwork_hash(), sha("\xff\xd8\xff first"));
  EXPECT_TRUE(control.prepare_artwork(second, true));
  EXPECT_EQ(input(artwork_name()).settings["file"], second);
  EXPECT_TRUE(item(artwork_name()).enabled);
  // The swap points the existing input at the new file. Nothing is created, and the item keeps its
  // place and stays visible.
  EXPECT_EQ(fake.count("CreateInput"), 0);
}

TEST_F(ControlObsTest, WithoutTheImageKindNoArtworkIsMadeAndNoneIsReady) {
  // The kind is taken away before prepare, and prepare still succeeds: the artwork is optional and
  // must not cost the user the night screen. prepare_artwork likewise answers false and does not
  // throw.
  fake.with_model([](FakeObsModel& m) { std::erase(m.input_kinds, std::string("image_source")); });
  prepare();
  EXPECT_FALSE(control.prepare_artwork(artwork_file("\xff\xd8\xff club")));
  EXPECT_FALSE(has_input(artwork_name()));
  EXPECT_FALSE(control.artwork_ready());
  EXPECT_FAILS_WITH(control.set("artwork", true), OperationFailed, "Заставка клуба ещё не загружена");
  // Hiding what does not exist is accepted, so the return to day works the same way with and
  // without artwork, while showing it is refused.
  EXPECT_NO_THROW(control.set("artwork", false));
}

TEST_F(ControlObsTest, NoFileDeselectsTheArtworkAndLeavesObsAlone) {
  prepare();
  control.prepare_artwork(artwork_file("\xff\xd8\xff club"));
  fake.clear_requests();
  EXPECT_FALSE(control.prepare_artwork(std::nullopt));
  EXPECT_FALSE(control.artwork_ready());
  // Two states are kept apart: whether a picture is chosen, and which source in OBS is ours.
  // Passing no file clears the first and keeps the second, so the source stays known to the
  // program.
  EXPECT_TRUE(control.artwork().binding());
  for (const std::string& type : types_of(fake.requests())) EXPECT_TRUE(type.rfind("Get", 0) == 0) << type;
}

TEST_F(ControlObsTest, ArtworkFilesAreCheckedByNameFolderSizeAndDigest) {
  prepare();
  const fs::path folder = root.path() / "artwork-cache";
  const std::string good = "\xff\xd8\xff good";
  const std::string good_path = artwork_file(good);
  // The content matches the name except for its letter case, so the refusal is about the
  // upper-case spelling and not about a wrong digest.
  const std::string upper = root.write(
                                    "artwork-cache/" +
                                        [&] {
                                          std::string name = sha("X");
                                          for (char& c : name)
                                            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                                          return name;
                                        }() +
                                        ".jpg",
                                    "X")
                                .string();
  // Name and content agree here, and the folder alone is wrong.
  const std::string elsewhere = root.write("other/" + sha("Y") + ".jpg", "Y").string();
  // The link's name has the form of a digest but not that of its target's content. The expected
  // text is the one for an inadmissible file and not for a damaged one, so the link is refused
  // before any content is compared.
  const fs::path link = folder / (sha(good + "!") + ".jpg");
  fs::create_symlink(good_path, link);
  const std::string wrong = root.write("artwork-cache/" + sha("Z") + ".jpg", "not Z").string();
  // The limit is inclusive: a file of exactly LIMIT bytes is accepted, and one byte more is
  // refused even though its digest fits its name.
  const std::string exact(ControlArtwork::LIMIT, 'e');
  const std::string one_more(ControlArtwork::LIMIT + 1, 'o');
  const std::string exact_path = artwork_file(exact);
  const std::string too_big = artwork_file(one_more);
  // The path leaves the cache folder and comes back, so it has to be resolved before the folder is
  // compared. A plain comparison of text would refuse it.
  const std::string through_dots = (folder / ".." / "artwork-cache" / (sha(good) + ".jpg")).string();

  struct Row {
    std::string file;
    std::optional<std::string> text;  // absent: accepted
  };
  // Two texts separate two kinds of refusal: the first is about the path, its name, folder or
  // being a link, and the second about the content, its size or digest.
  const std::vector<Row> rows = {
      {good_path, std::nullopt},
      {exact_path, std::nullopt},
      {through_dots, std::nullopt},
      {upper, "Недопустимый файл заставки клуба"},
      {elsewhere, "Недопустимый файл заставки клуба"},
      {link.string(), "Недопустимый файл заставки клуба"},
      {(folder / (sha(good) + ".jpeg")).string(), "Недопустимый файл заставки клуба"},
      {(folder / "club.jpg").string(), "Недопустимый файл заставки клуба"},
      {"", "Недопустимый файл заставки клуба"},
      {wrong, "Файл заставки клуба повреждён"},
      {too_big, "Файл заставки клуба повреждён"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    if (row.text) {
      EXPECT_FAILS_WITH(control.artwork().validate_file(row.file), OperationFailed, *row.text);
      // The same file goes through both ways in, so a file that validate_file refuses cannot reach
      // OBS through prepare_artwork.
      EXPECT_FAILS_WITH(control.prepare_artwork(row.file), OperationFailed, *row.text);
    } else {
      // The path comes back as it was given, dots included, and not in its resolved form.
      EXPECT_EQ(control.artwork().validate_file(row.file), row.file);
    }
  }
  // A file that vanished is an unexpected failure, not a verdict on the file.
  EXPECT_THROW(control.artwork().validate_file((folder / (sha("gone") + ".jpg")).string()), IoError);
}

TEST_F(ControlObsTest, AFailedRepointKeepsTheOldArtworkBound) {
  prepare();
  const std::string first = artwork_file("\xff\xd8\xff first");
  control.prepare_artwork(first);
  // The hook fails the first repointing request before it changes anything, so OBS still shows the
  // first file. The binding may therefore move on only after the request has succeeded. Otherwise
  // it would name the second file, and the next check would blame the operator for the difference.
  fake.add_hook({"SetInputSettings", 1, testing::HookTime::Before, {}, 600});
  EXPECT_THROW(control.prepare_artwork(artwork_file("\xff\xd8\xff second")), ObsRequestError);
  ASSERT_TRUE(control.artwork().binding());
  EXPECT_EQ(control.artwork().binding()->file, first);
  EXPECT_EQ(control.artwork_hash(), sha("\xff\xd8\xff first"));
  EXPECT_NO_THROW(control.snapshot());
}

TEST_F(ControlObsTest, EveryHandChangeToTheArtworkHasItsText) {
  struct Row {
    std::string label;
    std::function<void(Rig&, FakeObsModel&)> change;
    std::string text;
    bool blocks_snapshot;        // otherwise the snapshot goes on without the artwork
    // The default lets a row leave this out. It is set for a changed owner, where the source no
    // longer counts as ours, and for a doubled item, where it is not clear which of the two to
    // hide.
    bool blocks_hiding = false;  // only when it is no longer ours as it stands
  };
  // The line runs between faults of the artwork itself, which cost the picture but not the rest of
  // the snapshot, and faults of the scene, a doubled item or a wrong order, which stop the
  // snapshot too.
  const std::vector<Row> rows = {
      {"moved", [](Rig& r, FakeObsModel& m) { Rig::item_in(m, r.artwork_name()).transform["positionX"] = 0.011; },
       "Положение заставки клуба изменено. Подготовьте оформление в OBS", false},
      {"without bounds",
       [](Rig& r, FakeObsModel& m) { Rig::item_in(m, r.artwork_name()).transform["boundsType"] = "OBS_BOUNDS_NONE"; },
       "Положение заставки клуба изменено. Подготовьте оформление в OBS", false},
      {"without a crop value",
       [](Rig& r, FakeObsModel& m) { Rig::item_in(m, r.artwork_name()).transform.erase("cropTop"); },
       "Положение заставки клуба изменено. Подготовьте оформление в OBS", false},
      {"another file", [](Rig& r, FakeObsModel& m) { m.input(r.artwork_name())->settings["file"] = "/tmp/x.jpg"; },
       "Заставка клуба изменена оператором. Режим Ручной", false},
      {"another owner",
       [](Rig& r, FakeObsModel& m) { m.input(r.artwork_name())->settings["velgoraControlOwner"] = "x"; },
       "Заставка клуба изменена оператором. Режим Ручной", false, true},
      {"removed from the scene",
       [](Rig& r, FakeObsModel& m) { m.remove_item("Main", Rig::item_in(m, r.artwork_name()).id); },
       "Заставка клуба удалена из сцены. Подготовьте управление снова", false},
      {"added twice", [](Rig& r, FakeObsModel& m) { m.add_item("Main", r.artwork_name()); },
       "В сцене несколько наших заставок клуба. Режим Ручной", true, true},
      {"put below the screen",
       [](Rig& r, FakeObsModel& m) {
         auto& items = m.scene("Main")->items;
         // The last item is the topmost. Swapping the last two turns camera, cards, screen,
         // artwork into camera, cards, artwork, screen, so the night screen would cover the
         // picture.
         std::iter_swap(items.end() - 1, items.end() - 2);
         (void)r;
       },
       "Поставьте нашу заставку клуба выше ночного экрана в OBS", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Rig rig;
    rig.prepare();
    ASSERT_TRUE(rig.control.prepare_artwork(rig.artwork_file("\xff\xd8\xff club")));
    // Screen and artwork are both shown before the change, so hiding the picture later is a real
    // change of state and not an empty call.
    rig.control.set("cover", true);
    rig.control.set("artwork", true);
    rig.fake.with_model([&](FakeObsModel& m) { row.change(rig, m); });
    if (row.blocks_snapshot) {
      EXPECT_FAILS_WITH(rig.control.snapshot(), OperationFailed, row.text);
    } else {
      Json shown;
      ASSERT_NO_THROW(shown = rig.control.snapshot());
      EXPECT_FALSE(rig.control.artwork_ready());
      // A snapshot that goes on without the artwork does not throw, so the reason is kept here for
      // the caller. Validating the artwork or trying to show it gives the same text as an error.
      EXPECT_EQ(rig.control.artwork_problem(), row.text);
      EXPECT_FAILS_WITH(rig.control.artwork().validate(), OperationFailed, row.text);
      EXPECT_FAILS_WITH(rig.control.set("artwork", true), OperationFailed, row.text);
    }
    // Showing the artwork above sent its own requests. Clearing the log makes the count of
    // SetSceneItemEnabled below speak for the attempt to hide and nothing else.
    rig.fake.clear_requests();
    if (!row.blocks_hiding) {
      // Hiding is never blocked by where the picture stands or what it shows.
      EXPECT_NO_THROW(rig.control.set("artwork", false));
    } else {
      EXPECT_FAILS_WITH(rig.control.set("artwork", false), OperationFailed, row.text);
      EXPECT_EQ(rig.fake.count("SetSceneItemEnabled"), 0);
    }
  }
}

// OBS writes its collection only when a source is made or removed, so an OBS
// that died comes back with the picture where it was made, before it was
// placed. After a restart the placement is made again; without one, a moved
// picture is the operator's doing and stays refused.
TEST_F(ControlObsTest, AnArtworkPlacementLostToARestartIsMadeAgainAndOnlyThen) {
  prepare();
  ASSERT_TRUE(control.prepare_artwork(artwork_file("\xff\xd8\xff club")));
  // Inside this test the lambda hides Rig's move helper. It shifts the picture by 0.011, just over
  // the tolerance, and is used once before the restart and once after it.
  const auto move = [&] {
    fake.with_model([&](FakeObsModel& m) { item_in(m, artwork_name()).transform["positionX"] = 0.011; });
  };
  move();
  EXPECT_FAILS_WITH(control.artwork().validate(), OperationFailed,
                    "Положение заставки клуба изменено. Подготовьте оформление в OBS");

  fake.close_connections();
  // The loss is noticed by probing, which may take more than one attempt. The deadline of five
  // seconds turns a loss that is never noticed into a failed assertion instead of a test that
  // hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!adapter.lost() && std::chrono::steady_clock::now() < deadline) adapter.probe(std::chrono::milliseconds(500));
  ASSERT_TRUE(adapter.lost());
  connect();
  ASSERT_EQ(adapter.restarts(), 1u);
  // The same displacement that was refused above is now repaired by validate itself, because a
  // restart has been counted since the last check. The position in the model is back at 0
  // afterwards.
  EXPECT_NO_THROW(control.artwork().validate());
  EXPECT_EQ(fake.with_model([&](FakeObsModel& m) { return item_in(m, artwork_name()).transform["positionX"]; }),
            Json(0));

  // One restart excuses one repair. No further restart has happened, so this displacement counts
  // as the operator's and is refused again.
  move();
  EXPECT_FAILS_WITH(control.artwork().validate(), OperationFailed,
                    "Положение заставки клуба изменено. Подготовьте оформление в OBS");
}

TEST_F(ControlObsTest, AttachRefusesAForeignSourceUnderTheArtworkName) {
  connect();
  fake.with_model([&](FakeObsModel& m) {
    // The owner mark is right and the kind is wrong, so the mark by itself is not enough for a
    // source to be taken over.
    m.add_input(artwork_name(), "browser_source", {{"velgoraControlOwner", owner()}});
  });
  EXPECT_FAILS_WITH(control.prepare("Main", CAMERA, MICROPHONE), OperationFailed,
                    "Источник заставки не принадлежит программе");
  // Attaching an existing artwork is part of control.prepare. When it fails, neither the control
  // binding nor the artwork's own is left, so no half-prepared state can be used.
  EXPECT_FALSE(control.binding());
  EXPECT_FALSE(control.artwork().binding());
  EXPECT_EQ(input(artwork_name()).settings, (Json{{"velgoraControlOwner", owner()}}));
}

TEST_F(ControlObsTest, AnOwnedArtworkOutsideTheSceneFailsEveryPrepareUntilAdded) {
  prepare();
  const std::string file = artwork_file("\xff\xd8\xff club");
  control.prepare_artwork(file);
  // Removes the item from the scene, not the input, so OBS still holds our source but no longer
  // shows it in "Main".
  fake.with_model([&](FakeObsModel& m) { m.remove_item("Main", item_in(m, artwork_name()).id); });
  // The second round shows that a refusal neither repairs the scene nor forgets the source: the
  // answer stays the same until the operator acts.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_FAILS_WITH(control.prepare("Main", CAMERA, MICROPHONE), OperationFailed,
                      "Заставка клуба удалена из сцены. Подготовьте управление снова");
  }
  // Configuring a new file finds it outside the scene as well.
  Rig other;
  // This rig is prepared while no artwork source exists. The source appears afterwards, so
  // prepare_artwork is the first to meet it and answers with its own text, which asks to add the
  // existing source. No second source is made under the name.
  other.prepare();
  other.fake.with_model([&](FakeObsModel& m) {
    m.add_input(other.artwork_name(), "image_source", {{"velgoraControlOwner", other.owner()}});
  });
  EXPECT_FAILS_WITH(other.control.prepare_artwork(other.artwork_file("\xff\xd8\xff x")), OperationFailed,
                    "Добавьте нашу заставку клуба в выбранную сцену как существующий источник");
  EXPECT_FAILS_WITH(other.control.artwork().validate(), OperationFailed,
                    "Заставка клуба удалена из сцены. Подготовьте управление снова");
}

TEST_F(ControlObsTest, RestoreTopMovesTheArtworkOnlyWhenItIsNotOnTop) {
  prepare();
  control.prepare_artwork(artwork_file("\xff\xd8\xff club"));
  fake.clear_requests();
  // The artwork is already the last item, so no request to move it may be sent. Calling this again
  // and again costs no changes in OBS.
  control.artwork().restore_top();
  EXPECT_EQ(fake.count("SetSceneItemIndex"), 0);
  fake.with_model([&](FakeObsModel& m) {
    auto& items = m.scene("Main")->items;
    std::rotate(items.begin(), items.end() - 1, items.end());  // the artwork to the bottom
  });
  control.artwork().restore_top();
  // The log was not cleared since the first call, so a count of 1 means no move for the picture on
  // top and a single one from the bottom, however many items it has to pass.
  EXPECT_EQ(fake.count("SetSceneItemIndex"), 1);
  EXPECT_EQ(fake.with_model([](FakeObsModel& m) { return m.scene("Main")->items.back().source; }), artwork_name());
}

}  // namespace
}  // namespace velgora::controls
