// The control session: its two files, epochs and Manual, day and night key
// by key with read-back, Auto following the game and yielding to the
// operator, the club artwork, and the control thread. OBS is the fake OBS
// over loopback; the steps run on the test's thread unless a test is about
// the thread itself.
#include "controls/control_session.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "controls/artwork_cache.hpp"
#include "fakes/game/fake_game_service.hpp"
#include "fakes/obs/fake_obs.hpp"
#include "obs/obs_adapter.hpp"
#include "obs/obs_test_util.hpp"
#include "support/game_state.hpp"
#include "support/notifications.hpp"
#include "support/obs_timings.hpp"
#include "support/temp_dir.hpp"

namespace velgora::controls {
namespace {

namespace fs = std::filesystem;
using testing::FakeInput;
using testing::FakeItem;
using testing::FakeObs;
using testing::FakeObsModel;
using testing::Notifications;
using testing::quick;

const char* const URL = "http://127.0.0.1:5000/cap/renderer/bundled/index.html";
const char* const PASSWORD = "пароль";
// The names are Cyrillic, so what the tests compare, from the bytes of both files to the lists
// sent to the operator, also covers text outside ASCII.
const std::string CAMERA = "Камера";
const std::string MICROPHONE = "Микрофон";
// Serves both as the data of a prepare and as the expected value of config() and of "sources" in
// the notification, so a member added here changes those checks too.
const Json SOURCES = {{"scene", "Main"}, {"camera", CAMERA}, {"microphone", MICROPHONE}};

// A game state document of `phase`, fresh unless `age_ms` says otherwise.
Json document(const std::string& phase, const std::string& night_mode = "closed", std::int64_t age_ms = 0,
              const std::string& game = "g1") {
  // The second time lags the first by age_ms: 20000 gives 99980000 against 100000000, which the
  // tests expect to count as stale, while 0 counts as fresh. Both are fixed numbers, unrelated to
  // the fixture's clock, which measures the silence between documents.
  return testing::GameState()
      .game(game)
      .phase(phase)
      .night_mode(night_mode)
      .times(100000000, 100000000 - age_ms)
      .json();
}

// Puts `source` into Main at the bottom, below our night screen.
void add_below(FakeObsModel& m, const std::string& source) {
  m.add_item("Main", source);
  auto& items = m.scene("Main")->items;
  // Moves the item just added from the end of the list to its front: [a, b, new] becomes [new, a,
  // b]. The front is the bottom of the scene.
  std::rotate(items.begin(), items.end() - 1, items.end());
}

// Runs a real adapter, surface and session against the fake OBS. A test calls open() for a session
// without a thread, then drives it with run(), attempt() or pass(), and reads the outcome from
// three sides: the fake's model, the requests it received, and the notifications. Tests that need
// the control thread build the session themselves.
class ControlSessionTest : public ::testing::Test {
 protected:
  // Opens no session: each test picks its own options first, and some put files into the root
  // before the session reads them.
  void SetUp() override {
    fake.with_model([](FakeObsModel& m) {
      m.add_input(CAMERA, "v4l2_input");
      m.add_item("Main", CAMERA);
      m.add_input(MICROPHONE, "pulse_input_capture");
    });
    adapter->connect(fake.port(), PASSWORD);
  }
  // Closes the session first, so that a control thread sends nothing more while the requests are
  // read. The checks see only the requests since the test's last clear_requests(), not those of
  // the whole test.
  void TearDown() override {
    if (session) session->close();
    for (const auto& r : fake.requests()) {
      // rfind with position 0 matches only at the start of the text: "RemoveInput" would give 0
      // and fail, every other beginning gives npos.
      EXPECT_EQ(r.type.rfind("Remove", 0), std::string::npos) << r.type;
      // Sources and scenes are named, never given by UUID: OBS 30 and OBS 32
      // differ on which of the two wins when a request carries both.
      if (!r.data.is_object()) continue;
      for (const auto& [key, value] : r.data.items()) {
        // The size test comes first because key.size() - 4 would wrap around for a shorter key.
        // For "sceneUuid", 9 characters, the comparison starts at 5 and finds "Uuid".
        EXPECT_FALSE(key.size() > 4 && key.compare(key.size() - 4, 4, "Uuid") == 0) << r.type << " " << key;
      }
    }
  }

  // Replaces the session with a new one on the same root, as after a restart of the program, but
  // keeps `control` and with it the binding in force. A test that wants a surface without a
  // binding resets the session, makes a new ControlObs and only then calls this, so that no
  // session outlives the ControlObs it was given.
  ControlSession& open(ControlSessionOptions options = {}) {
    if (session) session->close();
    // Destroys the old session before the new one is constructed. Assigning the new pointer alone
    // would build the second session while the first still existed.
    session.reset();
    // Overrides whatever the caller passed: without a thread the steps happen only inside run()
    // and pass(), on the test's thread.
    options.start = false;
    options.clock = [this] { return clock.load(); };
    session = std::make_unique<ControlSession>(root.path(), *control, std::ref(notes), options);
    return *session;
  }
  // Queues nothing: runs the command as the control thread would.
  void run(const std::string& action, const Json& data = Json::object()) {
    // manual() makes earlier epochs invalid, so the epoch has to be read after it; with an older
    // one execute() throws Cancelled. Exceptions pass through to the test here, unlike in
    // attempt().
    session->manual();
    session->execute(session->epoch(), action, data);
  }
  // The same through the loop's failure handling: the text the operator sees.
  std::string attempt(const std::string& action, const Json& data = Json::object()) {
    // The notes are cleared so that the text returned can only come from this command. pass() then
    // takes the queued command and turns a failure into a notification instead of throwing.
    notes.clear();
    session->command(action, data);
    session->pass();
    return notes.last_text();
  }
  void prepare() { run("prepare", SOURCES); }
  void offer(const Json& doc) {
    // Half a second passes before each document, as with a steady feed: four offers take the clock
    // from 1000.0 to 1002.0. A test that needs time to stand still calls session->offer()
    // directly.
    clock = clock.load() + 0.5;
    session->offer(doc);
  }

