// The harness of the OBS with UUIDs (30, or 32 from its root) itself: start returns only once the WebSocket server
// answers, with the canvas, frame rate, scenes and stand-in Browser Source it
// promises; stop ends OBS and its display within a bound.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "fakes/obs/raw_obs_client.hpp"
#include "obs_real/obs30_conf.hpp"

namespace velgora::testing {
namespace {

bool alive(const std::filesystem::path& pid_file) {
  const pid_t pid = static_cast<pid_t>(std::stol(slurp(pid_file)));
  return ::kill(pid, 0) == 0;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

TEST(Obs30Harness, StartWaitsForTheServerAndStopEndsObsAndItsDisplay) {
  const auto conf = obs30_conf();
  if (conf.count("absent")) GTEST_SKIP() << conf.at("absent");
  TempDir dir;
  const std::filesystem::path state = dir.path() / "state";
  const std::string harness = "bash " + quoted(conf.at("harness"));
  const std::string start = harness_environment(conf) + "OBS_CANVAS=1920x1080 " + harness + " start " +
                            quoted(state.string()) + " " + quoted(conf.at("plugin")) + " secret";
  ASSERT_EQ(std::system(start.c_str()), 0);
  const auto port = static_cast<std::uint16_t>(std::stoi(slurp(state / "port")));
  const std::filesystem::path obs_pid = state / "obs.pid";
  const std::filesystem::path xvfb_pid = state / "xvfb.pid";
  const pid_t obs = static_cast<pid_t>(std::stol(slurp(obs_pid)));
  const pid_t xvfb = static_cast<pid_t>(std::stol(slurp(xvfb_pid)));
  ASSERT_TRUE(alive(obs_pid));
  ASSERT_TRUE(alive(xvfb_pid));
  {
    // No wait here: start has returned, so the server must answer at once.
    RawObsClient client(port, "secret");
    const Json version = client.must("GetVersion");
    EXPECT_EQ(version["obsVersion"], conf.at("version"));
    EXPECT_EQ(version["obsWebSocketVersion"], conf.at("websocket"));
    const Json video = client.must("GetVideoSettings");
    EXPECT_EQ(video["baseWidth"], 1920);
    EXPECT_EQ(video["baseHeight"], 1080);
    EXPECT_EQ(video["fpsNumerator"].get<int>() / video["fpsDenominator"].get<int>(), 10);
    const Json kinds = client.must("GetInputKindList")["inputKinds"];
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), Json("browser_source")), kinds.end());
    std::set<std::string> scenes;
    const Json scene_list = client.must("GetSceneList");
    for (const Json& scene : scene_list["scenes"]) scenes.insert(scene["sceneName"]);
    EXPECT_EQ(scenes, (std::set<std::string>{"Main", "Игра"}));
  }
  EXPECT_THROW(RawObsClient(port, "wrong"), std::exception);

  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(std::system((harness + " stop " + quoted(state.string())).c_str()), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
  // Both were children of the harness's shell, so whoever adopted them reaps
  // them; a short grace for that.
  const auto reaped = [](pid_t pid) {
    for (int i = 0; i < 40 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ::kill(pid, 0) != 0;
  };
  EXPECT_TRUE(reaped(obs));
  EXPECT_TRUE(reaped(xvfb));
  EXPECT_FALSE(std::filesystem::exists(obs_pid));
  // An OBS run from a root mounted things only in its own namespace.
  EXPECT_EQ(slurp("/proc/self/mountinfo").find(state.string()), std::string::npos);
  EXPECT_THROW(RawObsClient(port, "secret"), std::exception);
}

}  // namespace
}  // namespace velgora::testing
