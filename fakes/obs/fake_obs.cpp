/*
 * Runs a WebSocket server on its own thread and answers requests from the model, altered by any
 * fault or hook that waits for them. Server accepts connections and remembers them weakly; a
 * Session is kept alive by the handlers of its own pending operations and goes from Hello through
 * Identify to requests. Session state belongs to the server thread, so a caller's thread that
 * wants to act on connections posts the work there and waits. The model, the recordings, the
 * counters and the waiting faults and hooks are shared between threads under lock_.
 */
#include "fakes/obs/fake_obs.hpp"

#include "fakes/obs/obs_auth.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <future>
#include <optional>
#include <thread>

#include "common/random.hpp"

namespace velgora::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Builds a RequestResponse message (op 7). Without data the responseData key is left out
// altogether rather than sent as null, and an empty comment is left out too.
Json response(const std::string& type, const std::string& id, bool ok, int code, const std::optional<Json>& data,
              const std::string& comment = "") {
  Json status = {{"result", ok}, {"code", code}};
  if (!comment.empty()) status["comment"] = comment;
  Json d = {{"requestType", type}, {"requestId", id}, {"requestStatus", status}};
  if (data) d["responseData"] = *data;
  return {{"op", 7}, {"d", d}};
}

}  // namespace

// One client connection. It must be owned by a shared_ptr before start() is called, because each
// handler captures shared_from_this(); once no operation is pending, the last reference goes and
// the session is destroyed.
struct FakeObs::Session : std::enable_shared_from_this<FakeObs::Session> {
  Session(FakeObs& owner, tcp::socket socket) : owner(owner), ws(std::move(socket)) {}

  FakeObs& owner;
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buffer;
  std::deque<std::string> outbox;
  bool writing = false;
  // Once true, send() and close_with() do nothing and read() is not started again. Timers still
  // pending may fire later and find it set.
  bool ended = false;
  bool identified = false;
  // Salt and challenge are made anew for each connection, so an authentication string computed for
  // one does not fit another.
  std::string salt = base64(secure_random_bytes(32));
  std::string challenge = base64(secure_random_bytes(32));
  std::string last_request_id;

  void start() {
    ws.text(true);
    ws.async_accept([self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->end();
      self->hello();
      self->read();
    });
  }

  void hello() {
    int op;
    {
      std::lock_guard guard(owner.lock_);
      op = owner.hello_op_;
    }
    std::string version;
    std::optional<std::string> studio;
    {
      std::lock_guard guard(owner.lock_);
      version = owner.model_.websocket_version;
      if (owner.model_.hello_studio_version) studio = owner.model_.obs_version;
    }
    Json d = {{"obsWebSocketVersion", version}, {"rpcVersion", 1}};
    if (studio) d["obsStudioVersion"] = *studio;
    // password() takes lock_ itself, and a std::mutex cannot be locked twice by one thread, so the
    // guards above are released before this call.
    if (owner.password()) d["authentication"] = {{"challenge", challenge}, {"salt", salt}};
    send(Json{{"op", op}, {"d", d}}.dump());
  }

