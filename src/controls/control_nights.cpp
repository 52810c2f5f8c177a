#include <mutex>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/utf8_path.hpp"
#include "controls/artwork_cache.hpp"
#include "controls/control_session.hpp"

// Day and night of the control session: the "auto", "night" and "day"
// commands, Auto's step and the club artwork's synchronisation, all on the
// control thread. The session's lock is held only to read what other threads
// record (the latest cue, its contact, Auto, the epoch, the artwork wanted),
// to switch Auto on and to hand it back to the operator when its data went
// stale; OBS snapshots, changes and journal writes happen outside it.

namespace velgora::controls {

namespace {

const char* const WAIT_FOR_DATA = "Дождитесь свежих данных игры; Авто не включено";
const char* const OTHER_SCENE_AUTO = "В эфире другая сцена. Выберите подготовленный стол в OBS; Авто выключено";
const char* const CHANGED_BEFORE_AUTO = "Настройки изменены в OBS. Подготовьте управление перед Авто";
const char* const OTHER_SCENE_NIGHT = "В эфире другая сцена. Ночь не включена; эфир сохранён";
const char* const OPERATOR_CHANGED = "Оператор изменил OBS. Режим Ручной";
const char* const KEY_CHANGED = "Настройки изменены оператором. Режим Ручной";
const char* const NOT_CONFIRMED = "OBS не подтвердил действие. Режим Ручной";
const char* const AUTO_ON = "Авто включено: следуем дню и ночи игры";
const char* const CONFIRMED_NIGHT = "OBS подтвердил ночь";
const char* const CONFIRMED_DAY = "OBS подтвердил день";
const char* const KEPT = "Изменения OBS сохранены: ";
const char* const STALE_AUTO = "Данные игры устарели. Ручной режим; звук и ночь сохранены";
const char* const AUTO_YIELDED = "Оператор изменил OBS. Автоматика уступила управление";
const char* const NOT_RESTORED = "Прежние камера или микрофон заменены в OBS. Не возвращено: ";

const char* label(const std::string& key) {
  if (key == "muted") return "микрофон";
  if (key == "cover") return "ночной экран";
  if (key == "artwork") return "заставка клуба";
  return "цвет камеры";
}

std::string program_or(const Json& snapshot, const std::string& bound) {
  const auto it = snapshot.find("program");
  return it != snapshot.end() && it->is_string() ? it->get<std::string>() : bound;
}

}  // namespace

bool ControlSession::available_now() const {
  std::lock_guard guard(lock_);
  return cue_available(latest_, contact_, now());
}

void ControlSession::start_auto(std::int64_t epoch, const Json& data) {
  prepared();
  const Json given = data.value(control_data::MODE, Json(control_mode::GAME));
  const std::string mode = given.is_string() ? given.get<std::string>() : "";
  if (mode != control_mode::GAME && mode != control_mode::CLOSED && mode != control_mode::OPEN) {
    throw InvalidValue(UNKNOWN_ACTION);
  }
  if (!available_now()) throw OperationFailed(WAIT_FOR_DATA);
  const Json snapshot = observe(SnapshotCheck::Full);
  const std::string scene = adapter_.binding()->scene;
  if (program_or(snapshot, scene) != scene) throw OperationFailed(OTHER_SCENE_AUTO);
  if (adopt_restart(snapshot)) save_journal();
  if (!same_observed(snapshot, journal_->expected)) throw OperationFailed(CHANGED_BEFORE_AUTO);
  {
    std::lock_guard guard(lock_);
    check(epoch);
    mode_ = mode;
    applied_.reset();
    auto_ = true;
  }
  send({{control_note::TEXT, AUTO_ON}, {control_note::AUTO, true}});
}

void ControlSession::night(std::int64_t epoch, const Json& data) {
  const Json given = data.value(control_data::MODE, Json(control_mode::CLOSED));
  const std::string mode = given.is_string() ? given.get<std::string>() : "";
  if (mode != control_mode::CLOSED && mode != control_mode::OPEN) throw InvalidValue(UNKNOWN_ACTION);
  sync_artwork(true);
  const Json b = baseline();
  if (program_or(b, adapter_.binding()->scene) != adapter_.binding()->scene) throw OperationFailed(OTHER_SCENE_NIGHT);
  apply(night_target(mode, b, has_artwork()), epoch, false);
}

bool ControlSession::bound_to_journal() {
  if (!adapter_.binding() || !journal_) return false;
  if (*adapter_.binding() != journal_->binding) return false;
  try {
    adapter_.checked_identity();
  } catch (const ObsRequestError&) {
    throw;
  } catch (const OperationFailed&) {
    return false;
  }
  return true;
}

void ControlSession::day(std::int64_t epoch) {
  // A night whose scene or sources were replaced in OBS can no longer be
  // bound, and no prepare of the new sources is allowed while it lasts: the
  // day is brought back on whatever of it is left.
  if (journal_ && journal_->night_in_force() && !bound_to_journal()) {
    day_by_journal();
    return;
  }
  prepared();
  apply(journal_->baseline, epoch, true);
  const Json snapshot = observe(SnapshotCheck::IdentityOnly);
  journal_->baseline = snapshot;
  journal_->expected = snapshot;
  save_journal();
}

void ControlSession::day_by_journal() {
  ControlJournal& journal = *journal_;
  static const std::vector<std::string> DAY_ORDER = {"muted", "grayscale", "artwork", "cover"};
  const ControlObs::DayResult result =
      adapter_.restore_day(journal.binding, journal.baseline, journal.expected, journal.pending_json(), DAY_ORDER);
  // The journal is at day afterwards, whatever could not be brought back, so
  // the new sources can be prepared.
  for (const auto& [key, value] : result.values.items()) {
    journal.baseline[key] = value;
    journal.expected[key] = value;
  }
  journal.pending.reset();
  save_journal();
  const auto labels = [](const std::vector<std::string>& keys) {
    std::string out;
    for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ", " : "") + std::string(label(keys[i]));
    return out;
  };
  std::string text = CONFIRMED_DAY;
  if (!result.missing.empty()) {
    text = NOT_RESTORED + labels(result.missing);
    if (!result.kept.empty()) text += ". " + std::string(KEPT) + labels(result.kept);
  } else if (!result.kept.empty()) {
    text = KEPT + labels(result.kept);
  }
  send({{control_note::TEXT, text}, {control_note::AUTO, auto_on()}});
}

