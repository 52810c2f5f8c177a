/*
 * Keeps one worker thread that pairs this device with a game and then polls the backend for that
 * game's state, handing each result to the publish, status and state callbacks. The thread first
 * reads the stored token and then repeats cycles; a cycle pairs while the token or game id is
 * missing, and otherwise fetches a document for `accept` to filter and publish. Contact lost for
 * too long, or a refused token, blanks roles and speaking marks. `public_mutex_` guards the
 * published state, while `stop_mutex_` guards the shutdown flags shared with `close`.
 */
#include "game/graphics_session.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cmath>
#include <fstream>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "common/private_files.hpp"
#include "control_model/control_model.hpp"
#include "game/overlay_projection.hpp"
#include "game/presentation_policy.hpp"

namespace velgora {

namespace fs = std::filesystem;

namespace {

OrderedJson starting_record() {
  OrderedJson record = OrderedJson::object();
  record["version"] = 0;
  record["stale"] = true;
  record["synthetic"] = false;
  record["phase"] = "unknown";
  record["players"] = OrderedJson::array();
  return record;
}

OrderedJson reset_form() {
  OrderedJson record = OrderedJson::object();
  record["version"] = 0;
  record["phase"] = "unknown";
  record["stale"] = true;
  record["players"] = OrderedJson::array();
  return record;
}

// Null, false, an empty string and zero count as missing, so {"gameId": 0} leads to pairing just
// as {} does.
bool has_value(const Json& value) {
  return !(value.is_null() || value == false || value == "" || (value.is_number() && value.get<double>() == 0));
}

// The game id as one path segment: nothing in it can reach another resource.
std::string path_segment(const std::string& text) {
  // A slash is escaped too: "a/b" becomes "a%2Fb" and stays one segment.
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (escaped == nullptr) throw IoError("out of memory");
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string backend_origin() { return VELGORA_BACKEND; }

std::optional<Json> game_id_of(const Json& config) {
  if (!config.is_object()) return std::nullopt;
  auto it = config.find("gameId");
  if (it == config.end() || !has_value(*it)) return std::nullopt;
  return *it;
}

GraphicsSession::GraphicsSession(fs::path root, Publish publish, Status status,
                                 std::shared_ptr<BackendTransport> transport, Clock clock, Timings timings)
    : root_(std::move(root)),
      publish_(std::move(publish)),
      status_(std::move(status)),
      path_(root_ / "game.json"),
      config_(Json::object()),
      transport_(std::move(transport)),
      clock_(clock ? std::move(clock) : Clock(steady_seconds)),
      timings_(timings),
      last_public_(starting_record()) {
  // Without the file the config stays an empty object, which sends the first tick to pairing.
  if (fs::exists(path_)) config_ = parse_json(read_file(path_));
  if (!transport_) {
    transport_ = std::make_shared<BackendTransport>(backend_origin(), ACCOUNT, make_credential_store(),
                                                    BackendTransport::Timings{}, BackendTransport::TokenRead::on_load);
  }
  transport_->set_abort([this] { return stopping_.load(); });
}

GraphicsSession::~GraphicsSession() {
  close();
  // close() gives up after its bound; the thread still uses this object.
  if (thread_.joinable()) thread_.join();
  // The transport may outlive us; its abort check must not reach a dead session.
  transport_->set_abort({});
}

double GraphicsSession::now() const { return clock_(); }

void GraphicsSession::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void GraphicsSession::close() {
  {
    // `store_call` tests `stop_` and sets `store_busy_` under this same mutex. A store call
    // therefore either sees the stop and never begins, or is seen here and interrupted.
    std::lock_guard lock(stop_mutex_);
    stop_ = true;
    if (store_busy_) transport_->store().interrupt();
  }
  stopping_ = true;
  stop_signal_.notify_all();
  if (!thread_.joinable()) return;
  std::unique_lock lock(stop_mutex_);
  // `finished_` is set as the last step of `run`, so the join below is short. On a timeout the
  // thread stays joinable, and the destructor joins it without a bound.
  const bool ended =
      stop_signal_.wait_for(lock, std::chrono::duration<double>(timings_.close_wait), [this] { return finished_; });
  lock.unlock();
  if (ended) thread_.join();
}

// Only sets a flag for the next cycle; a worker already pausing is not woken, so the reset can lag
// by the whole pause.
void GraphicsSession::request_re_pair() { re_pair_ = true; }

// True means stop, false means the time passed. The predicate keeps other wake-ups from ending the
// pause early.
bool GraphicsSession::wait(double seconds) {
  std::unique_lock lock(stop_mutex_);
  return stop_signal_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stop_; });
}

OrderedJson GraphicsSession::last_public() const {
  std::lock_guard lock(public_mutex_);
  return last_public_;
}

// The caller holds `public_mutex_`, so the callback must not call `last_public` or `invalidate`,
// which take it as well.
void GraphicsSession::publish_locked(const OrderedJson& state) {
  if (publish_) publish_(state);
}

// Sealing and blanking happen under one lock: a concurrent `accept` either finished earlier and is
// blanked here, or comes later and is dropped.
void GraphicsSession::invalidate() {
  std::lock_guard lock(public_mutex_);
  sealed_ = true;
  invalidate_locked();
}

// Needs `public_mutex_` held. The rest of the last state, such as the player list, is kept, so the
// overlay stays populated without showing roles.
void GraphicsSession::invalidate_locked() {
  if (on_state) on_state(Json(nullptr), 0);
  OrderedJson state = last_public_;
  state["stale"] = true;
  state["rolesVisible"] = false;
  if (state.contains("players") && state["players"].is_array()) {
    for (auto& player : state["players"]) {
      if (!player.is_object()) continue;
      player["role"] = nullptr;
      player["isSpeaking"] = false;
    }
  }
  last_public_ = state;
  publish_locked(last_public_);
}

bool GraphicsSession::accept(const Json& document, std::int64_t rtt) {
  if (!document.is_object()) throw ParseError("game state is not an object");
  const Json& game = member(document, "gameId");
  const std::int64_t broadcast = to_integer(member(document, "broadcastVersion"));
  auto revision_it = document.find("presentationRevision");
  const std::int64_t revision = revision_it == document.end() ? 0 : to_integer(*revision_it);
  const std::pair version{broadcast, revision};

  std::lock_guard lock(public_mutex_);
  // After the shutdown's invalidate a document still in flight is dropped, so
  // the roles and the speaking mark cannot come back on air.
  if (sealed_) return false;
  // Pairs compare by broadcast version first, then by revision. After (7, 2), a (7, 1) is dropped,
  // while (8, 0) passes, and so does a repeated (7, 2), which renews the contact time. Another
  // game's versions are not compared.
  if (last_game_ && *last_game_ == game && version < last_version_) return false;
  const std::optional<Cue> cue = game_cue(document, rtt);
  OrderedJson state = overlay_state(document, transport_->url());
  state["gameId"] = bounded_value(game);
  state["version"] = broadcast;
  state["synthetic"] = false;
  // A document without a cue counts as stale, like one whose cue is not fresh.
  state["stale"] = !(cue && cue->fresh);
  state["design"].erase("nightImageUrl");
  state["logoUrl"] = nullptr;
  state = redact_stale(state);

  // Remembered only once the whole state has been built, so a document that throws above leaves
  // the previous state and version in place.
  last_version_ = version;
  last_public_ = state;
  last_game_ = game;
  publish_locked(last_public_);
  if (on_state) on_state(document, rtt);
  // Stale documents count as contact too; dropped ones returned earlier and do not.
  last_contact_ = now();
  if (status_) status_(state["stale"] == true ? STALE_TEXT : CONNECTED_TEXT);
  return true;
}

void GraphicsSession::invalidate_from_loop() {
  std::lock_guard lock(public_mutex_);
  invalidate_locked();
}

void GraphicsSession::tick() {
  // run() reads the token before its first cycle; a cycle driven on its own
  // must not take an unread token for no pairing.
  if (!transport_->token_loaded()) store_call([this] { transport_->load_token(); });
  const auto& token = transport_->token();
  const bool has_token = token && !token->empty();
  // Both halves are needed to poll: a token without a game id pairs again, and so does a game id
  // without a token.
  if (!has_token || (config_.is_object() && !game_id_of(config_))) {
    tick_pairing();
    return;
  }
  if (!config_.is_object()) throw ParseError("game.json does not hold an object");
  tick_polling();
}

void GraphicsSession::tick_pairing() {
  // The pairing is kept across cycles, so the operator's code stays the same while polls repeat.
  // The first poll follows in the same cycle that obtained the code.
  if (!pairing_) {
    Json record = transport_->request("/v1/broadcast/pairings", Json::object(), false);
    if (!record.is_object()) throw ParseError("pairing is not an object");
    member(record, "code");
    member(record, "pairingId");
    member(record, "pollToken");
    pairing_ = std::move(record);
    if (status_) status_(std::string(CODE_PREFIX) + scalar_text(pairing_->at("code")));
  }
  const Json poll{{"pairingId", pairing_->at("pairingId")}, {"pollToken", pairing_->at("pollToken")}};
  Json grant = transport_->request("/v1/broadcast/pairings/poll", poll, false);
  if (!grant.is_object()) throw ParseError("grant is not an object");
  if (member(grant, "approved") == true) {
    const std::string device_token = string_member(grant, "deviceToken");
    const Json game = member(grant, "gameId");
    // Saving comes first: if it throws, neither the transport's token nor the config has changed,
    // and the next cycle polls the same pairing again.
    store_call([&] { transport_->store().save_token(transport_->account(), device_token); });
    transport_->set_token(device_token);
    config_ = Json{{"gameId", game}};
    write_file_atomic(path_, dump_utf8(config_));
    if (status_) status_(CONNECTED_TEXT);
  } else {
    if (status_) status_(std::string(CODE_PREFIX) + scalar_text(pairing_->at("code")));
  }
}

void GraphicsSession::tick_polling() {
  const Json game = *game_id_of(config_);
  const double started = now();
  Json document = transport_->request("/v1/broadcast/games/" + path_segment(scalar_text(game)) + "/state");
  // Whole milliseconds, rounded down: 0.0378 s gives 37. The span covers the entire request.
  const auto rtt = static_cast<std::int64_t>(std::floor((now() - started) * 1000.0));
  accept(document, rtt);
}

void GraphicsSession::reset_for_re_pairing() {
  transport_->set_token(std::nullopt);
  config_ = Json::object();
  pairing_.reset();
  // Lower than any version counted from zero, so the next game starts afresh.
  last_version_ = {-1, -1};
  {
    std::lock_guard lock(public_mutex_);
    last_public_ = reset_form();
    last_game_.reset();
    publish_locked(last_public_);
  }
  // Overwritten in place: the reset must land even where a rename cannot;
  // never through a link planted under the name.
  overwrite_file(path_, "{}");
}

double GraphicsSession::cycle() {
  bool failed_reset = false;
  // The flag is cleared before the reset runs, so a request arriving meanwhile is kept for the
  // next cycle.
  if (re_pair_.exchange(false)) {
    try {
      reset_for_re_pairing();
    } catch (const std::exception&) {
      // Skips this cycle's tick. The flag is already cleared, so the next cycle goes on without
      // repeating the reset.
      failed_reset = true;
      if (status_) status_(OFFLINE_TEXT);
    }
  }
  if (!failed_reset) {
    try {
      tick();
    } catch (const HttpStatusError& error) {
      // The token was refused: blank at once instead of waiting for the contact timeout, and pause
      // for `revoked_wait`.
      if (error.status() == 401 || error.status() == 403) {
        invalidate_from_loop();
        if (status_) status_(REVOKED_TEXT);
        return timings_.revoked_wait;
      }
      // Forgets a pairing the backend no longer finds; if still unpaired, the next cycle asks for
      // a new code.
      if (error.status() == 404) pairing_.reset();
      if (status_) status_(OFFLINE_TEXT);
    } catch (const std::exception&) {
      // A request cut short by close() is no news for the operator.
      if (status_ && !stopping_) status_(OFFLINE_TEXT);
    }
  }
  // Checked after the tick, so a document accepted in this cycle counts. Before the first one
  // there is no contact time, and each cycle that gets here invalidates.
  if (!last_contact_ || now() - *last_contact_ > timings_.contact_timeout) invalidate_from_loop();
  return timings_.cycle_wait;
}

template <class Call>
void GraphicsSession::store_call(Call call) {
  {
    std::lock_guard lock(stop_mutex_);
    if (stop_) throw Interrupted();
    store_busy_ = true;
  }
  // Clears the flag even when the call throws; otherwise `close` would interrupt a store that is
  // idle.
  struct Done {
    GraphicsSession& session;
    ~Done() {
      std::lock_guard lock(session.stop_mutex_);
      session.store_busy_ = false;
    }
  } done{*this};
  call();
}

bool GraphicsSession::load_stored_token() {
  if (transport_->token_loaded()) return true;
  if (status_) status_(STORE_WAIT_TEXT);
  try {
    store_call([this] { transport_->load_token(); });
    return true;
  } catch (...) {
    bool stopped = false;
    {
      std::lock_guard lock(stop_mutex_);
      stopped = stop_;
    }
    // A read cut short by close() is no failure of the store.
    if (!stopped && on_failure) on_failure(std::current_exception());
    // False makes `run` skip its loop and finish, so a failed read is not retried by this thread.
    return false;
  }
}

void GraphicsSession::run() {
  if (load_stored_token()) {
    for (;;) {
      {
        std::lock_guard lock(stop_mutex_);
        if (stop_) break;
      }
      double pause = timings_.cycle_wait;
      try {
        pause = cycle();
      } catch (const std::exception&) {
        // A callback that failed must not end the link; the next cycle retries.
      }
      if (wait(pause)) break;
    }
  }
  // Set under the mutex `close` waits with, so the wake-up cannot be missed.
  std::lock_guard lock(stop_mutex_);
  finished_ = true;
  stop_signal_.notify_all();
}

}  // namespace velgora
