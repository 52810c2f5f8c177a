#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/json_util.hpp"
#include "game/backend_transport.hpp"

namespace velgora {

// The waits and bounds of the poll loop, in seconds; tests shorten them.
struct SessionTimings {
  double cycle_wait = 0.5;
  double revoked_wait = 1.0;
  double contact_timeout = 15.0;
  double close_wait = 4.0;
};

// The game service origin of this build (a build setting).
std::string backend_origin();

// The game that the content of game.json names; absent when it names none
// (not an object, no `gameId`, or an empty one), which means pairing anew.
std::optional<Json> game_id_of(const Json& config);

// The program's link to one game: pairs the device by a code, keeps the token
// in the credential store and the game id in game.json, and polls the game's
// state about twice a second on a thread of its own, publishing each accepted
// document as an overlay state.
class GraphicsSession {
 public:
  using Publish = std::function<void(OrderedJson)>;
  using Status = std::function<void(const std::string&)>;
  // A document and the time its request took in whole ms; a null document
  // (and 0) when the data were invalidated.
  using StateHook = std::function<void(const Json&, std::int64_t)>;
  // Monotonic time in seconds.
  using Clock = std::function<double()>;

  static constexpr const char* ACCOUNT = "graphics-only-device";
  using Timings = SessionTimings;

  static constexpr const char* CODE_PREFIX = "Код подключения: ";
  static constexpr const char* CONNECTED_TEXT = "Игра подключена";
  static constexpr const char* STALE_TEXT =
      "Показан последний полученный состав; данные игры устарели, роли и выделение скрыты";
  static constexpr const char* REVOKED_TEXT = "Доступ отозван. Переподключите игру в кабинете клуба";
  static constexpr const char* OFFLINE_TEXT = "Нет связи с Velgora; подключение повторится";
  // While the stored token is read: the system may be asking the operator
  // to unlock its store.
  static constexpr const char* STORE_WAIT_TEXT =
      "Ожидается доступ к хранилищу паролей системы; разблокируйте его, если система просит";

  // A failure that ends the session for good: the stored token could not be
  // read. Called on the session's thread, which then ends.
  using Failed = std::function<void(std::exception_ptr)>;

  // Reads game.json and, without a transport given, builds one for the
  // built-in origin whose stored token is read on the session's own thread
  // when it starts (the store may wait for its unlock prompt; the window must
  // not). Fails when game.json cannot be read or is not JSON, or a given
  // transport's token read fails. Publishes nothing and starts no thread.
  GraphicsSession(std::filesystem::path root, Publish publish, Status status,
                  std::shared_ptr<BackendTransport> transport = nullptr, Clock clock = {}, Timings timings = {});
  ~GraphicsSession();
  GraphicsSession(const GraphicsSession&) = delete;
  GraphicsSession& operator=(const GraphicsSession&) = delete;

  void start();
  // Ends the loop; returns within about 4 s even while a request hangs or
  // the credential store waits for its prompt (the store's call is
  // interrupted).
  void close();
  // Hides roles and speaking marks of the last state and publishes it; the
  // roster and nominations stay. Safe from any thread. The shutdown calls it
  // on its way out: from then on no document that the loop still accepts can
  // put fresh roles or the speaking mark back on air.
  void invalidate();
  // Asks the loop for a new pairing at the start of its next cycle.
  void request_re_pair();

  // One poll cycle's work; failures propagate.
  void tick();
  // Takes a document fetched in `rtt` ms; false when dropped as older.
  bool accept(const Json& document, std::int64_t rtt);
  // One pass of the loop without its wait; returns how long to wait.
  double cycle();
  void run();

  StateHook on_state;
  // A token read that failed; without it the session just ends.
  Failed on_failure;

  // For the window and tests.
  OrderedJson last_public() const;
  const Json& config() const { return config_; }
  bool pairing_held() const { return pairing_.has_value(); }
  std::pair<std::int64_t, std::int64_t> last_version() const { return last_version_; }
  BackendTransport& transport() { return *transport_; }

 private:
  double now() const;
  void publish_locked(const OrderedJson& state);
  void tick_pairing();
  void tick_polling();
  bool wait(double seconds);
  void reset_for_re_pairing();
  void invalidate_locked();
  void invalidate_from_loop();
  bool load_stored_token();
  // Runs one call of the credential store so that close() can interrupt it.
  template <class Call>
  void store_call(Call call);

  std::filesystem::path root_;
  Publish publish_;
  Status status_;
  std::filesystem::path path_;
  Json config_;
  std::shared_ptr<BackendTransport> transport_;
  Clock clock_;
  Timings timings_;

  std::atomic<bool> re_pair_{false};
  std::mutex stop_mutex_;
  std::condition_variable stop_signal_;
  bool stop_ = false;
  bool store_busy_ = false;  // guarded by stop_mutex_
  std::atomic<bool> stopping_{false};
  bool finished_ = false;

  // Guards last_public_, last_game_ and every publish, so the shutdown's
  // invalidate never interleaves with the loop's accept or invalidate.
  mutable std::mutex public_mutex_;
  OrderedJson last_public_;
  std::optional<Json> last_game_;
  // Set by an invalidate from outside the loop (the shutdown's).
  bool sealed_ = false;

  std::pair<std::int64_t, std::int64_t> last_version_{-1, -1};
  std::optional<Json> pairing_;
  std::optional<double> last_contact_;
  std::thread thread_;
};

}  // namespace velgora