  void read() {
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->end();
      std::string text = beast::buffers_to_string(self->buffer.data());
      self->buffer.consume(self->buffer.size());
      self->on_message(text);
      // The next read starts only after this message has been handled, so requests of one
      // connection are carried out in the order they came.
      if (!self->ended) self->read();
    });
  }

  // Queues the text and starts the writing if none is under way. Beast allows one write at a time
  // on a stream, so all whole messages go through this queue; calling ws.async_write elsewhere
  // could overlap with it.
  void send(std::string text) {
    if (ended) return;
    outbox.push_back(std::move(text));
    if (!writing) write_next();
  }

  void write_next() {
    writing = true;
    ws.async_write(net::buffer(outbox.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      // The front text is the buffer being written, so it may be removed only here, after the
      // write has finished. Adding to the back of a deque does not move it meanwhile.
      self->outbox.pop_front();
      if (ec) return self->end();
      if (self->outbox.empty()) {
        self->writing = false;
      } else {
        self->write_next();
      }
    });
  }

  void send_later(std::string text, std::chrono::milliseconds delay) {
    auto timer = std::make_shared<net::steady_timer>(ws.get_executor(), delay);
    // The handler holds the timer as well as the session: a steady_timer that is destroyed cancels
    // its wait, and the text would not be sent.
    timer->async_wait([self = shared_from_this(), timer, text = std::move(text)](beast::error_code ec) {
      if (!ec) self->send(text);
    });
  }

  void close_with(websocket::close_code code) {
    if (ended) return;
    // Set before the handshake starts, so nothing more is queued behind the close frame. The
    // socket itself is closed in end(), when the handshake has finished or failed.
    ended = true;
    ws.async_close(code, [self = shared_from_this()](beast::error_code) { self->end(); });
  }

  // Closes the TCP socket with no WebSocket handshake, which makes a pending read or write finish
  // with an error. Those handlers call end() again, so it has to bear being run several times.
  void end() {
    ended = true;
    beast::error_code ignored;
    ws.next_layer().close(ignored);
    if (!counted_closed) {
      counted_closed = true;
      std::lock_guard guard(owner.lock_);
      --owner.open_;
    }
  }
  // Keeps open_ right: accept() adds one for a connection, and the first end() takes one off,
  // however many follow.
  bool counted_closed = false;

  // Routes one message by its op: 1 is Identify and 6 is a request. Anything but Identify before a
  // successful Identify closes the connection, and other ops after it get no answer.
  void on_message(const std::string& text) {
    Json message;
    try {
      message = Json::parse(text);
    } catch (const std::exception&) {
      return close_with(static_cast<websocket::close_code>(4002));  // DecodeError
    }
    const int op = message.value("op", -1);
    const Json d = message.value("d", Json::object());
    if (op == 1) return identify(d);
    if (!identified) return close_with(static_cast<websocket::close_code>(4007));  // NotIdentified
    if (op == 6) {
      {
        // Silent: read, recorded, never answered, as a hung OBS.
        std::lock_guard guard(owner.lock_);
        // A silent request does not reach request(), so waiting faults are not used up and hooks
        // do not count it.
        if (owner.silent_) {
          owner.requests_.push_back({d.value("requestType", ""), d.value("requestData", Json::object())});
          return;
        }
      }
      return request(d);
    }
  }

  // A closing handshake, as an OBS that quits in order.
  void close_in_order() { close_with(websocket::close_code::going_away); }

  // An abrupt reset: no closing handshake, and the peer reads an RST.
  void reset() {
    beast::error_code ignored;
    // With linger on and a timeout of 0, closing the socket discards unsent data and sends an RST
    // in place of the normal FIN.
    ws.next_layer().set_option(net::socket_base::linger(true, 0), ignored);
    ended = true;
    end();
  }

  void identify(const Json& d) {
    {
      std::lock_guard guard(owner.lock_);
      // Recorded before the password is checked, so identifies() also lists the attempts that are
      // refused.
      owner.identifies_.push_back(d);
    }
    if (const std::optional<std::string> password = owner.password()) {
      const std::string expected = obs_authentication(*password, salt, challenge);
      // The order matters: operator[] on a const Json needs the key to exist, and
      // get<std::string>() throws on a value that is not a text.
      if (!d.contains("authentication") || !d["authentication"].is_string() ||
          d["authentication"].get<std::string>() != expected) {
        return close_with(static_cast<websocket::close_code>(4009));  // AuthenticationFailed
      }
    }
    identified = true;
    send(Json{{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}}.dump());
  }

  // Carries a request out in three stages: takes the matching fault and hooks, builds the answer
  // under the lock, then sends it, or what the fault puts in its place. Apart from a failing
  // Before hook and the Ignored fault, the model has seen the request even when the client gets no
  // answer or a failed one.
  void request(const Json& d) {
    const std::string type = d.value("requestType", "");
    const std::string id = d.value("requestId", "");
    const Json data = d.value("requestData", Json::object());
    // Both calls lock lock_ themselves, so they come before the guard below. The hooks are off the
    // list from here on, whether or not their stage is reached.
    const std::optional<Fault> fault = owner.take_fault(type);
    const std::vector<Hook> hooks = owner.take_hooks(type);
    // Runs all hooks of one stage in the order they were added and returns the first failure code
    // among them. Later hooks still make their change after an earlier one has failed.
    auto hook_failure = [&](HookTime when) -> std::optional<int> {
      std::optional<int> code;
      for (const Hook& h : hooks) {
        if (h.when != when) continue;
        if (h.change) h.change(owner.model_);
        if (h.fail_code && !code) code = h.fail_code;
      }
      return code;
    };

    Json answer;
    {
      // Held from recording to the finished answer, so with_model() cannot see a request half
      // done. A hook's change runs under it too and must not call FakeObs methods that lock, or it
      // waits for itself.
      std::lock_guard guard(owner.lock_);
      owner.requests_.push_back({type, data});
      if (const auto code = hook_failure(HookTime::Before)) {
        answer = response(type, id, false, *code, std::nullopt, "injected before");
      } else {
        try {
          Json reply;
          if (fault && fault->action == FaultAction::Ignored) {
            // The request runs on a copy that is thrown away, so the answer looks real, new ids
            // included, while the model stays as it was.
            FakeObsModel untouched = owner.model_;
            reply = untouched.handle(type, data);
          } else {
            reply = owner.model_.handle(type, data);
          }
          const bool bare = reply.is_null() || (fault && fault->action == FaultAction::NoResponseData);
          answer = response(type, id, true, 100, bare ? std::nullopt : std::optional<Json>(reply));
        } catch (const FakeStatus& status) {
          answer = response(type, id, false, status.code, std::nullopt, status.comment);
        }
        // Runs also when the model refused the request, since the FakeStatus was caught above. A
        // code given here replaces the answer but undoes nothing in the model.
        if (const auto code = hook_failure(HookTime::After)) {
          answer = response(type, id, false, *code, std::nullopt, "injected after");
        }
      }
      if (fault && fault->action == FaultAction::Fail) {
        answer = response(type, id, false, fault->code, std::nullopt, "injected");
      }
    }

    // The id for StaleFirst: that of the request before this one, or a fresh one when this is the
    // first on the connection.
    const std::string previous = last_request_id.empty() ? new_id() : last_request_id;
    last_request_id = id;
    if (!fault) return send(answer.dump());
    switch (fault->action) {
      case FaultAction::Delay:
        return send_later(answer.dump(), fault->delay);
      case FaultAction::Drop:
        return;
      case FaultAction::Close:
        ended = true;
        return end();
      case FaultAction::StaleFirst: {
        Json stale = answer;
        stale["d"]["requestId"] = previous;
        stale["d"]["requestStatus"] = {{"result", false}, {"code", 600}};
        send(stale.dump());
        return send(answer.dump());
      }
      case FaultAction::Flood: {
        // At least 1 ms, since a step of 0 would never end the loop. With a delay of 10 ms and a
        // duration of 35 ms, messages are set for 10, 20 and 30 ms.
        const auto step = std::max(fault->delay, std::chrono::milliseconds(1));
        for (auto at = step; at <= fault->duration; at += step) {
          send_later(Json{{"op", 5}, {"d", {{"eventType", "Filler"}, {"eventIntent", 0}}}}.dump(), at);
        }
        return;
      }
      case FaultAction::Malformed:
        return send("{\"op\": 7, \"d\": ");
      case FaultAction::HalfFrame: {
        // Written past the library: a text frame that announces the whole
        // answer and carries half of it. Nothing else is being written then.
        const std::string text = answer.dump();
        std::string frame(1, static_cast<char>(0x81));  // FIN, text
        // A WebSocket frame holds a length below 126 in one byte; 126 announces two length bytes
        // and 127 announces eight, highest first. An answer of 300 bytes gives 126, 0x01, 0x2c and
        // then 150 bytes of text, so the peer waits for the rest. Frames from a server carry no
        // mask.
        if (text.size() < 126) {
          frame += static_cast<char>(text.size());
        } else if (text.size() < 65536) {
          frame += static_cast<char>(126);
          for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>((text.size() >> shift) & 0xff);
        } else {
          frame += static_cast<char>(127);
          for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((text.size() >> shift) & 0xff);
        }
        frame += text.substr(0, text.size() / 2);
        beast::error_code ignored;
        net::write(ws.next_layer(), net::buffer(frame), ignored);
        ended = true;
        return end();
      }
      // These three have already shaped the answer while it was built above, so it is sent like
      // any other.
      case FaultAction::Fail:
      case FaultAction::NoResponseData:
      case FaultAction::Ignored:
        return send(answer.dump());
    }
  }

  // Starts a stream of events on this connection; one that is not identified or has ended is
  // passed over. The size counts the padding alone, so the whole message is a little longer.
  void flood(std::chrono::milliseconds every, std::chrono::milliseconds duration, std::size_t size) {
    if (!identified || ended) return;
    Json data = {{"eventType", "Filler"}, {"eventIntent", 0}};
    if (size > 0) data["eventData"] = {{"padding", std::string(size, 'x')}};
    auto text = std::make_shared<const std::string>(Json{{"op", 5}, {"d", data}}.dump());
    // Timed from the first event: making a large one takes a while.
    const auto until = std::chrono::steady_clock::now() + duration;
    flood_step(std::make_shared<net::steady_timer>(ws.get_executor()), std::move(text), every, until);
  }

  void flood_step(std::shared_ptr<net::steady_timer> timer, std::shared_ptr<const std::string> text,
                  std::chrono::milliseconds every, std::chrono::steady_clock::time_point until) {
    // The first event goes out at once and the end is checked before each one. Every 100 ms for
    // 250 ms sends at about 0, 100 and 200 ms, and the step at 300 ms stops.
    if (ended || std::chrono::steady_clock::now() >= until) return;
    send(*text);
    timer->expires_after(every);
    timer->async_wait([self = shared_from_this(), timer, text, every, until](beast::error_code ec) {
      if (!ec) self->flood_step(timer, text, every, until);
    });
  }

  static std::string new_id() {
    std::string id = uuid4();
    std::erase(id, '-');
    return id;
  }
};

