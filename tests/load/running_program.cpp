/*
 * Builds a Composition on a temporary storage root and gives it two factories, one for the game
 * session and one for the design update checker. The thread that calls drain() empties the
 * composition's queue and keeps texts, outcomes and timings in plain members without a lock, so
 * drain(), act() and the readers belong on one thread. act(), drain_until() and drain_for() are
 * loops over drain(), and a message is seen no sooner than the next drain. The game session's
 * closing time travels in a shared value that its wrapper writes and game_close_took() reads.
 */
#include "running_program.hpp"

#include <boost/asio.hpp>

#include <thread>
#include <utility>

#include "common/atomic_file.hpp"
#include "design/renderer_updates.hpp"
#include "design_presentation/renderer_presentation.hpp"
#include "game/presentation_policy.hpp"
#include "overlay_server/public_server.hpp"
#include "shell_core/window_rules.hpp"
#include "support/game_state.hpp"

namespace velgora::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

fs::path builtin_design() { return fs::path(SOURCE_ROOT) / "server" / "public" / "club" / "broadcast-renderer"; }

std::uint16_t unused_port() {
  boost::asio::io_context context;
  // Port 0 lets the system choose. The acceptor closes on return, which is what leaves the port
  // without a listener; the number is not reserved afterwards.
  boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

namespace {

// The design update checker of the program, asking an origin of its own.
class Updates : public UpdatesLink {
 public:
  Updates(std::shared_ptr<RendererStore> store, RendererUpdates::Notify notify, std::string origin)
      : updates_(std::move(store), std::move(notify), {}, RendererUpdates::INTERVAL, std::move(origin)) {}
  void start() override { updates_.start(); }
  void request_check() override { updates_.request_check(); }
  void close() override { updates_.close(); }

 private:
  RendererUpdates updates_;
};

}  // namespace

Json game_document(const std::string& game, int version) {
  // Seat 1 speaks and is the don.
  const auto player = [](int seat) {
    return PlayerState(seat).speaking(seat == 1).nominated_by(Json::array()).role(seat == 1 ? "don" : "citizen").json();
  };
  // Two documents of one game differ in the version alone, since the revision stays 0 and the
  // players are the same.
  return GameState()
      .game(game)
      .version(version)
      .revision(0)
      .phase("day")
      .roles_visible(true)
      .design(Json::object())
      .players({player(1), player(2)})
      .json();
}

// The real game session, its close timed.
struct RunningProgram::TimedGame : GameLink {
  TimedGame(std::unique_ptr<GameLink> link, std::shared_ptr<milliseconds> took)
      : link(std::move(link)), took(std::move(took)) {}
  void set_state_hook(StateHook hook) override { link->set_state_hook(std::move(hook)); }
  void start() override { link->start(); }
  void invalidate() override { link->invalidate(); }
  void request_re_pair() override { link->request_re_pair(); }
  // Times the wrapped close alone, so that its share can be told from the whole stop. If the inner
  // close throws, the stored time keeps its former value.
  void close() override {
    const auto started = steady_clock::now();
    link->close();
    *took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - started);
  }

  std::unique_ptr<GameLink> link;
  // Shared with the program, which can still read it after the composition has destroyed this
  // link.
  std::shared_ptr<milliseconds> took;
};

RunningProgram::RunningProgram(ProgramSetup setup, const std::string& game, const std::string& token)
    : game_close_took_(std::make_shared<milliseconds>(-1)) {
  const fs::path storage = root_.path() / "storage";
  fs::create_directories(storage);
  // The token and game.json are written before the composition is built and started, so both are
  // in place for whatever reads them at the start.
  account_.store->save_token(account_.name, token);
  write_file_atomic(storage / "game.json", dump_utf8(Json{{"gameId", game}}));

  // The setup is copied into the factory because the constructor's parameters are gone once it
  // returns; the account and the shared time are reached through `this`.
  auto sessions = [this, setup](const fs::path& root, GameLink::Publish publish, GameLink::Status status) {
    auto transport = std::make_shared<BackendTransport>(setup.backend, account_.name, account_.store, setup.transport);
    auto session = std::make_unique<GraphicsSession>(root, std::move(publish), std::move(status), transport,
                                                     GraphicsSession::Clock{}, setup.session);
    return std::unique_ptr<GameLink>(std::make_unique<TimedGame>(game_link(std::move(session)), game_close_took_));
  };
  const std::string design_origin = "http://127.0.0.1:" + std::to_string(unused_port());
  auto updates = [design_origin](std::shared_ptr<RendererStore> store, RendererUpdates::Notify notify) {
    return std::unique_ptr<UpdatesLink>(std::make_unique<Updates>(std::move(store), std::move(notify), design_origin));
  };
  parts_ = std::make_unique<Composition>(storage, builtin_design(), sessions, updates);
  parts_->start();
}

