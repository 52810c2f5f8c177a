// The control session against a real OBS 30: prepare, manual nights and
// days, the microphone buttons, Auto following the game's phase, Auto
// yielding to a hand change, and a session killed in the middle of a night
// whose successor brings the day back. Each state is read through an
// independent connection. Every case works in a fresh scene of its own.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/errors.hpp"
#include "controls/control_obs.hpp"
#include "controls/control_session.hpp"
#include "controls/session_child.hpp"
#include "fakes/obs/raw_obs_client.hpp"
#include "obs/obs_adapter.hpp"
#include "obs_real/control_table.hpp"
#include "obs_real/obs30_conf.hpp"
#include "support/game_state.hpp"
#include "support/temp_dir.hpp"

namespace velgora::controls {
namespace {

using velgora::testing::SessionChild;
using Clock = std::chrono::steady_clock;

const char* const URL = "http://127.0.0.1:5000/cap/renderer/bundled/index.html";
const char* const PREPARED = "Управление подготовлено. Режим Ручной; эфир сохранён";
const char* const NIGHT = "OBS подтвердил ночь";
const char* const DAY = "OBS подтвердил день";
const char* const AUTO_ON = "Авто включено: следуем дню и ночи игры";
const char* const YIELDED = "Оператор изменил OBS. Автоматика уступила управление";

Json document(const std::string& phase, const std::string& night_mode) {
  return velgora::testing::GameState().phase(phase).night_mode(night_mode).times(100000000, 100000000).json();
}

// What OBS shows of the four controlled keys, read through the raw client.
struct Seen {
  bool muted, cover, grayscale, camera;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << "{muted " << s.muted << ", cover " << s.cover << ", grayscale " << s.grayscale << ", camera "
             << s.camera << "}";
}

const Seen DAY_STATE{false, false, false, true};
const Seen CLOSED_NIGHT{true, true, false, true};
const Seen OPEN_NIGHT{true, false, true, true};

class Obs30Session : public velgora::testing::ControlTableTest {
 protected:
  void SetUp() override {
    const auto conf = velgora::testing::obs30_conf();
    if (conf.count("absent")) GTEST_SKIP() << conf.at("absent");
    open_table(velgora::testing::obs30_server(conf), "Стол", URL);
  }
  void TearDown() override {
    stop_game();
    if (session) session->close();
    session.reset();
    // The OBS is shared by the whole run: give the program back to the scene
    // it started on.
    if (raw) raw->call("SetCurrentProgramScene", {{"sceneName", "Main"}});
  }

  // A session driven step by step on this thread, or with its own thread.
  ControlSession& open(bool thread) {
    ControlSession::Options options;
    options.start = thread;
    session = std::make_unique<ControlSession>(root.path(), *control, std::ref(notes), options);
    return *session;
  }
  void run(const std::string& action, const Json& data = Json::object()) {
    session->manual();
    session->execute(session->epoch(), action, data);
  }
  // Queued as the tab does; waits for `text`.
  void command(const std::string& action, const Json& data, const std::string& text) {
    const std::size_t from = notes.text_count();
    session->command(action, data);
    ASSERT_TRUE(notes.wait_for(text, from, std::chrono::seconds(10))) << action << ": " << notes.last_text();
  }

