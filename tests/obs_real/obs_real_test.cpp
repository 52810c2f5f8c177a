// The adapter against a real OBS Studio started by the CTest fixture; what OBS
// holds is checked through a second, independent connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>

#include "common/random.hpp"
#include "controls/control_obs.hpp"
#include "controls/control_session.hpp"
#include "fakes/obs/raw_obs_client.hpp"
#include "obs/obs_adapter.hpp"
#include "obs/obs_test_util.hpp"
#include "obs_real/control_table.hpp"
#include "obs_real/obs30_conf.hpp"
#include "support/temp_dir.hpp"

namespace velgora {
namespace {

using testing::ControlScene;
using testing::make_control_scene;
using testing::ObsServer;
using testing::RawObsClient;
using testing::TempDir;

// The two addresses differ only in the revision segment, "bundled" against "20261007.1". The tests
// compare the address stored in the source's settings and do not look at what the page renders.
const char* const URL = "http://127.0.0.1:5000/cap/renderer/bundled/index.html";
const char* const NEW_URL = "http://127.0.0.1:5000/cap/renderer/20261007.1/index.html";

// Set when this run of the suite is for an OBS this machine cannot start.
const char* absent() { return std::getenv("VELGORA_OBS_ABSENT"); }

// `which` is the harness's state folder: "obs-locked" or "obs-open".
ObsServer server(const char* which) {
  const char* harness = std::getenv("VELGORA_OBS_HARNESS");
  if (!harness) throw std::runtime_error("VELGORA_OBS_HARNESS is not set; run through ctest");
  return testing::obs_server_at(std::filesystem::path(harness) / which);
}

class RealObsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (absent()) GTEST_SKIP() << absent();
    obs = server("obs-locked");
    adapter = make(URL);
    adapter->connect(obs.port, obs.password);
    raw = std::make_unique<RawObsClient>(obs.port, obs.password);
  }
  std::unique_ptr<ObsAdapter> make(const std::string& url, std::function<bool()> can_refresh = {}) {
    return std::make_unique<ObsAdapter>(root.path(), url, std::move(can_refresh));
  }
  std::string name() const { return adapter->identity()["inputName"].get<std::string>(); }
  // The refusals for lack of UUIDs are OBS 29's; a newer OBS returns them, and
  // the control suites run against it.
  bool without_uuids() {
    const std::string version = raw->must("GetVersion")["obsVersion"];
    if (version.rfind("29.", 0) == 0) return true;
    std::cout << "OBS " << version << " returns UUIDs; its control is tested by the control suites\n";
    return false;
  }
  Json settings() { return raw->input_settings(name())["inputSettings"]; }
  Json item(const std::string& scene = "Main") {
    auto found = raw->scene_item(scene, name());
    if (!found) throw std::runtime_error("no item");
    return *found;
  }

  ObsServer obs;
  // Declared before the adapter and therefore destroyed after it, so the adapter never outlives
  // the folder object whose path it was given.
  TempDir root;
  std::unique_ptr<ObsAdapter> adapter;
  std::unique_ptr<RawObsClient> raw;
};

TEST_F(RealObsTest, ConnectsWithThePasswordOnly) {
  std::vector<std::string> listed;
  // The reply needs a name of its own: looping over ["scenes"] of a temporary would walk a
  // destroyed object.
  const Json scene_list = raw->must("GetSceneList");
  for (const Json& scene : scene_list["scenes"]) listed.push_back(scene["sceneName"]);
  // Comparing vectors also checks the order, which must be the one OBS reports.
  EXPECT_EQ(adapter->scenes(), listed);
  // The fixture's two scenes; other tests of the run may have added theirs.
  for (const std::string scene : {"Main", "Игра"})
    EXPECT_NE(std::find(listed.begin(), listed.end(), scene), listed.end()) << scene;
  EXPECT_TRUE(adapter->available().count("GetSceneItemTransform"));
  // The adapter is still connected from SetUp here, so a refused login must also leave the earlier
  // connection closed. An empty password is refused just like a wrong one.
  for (const std::string wrong : {"wrong", ""}) {
    EXPECT_FAILS_WITH(adapter->connect(obs.port, wrong), OperationFailed, "Не удалось войти в OBS");
    EXPECT_FALSE(adapter->connected());
  }
}

TEST(RealObsOpen, ServerWithoutPasswordIgnoresTheTypedOne) {
  if (absent()) GTEST_SKIP() << absent();
  const ObsServer open = server("obs-open");
  ASSERT_TRUE(open.password.empty());
  TempDir root;
  ObsAdapter adapter(root.path(), URL);
  EXPECT_EQ(adapter.connect(open.port, "typed anyway").size(), 2u);
  EXPECT_EQ(adapter.request("GetVideoSettings")["baseWidth"], 1280);
}

