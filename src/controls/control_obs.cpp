/*
 * Binds a scene, camera, microphone, night screen and grayscale filter in OBS, then reads and
 * switches them for the control session. A successful prepare leaves binding_ filled, and the
 * ordinary reads and changes depend on it: they first check that the bound objects are still the
 * same ones, and where it matters that the night screen still covers the frame. The club picture
 * is delegated to artwork_, with its last problem kept apart so that it does not block the rest.
 * Bringing back the day of an old binding works without binding_, from the journal's data alone.
 */
#include "controls/control_obs.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "common/errors.hpp"
#include "obs/obs_adapter.hpp"
#include "obs/obs_replies.hpp"

namespace velgora::controls {

namespace {

const char* const CONNECT_FIRST = "Сначала подключите OBS с поддержкой управления камерой и микрофоном";
const char* const NOT_THE_CARDS = "Выберите источник камеры, а не плашки";
const char* const CHOOSE_EXISTING = "Выберите существующие камеру и микрофон";
const char* const NO_INPUT_UUID = "OBS не возвращает постоянный ID источника. Плашки доступны, автоматика отключена";
const char* const NO_SCENE_UUID = "OBS не возвращает постоянный ID сцены. Плашки сохранены";
const char* const NO_COLOUR_KIND = "OBS не поддерживает непрозрачный ночной экран. Плашки сохранены";
// The two KEPT texts are thrown by prepare_steps before it creates or alters a screen or filter;
// SCREEN_NOT_OURS and FILTER_CHANGED come from checked_identity, once a binding is set.
const char* const SCREEN_NOT_OURS_KEPT = "Заставка не принадлежит программе. Эфир сохранён";
const char* const FILTER_NOT_OURS_KEPT = "Ночной фильтр изменён оператором. Эфир сохранён";
const char* const ITEM_NOT_ONCE = "Выбранный источник исчез или повторяется в сцене. Режим Ручной";
const char* const SCENE_REPLACED = "Подготовленная сцена заменена в OBS. Режим Ручной";
const char* const INPUT_REPLACED = "Камера или микрофон заменены в OBS. Подготовьте управление заново";
const char* const SCREEN_MISSING = "В OBS отсутствует наш ночной экран. Нажмите «Подготовить управление» ещё раз";
const char* const SCREEN_NOT_OURS = "Заставка не принадлежит программе. Режим Ручной";
const char* const FILTER_CHANGED = "Ночной фильтр изменён в OBS. Режим Ручной";
const char* const SCREEN_SIZE = "Размер заставки не совпадает с кадром. Автоматика не включена";
const char* const SCREEN_MOVED = "Заставка смещена или обрезана. Автоматика не включена";
const char* const SCREEN_NOT_ABOVE = "Поставьте наш ночной экран выше камеры и плашек в OBS";
const char* const ARTWORK_NOT_TOP = "Поставьте нашу заставку клуба выше ночного экрана в OBS";
const char* const NOT_ALLOWED = "Управление этим свойством не разрешено";

// OBS's status for a source that does not exist (any longer).
constexpr int RESOURCE_NOT_FOUND = 600;
constexpr double TOLERANCE = 0.01;

// An owner shorter than eight characters is used whole.
std::string prefix8(const std::string& owner) { return owner.substr(0, 8); }

bool is_number(const Json& value, double expected) { return value.is_number() && value.get<double>() == expected; }

// A missing member and one of the wrong type both end up as the empty text, so callers need a
// single check for "no usable value".
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::string uuid_of(const Json* entry, const char* key) {
  return entry ? text_of(entry->value(key, Json())) : std::string();
}

// Whether a filter list entry is our grayscale filter in a state we accept:
// finished (saturation -1), or, when `unfinished_too`, the saturation 0 an
// interrupted prepare leaves behind.
bool our_filter(const Json& entry, const std::string& owner, bool unfinished_too) {
  if (entry.value("filterKind", Json()) != Json(ControlObs::FILTER_KIND)) return false;
  const Json settings = entry.value("filterSettings", Json::object());
  if (!settings.is_object() || setting(settings, ControlObs::OWNER_KEY) != Json(owner)) return false;
  const Json saturation = setting(settings, "saturation");
  return is_number(saturation, -1) || (unfinished_too && is_number(saturation, 0));
}

}  // namespace

// The keys must stay in step with from_json, which demands each of them when the journal is read
// back.
OrderedJson ControlBinding::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["scene"] = scene;
  out["camera"] = camera;
  out["microphone"] = microphone;
  out["cover"] = cover;
  out["filter"] = filter;
  out["owner"] = owner;
  OrderedJson map = OrderedJson::object();
  for (const auto& [name, uuid] : inputs) map[name] = uuid;
  out["inputs"] = map;
  out["cards"] = cards;
  out["coverKind"] = cover_kind;
  out["sceneUuid"] = scene_uuid;
  return out;
}

