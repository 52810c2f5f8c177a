#include "overlay_server/server_transport.hpp"

// The standard headers first: Boost's coroutine support uses std::exchange
// without including <utility>.
#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <list>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/errors.hpp"
#include "overlay_server/connection_budget.hpp"

namespace velgora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t MAX_HEAD = 16384;
// A request body is read and thrown away up to this size before the reply;
// closing with unread bytes would make the kernel reset the connection, and
// the client could lose the reply.
constexpr std::uint64_t MAX_BODY = 65536;

class Connection;
using Clock = std::chrono::steady_clock;

// The open connections, oldest first: those still reading their request and
// those being answered. Touched only on the listener's thread. Every
// connection in a list got the same time from joining it, so the lists are
// also in order of their deadlines.
struct Registry {
  std::list<Connection*> waiting;
  std::list<Connection*> answering;

  std::size_t size() const { return waiting.size() + answering.size(); }
};

bool malformed(beast::error_code ec) {
  return ec == http::error::header_limit || ec == http::error::bad_method || ec == http::error::bad_target ||
         ec == http::error::bad_version || ec == http::error::bad_field || ec == http::error::bad_value ||
         ec == http::error::bad_content_length || ec == http::error::bad_transfer_encoding ||
         ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension;
}

// One accepted connection: read the request within the timeout, answer from
// memory, close. All of it runs on the listener's thread without blocking, so
// an idle or slow client holds no thread and delays nobody. Its deadlines are
// kept by the listener's one sweep timer rather than a timer of its own, which
// would cost system calls on every request.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const ServerTransport::Handler& handler, Registry& registry,
             std::chrono::milliseconds timeout)
      : socket_(std::move(socket)), handler_(handler), registry_(registry), timeout_(timeout) {
    parser_.header_limit(MAX_HEAD);
    parser_.body_limit(MAX_BODY);
    // One deadline for the whole request, body included.
    deadline_ = Clock::now() + timeout_;
    list_ = &registry_.waiting;
    place_ = list_->insert(list_->end(), this);
  }
  ~Connection() { unlink(); }

  void start() {
    http::async_read_header(socket_, buffer_, parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  // Closes the connection at once; its pending operations end as aborted.
  void drop() {
    unlink();
    beast::error_code ignored;
    socket_.close(ignored);
  }

  Clock::time_point deadline() const { return deadline_; }

 private:
  bool dropped() const { return list_ == nullptr; }

  void unlink() {
    if (list_) list_->erase(place_);
    list_ = nullptr;
  }

  void on_head(beast::error_code ec) {
    if (dropped()) return;
    if (ec == http::error::body_limit) return answer();  // too much to read; answered all the same
    if (ec) {
      if (malformed(ec)) send(bad_request());
      return;  // timed out or gone: nothing to answer
    }
    // A client that waits for "100 Continue" sends no body before the reply.
    if (parser_.is_done() || beast::iequals(parser_.get()[http::field::expect], "100-continue")) return answer();
    read_body();
  }

  void read_body() {
    auto& body = parser_.get().body();
    body.data = sink_.data();
    body.size = sink_.size();
    http::async_read(socket_, buffer_, parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    if (dropped()) return;
    if (ec == http::error::need_buffer) return read_body();
    if (ec == http::error::body_limit) return answer();
    if (ec) {
      if (malformed(ec)) send(bad_request());
      return;
    }
    answer();
  }

  void answer() {
    const auto& request = parser_.get();
    auto method = request.method_string();
    auto target = request.target();
    std::optional<std::string_view> host;
    auto hosts = request.equal_range(http::field::host);
    if (hosts.first != hosts.second && std::next(hosts.first) == hosts.second) {
      host = std::string_view(hosts.first->value().data(), hosts.first->value().size());
    }
    Reply reply;
    try {
      reply = handler_(std::string_view(method.data(), method.size()), std::string_view(target.data(), target.size()),
                       host);
    } catch (...) {
      // A fault in making one reply ends that request only.
      reply = server_error();
    }
    send(std::move(reply));
  }

  void send(Reply reply) {
    // As long again for the reply as for the request.
    registry_.answering.splice(registry_.answering.end(), *list_, place_);
    list_ = &registry_.answering;
    deadline_ = Clock::now() + timeout_;
    reply_ = std::move(reply);
    head_ = reply_head(reply_);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::const_buffer()};
    if (reply_.body) buffers[1] = asio::buffer(*reply_.body);
    asio::async_write(socket_, buffers, [self = shared_from_this()](beast::error_code, std::size_t) {
      // A client that went away while the body was written is no failure.
      // The request was read before the reply (a body over the limit aside),
      // so the close alone ends the connection in order.
      self->drop();
    });
  }

  tcp::socket socket_;
  beast::flat_buffer buffer_{MAX_HEAD};
  http::request_parser<http::buffer_body> parser_;
  std::array<char, 4096> sink_{};
  const ServerTransport::Handler& handler_;
  Registry& registry_;
  const std::chrono::milliseconds timeout_;
  Clock::time_point deadline_;
  std::list<Connection*>* list_ = nullptr;
  std::list<Connection*>::iterator place_;
  Reply reply_;
  std::string head_;
};

// Accept failures that only concern the one connection being accepted.
bool passing(beast::error_code ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::interrupted || ec == asio::error::would_block || ec == asio::error::try_again;
}

bool out_of_descriptors(beast::error_code ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// The handler with the options' hook run before it, so that a fault the hook
// throws is one of the reply's.
ServerTransport::Handler hooked(ServerTransport::Handler handler, std::function<void(std::string_view)> on_request) {
  if (!on_request) return handler;
  return [handler = std::move(handler), on_request = std::move(on_request)](
             std::string_view method, std::string_view target, std::optional<std::string_view> host) {
    on_request(target);
    return handler(method, target, host);
  };
}

}  // namespace

struct ServerTransport::Network {
  Network(Handler handler, const ServerOptions& options)
      : handler(hooked(std::move(handler), options.on_request)),
        io_timeout(options.io_timeout),
        backoff(options.accept_backoff),
        limit(options.max_connections ? options.max_connections : default_connection_budget()) {}

  // Connections hold it by reference; the network outlives them all.
  const Handler handler;
  const std::chrono::milliseconds io_timeout;
  const std::chrono::milliseconds backoff;
  const std::size_t limit;
  // Declared before the context: connections still queued in it leave the
  // registry when the context is destroyed.
  Registry registry;
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  asio::steady_timer pause{context};
  // Drops connections past their deadline; armed only while there are any.
  asio::steady_timer sweeper{context};
  bool sweeping = false;
  std::thread thread;
  std::future<void> finished;
  std::atomic<bool> closed{false};

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
  }

  void on_accept(beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      try {
        // Whoever holds connections open, the newcomer is served: the client
        // that has waited longest without finishing its request makes room.
        if (registry.size() >= limit) drop_oldest();
        std::make_shared<Connection>(std::move(socket), handler, registry, io_timeout)->start();
        sweep_later();
      } catch (...) {
        // Only this connection is lost; accepting goes on.
      }
      return accept();
    }
    if (passing(ec)) return accept();
    // Out of descriptors: free one by dropping the longest-waiting client and
    // try again at once; with nobody to drop, wait a little rather than spin.
    if (out_of_descriptors(ec) && drop_oldest_waiting()) return accept();
    pause.expires_after(backoff);
    pause.async_wait([this](beast::error_code wait) {
      if (!wait && acceptor.is_open()) accept();
    });
  }

  // Arms the sweep for the earliest deadline, unless it is armed already.
  void sweep_later() {
    if (sweeping) return;
    std::optional<Clock::time_point> next;
    for (const auto* list : {&registry.waiting, &registry.answering}) {
      if (!list->empty()) next = std::min(next.value_or(Clock::time_point::max()), list->front()->deadline());
    }
    if (!next) return;
    sweeping = true;
    sweeper.expires_at(*next);
    sweeper.async_wait([this](beast::error_code ec) {
      sweeping = false;
      if (ec || !acceptor.is_open()) return;
      const auto now = Clock::now();
      for (auto* list : {&registry.waiting, &registry.answering}) {
        while (!list->empty() && list->front()->deadline() <= now) list->front()->drop();
      }
      sweep_later();
    });
  }

  bool drop_oldest_waiting() {
    if (registry.waiting.empty()) return false;
    registry.waiting.front()->drop();
    return true;
  }

  void drop_oldest() {
    if (!drop_oldest_waiting() && !registry.answering.empty()) registry.answering.front()->drop();
  }

  // On the listener's thread: nothing more is accepted or answered.
  void shut() {
    beast::error_code ignored;
    acceptor.close(ignored);
    pause.cancel();
    sweeper.cancel();
    while (registry.size() > 0) drop_oldest();
    context.stop();
  }

  void run() {
    for (;;) {
      try {
        context.run();
        return;
      } catch (...) {
        // A fault that escaped one handler; the other connections and the
        // accept loop carry on.
      }
    }
  }
};

