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
  std::vector<FakeItem> items;  // bottom first: a position is the item's index

  FakeItem* item(std::int64_t id);
};

struct FakeInput {
  std::string name;
  std::string kind;  // versioned, e.g. "color_source_v3"
  std::string uuid;
  Json settings = Json::object();
  bool audio = false;  // inputs without audio refuse mute and volume requests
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
constexpr int INVALID_RESOURCE_STATE = 604;
constexpr int INVALID_INPUT_KIND = 605;
}  // namespace obs_status

class FakeObsModel {
 public:
  // Two scenes ("Main", "Игра"), no inputs, a 1920x1080 canvas, the usual
  // input kinds and every request type below advertised.
  FakeObsModel();

  // Every request type this model answers.
  static const std::set<std::string>& supported_requests();

  std::vector<FakeScene> scenes;
  std::string program_scene;
  std::vector<FakeInput> inputs;
  std::map<std::string, std::vector<FakeFilter>> filters;  // by source name
  int base_width = 1920;
  int base_height = 1080;
  std::vector<std::string> input_kinds;  // versioned names
  std::set<std::string> advertised;      // GetVersion's availableRequests
  bool uuids = true;                     // false: replies carry no sceneUuid/inputUuid, as OBS 29 does
  std::int64_t next_item_id = 1;

  FakeScene* scene(const std::string& name);
  FakeInput* input(const std::string& name);
  FakeScene& add_scene(const std::string& name);
  FakeInput& add_input(const std::string& name, const std::string& kind, Json settings = Json::object());
  // Adds `source` on top of `scene`; returns the new item.
  FakeItem& add_item(const std::string& scene, const std::string& source, bool enabled = true);
  void remove_item(const std::string& scene, std::int64_t id);

  // Answers one request as OBS would: the reply data, or FakeStatus thrown.
  // A request type missing from `advertised` is unknown, as on an older OBS.
  Json handle(const std::string& type, const Json& data);
};

}  // namespace velgora::testing
