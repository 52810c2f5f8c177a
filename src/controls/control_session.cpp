#include "controls/control_session.hpp"

#include <map>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "common/thread_name.hpp"
#include "controls/artwork_cache.hpp"
#include "obs/obs_adapter.hpp"
#include "obs/obs_replies.hpp"

namespace fs = std::filesystem;

namespace velgora::controls {

namespace {

const char* const DAMAGED_AT_START = "Файл управления повреждён. Плашки работают, управление отключено; файл сохранён";
const char* const DAMAGED = "Файл управления повреждён и сохранён. Пользуйтесь OBS вручную; плашки доступны";
const char* const PREPARE_FIRST = "Сначала выберите камеру и микрофон и подготовьте управление";
const char* const DAY_FIRST = "Сначала верните день для прежних камеры и микрофона";
const char* const STALE_OFFER = "Данные игры устарели. Авто выключено; текущая ночь сохранена";
const char* const FRESH = "Свежие данные игры получены";
const char* const NOT_FRESH = "Нет свежих данных игры. Авто недоступно; выбор источников и ручное управление доступны";
const char* const PREPARED = "Управление подготовлено. Режим Ручной; эфир сохранён";
const char* const CHOOSE = "Выберите камеру и микрофон. Эфир не изменён";
const char* const MUTED = "Микрофон отключён вручную";
const char* const UNMUTED = "Микрофон включён вручную";
const char* const COMMAND_FAILED = "OBS недоступен. Ручной режим; подключитесь заново";
const char* const LOOP_FAILED = "Нет связи с OBS. Ручной режим; ночь сохранена";
const char* const CLOSED = "Автоматика остановлена; текущие настройки OBS сохранены";

// After OBS came back from a lost connection.
const char* const BACK_PREPARED = "OBS снова подключён; управление подготовлено. Авто выключено до вашей команды";
const char* const BACK_AT_DAY =
    "OBS перезапущен и вернулся днём: ночь в OBS не сохранилась. Авто выключено; «Включить Авто» вернёт фазу игры";
const char* const BACK_CHANGED =
    "OBS перезапущен; принято то, что OBS показывает сейчас. Авто выключено; «Включить Авто» вернёт фазу игры";

const char* const SCREEN_PREFIX = "Velgora — ночь ";

// Reads one of the two files with `parse`: absent when missing; `damaged`
// set (and absent) when it cannot be read or `parse` refuses it. Never
// repairs anything.
template <typename Parse>
auto load(const fs::path& path, bool& damaged, Parse parse) -> std::optional<decltype(parse(std::string_view()))> {
  std::error_code error;
  if (fs::symlink_status(path, error).type() == fs::file_type::not_found) return std::nullopt;
  try {
    return parse(read_file(path, 1 << 20));
  } catch (const std::exception&) {
    damaged = true;
    return std::nullopt;
  }
}

void save_file(const fs::path& path, const std::string& text) {
  fs::path temporary = path;
  temporary.replace_extension(".tmp");
  std::error_code ignored;
  fs::remove(temporary, ignored);  // left by a crash
  write_file_through(temporary, path, text);
}

std::string text_member(const Json& data, const char* key) {
  const auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The sources of a prepare as the tab and the window see them.
Json sources_of(const ControlConfig& config) {
  Json out = Json::object();
  if (config.scene) out[control_data::SCENE] = *config.scene;
  if (config.camera) out[control_data::CAMERA] = *config.camera;
  if (config.microphone) out[control_data::MICROPHONE] = *config.microphone;
  return out;
}

}  // namespace

ControlSession::ControlSession(const fs::path& root, ControlObs& adapter, Notify notify, Options options)
    : path_(root / JOURNAL_FILE),
      config_path_(root / CONFIG_FILE),
      adapter_(adapter),
      notify_(std::move(notify)),
      artwork_cache_(options.artwork_cache),
      options_(std::move(options)) {
  journal_ = load(path_, storage_error_, parse_journal);
  if (auto config = load(config_path_, storage_error_, parse_config)) config_ = *config;
  if (storage_error_) journal_.reset();
  if (options_.start) {
    thread_ = std::thread([this] { run(); });
  }
  if (storage_error_) send({{control_note::TEXT, DAMAGED_AT_START}, {control_note::AUTO, false}});
}

ControlSession::~ControlSession() {
  close();
  // close() gives up after its bound; the thread still uses this object.
  if (thread_.joinable()) thread_.join();
}

double ControlSession::now() const {
  if (options_.clock) return options_.clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void ControlSession::send(Json notification) const {
  if (notify_) notify_(notification);
}

void ControlSession::manual(const std::string& reason) {
  {
    std::lock_guard guard(lock_);
    ++epoch_;
    auto_ = false;
  }
  send({{control_note::TEXT, reason}, {control_note::AUTO, false}});
}

void ControlSession::command(const std::string& action, const Json& data) {
  manual();
  std::lock_guard guard(lock_);
  {
    std::lock_guard queue(queue_lock_);
    commands_.push_back(Command{epoch_, action, data});
  }
  queue_signal_.notify_one();
}

Json ControlSession::config() const {
  std::lock_guard guard(lock_);
  return sources_of(config_);
}

std::optional<Cue> ControlSession::latest() const {
  std::lock_guard guard(lock_);
  return latest_;
}

bool ControlSession::auto_on() const {
  std::lock_guard guard(lock_);
  return auto_;
}

std::int64_t ControlSession::epoch() const {
  std::lock_guard guard(lock_);
  return epoch_;
}

void ControlSession::offer(const Json& state, std::int64_t rtt) {
  // Late documents from a game session that outlives us change nothing.
  if (stop_.load()) return;
  const std::optional<Cue> cue = game_cue(state, rtt);
  if (artwork_cache_) {
    std::optional<std::string> url;
    if (state.is_object() && state.contains("design") && state["design"].is_object()) {
      const Json& reference = state["design"].value("nightImageUrl", Json());
      if (reference.is_string()) {
        url = options_.resolve ? options_.resolve(reference.get<std::string>()) : reference.get<std::string>();
      }
    }
    {
      std::lock_guard guard(lock_);
      artwork_url_ = url;
    }
    artwork_cache_->request(url);
  }
  bool stop_auto = false;
  bool changed = false;
  bool fresh = false;
  bool flipped = false;
  {
    std::lock_guard guard(lock_);
    flipped = cue && (!latest_ || latest_->night() != cue->night());
    if (auto_ && latest_ && cue &&
        std::tuple(latest_->game, latest_->night(), latest_->mode) != std::tuple(cue->game, cue->night(), cue->mode)) {
      ++epoch_;
    }
    latest_ = cue;
    contact_ = now();
    fresh = cue && cue->fresh;
    changed = !last_fresh_ || *last_fresh_ != fresh;
    last_fresh_ = fresh;
    stop_auto = auto_ && !fresh;
  }
  if (stop_auto) manual(STALE_OFFER);
  if (changed) send({{control_note::GAME_TEXT, fresh ? FRESH : NOT_FRESH}});
  // A new phase wakes the loop at once rather than at its next pass, so Auto
  // follows the game within the poll's interval.
  if (flipped && options_.wake_on_flip) {
    {
      std::lock_guard queue(queue_lock_);
      flipped_ = true;
    }
    queue_signal_.notify_all();
  }
}

void ControlSession::close() {
  if (stop_.exchange(true)) return;
  manual(CLOSED);
  queue_signal_.notify_all();
  if (artwork_cache_) artwork_cache_->close();
  if (!thread_.joinable()) return;
  bool ended;
  {
    std::unique_lock lock(finished_lock_);
    ended = finished_signal_.wait_for(lock, options_.close_wait, [this] { return finished_; });
  }
  if (ended) thread_.join();
}

void ControlSession::check(std::int64_t epoch) const {
  std::lock_guard guard(lock_);
  if (stop_.load() || epoch != epoch_) throw Cancelled();
}

void ControlSession::prepared() const {
  // A binding without its journal would leave nothing to return to.
  if (!adapter_.binding() || !journal_) throw OperationFailed(PREPARE_FIRST);
}

void ControlSession::run() {
  name_this_thread(THREAD_NAME);
  while (!stop_.load()) pass();
  {
    std::lock_guard lock(finished_lock_);
    finished_ = true;
  }
  finished_signal_.notify_all();
}

void ControlSession::pass() {
  std::optional<Command> next;
  {
    std::unique_lock lock(queue_lock_);
    queue_signal_.wait_for(lock, options_.pass_wait, [this] { return stop_.load() || !commands_.empty() || flipped_; });
    flipped_ = false;
    if (!commands_.empty()) {
      next = std::move(commands_.front());
      commands_.pop_front();
    }
  }
  if (next) {
    try {
      execute(next->epoch, next->action, next->data);
    } catch (const Cancelled&) {
    } catch (const InvalidValue& e) {
      manual(e.what());
    } catch (const OperationFailed& e) {
      manual(e.what());
    } catch (...) {
      manual(COMMAND_FAILED);
    }
  }
  if (stop_.load()) return;
  try {
    sync_artwork(false);
    reconcile();
  } catch (const Cancelled&) {
  } catch (const OperationFailed& e) {
    manual(e.what());
  } catch (...) {
    manual(LOOP_FAILED);
  }
}

void ControlSession::execute(std::int64_t epoch, const std::string& action, const Json& data) {
  check(epoch);
  if (storage_error_) throw OperationFailed(DAMAGED);
  // Each action's work, with the command's epoch and data.
  using Handler = void (*)(ControlSession&, std::int64_t, const Json&);
  static const std::map<std::string, Handler> HANDLERS = {
      {control_action::PREPARE,
       [](ControlSession& self, std::int64_t, const Json& d) {
         self.prepare(d);
         self.sync_artwork(true);
       }},
      {control_action::DISCOVER, [](ControlSession& self, std::int64_t, const Json& d) { self.discover(d); }},
      {control_action::MUTE, [](ControlSession& self, std::int64_t, const Json& d) { self.mute(d); }},
      {control_action::AUTO, [](ControlSession& self, std::int64_t e, const Json& d) { self.start_auto(e, d); }},
      {control_action::NIGHT, [](ControlSession& self, std::int64_t e, const Json& d) { self.night(e, d); }},
      {control_action::DAY, [](ControlSession& self, std::int64_t e, const Json&) { self.day(e); }},
  };
  const auto handler = HANDLERS.find(action);
  if (handler == HANDLERS.end()) throw InvalidValue(UNKNOWN_ACTION);
  handler->second(*this, epoch, data);
}

Json ControlSession::observe(SnapshotCheck check) {
  Json snapshot = adapter_.snapshot(check);
  // A club picture that cannot be used is left out of nights; the operator
  // is told why, once for each new reason, and Auto goes on.
  const std::optional<std::string>& problem = adapter_.artwork_problem();
  if (problem != artwork_problem_shown_) {
    artwork_problem_shown_ = problem;
    if (problem) send({{control_note::TEXT, *problem}, {control_note::AUTO, auto_on()}});
  }
  if (journal_ && journal_->pending) {
    // A change we were making when the program stopped or the read-back
    // failed: OBS shows either its old or its new value, both ours.
    const PendingChange pending = *journal_->pending;
    const bool seen = snapshot_flag(snapshot, pending.key);
    if (seen == pending.from || seen == pending.to) journal_->expected[pending.key] = seen;
    journal_->pending.reset();
    save_journal();
  }
  return snapshot;
}

void ControlSession::save_journal() { save_file(path_, serialise_journal(*journal_)); }

void ControlSession::save_config(const ControlConfig& config) { save_file(config_path_, serialise_config(config)); }

std::optional<Json> ControlSession::journal() const {
  if (!journal_) return std::nullopt;
  return parse_json(serialise_journal(*journal_));
}

void ControlSession::prepare(const Json& data) {
  const std::optional<ControlJournal> old = journal_;
  const std::string scene = text_member(data, control_data::SCENE);
  const std::string camera = text_member(data, control_data::CAMERA);
  const std::string microphone = text_member(data, control_data::MICROPHONE);
  const ControlConfig chosen{scene, camera, microphone};
  const bool night = old && old->night_in_force();
  if (night &&
      (old->binding.scene != scene || old->binding.camera != camera || old->binding.microphone != microphone)) {
    throw OperationFailed(DAY_FIRST);
  }
  // Until the journal of the new binding is on disk, a failure puts back
  // the binding and journal that were in force: never a binding without the
  // journal that belongs to it.
  const ControlObs::Saved before = adapter_.saved();
  std::optional<bool> adopted;
  try {
    const ControlBinding binding = adapter_.prepare(scene, camera, microphone);
    const Json snapshot = observe(SnapshotCheck::Full);
    const bool same = old && old->binding == binding;
    if (night && !same) {
      // The same names on objects OBS made anew are other sources: what they
      // show now is the night, never the day to return to.
      throw OperationFailed(DAY_FIRST);
    }
    if (!(night && same)) {
      journal_ = ControlJournal{binding, snapshot, snapshot, std::nullopt};
    } else {
      adopted = adopt_restart(snapshot);
    }
    restarts_seen_ = adapter_.obs().restarts();
    save_journal();
  } catch (...) {
    adapter_.restore(before);
    journal_ = old;
    throw;
  }
  // What was synchronised into the previous binding says nothing of this
  // one (an OBS started again holds no club artwork at all): the explicit
  // synchronisation that follows the prepare binds the picture anew.
  artwork_hash_.reset();
  {
    std::lock_guard guard(lock_);
    config_ = chosen;
    prepared_in_run_ = true;
  }
  save_config(chosen);
  const char* text = data.value(control_data::RECONNECTED, false) ? BACK_PREPARED : PREPARED;
  if (adopted) text = *adopted ? BACK_AT_DAY : BACK_CHANGED;
  send({{control_note::TEXT, text}, {control_note::SOURCES, sources_of(chosen)}, {control_note::AUTO, false}});
}

std::optional<bool> ControlSession::adopt_restart(const Json& snapshot) {
  const std::uint64_t restarts = adapter_.obs().restarts();
  if (restarts == restarts_seen_ || !journal_) return std::nullopt;
  restarts_seen_ = restarts;
  ControlJournal& journal = *journal_;
  if (same_observed(snapshot, journal.expected)) return std::nullopt;
  // OBS saves its scene collection only on structural changes: one that
  // started again shows what it saved, not the night we set. That is no
  // operator's change: it becomes what we expect, and the day to return to
  // stays, so Auto can bring the game's phase back.
  journal.expected = snapshot;
  journal.pending.reset();
  return !journal.night_in_force();
}

Json ControlSession::prepared_sources() const {
  std::lock_guard guard(lock_);
  return prepared_in_run_ ? sources_of(config_) : Json();
}

void ControlSession::discover(const Json& data) {
  ObsAdapter& obs = adapter_.obs();
  const std::string scene = text_member(data, control_data::SCENE);
  Json cameras = Json::array();
  const Json items = obs.request("GetSceneItemList", Json{{"sceneName", scene}});
  for (const Json& row : list_of(items, "sceneItems")) {
    const std::string name = text_member(row, "sourceName");
    if (name == obs.input_name() || name.rfind(SCREEN_PREFIX, 0) == 0) continue;
    cameras.push_back(name);
  }
  Json microphones = Json::array();
  const Json inputs = obs.request("GetInputList");
  for (const Json& input : list_of(inputs, "inputs")) {
    if (text_member(input, "inputKind") == ObsAdapter::INPUT_KIND) continue;
    const std::string name = text_member(input, "inputName");
    try {
      obs.control_request("GetInputMute", Json{{"inputName", name}});
      microphones.push_back(name);
    } catch (const ObsRequestError&) {
      // OBS refuses it (no audio): not a microphone. A lost connection ends
      // the discovery instead of passing for a short list.
    }
  }
  send({{control_note::TEXT, CHOOSE},
        {control_note::CAMERAS, cameras},
        {control_note::MICROPHONES, microphones},
        {control_note::AUTO, false}});
}

void ControlSession::mute(const Json& data) {
  prepared();
  const Json value = data.value(control_data::MUTED, Json(true));
  adapter_.set("muted", value);
  // Unmuting is never held up by a misplaced night screen.
  const Json snapshot = observe(SnapshotCheck::IdentityOnly);
  journal_->expected["muted"] = snapshot["muted"];
  journal_->baseline["muted"] = snapshot["muted"];
  save_journal();
  send({{control_note::TEXT, snapshot_flag(snapshot, "muted") ? MUTED : UNMUTED}, {control_note::AUTO, false}});
}

}  // namespace velgora::controls