struct FakeObs::Server {
  explicit Server(FakeObs& owner) : owner(owner) {
    // The first accept is set up before the thread exists, so nothing else touches the acceptor
    // meanwhile, and the port is known when the constructor returns.
    listen(0);
    thread = std::thread([this] { ioc.run(); });
  }

  void listen(std::uint16_t at) {
    acceptor.open(tcp::v4());
    // Lets come_back() bind the same port again while old connections on it still linger in
    // TIME_WAIT.
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), at));
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    accept();
  }

  ~Server() {
    // Posted, because the acceptor and the sessions are in use on the server thread. ioc.stop() is
    // needed since the work guard would otherwise keep run() from returning, and the join would
    // wait for ever.
    net::post(ioc, [this] {
      beast::error_code ignored;
      acceptor.close(ignored);
      drop_all();
      ioc.stop();
    });
    thread.join();
    sessions.clear();
  }

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      // Closing the acceptor ends the chain of accepts here; listen() starts a new one.
      if (ec) return;
      {
        std::lock_guard guard(owner.lock_);
        ++owner.accepted_;
        ++owner.open_;
      }
      auto session = std::make_shared<Session>(owner, std::move(socket));
      // Sessions that are gone are cleared from the list only when a new one arrives, so every
      // loop over it has to test lock().
      std::erase_if(sessions, [](const auto& weak) { return weak.expired(); });
      sessions.push_back(session);
      session->start();
      accept();
    });
  }

  void drop_all() {
    for (auto& weak : sessions) {
      if (auto s = weak.lock()) {
        s->ended = true;
        s->end();
      }
    }
  }

  FakeObs& owner;
  net::io_context ioc;
  // Keeps the thread running while nothing listens (OBS gone for a while).
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::vector<std::weak_ptr<Session>> sessions;
  std::thread thread;
};