  template <class Change>
  auto obs(Change change) {
    // Goes straight to the fake's model and not through the adapter, which is how the tests play
    // the operator's own hand in OBS.
    return fake.with_model(change);
  }
  bool muted() {
    // The microphone must exist, since input() gives null for an unknown name. After replace_input
    // this reads the new microphone of that name.
    return obs([](FakeObsModel& m) { return m.input(MICROPHONE)->muted; });
  }
  bool shown(const std::string& source) {
    return obs([&](FakeObsModel& m) {
      for (auto& it : m.scene("Main")->items) {
        if (it.source == source) return it.enabled;
      }
      // A missing item throws instead of counting as hidden, so EXPECT_FALSE(shown(x)) also proves
      // that the item is still in the scene.
      throw std::runtime_error("no item");
    });
  }
  void show(const std::string& source, bool enabled) {
    obs([&](FakeObsModel& m) {
      for (auto& it : m.scene("Main")->items) {
        if (it.source == source) it.enabled = enabled;
      }
    });
  }
  bool grey() {
    // Takes the first filter on Main. at() throws when there is none, so this is for use after a
    // prepare.
    return obs([](FakeObsModel& m) { return m.filters.at("Main").at(0).enabled; });
  }
  // The names carry the first eight characters of the owner marker, the same for both screens;
  // only the words before it tell the night screen from the club artwork.
  std::string cover() const { return "Velgora — ночь " + adapter->owner().substr(0, 8); }
  std::string artwork() const { return "Velgora — заставка " + adapter->owner().substr(0, 8); }
  // The Set requests sent since the last clear, as type and the changed value.
  std::vector<std::string> changes() {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) {
      if (r.type == "SetInputMute") out.push_back(std::string("muted=") + (r.data["inputMuted"] ? "1" : "0"));
      if (r.type == "SetSourceFilterEnabled")
        out.push_back(std::string("grayscale=") + (r.data["filterEnabled"] ? "1" : "0"));
      if (r.type == "SetSceneItemEnabled") {
        // A visibility request carries only an item id, so the source is looked up in the scene as
        // it is now, not as it was when the request came. An item removed since then shows up as
        // "?=1" or "?=0".
        const std::string what = obs([&](FakeObsModel& m) {
          for (auto& it : m.scene("Main")->items) {
            if (it.id == r.data["sceneItemId"]) return it.source == cover() ? std::string("cover") : it.source;
          }
          return std::string("?");
        });
        // Our two screens get the key names the journal uses; any other source appears under its
        // own name, for example "Камера=0".
        out.push_back((what == artwork() ? std::string("artwork") : what) + "=" +
                      (r.data["sceneItemEnabled"] ? "1" : "0"));
      }
    }
    return out;
  }
  Json journal_file() { return Json::parse(testing::slurp(root.path() / "control-journal.json")); }
  // Opens the session with `cache` over `service`, prepares, and offers a day
  // document naming the picture at `path` until the picture is fetched and
  // bound (or ten seconds have passed); returns that document.
  Json open_with_artwork(testing::FakeGameService& service, ArtworkCache& cache, const std::string& path) {
    // The cache must outlive the session. The callers keep it in a local variable, which is
    // destroyed before the fixture's members, and so they end with session.reset().
    ControlSessionOptions options;
    options.artwork_cache = &cache;
    // Turns the path in the document into an absolute URL on the fake service, the same origin the
    // callers give the cache.
    options.resolve = [&service](const std::string& reference) -> std::optional<std::string> {
      return service.origin() + reference;
    };
    open(options);
    prepare();
    Json doc = document("day");
    doc["design"] = {{"nightImageUrl", path}};
    // The deadline runs on real time because the download does, while each round also moves the
    // session's clock by 0.5 s. Running out of time is not reported here: the caller has to assert
    // artwork_ready() itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!control->artwork_ready() && std::chrono::steady_clock::now() < deadline) {
      offer(doc);
      session->pass();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return doc;
  }

