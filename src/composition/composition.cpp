#include "composition/composition.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "common/errors.hpp"
#include "controls/artwork_cache.hpp"
#include "controls/control_obs.hpp"
#include "controls/control_session.hpp"
#include "design/renderer_store.hpp"
#include "design_presentation/renderer_presentation.hpp"
#include "game/graphics_session.hpp"
#include "game/overlay_projection.hpp"
#include "game/presentation_policy.hpp"
#include "obs/obs_adapter.hpp"
#include "obs/obs_watch.hpp"
#include "overlay_server/public_server.hpp"
#include "shell_core/startup.hpp"
#include "shell_core/window_rules.hpp"

namespace velgora {

namespace fs = std::filesystem;

namespace {

class GraphicsGame : public GameLink {
 public:
  explicit GraphicsGame(std::unique_ptr<GraphicsSession> session) : session_(std::move(session)) {}
  void set_state_hook(StateHook hook) override { session_->on_state = std::move(hook); }
  void set_failure_hook(std::function<void(std::exception_ptr)> hook) override {
    session_->on_failure = std::move(hook);
  }
  void start() override { session_->start(); }
  void invalidate() override { session_->invalidate(); }
  void request_re_pair() override { session_->request_re_pair(); }
  void close() override { session_->close(); }

 private:
  std::unique_ptr<GraphicsSession> session_;
};

class CheckedUpdates : public UpdatesLink {
 public:
  CheckedUpdates(std::shared_ptr<RendererStore> store, RendererUpdates::Notify notify)
      : updates_(std::move(store), std::move(notify)) {}
  void start() override { updates_.start(); }
  void request_check() override { updates_.request_check(); }
  void close() override { updates_.close(); }

