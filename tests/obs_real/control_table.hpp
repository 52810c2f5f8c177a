#pragma once

// The setting of the control cases against a real OBS: a table of the case's
// own in the running OBS (a fresh scene on the program, with a camera, a
// colour source, and a microphone, a media source, which has audio; the
// names carry a fresh tag, so cases that share one OBS never meet), an
// independent client that reads what OBS holds, and the program's adapter
// connected over a fresh storage root with its control surface. A control
// session over them sends its texts to `notes`.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/random.hpp"
#include "controls/control_obs.hpp"
#include "fakes/obs/raw_obs_client.hpp"
#include "obs/obs_adapter.hpp"
#include "obs_real/obs30_conf.hpp"
#include "support/notifications.hpp"
#include "support/temp_dir.hpp"

namespace velgora::testing {

// The table itself: a fresh scene "<word> <tag>" with a camera (a colour
// source) and a microphone (a media source, which has audio) in it.
struct ControlScene {
  std::string tag;
  std::string scene;
  std::string camera;
  std::string microphone;
};
inline ControlScene make_control_scene(RawObsClient& raw, const std::string& word) {
  const std::string tag = uuid4().substr(0, 8);
  ControlScene made{tag, word + " " + tag, "Камера " + tag, "Микрофон " + tag};
  raw.must("CreateScene", {{"sceneName", made.scene}});
  raw.must("CreateInput", {{"sceneName", made.scene},
                           {"inputName", made.camera},
                           {"inputKind", "color_source_v3"},
                           {"inputSettings", {{"width", 640}, {"height", 360}}},
                           {"sceneItemEnabled", true}});
  raw.must("CreateInput", {{"sceneName", made.scene},
                           {"inputName", made.microphone},
                           {"inputKind", "ffmpeg_source"},
                           {"inputSettings", Json::object()},
                           {"sceneItemEnabled", true}});
  return made;
}

class ControlTableTest : public ::testing::Test {
 protected:
  // Sets the table in the OBS at `at`, its scene named "<word> <tag>", and
  // connects the adapter with the cards' page at `page_url`.
  void open_table(const ObsServer& at, const std::string& word, const std::string& page_url) {
    server = at;
    raw = std::make_unique<RawObsClient>(server.port, server.password);
    const ControlScene made = make_control_scene(*raw, word);
    scene = made.scene;
    camera = made.camera;
    microphone = made.microphone;
    raw->must("SetCurrentProgramScene", {{"sceneName", scene}});
    adapter = std::make_unique<ObsAdapter>(root.path(), page_url);
    adapter->connect(server.port, server.password);
    control = std::make_unique<controls::ControlObs>(*adapter);
  }

  // The table as the control tab names it to the session.
  Json sources() const { return Json{{"scene", scene}, {"camera", camera}, {"microphone", microphone}}; }

  ObsServer server;
  std::unique_ptr<RawObsClient> raw;
  std::string scene, camera, microphone;
  TempDir root;
  std::unique_ptr<ObsAdapter> adapter;
  std::unique_ptr<controls::ControlObs> control;
  Notifications notes;
};

}  // namespace velgora::testing
