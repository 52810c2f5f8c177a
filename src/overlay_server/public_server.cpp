#include "overlay_server/public_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <list>
#include <optional>
#include <set>
#include <thread>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "common/random.hpp"
#include "design/renderer_release.hpp"
#include "overlay_server/connection_budget.hpp"

namespace velgora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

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
  Connection(tcp::socket socket, PublicServer& server, Registry& registry, std::chrono::milliseconds timeout)
      : socket_(std::move(socket)), server_(server), registry_(registry), timeout_(timeout) {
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
      reply = server_.respond(std::string_view(method.data(), method.size()),
                              std::string_view(target.data(), target.size()), host);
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
  PublicServer& server_;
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

std::string check_names(const std::optional<std::vector<std::string>>& files, std::set<std::string>& names) {
  if (files) {
    names.insert(files->begin(), files->end());
  } else {
    for (auto name : CORE) names.emplace(name);
  }
  for (auto name : CORE) {
    if (!names.count(std::string(name))) return "missing";
  }
  for (const auto& name : names) {
    if (!is_core(name) && !matches_asset(name)) return "outside";
  }
  return {};
}

}  // namespace

struct PublicServer::Network {
  Network(PublicServer& server, const ServerOptions& options)
      : server(server),
        io_timeout(options.io_timeout),
        backoff(options.accept_backoff),
        limit(options.max_connections ? options.max_connections : default_connection_budget()) {}

  PublicServer& server;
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
        std::make_shared<Connection>(std::move(socket), server, registry, io_timeout)->start();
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

PublicServer::PublicServer(const fs::path& assets, std::string revision, std::optional<std::vector<std::string>> files,
                           ServerOptions options)
    : capability_(base64_url(secure_random_bytes(24))),
      options_(std::move(options)),
      revision_(revision),
      state_(std::make_shared<const OrderedJson>(initial_state())),
      state_bytes_(std::make_shared<const std::string>(dump_utf8(*state_))) {
  store(assets, revision, files);
  listen();
}

PublicServer::PublicServer(const std::map<std::string, std::string>& files, std::string revision, ServerOptions options)
    : capability_(base64_url(secure_random_bytes(24))),
      options_(std::move(options)),
      revision_(revision),
      state_(std::make_shared<const OrderedJson>(initial_state())),
      state_bytes_(std::make_shared<const std::string>(dump_utf8(*state_))) {
  register_files(files, revision);
  listen();
}

void PublicServer::listen() {
  auto network = std::make_shared<Network>(*this, options_);
  try {
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    network->acceptor.open(endpoint.protocol());
    network->acceptor.bind(endpoint);
    network->acceptor.listen(asio::socket_base::max_listen_connections);
    port_ = network->acceptor.local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    throw IoError(std::string("overlay server cannot listen: ") + e.what());
  }
  network->accept();
  std::promise<void> done;
  network->finished = done.get_future();
  // The thread holds the network state so that it stays valid even if close()
  // gives up waiting for it.
  network->thread = std::thread([network_ref = network, done = std::move(done)]() mutable {
    network_ref->run();
    done.set_value();
  });
  network_ = std::move(network);
}

PublicServer::~PublicServer() { close(); }

OrderedJson PublicServer::initial_state() {
  OrderedJson state = OrderedJson::object();
  state["version"] = 0;
  state["phase"] = "unknown";
  state["stale"] = true;
  state["players"] = OrderedJson::array();
  return state;
}

std::string PublicServer::url_for(const std::string& revision) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + capability_ + "/" + revision + "/index.html?cardsOnly=1";
}

std::string PublicServer::url() const {
  std::lock_guard guard(lock_);
  return url_for(revision_);
}

std::string PublicServer::register_design(const fs::path& assets, const std::string& revision,
                                          const std::optional<std::vector<std::string>>& files) {
  store(assets, revision, files);
  return url_for(revision);
}