TEST_F(RealObsTest, PrepareCreatesTheHiddenSourceAndAgainChangesNothing) {
  EXPECT_FALSE(adapter->prepare("Игра"));
  const Json held = raw->input_settings(name());
  EXPECT_EQ(held["inputKind"], "browser_source");
  const Json s = held["inputSettings"];
  EXPECT_EQ(s["url"], URL);
  EXPECT_EQ(s["width"], 1280);
  EXPECT_EQ(s["height"], 720);
  EXPECT_EQ(s["reroute_audio"], false);
  EXPECT_EQ(s["shutdown"], false);
  EXPECT_EQ(s["restart_when_active"], false);
  EXPECT_EQ(s["webpage_control_level"], 0);  // the page cannot reach OBS
  EXPECT_EQ(s["velgoraGraphicsOwner"], adapter->identity()["owner"]);
  const Json placed = item("Игра");
  EXPECT_EQ(placed["sceneItemEnabled"], false);
  EXPECT_EQ(placed["sceneItemTransform"]["positionX"], 0);
  EXPECT_EQ(placed["sceneItemTransform"]["scaleX"], 1);
  EXPECT_EQ(adapter->prepared(), (Json{{"sceneName", "Игра"}, {"sceneItemId", placed["sceneItemId"]}}));

  raw->must("SetSceneItemEnabled",
            {{"sceneName", "Игра"}, {"sceneItemId", placed["sceneItemId"]}, {"sceneItemEnabled", true}});
  EXPECT_TRUE(adapter->prepare("Игра"));
  EXPECT_EQ(raw->input_settings(name()), held);
  EXPECT_EQ(item("Игра")["sceneItemId"], placed["sceneItemId"]);
}

TEST_F(RealObsTest, ShowIsConfirmedAndADeletedItemAsksToPrepareAgain) {
  adapter->prepare("Main");
  adapter->show(true);
  EXPECT_EQ(item()["sceneItemEnabled"], true);
  adapter->show(false);
  EXPECT_EQ(item()["sceneItemEnabled"], false);

  // Removed over the raw connection, so the adapter still believes in its prepared item until the
  // next show.
  raw->must("RemoveSceneItem", {{"sceneName", "Main"}, {"sceneItemId", item()["sceneItemId"]}});
  EXPECT_FAILS_WITH(adapter->show(true), OperationFailed, "Источник изменён в OBS; подготовьте заново");
  // The first failure made the adapter forget the prepared item, so the same call now gets a
  // different text.
  EXPECT_FAILS_WITH(adapter->show(true), OperationFailed, "Сначала подготовьте плашки");
}

TEST_F(RealObsTest, ReplaceRendererSwapsTheAddressOnly) {
  adapter->prepare("Main");
  adapter->show(true);
  // With overlay true OBS merges the given keys into the settings instead of resetting the rest.
  // The width 640 differs from the 1280 that prepare writes, so a rewrite of the settings would be
  // noticed.
  raw->must("SetInputSettings", {{"inputName", name()}, {"inputSettings", {{"width", 640}}}, {"overlay", true}});
  // Read after the width was changed and then patched in one key, so the comparison allows the
  // address to differ and nothing else.
  Json expected = settings();
  expected["url"] = NEW_URL;
  adapter->replace_renderer(URL, NEW_URL);
  EXPECT_EQ(settings(), expected);
  EXPECT_EQ(item()["sceneItemEnabled"], true);
  EXPECT_EQ(adapter->renderer_url(), NEW_URL);
}

TEST_F(RealObsTest, ForeignInputWithOurNameIsRefusedAndLeftUntouched) {
  // These settings lack the velgoraGraphicsOwner key that prepare writes into its own source.
  const Json foreign = {{"url", "http://elsewhere.invalid/"}, {"width", 300}};
  raw->must("CreateInput", {{"sceneName", "Main"},
                            {"inputName", name()},
                            {"inputKind", "browser_source"},
                            {"inputSettings", foreign},
                            {"sceneItemEnabled", true}});
  EXPECT_FAILS_WITH(adapter->prepare("Main"), OperationFailed,
                    "Источник с этим именем не принадлежит пакету; настройки сохранены");
  // OBS returns only settings that were set, without defaults, so the reply can equal the two keys
  // given at creation.
  EXPECT_EQ(settings(), foreign);
  EXPECT_EQ(item()["sceneItemEnabled"], true);
}

