// A real OBS killed with kill -9 in the middle of an Auto night and started
// again on the same port, password and saved collection, as an operator's
// OBS keeps its settings: with the night saved by OBS (a structural change
// during the night made it write its collection) and, as happens for real,
// without it. The adapter notices the loss, connects again, control is
// prepared again and Auto stays off; one press of Auto brings the game's
// phase, and the next day and night follow. Cases over OBS versions: each
// version's fixture names its own configuration.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "controls/control_obs.hpp"
#include "controls/control_session.hpp"
#include "fakes/obs/raw_obs_client.hpp"
#include "obs/obs_adapter.hpp"
#include "obs/obs_watch.hpp"
#include "obs_real/control_table.hpp"
#include "obs_real/obs30_conf.hpp"
#include "support/game_state.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace velgora::controls {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velgora::testing::RawObsClient;
using velgora::testing::TempDir;

const char* const RESTART_URL = "http://127.0.0.1:5000/cap/renderer/bundled/index.html";

struct RestartCase {
  const char* name;
  const char* conf_variable;  // the OBS version's fixture configuration
  bool night_saved;
};

class ObsRestart : public velgora::testing::ControlTableTest, public ::testing::WithParamInterface<RestartCase> {
 protected:
  void SetUp() override {
    if (!std::getenv(GetParam().conf_variable)) GTEST_SKIP() << GetParam().conf_variable << " is not set";
    // The version's own fixture: key=value lines, as for OBS 30.
    conf = velgora::testing::obs_conf(GetParam().conf_variable);
    if (conf.count("absent")) GTEST_SKIP() << conf.at("absent");
    // An OBS of this case's own: the kill below must not take the shared
    // fixture's OBS from the other suites, and a collection that those suites
    // filled would make the restart slower than what is measured here.
    state = own.path() / "state";
    const std::string start = velgora::testing::harness_environment(conf) + "bash '" + conf.at("harness") +
                              "' start '" + state.string() + "' '" + conf.at("plugin") + "' random >/dev/null";
    ASSERT_EQ(std::system(start.c_str()), 0);
    started = true;
    open_table(velgora::testing::obs_server_at(state), "Перезапуск", RESTART_URL);
    watch = std::make_unique<ObsWatch>(*adapter);
    session = std::make_unique<ControlSession>(root.path(), *control, std::ref(notes));
  }
  void TearDown() override {
    stop = true;
    if (game.joinable()) game.join();
    if (session) session->close();
    session.reset();
    if (watch) watch->close();
    raw.reset();
    if (started) {
      EXPECT_EQ(std::system(("bash '" + conf.at("harness") + "' stop '" + state.string() + "' >/dev/null").c_str()), 0);
    }
  }

  void command(const std::string& action, const Json& data, const std::string& text) {
    const std::size_t from = notes.text_count();
    session->command(action, data);
    ASSERT_TRUE(notes.wait_for(text, from, 20s)) << action << ": " << notes.last_text();
  }
  void feed(const std::string& next) {
    {
      std::lock_guard guard(phase_lock);
      phase = next;
    }
    // The new phase reaches the session at once, as the next poll brings it.
    offer();
    if (game.joinable()) return;
    game = std::thread([this] {
      while (!stop.load()) {
        offer();
        std::this_thread::sleep_for(200ms);
      }
    });
  }
  void offer() {
    std::string now_phase;
    {
      std::lock_guard guard(phase_lock);
      now_phase = phase;
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    session->offer(velgora::testing::GameState().phase(now_phase).night_mode("closed").times(ms, ms).json());
  }
  std::pair<bool, bool> muted_and_cover() {
    const bool muted = raw->must("GetInputMute", {{"inputName", microphone}})["inputMuted"];
    const auto item = raw->scene_item(scene, "Velgora — ночь " + adapter->owner().substr(0, 8));
    return {muted, item && (*item)["sceneItemEnabled"].get<bool>()};
  }
  void kill_and_start_again() {
    const int pid = std::stoi(velgora::testing::slurp(state / "obs.pid"));
    raw.reset();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // The state folder names how this OBS was started (a prefix or a root).
    const std::string restart = "bash '" + conf.at("harness") + "' restart '" + state.string() + "' >/dev/null";
    ASSERT_EQ(std::system(restart.c_str()), 0);
    raw = std::make_unique<RawObsClient>(server.port, server.password);
  }

  std::map<std::string, std::string> conf;
  TempDir own;
  fs::path state;
  bool started = false;
  std::unique_ptr<ObsWatch> watch;
  std::unique_ptr<ControlSession> session;
  std::thread game;
  std::atomic<bool> stop{false};
  std::mutex phase_lock;
  std::string phase = "night";
};

TEST_P(ObsRestart, AnAutoNightComesBackWithOnePressOfAuto) {
  command("prepare", sources(), "Управление подготовлено. Режим Ручной; эфир сохранён");
  const bool cards_before = adapter->prepared().has_value();
  feed("night");
  command("auto", {{"mode", "game"}}, "OBS подтвердил ночь");
  ASSERT_EQ(muted_and_cover(), std::make_pair(true, true));
  if (GetParam().night_saved) {
    // A scene made during the night: OBS writes its collection, night and all.
    raw->must("CreateScene", {{"sceneName", scene + " запас"}});
    std::this_thread::sleep_for(1500ms);
  }
  kill_and_start_again();
  const std::pair<bool, bool> at_start = muted_and_cover();
  EXPECT_EQ(at_start, GetParam().night_saved ? std::make_pair(true, true) : std::make_pair(false, false))
      << "what this OBS saves";
  ASSERT_TRUE(notes.wait_for("Нет связи с OBS. Ручной режим; ночь сохранена", 0, 10s) || adapter->lost());
  ASSERT_TRUE(velgora::testing::wait_until([&] { return adapter->lost(); }, 10s));
  EXPECT_FALSE(session->auto_on());

  adapter->connect(server.port, server.password);
  EXPECT_EQ(adapter->restarts(), 1u);
  Json again = sources();
  again["reconnected"] = true;
  command("prepare", again,
          GetParam().night_saved ? "OBS снова подключён; управление подготовлено. Авто выключено до вашей команды"
                                 : "OBS перезапущен и вернулся днём: ночь в OBS не сохранилась. Авто выключено; "
                                   "«Включить Авто» вернёт фазу игры");
  EXPECT_TRUE(!cards_before || adapter->prepared().has_value()) << "the cards are verified again";
  EXPECT_FALSE(session->auto_on());
  EXPECT_EQ(muted_and_cover(), at_start) << "nothing changes before Auto";

  command("auto", {{"mode", "game"}}, "OBS подтвердил ночь");
  EXPECT_EQ(muted_and_cover(), std::make_pair(true, true));
  feed("day");
  ASSERT_TRUE(notes.wait_for("OBS подтвердил день", notes.text_count() - 1, 10s)) << notes.last_text();
  EXPECT_EQ(muted_and_cover(), std::make_pair(false, false));
  const std::size_t from = notes.text_count();
  feed("night");
  ASSERT_TRUE(notes.wait_for("OBS подтвердил ночь", from, 10s)) << notes.last_text();
  EXPECT_EQ(muted_and_cover(), std::make_pair(true, true));
}

INSTANTIATE_TEST_SUITE_P(Versions, ObsRestart,
                         // Run once per OBS version: each version's discovery points
                         // the variable at its own fixture.
                         ::testing::Values(RestartCase{"NightNotSaved", "VELGORA_OBS30_CONF", false},
                                           RestartCase{"NightSaved", "VELGORA_OBS30_CONF", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velgora::controls
