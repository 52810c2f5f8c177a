/*
 * Keeps the state of a pretend OBS in memory and answers requests against it in handle(). Items
 * and filters point to their source by name, and inputs and scenes share one set of names, so
 * removing or renaming a source has to follow that name through the scenes and the filter map. A
 * refusal is thrown as a FakeStatus holding a code and a comment, and a null Json means success
 * without data. Nothing here locks, so the caller has to keep other threads out.
 */
#include "fakes/obs/fake_obs_model.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <regex>

#include "common/random.hpp"

namespace velgora::testing {

namespace {

// Returns a reference into data, valid only as long as data is. A key present with null counts as
// present, so the typed readers below refuse it as mistyped rather than missing.
const Json& field(const Json& data, const char* key) {
  if (!data.is_object() || !data.contains(key)) throw FakeStatus{obs_status::MISSING_REQUEST_FIELD, key};
  return data.at(key);
}

std::string text_field(const Json& data, const char* key) {
  const Json& value = field(data, key);
  if (!value.is_string()) throw FakeStatus{obs_status::INVALID_REQUEST_FIELD_TYPE, key};
  return value.get<std::string>();
}

// A source named by text: obs-websocket 5.4+ takes the name or the UUID, and
// counts a name that is not a text as missing (300), not as mistyped.
std::string name_field(const Json& data, const char* key) {
  if (!data.is_object() || !data.contains(key) || !data.at(key).is_string()) {
    throw FakeStatus{obs_status::MISSING_REQUEST_FIELD, key};
  }
  return data.at(key).get<std::string>();
}

// Takes JSON integers only: 3 passes, while 3.0 is parsed as floating point and refused as the
// wrong type.
std::int64_t integer_field(const Json& data, const char* key) {
  const Json& value = field(data, key);
  if (!value.is_number_integer()) throw FakeStatus{obs_status::INVALID_REQUEST_FIELD_TYPE, key};
  return value.get<std::int64_t>();
}

bool bool_field(const Json& data, const char* key) {
  const Json& value = field(data, key);
  if (!value.is_boolean()) throw FakeStatus{obs_status::INVALID_REQUEST_FIELD_TYPE, key};
  return value.get<bool>();
}

const Json& object_field(const Json& data, const char* key) {
  const Json& value = field(data, key);
  if (!value.is_object()) throw FakeStatus{obs_status::INVALID_REQUEST_FIELD_TYPE, key};
  return value;
}

// The fallback stands in for a missing key only. A value that is present but not a boolean, null
// included, is refused by bool_field().
bool optional_bool(const Json& data, const char* key, bool fallback) {
  if (!data.is_object() || !data.contains(key)) return fallback;
  return bool_field(data, key);
}

// Cuts a version off the end of a kind: "text_ft2_source_v2" becomes "text_ft2_source", and
// "browser_source" stays as it is.
std::string unversioned(const std::string& kind) { return std::regex_replace(kind, std::regex("_v[0-9]+$"), ""); }

// Replaces whole values at the top level and does not go deeper: {"a": {"x": 1, "y": 2}} patched
// with {"a": {"x": 3}} loses y. A null in the patch is stored as null and does not remove the key.
void merge(Json& target, const Json& patch) {
  for (const auto& [key, value] : patch.items()) target[key] = value;
}

// Transform members that OBS reports as floating point, even when a client
// sent an integer.
const std::set<std::string>& float_members() {
  static const std::set<std::string> all = {"positionX",    "positionY",   "scaleX",       "scaleY",
                                            "rotation",     "boundsWidth", "boundsHeight", "sourceWidth",
                                            "sourceHeight", "width",       "height"};
  return all;
}

// Whether a number is written 0.0 or 0 matters, as it decides the JSON type a client reads:
// positions and sizes are floating point, crops and alignments integers. Source and final sizes
// are absent because item_transform() works them out on each read.
Json default_transform() {
  return {{"positionX", 0.0},   {"positionY", 0.0},      {"scaleX", 1.0},       {"scaleY", 1.0},
          {"rotation", 0.0},    {"cropLeft", 0},         {"cropRight", 0},      {"cropTop", 0},
          {"cropBottom", 0},    {"cropToBounds", false}, {"alignment", 5},      {"boundsType", "OBS_BOUNDS_NONE"},
          {"boundsWidth", 0.0}, {"boundsHeight", 0.0},   {"boundsAlignment", 0}};
}

}  // namespace

// Gives nullptr for an unknown id. The pointer goes into the scene's item list, so adding or
// removing an item there can make it invalid.
FakeItem* FakeScene::item(std::int64_t id) {
  for (auto& it : items) {
    if (it.id == id) return &it;
  }
  return nullptr;
}

// The request names handle() lets through. A new branch there needs its name added here as well,
// or the request is refused before the branch is reached.
const std::set<std::string>& FakeObsModel::supported_requests() {
  static const std::set<std::string> all = {"GetVersion",
                                            "CreateScene",
                                            "RemoveScene",
                                            "SetSceneName",
                                            "RemoveInput",
                                            "SetInputName",
                                            "CreateSceneItem",
                                            "RemoveSceneItem",
                                            "GetInputKindList",
                                            "GetSceneList",
                                            "GetInputList",
                                            "GetInputSettings",
                                            "SetInputSettings",
                                            "CreateInput",
                                            "GetSceneItemList",
                                            "GetSceneItemEnabled",
                                            "SetSceneItemEnabled",
                                            "GetSceneItemTransform",
                                            "SetSceneItemTransform",
                                            "GetVideoSettings",
                                            "GetInputMute",
                                            "SetInputMute",
                                            "GetInputVolume",
                                            "GetSourceFilter",
                                            "GetSceneItemIndex",
                                            "SetSceneItemIndex",
                                            "CreateSourceFilter",
                                            "GetSourceFilterList",
                                            "SetSourceFilterEnabled",
                                            "SetSourceFilterSettings"};
  return all;
}

FakeObsModel::FakeObsModel()
    : input_kinds{"browser_source",      "color_source_v3", "image_source",      "ffmpeg_source",
                  "pulse_input_capture", "v4l2_input",      "text_ft2_source_v2"},
      audio_kinds{"ffmpeg_source", "pulse_input_capture", "pulse_output_capture", "wasapi_input_capture"},
      filter_kinds{"color_filter_v2", "chroma_key_filter_v2", "crop_filter", "mask_filter_v2", "gain_filter"},
      advertised(supported_requests()) {
  add_scene("Main");
  add_scene("Игра");
  program_scene = "Main";
}

// Turns off scene and input UUIDs: replies leave them out and requests that name a source by UUID
// alone are refused for the missing name. The sources still have their UUIDs inside the model.
void FakeObsModel::like_obs29() {
  scene_uuids = false;
  input_uuids = false;
  obs_version = "29.0.2";
  websocket_version = "5.1.0";
}

void FakeObsModel::like_obs32() {
  obs_version = "32.2.2";
  websocket_version = "5.7.4";
  // When a request carries both name and UUID, the UUID now decides; without this flag the name
  // does.
  uuid_over_name = true;
  input_kind_caps = true;
  hello_studio_version = true;
}

// Matches the exact name and gives nullptr when there is none. The scenes are in a vector, so the
// pointer must not be kept across adding or removing one.
FakeScene* FakeObsModel::scene(const std::string& name) {
  for (auto& s : scenes) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

FakeInput* FakeObsModel::input(const std::string& name) {
  for (auto& i : inputs) {
    if (i.name == name) return &i;
  }
  return nullptr;
}

// Does not check whether the name is taken; CreateScene does so before calling. Item ids of the
// new scene start at 1, and the returned reference can become invalid with the next scene added.
FakeScene& FakeObsModel::add_scene(const std::string& name) {
  scenes.push_back(FakeScene{name, uuid4(), {}, 1});
  return scenes.back();
}

// Takes any kind and any name without a check, so a test can set up sources that CreateInput would
// refuse, such as a "pulse_output_capture".
FakeInput& FakeObsModel::add_input(const std::string& name, const std::string& kind, Json settings) {
  FakeInput input;
  input.name = name;
  input.kind = kind;
  input.uuid = uuid4();
  input.settings = std::move(settings);
  // The flag is fixed here from the kind, and the audio requests look at the flag alone
  // afterwards.
  input.audio = audio_kinds.count(kind) > 0;
  inputs.push_back(std::move(input));
  return inputs.back();
}

// Puts the item at the end of the scene's list, which is its highest index. Only the scene is
// checked, not the source.
FakeItem& FakeObsModel::add_item(const std::string& scene_name, const std::string& source, bool enabled) {
  FakeScene* s = scene(scene_name);
  if (!s) throw FakeStatus{obs_status::RESOURCE_NOT_FOUND, "no scene " + scene_name};
  // The counter only goes up, so a removed id is not given out again: after items 1 and 2,
  // removing 2 and adding another gives 3.
  s->items.push_back(FakeItem{s->next_item_id++, source, enabled, default_transform()});
  return s->items.back();
}

// An unknown scene or id is passed over in silence, unlike in add_item(), which throws.
void FakeObsModel::remove_item(const std::string& scene_name, std::int64_t id) {
  FakeScene* s = scene(scene_name);
  if (!s) return;
  std::erase_if(s->items, [id](const FakeItem& it) { return it.id == id; });
}

bool FakeObsModel::source_exists(const std::string& name) { return input(name) || scene(name); }

// The name is taken by value on purpose: handle() passes the name stored in the input itself, and
// a reference to it would dangle once that input is erased, while the lines after still need it.
void FakeObsModel::remove_input(std::string name) {
  if (!input(name)) throw FakeStatus{obs_status::RESOURCE_NOT_FOUND, "no such input"};
  std::erase_if(inputs, [&](const FakeInput& i) { return i.name == name; });
  // Items and filters find their source by name. Left behind, they would attach themselves to the
  // next source given this name.
  for (auto& s : scenes) std::erase_if(s.items, [&](const FakeItem& it) { return it.source == name; });
  filters.erase(name);
}

// By value for the same reason as in remove_input(). A scene can be shown as an item in other
// scenes, and those items go as well.
void FakeObsModel::remove_scene(std::string name) {
  if (!scene(name)) throw FakeStatus{obs_status::RESOURCE_NOT_FOUND, "no such scene"};
  std::erase_if(scenes, [&](const FakeScene& s) { return s.name == name; });
  for (auto& s : scenes) std::erase_if(s.items, [&](const FakeItem& it) { return it.source == name; });
  filters.erase(name);
  // The first remaining scene goes on air when the one on air is removed; with no scene left the
  // name becomes empty.
  if (program_scene == name) program_scene = scenes.empty() ? "" : scenes.front().name;
}

namespace {

// Moves every item and the filter list from one source name to the other. Both callers have
// refused a name already in use before this runs.
void follow_rename(std::vector<FakeScene>& scenes, std::map<std::string, std::vector<FakeFilter>>& filters,
                   const std::string& from, const std::string& to) {
  for (auto& s : scenes) {
    for (auto& it : s.items) {
      if (it.source == from) it.source = to;
    }
  }
  // Taking the map node out allows its key to be changed without copying the filters. A source
  // with no entry gives an empty node, and there is nothing to move.
  auto node = filters.extract(from);
  if (!node.empty()) {
    node.key() = to;
    filters.insert(std::move(node));
  }
}

}  // namespace

// Both names are taken by value: `from` may be the input's own name, which the assignment below
// overwrites, and follow_rename() still needs the old one. Renaming a source to its present name
// is refused as taken.
void FakeObsModel::rename_input(std::string from, std::string to) {
  FakeInput* i = input(from);
  if (!i) throw FakeStatus{obs_status::RESOURCE_NOT_FOUND, "no such input"};
  if (source_exists(to)) throw FakeStatus{obs_status::RESOURCE_ALREADY_EXISTS, "name taken"};
  i->name = to;
  follow_rename(scenes, filters, from, to);
}

void FakeObsModel::rename_scene(std::string from, std::string to) {
  FakeScene* s = scene(from);
  if (!s) throw FakeStatus{obs_status::RESOURCE_NOT_FOUND, "no such scene"};
  if (source_exists(to)) throw FakeStatus{obs_status::RESOURCE_ALREADY_EXISTS, "name taken"};
  s->name = to;
  follow_rename(scenes, filters, from, to);
  // The scene on air is also kept by name and has to follow, or it would name a scene that no
  // longer exists.
  if (program_scene == from) program_scene = to;
}

// Stands for removing an input and making another with the same name by hand. Kind, settings and
// the audio flag carry over; the UUID is new, and its items and filters are gone.
FakeInput& FakeObsModel::replace_input(std::string name) {
  FakeInput* old = input(name);
  if (!old) throw FakeStatus{obs_status::RESOURCE_NOT_FOUND, "no such input"};
  // Copied before the removal, because old points to the element that remove_input() erases.
  FakeInput copy = *old;
  remove_input(name);
  FakeInput& made = add_input(name, copy.kind, copy.settings);
  // add_input() derived this from the kind again, which would lose a value that had been set
  // differently on the old input.
  made.audio = copy.audio;
  return made;
}

// Puts a new, empty scene in the place of the old one: it keeps its name and its position in the
// list, and stays on air if it was. UUID and item ids start afresh, so ids a client remembered no
// longer stand for the same items.
FakeScene& FakeObsModel::replace_scene(std::string name) {
  FakeScene* s = scene(name);
  if (!s) throw FakeStatus{obs_status::RESOURCE_NOT_FOUND, "no such scene"};
  s->uuid = uuid4();
  s->items.clear();
  s->next_item_id = 1;
  filters.erase(name);
  for (auto& other : scenes) std::erase_if(other.items, [&](const FakeItem& it) { return it.source == name; });
  return *scene(name);
}

// Adds the computed sizes to the stored transform. A colour source 200 wide with scaleX 1.5 gives
// sourceWidth 200 and width 300; crop and bounds do not enter into it.
Json FakeObsModel::item_transform(const FakeItem& item) {
  // The source's own size: what OBS reports as sourceWidth/sourceHeight.
  double w = 0, h = 0;
  if (const FakeInput* in = input(item.source)) {
    const Json& s = in->settings;
    // Finding the text at position 0 is a prefix test, so every version of the colour source
    // matches.
    const bool colour = in->kind.rfind("color_source", 0) == 0;
    if (colour || in->kind == "browser_source") {
      // Without a numeric width in the settings, a colour source takes the canvas size and a
      // browser source 800 by 600. Other input kinds keep a size of 0.
      w = s.contains("width") && s["width"].is_number() ? s["width"].get<double>() : colour ? base_width : 800;
      h = s.contains("height") && s["height"].is_number() ? s["height"].get<double>() : colour ? base_height : 600;
    }
  } else if (scene(item.source)) {
    w = base_width;
    h = base_height;
  }
  Json t = item.transform;
  t["sourceWidth"] = w;
  t["sourceHeight"] = h;
  t["width"] = w * t.value("scaleX", 1.0);
  t["height"] = h * t.value("scaleY", 1.0);
  return t;
}

// Checks that the request is known, then goes through the branches by type. The helpers first turn
// a name or UUID into a reference to the stored object, throwing the status OBS would answer, so a
// branch can use what it gets without checking for null. Those references go into the model and
// must not be used after a change that adds or removes such an object.
Json FakeObsModel::handle(const std::string& type, const Json& data) {
  if (!advertised.count(type) || !supported_requests().count(type)) {
    throw FakeStatus{obs_status::UNKNOWN_REQUEST_TYPE, "unknown request type"};
  }
  // A UUID in place of the name, as obs-websocket 5.4+ takes it (only
  // where this OBS has UUIDs of that kind); any source's UUID is found, so
  // one of the wrong type answers 602 below.
  auto by_uuid = [&](const Json& d, const std::string& key, bool enabled) -> std::optional<std::string> {
    if (!enabled || !d.is_object() || (d.contains(key + "Name") && !uuid_over_name) || !d.contains(key + "Uuid") ||
        !d.at(key + "Uuid").is_string()) {
      return std::nullopt;
    }
    const std::string uuid = d.at(key + "Uuid").get<std::string>();
    for (const auto& i : inputs) {
      if (input_uuids && i.uuid == uuid) return i.name;
    }
    for (const auto& sc : scenes) {
      if (scene_uuids && sc.uuid == uuid) return sc.name;
    }
    return std::string();  // no such source: 600
  };
  // A source of the other type under that name or UUID is 602, not 600.
  auto need_scene = [&](const Json& d) -> FakeScene& {
    const auto named = by_uuid(d, "scene", scene_uuids);
    const std::string name = named ? *named : name_field(d, "sceneName");
    FakeScene* s = scene(name);
    if (!s && input(name)) throw FakeStatus{obs_status::INVALID_RESOURCE_TYPE, "not a scene"};
    if (!s) throw FakeStatus{obs_status::RESOURCE_NOT_FOUND, "no such scene"};
    return *s;
  };
  auto need_input = [&](const Json& d) -> FakeInput& {
    const auto named = by_uuid(d, "input", input_uuids);
    const std::string name = named ? *named : name_field(d, "inputName");
    FakeInput* i = input(name);
    if (!i && scene(name)) throw FakeStatus{obs_status::INVALID_RESOURCE_TYPE, "not an input"};
    if (!i) throw FakeStatus{obs_status::RESOURCE_NOT_FOUND, "no such input"};
    return *i;
  };
  // Looks for the item within the one scene, since ids are counted per scene and the same number
  // can occur in several.
  auto need_item = [&](const Json& d) -> std::pair<FakeScene*, FakeItem*> {
    FakeScene& s = need_scene(d);
    FakeItem* it = s.item(integer_field(d, "sceneItemId"));
    if (!it) throw FakeStatus{obs_status::RESOURCE_NOT_FOUND, "no such scene item"};
    return {&s, it};
  };
  auto need_audio = [&](const Json& d) -> FakeInput& {
    FakeInput& i = need_input(d);
    if (!i.audio) throw FakeStatus{obs_status::INVALID_RESOURCE_STATE, "input has no audio"};
    return i;
  };
  auto source_filters = [&](const Json& d) -> std::vector<FakeFilter>& {
    const auto named = by_uuid(d, "source", scene_uuids || input_uuids);
    const std::string name = named ? *named : name_field(d, "sourceName");
    if (!input(name) && !scene(name)) throw FakeStatus{obs_status::RESOURCE_NOT_FOUND, "no such source"};
    // Creates an empty list for a source that has none yet, so listing gives no filters rather
    // than an error, and CreateSourceFilter can add to it directly.
    return filters[name];
  };
  auto need_filter = [&](const Json& d) -> FakeFilter& {
    auto& list = source_filters(d);
    const std::string name = text_field(d, "filterName");
    for (auto& f : list) {
      if (f.name == name) return f;
    }
    throw FakeStatus{obs_status::RESOURCE_NOT_FOUND, "no such filter"};
  };

  if (type == "GetVersion") {
    Json list = Json::array();
    for (const auto& name : advertised) list.push_back(name);
    return {{"obsVersion", obs_version},
            {"obsWebSocketVersion", websocket_version},
            {"rpcVersion", 1},
            {"availableRequests", list},
            {"supportedImageFormats", Json::array({"png", "jpg"})},
            {"platform", "debian"},
            {"platformDescription", "fake"}};
  }
  if (type == "GetInputKindList") {
    const bool plain = optional_bool(data, "unversioned", false);
    Json kinds = Json::array();
    for (const auto& k : input_kinds) kinds.push_back(plain ? unversioned(k) : k);
    return {{"inputKinds", kinds}};
  }
  if (type == "GetSceneList") {
    Json list = Json::array();
    for (std::size_t i = 0; i < scenes.size(); ++i) {
      Json entry = {{"sceneName", scenes[i].name}, {"sceneIndex", static_cast<int>(i)}};
      if (scene_uuids) entry["sceneUuid"] = scenes[i].uuid;
      list.push_back(entry);
    }
    Json reply = {{"currentProgramSceneName", program_scene}, {"currentPreviewSceneName", nullptr}, {"scenes", list}};
    if (scene_uuids) {
      const FakeScene* program = scene(program_scene);
      // Null when program_scene names no existing scene, as after the last one was removed.
      reply["currentProgramSceneUuid"] = program ? Json(program->uuid) : Json();
      reply["currentPreviewSceneUuid"] = nullptr;
    }
    return reply;
  }
  if (type == "GetInputList") {
    Json list = Json::array();
    // The filter compares the full kind with its version: "color_source" does not find an input of
    // kind "color_source_v3".
    const bool filtered = data.is_object() && data.contains("inputKind");
    for (const auto& i : inputs) {
      if (filtered && text_field(data, "inputKind") != i.kind) continue;
      Json entry = {{"inputName", i.name}, {"inputKind", i.kind}, {"unversionedInputKind", unversioned(i.kind)}};
      if (input_uuids) entry["inputUuid"] = i.uuid;
      if (input_kind_caps) {
        // OBS_SOURCE_* flags of the kind as OBS 32 registers it (the browser
        // kind as the tests' stand-in does).
        static const std::map<std::string, int> caps = {
            {"color_source_v3", 32777}, {"image_source", 32769}, {"ffmpeg_source", 8327}, {"browser_source", 1}};
        const auto found = caps.find(i.kind);
        entry["inputKindCaps"] = found == caps.end() ? 1 : found->second;
      }
      list.push_back(entry);
    }
    return {{"inputs", list}};
  }
  if (type == "GetInputSettings") {
    FakeInput& i = need_input(data);
    return {{"inputSettings", i.settings}, {"inputKind", i.kind}};
  }
  if (type == "SetInputSettings") {
    FakeInput& i = need_input(data);
    const Json& settings = object_field(data, "inputSettings");
    // Overlay is the default and keeps settings not mentioned: {"a": 1, "b": 2} with {"b": 3}
    // becomes {"a": 1, "b": 3}. With overlay false only {"b": 3} is left.
    if (optional_bool(data, "overlay", true)) {
      merge(i.settings, settings);
    } else {
      i.settings = settings;
    }
    return Json();
  }
  if (type == "CreateInput") {
    FakeScene& s = need_scene(data);
    const std::string name = text_field(data, "inputName");
    const std::string kind = text_field(data, "inputKind");
    // Scenes count too, since a scene and an input cannot share a name here.
    if (source_exists(name)) throw FakeStatus{obs_status::RESOURCE_ALREADY_EXISTS, "name taken"};
    // Only the versioned names it lists: OBS 30 refuses "color_source" and
    // "color_source_v2" although it still loads old sources of those kinds.
    if (std::find(input_kinds.begin(), input_kinds.end(), kind) == input_kinds.end()) {
      throw FakeStatus{obs_status::INVALID_INPUT_KIND, "unknown input kind"};
    }
    Json settings = Json::object();
    if (data.contains("inputSettings")) settings = object_field(data, "inputSettings");
    const bool enabled = optional_bool(data, "sceneItemEnabled", true);
    // All fields have been checked by this point, so a refused request does not leave an input
    // behind without its item.
    FakeInput& created = add_input(name, kind, settings);
    const std::string scene_name = s.name;
    FakeItem& it = add_item(scene_name, name, enabled);
    Json reply = {{"sceneItemId", it.id}};
    if (input_uuids) reply["inputUuid"] = created.uuid;
    return reply;
  }
  if (type == "GetSceneItemList") {
    FakeScene& s = need_scene(data);
    Json list = Json::array();
    for (std::size_t i = 0; i < s.items.size(); ++i) {
      const FakeItem& it = s.items[i];
      const FakeInput* in = input(it.source);
      // An item shows either an input or another scene. For a scene inputKind is null and isGroup
      // is false; for an input isGroup is null.
      const FakeScene* nested = in ? nullptr : scene(it.source);
      Json entry = {{"sceneItemId", it.id},
                    {"sceneItemIndex", static_cast<int>(i)},
                    {"sourceName", it.source},
                    {"sceneItemEnabled", it.enabled},
                    {"sceneItemLocked", false},
                    {"sceneItemBlendMode", "OBS_BLEND_NORMAL"},
                    {"sceneItemTransform", item_transform(it)},
                    {"sourceType", in ? "OBS_SOURCE_TYPE_INPUT" : "OBS_SOURCE_TYPE_SCENE"},
                    {"inputKind", in ? Json(in->kind) : Json()},
                    {"isGroup", in ? Json() : Json(false)}};
      if (input_uuids && in) entry["sourceUuid"] = in->uuid;
      if (scene_uuids && nested) entry["sourceUuid"] = nested->uuid;
      list.push_back(entry);
    }
    return {{"sceneItems", list}};
  }
  if (type == "GetSceneItemEnabled") return {{"sceneItemEnabled", need_item(data).second->enabled}};
  if (type == "SetSceneItemEnabled") {
    auto [s, it] = need_item(data);
    it->enabled = bool_field(data, "sceneItemEnabled");
    return Json();
  }
  if (type == "GetSceneItemTransform") return {{"sceneItemTransform", item_transform(*need_item(data).second)}};
  if (type == "SetSceneItemTransform") {
    auto [s, it] = need_item(data);
    for (const auto& [key, value] : object_field(data, "sceneItemTransform").items()) {
      // Sizes OBS computes itself are not set from outside.
      if (key == "sourceWidth" || key == "sourceHeight" || key == "width" || key == "height") continue;
      // A positionX sent as 10 is stored as 10.0, so it reads back as floating point, while
      // alignment stays an integer. Members not sent keep their values.
      it->transform[key] = float_members().count(key) && value.is_number() ? Json(value.get<double>()) : value;
    }
    return Json();
  }
  if (type == "GetSceneItemIndex") {
    auto [s, it] = need_item(data);
    // The item pointer lies inside the scene's contiguous list, so its distance from the start is
    // its index.
    return {{"sceneItemIndex", static_cast<int>(it - s->items.data())}};
  }
  if (type == "SetSceneItemIndex") {
    auto [s, it] = need_item(data);
    const auto index = integer_field(data, "sceneItemIndex");
    // Refused before the cast below, which would turn -1 into a huge number and move the item to
    // the end.
    if (index < 0) throw FakeStatus{400, "negative index"};
    // Copied first, since the erase leaves the pointer on another item or past the end. The index
    // counts positions once the item is out: moving A to 2 in A, B, C leaves B, C and then gives
    // B, C, A. Anything larger also means the end.
    FakeItem moved = *it;
    s->items.erase(s->items.begin() + (it - s->items.data()));
    const auto at = std::min<std::size_t>(static_cast<std::size_t>(index), s->items.size());
    s->items.insert(s->items.begin() + static_cast<std::ptrdiff_t>(at), moved);
    return Json();
  }
  if (type == "GetVideoSettings") {
    // While video is not ready the request still succeeds, but with null in every field, so a
    // client has to check the values and not just the status.
    if (!video_ready) {
      return {{"baseWidth", nullptr},    {"baseHeight", nullptr},   {"outputWidth", nullptr},
              {"outputHeight", nullptr}, {"fpsNumerator", nullptr}, {"fpsDenominator", nullptr}};
    }
    return {{"baseWidth", base_width},     {"baseHeight", base_height}, {"outputWidth", base_width},
            {"outputHeight", base_height}, {"fpsNumerator", 30},        {"fpsDenominator", 1}};
  }
  if (type == "GetInputMute") return {{"inputMuted", need_audio(data).muted}};
  if (type == "SetInputMute") {
    FakeInput& i = need_audio(data);
    i.muted = bool_field(data, "inputMuted");
    return Json();
  }
  if (type == "GetInputVolume") {
    FakeInput& i = need_audio(data);
    // A factor of 1 is 0 dB and 0.5 about -6 dB. Zero has no finite logarithm and JSON cannot
    // carry an infinity, so -100 stands for silence.
    const double db = i.volume_mul > 0 ? 20.0 * std::log10(i.volume_mul) : -100.0;
    return {{"inputVolumeMul", i.volume_mul}, {"inputVolumeDb", db}};
  }
  if (type == "GetSourceFilterList") {
    Json list = Json::array();
    int index = 0;
    for (const auto& f : source_filters(data)) {
      list.push_back({{"filterName", f.name},
                      {"filterKind", f.kind},
                      {"filterIndex", index++},
                      {"filterEnabled", f.enabled},
                      {"filterSettings", f.settings}});
    }
    return {{"filters", list}};
  }
  if (type == "GetSourceFilter") {
    auto& list = source_filters(data);
    FakeFilter& f = need_filter(data);
    // need_filter() searched the same list, so the distance from its start is the filter's index.
    return {{"filterEnabled", f.enabled},
            {"filterIndex", static_cast<int>(&f - list.data())},
            {"filterKind", f.kind},
            {"filterSettings", f.settings}};
  }
  if (type == "CreateSourceFilter") {
    auto& list = source_filters(data);
    const std::string name = text_field(data, "filterName");
    // Filter names need to be unique only within their source; another source may have one of the
    // same name.
    for (const auto& f : list) {
      if (f.name == name) throw FakeStatus{obs_status::RESOURCE_ALREADY_EXISTS, "filter exists"};
    }
    const std::string kind = text_field(data, "filterKind");
    // Needs the exact versioned name, as with input kinds: "color_filter" is refused while
    // "color_filter_v2" is taken.
    if (std::find(filter_kinds.begin(), filter_kinds.end(), kind) == filter_kinds.end()) {
      throw FakeStatus{obs_status::INVALID_FILTER_KIND, "unknown filter kind"};
    }
    Json settings = Json::object();
    if (data.contains("filterSettings")) settings = object_field(data, "filterSettings");
    list.push_back(FakeFilter{name, kind, settings, true});
    return Json();
  }
  if (type == "SetSourceFilterEnabled") {
    need_filter(data).enabled = bool_field(data, "filterEnabled");
    return Json();
  }
  if (type == "SetSourceFilterSettings") {
    FakeFilter& f = need_filter(data);
    const Json& settings = object_field(data, "filterSettings");
    if (optional_bool(data, "overlay", true)) {
      merge(f.settings, settings);
    } else {
      f.settings = settings;
    }
    return Json();
  }
  // The operator's edits, also reachable through the protocol, as on OBS.
  if (type == "CreateScene") {
    const std::string name = text_field(data, "sceneName");
    if (source_exists(name)) throw FakeStatus{obs_status::RESOURCE_ALREADY_EXISTS, "name taken"};
    const FakeScene& made = add_scene(name);
    return scene_uuids ? Json{{"sceneUuid", made.uuid}} : Json();
  }
  if (type == "RemoveScene") {
    // Hands over the scene's own stored name, also when the request gave a UUID. This is why the
    // remove and rename methods take their names by value.
    remove_scene(need_scene(data).name);
    return Json();
  }
  if (type == "SetSceneName") {
    rename_scene(need_scene(data).name, text_field(data, "newSceneName"));
    return Json();
  }
  if (type == "RemoveInput") {
    remove_input(need_input(data).name);
    return Json();
  }
  if (type == "SetInputName") {
    rename_input(need_input(data).name, text_field(data, "newInputName"));
    return Json();
  }
  if (type == "CreateSceneItem") {
    FakeScene& s = need_scene(data);
    const std::string source = text_field(data, "sourceName");
    if (!source_exists(source)) throw FakeStatus{obs_status::RESOURCE_NOT_FOUND, "no such source"};
    const bool enabled = optional_bool(data, "sceneItemEnabled", true);
    // The source may be an input or a scene, and one that already has an item gets another with
    // its own id.
    return {{"sceneItemId", add_item(s.name, source, enabled).id}};
  }
  if (type == "RemoveSceneItem") {
    auto [s, it] = need_item(data);
    remove_item(s->name, it->id);
    return Json();
  }
  // Reached only if a name is put in supported_requests() without a branch for it above.
  throw FakeStatus{obs_status::UNKNOWN_REQUEST_TYPE, "unknown request type"};
}

}  // namespace velgora::testing
