// What an OBS holds, read through a connection of its own, for the Windows
// program's run under Wine: every Browser Source with its address, and every
// scene's items with whether each is shown. One JSON line on standard output.
//   obs_probe PORT PASSWORD
#include <iostream>
#include <string>

#include "common/json_util.hpp"
#include "fakes/obs/raw_obs_client.hpp"

using velgora::Json;
using velgora::testing::RawObsClient;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: obs_probe PORT PASSWORD\n";
    return 2;
  }
  try {
    RawObsClient client(static_cast<std::uint16_t>(std::stoi(argv[1])), argv[2]);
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
    std::cout << out.dump() << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "obs_probe: " << e.what() << "\n";
    return 1;
  }
}