 private:
  RendererUpdates updates_;
};

// The overlay server on the store's selection, serving the bytes the store
// verified, with the release it serves. Only that release is registered: a
// revision more would bring the restart for the next design one switch early.
// A selected release that cannot be served after all (its files changed
// since, or the server refuses them) must not keep the cards from starting:
// the built-in design is served instead.
struct Served {
  std::unique_ptr<PublicServer> server;
  Release release;
};

Served serve_selection(RendererStore& store) {
  std::lock_guard held(store.lock());
  const Release current = store.current();
  if (!current.builtin()) {
    std::optional<VerifiedRelease> verified;
    try {
      verified = store.verified(*current.metadata);
    } catch (...) {
      // Served: the built-in design, below.
    }
    if (verified) {
      try {
        return Served{std::make_unique<PublicServer>(verified->files, verified->release.digest), verified->release};
      } catch (const InvalidValue&) {
        // Refused before any socket was opened; a failure to listen passes on.
      }
    }
  }
  const Release& builtin = store.builtin();
  return Served{std::make_unique<PublicServer>(builtin.directory, builtin.digest), builtin};
}

}  // namespace

std::unique_ptr<GameLink> game_link(std::unique_ptr<GraphicsSession> session) {
  return std::make_unique<GraphicsGame>(std::move(session));
}

std::unique_ptr<GameLink> Composition::default_session(const fs::path& root, GameLink::Publish publish,
                                                       GameLink::Status status) {
  return game_link(std::make_unique<GraphicsSession>(root, std::move(publish), std::move(status)));
}

std::unique_ptr<UpdatesLink> Composition::default_updates(std::shared_ptr<RendererStore> store,
                                                          RendererUpdates::Notify notify) {
  return std::make_unique<CheckedUpdates>(std::move(store), std::move(notify));
}

Composition::Composition(fs::path root, const fs::path& assets, SessionFactory session_factory,
                         UpdatesFactory updates_factory, DesignKeys design_keys)
    : root_(std::move(root)) {
  if (!session_factory) session_factory = &Composition::default_session;
  if (!updates_factory) updates_factory = &Composition::default_updates;
  try {
    worker_ = std::make_unique<Worker>();
    store_ = std::make_shared<RendererStore>(root_, assets, RendererStore::StepObserver{}, std::move(design_keys));
    Served served = serve_selection(*store_);
    server_ = std::move(served.server);
    PublicServer* server = server_.get();
    obs_ = std::make_unique<ObsAdapter>(root_, server_->url(), [server] { return has_roster(*server->state()); });

    UiQueue* queue = &queue_;
    obs_->set_on_lost([queue] { queue->put(ObsLost{}); });
    watch_ = std::make_unique<ObsWatch>(*obs_);
    control_obs_ = std::make_unique<controls::ControlObs>(*obs_);
    const std::string backend = backend_origin();
    artwork_ = std::make_unique<controls::ArtworkCache>(root_, backend, [](const std::string&, const std::string&) {});
    controls::ControlSessionOptions options;
    options.artwork_cache = artwork_.get();
    options.resolve = [backend](const std::string& reference) { return resolve_reference(backend, reference); };
    controls_ = std::make_unique<controls::ControlSession>(
        root_, *control_obs_, [queue](const Json& notification) { queue->put(ControlNote{notification}); },
        std::move(options));

    game_ = session_factory(
        root_, [server](OrderedJson state) { server->publish(std::move(state)); },
        [queue](const std::string& status) { queue->put(GameStatus{status}); });
    controls::ControlSession* session = controls_.get();
    game_->set_state_hook([session](const Json& document, std::int64_t rtt) { session->offer(document, rtt); });
    game_->set_failure_hook(
        [queue](const std::exception_ptr& error) { queue->put(GameFailed{startup_failure_text(error)}); });

    busy_ = false;
    closing_ = false;
    renderer_ = std::make_unique<design::RendererPresentation>(
        *store_, *server_, *obs_, [this] { return !busy_; }, served.release);
    updates_ = updates_factory(store_, [queue](const UpdateNotice& notice) { queue->put(RendererNote{notice}); });
  } catch (...) {
    // Threads may already run (the worker, the server, the control thread):
    // each is stopped within its bound before the failure goes on.
    closing_ = true;
    stop_all();
    throw;
  }
}

Composition::~Composition() {
  closing_ = true;
  stop_all();
}

void Composition::start() {
  game_->start();
  updates_->start();
}

void Composition::post(std::function<std::function<void()>()> action) {
  UiQueue* queue = &queue_;
  worker_->post([queue, action = std::move(action)] {
    try {
      queue->put(ActionDone{action()});
    } catch (...) {
      queue->put(ActionFailed{worker_failure_text(std::current_exception())});
    }
  });
}

void Composition::refresh_design() {
  design::RendererPresentation* renderer = renderer_.get();
  UiQueue* queue = &queue_;
  // Not an operator action: it leaves the busy flag alone, and a click that
  // comes meanwhile waits behind it instead of being dropped.
  worker_->post([renderer, queue] {
    try {
      renderer->refresh();
      queue->put(DesignRefreshed{});
    } catch (...) {
      // The summary stays as it was until the next reading.
    }
  });
}

void Composition::run_own(std::function<std::function<void()>()> task) {
  UiQueue* queue = &queue_;
  worker_->post([queue, task = std::move(task)] {
    std::function<void()> completion;
    try {
      completion = task();
    } catch (...) {
      // The task catches what it knows; anything else leaves nothing to do.
    }
    queue->put(OwnDone{std::move(completion)});
  });
}

bool Composition::submit(std::function<void()> action, std::function<void()> completion) {
  if (busy_) return false;
  busy_ = true;
  post([action = std::move(action), completion = std::move(completion)]() -> std::function<void()> {
    action();
    return completion ? completion : [] {};
  });
  return true;
}

void Composition::shutdown(const std::function<void()>& hide) {
  if (closing_) return;
  closing_ = true;
  updates_->close();
  controls_->close();
  game_->invalidate();
  if (hide) hide();
  game_->close();
  watch_->close();
  worker_->stop();
  obs_->close();
  server_->close();
  stopped_ = true;
}

void Composition::stop_all() noexcept {
  if (stopped_) return;
  stopped_ = true;
  // Each step on its own, so one that fails cannot keep the others' threads
  // running.
  auto step = [](auto&& run) {
    try {
      run();
    } catch (...) {
    }
  };
  if (updates_) step([this] { updates_->close(); });
  if (controls_) step([this] { controls_->close(); });
  if (game_) step([this] { game_->close(); });
  if (watch_) step([this] { watch_->close(); });
  if (worker_) step([this] { worker_->stop(); });
  if (obs_) step([this] { obs_->close(); });
  if (server_) step([this] { server_->close(); });
}

}  // namespace velgora
