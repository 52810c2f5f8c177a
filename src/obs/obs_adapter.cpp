/*
 * Drives OBS over its WebSocket: puts one Browser Source with our page into a scene, shows or
 * hides it and changes its address. The constructor loads or creates the name and owner marker
 * that tell our source from others. connect must come first, then prepare, which stores the scene
 * item that show and replace_renderer need. Requests end in exchange, which holds lock_ for the
 * whole round trip, so one is in flight at a time. state_lock_ guards the address, the prepared
 * item and the loss callback; where both locks are needed, lock_ is taken first.
 */
#include "obs/obs_adapter.hpp"

#include <algorithm>
#include <tuple>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "common/random.hpp"
#include "obs/obs_replies.hpp"
#include "obs/obs_socket.hpp"

namespace velgora {

namespace {

const char* const NOT_OURS = "Источник с этим именем не принадлежит пакету; настройки сохранены";
// show() compares a caught error with this text to decide whether to forget the prepared item, so
// it must stay distinct from the other messages.
const char* const CHANGED_PREPARE_AGAIN = "Источник изменён в OBS; подготовьте заново";
const char* const CHANGED_DESIGN_KEPT = "Источник изменён в OBS; оформление сохранено";

// Reported when the source is known to OBS but the chosen scene holds no item of it.
const char* const ONLY_ELSEWHERE =
    "Источник уже есть в другой сцене. В OBS добавьте его как существующий и сначала скройте";
const char* const SEVERAL_ITEMS = "В сцене несколько наших плашек; выберите нужный источник в OBS";
const char* const WAIT_FOR_GAME = "Дождитесь актуальной игры. Видимые плашки и эфир сохранены";

// OBS's status for a scene or item that does not exist (any longer).
constexpr int RESOURCE_NOT_FOUND = 600;

// The name and the owner marker are all that ownership in OBS rests on: a
// missing or empty one would match a foreign source without a marker, so it
// counts as damage, never as something to repair or replace.
void check_identity(const Json& identity) {
  if (!identity.is_object()) throw ParseError("obs-source.json is not an object");
  for (const char* key : {"inputName", "owner"}) {
    const auto it = identity.find(key);
    if (it == identity.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
      throw ParseError(std::string("obs-source.json: ") + key + " is not a non-empty text");
    }
  }
}

}  // namespace

// Serves twice: request() sends nothing outside this set, and connect() refuses an OBS that does
// not advertise all of it. A name added here therefore also raises what OBS must support.
const std::set<std::string, std::less<>> ObsAdapter::ALLOWED = {
    "GetVersion",          "CreateInput",           "GetInputList",         "GetSceneList",     "GetInputKindList",
    "GetInputSettings",    "GetSceneItemList",      "GetVideoSettings",     "SetInputSettings", "GetSceneItemEnabled",
    "SetSceneItemEnabled", "GetSceneItemTransform", "SetSceneItemTransform"};

// These are optional: control_request() checks them one at a time against what OBS advertised, so
// a missing one fails that call and not the connection.
const std::set<std::string, std::less<>> ObsAdapter::CONTROL_ALLOWED = {
    "GetInputMute",           "SetInputMute",           "GetInputVolume",     "GetSourceFilter",
    "GetSceneItemIndex",      "SetSceneItemIndex",      "CreateSourceFilter", "GetSourceFilterList",
    "SetSourceFilterEnabled", "SetSourceFilterSettings"};

ObsAdapter::ObsAdapter(std::filesystem::path root, std::string renderer_url, std::function<bool()> can_refresh)
    : ObsAdapter(std::move(root), std::move(renderer_url), std::move(can_refresh), ObsTimings{}) {}

ObsAdapter::ObsAdapter(std::filesystem::path root, std::string renderer_url, std::function<bool()> can_refresh,
                       ObsTimings timings)
    : root_(std::move(root)),
      identity_path_(root_ / IDENTITY_FILE),
      can_refresh_(std::move(can_refresh)),
      timings_(timings),
      renderer_url_(std::move(renderer_url)) {
  // Stays absent when there is no file yet, which makes the comparison at the end differ and the
  // new identity be written.
  std::optional<std::string> stored;
  if (std::filesystem::exists(identity_path_)) {
    stored = read_file(identity_path_);
    // Members are used as they are (extra ones stay, an owner of another form
    // stays); only the two that ownership rests on are checked.
    identity_ = parse_json(*stored);
    check_identity(identity_);
  } else {
    // Drawn once and kept in the file, so a later start recognises the source that this one
    // creates.
    identity_ = Json{{"inputName", "Velgora — плашки " + new_request_id().substr(0, 8)}, {"owner", new_request_id()}};
  }
  input_name_ = identity_["inputName"].get<std::string>();
  owner_ = identity_["owner"].get<std::string>();
  // Same bytes are not written again: every rewrite is one more moment at
  // which a crash could meet the file.
  const std::string text = identity_.dump(2, ' ', true) + "\n";
  // A file with the same values in another layout differs from the dump and is rewritten in this
  // form once.
  if (stored != text) write_file_atomic(identity_path_, text);
}

ObsAdapter::~ObsAdapter() { close(); }

std::string ObsAdapter::renderer_url() const {
  std::lock_guard guard(state_lock_);
  return renderer_url_;
}

void ObsAdapter::set_renderer_url(std::string url) {
  std::lock_guard guard(state_lock_);
  renderer_url_ = std::move(url);
}

std::optional<Json> ObsAdapter::prepared() const {
  std::lock_guard guard(state_lock_);
  return prepared_;
}

// A writer waits for a running exchange through lock_, while prepared() takes only state_lock_ and
// can be read during a slow request.
void ObsAdapter::set_prepared(std::optional<Json> value) {
  std::lock_guard outer(lock_);
  std::lock_guard guard(state_lock_);
  prepared_ = std::move(value);
}

// Reads an atomic and so does not wait for a request in progress. It is true from the moment the
// socket opens, before the login is done, and a recorded loss alone does not clear it.
bool ObsAdapter::connected() const { return has_socket_.load(); }

// Returns a copy, since a later connect() may replace the set; the call waits while another
// thread's exchange holds lock_.
std::set<std::string> ObsAdapter::available() const {
  std::lock_guard guard(lock_);
  return available_;
}

std::vector<std::string> ObsAdapter::scenes() const {
  std::lock_guard guard(lock_);
  return scenes_;
}

// The prepared item goes with the connection, so after a reconnect show() fails until prepare()
// has run again. The scene list, the advertised requests and lost_ stay as they were.
void ObsAdapter::drop_connection() noexcept {
  std::lock_guard guard(lock_);
  if (socket_) {
    socket_->close(timings_.close);
    socket_.reset();
  }
  has_socket_.store(false);
  set_prepared(std::nullopt);
}

void ObsAdapter::close() { drop_connection(); }

// Needs an open socket_; connect() calls it with lock_ held.
std::string ObsAdapter::receive_message() { return socket_->receive(timings_.receive); }

// A bad port is refused before the old connection is closed. The protocol fixes the order after
// that: OBS speaks first with Hello, Identify answers its data, and requests follow only after
// Identified. A failure once the socket is open drops it and is passed on.
std::vector<std::string> ObsAdapter::connect(int port, const std::string& password) {
  if (port < 1 || port > 65535) throw InvalidValue("Неверный порт OBS");
  close();
  std::lock_guard guard(lock_);
  socket_ = ObsSocket::open(port, timings_.connect);
  has_socket_.store(true);
  // While this is set, exchange() and check_silence() record no loss, so a failed login reaches
  // the caller as an error and not through on_lost_ as well.
  connecting_ = true;
  try {
    ObsMessage hello = decode_message(receive_message());
    if (hello.op != obs_op::HELLO) throw OperationFailed("Нужен OBS WebSocket 5 / OBS28+");
    socket_->send(encode_identify(hello.d, password), timings_.receive);
    // Matches no expected code, so a hang-up ends in the same login error as a wrong answer.
    int identified = -1;
    try {
      identified = decode_message(receive_message()).op;
    } catch (const ObsConnectionClosed&) {
      // OBS hangs up on a wrong password.
    }
    if (identified != obs_op::IDENTIFIED) throw OperationFailed("Не удалось войти в OBS");

    const Json version = request("GetVersion");
    std::set<std::string> advertised;
    for (const Json& name : list_of(version, "availableRequests")) {
      if (!name.is_string()) throw ParseError("availableRequests holds a non-text");
      advertised.insert(name.get<std::string>());
    }
    available_ = advertised;
    for (const auto& needed : ALLOWED) {
      if (!advertised.count(needed)) throw OperationFailed("Версия OBS не поддерживает нужные команды");
    }

    // Asks for kind names without their version suffix, so a plain kind name can be looked up in
    // the list.
    const Json kinds = request("GetInputKindList", Json{{"unversioned", true}});
    const Json& kind_list = list_of(kinds, "inputKinds");
    if (std::find(kind_list.begin(), kind_list.end(), Json(INPUT_KIND)) == kind_list.end()) {
      throw OperationFailed("В OBS отсутствует Browser Source");
    }

    std::vector<std::string> names;
    const Json scene_list = request("GetSceneList");
    for (const Json& scene : list_of(scene_list, "scenes")) {
      names.push_back(string_member(scene, "sceneName"));
    }
    scenes_ = names;
    connecting_ = false;
    // Counts only a connection that follows a recorded loss, not a first or a deliberate one.
    // Clearing the flag also lets the next loss be reported.
    if (lost_.exchange(false)) restarts_.fetch_add(1);
    return names;
  } catch (...) {
    connecting_ = false;
    drop_connection();
    throw;
  }
}

Json ObsAdapter::request(const std::string& kind, const Json& fields) {
  if (!ALLOWED.count(kind)) throw InvalidValue("Команда запрещена в пакете «только плашки»");
  return _request(kind, fields);
}

// lock_ covers both the check and the exchange, so the advertised set belongs to the connection
// that gets the request. exchange() locks it again on the same thread, which needs a recursive
// mutex.
Json ObsAdapter::control_request(const std::string& kind, const Json& fields) {
  std::lock_guard guard(lock_);
  if (!CONTROL_ALLOWED.count(kind) || !available_.count(kind)) {
    throw InvalidValue("OBS не поддерживает выбранное управление");
  }
  return _request(kind, fields);
}

Json ObsAdapter::_request(const std::string& kind, const Json& fields) {
  return exchange(kind, fields, timings_.receive, timings_.answer);
}

namespace {

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// `receive` bounds a single socket call and `answer` the whole wait. The deadline is looked at
// only after a message was skipped, so the total can run past `answer` by about one `receive`.
Json ObsAdapter::exchange(const std::string& kind, const Json& fields, std::chrono::milliseconds receive,
                          std::chrono::milliseconds answer) {
  std::lock_guard guard(lock_);
  if (!socket_) throw OperationFailed("Сначала подключите OBS");
  const std::string id = new_request_id();
  // Publishes when the wait began so that check_silence() can watch it from another thread. Zero
  // means nobody waits, hence the minimum of 1; the destructor resets it on a throw too.
  struct Waiting {
    std::atomic<std::int64_t>& since;
    explicit Waiting(std::atomic<std::int64_t>& s) : since(s) { since.store(std::max<std::int64_t>(steady_ms(), 1)); }
    ~Waiting() { since.store(0); }
  };
  try {
    Waiting waiting(waiting_since_);
    socket_->send(encode_request(kind, id, fields), receive);
    const auto deadline = std::chrono::steady_clock::now() + answer;
    do {
      // Answers to earlier, abandoned requests and any other message are skipped.
      const ObsMessage message = decode_message(socket_->receive(receive));
      if (auto reply = match_answer(message, id)) return answer_data(kind, fields, *reply);
    } while (std::chrono::steady_clock::now() < deadline);
    throw ObsTimeout();
  } catch (const IoError&) {
    // Closed, reset or silent: the connection is gone, whoever asked. A
    // refusal by OBS or a reply we cannot read is no loss.
    if (!connecting_) mark_lost();
    throw;
  }
}

// The flag lets one caller through until connect() clears it, so a loss seen by several threads is
// reported once. The callback is copied and then called without state_lock_, so it may use the
// methods that take that lock; when the loss is found in exchange(), it still runs under lock_.
void ObsAdapter::mark_lost() noexcept {
  if (lost_.exchange(true)) return;
  std::function<void()> told;
  {
    std::lock_guard guard(state_lock_);
    told = on_lost_;
  }
  try {
    if (told) told();
  } catch (...) {
  }
}

void ObsAdapter::set_on_lost(std::function<void()> on_lost) {
  std::lock_guard guard(state_lock_);
  on_lost_ = std::move(on_lost);
}

// Returns at once when another thread holds lock_, so it does not queue behind a slow request.
// `wait` bounds both the single socket call and the whole answer.
void ObsAdapter::probe(std::chrono::milliseconds wait) {
  std::unique_lock held(lock_, std::try_to_lock);
  if (!held || !socket_ || connecting_ || lost_.load()) return;
  try {
    // The smallest answer of the requests we may send.
    exchange("GetVideoSettings", Json::object(), wait, wait);
  } catch (...) {
    // A loss was recorded by the exchange; anything else is no news.
  }
}

// Takes no lock, because the exchange being watched holds lock_. With a silence of 3000 and a wait
// begun at 10000, the loss is recorded from 13001 on; the request itself is not ended here.
void ObsAdapter::check_silence(std::chrono::milliseconds silence) {
  const std::int64_t since = waiting_since_.load();
  if (since != 0 && !connecting_ && steady_ms() - since > silence.count()) mark_lost();
}

// Matches by source name only and returns all hits, since a scene can hold the same source more
// than once. Ownership is a separate question, answered by ours().
std::vector<Json> ObsAdapter::items_of(const std::string& scene, const std::string& name) {
  std::vector<Json> found;
  const Json reply = request("GetSceneItemList", Json{{"sceneName", scene}});
  for (const Json& item : list_of(reply, "sceneItems")) {
    if (item.is_object() && item.value("sourceName", Json()) == Json(name)) found.push_back(item);
  }
  return found;
}

bool ObsAdapter::item_enabled(const Json& item) {
  const Json reply = request("GetSceneItemEnabled", item);
  const Json& enabled = member(reply, "sceneItemEnabled");
  if (!enabled.is_boolean()) throw ParseError("sceneItemEnabled is not a boolean");
  return enabled.get<bool>();
}

// Name and item id must both still match. The text is the caller's, because show() and
// replace_renderer() tell the operator different things about the same change.
void ObsAdapter::check_prepared_item(const Json& prepared, const char* failure) {
  for (const Json& item : items_of(string_member(prepared, "sceneName"), input_name_)) {
    if (item.value("sceneItemId", Json()) == prepared.at("sceneItemId")) return;
  }
  throw OperationFailed(failure);
}

// Expects a GetInputSettings reply. A name alone proves nothing, as the operator can give it to
// another source, so the kind and the marker in the settings have to match.
bool ObsAdapter::ours(const Json& reply) const {
  const Json marker = setting(settings_of(reply), OWNER_KEY);
  // A missing marker never matches: only a text equal to our non-empty owner does.
  return reply.value("inputKind", Json()) == Json(INPUT_KIND) && marker.is_string() && !owner_.empty() &&
         marker.get_ref<const std::string&>() == owner_;
}

bool ObsAdapter::any_enabled(const std::string& scene, const std::vector<Json>& items) {
  for (const Json& item : items) {
    if (item_enabled(Json{{"sceneName", scene}, {"sceneItemId", member(item, "sceneItemId")}})) return true;
  }
  return false;
}

// An enabled item counts in whichever scene it lies, whether or not that scene is on program now.
// The caller's items are asked first, which saves walking the other scenes when one of them is
// enabled.
bool ObsAdapter::visible_anywhere(const std::string& chosen, const std::vector<Json>& chosen_items) {
  if (any_enabled(chosen, chosen_items)) return true;
  const Json scene_list = request("GetSceneList");
  for (const Json& entry : list_of(scene_list, "scenes")) {
    const std::string scene = string_member(entry, "sceneName");
    if (scene == chosen) continue;
    try {
      // Only items of our source count: a nested scene is another source,
      // and that scene itself is looked at in its own turn.
      if (any_enabled(scene, items_of(scene, input_name_))) return true;
    } catch (const ObsRequestError& e) {
      // A scene or item removed since the listing shows nothing.
      if (e.code() != RESOURCE_NOT_FOUND) throw;
    }
  }
  return false;
}

// Sizes such as 1920 pass; 0, -1 and 1920.5 throw ParseError, so a source is not sized from an
// unusable canvas.
std::pair<Json, Json> base_canvas(const Json& video) {
  const auto size = [&](const char* key) {
    const Json& value = member(video, key);
    if (!value.is_number_integer() || value.get<std::int64_t>() <= 0) {
      throw ParseError(std::string("GetVideoSettings: ") + key + " is not a canvas size");
    }
    return value;
  };
  return {size("baseWidth"), size("baseHeight")};
}

// Adopts our existing source or creates a hidden one, and returns whether its item in `scene` is
// enabled. The scene is looked up in the list read by connect(), so one added in OBS later is
// refused until the next connect.
bool ObsAdapter::prepare(const std::string& scene) {
  {
    std::lock_guard guard(lock_);
    if (std::find(scenes_.begin(), scenes_.end(), scene) == scenes_.end()) {
      throw InvalidValue("Выберите существующую сцену");
    }
  }
  // Cleared first and set again only after the readback, so a failure in between leaves show()
  // nothing to act on.
  set_prepared(std::nullopt);
  const std::string& name = input_name_;
  const std::string url = renderer_url();

  bool exists = false;
  const Json input_list = request("GetInputList");
  for (const Json& input : list_of(input_list, "inputs")) {
    if (input.is_object() && input.value("inputName", Json()) == Json(name)) {
      exists = true;
      break;
    }
  }

  const Json video = request("GetVideoSettings");
  // Sizes are read leniently here and may be null: base_canvas() checks them later, and only where
  // the canvas is really used.
  Json settings = {{"url", url},
                   {"width", video.is_object() ? video.value("baseWidth", Json()) : Json()},
                   {"height", video.is_object() ? video.value("baseHeight", Json()) : Json()},
                   {"reroute_audio", false},
                   {"shutdown", false},
                   {"restart_when_active", false},
                   // The page gets no access to OBS: by default a Browser
                   // Source's page may read OBS's status and scene names.
                   {"webpage_control_level", 0},
                   {OWNER_KEY, owner_}};

  // show() switches exactly one item, so several in the scene are refused instead of picking one.
  const auto single_item = [&] {
    const std::vector<Json> items = items_of(scene, name);
    if (items.size() > 1) throw OperationFailed(SEVERAL_ITEMS);
    if (items.empty()) throw OperationFailed(ONLY_ELSEWHERE);
    return items.front();
  };

  Json found;
  if (exists) {
    const Json current = request("GetInputSettings", Json{{"inputName", name}});
    if (!ours(current)) throw OperationFailed(NOT_OURS);
    const Json& existing = settings_of(current);
    // The operator's size and page behaviour win over ours.
    for (const char* key :
         {"width", "height", "reroute_audio", "shutdown", "restart_when_active", "webpage_control_level"}) {
      if (existing.contains(key)) settings[key] = existing.at(key);
    }
    // A source with its own size needs no canvas; one without is sized from
    // the canvas, which must then be known.
    if (!existing.contains("width") || !existing.contains("height")) {
      const auto [width, height] = base_canvas(video);
      if (!existing.contains("width")) settings["width"] = width;
      if (!existing.contains("height")) settings["height"] = height;
    }
    // The scene is checked before anything is written, so a prepare that
    // cannot finish leaves the page running as it is.
    found = single_item();
    // When the address already matches, no settings are sent at all, not even those that the
    // source lacks.
    if (setting(existing, "url") != Json(url)) {
      // A new address reloads the page wherever it is shown; while it is on
      // air that is allowed only when the page will show a game.
      if (can_refresh_ && visible_anywhere(scene, {found}) && !can_refresh_()) {
        throw OperationFailed(WAIT_FOR_GAME);
      }
      // With overlay set, OBS lays these settings over the existing ones; otherwise it would first
      // reset the source to its defaults and lose what the operator set.
      request("SetInputSettings", Json{{"inputName", name}, {"inputSettings", settings}, {"overlay", true}});
    }
  } else {
    // Checked before CreateInput, so an unknown canvas size leaves no half-configured source in
    // OBS.
    std::tie(settings["width"], settings["height"]) = base_canvas(video);
    // Created disabled, so nothing appears on air until show() is called.
    request("CreateInput", Json{{"sceneName", scene},
                                {"inputName", name},
                                {"inputKind", INPUT_KIND},
                                {"inputSettings", settings},
                                {"sceneItemEnabled", false}});
    found = single_item();
  }
  const Json item = {{"sceneName", scene}, {"sceneItemId", integer_member(found, "sceneItemId")}};

  // Only a new source is placed; an existing one keeps the operator's position and scale. At scale
  // 1 from the corner, a source sized like the canvas covers it exactly.
  if (!exists) {
    Json fields = item;
    fields["sceneItemTransform"] = {{"positionX", 0}, {"positionY", 0}, {"scaleX", 1}, {"scaleY", 1}};
    request("SetSceneItemTransform", fields);
  }

  // Reads back what OBS really holds. The address, the size and the marker must equal what was
  // wanted, where the size may be the operator's own.
  const Json readback = settings_of(request("GetInputSettings", Json{{"inputName", name}}));
  for (const char* key : {"url", "width", "height", OWNER_KEY}) {
    if (setting(readback, key) != settings.at(key)) throw OperationFailed("OBS не подтвердил оформление");
  }

  const bool visible = item_enabled(item);
  set_prepared(item);
  return visible;
}

// The item is looked up again before it is switched, because the operator may have removed it
// since prepare().
void ObsAdapter::show(bool enabled) {
  const auto item = prepared();
  if (!item) throw OperationFailed("Сначала подготовьте плашки");
  try {
    check_prepared_item(*item, CHANGED_PREPARE_AGAIN);
  } catch (const OperationFailed& e) {
    // Only a vanished item is forgotten; after another failure, such as a missing connection, this
    // line leaves it alone.
    if (std::string(e.what()) == CHANGED_PREPARE_AGAIN) set_prepared(std::nullopt);
    throw;
  }
  Json fields = *item;
  fields["sceneItemEnabled"] = enabled;
  request("SetSceneItemEnabled", fields);
  if (item_enabled(*item) != enabled) throw OperationFailed("OBS не подтвердил видимость");
}

// Holds lock_ throughout, so no other request of this adapter falls between the check, the change
// and the readback. The operator can still act in OBS meanwhile, which is what the comparisons are
// for.
void ObsAdapter::replace_renderer(const std::string& old_url, const std::string& new_url) {
  std::lock_guard guard(lock_);
  const auto item = prepared();
  if (!item) throw OperationFailed("Сначала подготовьте плашки в выбранной сцене");
  check_prepared_item(*item, CHANGED_DESIGN_KEPT);

  const std::string& name = input_name_;
  const Json name_fields = {{"inputName", name}};
  const Json current = request("GetInputSettings", name_fields);
  const Json before = settings_of(current);
  if (!ours(current) || setting(before, "url") != Json(old_url)) {
    throw OperationFailed("Плашки изменены оператором. Подготовьте их заново");
  }
  const bool visible_before = item_enabled(*item);

  try {
    request("SetInputSettings", Json{{"inputName", name}, {"inputSettings", {{"url", new_url}}}, {"overlay", true}});
    const Json after = settings_of(request("GetInputSettings", name_fields));
    bool same = setting(after, "url") == Json(new_url);
    // Each earlier setting except the address must still be there with its old value; settings
    // that are new in the reply are allowed.
    for (const auto& [key, value] : before.items()) {
      if (key != "url" && (!after.contains(key) || after.at(key) != value)) same = false;
    }
    if (!same) throw OperationFailed("OBS не подтвердил новое оформление");
    // A difference leads to the handler below, which puts back the address but leaves the
    // visibility as it now is.
    if (item_enabled(*item) != visible_before) throw OperationFailed("Видимость плашек изменена оператором");
  } catch (...) {
    // A failure while restoring is swallowed, so the caller gets the error that caused it.
    try {
      // Put the old address back only while the source is still ours and shows the new one.
      const Json now = request("GetInputSettings", name_fields);
      if (setting(settings_of(now), "url") == Json(new_url) && ours(now)) {
        request("SetInputSettings",
                Json{{"inputName", name}, {"inputSettings", {{"url", old_url}}}, {"overlay", true}});
      }
    } catch (...) {
    }
    throw;
  }
  // Reached only after OBS confirmed the change, so the next prepare() compares with the new
  // address and does not reload the page for it.
  set_renderer_url(new_url);
}

}  // namespace velgora
