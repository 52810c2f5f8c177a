// What an OBS holds, read through a connection of its own (for the Windows
// program's run under Wine and the soak of the Linux one). One JSON line on
// standard output per answer.
//   obs_probe PORT PASSWORD               every Browser Source with its
//                                         address, and every scene's items
//                                         with whether each is shown
//   obs_probe PORT PASSWORD call TYPE [DATA]
//                                         one request; its response data
//   obs_probe PORT PASSWORD watch SCENE CAMERA MICROPHONE
//                                         every quarter second until OBS goes
//                                         away: the microphone's mute, the
//                                         scene's items and the filters of
//                                         the scene and the camera with
//                                         whether each is on,
//                                         and the inputs by name, with the
//                                         Unix time in ms
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "common/json_util.hpp"
#include "fakes/obs/raw_obs_client.hpp"

using velgora::Json;
using velgora::testing::RawObsClient;

namespace {

Json holdings(RawObsClient& client) {
  Json out = {{"browsers", Json::array()}, {"scenes", Json::object()}};
  const Json inputs = client.must("GetInputList")["inputs"];
  for (const Json& input : inputs) {
    if (input.value("inputKind", "") != "browser_source") continue;
    const std::string name = input.value("inputName", "");
    const Json settings = client.input_settings(name)["inputSettings"];
    out["browsers"].push_back({{"name", name}, {"url", settings.value("url", "")}});
  }
  const Json scenes = client.must("GetSceneList")["scenes"];
  for (const Json& scene : scenes) {
    const std::string name = scene.value("sceneName", "");
    Json items = Json::array();
    const Json list = client.must("GetSceneItemList", {{"sceneName", name}})["sceneItems"];
    for (const Json& item : list) {
      items.push_back({{"source", item.value("sourceName", "")}, {"shown", item.value("sceneItemEnabled", false)}});
    }
    out["scenes"][name] = items;
  }
  return out;
}

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int watch(RawObsClient& client, const std::string& scene, const std::string& camera, const std::string& microphone) {
  for (;;) {
    Json out = {{"t", unix_ms()}};
    out["muted"] = client.must("GetInputMute", {{"inputName", microphone}})["inputMuted"];
    Json items = Json::object();
    const Json list = client.must("GetSceneItemList", {{"sceneName", scene}})["sceneItems"];
    for (const Json& item : list) items[item.value("sourceName", "")] = item.value("sceneItemEnabled", false);
    out["items"] = items;
    Json filters = Json::object();
    for (const std::string& source : {scene, camera}) {
      const Json found = client.must("GetSourceFilterList", {{"sourceName", source}})["filters"];
      for (const Json& filter : found) filters[filter.value("filterName", "")] = filter.value("filterEnabled", false);
    }
    out["filters"] = filters;
    Json inputs = Json::array();
    const Json all = client.must("GetInputList")["inputs"];
    for (const Json& input : all) inputs.push_back(input.value("inputName", ""));
    out["inputs"] = inputs;
    std::cout << out.dump() << std::endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: obs_probe PORT PASSWORD [call TYPE [DATA] | watch SCENE CAMERA MICROPHONE]\n";
    return 2;
  }
  try {
    RawObsClient client(static_cast<std::uint16_t>(std::stoi(argv[1])), argv[2]);
    const std::string mode = argc > 3 ? argv[3] : "";
    if (mode == "call" && argc >= 5) {
      std::cout << client.must(argv[4], argc > 5 ? Json::parse(argv[5]) : Json::object()).dump() << std::endl;
      return 0;
    }
    if (mode == "watch" && argc == 7) return watch(client, argv[4], argv[5], argv[6]);
    if (!mode.empty()) {
      std::cerr << "obs_probe: unknown mode " << mode << "\n";
      return 2;
    }
    std::cout << holdings(client).dump() << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "obs_probe: " << e.what() << "\n";
    return 1;
  }
}
