#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/json_util.hpp"

namespace velgora::testing {

// An in-memory model of what an OBS holds, as far as the OBS requests of the
// program can see it. Tests change it "by hand" as an operator would.

struct FakeItem {
  std::int64_t id = 0;
  std::string source;
  bool enabled = true;
  Json transform = Json::object();
};

struct FakeScene {
  std::string name;
  std::string uuid;
  std::vector<FakeItem> items;    // bottom first: a position is the item's index
  std::int64_t next_item_id = 1;  // OBS numbers items per scene, from 1

  FakeItem* item(std::int64_t id);
};

struct FakeInput {
  std::string name;
  std::string kind;  // versioned, e.g. "color_source_v3"
  std::string uuid;
  Json settings = Json::object();
  bool audio = false;  // inputs without audio refuse mute and volume requests (by kind, see audio_kinds)
  bool muted = false;
  double volume_mul = 1.0;
};

struct FakeFilter {
  std::string name;
  std::string kind;
  Json settings = Json::object();
  bool enabled = true;
};

// A failed request: the status code OBS would answer with.
struct FakeStatus {
  int code;
  std::string comment;
};

namespace obs_status {
constexpr int UNKNOWN_REQUEST_TYPE = 204;
constexpr int MISSING_REQUEST_FIELD = 300;
constexpr int INVALID_REQUEST_FIELD_TYPE = 400;
constexpr int RESOURCE_NOT_FOUND = 600;
constexpr int RESOURCE_ALREADY_EXISTS = 601;
constexpr int INVALID_RESOURCE_TYPE = 602;
constexpr int INVALID_RESOURCE_STATE = 604;
constexpr int INVALID_INPUT_KIND = 605;
constexpr int INVALID_FILTER_KIND = 607;
}  // namespace obs_status

class FakeObsModel {
 public:
  // Like the OBS 30 of the tests: two scenes ("Main", "Игра"), no inputs, a
  // 1920x1080 canvas, scene and input UUIDs, the usual input and filter kinds
  // and every request type below advertised.
  FakeObsModel();

  // Every request type this model answers.
  static const std::set<std::string>& supported_requests();

  // In the order GetSceneList lists them (sceneIndex 0 first; OBS itself
  // lists the bottom scene of its window first).
  std::vector<FakeScene> scenes;
  std::string program_scene;
  std::vector<FakeInput> inputs;
  std::map<std::string, std::vector<FakeFilter>> filters;  // by source name
  int base_width = 1920;
  int base_height = 1080;
  std::vector<std::string> input_kinds;   // versioned names, as GetInputKindList lists them
  std::set<std::string> audio_kinds;      // inputs of these kinds are created with audio
  std::vector<std::string> filter_kinds;  // what CreateSourceFilter accepts
  std::set<std::string> advertised;       // GetVersion's availableRequests
  // false: replies carry no sceneUuid (GetSceneList) or no inputUuid /
  // sourceUuid (GetInputList, CreateInput, GetSceneItemList), as OBS 29 does.
  bool scene_uuids = true;
  bool input_uuids = true;
  std::string obs_version = "30.2.3";
  std::string websocket_version = "5.5.2";
  // What obs-websocket 5.7 (OBS 32) changed: a request naming a source or
  // scene by both name and UUID is resolved by the UUID (before, by the
  // name); GetInputList entries carry inputKindCaps; Hello carries
  // obsStudioVersion.
  bool uuid_over_name = false;
  bool input_kind_caps = false;
  bool hello_studio_version = false;
  // false: GetVideoSettings answers success with null sizes and rates, as
  // OBS 32 does while its video is not initialised.
  bool video_ready = true;

  // An OBS 29.0.2 with obs-websocket 5.1: no UUIDs at all.
  void like_obs29();
  // An OBS 32.2.2 with obs-websocket 5.7.4.
  void like_obs32();

  FakeScene* scene(const std::string& name);
  FakeInput* input(const std::string& name);
  FakeScene& add_scene(const std::string& name);
  FakeInput& add_input(const std::string& name, const std::string& kind, Json settings = Json::object());
  // Adds `source` on top of `scene`; returns the new item.
  FakeItem& add_item(const std::string& scene, const std::string& source, bool enabled = true);
  void remove_item(const std::string& scene, std::int64_t id);

  // What an operator does in OBS's window. Each throws FakeStatus 600 for a
  // missing name and 601 for a taken one, as the requests would. Names are
  // taken by value: callers pass names that live in the model itself.
  // Removal takes the source's scene items (in every scene) and its filters.
  void remove_input(std::string name);
  void remove_scene(std::string name);
  // Renaming keeps the UUID; items, filters and the program scene follow.
  void rename_input(std::string from, std::string to);
  void rename_scene(std::string from, std::string to);
  // Deleted and made again under the same name: a new UUID, the same kind
  // and settings (an input) or the same place in the list (a scene); no
  // items and no filters.
  FakeInput& replace_input(std::string name);
  FakeScene& replace_scene(std::string name);

  // Answers one request as OBS would: the reply data (null when OBS sends no
  // responseData), or FakeStatus thrown. A request type missing from
  // `advertised` is unknown, as on an older OBS.
  Json handle(const std::string& type, const Json& data);

 private:
  bool source_exists(const std::string& name);
  Json item_transform(const FakeItem& item);
};

}  // namespace velgora::testing
