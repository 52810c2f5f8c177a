#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json_util.hpp"
#include "fakes/obs/fake_obs_model.hpp"

namespace velgora::testing {

// What the fake does to the next request of one type, in place of (or
// besides) answering it normally.
enum class FaultAction {
  Delay,           // answer after `delay`
  Drop,            // never answer
  Fail,            // answer with a failed status `code`
  Close,           // drop the connection without answering
  StaleFirst,      // first send an answer to another (older) request id, then the answer
  NoResponseData,  // a successful answer without `responseData`
  Flood,           // send other messages every `delay` for `duration`, never the answer
  Malformed,       // send a text that is not JSON in place of the answer
  Ignored,         // answer as OBS would, but leave the model as it was (a change that did not take)
  HalfFrame,       // send the first half of the answer's frame, then drop the connection
};

struct Fault {
  std::string request_type;  // empty: the next request of any type
  FaultAction action = FaultAction::Drop;
  int code = 0;
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds duration{0};
};

enum class HookTime { Before, After };

// Runs around the Nth request of a type, counted from when the hook was
// added: `change` edits the model "by hand"; `fail_code` makes that request
// fail with the code. Before: the request is then not carried out. After: it
// was carried out, and only the answer says it failed.
struct Hook {
  std::string request_type;  // empty: any type
  int nth = 1;
  HookTime when = HookTime::After;
  std::function<void(FakeObsModel&)> change;
  std::optional<int> fail_code;
};

struct RecordedRequest {
  std::string type;
  Json data;
};

// An obs-websocket 5 server on 127.0.0.1 (port 0) over the in-memory model,
// speaking the real wire protocol, with fault injection. One thread runs all
// connections; the model is guarded by one lock.
class FakeObs {
 public:
  // With a password, Hello asks for authentication and a wrong answer ends
  // the connection with close code 4009, as OBS does.
  explicit FakeObs(std::optional<std::string> password = std::nullopt);
  ~FakeObs();

  FakeObs(const FakeObs&) = delete;
  FakeObs& operator=(const FakeObs&) = delete;

  std::uint16_t port() const { return port_; }

  // Runs `change` on the model under its lock, as an operator editing OBS.
  template <class Change>
  auto with_model(Change change) {
    std::lock_guard guard(lock_);
    return change(model_);
  }

  // Faults apply in order, each to one matching request.
  void add_fault(Fault fault);
  void add_hook(Hook hook);
  // Runs `change` on the model once, right after the `nth` request of `type`
  // from now has been carried out (before it is answered and before the next
  // request is read).
  void after(const std::string& type, std::function<void(FakeObsModel&)> change, int nth = 1);
  // The same, right before that request is carried out.
  void before(const std::string& type, std::function<void(FakeObsModel&)> change, int nth = 1);
  // The first message is sent with this op in place of Hello's 0.
  void set_hello_op(int op);
  // Sends every identified connection an event carrying about `size` bytes
  // every `every` for `duration`, while requests are answered as usual.
  void flood(std::chrono::milliseconds every, std::chrono::milliseconds duration, std::size_t size = 0);

  std::vector<RecordedRequest> requests() const;
  int count(const std::string& type) const;
  void clear_requests();
  // The data of every Identify received.
  std::vector<Json> identifies() const;
  int connections_accepted() const;
  int connections_open() const;
  // Ends every open connection abruptly.
  void drop_connections();
  // Ends every open connection with a closing handshake, as OBS quitting.
  void close_connections();
  // Ends every open connection with a TCP reset.
  void reset_connections();
  // While silent, requests are read and recorded but never answered.
  void set_silent(bool silent);
  // OBS gone: the port stops listening and every connection ends abruptly.
  void go_down();
  // OBS started again on the same port, showing `model` when given (what
  // it saved) or the model as it was.
  void come_back(std::optional<FakeObsModel> model = std::nullopt);
  void set_password(std::optional<std::string> password);
  std::optional<std::string> password() const;

 private:
  struct Server;
  friend struct Server;
  template <class Step>
  friend void on_server(Server& server, Step step);
  struct Session;
  friend struct Session;

  std::optional<Fault> take_fault(const std::string& type);
  struct PendingHook {
    Hook hook;
    int seen = 0;
  };
  // The hooks whose request this is, taken off the list.
  std::vector<Hook> take_hooks(const std::string& type);

  mutable std::mutex lock_;
  FakeObsModel model_;
  std::vector<Fault> faults_;
  std::vector<PendingHook> hooks_;
  std::vector<RecordedRequest> requests_;
  std::vector<Json> identifies_;
  int hello_op_ = 0;
  int accepted_ = 0;
  int open_ = 0;
  std::optional<std::string> password_;
  bool silent_ = false;
  std::uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
};

}  // namespace velgora::testing