std::string PublicServer::store(const fs::path& assets, const std::string& revision,
                                const std::optional<std::vector<std::string>>& files) {
  std::set<std::string> names;
  if (!check_names(files, names).empty()) throw InvalidValue("Недопустимый состав оформления");

  auto content = std::make_shared<Files>();
  std::uintmax_t total = 0;
  for (const auto& name : names) {
    fs::path path = assets / fs::path(name);
    std::uintmax_t size = 0;
    try {
      size = fs::file_size(path);
    } catch (const fs::filesystem_error& e) {
      throw IoError(std::string("design file unreadable: ") + e.what());
    }
    total += size;
    if (total > MAX_EXPANDED) throw InvalidValue("Оформление слишком большое");
    // The file may have grown since its size was taken; the bound still holds.
    std::string bytes = read_file(path, MAX_EXPANDED - (total - size));
    total = total - size + bytes.size();
    content->emplace(name, std::make_shared<const std::string>(std::move(bytes)));
  }

  return store_content(revision, std::move(content));
}

std::string PublicServer::register_files(const std::map<std::string, std::string>& files, const std::string& revision) {
  std::vector<std::string> listed;
  for (const auto& [name, bytes] : files) listed.push_back(name);
  std::set<std::string> names;
  if (!check_names(listed, names).empty()) throw InvalidValue("Недопустимый состав оформления");
  auto content = std::make_shared<Files>();
  std::uintmax_t total = 0;
  for (const auto& name : names) {
    const std::string& bytes = files.at(name);
    total += bytes.size();
    if (total > MAX_EXPANDED) throw InvalidValue("Оформление слишком большое");
    content->emplace(name, std::make_shared<const std::string>(bytes));
  }
  store_content(revision, std::move(content));
  return url_for(revision);
}

std::string PublicServer::store_content(const std::string& revision, std::shared_ptr<Files> content) {
  std::lock_guard guard(lock_);
  auto existing = routes_.find(revision);
  if (existing == routes_.end()) {
    if (routes_.size() >= MAX_REVISIONS) {
      throw InvalidValue("Для следующего оформления перезапустите программу в паузе; скачивать её заново не нужно");
    }
    routes_.emplace(revision, std::move(content));
    return revision;
  }
  const Files& known = *existing->second;
  bool same = known.size() == content->size();
  for (auto a = known.cbegin(), b = std::as_const(*content).cbegin(); same && a != known.cend(); ++a, ++b) {
    same = a->first == b->first && *a->second == *b->second;
  }
  if (!same) throw InvalidValue("Открытая версия оформления уже существует");
  return revision;
}

bool PublicServer::activate_before_load(const std::string& revision, const std::function<void()>& commit) {
  std::lock_guard guard(lock_);
  if (loaded_.load()) return false;
  commit();
  revision_ = revision;
  return true;
}

void PublicServer::activate(const std::string& revision) {
  std::lock_guard guard(lock_);
  if (!routes_.count(revision)) throw InvalidValue("Оформление не подготовлено");
  revision_ = revision;
}

void PublicServer::publish(OrderedJson state) {
  auto bytes = std::make_shared<const std::string>(dump_utf8(state));
  auto next = std::make_shared<const OrderedJson>(std::move(state));
  std::lock_guard guard(lock_);
  state_ = std::move(next);
  state_bytes_ = std::move(bytes);
}

std::shared_ptr<const OrderedJson> PublicServer::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

Reply PublicServer::respond(std::string_view method, std::string_view target, std::optional<std::string_view> host) {
  if (options_.on_request) options_.on_request(target);
  // Only the address the program gives OBS is served: a page that rebinds
  // its own name to the loopback address learns nothing, not even whether
  // a path exists.
  if (!host || *host != "127.0.0.1:" + std::to_string(port_)) return json_error(403);
  if (method == "POST") return json_error(405);
  if (method != "GET") return not_implemented();

  std::string_view path = target_path(target);
  std::string prefix = "/" + capability_ + "/";
  if (path.substr(0, prefix.size()) != prefix) return json_error(403);
  std::string_view rest = path.substr(prefix.size());
  auto slash = rest.find('/');
  std::string_view revision = rest.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);

  std::lock_guard guard(lock_);
  auto found = routes_.find(revision);
  if (found == routes_.end()) return json_error(404);
  if (name == "state") return Reply{200, "application/json", state_bytes_, true};
  auto file = found->second->find(name);
  if (file == found->second->end()) return json_error(404);
  // Deciding to serve a design file and marking the page loaded are one
  // step, so activate_before_load sees every file served before its test.
  loaded_.store(true);
  return Reply{200, std::string(*mime_type(file->first)), file->second, true};
}

void PublicServer::close() {
  auto network = network_;
  if (!network || network->closed.exchange(true)) return;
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