ControlBinding ControlBinding::from_json(const Json& value) {
  if (!value.is_object()) throw ParseError("binding is not an object");
  ControlBinding out;
  out.scene = string_member(value, "scene");
  out.camera = string_member(value, "camera");
  out.microphone = string_member(value, "microphone");
  out.cover = string_member(value, "cover");
  out.filter = string_member(value, "filter");
  out.owner = string_member(value, "owner");
  // Maps an input's name to its UUID. checked_identity compares these with OBS, and restore_day
  // finds the night's microphone through them.
  const Json& inputs = member(value, "inputs");
  if (!inputs.is_object()) throw ParseError("inputs is not an object");
  for (const auto& [name, uuid] : inputs.items()) {
    if (!uuid.is_string()) throw ParseError("an input's UUID is not a text");
    out.inputs[name] = uuid.get<std::string>();
  }
  out.cards = string_member(value, "cards");
  out.cover_kind = string_member(value, "coverKind");
  out.scene_uuid = string_member(value, "sceneUuid");
  return out;
}

ControlObs::ControlObs(ObsAdapter& obs) : obs_(obs), artwork_(obs) {}

// The reference points into binding_, so it must not be used after a reset or a new prepare.
const ControlBinding& ControlObs::bound() const {
  // The control session asks only once prepared; anything else is our fault.
  if (!binding_) throw OperationFailed("control_not_prepared");
  return *binding_;
}

Json ControlObs::call(const std::string& kind, const Json& fields) { return obs_.control_request(kind, fields); }

Json ControlObs::items() {
  return list_of(obs_.request("GetSceneItemList", Json{{"sceneName", bound().scene}}), "sceneItems");
}

// Scans the rows to the end even after a match, because a source may stand in a scene twice. With
// IDs 4 and 9 for one name, switching either would leave the other as it was, so two matches fail
// just like none.
std::int64_t ControlObs::item(const std::string& name) {
  std::optional<std::int64_t> found;
  for (const Json& row : items()) {
    if (!row.is_object() || row.value("sourceName", Json()) != Json(name)) continue;
    if (found) throw OperationFailed(ITEM_NOT_ONCE);
    found = item_id(row);
  }
  if (!found) throw OperationFailed(ITEM_NOT_ONCE);
  return *found;
}

// Only a screen that does not exist becomes an OperationFailed. Other request errors keep their
// type, because callers such as bound_to_journal treat a failed request differently from a binding
// that no longer holds.
Json ControlObs::cover_settings() {
  try {
    return obs_.request("GetInputSettings", Json{{"inputName", bound().cover}});
  } catch (const ObsRequestError& e) {
    if (e.code() == RESOURCE_NOT_FOUND) throw OperationFailed(SCREEN_MISSING);
    throw;
  }
}

bool ControlObs::item_enabled(std::int64_t id) {
  return flag(obs_.request("GetSceneItemEnabled", Json{{"sceneName", bound().scene}, {"sceneItemId", id}}),
              "sceneItemEnabled");
}