ServerTransport::ServerTransport(Handler handler, ServerOptions options)
    : network_(std::make_shared<Network>(std::move(handler), options)) {
  try {
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    network_->acceptor.open(endpoint.protocol());
    network_->acceptor.bind(endpoint);
    network_->acceptor.listen(asio::socket_base::max_listen_connections);
    port_ = network_->acceptor.local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    throw IoError(std::string("overlay server cannot listen: ") + e.what());
  }
}

ServerTransport::~ServerTransport() { close(); }

void ServerTransport::start() {
  auto network = network_;
  if (network->thread.joinable() || network->closed.load()) return;
  network->accept();
  std::promise<void> done;
  network->finished = done.get_future();
  // The thread holds the network state so that it stays valid even if close()
  // gives up waiting for it.
  network->thread = std::thread([network_ref = network, done = std::move(done)]() mutable {
    network_ref->run();
    done.set_value();
  });
}

void ServerTransport::close() {
  auto network = network_;
  if (!network || network->closed.exchange(true)) return;
  if (!network->thread.joinable()) {
    // Never started: no other thread touches the network.
    network->shut();
    return;
  }
  Network* raw = network.get();
  asio::post(network->context, [raw] { raw->shut(); });
  // The listener thread runs only in-memory work, so this wait is short; it
  // is bounded all the same.
  if (network->finished.wait_for(std::chrono::seconds(1)) == std::future_status::ready) {
    network->thread.join();
  } else {
    network->thread.detach();
  }
}

}  // namespace velgora