// Ends the composition while the other members still live. Left to declaration order, the recorded
// texts and the shared time would go first.
RunningProgram::~RunningProgram() { parts_.reset(); }

void RunningProgram::drain() {
  const auto started = steady_clock::now();
  Composition& parts = *parts_;
  // Asks again after each message, so one queued while another is being handled belongs to this
  // same drain and counts in its time.
  while (auto message = parts.queue().take()) {
    // What the window does with each kind, less the widgets.
    try {
      if (auto* game = std::get_if<GameStatus>(&*message)) {
        game_texts_.push_back(game->text);
        (void)pairing_hint_for(game->text, has_roster(*parts.server().state()));
      } else if (auto* done = std::get_if<ActionDone>(&*message)) {
        // Both the release of the action and the flag come before the completion: if that throws,
        // the action still counts as finished and act() still sees it done.
        parts.action_finished();
        last_done_ = true;
        if (done->completion) done->completion();
      } else if (auto* failed = std::get_if<ActionFailed>(&*message)) {
        parts.action_finished();
        last_failure_ = failed->text;
        parts.renderer().set_text(failed->text);
        (void)parts.renderer().state();
      } else if (auto* update = std::get_if<RendererNote>(&*message)) {
        (void)parts.renderer().receive(design::DesignNotice{update->notice.text, update->notice.release});
      }
    } catch (...) {
      // The window contains a failing handler the same way.
    }
  }
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - started);
  if (took > longest_drain_) longest_drain_ = took;
  // Counts calls, not messages: a drain that found nothing adds one too.
  ++drains_;
}

// Drains and tests once before looking at the clock, so even a zero wait handles what is queued.
// The return can come later than `within` by one sleep and one drain.
bool RunningProgram::drain_until(const std::function<bool()>& done, milliseconds within) {
  const auto deadline = steady_clock::now() + within;
  for (;;) {
    drain();
    if (done()) return true;
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

void RunningProgram::drain_for(milliseconds period) {
  drain_until([] { return false; }, period);
}

std::size_t RunningProgram::count_game_text(const std::string& text) const {
  return static_cast<std::size_t>(std::count(game_texts_.begin(), game_texts_.end(), text));
}

std::optional<std::string> RunningProgram::last_game_text() const {
  if (game_texts_.empty()) return std::nullopt;
  return game_texts_.back();
}

// The old outcome is cleared first, or the wait would end at once on it. When `within` runs out,
// `done` is false and `failure` is empty, which tells a timeout from a failed action.
RunningProgram::Outcome RunningProgram::act(std::function<void()> action, milliseconds within) {
  last_done_ = false;
  last_failure_.reset();
  const auto started = steady_clock::now();
  Outcome outcome;
  if (!parts_->submit(std::move(action), [] {})) {
    outcome.failure = "the click was dropped: an action is still running";
    return outcome;
  }
  drain_until([this] { return last_done_ || last_failure_.has_value(); }, within);
  outcome.took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - started);
  outcome.done = last_done_;
  outcome.failure = last_failure_;
  return outcome;
}

milliseconds RunningProgram::shut_down() {
  const auto started = steady_clock::now();
  parts_->shutdown();
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - started);
}

// Reads -1 until the session's close has returned. Times are cut to whole milliseconds, so a quick
// close reads 0.
milliseconds RunningProgram::game_close_took() const { return *game_close_took_; }

}  // namespace velgora::testing