// prepare_steps sets binding_ half way, so a later failure would leave a binding that was not
// fully checked. Dropping it makes bound() refuse until a prepare succeeds. A binding from an
// earlier prepare is lost too, unless the caller puts it back with restore. What was already
// created in OBS stays there and is recognised by its owner mark next time.
ControlBinding ControlObs::prepare(const std::string& scene, const std::string& camera, const std::string& microphone) {
  try {
    return prepare_steps(scene, camera, microphone);
  } catch (...) {
    binding_.reset();
    throw;
  }
}

// The order keeps a refusal cheap: the chosen sources, their UUIDs and the ownership of an
// existing screen and filter are all checked before either of those two is created or changed.
// Only the cards may have been placed by then.
ControlBinding ControlObs::prepare_steps(const std::string& scene, const std::string& camera,
                                         const std::string& microphone) {
  const auto available = obs_.available();
  for (const std::string& kind : ObsAdapter::CONTROL_ALLOWED) {
    if (!available.count(kind)) throw OperationFailed(CONNECT_FIRST);
  }
  const auto placement = obs_.prepared();
  // The cards are placed again only when they are not prepared yet or are prepared for another
  // scene.
  if (!placement || placement->value("sceneName", Json()) != Json(scene)) obs_.prepare(scene);
  // Driving the cards as a camera or muting them as a microphone would let
  // night control change the program's own source.
  const std::string& cards = obs_.input_name();
  if (camera == cards || microphone == cards) throw InvalidValue(NOT_THE_CARDS);

  const std::string owner = obs_.owner();
  // The name carries just the first eight characters of the owner: "0123456789" gives the ending
  // "01234567". Ownership is therefore decided by the full owner in the settings, never by the
  // name.
  const std::string cover = COVER_PREFIX + prefix8(owner);
  const std::string filter = FILTER_PREFIX + prefix8(owner);

  const Json input_list = obs_.request("GetInputList");
  const Json& inputs = list_of(input_list, "inputs");
  std::map<std::string, std::string> uuids;
  // One input may serve as both camera and microphone; the map then holds a single entry.
  for (const std::string& name : {camera, microphone}) {
    const Json* entry = find_named(inputs, "inputName", name);
    if (!entry) throw InvalidValue(CHOOSE_EXISTING);
    const std::string uuid = uuid_of(entry, "inputUuid");
    if (uuid.empty()) throw OperationFailed(NO_INPUT_UUID);
    uuids[name] = uuid;
  }

  const Json scene_list = obs_.request("GetSceneList");
  const std::string scene_uuid = uuid_of(find_named(list_of(scene_list, "scenes"), "sceneName", scene), "sceneUuid");
  if (scene_uuid.empty()) throw OperationFailed(NO_SCENE_UUID);

  const Json kind_answer = obs_.request("GetInputKindList");
  const Json& kinds = list_of(kind_answer, "inputKinds");
  std::string cover_kind;
  // COVER_KINDS is in order of preference: the first kind this OBS offers is taken.
  for (const char* kind : COVER_KINDS) {
    if (std::find(kinds.begin(), kinds.end(), Json(kind)) != kinds.end()) {
      cover_kind = kind;
      break;
    }
  }
  if (cover_kind.empty()) throw OperationFailed(NO_COLOUR_KIND);

  // Set before the checks are complete because item() and the later checks read the scene and
  // names through bound().
  binding_ = ControlBinding{scene, camera, microphone, cover, filter, owner, uuids, cards, cover_kind, scene_uuid};

  // The ID is not needed here; the call fails unless the camera stands exactly once in the scene.
  item(camera);
  // The answer is dropped: this only finds out, before anything is created, whether OBS can report
  // the mute state of the chosen input.
  call("GetInputMute", Json{{"inputName", microphone}});

  bool cover_exists = false;
  if (find_named(inputs, "inputName", cover)) {
    try {
      const Json reply = obs_.request("GetInputSettings", Json{{"inputName", cover}});
      const std::string kind = text_of(reply.value("inputKind", Json()));
      // A screen made earlier under another colour kind (OBS added a newer
      // one since) is still ours; the binding follows the kind it has.
      if (std::find_if(COVER_KINDS.begin(), COVER_KINDS.end(), [&](const char* k) { return kind == k; }) ==
              COVER_KINDS.end() ||
          setting(settings_of(reply), OWNER_KEY) != Json(owner)) {
        throw OperationFailed(SCREEN_NOT_OURS_KEPT);
      }
      binding_->cover_kind = kind;
      cover_exists = true;
    } catch (const ObsRequestError& e) {
      // The screen can vanish between the input list and this request; it then counts as absent
      // and is created below.
      if (e.code() != RESOURCE_NOT_FOUND) throw;
    }
  }

  const Json filter_list = call("GetSourceFilterList", Json{{"sourceName", scene}});
  const Json* found_filter = find_named(list_of(filter_list, "filters"), "filterName", filter);
  if (found_filter && !our_filter(*found_filter, owner, true)) throw OperationFailed(FILTER_NOT_OURS_KEPT);
  // our_filter has let through only -1 and 0, so anything but -1 here is the 0 of an interrupted
  // prepare.
  const bool unfinished =
      found_filter && !is_number(setting(found_filter->value("filterSettings", Json::object()), "saturation"), -1);
  if (!found_filter) {
    // The owner goes in with the creation itself, so a prepare that stops right after this request
    // still finds the filter to be ours.
    call("CreateSourceFilter", Json{{"sourceName", scene},
                                    {"filterName", filter},
                                    {"filterKind", FILTER_KIND},
                                    {"filterSettings", {{"saturation", 0}, {OWNER_KEY, owner}}}});
  }
  if (!found_filter || unfinished) {
    // Switched off while its saturation is still 0 (no visible change), and
    // only then made grey; a prepare interrupted half way is finished here.
    call("SetSourceFilterEnabled", Json{{"sourceName", scene}, {"filterName", filter}, {"filterEnabled", false}});
    // The overlay merges the new saturation into the existing settings. Replacing them would drop
    // the owner mark, and checked_identity would then refuse the filter.
    call("SetSourceFilterSettings", Json{{"sourceName", scene},
                                         {"filterName", filter},
                                         {"filterSettings", {{"saturation", -1}}},
                                         {"overlay", true}});
  }

  const auto [base_width, base_height] = base_canvas(obs_.request("GetVideoSettings"));
  if (!cover_exists) {
    // Created hidden, so preparing never puts the night screen over the running picture. The size
    // is that of the base canvas, which validate_cover compares again later.
    obs_.request("CreateInput",
                 Json{{"sceneName", scene},
                      {"inputName", cover},
                      {"inputKind", cover_kind},
                      {"inputSettings",
                       {{"color", COVER_COLOR}, {"width", base_width}, {"height", base_height}, {OWNER_KEY, owner}}},
                      {"sceneItemEnabled", false}});
    // Only a new screen is put in place. One that already existed and was moved is left alone and
    // reported by validate_cover below.
    obs_.request("SetSceneItemTransform",
                 Json{{"sceneName", scene},
                      {"sceneItemId", item(cover)},
                      {"sceneItemTransform", {{"positionX", 0}, {"positionY", 0}, {"scaleX", 1}, {"scaleY", 1}}}});
  }

  artwork_problem_.reset();
  artwork_.attach(scene, owner);
  // OBS puts a new scene item on top, so a freshly made screen would lie over the club picture,
  // while validate_cover wants the picture highest.
  if (!cover_exists) artwork_.restore_top();

  checked_identity();
  validate_cover();
  return *binding_;
}

