#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json_util.hpp"
#include "fakes/listener/loopback_listener.hpp"

namespace velgora::testing {

// A request as the fake received it; header names keep the sender's spelling.
struct RecordedHttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the header named `name` (any letter case); empty when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

// A canned reply that replaces the service's own answer.
struct ScriptedReply {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Location", "..."}
  std::chrono::milliseconds delay{0};                        // before the reply is written
  // The body a byte at a time, one per `trickle` after the head (0: at once,
  // unless the service-wide trickle is set).
  std::chrono::milliseconds trickle{0};
  // Only this many bytes of the body, then silence with the connection open
  // until the client leaves or the service stops.
  std::optional<std::size_t> stall_after;
  // The body in chunks, no length announced.
  bool chunked = false;
  // Neither a length nor chunks: the body ends where the connection does.
  bool close_delimited = false;
};

// The game service on 127.0.0.1 with a free port: pairing create, pairing
// poll, game state with bearer tokens, and cover images by digest. Scripted
// replies and delays inject faults; every request is recorded. One thread per
// connection; stop() cuts connections and delays short.
class FakeGameService {
 public:
  FakeGameService();
  ~FakeGameService();
  FakeGameService(const FakeGameService&) = delete;
  FakeGameService& operator=(const FakeGameService&) = delete;

  // Listens on 127.0.0.1, port 0 unless given; returns the port. After stop
  // it listens again with everything it held (a service that was down).
  std::uint16_t start(std::uint16_t port = 0);
  // The same behind TLS, with a certificate for 127.0.0.1 and localhost
  // issued by a throwaway authority made for this service alone.
  std::uint16_t start_tls(std::uint16_t port = 0);
  // The throwaway authority's certificate in PEM (empty without TLS); a
  // client trusts the service by trusting it.
  const std::string& ca_certificate() const { return ca_pem_; }
  void stop();
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", or https after start_tls.
  std::string origin() const;

  // Pairing codes handed out next, in order; afterwards "100001", "100002", ...
  void queue_code(std::string code);
  // Grants every pending pairing and every later one at its next poll.
  void approve_pairings(Json game_id, std::string device_token);
  // Grants the pending pairings handed out at or before `created_by`, and no
  // later one: a service whose operator confirms each code some time after
  // it was shown. Returns how many it granted.
  std::size_t approve_pairings_created_by(std::chrono::steady_clock::time_point created_by, Json game_id,
                                          std::string device_token);
  // Stops granting; pending pairings stay pending.
  void hold_pairings();
  // Forgets every pairing: their polls answer 404.
  void forget_pairings();

  // The document served for `game_id` (its text form). With `stamp_times`,
  // serverNowMs and acceptedAtMs are set to the current wall clock at each
  // reply, so the data always look fresh.
  void set_document(const std::string& game_id, Json document, bool stamp_times = false);
  // A token that may read `game_id`'s state (grants add theirs themselves).
  void allow_token(const std::string& token, const std::string& game_id);
  // The token's reads answer `status` (401 or 403) from now on.
  void revoke_token(const std::string& token, int status = 401);

  // Serves `bytes` as a cover image; returns its path.
  std::string add_cover(const std::string& bytes);

  // Serves `bytes` to every GET of `path` (an exact target) from now on,
  // replacing what was published there before; scripts come first.
  void publish(const std::string& path, std::string bytes, std::string content_type);

  // The next `times` requests of `method` on `path` (exact target) get
  // `reply`; times < 0 means every one.
  void script(const std::string& method, const std::string& path, ScriptedReply reply, int times = 1);
  // Drops the scripted replies of `method` on `path` that are still waiting.
  void unscript(const std::string& method, const std::string& path);
  // Every reply waits this long first (0 for none).
  void set_delay(std::chrono::milliseconds delay);
  // Every reply's body is written one byte per `interval` after its head
  // (0 writes it at once).
  void set_trickle(std::chrono::milliseconds interval);
  // Every new connection waits this long before it answers the client's TLS
  // handshake (0 for none).
  void set_handshake_delay(std::chrono::milliseconds delay);

  std::vector<RecordedHttpRequest> requests() const;
  std::size_t count(const std::string& method, const std::string& path) const;
  void clear_requests();
  // Waits until `count(method, path)` reaches `at_least`; false on timeout.
  bool wait_for(const std::string& method, const std::string& path, std::size_t at_least,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds trickle{0};
    std::optional<std::size_t> stall_after;
    bool chunked = false;
    bool close_delimited = false;
  };
  // The service's answer to one request, without any socket (also used by
  // the connection threads).
  Reply handle(const RecordedHttpRequest& request);

 private:
  struct Pairing {
    std::string code;
    std::string poll_token;
    bool approved = false;
    Json game_id;
    std::string device_token;
    std::chrono::steady_clock::time_point created{};
  };
  struct Script {
    std::string method;
    std::string path;
    ScriptedReply reply;
    int times;
  };
  void serve(boost::asio::ip::tcp::socket& socket);
  template <class Stream>
  void serve_stream(Stream& stream);
  Reply answer_locked(const RecordedHttpRequest& request);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint16_t port_ = 0;
  std::string ca_pem_;

  std::deque<std::string> codes_;
  int next_code_ = 100001;
  int next_pairing_ = 1;
  std::map<std::string, Pairing> pairings_;
  std::optional<std::pair<Json, std::string>> approval_;
  std::map<std::string, std::pair<Json, bool>> documents_;
  std::map<std::string, std::string> tokens_;
  std::map<std::string, int> revoked_;
  std::map<std::string, std::string> covers_;
  std::map<std::string, std::pair<std::string, std::string>> files_;
  std::vector<Script> scripts_;
  std::chrono::milliseconds delay_{0};
  std::chrono::milliseconds trickle_{0};
  std::chrono::milliseconds handshake_delay_{0};
  std::vector<RecordedHttpRequest> requests_;

  struct Tls;
  std::unique_ptr<Tls> tls_;
  // Last: it stops first, while what its connections use is still there.
  LoopbackListener listener_;
  std::vector<std::thread> workers_;
};

}  // namespace velgora::testing