Json ControlSession::baseline() {
  prepared();
  const Json actual = observe(SnapshotCheck::Full);
  ControlJournal& journal = *journal_;
  Json result = actual;
  if (journal.night_in_force()) {
    result = journal.baseline;
    for (const auto& [key, value] : actual.items()) {
      if (journal.expected.value(key, Json()) != value) result[key] = value;
    }
  }
  journal.baseline = result;
  journal.expected = actual;
  save_journal();
  return result;
}

void ControlSession::apply(const Json& target_in, std::int64_t epoch, bool restoring) {
  prepared();
  const Json target = target_in;  // the journal may change under a reference
  const std::string scene = adapter_.binding()->scene;
  // The picture is covered first, and the microphone muted before the club
  // artwork is placed, so a failing artwork never leaves the sound on.
  static const std::vector<std::string> CLOSED_ORDER = {"cover", "muted", "artwork", "grayscale"};
  static const std::vector<std::string> OTHER_ORDER = {"muted", "grayscale", "artwork", "cover"};
  const auto& order = snapshot_flag(target, "cover") ? CLOSED_ORDER : OTHER_ORDER;
  // Bringing the day back never waits for the screen's or picture's place.
  const SnapshotCheck check_kind = restoring ? SnapshotCheck::IdentityOnly : SnapshotCheck::Full;
  std::vector<std::string> skipped;
  for (const std::string& key : order) {
    check(epoch);
    const bool in_auto = auto_on();
    const Json observed = observe(check_kind);
    Json& expected = journal_->expected;
    if ((!restoring || in_auto) && program_or(observed, scene) != scene) throw OperationFailed(OTHER_SCENE_AUTO);
    if (in_auto && !same_observed(observed, expected)) throw OperationFailed(OPERATOR_CHANGED);
    const bool seen = snapshot_flag(observed, key);
    if (seen != snapshot_flag(expected, key)) {
      if (!restoring) throw OperationFailed(KEY_CHANGED);
      skipped.push_back(key);
      continue;
    }
    const bool wanted = snapshot_flag(target, key);
    if (seen == wanted) continue;
    // Recorded before it is made: should the program stop before the
    // read-back, the next start still knows the change was its own.
    journal_->pending = PendingChange{key, seen, wanted};
    save_journal();
    adapter_.set(key, wanted);
    const Json readback = adapter_.snapshot(check_kind);
    journal_->expected[key] = readback.contains(key) ? readback[key] : Json(false);
    journal_->pending.reset();
    save_journal();
    if (snapshot_flag(readback, key) != wanted) throw OperationFailed(NOT_CONFIRMED);
  }
  std::string text = restoring ? CONFIRMED_DAY : CONFIRMED_NIGHT;
  if (!skipped.empty()) {
    text = KEPT;
    for (std::size_t i = 0; i < skipped.size(); ++i) text += (i ? ", " : "") + std::string(label(skipped[i]));
  }
  send({{control_note::TEXT, text}, {control_note::AUTO, auto_on()}});
}