// Checks by name and UUID together: a scene or input deleted and made again under its old name has
// another UUID and is refused, and so is one that was renamed. Position and visibility are not
// looked at here. Returns the reply with the screen's settings.
Json ControlObs::checked_identity() {
  const ControlBinding& b = bound();
  const Json scene_list = obs_.request("GetSceneList");
  const Json* scene = find_named(list_of(scene_list, "scenes"), "sceneName", b.scene);
  if (!scene || uuid_of(scene, "sceneUuid") != b.scene_uuid) throw OperationFailed(SCENE_REPLACED);

  const Json input_list = obs_.request("GetInputList");
  const Json& inputs = list_of(input_list, "inputs");
  for (const auto& [name, uuid] : b.inputs) {
    const Json* entry = find_named(inputs, "inputName", name);
    if (!entry || uuid_of(entry, "inputUuid") != uuid) throw OperationFailed(INPUT_REPLACED);
  }
  if (!find_named(inputs, "inputName", b.cover)) throw OperationFailed(SCREEN_MISSING);

  Json reply = cover_settings();
  const Json& settings = settings_of(reply);
  // The colour has to match exactly, so a screen that still carries our mark but was recoloured is
  // refused as well.
  if (reply.value("inputKind", Json()) != Json(b.cover_kind) || setting(settings, OWNER_KEY) != Json(b.owner) ||
      !is_number(setting(settings, "color"), static_cast<double>(COVER_COLOR))) {
    throw OperationFailed(SCREEN_NOT_OURS);
  }

  const Json filter_list = call("GetSourceFilterList", Json{{"sourceName", b.scene}});
  const Json* filter = find_named(list_of(filter_list, "filters"), "filterName", b.filter);
  // Stricter than prepare_steps: a filter still at saturation 0 is refused here, since switching
  // it on would not turn the picture grey.
  if (!filter || !our_filter(*filter, b.owner, false)) throw OperationFailed(FILTER_CHANGED);
  return reply;
}