FakeObs::FakeObs(std::optional<std::string> password) : password_(std::move(password)) {
  server_ = std::make_unique<Server>(*this);
  port_ = server_->port;
}

// Joins the server thread while the lock, the model and the lists its handlers use still exist.
FakeObs::~FakeObs() { server_.reset(); }

void FakeObs::add_fault(Fault fault) {
  std::lock_guard guard(lock_);
  faults_.push_back(std::move(fault));
}

void FakeObs::add_hook(Hook hook) {
  std::lock_guard guard(lock_);
  hooks_.push_back(PendingHook{std::move(hook), 0});
}

void FakeObs::after(const std::string& type, std::function<void(FakeObsModel&)> change, int nth) {
  add_hook(Hook{type, nth, HookTime::After, std::move(change), std::nullopt});
}

void FakeObs::before(const std::string& type, std::function<void(FakeObsModel&)> change, int nth) {
  add_hook(Hook{type, nth, HookTime::Before, std::move(change), std::nullopt});
}

void FakeObs::flood(std::chrono::milliseconds every, std::chrono::milliseconds duration, std::size_t size) {
  const auto step = std::max(every, std::chrono::milliseconds(1));
  std::promise<void> started;
  // Capturing by reference is sound because this function waits below until the handler has run.
  // It waits for the start of the flood only; the events go on afterwards by timer.
  net::post(server_->ioc, [&] {
    for (auto& weak : server_->sessions) {
      if (auto s = weak.lock()) s->flood(step, duration, size);
    }
    started.set_value();
  });
  started.get_future().wait();
}