  // The game session's part: a fresh document about every 0.2 s.
  void start_game(const std::string& phase, const std::string& mode) {
    set_phase(phase, mode);
    session->offer(document(phase, mode));
    game = std::thread([this] {
      while (!game_stop.load()) {
        Json doc;
        {
          std::lock_guard guard(game_lock);
          doc = current;
        }
        session->offer(doc);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  void set_phase(const std::string& phase, const std::string& mode) {
    std::lock_guard guard(game_lock);
    current = document(phase, mode);
  }
  // The new phase reaches the session at once, as the next poll would bring it.
  void flip(const std::string& phase, const std::string& mode) {
    set_phase(phase, mode);
    session->offer(document(phase, mode));
  }
  void stop_game() {
    game_stop = true;
    if (game.joinable()) game.join();
  }

  Seen seen() const {
    Seen s{};
    s.muted = raw->must("GetInputMute", {{"inputName", microphone}})["inputMuted"];
    s.cover = visible(cover());
    s.camera = visible(camera);
    s.grayscale = raw->must("GetSourceFilter", {{"sourceName", scene}, {"filterName", filter()}})["filterEnabled"];
    return s;
  }
  bool visible(const std::string& source) const {
    const auto item = raw->scene_item(scene, source);
    if (!item) throw std::runtime_error("no item of " + source);
    return (*item)["sceneItemEnabled"];
  }
  std::string cover() const { return "Velgora — ночь " + adapter->owner().substr(0, 8); }
  std::string filter() const { return "Velgora — ч/б " + adapter->owner().substr(0, 8); }
  Json journal() const { return Json::parse(velgora::testing::slurp(root.path() / ControlSession::JOURNAL_FILE)); }

  std::unique_ptr<ControlSession> session;

  std::thread game;
  std::atomic<bool> game_stop{false};
  std::mutex game_lock;
  Json current;
};

TEST_F(Obs30Session, ManualNightsDaysAndTheMicrophoneButtons) {
  open(false);
  run("prepare", sources());
  EXPECT_EQ(notes.last_text(), PREPARED);
  EXPECT_EQ(seen(), DAY_STATE);

  run("night", {{"mode", "closed"}});
  EXPECT_EQ(notes.last_text(), NIGHT);
  EXPECT_EQ(seen(), CLOSED_NIGHT);
  run("day");
  EXPECT_EQ(notes.last_text(), DAY);
  EXPECT_EQ(seen(), DAY_STATE);

  run("night", {{"mode", "open"}});
  EXPECT_EQ(notes.last_text(), NIGHT);
  EXPECT_EQ(seen(), OPEN_NIGHT);
  run("day");
  EXPECT_EQ(notes.last_text(), DAY);
  EXPECT_EQ(seen(), DAY_STATE);
  EXPECT_EQ(journal()["expected"], journal()["baseline"]);

  run("mute", {{"muted", true}});
  EXPECT_EQ(notes.last_text(), "Микрофон отключён вручную");
  EXPECT_TRUE(seen().muted);
  // Muted by these buttons is the day value: a night and a day keep it.
  run("night", {{"mode", "closed"}});
  run("day");
  EXPECT_EQ(notes.last_text(), DAY);
  EXPECT_TRUE(seen().muted);
  run("mute", {{"muted", false}});
  EXPECT_EQ(notes.last_text(), "Микрофон включён вручную");
  EXPECT_EQ(seen(), DAY_STATE);
  EXPECT_EQ(journal()["baseline"]["muted"], false);
}

TEST_F(Obs30Session, AutoFollowsTheGamesDaysAndNights) {
  open(true);
  command("prepare", sources(), PREPARED);
  start_game("day", "closed");
  command("auto", {{"mode", "game"}}, DAY);
  EXPECT_TRUE(session->auto_on());
  EXPECT_EQ(seen(), DAY_STATE);

  struct Step {
    const char* phase;
    const char* mode;
    const char* text;
    Seen state;
  };
  const Step steps[] = {
      {"night", "closed", NIGHT, CLOSED_NIGHT},
      {"day", "closed", DAY, DAY_STATE},
      {"night", "open", NIGHT, OPEN_NIGHT},
      {"day", "open", DAY, DAY_STATE},
      {"night", "closed", NIGHT, CLOSED_NIGHT},
      // The game turns its night open while it lasts.
      {"night", "open", NIGHT, OPEN_NIGHT},
      {"day", "open", DAY, DAY_STATE},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.phase) + " " + step.mode);
    const std::size_t from = notes.text_count();
    flip(step.phase, step.mode);
    ASSERT_TRUE(notes.wait_for(step.text, from, std::chrono::seconds(10))) << notes.last_text();
    EXPECT_EQ(seen(), step.state);
    EXPECT_TRUE(session->auto_on());
  }
  EXPECT_EQ(journal()["expected"], journal()["baseline"]);
}

TEST_F(Obs30Session, AHandChangeDuringAnAutoNightEndsAutoAndNothingMoreIsSet) {
  open(true);
  command("prepare", sources(), PREPARED);
  start_game("day", "closed");
  command("auto", {{"mode", "game"}}, DAY);
  std::size_t from = notes.text_count();
  flip("night", "closed");
  ASSERT_TRUE(notes.wait_for(NIGHT, from, std::chrono::seconds(10))) << notes.last_text();
  ASSERT_EQ(seen(), CLOSED_NIGHT);

  from = notes.text_count();
  raw->must("SetInputMute", {{"inputName", microphone}, {"inputMuted", false}});
  const Seen by_hand{false, true, false, true};
  ASSERT_TRUE(notes.wait_for(YIELDED, from, std::chrono::seconds(3))) << notes.last_text();
  EXPECT_FALSE(session->auto_on());
  // The game moves on; nothing follows it any more.
  flip("day", "closed");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(seen(), by_hand);
  flip("night", "open");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(seen(), by_hand);
  const auto texts = notes.texts();
  for (std::size_t i = from; i < texts.size(); ++i) {
    EXPECT_NE(texts[i], NIGHT);
    EXPECT_NE(texts[i], DAY);
  }
  // Day by command restores what is still ours and keeps the hand's value.
  command("day", Json::object(), "Изменения OBS сохранены: микрофон");
  EXPECT_EQ(seen(), DAY_STATE);
}

TEST_F(Obs30Session, ASessionKilledInTheMiddleOfANightIsFollowedByADayThatRestoresAll) {
  SessionChild child(VELGORA_CONTROL_SESSION_CHILD,
                     {root.path().string(), std::to_string(server.port), server.password, scene, camera, microphone});
  ASSERT_EQ(child.read_line(), "ready");
  child.write_line("night closed");
  // Killed the moment the night screen is on air.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!visible(cover()) && Clock::now() < deadline) {
  }
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  const int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own";
  ASSERT_TRUE(seen().cover);
  const Seen at_kill = seen();
  RecordProperty("muted_at_kill", at_kill.muted ? "yes" : "no");
  // The journal knows the night screen is ours: as a change in force or as
  // the change it was making.
  const Json torn = journal();
  EXPECT_TRUE(torn.contains("pending") || torn["expected"]["cover"] == true) << torn.dump();

  open(false);
  ASSERT_FALSE(session->storage_error());
  run("prepare", sources());
  EXPECT_EQ(notes.last_text(), PREPARED);
  // Preparing again changed nothing in OBS.
  EXPECT_EQ(seen(), at_kill);
  run("day");
  EXPECT_EQ(notes.last_text(), DAY);
  EXPECT_EQ(seen(), DAY_STATE);
  const Json j = journal();
  EXPECT_FALSE(j.contains("pending"));
  EXPECT_EQ(j["expected"], j["baseline"]);
}

// What OBS holds after a prepare: the cards' page has no access to OBS, and
// an access the operator gave it stays through a restart.
TEST_F(Obs30Session, TheCardsPageGetsNoAccessToObsUnlessTheOperatorGivesIt) {
  adapter->prepare(scene);
  auto held = [&] { return raw->input_settings(adapter->input_name())["inputSettings"]; };
  EXPECT_EQ(held()["webpage_control_level"], 0);
  raw->must(
      "SetInputSettings",
      {{"inputName", adapter->input_name()}, {"inputSettings", {{"webpage_control_level", 1}}}, {"overlay", true}});
  ObsAdapter restarted(root.path(), URL + std::string("?again"));
  restarted.connect(server.port, server.password);
  restarted.prepare(scene);
  EXPECT_EQ(held()["webpage_control_level"], 1);
  EXPECT_EQ(held()["url"], URL + std::string("?again"));
}

TEST_F(Obs30Session, APrepareThatFailsAfterBindingLeavesControlUnprepared) {
  open(false);
  // The cards are made in the scene, then the operator takes their item out
  // of it: the surface binds, and the first snapshot finds no cards.
  adapter->prepare(scene);
  const auto cards = raw->scene_item(scene, adapter->input_name());
  ASSERT_TRUE(cards);
  raw->must("RemoveSceneItem", {{"sceneName", scene}, {"sceneItemId", (*cards)["sceneItemId"]}});
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (raw->scene_item(scene, adapter->input_name()) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  try {
    run("prepare", sources());
    ADD_FAILURE() << "prepared without the cards";
  } catch (const OperationFailed& e) {
    EXPECT_STREQ(e.what(), "Выбранный источник исчез или повторяется в сцене. Режим Ручной");
  }
  EXPECT_FALSE(control->binding());
  EXPECT_FALSE(session->journal());
  for (const char* action : {"night", "day", "mute", "auto"}) {
    try {
      run(action);
      ADD_FAILURE() << action << " ran unprepared";
    } catch (const OperationFailed& e) {
      EXPECT_STREQ(e.what(), "Сначала выберите камеру и микрофон и подготовьте управление") << action;
    }
  }
  EXPECT_EQ(seen(), DAY_STATE);
}

TEST_F(Obs30Session, DayEndsANightWhoseSourcesWereMadeAnewAndTheNewOnesArePreparedAfter) {
  open(false);
  run("prepare", sources());
  run("night", {{"mode", "closed"}});
  ASSERT_EQ(seen(), CLOSED_NIGHT);
  const std::string old_uuid = journal()["binding"]["inputs"][camera];
  // The operator renames both sources and makes new ones under their names
  // (new UUIDs), under the night screen.
  const std::string old_microphone = microphone + " прежний";
  raw->must("SetInputName", {{"inputName", camera}, {"newInputName", camera + " прежняя"}});
  raw->must("SetInputName", {{"inputName", microphone}, {"newInputName", old_microphone}});
  for (const auto& [name, kind] : {std::pair{camera, "color_source_v3"}, std::pair{microphone, "ffmpeg_source"}}) {
    const Json made = raw->must("CreateInput", {{"sceneName", scene},
                                                {"inputName", name},
                                                {"inputKind", kind},
                                                {"inputSettings", Json::object()},
                                                {"sceneItemEnabled", true}});
    raw->must("SetSceneItemIndex", {{"sceneName", scene}, {"sceneItemId", made["sceneItemId"]}, {"sceneItemIndex", 0}});
  }
  raw->must("SetInputMute", {{"inputName", microphone}, {"inputMuted", true}});

  try {
    run("prepare", sources());
    ADD_FAILURE() << "the new sources were prepared during the night";
  } catch (const OperationFailed& e) {
    EXPECT_STREQ(e.what(), "Сначала верните день для прежних камеры и микрофона");
  }
  run("day");
  EXPECT_EQ(notes.last_text(), DAY);
  EXPECT_FALSE(visible(cover()));
  // The night's own microphone, found by its UUID under its new name, has its
  // sound back; the new one under the old name is left as the operator set it.
  EXPECT_FALSE(raw->must("GetInputMute", {{"inputName", old_microphone}})["inputMuted"].get<bool>());
  EXPECT_TRUE(raw->must("GetInputMute", {{"inputName", microphone}})["inputMuted"].get<bool>());

  raw->must("SetInputMute", {{"inputName", microphone}, {"inputMuted", false}});
  run("prepare", sources());
  EXPECT_EQ(notes.last_text(), PREPARED);
  EXPECT_NE(journal()["binding"]["inputs"][camera], old_uuid);
  run("night", {{"mode", "closed"}});
  EXPECT_EQ(seen(), CLOSED_NIGHT);
  run("day");
  EXPECT_EQ(notes.last_text(), DAY);
  EXPECT_EQ(seen(), DAY_STATE);
}

}  // namespace
}  // namespace velgora::controls
