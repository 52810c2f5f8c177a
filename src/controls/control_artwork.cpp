/*
 * Keeps one OBS image source pointed at a cover image whose file name is the digest of its bytes.
 * A path is checked by name and folder first, then by size and content, before OBS is told to load
 * it. The binding is the shared state: attaching or configuring sets it, and the later checks,
 * raising, showing and hiding read it and ask OBS afresh. Ownership rests on a marker stored in
 * the source's settings, not on its name. A mismatch with what was bound is thrown as
 * OperationFailed.
 */
#include "controls/control_artwork.hpp"

#include <algorithm>
#include <cmath>

#include "common/atomic_file.hpp"
#include "common/digest.hpp"
#include "common/errors.hpp"
#include "common/utf8_path.hpp"
#include "obs/obs_adapter.hpp"
#include "obs/obs_replies.hpp"

namespace fs = std::filesystem;

namespace velgora::controls {

namespace {

// Thrown when a path fails on its name, on being a symlink or on its folder; the next text is for
// a file whose size or bytes are wrong.
const char* const BAD_FILE = "Недопустимый файл заставки клуба";
const char* const DAMAGED_FILE = "Файл заставки клуба повреждён";
const char* const SEVERAL = "В сцене несколько наших заставок клуба. Режим Ручной";
const char* const NOT_OURS = "Источник заставки не принадлежит программе";
const char* const ADD_TO_SCENE = "Добавьте нашу заставку клуба в выбранную сцену как существующий источник";
const char* const REMOVED = "Заставка клуба удалена из сцены. Подготовьте управление снова";
const char* const CHANGED = "Заставка клуба изменена оператором. Режим Ручной";
const char* const MOVED = "Положение заставки клуба изменено. Подготовьте оформление в OBS";
const char* const NOT_LOADED = "Заставка клуба ещё не загружена";

constexpr double TOLERANCE = 0.01;

// Accepts 64 lowercase hex digits plus ".jpg", 68 characters in all. Uppercase digits are refused,
// since the stem is later compared with the computed digest as plain text.
bool artwork_name(const std::string& name) {
  if (name.size() != 68 || name.compare(64, 4, ".jpg") != 0) return false;
  for (std::size_t i = 0; i < 64; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// weakly_canonical resolves links and dots yet tolerates a tail that does not exist, so a folder
// that is absent compares unequal instead of raising here.
fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path out = fs::weakly_canonical(path, error);
  if (error) throw IoError("cannot resolve " + path.string() + ": " + error.message());
  return out;
}

}  // namespace

ControlArtwork::ControlArtwork(ObsAdapter& obs) : obs_(obs) {}

// Two owners that share their first eight characters get the same input name, so finding the name
// proves nothing until ours() has compared the whole marker.
std::string ControlArtwork::name_for(const std::string& owner) { return NAME_PREFIX + owner.substr(0, 8); }

fs::path ControlArtwork::checked_path(const std::string& filename) const {
  const fs::path path = path_from_utf8(filename);
  if (filename.empty() || !artwork_name(utf8_text(path.filename()))) throw OperationFailed(BAD_FILE);
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (!error && fs::is_symlink(status)) throw OperationFailed(BAD_FILE);
  // A bare file name has an empty parent, which stands for the current folder.
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // Both sides are resolved so that different spellings of one folder match. The file must lie
  // directly in it: a subfolder of the cache is refused.
  if (resolved(parent) != resolved(obs_.root() / "artwork-cache")) throw OperationFailed(BAD_FILE);
  return path;
}

// Expects a path that checked_path has passed, because the stem is taken to be the digest. A file
// of exactly LIMIT bytes is accepted, one byte more is not.
void ControlArtwork::check_content(const fs::path& path) const {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) throw IoError("cannot inspect " + path.string() + ": " + error.message());
  if (size > LIMIT) throw OperationFailed(DAMAGED_FILE);
  std::string data;
  try {
    data = read_file(path, LIMIT);
  } catch (const IoError&) {
    // Grown past the limit since its size was read.
    if (fs::file_size(path, error) > LIMIT && !error) throw OperationFailed(DAMAGED_FILE);
    throw;
  }
  if (sha(data) != utf8_text(path.stem())) throw OperationFailed(DAMAGED_FILE);
}

std::string ControlArtwork::validate_file(const std::string& filename) const {
  check_content(checked_path(filename));
  return filename;
}

// A missing kind reads as null, which equals no string, so an incomplete reply counts as not ours.
bool ControlArtwork::ours(const Json& reply, const std::string& owner) const {
  return reply.value("inputKind", Json()) == Json(INPUT_KIND) && setting(settings_of(reply), OWNER_KEY) == Json(owner);
}

// The row is fetched on each call because the operator can edit the scene at any time. The whole
// list is scanned even after a match, as a second copy must raise: acting on either one would
// leave the other as it was.
std::optional<Json> ControlArtwork::item() {
  if (!binding_) return std::nullopt;
  const Json reply = obs_.request("GetSceneItemList", Json{{"sceneName", binding_->scene}});
  std::optional<Json> found;
  for (const Json& row : list_of(reply, "sceneItems")) {
    if (!row.is_object() || row.value("sourceName", Json()) != Json(binding_->name)) continue;
    if (found) throw OperationFailed(SEVERAL);
    found = row;
  }
  return found;
}

void ControlArtwork::attach(const std::string& scene, const std::string& owner) {
  const std::string name = name_for(owner);
  // Cleared before any request, so a refusal further down leaves the layer unbound instead of tied
  // to the previous scene or owner.
  binding_.reset();
  selected_ = false;
  const Json inputs = obs_.request("GetInputList");
  if (!find_named(list_of(inputs, "inputs"), "inputName", name)) return;
  const Json reply = obs_.request("GetInputSettings", Json{{"inputName", name}});
  if (!ours(reply, owner)) throw OperationFailed(NOT_OURS);
  const Json file = setting(settings_of(reply), "file");
  // A file setting that is not text becomes an empty path, which validate_file refuses.
  const std::string path = file.is_string() ? file.get<std::string>() : std::string();
  validate_file(path);
  // Bound before validate() runs, since that returns at once when there is no binding.
  binding_ = ArtworkBinding{scene, owner, name, path, utf8_text(path_from_utf8(path).stem())};
  selected_ = true;
  validate();
}

bool ControlArtwork::configure(const std::string& scene, const std::string& owner,
                               const std::optional<std::string>& filename, bool allow_visible) {
  if (!filename) {
    selected_ = false;
    return false;
  }
  // The cheap checks first: the control thread offers the same file on every
  // pass, and hashing 8 MiB each time would be wasted.
  const fs::path path = checked_path(*filename);
  // The same path, compared as text, needs no hashing and no OBS request; it only selects the
  // layer again after a deselect.
  if (binding_ && binding_->file == *filename) {
    selected_ = true;
    return false;
  }
  // A different picture is not swapped in while the item is on air unless the caller allows it.
  // The old binding stays, and a later call can make the change once the item is hidden.
  if (binding_ && !allow_visible && enabled()) return false;
  check_content(path);

  const Json kinds = obs_.request("GetInputKindList");
  const Json& kind_list = list_of(kinds, "inputKinds");
  if (std::find(kind_list.begin(), kind_list.end(), Json(INPUT_KIND)) == kind_list.end()) {
    selected_ = false;
    return false;
  }

  const std::string name = name_for(owner);
  const Json inputs = obs_.request("GetInputList");
  const bool exists = find_named(list_of(inputs, "inputs"), "inputName", name) != nullptr;
  // The marker is written together with the file, so the source can be recognised by a later
  // attach().
  const Json settings = {{"file", *filename}, {"unload", false}, {OWNER_KEY, owner}};
  if (exists) {
    const Json reply = obs_.request("GetInputSettings", Json{{"inputName", name}});
    if (!ours(reply, owner)) throw OperationFailed(NOT_OURS);
    // With overlay set, OBS merges these keys into the existing settings and leaves the others as
    // they are.
    obs_.request("SetInputSettings", Json{{"inputName", name}, {"inputSettings", settings}, {"overlay", true}});
  } else {
    obs_.request("CreateInput", Json{{"sceneName", scene},
                                     {"inputName", name},
                                     {"inputKind", INPUT_KIND},
                                     {"inputSettings", settings},
                                     {"sceneItemEnabled", false}});
  }
  // OBS now shows the new file: from here on the binding is the new one, set
  // whole, so a failure below never leaves half of the old one behind.
  binding_ = ArtworkBinding{scene, owner, name, *filename, utf8_text(path.stem())};

  // item() looks through the new binding, so this must follow its assignment. An input that
  // already existed may stand in another scene only, and then there is no row here.
  const std::optional<Json> row = item();
  if (!row) throw OperationFailed(ADD_TO_SCENE);
  // Only a new item is placed. An existing one goes straight to validate(), so a placement the
  // operator changed is reported instead of silently overwritten.
  if (!exists) {
    const auto [base_width, base_height] = base_canvas(obs_.request("GetVideoSettings"));
    place(scene, item_id(*row), base_width, base_height);
    placed_at_restart_ = obs_.restarts();
  }
  selected_ = true;
  validate();
  return true;
}

// Fits the picture inside the whole canvas with its proportions kept. No crop values are sent, so
// a cropped item still fails the check in validate() after being placed again.
void ControlArtwork::place(const std::string& scene, std::int64_t item, const Json& base_width,
                           const Json& base_height) {
  obs_.request("SetSceneItemTransform", Json{{"sceneName", scene},
                                             {"sceneItemId", item},
                                             {"sceneItemTransform",
                                              {{"positionX", 0},
                                               {"positionY", 0},
                                               {"alignment", 5},
                                               {"boundsAlignment", 0},
                                               {"boundsType", BOUNDS_TYPE},
                                               {"boundsWidth", base_width},
                                               {"boundsHeight", base_height},
                                               {"rotation", 0},
                                               {"scaleX", 1},
                                               {"scaleY", 1}}}});
}

// Checks in order that the item exists, that the source is ours with the bound file, and that it
// fills the canvas. Without a binding it passes quietly, so callers that need one must test for it
// themselves.
void ControlArtwork::validate() {
  if (!binding_) return;
  const std::optional<Json> row = item();
  if (!row) throw OperationFailed(REMOVED);
  const Json reply = obs_.request("GetInputSettings", Json{{"inputName", binding_->name}});
  if (!ours(reply, binding_->owner) || setting(settings_of(reply), "file") != Json(binding_->file)) {
    throw OperationFailed(CHANGED);
  }
  // Named apart rather than bound: clang 14 cannot capture a structured binding.
  const auto canvas = base_canvas(obs_.request("GetVideoSettings"));
  const auto& base_width = canvas.first;
  const auto& base_height = canvas.second;
  // Asks OBS again on each call, which lets the same test confirm the repair below.
  const auto placed = [&] {
    const Json answer =
        obs_.request("GetSceneItemTransform", Json{{"sceneName", binding_->scene}, {"sceneItemId", item_id(*row)}});
    const Json& transform = member(answer, "sceneItemTransform");
    if (transform.value("boundsType", Json()) != Json(BOUNDS_TYPE)) return false;
    const std::pair<const char*, double> expected[] = {{"positionX", 0},
                                                       {"positionY", 0},
                                                       {"boundsWidth", base_width.get<double>()},
                                                       {"boundsHeight", base_height.get<double>()},
                                                       {"rotation", 0},
                                                       {"cropLeft", 0},
                                                       {"cropRight", 0},
                                                       {"cropTop", 0},
                                                       {"cropBottom", 0}};
    for (const auto& [key, value] : expected) {
      // A value missing from the transform counts as -1, which never passes.
      if (std::fabs(number(transform, key).value_or(-1) - value) > TOLERANCE) return false;
    }
    return true;
  };
  // Read before the placement is checked: a restart during the checks then leaves the older count
  // stored, and the next call may still repair. For example, with 2 stored and 3 read, a misplaced
  // item is placed again and 3 is stored; a further move while the count stays 3 raises.
  const std::uint64_t restarts = obs_.restarts();
  if (!placed()) {
    // OBS saves its collection only when a source is made or removed, so an
    // OBS that died and came back may hold the picture where it was made,
    // before it was placed: that is the restart's doing, not the operator's.
    // Only once a restart has come between is the placement made again.
    if (restarts == placed_at_restart_) throw OperationFailed(MOVED);
    place(binding_->scene, item_id(*row), base_width, base_height);
    if (!placed()) throw OperationFailed(MOVED);
  }
  placed_at_restart_ = restarts;
}

// Validation comes first, so a moved or replaced source raises instead of being lifted over the
// scene.
void ControlArtwork::restore_top() {
  if (!binding_) return;
  validate();
  const std::optional<Json> row = item();
  if (!row) throw OperationFailed(REMOVED);
  const Json reply = obs_.request("GetSceneItemList", Json{{"sceneName", binding_->scene}});
  // OBS counts items from the bottom, so the highest index is the top. With indexes 0, 1 and 2 and
  // ours at 1, the item is sent to 2; if it is already at 2 nothing is sent.
  std::int64_t top = -1;
  for (const Json& other : list_of(reply, "sceneItems")) top = std::max(top, integer_member(other, "sceneItemIndex"));
  if (integer_member(*row, "sceneItemIndex") != top) {
    obs_.control_request("SetSceneItemIndex",
                         Json{{"sceneName", binding_->scene}, {"sceneItemId", item_id(*row)}, {"sceneItemIndex", top}});
  }
}

// No binding and no item in the scene both read as not visible, without an error.
bool ControlArtwork::enabled() {
  const std::optional<Json> row = item();
  if (!row) return false;
  const Json reply =
      obs_.request("GetSceneItemEnabled", Json{{"sceneName", binding_->scene}, {"sceneItemId", item_id(*row)}});
  return flag(reply, "sceneItemEnabled");
}

// Showing demands a full validation, while hiding what is not bound or no longer in the scene is
// already done and returns quietly.
void ControlArtwork::set(bool enabled) {
  if (!binding_) {
    if (enabled) throw OperationFailed(NOT_LOADED);
    return;
  }
  std::optional<Json> row;
  if (enabled) {
    validate();
    row = item();
    if (!row) throw OperationFailed(REMOVED);
  } else {
    // Hiding brings the day back: a picture the operator moved or re-pointed
    // must not keep it on air, so only ownership is checked.
    row = item();
    if (!row) return;
    const Json reply = obs_.request("GetInputSettings", Json{{"inputName", binding_->name}});
    if (!ours(reply, binding_->owner)) throw OperationFailed(CHANGED);
  }
  obs_.request("SetSceneItemEnabled",
               Json{{"sceneName", binding_->scene}, {"sceneItemId", item_id(*row)}, {"sceneItemEnabled", enabled}});
}

}  // namespace velgora::controls
