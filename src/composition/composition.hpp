#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "common/json_util.hpp"
#include "design/renderer_updates.hpp"
#include "shell_core/ui_queue.hpp"
#include "shell_core/worker.hpp"

namespace velgora {

class GraphicsSession;
class ObsAdapter;
class ObsWatch;
class PublicServer;
class RendererStore;
namespace controls {
class ArtworkCache;
class ControlObs;
class ControlSession;
}  // namespace controls
namespace design {
class RendererPresentation;
}

// The game session as the composition drives it; the self-check's offline
// stand-in implements it too.
class GameLink {
 public:
  using Publish = std::function<void(OrderedJson)>;
  using Status = std::function<void(const std::string&)>;
  // Every accepted game state document, null once the data were invalidated.
  using StateHook = std::function<void(const Json&, std::int64_t rtt)>;

  virtual ~GameLink() = default;
  virtual void set_state_hook(StateHook hook) = 0;
  // A failure that ended the session for good (the stored token could not be
  // read); sessions that cannot fail so need not keep it.
  virtual void set_failure_hook(std::function<void(std::exception_ptr)> hook) { (void)hook; }
  virtual void start() = 0;
  virtual void invalidate() = 0;
  virtual void request_re_pair() = 0;
  // Stops the session's thread within its bound.
  virtual void close() = 0;
};

// A game session behind that interface.
std::unique_ptr<GameLink> game_link(std::unique_ptr<GraphicsSession> session);

// The design update checker as the composition drives it.
class UpdatesLink {
 public:
  virtual ~UpdatesLink() = default;
  virtual void start() = 0;
  virtual void request_check() = 0;
  // Stops the checker's thread within its bound.
  virtual void close() = 0;
};

// The messages background threads leave for the window, one type each.
struct GameStatus {
  std::string text;
};
// The game session ended for good; the text is the start-up error box's.
struct GameFailed {
  std::string text;
};
// A worker action that succeeded: its completion, to run on the UI thread.
struct ActionDone {
  std::function<void()> completion;
};
// A worker action that failed, with the text the operator sees.
struct ActionFailed {
  std::string text;
};
struct ControlNote {
  Json notification;
};
struct RendererNote {
  UpdateNotice notice;
};
// Design presentation has read the store's previous release again: the
// design tab is rendered anew.
struct DesignRefreshed {};
// The OBS connection was found lost (closed, reset or silent).
struct ObsLost {};
// A worker task of the program's own (not an operator's action) ended; its
// completion runs on the UI thread and leaves the busy flag alone.
struct OwnDone {
  std::function<void()> completion;
};
using UiMessage = std::variant<GameStatus, GameFailed, ActionDone, ActionFailed, ControlNote, RendererNote,
                               DesignRefreshed, ObsLost, OwnDone>;
using UiQueue = MessageQueue<UiMessage>;

// Every component of the running program, built, wired, started and stopped
// in one fixed order. It holds no widget: the window builds its tabs over it,
// and the self-check builds the same composition with offline stand-ins.
class Composition {
 public:
  using SessionFactory =
      std::function<std::unique_ptr<GameLink>(const std::filesystem::path& root, GameLink::Publish, GameLink::Status)>;
  using UpdatesFactory =
      std::function<std::unique_ptr<UpdatesLink>(std::shared_ptr<RendererStore>, RendererUpdates::Notify)>;

  // Builds every component in order; the control thread starts here. A
  // failure stops and joins whatever was started before it passes on.
  // `design_keys` are the keys the design store accepts releases from: the
  // build's, unless a self-check brings its own.
  Composition(std::filesystem::path root, const std::filesystem::path& assets, SessionFactory session_factory = {},
              UpdatesFactory updates_factory = {}, DesignKeys design_keys = build_design_keys());
  // Stops every thread within its bound, unless shutdown already did.
  ~Composition();
  Composition(const Composition&) = delete;
  Composition& operator=(const Composition&) = delete;

  static std::unique_ptr<GameLink> default_session(const std::filesystem::path& root, GameLink::Publish publish,
                                                   GameLink::Status status);
  static std::unique_ptr<UpdatesLink> default_updates(std::shared_ptr<RendererStore> store,
                                                      RendererUpdates::Notify notify);

  // Starts the game session, then the update checker.
  void start();

  // Hands `action` to the worker unless an action is queued or running; its
  // result reaches `completion` on the UI thread through the queue, a failure
  // the window's text for it. False when the click was dropped.
  template <class Result>
  bool submit(std::function<Result()> action, std::function<void(Result)> completion);
  bool submit(std::function<void()> action, std::function<void()> completion);
  // The drain clears the busy flag when it takes an action's outcome.
  void action_finished() { busy_ = false; }
  bool busy() const { return busy_; }

  // Has design presentation read the store's previous release again on the
  // worker, after any action queued before; the rollback button then follows
  // the disk. That reading verifies up to three releases, too much for the UI
  // thread. DesignRefreshed tells the window when it is done.
  void refresh_design();

  // Runs `task` on the worker after whatever is queued there, without the
  // busy flag: a click meanwhile waits behind it instead of being dropped.
  // The completion it returns reaches the UI thread as OwnDone. `task` must
  // not fail.
  void run_own(std::function<std::function<void()>()> task);

  // Stops everything in the fixed order; `hide` runs after the game data
  // were invalidated and before the game session is closed. Runs once.
  void shutdown(const std::function<void()>& hide = {});
  bool closing() const { return closing_; }

  const std::filesystem::path& root() const { return root_; }
  UiQueue& queue() { return queue_; }
  RendererStore& store() { return *store_; }
  PublicServer& server() { return *server_; }
  ObsAdapter& obs() { return *obs_; }
  controls::ControlSession& controls() { return *controls_; }
  GameLink& game() { return *game_; }
  design::RendererPresentation& renderer() { return *renderer_; }
  UpdatesLink& updates() { return *updates_; }

 private:
  void post(std::function<std::function<void()>()> action);
  void stop_all() noexcept;

  const std::filesystem::path root_;
  UiQueue queue_;
  std::unique_ptr<Worker> worker_;
  std::shared_ptr<RendererStore> store_;
  std::unique_ptr<PublicServer> server_;
  std::unique_ptr<ObsAdapter> obs_;
  std::unique_ptr<ObsWatch> watch_;
  std::unique_ptr<controls::ControlObs> control_obs_;
  std::unique_ptr<controls::ArtworkCache> artwork_;
  std::unique_ptr<controls::ControlSession> controls_;
  std::unique_ptr<GameLink> game_;
  std::unique_ptr<design::RendererPresentation> renderer_;
  std::unique_ptr<UpdatesLink> updates_;
  bool busy_ = false;
  bool closing_ = false;
  bool stopped_ = false;
};

template <class Result>
bool Composition::submit(std::function<Result()> action, std::function<void(Result)> completion) {
  if (busy_) return false;
  busy_ = true;
  post([action = std::move(action), completion = std::move(completion)]() -> std::function<void()> {
    Result result = action();
    return [completion, result = std::move(result)] {
      if (completion) completion(result);
    };
  });
  return true;
}

}  // namespace velgora