// Makes sure the screen would hide the picture when shown: first its size and transform, then its
// place in the stack. It is needed before showing something, not before hiding it.
void ControlObs::validate_cover() {
  const ControlBinding& b = bound();
  const std::int64_t id = item(b.cover);
  const Json transform_answer =
      obs_.request("GetSceneItemTransform", Json{{"sceneName", b.scene}, {"sceneItemId", id}});
  const Json& transform = member(transform_answer, "sceneItemTransform");
  const Json reply = cover_settings();
  const Json& settings = settings_of(reply);
  const auto [base_width, base_height] = base_canvas(obs_.request("GetVideoSettings"));

  // With a bounding box OBS sizes the item by the box instead of its scale, so the scale checks
  // below would prove nothing.
  const Json bounds = transform.value("boundsType", Json("OBS_BOUNDS_NONE"));
  if (setting(settings, "width") != base_width || setting(settings, "height") != base_height ||
      bounds != Json("OBS_BOUNDS_NONE")) {
    throw OperationFailed(SCREEN_SIZE);
  }
  const std::pair<const char*, double> expected[] = {{"positionX", 0}, {"positionY", 0}, {"scaleX", 1},
                                                     {"scaleY", 1},    {"rotation", 0},  {"cropLeft", 0},
                                                     {"cropRight", 0}, {"cropTop", 0},   {"cropBottom", 0}};
  for (const auto& [key, value] : expected) {
    // A value missing from the transform counts as the expected one.
    if (std::fabs(number(transform, key).value_or(value) - value) > TOLERANCE) throw OperationFailed(SCREEN_MOVED);
  }

  const Json rows = items();
  const std::optional<Json> artwork_row = artwork_.item();
  const std::int64_t cover_index =
      integer_member(call("GetSceneItemIndex", Json{{"sceneName", b.scene}, {"sceneItemId", id}}), "sceneItemIndex");
  const std::string artwork_name = artwork_.binding() ? artwork_.binding()->name : std::string();

  // Two maxima are kept: `highest_other` leaves out the screen and the club picture, `highest`
  // counts every item. With camera 0, cards 1, screen 2 and picture 3 they are 1 and 3, and both
  // checks pass. With the screen at 1 and the cards at 2 the first check fails.
  std::optional<std::int64_t> highest_other;
  std::int64_t highest = cover_index;
  for (const Json& row : rows) {
    const std::int64_t index = integer_member(row, "sceneItemIndex");
    highest = std::max(highest, index);
    const Json source = row.value("sourceName", Json());
    if (source == Json(b.cover) || (artwork_row && source == Json(artwork_name))) continue;
    highest_other = std::max(highest_other.value_or(index), index);
  }
  // `highest_other` stays empty when the scene holds nothing besides the screen and the picture;
  // nothing then needs to lie below the screen.
  if (highest_other && cover_index <= *highest_other) throw OperationFailed(SCREEN_NOT_ABOVE);
  if (artwork_row && integer_member(*artwork_row, "sceneItemIndex") != highest) {
    throw OperationFailed(ARTWORK_NOT_TOP);
  }
}