TEST_F(RealObsTest, OperatorsWidthSurvivesAPrepareAfterRestart) {
  adapter->prepare("Main");
  raw->must(
      "SetInputSettings",
      {{"inputName", name()}, {"inputSettings", {{"width", 640}, {"webpage_control_level", 2}}}, {"overlay", true}});
  adapter->close();
  auto restarted = make(NEW_URL);
  restarted->connect(obs.port, obs.password);
  EXPECT_FALSE(restarted->prepare("Main"));
  EXPECT_EQ(settings()["width"], 640);
  EXPECT_EQ(settings()["webpage_control_level"], 2);  // the operator's choice stays
  EXPECT_EQ(settings()["height"], 720);
  EXPECT_EQ(settings()["url"], NEW_URL);
}

// The cards are on air in "Main"; after a restart the page address differs.
// Preparing "Игра" must not reload the live page before a game is there, nor
// when "Игра" cannot be prepared anyway.
TEST_F(RealObsTest, CardsOnAirInAnotherSceneAreNotReloadedWithoutAGame) {
  adapter->prepare("Main");
  adapter->show(true);
  adapter->close();
  // The new item shares the one source with "Main", so a changed address would reload the page in
  // both scenes. The lambda returns the id by value, so it outlives the temporary reply.
  const auto add_to_game = [&] {
    return raw->must("CreateSceneItem",
                     {{"sceneName", "Игра"}, {"sourceName", name()}, {"sceneItemEnabled", false}})["sceneItemId"];
  };
  const auto remove_from_game = [&](const Json& id) {
    raw->must("RemoveSceneItem", {{"sceneName", "Игра"}, {"sceneItemId", id}});
  };
  // What every refusal must leave behind: the old address, and the cards still visible in "Main".
  const auto unchanged = [&] {
    EXPECT_EQ(settings()["url"], URL);
    EXPECT_EQ(item("Main")["sceneItemEnabled"], true);
  };

  // Counts how often the adapter asks whether it may refresh, to show which refusals come before
  // that question.
  int asked = 0;
  auto without_game = make(NEW_URL, [&] {
    ++asked;
    return false;
  });
  without_game->connect(obs.port, obs.password);

  // With exactly one hidden item in "Игра" the missing game is the only obstacle, so this is the
  // case that reaches the callback.
  const Json id = add_to_game();
  EXPECT_FAILS_WITH(without_game->prepare("Игра"), OperationFailed,
                    "Дождитесь актуальной игры. Видимые плашки и эфир сохранены");
  EXPECT_EQ(asked, 1);
  unchanged();
  EXPECT_EQ(item("Игра")["sceneItemEnabled"], false);

  // Two items make the choice ambiguous, and that is refused without asking about the game.
  const Json second = add_to_game();
  EXPECT_FAILS_WITH(without_game->prepare("Игра"), OperationFailed,
                    "В сцене несколько наших плашек; выберите нужный источник в OBS");
  unchanged();

  // Now "Игра" has no item of ours while "Main" still shows one; prepare refuses instead of adding
  // the item itself.
  remove_from_game(id);
  remove_from_game(second);
  EXPECT_FAILS_WITH(without_game->prepare("Игра"), OperationFailed,
                    "Источник уже есть в другой сцене. В OBS добавьте его как существующий и сначала скройте");
  unchanged();
  EXPECT_FALSE(raw->scene_item("Игра", name()));
  // Still one: neither of the later two refusals called the callback.
  EXPECT_EQ(asked, 1);
  without_game->close();

  add_to_game();
  auto with_game = make(NEW_URL, [] { return true; });
  with_game->connect(obs.port, obs.password);
  // With the game there, the address is swapped although the cards are visible in "Main", and they
  // stay visible.
  EXPECT_FALSE(with_game->prepare("Игра"));
  EXPECT_EQ(settings()["url"], NEW_URL);
  EXPECT_EQ(item("Main")["sceneItemEnabled"], true);
  EXPECT_EQ(with_game->prepared(), (Json{{"sceneName", "Игра"}, {"sceneItemId", item("Игра")["sceneItemId"]}}));
}