void FakeObs::set_hello_op(int op) {
  std::lock_guard guard(lock_);
  hello_op_ = op;
}

// Takes the first matching fault in the order they were added, so one with an empty type placed
// early goes to the next request before a more specific one behind it.
std::optional<Fault> FakeObs::take_fault(const std::string& type) {
  std::lock_guard guard(lock_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->request_type.empty() || it->request_type == type) {
      Fault fault = *it;
      faults_.erase(it);
      return fault;
    }
  }
  return std::nullopt;
}

std::vector<Hook> FakeObs::take_hooks(const std::string& type) {
  std::lock_guard guard(lock_);
  std::vector<Hook> due;
  for (auto it = hooks_.begin(); it != hooks_.end();) {
    // seen goes up only for requests of a matching type. With nth = 2 the first match makes it 1
    // and the hook stays; the second makes it 2 and the hook is taken, so it fires once.
    if ((it->hook.request_type.empty() || it->hook.request_type == type) && ++it->seen >= it->hook.nth) {
      due.push_back(std::move(it->hook));
      it = hooks_.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

std::vector<RecordedRequest> FakeObs::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

// Counts since the last clear_requests(), silent requests included.
int FakeObs::count(const std::string& type) const {
  std::lock_guard guard(lock_);
  return static_cast<int>(
      std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) { return r.type == type; }));
}

void FakeObs::clear_requests() {
  std::lock_guard guard(lock_);
  requests_.clear();
}

std::vector<Json> FakeObs::identifies() const {
  std::lock_guard guard(lock_);
  return identifies_;
}

int FakeObs::connections_accepted() const {
  std::lock_guard guard(lock_);
  return accepted_;
}

int FakeObs::connections_open() const {
  std::lock_guard guard(lock_);
  return open_;
}

void FakeObs::drop_connections() {
  std::promise<void> done;
  net::post(server_->ioc, [&] {
    server_->drop_all();
    done.set_value();
  });
  done.get_future().wait();
}

// Runs step on the server thread and blocks until it has finished. It must not be called from that
// thread, for instance in a hook's change: the only thread that could run the step would be
// waiting for it.
template <class Step>
void on_server(FakeObs::Server& server, Step step) {
  std::promise<void> done;
  net::post(server.ioc, [&] {
    step();
    done.set_value();
  });
  done.get_future().wait();
}

void FakeObs::close_connections() {
  on_server(*server_, [this] {
    for (auto& weak : server_->sessions) {
      if (auto s = weak.lock()) s->close_in_order();
    }
  });
}

void FakeObs::reset_connections() {
  on_server(*server_, [this] {
    for (auto& weak : server_->sessions) {
      if (auto s = weak.lock()) s->reset();
    }
  });
}

void FakeObs::set_silent(bool silent) {
  std::lock_guard guard(lock_);
  silent_ = silent;
}

// Closes the acceptor as well as the connections, which come_back() relies on, since listen()
// opens the same acceptor again.
void FakeObs::go_down() {
  on_server(*server_, [this] {
    beast::error_code ignored;
    server_->acceptor.close(ignored);
    server_->drop_all();
  });
}

void FakeObs::come_back(std::optional<FakeObsModel> model) {
  {
    std::lock_guard guard(lock_);
    if (model) model_ = std::move(*model);
    silent_ = false;
  }
  on_server(*server_, [this] { server_->listen(port_); });
}

// Read at Hello and again at Identify, so sessions already identified keep running after a change.
void FakeObs::set_password(std::optional<std::string> password) {
  std::lock_guard guard(lock_);
  password_ = std::move(password);
}

std::optional<std::string> FakeObs::password() const {
  std::lock_guard guard(lock_);
  return password_;
}

}  // namespace velgora::testing
