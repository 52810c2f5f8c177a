#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "common/json_util.hpp"
#include "control_model/control_model.hpp"
#include "controls/control_commands.hpp"
#include "controls/control_files.hpp"
#include "controls/control_obs.hpp"

namespace velgora::controls {

class ArtworkCache;

struct ControlSessionOptions {
  // The monotonic clock in seconds; the steady clock when empty.
  std::function<double()> clock;
  // Start the control thread in the constructor (tests drive the steps
  // themselves without it).
  bool start = true;
  // Without a cache the club artwork is never used.
  ArtworkCache* artwork_cache = nullptr;
  // Resolves the game's night picture reference against the game service
  // origin; the reference is taken as it is when empty.
  std::function<std::optional<std::string>(const std::string&)> resolve;
  // The loop's longest wait for a command, and close's longest wait.
  std::chrono::milliseconds pass_wait{500};
  // Whether a change of the game's phase ends the loop's wait at once; off
  // only to measure the loop without it.
  bool wake_on_flip = true;
  std::chrono::milliseconds close_wait{6000};
};

// The single owner of camera and microphone control: one control thread runs
// the operator's commands, the club artwork synchronisation and Auto, one
// step at a time, against a durable journal of the day state to return to
// (`baseline`) and of what it last set or confirmed in OBS (`expected`).
// Manual always wins: every operator action cancels work in flight, and day
// comes back only by command or by Auto following the game.
class ControlSession : public ControlCommands {
 public:
  using Notify = std::function<void(const Json&)>;
  using Options = ControlSessionOptions;

  static constexpr const char* THREAD_NAME = "Velgora OBS controls";
  static constexpr const char* JOURNAL_FILE = "control-journal.json";
  static constexpr const char* CONFIG_FILE = "control-config.json";
  // The pause before a club artwork that failed is tried again.
  static constexpr double ARTWORK_RETRY_SECONDS = 15.0;

  ControlSession(const std::filesystem::path& root, ControlObs& adapter, Notify notify, Options options = {});
  ~ControlSession() override;
  ControlSession(const ControlSession&) = delete;
  ControlSession& operator=(const ControlSession&) = delete;

  // Any thread.
  void manual(const std::string& reason = MANUAL) override;
  // UI thread.
  void command(const std::string& action, const Json& data = Json::object()) override;
  Json config() const override;
  std::optional<Cue> latest() const override;
  bool auto_on() const;
  bool storage_error() const { return storage_error_; }
  // The game session's thread: every accepted document, null when the game
  // data was invalidated. A malformed document's failure goes to the caller.
  void offer(const Json& state, std::int64_t rtt = 0);
  // UI thread, at shutdown: Manual, stop, the artwork cache closed, the
  // control thread waited for within its bound. OBS stays as it is.
  void close();

  // The control thread's steps; tests built without the thread call them.
  // The club artwork's synchronisation and Auto's step are in
  // control_nights.cpp.
  void execute(std::int64_t epoch, const std::string& action, const Json& data);
  void sync_artwork(bool explicit_ = false);
  void reconcile();
  // One pass of the loop: a command if one arrives within `pass_wait` (a
  // change of the game's phase ends the wait too), then the artwork and Auto
  // steps.
  void pass();
  std::int64_t epoch() const;
  // The scene, camera and microphone of the last successful prepare of this
  // run; null when control was not prepared since the start.
  Json prepared_sources() const;
  // The journal as its file holds it (control-thread data, for tests that
  // run without the thread).
  std::optional<Json> journal() const;

 private:
  using Applied = std::tuple<std::string, bool, std::string>;
  struct Command {
    std::int64_t epoch;
    std::string action;
    Json data;
  };

  // An action, or a night mode in a command's data, that no command knows.
  static constexpr const char* UNKNOWN_ACTION = "Неизвестное действие";

  void run();
  void check(std::int64_t epoch) const;
  void prepared() const;
  void prepare(const Json& data);
  void discover(const Json& data);
  void mute(const Json& data);
  // After OBS came back from a lost connection, what it shows now becomes
  // `expected` (baseline kept): absent when there was no such return since
  // the last look or nothing differed; otherwise whether OBS is at day now.
  // The caller saves the journal.
  std::optional<bool> adopt_restart(const Json& snapshot);
  // A snapshot, with an interrupted change of ours settled against it.
  Json observe(SnapshotCheck check);
  void save_journal();
  void save_config(const ControlConfig& config);
  void send(Json notification) const;
  double now() const;

  // Day and night (control_nights.cpp): the "auto", "night" and "day"
  // commands and the steps they share with Auto and the club artwork.
  void start_auto(std::int64_t epoch, const Json& data);
  void night(std::int64_t epoch, const Json& data);
  void day(std::int64_t epoch);
  // Whether the binding in force is the journal's and its objects are still
  // the ones it bound.
  bool bound_to_journal();
  void day_by_journal();
  Json baseline();
  void apply(const Json& target, std::int64_t epoch, bool restoring);
  bool has_artwork() const { return adapter_.artwork_ready(); }
  void apply_artwork(const std::optional<std::string>& digest, std::int64_t epoch, bool allow_visible);
  bool available_now() const;

  const std::filesystem::path path_;
  const std::filesystem::path config_path_;
  ControlObs& adapter_;
  const Notify notify_;
  ArtworkCache* const artwork_cache_;
  const Options options_;
  bool storage_error_ = false;

  // Control thread only.
  std::optional<ControlJournal> journal_;
  std::optional<Applied> applied_;
  std::optional<std::string> artwork_hash_;
  // The digest whose last attempt failed, and when it may be tried again.
  std::optional<std::pair<std::optional<std::string>, double>> artwork_failed_;
  // The club picture's problem last shown to the operator.
  std::optional<std::string> artwork_problem_shown_;
  // The adapter's count of returns after a lost connection, as last looked at.
  std::uint64_t restarts_seen_ = 0;

  mutable std::recursive_mutex lock_;
  // Guarded by lock_.
  ControlConfig config_;
  std::optional<std::string> artwork_url_;
  std::optional<Cue> latest_;
  double contact_ = 0;
  bool auto_ = false;
  std::int64_t epoch_ = 0;
  std::optional<bool> last_fresh_;
  std::string mode_ = control_mode::GAME;
  bool prepared_in_run_ = false;

  std::mutex queue_lock_;
  std::condition_variable queue_signal_;
  std::deque<Command> commands_;
  // The game's phase changed since the loop last looked (guarded by queue_lock_).
  bool flipped_ = false;
  std::atomic<bool> stop_{false};

  std::mutex finished_lock_;
  std::condition_variable finished_signal_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace velgora::controls