// Reads the state anew from OBS after checking identity. IdentityOnly leaves out the placement
// checks, so a moved screen or picture does not keep the day from being brought back.
Json ControlObs::snapshot(SnapshotCheck check) {
  const ControlBinding b = bound();
  checked_identity();
  if (check == SnapshotCheck::Full) {
    validate_cover();
    // A club picture the operator moved or re-pointed is left out of nights;
    // it does not stop the camera and the microphone from being controlled.
    try {
      artwork_.validate();
      artwork_problem_.reset();
    } catch (const ObsRequestError&) {
      // A request that failed says nothing about the picture, so it ends the snapshot instead of
      // being recorded as a problem with the artwork.
      throw;
    } catch (const OperationFailed& e) {
      artwork_problem_ = e.what();
    }
  }
  Json out = Json::object();
  out["muted"] = flag(call("GetInputMute", Json{{"inputName", b.microphone}}), "inputMuted");
  // The volume is only reported; set() has no way to change it.
  const auto volume = number(call("GetInputVolume", Json{{"inputName", b.microphone}}), "inputVolumeMul");
  if (!volume) throw ParseError("inputVolumeMul is not a number");
  out["volume"] = *volume;
  out["cover"] = item_enabled(item(b.cover));
  bool artwork = false;
  try {
    artwork = artwork_.enabled();
  } catch (const ObsRequestError&) {
    throw;
  } catch (const OperationFailed& e) {
    // Several of our pictures in the scene: unusable, and not ours to judge.
    if (check == SnapshotCheck::IdentityOnly) throw;
    // Reported as not shown, while the recorded problem makes artwork_ready() false.
    artwork_problem_ = e.what();
  }
  out["artwork"] = artwork;
  out["camera"] = item_enabled(item(b.camera));
  out["cards"] = item_enabled(item(b.cards));
  out["grayscale"] =
      flag(call("GetSourceFilter", Json{{"sourceName", b.scene}, {"filterName", b.filter}}), "filterEnabled");
  // May name another scene than the bound one; the session compares the two before it starts a
  // night or Auto.
  out["program"] = string_member(obs_.request("GetSceneList"), "currentProgramSceneName");
  return out;
}

// Changes one property and does not confirm it: the caller takes a new snapshot to see whether OBS
// followed. Identity is checked again right before the change, since the operator may have
// replaced a source since the last look.
void ControlObs::set(const std::string& key, const Json& value) {
  const ControlBinding b = bound();
  checked_identity();
  if (!value.is_boolean()) throw InvalidValue(NOT_ALLOWED);
  const bool on = value.get<bool>();
  if (key == "muted") {
    call("SetInputMute", Json{{"inputName", b.microphone}, {"inputMuted", on}});
  } else if (key == "grayscale") {
    call("SetSourceFilterEnabled", Json{{"sourceName", b.scene}, {"filterName", b.filter}, {"filterEnabled", on}});
  } else if (key == "artwork") {
    // Hiding brings the day back and is never blocked by the screen's place.
    if (on) validate_cover();
    artwork_.set(on);
  } else if (key == "cover") {
    // A screen out of place would leave part of the picture visible, so showing it is refused
    // then; hiding it is not.
    if (on) validate_cover();
    obs_.request("SetSceneItemEnabled",
                 Json{{"sceneName", b.scene}, {"sceneItemId", item(b.cover)}, {"sceneItemEnabled", on}});
  } else {
    // Reached by keys a snapshot reports but the night may not change, such as "volume", "camera"
    // and "cards".
    throw InvalidValue(NOT_ALLOWED);
  }
}