void ControlSession::reconcile() {
  std::optional<Cue> cue;
  std::int64_t epoch;
  std::string mode;
  {
    std::lock_guard guard(lock_);
    if (!auto_) return;
    cue = latest_;
    epoch = epoch_;
    mode = mode_;
    if (!cue_available(latest_, contact_, now())) {
      manual(STALE_AUTO);
      return;
    }
  }
  const Json snapshot = observe(SnapshotCheck::Full);
  if (!same_observed(snapshot, journal_->expected)) {
    manual(AUTO_YIELDED);
    return;
  }
  if (mode == control_mode::GAME) mode = cue->mode;
  const Applied desired{cue->game, cue->night(), mode};
  if (applied_ == desired) return;
  check(epoch);
  // Until this apply completes, nothing counts as applied: a step cut short
  // is applied again even if the game flips back to the phase it had.
  applied_.reset();
  if (cue->night()) {
    const Json b = baseline();
    apply(night_target(mode, b, has_artwork()), epoch, false);
  } else {
    apply(journal_->baseline, epoch, true);
  }
  applied_ = desired;
}

void ControlSession::sync_artwork(bool explicit_) {
  if (!artwork_cache_ || !adapter_.binding() || !journal_) return;
  std::int64_t epoch;
  std::optional<std::string> url;
  bool allow_visible;
  {
    std::lock_guard guard(lock_);
    epoch = epoch_;
    url = artwork_url_;
    allow_visible = explicit_ || (auto_ && cue_available(latest_, contact_, now()));
  }
  const std::optional<std::string> digest = artwork_cache_->request(url);
  if (url && !digest) return;  // not fetched yet, or not acceptable
  if (digest == artwork_hash_) return;
  // A picture that could not be applied is tried again after a pause, so its
  // failure is not repeated to the operator on every pass.
  if (!explicit_ && artwork_failed_ && artwork_failed_->first == digest && now() < artwork_failed_->second) return;
  try {
    apply_artwork(digest, epoch, allow_visible);
    artwork_failed_.reset();
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    artwork_failed_ = std::make_pair(digest, now() + ARTWORK_RETRY_SECONDS);
    throw;
  }
}

void ControlSession::apply_artwork(const std::optional<std::string>& digest, std::int64_t epoch, bool allow_visible) {
  const Json snapshot = observe(SnapshotCheck::Full);
  if (auto_on() && !same_observed(snapshot, journal_->expected)) {
    manual(OPERATOR_CHANGED);
    return;
  }
  check(epoch);
  std::optional<std::string> file;
  if (digest) {
    file = utf8_text(artwork_cache_->directory() / (*digest + ".jpg"));
  }
  const bool changed = adapter_.prepare_artwork(file, allow_visible);
  if (changed || !digest) {
    artwork_hash_ = digest;
    for (Json* side : {&journal_->baseline, &journal_->expected}) {
      if (!side->contains("artwork")) (*side)["artwork"] = false;
    }
    save_journal();
    applied_.reset();
  } else if (adapter_.artwork_hash() == digest) {
    artwork_hash_ = digest;
  }
}

}  // namespace velgora::controls