  // The order of these members matters. Each is built from those above it, and destruction runs in
  // reverse: the session goes first, then the clock and notes it uses, then the surface, the
  // adapter, the fake and last the folder.
  testing::TempDir root;
  FakeObs fake{std::string(PASSWORD)};
  std::unique_ptr<ObsAdapter> adapter =
      std::make_unique<ObsAdapter>(root.path(), URL, std::function<bool()>{}, quick());
  std::unique_ptr<ControlObs> control = std::make_unique<ControlObs>(*adapter);
  Notifications notes;
  // Seconds, moved only by the tests. It is atomic because in the tests with a control thread the
  // session's clock callback may read it while the test's thread advances it.
  std::atomic<double> clock{1000.0};
  std::unique_ptr<ControlSession> session;
};

// Files

TEST_F(ControlSessionTest, PrepareWritesTheJournalAndTheConfigurationAsOneLineEachKeysInOrder) {
  open();
  prepare();
  const std::string journal = testing::slurp(root.path() / "control-journal.json");
  EXPECT_EQ(journal.find('\n'), std::string::npos);
  // Parsed with the members in file order, since that order is what the next checks compare.
  const OrderedJson parsed = parse_ordered_json(journal);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  // No "pending" among the keys: it is there only while a change is under way, and a prepare
  // leaves none unfinished.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "binding", "baseline", "expected"}));
  EXPECT_EQ(parsed["schema"], 1);
  // Right after a prepare nothing has been changed for a night, so the state Day returns to and
  // the state expected in OBS are the same.
  EXPECT_EQ(parsed["baseline"], parsed["expected"]);
  std::vector<std::string> snapshot_keys;
  for (const auto& [key, value] : parsed["baseline"].items()) snapshot_keys.push_back(key);
  EXPECT_EQ(snapshot_keys, (std::vector<std::string>{"muted", "volume", "cover", "artwork", "camera", "cards",
                                                     "grayscale", "program"}));
  // Non-ASCII as itself.
  EXPECT_NE(journal.find("Velgora — ночь"), std::string::npos);
  EXPECT_EQ(testing::slurp(root.path() / "control-config.json"),
            R"({"scene":"Main","camera":"Камера","microphone":"Микрофон"})");
  EXPECT_FALSE(fs::exists(root.path() / "control-journal.tmp"));
  // Compares the whole notification, so a member added to it fails here as well as a changed text.
  EXPECT_EQ(
      notes.all().back(),
      (Json{{"text", "Управление подготовлено. Режим Ручной; эфир сохранён"}, {"sources", SOURCES}, {"auto", false}}));
  EXPECT_EQ(session->config(), SOURCES);
}

TEST_F(ControlSessionTest, ADamagedFileRefusesControlAndIsNeverRewritten) {
  open();
  prepare();
  // A good journal is the starting point for several rows, so that each of those differs from a
  // valid file in one respect only.
  const std::string good = testing::slurp(root.path() / "control-journal.json");
  struct Row {
    std::string label;
    std::string file;
    std::string content;
  };
  Json schema2 = Json::parse(good);
  schema2["schema"] = 2;
  Json no_baseline = Json::parse(good);
  no_baseline.erase("baseline");
  Json bad_binding = Json::parse(good);
  bad_binding["binding"]["inputs"] = "x";
  const std::vector<Row> rows = {
      {"journal of schema 2", "control-journal.json", schema2.dump()},
      {"journal not JSON", "control-journal.json", "{\"schema\":1,"},
      {"journal not an object", "control-journal.json", "[1]"},
      {"journal without a baseline", "control-journal.json", no_baseline.dump()},
      {"journal with a broken binding", "control-journal.json", bad_binding.dump()},
      {"journal not UTF-8", "control-journal.json", "{\"schema\":1,\"x\":\"\xff\"}"},
      {"configuration of schema 2", "control-config.json", R"({"schema":2,"camera":"c","microphone":"m"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Both files go, so that the row's file is the only one the next session finds and the refusal
    // can come from nothing else.
    fs::remove(root.path() / "control-journal.json");
    fs::remove(root.path() / "control-config.json");
    root.write(row.file, row.content);
    // Closed here, before the notes are cleared, to keep the text that close() sends out of the
    // check on front(). open() closes the same session a second time, and that call has to stay
    // silent.
    session->close();
    notes.clear();
    open();
    EXPECT_TRUE(session->storage_error());
    ASSERT_FALSE(notes.all().empty());
    EXPECT_EQ(notes.all().front(),
              (Json{{"text", "Файл управления повреждён. Плашки работают, управление отключено; файл сохранён"},
                    {"auto", false}}));
    // prepare is refused along with day: accepting it would write a new journal over the damaged
    // one.
    for (const auto& [action, data] : {std::pair{"prepare", SOURCES}, std::pair{"day", Json::object()}}) {
      EXPECT_EQ(attempt(action, data),
                "Файл управления повреждён и сохранён. Пользуйтесь OBS вручную; плашки доступны");
    }
    // Covers everything since the file was written: closing the old session, loading by the new
    // one and both refused commands.
    EXPECT_EQ(testing::slurp(root.path() / row.file), row.content);
  }
}

TEST_F(ControlSessionTest, AConfigurationWithMembersMissingOrNotTextsLoadsThemAsEmpty) {
  // The configuration only fills the tab's lists: what it lacks is simply
  // not remembered, and control stays available.
  const std::vector<std::pair<std::string, Json>> rows = {
      {R"({"camera":"Камера","microphone":"Микрофон"})", {{"camera", CAMERA}, {"microphone", MICROPHONE}}},
      {R"({"scene":"Main","camera":1,"microphone":"Микрофон"})", {{"scene", "Main"}, {"microphone", MICROPHONE}}},
      {R"({"scene":"Main"})", {{"scene", "Main"}}},
      {R"({"camera":null,"microphone":["m"],"scene":{}})", Json::object()},
      {R"({})", Json::object()},
  };
  for (const auto& [content, expected] : rows) {
    SCOPED_TRACE(content);
    // From the second row on, the journal of the previous row's prepare lies beside this file. It
    // is in the day state, so it does not stand in the way of the next prepare.
    root.write("control-config.json", content);
    notes.clear();
    open();
    EXPECT_FALSE(session->storage_error());
    EXPECT_EQ(session->config(), expected);
    for (const std::string& text : notes.texts()) EXPECT_EQ(text.find("повреждён"), std::string::npos) << text;
    prepare();
    EXPECT_EQ(notes.last_text(), "Управление подготовлено. Режим Ручной; эфир сохранён");
  }
}

// Night and day by command

TEST_F(ControlSessionTest, AClosedNightCoversFirstAndDayUncoversLast) {
  open();
  prepare();
  fake.clear_requests();
  run("night", {{"mode", "closed"}});
  // The screen goes up before the sound goes off, and Day takes the same two steps in reverse. The
  // colour filter is already off and is not sent again.
  EXPECT_EQ(changes(), (std::vector<std::string>{"cover=1", "muted=1"}));
  EXPECT_EQ(notes.last_text(), "OBS подтвердил ночь");
  EXPECT_TRUE(muted());
  EXPECT_TRUE(shown(cover()));
  // While a night lasts the two snapshots differ: "expected" is what the session left in OBS,
  // "baseline" is what Day has to bring back.
  EXPECT_EQ(journal_file()["expected"]["muted"], true);
  EXPECT_EQ(journal_file()["baseline"]["muted"], false);

  fake.clear_requests();
  run("day");
  EXPECT_EQ(changes(), (std::vector<std::string>{"muted=0", "cover=0"}));
  EXPECT_EQ(notes.last_text(), "OBS подтвердил день");
  EXPECT_EQ(journal_file()["expected"], journal_file()["baseline"]);
}

TEST_F(ControlSessionTest, AnOpenNightMutesThenGreysAndShowsNoScreen) {
  open();
  prepare();
  fake.clear_requests();
  run("night", {{"mode", "open"}});
  EXPECT_EQ(changes(), (std::vector<std::string>{"muted=1", "grayscale=1"}));
  // The screen's item is in the scene and hidden; shown() would throw if it were missing.
  EXPECT_FALSE(shown(cover()));
}

TEST_F(ControlSessionTest, DayKeepsWhatTheOperatorChangedDuringANightAndNamesIt) {
  open();
  prepare();
  run("night", {{"mode", "closed"}});
  // OBS now says false where the journal expects true. Day takes that difference as the operator's
  // change, so it sends no SetInputMute, lowers the screen alone and names the microphone.
  obs([](FakeObsModel& m) { m.input(MICROPHONE)->muted = false; });
  fake.clear_requests();
  run("day");
  EXPECT_EQ(changes(), (std::vector<std::string>{"cover=0"}));
  EXPECT_EQ(notes.last_text(), "Изменения OBS сохранены: микрофон");
  EXPECT_EQ(journal_file()["expected"], journal_file()["baseline"]);
}

TEST_F(ControlSessionTest, NightAgainTakesTheOperatorsChangeIntoTheDay) {
  open();
  prepare();
  run("night", {{"mode", "closed"}});
  // The closed night expects the filter off and now finds it on. The second night moves the found
  // value into the baseline, false to true, and switches the filter off again; Day then restores
  // true, which leaves the picture grey.
  obs([](FakeObsModel& m) { m.filters.at("Main").at(0).enabled = true; });
  run("night", {{"mode", "closed"}});
  EXPECT_FALSE(grey());  // a closed night leaves the colour alone: off
  EXPECT_EQ(journal_file()["baseline"]["grayscale"], true);
  run("day");
  EXPECT_TRUE(grey());
  EXPECT_FALSE(muted());
}

TEST_F(ControlSessionTest, ANightIsRefusedWhileAnotherSceneIsOnAir) {
  open();
  prepare();
  obs([](FakeObsModel& m) { m.program_scene = "Игра"; });
  fake.clear_requests();
  EXPECT_EQ(attempt("night"), "В эфире другая сцена. Ночь не включена; эфир сохранён");
  EXPECT_TRUE(changes().empty());
  // Day by command still restores with another scene on air.
  obs([](FakeObsModel& m) { m.program_scene = "Main"; });
  // A night without a mode raises the screen as a closed one does; several tests below rely on
  // that.
  run("night");
  obs([](FakeObsModel& m) { m.program_scene = "Игра"; });
  run("day");
  EXPECT_FALSE(muted());
}

TEST_F(ControlSessionTest, AChangeObsDoesNotCarryOutStopsWithTheReadBackRecorded) {
  open();
  prepare();
  // The fake does not carry the request out, so the read-back still says unmuted. The screen went
  // up before that, which is why the journal ends with cover true and muted false: what OBS really
  // shows, not what was asked for.
  fake.add_fault({"SetInputMute", testing::FaultAction::Ignored});
  EXPECT_EQ(attempt("night"), "OBS не подтвердил действие. Режим Ручной");
  EXPECT_EQ(journal_file()["expected"]["muted"], false);
  EXPECT_EQ(journal_file()["expected"]["cover"], true);
}

TEST_F(ControlSessionTest, MuteBecomesTheDayValue) {
  open();
  prepare();
  EXPECT_EQ(attempt("mute", {{"muted", true}}), "Микрофон отключён вручную");
  // The night finds the microphone already muted and Day returns to the baseline. Only because the
  // mute command also wrote the baseline does the microphone stay off afterwards.
  run("night");
  run("day");
  EXPECT_TRUE(muted());
  EXPECT_EQ(attempt("mute", {{"muted", false}}), "Микрофон включён вручную");
  EXPECT_FALSE(muted());
}

TEST_F(ControlSessionTest, CommandsNeedAPrepareAndAKnownAction) {
  open();
  for (const char* action : {"night", "day", "mute", "auto"}) {
    EXPECT_EQ(attempt(action), "Сначала выберите камеру и микрофон и подготовьте управление") << action;
  }
  // An unknown action gets its own text even before a prepare, so it is recognised before the
  // question whether control is prepared.
  EXPECT_EQ(attempt("reboot"), "Неизвестное действие");
}

// Restarts

TEST_F(ControlSessionTest, ANightSurvivesARestartAndOnlyItsOwnSourcesMayBePrepared) {
  open();
  prepare();
  run("night");
  // The program starts again: a new adapter and surface on the same files.
  session->close();
  session.reset();
  // The new surface has no binding, so everything known about the night now comes from the
  // journal. The adapter and its connection stay the same.
  control = std::make_unique<ControlObs>(*adapter);
  open();
  // The second camera really exists in the scene, so the refusal below can only be due to the
  // unfinished night.
  obs([](FakeObsModel& m) {
    m.add_input("Вторая", "v4l2_input");
    add_below(m, "Вторая");
  });
  EXPECT_EQ(attempt("prepare", {{"scene", "Main"}, {"camera", "Вторая"}, {"microphone", MICROPHONE}}),
            "Сначала верните день для прежних камеры и микрофона");
  const std::string before = testing::slurp(root.path() / "control-journal.json");
  prepare();
  // Preparing the same sources during a night must not take a new baseline: it would record the
  // muted microphone as the day state, and Day would then leave it off.
  EXPECT_EQ(testing::slurp(root.path() / "control-journal.json"), before);
  run("day");
  EXPECT_FALSE(muted());
  EXPECT_FALSE(shown(cover()));
}

TEST_F(ControlSessionTest, TheSameNamesOnACameraMadeAnewAreRefusedDuringANight) {
  open();
  prepare();
  run("night");
  const std::string before = testing::slurp(root.path() / "control-journal.json");
  // The new camera has the old name and a place in the scene but another UUID, and the journal
  // binds inputs by UUID. Comparing names alone would accept it.
  obs([](FakeObsModel& m) {
    m.replace_input(CAMERA);
    add_below(m, CAMERA);
  });
  const auto bound = control->binding();
  EXPECT_EQ(attempt("prepare", SOURCES), "Сначала верните день для прежних камеры и микрофона");
  EXPECT_EQ(testing::slurp(root.path() / "control-journal.json"), before);
  // The refused prepare leaves the binding the night was made on.
  EXPECT_EQ(control->binding(), bound);
}

TEST_F(ControlSessionTest, AChangeCutShortBeforeItsReadBackIsStillKnownAsOurs) {
  open();
  prepare();
  // OBS mutes, then the answer is lost and the program stops.
  fake.add_hook({"SetInputMute", 1, testing::HookTime::After, {}, 600});
  attempt("night");
  EXPECT_TRUE(muted());
  session->close();
  session.reset();
  control = std::make_unique<ControlObs>(*adapter);
  open();
  // This prepare settles the pending change: OBS holds the value the session was setting, so the
  // mute counts as ours and the baseline stays unmuted. Taken for the operator's change, it would
  // survive Day.
  prepare();  // the same sources: the night's journal is kept
  EXPECT_EQ(journal_file()["baseline"]["muted"], false);
  EXPECT_FALSE(journal_file().contains("pending"));
  run("day");
  EXPECT_FALSE(muted());
  EXPECT_FALSE(shown(cover()));
  EXPECT_EQ(notes.last_text(), "OBS подтвердил день");
}

// A prepare that fails part way

// Every step of a prepare that can fail once the surface has bound the new
// sources: the session must be left as it was, never bound without the
// journal that belongs to the binding.
struct PrepareFault {
  // Used for SCOPED_TRACE, so that a failure names its row.
  std::string label;
  // Arranges the fault for a prepare of `camera`.
  std::function<void(testing::FakeObs&, const std::string& camera)> arrange;
};

bool is_cards(FakeObsModel& m, const std::string& source) {
  // Recognises the cards by the kind of input, not by name. A name without an input gives false.
  const FakeInput* input = m.input(source);
  return input && input->kind == "browser_source";
}

// Puts back what a fault took: the camera and the cards' item, at the bottom.
void mend(FakeObsModel& m, const std::string& camera) {
  // Does nothing for what is still in place, so it can be called after every row, whichever fault
  // was arranged.
  if (!m.input(camera)) {
    m.add_input(camera, "v4l2_input");
    add_below(m, camera);
  }
  const auto& items = m.scene("Main")->items;
  // Only when no cards item is left does every browser source get one again; otherwise the scene
  // would end up with a second copy.
  if (std::none_of(items.begin(), items.end(), [&](const FakeItem& it) { return is_cards(m, it.source); })) {
    std::vector<std::string> names;
    for (const FakeInput& input : m.inputs) {
      if (input.kind == "browser_source") names.push_back(input.name);
    }
    for (const std::string& name : names) add_below(m, name);
  }
}

// Each fault has to be used up by the one prepare it is arranged for, since the tests go on to
// expect working commands. Three rows strike at GetInputVolume, which the snapshot reads after the
// binding; the last strikes earlier, at the input list.
std::vector<PrepareFault> prepare_faults() {
  using testing::FaultAction;
  return {
      {"OBS refuses a read of the first snapshot",
       [](testing::FakeObs& f, const std::string&) {
         f.add_fault({"GetInputVolume", FaultAction::Fail, 600});
       }},
      {"the cards have no item in the scene when the snapshot looks",
       [](testing::FakeObs& f, const std::string&) {
         // The item is there while the surface binds and disappears just before the volume is
         // read, so the failure falls between the binding and the first journal.
         f.add_hook({"GetInputVolume", 1, testing::HookTime::Before,
                     [](FakeObsModel& m) {
                       for (auto& it : m.scene("Main")->items) {
                         if (is_cards(m, it.source)) {
                           // The loop ends with the removal: its iterators do not survive a change
                           // to the list it walks.
                           m.remove_item("Main", it.id);
                           return;
                         }
                       }
                     },
                     std::nullopt});
       }},
      {"the answer never comes",
       [](testing::FakeObs& f, const std::string&) {
         f.add_fault({"GetInputVolume", FaultAction::Drop});
       }},
      {"the chosen camera is gone before the surface binds",
       [](testing::FakeObs& f, const std::string& camera) {
         // The camera is captured by value because the hook runs later, during the prepare, when
         // this function has already returned.
         f.add_hook({"GetInputList", 1, testing::HookTime::Before,
                     [camera](FakeObsModel& m) { m.remove_input(camera); }, std::nullopt});
       }},
  };
}

TEST_F(ControlSessionTest, AFirstPrepareThatFailsPartWayLeavesControlUnprepared) {
  for (const auto& row : prepare_faults()) {
    SCOPED_TRACE(row.label);
    // The session goes before the surface is replaced, and the new surface starts without a
    // binding, so each row is a first prepare.
    session.reset();
    fs::remove(root.path() / "control-journal.json");
    control = std::make_unique<ControlObs>(*adapter);
    open();
    row.arrange(fake, CAMERA);
    const std::string failed = attempt("prepare", SOURCES);
    EXPECT_NE(failed, "Управление подготовлено. Режим Ручной; эфир сохранён");
    // The three checks belong together: the binding in the surface, the journal in memory and the
    // journal on disk. If the binding alone were left behind, a night could start with no record
    // of the state to return to.
    EXPECT_FALSE(control->binding());
    EXPECT_FALSE(session->journal());
    EXPECT_FALSE(fs::exists(root.path() / "control-journal.json"));
    // A dropped answer can cost the connection. The commands that follow must be refused for want
    // of a prepare, not for want of OBS.
    if (!adapter->connected()) adapter->connect(fake.port(), PASSWORD);
    fake.clear_requests();
    for (const char* action : {"night", "day", "mute", "auto"}) {
      EXPECT_EQ(attempt(action), "Сначала выберите камеру и микрофон и подготовьте управление") << action;
    }
    EXPECT_TRUE(changes().empty());
    obs([](FakeObsModel& m) { mend(m, CAMERA); });
  }
}

TEST_F(ControlSessionTest, APrepareThatFailsPartWayKeepsTheBindingAndJournalInForce) {
  open();
  prepare();
  obs([](FakeObsModel& m) {
    m.add_input("Вторая", "v4l2_input");
    add_below(m, "Вторая");
  });
  const Json other = {{"scene", "Main"}, {"camera", "Вторая"}, {"microphone", MICROPHONE}};
  for (const auto& row : prepare_faults()) {
    SCOPED_TRACE(row.label);
    // Copies taken before the fault, to show that the failed prepare of the other camera changed
    // nothing in the surface, in the session or on disk.
    const auto bound = control->binding();
    const auto journal = session->journal();
    const std::string file = testing::slurp(root.path() / "control-journal.json");
    row.arrange(fake, "Вторая");
    EXPECT_NE(attempt("prepare", other), "Управление подготовлено. Режим Ручной; эфир сохранён");
    EXPECT_EQ(control->binding(), bound);
    EXPECT_EQ(session->journal(), journal);
    EXPECT_EQ(testing::slurp(root.path() / "control-journal.json"), file);
    if (!adapter->connected()) adapter->connect(fake.port(), PASSWORD);
    obs([](FakeObsModel& m) { mend(m, "Вторая"); });
    // The sources in force still work.
    EXPECT_EQ(attempt("night"), "OBS подтвердил ночь");
    EXPECT_TRUE(muted());
    EXPECT_EQ(attempt("day"), "OBS подтвердил день");
    EXPECT_FALSE(muted());
  }
}

// A night whose sources were made anew in OBS

TEST_F(ControlSessionTest, DayEndsANightWhoseSourcesWereMadeAnewAndTheNewOnesCanThenBePrepared) {
  struct Row {
    std::string label;
    bool microphone_too;  // the microphone replaced as well (the old one gone)
    bool restart;         // the program started again in between
    std::string day_text;
  };
  const std::vector<Row> rows = {
      {"camera made anew", false, false, "OBS подтвердил день"},
      {"camera made anew, after a restart", false, true, "OBS подтвердил день"},
      {"camera and microphone made anew", true, false,
       "Прежние камера или микрофон заменены в OBS. Не возвращено: микрофон"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    session.reset();
    fs::remove(root.path() / "control-journal.json");
    control = std::make_unique<ControlObs>(*adapter);
    open();
    // The rows share one fake, so the microphone is set to unmuted again; the baseline then holds
    // false, whatever the row before left.
    obs([](FakeObsModel& m) { m.input(MICROPHONE)->muted = false; });
    prepare();
    // Goes through both kinds of night, so that the mute, the colour and the screen have all been
    // in use before the sources are replaced.
    run("night", {{"mode", "open"}});
    run("night", {{"mode", "closed"}});
    ASSERT_TRUE(muted());
    ASSERT_TRUE(shown(cover()));
    obs([&](FakeObsModel& m) {
      m.replace_input(CAMERA);
      add_below(m, CAMERA);
      // A replaced microphone is another input under the old name. Day must not unmute it, since
      // its state was never recorded, and has to name it as not returned.
      if (row.microphone_too) m.replace_input(MICROPHONE);
    });
    if (row.restart) {
      session->close();
      session.reset();
      control = std::make_unique<ControlObs>(*adapter);
      open();
    }
    // Shows the position the operator is in: the new sources are refused until the night is ended,
    // so Day has to work without a successful prepare. After a restart it has nothing but the
    // journal to go by.
    EXPECT_EQ(attempt("prepare", SOURCES), "Сначала верните день для прежних камеры и микрофона");
    fake.clear_requests();
    EXPECT_EQ(attempt("day"), row.day_text);
    EXPECT_FALSE(shown(cover()));
    EXPECT_FALSE(grey());
    if (!row.microphone_too) {
      EXPECT_FALSE(muted());
    }
    // Nothing was made, and the new microphone was never touched.
    for (const auto& r : fake.requests()) {
      EXPECT_EQ(r.type.rfind("Create", 0), std::string::npos) << r.type;
      if (row.microphone_too) {
        EXPECT_NE(r.type, "SetInputMute");
      }
    }
    const Json journal = journal_file();
    // Equal values mean that the night is over in the journal, and this is what lets the next
    // prepare through. It holds even for the microphone that could not be returned.
    for (const char* key : {"muted", "cover", "grayscale"})
      EXPECT_EQ(journal["baseline"][key], journal["expected"][key]);
    // The new sources start a journal of their own.
    EXPECT_EQ(attempt("prepare", SOURCES), "Управление подготовлено. Режим Ручной; эфир сохранён");
    // The journal must now name the new camera's UUID; the old one would have the next prepare
    // refused again.
    const std::string uuid = obs([](FakeObsModel& m) { return m.input(CAMERA)->uuid; });
    EXPECT_EQ(journal_file()["binding"]["inputs"][CAMERA], uuid);
    EXPECT_EQ(attempt("night"), "OBS подтвердил ночь");
    EXPECT_EQ(attempt("day"), "OBS подтвердил день");
    EXPECT_FALSE(shown(cover()));
  }
}

TEST_F(ControlSessionTest, DayOnAReplacedNightKeepsWhatTheOperatorChangedAndSkipsWhatIsGone) {
  open();
  prepare();
  run("night", {{"mode", "open"}});
  ASSERT_TRUE(grey());
  obs([&](FakeObsModel& m) {
    m.replace_input(CAMERA);
    add_below(m, CAMERA);
    // Only the camera is replaced here. The microphone is still the recorded one, so its change is
    // reported as the operator's and not as a source that is gone.
    m.input(MICROPHONE)->muted = false;  // the operator's hand
  });
  EXPECT_EQ(attempt("prepare", SOURCES), "Сначала верните день для прежних камеры и микрофона");
  EXPECT_EQ(attempt("day"), "Изменения OBS сохранены: микрофон");
  EXPECT_FALSE(grey());
  EXPECT_FALSE(muted());
  EXPECT_EQ(journal_file()["baseline"]["muted"], false);
}

// Game data and Auto

TEST_F(ControlSessionTest, FreshnessIsReportedFirstAndThenOnlyWhenItChanges) {
  open();
  offer(document("day"));
  offer(document("day"));
  // Five documents give three texts: fresh, then nothing for the second fresh one, stale for the
  // one 20 s old, nothing for the empty one because the data is already stale, and fresh again.
  offer(document("day", "closed", 20000));
  offer(Json());
  offer(document("night"));
  std::vector<std::string> game_texts;
  for (const Json& n : notes.all()) {
    if (n.contains("gameText")) game_texts.push_back(n["gameText"]);
  }
  EXPECT_EQ(game_texts, (std::vector<std::string>{
                            "Свежие данные игры получены",
                            "Нет свежих данных игры. Авто недоступно; выбор источников и ручное управление доступны",
                            "Свежие данные игры получены"}));
}

TEST_F(ControlSessionTest, AutoIsRefusedWithoutFreshDataAnotherSceneOrAChangedObs) {
  open();
  prepare();
  EXPECT_EQ(attempt("auto"), "Дождитесь свежих данных игры; Авто не включено");
  offer(document("day"));
  // The document itself was fresh, but it came at 1000.5 and the clock now says 1008.0: 7.5 s of
  // silence is already too long for Auto.
  clock = clock.load() + 7.5;
  EXPECT_EQ(attempt("auto"), "Дождитесь свежих данных игры; Авто не включено");
  offer(document("day"));
  obs([](FakeObsModel& m) { m.program_scene = "Игра"; });
  EXPECT_EQ(attempt("auto"), "В эфире другая сцена. Выберите подготовленный стол в OBS; Авто выключено");
  // Each obstacle is removed before the next one is set up, so each text can have only one cause.
  // The muted microphone comes last and is left as it is.
  obs([](FakeObsModel& m) { m.program_scene = "Main"; });
  obs([](FakeObsModel& m) { m.input(MICROPHONE)->muted = true; });
  EXPECT_EQ(attempt("auto"), "Настройки изменены в OBS. Подготовьте управление перед Авто");
  EXPECT_FALSE(session->auto_on());
}

TEST_F(ControlSessionTest, AutoFollowsTheGameAndYieldsToTheOperator) {
  open();
  prepare();
  offer(document("day"));
  notes.clear();
  fake.clear_requests();
  // command() and pass() are called directly because all the texts matter here, not only the last:
  // the switch to manual that a command brings, Auto going on, and the first step, which the same
  // pass takes.
  session->command("auto", {{"mode", "game"}});
  session->pass();
  EXPECT_TRUE(session->auto_on());
  EXPECT_EQ(notes.texts(), (std::vector<std::string>{"Ручной режим", "Авто включено: следуем дню и ночи игры",
                                                     "OBS подтвердил день"}));
  // OBS is already in the day state, so the day is confirmed by reading alone, without a single
  // Set request.
  EXPECT_TRUE(changes().empty());

  offer(document("night", "closed"));
  fake.clear_requests();
  session->pass();
  EXPECT_EQ(changes(), (std::vector<std::string>{"cover=1", "muted=1"}));
  EXPECT_EQ(notes.all().back(), (Json{{"text", "OBS подтвердил ночь"}, {"auto", true}}));

  // The game switches to an open night: muted stays, grey, then the screen goes.
  offer(document("night", "open"));
  fake.clear_requests();
  session->pass();
  // The picture turns grey before the screen goes, so the camera is never on air in colour during
  // the night. The mute already holds and is not sent again.
  EXPECT_EQ(changes(), (std::vector<std::string>{"grayscale=1", "cover=0"}));

  // Nothing new from the game: nothing is done again.
  offer(document("night", "open"));
  fake.clear_requests();
  session->pass();
  EXPECT_TRUE(changes().empty());

  // The operator shows or hides the cards: Auto gives way and changes nothing.
  show(adapter->input_name(), !shown(adapter->input_name()));
  fake.clear_requests();
  // The new phase gives Auto something to do, which makes the empty list of changes meaningful:
  // the operator's change is noticed before the first request, and the night stays as it was.
  offer(document("day"));
  session->pass();
  EXPECT_TRUE(changes().empty());
  EXPECT_FALSE(session->auto_on());
  EXPECT_EQ(notes.last_text(), "Оператор изменил OBS. Автоматика уступила управление");
  EXPECT_TRUE(muted());
}

TEST_F(ControlSessionTest, StaleDataEndsAutoAndKeepsTheNight) {
  open();
  prepare();
  offer(document("night"));
  session->command("auto");
  session->pass();
  ASSERT_TRUE(muted());
  offer(document("night", "closed", 20000));
  // Auto is off as soon as the stale document is offered, before any pass. The pass below only
  // shows that no day is applied afterwards.
  EXPECT_FALSE(session->auto_on());
  EXPECT_EQ(notes.texts().back(), "Данные игры устарели. Авто выключено; текущая ночь сохранена");
  session->pass();
  EXPECT_TRUE(muted());
  EXPECT_TRUE(shown(cover()));

  // Silence from the game service ends Auto in the loop as well.
  offer(document("night"));
  session->command("auto");
  session->pass();
  ASSERT_TRUE(session->auto_on());
  // No document arrives this time, so only the loop can notice: 8 s of silence end Auto in pass(),
  // with a text of its own.
  clock = clock.load() + 8;
  session->pass();
  EXPECT_FALSE(session->auto_on());
  EXPECT_EQ(notes.last_text(), "Данные игры устарели. Ручной режим; звук и ночь сохранены");
  EXPECT_TRUE(muted());
}

TEST_F(ControlSessionTest, AnyOperatorActionCancelsWorkInFlight) {
  open();
  prepare();
  // Kept from before manual(), which makes it out of date. execute() has to notice that before it
  // touches OBS.
  const std::int64_t night_epoch = session->epoch();
  session->manual("Выбор источника изменён. Подготовьте управление заново");
  EXPECT_THROW(session->execute(night_epoch, "night", Json::object()), Cancelled);
  EXPECT_FALSE(muted());
  // A night cancelled between its keys keeps what it already changed.
  fake.after("SetSceneItemEnabled", [&](FakeObsModel&) { session->manual(); });
  // The epoch is valid at the start. The hook calls manual() once the screen is up, and the check
  // before the next key throws: the screen stays, the microphone is not muted, and the journal
  // records the screen as ours so that Day can lower it.
  EXPECT_THROW(session->execute(session->epoch(), "night", Json::object()), Cancelled);
  EXPECT_TRUE(shown(cover()));
  EXPECT_FALSE(muted());
  EXPECT_EQ(journal_file()["expected"]["cover"], true);
}

TEST_F(ControlSessionTest, AnAutoStepCutShortIsAppliedAgainWhenThePhaseFlipsBack) {
  open();
  prepare();
  offer(document("day"));
  session->command("auto");
  session->pass();
  ASSERT_TRUE(session->auto_on());
  // The game goes to night, and back to day while the night is being applied.
  offer(document("night"));
  fake.after("SetSceneItemEnabled", [&](FakeObsModel&) { session->offer(document("day")); });
  // The night is cut off after its first key. A new phase ends only the step under way, not Auto
  // itself.
  session->pass();
  ASSERT_TRUE(shown(cover()));
  ASSERT_TRUE(session->auto_on());
  // Day was the last phase applied in full and is the wanted one again. A session that compared
  // only those two would see nothing to do and leave the screen up.
  session->pass();
  EXPECT_FALSE(shown(cover()));
  EXPECT_FALSE(muted());
  EXPECT_EQ(notes.last_text(), "OBS подтвердил день");
}

TEST_F(ControlSessionTest, ANightThatComesBackDuringTheDaysApplicationIsAppliedAgain) {
  open();
  prepare();
  offer(document("night"));
  session->command("auto");
  session->pass();
  ASSERT_TRUE(muted());
  // Day comes, and the game flips back to night while the day is applied.
  offer(document("day"));
  // Day unmutes before it lowers the screen, so the night returns between the two: the microphone
  // is on while the screen is still up. The next pass has to mute again, although night was also
  // the last phase completed.
  fake.after("SetInputMute", [&](FakeObsModel&) { session->offer(document("night")); });
  session->pass();
  ASSERT_FALSE(muted());
  session->pass();
  EXPECT_TRUE(muted());
  EXPECT_TRUE(shown(cover()));
  EXPECT_EQ(notes.last_text(), "OBS подтвердил ночь");
}

TEST_F(ControlSessionTest, AHandChangeDuringAnAutoApplicationEndsAutoBeforeTheNextKey) {
  open();
  prepare();
  offer(document("day"));
  session->command("auto");
  session->pass();
  offer(document("night"));
  // The operator hides the camera right after the night screen went up.
  fake.after("SetSceneItemEnabled", [&](FakeObsModel& m) {
    // Runs inside the fake, after it has raised the screen and before the session sends the mute,
    // so the change falls between two keys of the same step.
    for (auto& it : m.scene("Main")->items) {
      if (it.source == CAMERA) it.enabled = false;
    }
  });
  fake.clear_requests();
  session->pass();
  // The mute is missing: OBS is compared with the expected state before each key, and the hidden
  // camera stops the step there.
  EXPECT_EQ(changes(), (std::vector<std::string>{"cover=1"}));
  EXPECT_FALSE(session->auto_on());
  EXPECT_EQ(notes.last_text(), "Оператор изменил OBS. Режим Ручной");
  fake.clear_requests();
  session->pass();
  EXPECT_TRUE(changes().empty());
  EXPECT_FALSE(muted());
}

TEST_F(ControlSessionTest, OfferManualAndCommandNeverWaitForObs) {
  open();
  prepare();
  std::promise<void> held;
  std::thread holder([&] {
    // Holds the adapter's lock for two seconds, as a slow request would. Any of the three calls
    // that waited for it would go far past the 500 ms allowed below.
    std::lock_guard guard(adapter->lock());
    held.set_value();
    std::this_thread::sleep_for(std::chrono::seconds(2));
  });
  // Without this wait the calls could run before the other thread has the lock, and the test would
  // prove nothing.
  held.get_future().wait();
  const auto began = std::chrono::steady_clock::now();
  session->offer(document("night"));
  session->manual();
  session->command("night");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
  holder.join();
}

// Discovery

TEST_F(ControlSessionTest, DiscoveryListsCamerasAndMicrophonesWithoutOurOwnSources) {
  open();
  prepare();
  obs([](FakeObsModel& m) {
    m.add_input("Гость", "ffmpeg_source");
    m.add_item("Main", "Гость");
  });
  notes.clear();
  run("discover", {{"scene", "Main"}});
  const Json last = notes.all().back();
  EXPECT_EQ(last["text"], "Выберите камеру и микрофон. Эфир не изменён");
  // The guest's source has both picture and sound and is in both lists. The prepare above put our
  // own sources into OBS, and none of them may appear.
  EXPECT_EQ(last["cameras"], (Json{CAMERA, "Гость"}));
  EXPECT_EQ(last["microphones"], (Json{MICROPHONE, "Гость"}));
  EXPECT_EQ(last["auto"], false);
}

TEST_F(ControlSessionTest, ALostConnectionEndsDiscoveryRatherThanShorteningIt) {
  open();
  // The connection closes while the sources are being asked about their sound. Read as "this
  // source has no sound", the failure would give a shorter list that looks complete.
  fake.add_fault({"GetInputMute", testing::FaultAction::Close});
  EXPECT_EQ(attempt("discover", {{"scene", "Main"}}), "OBS недоступен. Ручной режим; подключитесь заново");
  for (const Json& n : notes.all()) EXPECT_FALSE(n.contains("cameras"));
}

// The club artwork

TEST_F(ControlSessionTest, TheGamesNightPictureIsFetchedShownAtNightAndLeftOutWhenNoLongerNamed) {
  testing::FakeGameService service;
  service.start();
  const std::string picture = std::string("\xFF\xD8\xFF", 3).append(5000, 'p');
  const std::string path = service.add_cover(picture);
  ArtworkCache cache(root.path(), service.origin(), {});
  Json doc = open_with_artwork(service, cache, path);
  ASSERT_TRUE(control->artwork_ready());
  EXPECT_EQ(journal_file()["baseline"]["artwork"], false);
  EXPECT_FALSE(shown(artwork()));

  fake.clear_requests();
  run("night");
  // The club artwork comes last, when the plain night screen already covers the camera, so a
  // failure with the picture would not leave the table in view.
  EXPECT_EQ(changes(), (std::vector<std::string>{"cover=1", "muted=1", "artwork=1"}));
  // The game stops naming a picture: it is not used for the next night, but
  // nothing is hidden at once.
  doc["design"] = Json::object();
  offer(doc);
  session->pass();
  EXPECT_FALSE(control->artwork_ready());
  EXPECT_TRUE(shown(artwork()));
  run("day");
  EXPECT_FALSE(shown(artwork()));
  // By now the picture is not ready, so the second night uses the plain screen alone, although the
  // artwork's item is still in the scene.
  run("night");
  EXPECT_FALSE(shown(artwork()));
  // The session holds the cache and closes it: it goes first.
  session.reset();
}

TEST_F(ControlSessionTest, APrepareAfterTheClubArtworkWasLostInObsBindsThePictureAgain) {
  testing::FakeGameService service;
  service.start();
  const std::string picture = std::string("\xFF\xD8\xFF", 3).append(5000, 'p');
  const std::string path = service.add_cover(picture);
  ArtworkCache cache(root.path(), service.origin(), {});
  Json doc = open_with_artwork(service, cache, path);
  ASSERT_TRUE(control->artwork_ready());
  // OBS was started again without the program's objects (a crash, another
  // scene collection): the operator prepares again, and the game still names
  // the same picture.
  obs([&](FakeObsModel& m) { m.remove_input(artwork()); });
  prepare();
  offer(doc);
  // One pass is enough, as the file is already in the cache. The document names the same picture
  // as before, so a session that reacted only to a new name would leave it unbound.
  session->pass();
  EXPECT_TRUE(control->artwork_ready()) << "the picture the game names was not bound again";
  fake.clear_requests();
  run("night");
  EXPECT_EQ(changes(), (std::vector<std::string>{"cover=1", "muted=1", "artwork=1"}));
  session.reset();
}

TEST_F(ControlSessionTest, AClubArtworkThatCannotBeAppliedIsRetriedAfterAPause) {
  testing::FakeGameService service;
  service.start();
  const std::string path = service.add_cover(std::string("\xFF\xD8\xFF", 3).append(3000, 'q'));
  ArtworkCache cache(root.path(), service.origin(), {});
  ControlSessionOptions options;
  options.artwork_cache = &cache;
  options.resolve = [&](const std::string& reference) -> std::optional<std::string> {
    return service.origin() + reference;
  };
  open(options);
  prepare();
  // Someone else's source under the club artwork's name.
  obs([&](FakeObsModel& m) { m.add_input(artwork(), "browser_source"); });
  Json doc = document("day");
  doc["design"] = {{"nightImageUrl", path}};
  const std::string refused = "Источник заставки не принадлежит программе";
  const auto count = [&] {
    const auto texts = notes.texts();
    return std::count(texts.begin(), texts.end(), refused);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count() == 0 && std::chrono::steady_clock::now() < deadline) {
    // Offered directly, not through offer(), so the session's clock stands still: however long the
    // download takes, the pause before a retry cannot run out inside this loop.
    session->offer(doc);
    session->pass();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(count(), 1);
  // Five passes of 0.5 s make 2.5 s, too early for another attempt. The 15 s added afterwards
  // bring it to 17.5 s, and the refusal appears a second time.
  for (int i = 0; i < 5; ++i) {
    clock = clock.load() + 0.5;
    session->pass();
  }
  EXPECT_EQ(count(), 1);
  clock = clock.load() + 15;
  session->pass();
  EXPECT_EQ(count(), 2);
  session.reset();
}

TEST_F(ControlSessionTest, AClubPictureThatCannotBeUsedIsShownOnceForEachReasonAndAutoGoesOn) {
  testing::FakeGameService service;
  service.start();
  const std::string path = service.add_cover(std::string("\xFF\xD8\xFF", 3).append(4000, 'r'));
  ArtworkCache cache(root.path(), service.origin(), {});
  Json doc = open_with_artwork(service, cache, path);
  ASSERT_TRUE(control->artwork_ready());
  run("auto");
  session->pass();
  ASSERT_TRUE(session->auto_on());

  const std::string moved = "Положение заставки клуба изменено. Подготовьте оформление в OBS";
  const std::string changed = "Заставка клуба изменена оператором. Режим Ручной";
  const auto shown_with_auto = [&](const std::string& text) {
    int count = 0;
    for (const Json& n : notes.all()) {
      // A notification without a text gives null here and is skipped. For those that match, the
      // Auto flag is checked as well as the count.
      if (n.value("text", Json()) != Json(text)) continue;
      ++count;
      EXPECT_EQ(n["auto"], true);
    }
    return count;
  };
  // A document goes with each pass to keep the game data fresh; otherwise Auto could end for want
  // of data and hide what is tested here.
  const auto passes = [&](int n) {
    for (int i = 0; i < n; ++i) {
      offer(doc);
      session->pass();
    }
  };
  // The reference points into the fake's model and is meant for use within the same obs() call
  // only.
  const auto artwork_item = [&](FakeObsModel& m) -> testing::FakeItem& {
    for (auto& it : m.scene("Main")->items) {
      if (it.source == artwork()) return it;
    }
    throw std::runtime_error("no artwork item");
  };
  notes.clear();
  obs([&](FakeObsModel& m) { artwork_item(m).transform["cropTop"] = 7; });
  passes(4);
  EXPECT_EQ(shown_with_auto(moved), 1);
  EXPECT_TRUE(session->auto_on());
  EXPECT_FALSE(control->artwork_ready());

  // The crop is still changed, so the picture now has two faults. The new reason is shown once,
  // and the count of the old one stays at 1, since the notes are not cleared in between.
  obs([&](FakeObsModel& m) { m.input(artwork())->settings["file"] = "/tmp/x.jpg"; });
  passes(4);
  EXPECT_EQ(shown_with_auto(changed), 1);
  EXPECT_EQ(shown_with_auto(moved), 1);
  EXPECT_TRUE(session->auto_on());
  session.reset();
}

// The control thread

// The loop's wait is made far longer than any bound here: only the wake a new
// phase gives can bring the night and the day back within it, and a document
// of the same phase must not end the wait (that one is seen at the next pass).
TEST_F(ControlSessionTest, ANewPhaseWakesTheLoopAtOnceInAuto) {
  ControlSessionOptions options;
  options.clock = [this] { return clock.load(); };
  options.pass_wait = std::chrono::seconds(60);
  // Constructed here because open() always switches the thread off. The pass_wait of 60 s is six
  // times the longest bound used below.
  session = std::make_unique<ControlSession>(root.path(), *control, std::ref(notes), options);
  const auto wait_for = [&](const std::string& text, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Looks at the last text only. The same text already in place would satisfy it at once, so
    // each wait below is for a text that differs from the one before it.
    while (notes.last_text() != text && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return notes.last_text() == text;
  };
  offer(document("day"));
  session->command("prepare", SOURCES);
  ASSERT_TRUE(wait_for("Управление подготовлено. Режим Ручной; эфир сохранён", std::chrono::seconds(10)));
  session->command("auto", {{"mode", "game"}});
  ASSERT_TRUE(wait_for("OBS подтвердил день", std::chrono::seconds(10)));
  // The loop now waits its 60 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fake.clear_requests();
  offer(document("day"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(changes().empty());
  // Not even a read was sent: the document of the same phase did not bring the loop round.
  EXPECT_EQ(fake.requests().size(), 0u);

  offer(document("night", "closed"));
  EXPECT_TRUE(wait_for("OBS подтвердил ночь", std::chrono::seconds(10)));
  EXPECT_TRUE(muted());
  EXPECT_TRUE(shown(cover()));
  offer(document("day"));
  EXPECT_TRUE(wait_for("OBS подтвердил день", std::chrono::seconds(10)));
  EXPECT_FALSE(muted());
  EXPECT_TRUE(session->auto_on());
}

TEST_F(ControlSessionTest, TheThreadRunsCommandsInOrderAndCloseStopsItQuickly) {
  ControlSessionOptions options;
  options.clock = [this] { return clock.load(); };
  session = std::make_unique<ControlSession>(root.path(), *control, std::ref(notes), options);
  const auto wait_for = [&](const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (notes.last_text() != text && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  session->command("prepare", SOURCES);
  wait_for("Управление подготовлено. Режим Ручной; эфир сохранён");
  session->command("night");
  // Queued straight after the night, without waiting, so the night may be cancelled before it
  // starts or between its keys. Either way Day must leave the microphone on.
  session->command("day");
  wait_for("OBS подтвердил день");
  // Each later command cancelled the one before it; only Day ran through.
  EXPECT_EQ(notes.last_text(), "OBS подтвердил день");
  EXPECT_FALSE(muted());
#ifdef __linux__
  bool named = false;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    // Linux keeps 15 characters of a thread's name, so a longer name ends at "con"; the line read
    // from comm ends with a newline.
    if (testing::slurp(task.path() / "comm") == "Velgora OBS con\n") named = true;
  }
  EXPECT_TRUE(named);
#endif
  const auto began = std::chrono::steady_clock::now();
  session->close();
  // close() must end the thread's wait and not sit it out.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  EXPECT_EQ(notes.last_text(), "Автоматика остановлена; текущие настройки OBS сохранены");
  // Nothing after close.
  session->offer(document("night"));
  EXPECT_EQ(notes.last_text(), "Автоматика остановлена; текущие настройки OBS сохранены");
}

TEST_F(ControlSessionTest, FailuresReachTheOperatorAsTheLoopSaysWhere) {
  open();
  prepare();
  // A command whose OBS answer never comes.
  fake.add_fault({"GetSceneList", testing::FaultAction::Drop});
  EXPECT_EQ(attempt("night"), "OBS недоступен. Ручной режим; подключитесь заново");
  // The dropped answer cost the connection, and the second half needs a working one before Auto
  // can go on.
  adapter->connect(fake.port(), PASSWORD);
  // The loop's own step: Auto on, then OBS stops answering.
  offer(document("day"));
  session->command("auto");
  session->pass();
  ASSERT_TRUE(session->auto_on());
  fake.add_fault({"GetSceneList", testing::FaultAction::Drop});
  notes.clear();
  // No command is queued, so the failure happens in Auto's own step and gets a different text from
  // the one after a command. The phase has not changed either: Auto reads OBS on each pass, and
  // that is how it meets the fault.
  session->pass();
  EXPECT_EQ(notes.last_text(), "Нет связи с OBS. Ручной режим; ночь сохранена");
}

}  // namespace
}  // namespace velgora::controls