bool ControlObs::prepare_artwork(const std::optional<std::string>& filename, bool allow_visible) {
  const ControlBinding b = bound();
  checked_identity();
  const bool changed = artwork_.configure(b.scene, b.owner, filename, allow_visible);
  // Without a change, an earlier problem stays recorded until a Full snapshot finds the picture in
  // order.
  if (changed) artwork_problem_.reset();
  return changed;
}

// The three parts belong together: artwork_ready() weighs the picture's state against its recorded
// problem, and both are about the binding they were saved with.
void ControlObs::restore(const Saved& saved) {
  binding_ = saved.binding;
  artwork_.restore(saved.artwork);
  artwork_problem_ = saved.artwork_problem;
}

// Uses `old` throughout and never bound(), so it works after the binding is lost. Each key ends in
// one of three ways: brought to its baseline value, kept because somebody else changed it, or
// missing because it could not be brought back. `values` gets the state of each key in `order`,
// which the caller then writes into the journal.
ControlObs::DayResult ControlObs::restore_day(const ControlBinding& old, const Json& baseline, const Json& expected,
                                              const Json& pending, const std::vector<std::string>& order) {
  // An object that is gone is an expected outcome here. Any other request error leaves the
  // function at once, with the keys handled so far already changed in OBS.
  const auto absent_ok = [](const ObsRequestError& e) { return e.code() == RESOURCE_NOT_FOUND; };
  // The old scene's items; none when the scene itself is gone.
  Json rows = Json::array();
  try {
    rows = list_of(obs_.request("GetSceneItemList", Json{{"sceneName", old.scene}}), "sceneItems");
  } catch (const ObsRequestError& e) {
    if (!absent_ok(e)) throw;
  }
  // The single item of an input of ours in that scene, by name and marker.
  const auto owned_item = [&](const std::string& name) -> std::optional<std::int64_t> {
    std::optional<std::int64_t> id;
    int count = 0;
    for (const Json& row : rows) {
      if (row.is_object() && row.value("sourceName", Json()) == Json(name)) {
        id = item_id(row);
        ++count;
      }
    }
    // None or several items of that name give no ID, and the key is then treated as gone instead
    // of guessing which item is meant.
    if (count != 1) return std::nullopt;
    try {
      const Json reply = obs_.request("GetInputSettings", Json{{"inputName", name}});
      if (setting(settings_of(reply), OWNER_KEY) != Json(old.owner)) return std::nullopt;
    } catch (const ObsRequestError& e) {
      if (!absent_ok(e)) throw;
      return std::nullopt;
    }
    return id;
  };
  const auto item_value = [&](std::int64_t id) {
    return flag(obs_.request("GetSceneItemEnabled", Json{{"sceneName", old.scene}, {"sceneItemId", id}}),
                "sceneItemEnabled");
  };
  const auto flag_in = [](const Json& snapshot, const std::string& key) {
    const auto it = snapshot.find(key);
    return it != snapshot.end() && it->is_boolean() && it->get<bool>();
  };

  DayResult out;
  for (const std::string& key : order) {
    // `wanted` is the day's value to return to; `ours` is what we last set or confirmed, and tells
    // our change from the operator's.
    const bool wanted = flag_in(baseline, key);
    const bool ours = flag_in(expected, key);
    // How to read and change the key's object, when it is still there.
    std::function<bool()> read;
    // Both stay empty unless the object is found and still ours; the test of `read` further down
    // relies on that.
    std::function<void(bool)> write;
    if (key == "cover" || key == "artwork") {
      const std::string name = key == "cover" ? old.cover : ControlArtwork::name_for(old.owner);
      if (const auto id = owned_item(name)) {
        // The ID is captured by value because the `id` of this `if` no longer exists when `read`
        // and `write` are called below.
        read = [&, id = *id] { return item_value(id); };
        write = [&, id = *id](bool on) {
          obs_.request("SetSceneItemEnabled",
                       Json{{"sceneName", old.scene}, {"sceneItemId", id}, {"sceneItemEnabled", on}});
        };
      }
    } else if (key == "grayscale") {
      std::optional<Json> filters;
      try {
        filters = call("GetSourceFilterList", Json{{"sourceName", old.scene}});
      } catch (const ObsRequestError& e) {
        if (!absent_ok(e)) throw;
      }
      const Json* entry = filters ? find_named(list_of(*filters, "filters"), "filterName", old.filter) : nullptr;
      // A filter left at saturation 0 is accepted too, since it only has to be switched here, not
      // to turn the picture grey.
      if (entry && our_filter(*entry, old.owner, true)) {
        read = [&] {
          return flag(call("GetSourceFilter", Json{{"sourceName", old.scene}, {"filterName", old.filter}}),
                      "filterEnabled");
        };
        write = [&](bool on) {
          call("SetSourceFilterEnabled",
               Json{{"sourceName", old.scene}, {"filterName", old.filter}, {"filterEnabled", on}});
        };
      }
    } else if (key == "muted") {
      // Only the very input the night muted: a new one under its name is
      // somebody else's microphone.
      const auto uuid = old.inputs.find(old.microphone);
      const Json inputs = obs_.request("GetInputList");
      const Json* entry = nullptr;
      for (const Json& input : list_of(inputs, "inputs")) {
        if (uuid != old.inputs.end() && input.is_object() && input.value("inputUuid", Json()) == Json(uuid->second)) {
          entry = &input;
        }
      }
      if (entry) {
        // The current name, looked up through the UUID: a microphone renamed since the night began
        // is still reached. It is captured by value below, as it goes out of scope before use.
        const std::string name = text_of(entry->value("inputName", Json()));
        read = [&, name] { return flag(call("GetInputMute", Json{{"inputName", name}}), "inputMuted"); };
        write = [&, name](bool on) { call("SetInputMute", Json{{"inputName", name}, {"inputMuted", on}}); };
      }
    }
    if (!read) {
      // Gone: a screen, picture or filter that no longer exists shows
      // nothing; a microphone that no longer exists cannot be switched back.
      const bool now = key == "muted" ? ours : false;
      // A vanished microphone we had muted, with a day of unmuted, records true and lands in
      // `missing`. A vanished screen records false, which already matches a day without it, so
      // nothing is reported.
      out.values[key] = now;
      if (now != wanted) out.missing.push_back(key);
      continue;
    }
    const bool seen = read();
    // Covers a change that reached OBS before the journal could confirm it. With muted false in
    // `expected`, a pending change to true and true seen in OBS, the mute is our own and is
    // undone; without this test it would be kept as the operator's.
    const bool cut_short =
        pending.is_object() && pending.value("key", Json()) == Json(key) && pending.value("to", Json()) == Json(seen);
    if (seen != ours && !cut_short) {
      out.kept.push_back(key);
      out.values[key] = seen;
      continue;
    }
    // Already at its day value, so no request is sent.
    if (seen == wanted) {
      out.values[key] = seen;
      continue;
    }
    write(wanted);
    // Read again because an accepted request does not prove the change. `values` takes what OBS
    // really shows, and a difference from the day is reported as missing.
    const bool back = read();
    out.values[key] = back;
    if (back != wanted) out.missing.push_back(key);
  }
  return out;
}

bool ControlObs::artwork_ready() const { return artwork_.ready() && !artwork_problem_; }

// No hash is given while the picture has a recorded problem, so apply_artwork does not take a
// digest as applied on the strength of a picture that cannot be used.
std::optional<std::string> ControlObs::artwork_hash() const {
  if (!artwork_ready()) return std::nullopt;
  return artwork_.binding()->digest;
}

}  // namespace velgora::controls