// Debian's OBS 29 (obs-websocket 5.1) advertises every control request type,
// so control gets past its first check and is refused only when the input
// list carries no UUIDs: after the cards were prepared, before anything of
// the night is made. The choice of inputs is judged before that.
TEST_F(RealObsTest, CameraControlWithoutUuidsKeepsTheCardsAndMakesNothingElse) {
  if (!without_uuids()) GTEST_SKIP();
  for (const std::string& type : ObsAdapter::CONTROL_ALLOWED) EXPECT_TRUE(adapter->available().count(type)) << type;
  const ControlScene made = make_control_scene(*raw, "Управление");
  const std::string &tag = made.tag, &scene = made.scene, &camera = made.camera, &microphone = made.microphone;
  // The adapter knows the scenes of its last connection.
  adapter->connect(obs.port, obs.password);
  const auto input_names = [&] {
    std::set<std::string> names;
    const Json inputs = raw->must("GetInputList")["inputs"];
    for (const Json& input : inputs) names.insert(input["inputName"].get<std::string>());
    return names;
  };
  const auto names_before = input_names();

  controls::ControlObs control(*adapter);
  EXPECT_FAILS_WITH(control.prepare(scene, camera, microphone), OperationFailed,
                    "OBS не возвращает постоянный ID источника. Плашки доступны, автоматика отключена");
  EXPECT_FALSE(control.binding());
  // The cards stand prepared in the scene.
  const auto cards = raw->scene_item(scene, name());
  ASSERT_TRUE(cards);
  EXPECT_EQ(adapter->prepared(), (Json{{"sceneName", scene}, {"sceneItemId", (*cards)["sceneItemId"]}}));
  // Nothing else: the cards are the only new input, no filter on the scene.
  auto expected = names_before;
  expected.insert(name());
  EXPECT_EQ(input_names(), expected);
  // Another test of the run may have made a night screen of its own before.
  for (const std::string& input : input_names()) {
    if (!names_before.count(input)) {
      EXPECT_EQ(input.rfind("Velgora — ночь", 0), std::string::npos) << input;
    }
  }
  EXPECT_EQ(raw->must("GetSourceFilterList", {{"sourceName", scene}})["filters"], Json::array());
  EXPECT_EQ(raw->must("GetSceneItemList", {{"sceneName", scene}})["sceneItems"].size(), 3u);

  const auto after_refusal = input_names();
  EXPECT_FAILS_WITH(control.prepare(scene, name(), microphone), InvalidValue, "Выберите источник камеры, а не плашки");
  EXPECT_FAILS_WITH(control.prepare(scene, "Нет такой " + tag, microphone), InvalidValue,
                    "Выберите существующие камеру и микрофон");
  EXPECT_EQ(input_names(), after_refusal);
  EXPECT_EQ(raw->must("GetSourceFilterList", {{"sourceName", scene}})["filters"], Json::array());
}

// Through the control session on OBS 29: discovery lists the scene's sources
// but the cards and the night screen, the prepare is refused for lack of
// UUIDs with its own text, and the cards it prepared still show and hide.
TEST_F(RealObsTest, TheControlSessionDiscoversButCannotPrepareWithoutUuidsWhileTheCardsWork) {
  if (!without_uuids()) GTEST_SKIP();
  const ControlScene made = make_control_scene(*raw, "Сессия");
  const std::string &tag = made.tag, &scene = made.scene, &camera = made.camera, &microphone = made.microphone;
  // A night screen left in the scene (its name is what marks it).
  const std::string screen = "Velgora — ночь " + tag;
  raw->must("CreateInput", {{"sceneName", scene},
                            {"inputName", screen},
                            {"inputKind", "color_source_v3"},
                            {"inputSettings", Json::object()},
                            {"sceneItemEnabled", false}});
  adapter->connect(obs.port, obs.password);
  adapter->prepare(scene);

  controls::ControlObs control(*adapter);
  std::mutex lock;
  std::vector<Json> notes;
  controls::ControlSession::Options options;
  options.start = false;
  controls::ControlSession session(
      root.path(), control,
      [&](const Json& n) {
        std::lock_guard guard(lock);
        notes.push_back(n);
      },
      options);
  const auto last = [&] {
    std::lock_guard guard(lock);
    return notes.back();
  };

  session.command("discover", {{"scene", scene}});
  session.pass();
  const Json found = last();
  EXPECT_EQ(found["text"], "Выберите камеру и микрофон. Эфир не изменён");
  EXPECT_EQ(found["cameras"], (Json{camera, microphone}));
  const auto& microphones = found["microphones"];
  const auto listed = [&](const std::string& name) {
    return std::find(microphones.begin(), microphones.end(), Json(name)) != microphones.end();
  };
  EXPECT_TRUE(listed(microphone));
  for (const std::string& silent : {camera, name(), screen}) EXPECT_FALSE(listed(silent)) << silent;

  session.command("prepare", {{"scene", scene}, {"camera", camera}, {"microphone", microphone}});
  session.pass();
  EXPECT_EQ(last()["text"], "OBS не возвращает постоянный ID источника. Плашки доступны, автоматика отключена");
  EXPECT_EQ(last()["auto"], false);
  EXPECT_FALSE(control.binding());
  EXPECT_FALSE(std::filesystem::exists(root.path() / controls::ControlSession::JOURNAL_FILE));

  adapter->show(true);
  EXPECT_EQ(item(scene)["sceneItemEnabled"], true);
  adapter->show(false);
  EXPECT_EQ(item(scene)["sceneItemEnabled"], false);
  session.close();
}

}  // namespace
}  // namespace velgora
