#include "overlay_server/public_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "common/random.hpp"
#include "design/renderer_release.hpp"

namespace velgora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_HEAD = 16384;

// One accepted connection: read the request head within the timeout, answer
// from memory, close. All of it runs on the listener's thread without
// blocking, so an idle or slow client holds no thread and delays nobody.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, PublicServer& server, std::atomic<int>& open)
      : stream_(std::move(socket)), server_(server), open_(open) {
    parser_.header_limit(MAX_HEAD);
    ++open_;
  }
  ~Connection() { --open_; }

  void start() {
    stream_.expires_after(std::chrono::seconds(PublicServer::IO_TIMEOUT_SECONDS));
    http::async_read_header(stream_, buffer_, parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

 private:
  void on_head(beast::error_code ec) {
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::bad_method || ec == http::error::bad_target ||
          ec == http::error::bad_version || ec == http::error::bad_field || ec == http::error::bad_value) {
        send(bad_request());
      }
      return;  // timed out or gone: nothing to answer
    }
    const auto& request = parser_.get();
    auto method = request.method_string();
    auto target = request.target();
    Reply reply =
        server_.respond(std::string_view(method.data(), method.size()), std::string_view(target.data(), target.size()));
    send(std::move(reply));
  }

  void send(Reply reply) {
    reply_ = std::move(reply);
    head_ = reply_head(reply_);
    std::vector<asio::const_buffer> buffers{asio::buffer(head_)};
    if (reply_.body && !reply_.body->empty()) buffers.push_back(asio::buffer(*reply_.body));
    stream_.expires_after(std::chrono::seconds(PublicServer::IO_TIMEOUT_SECONDS));
    asio::async_write(stream_, buffers, [self = shared_from_this()](beast::error_code, std::size_t) {
      // A client that went away while the body was written is no failure.
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      self->stream_.socket().close(ignored);
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{MAX_HEAD};
  http::request_parser<http::empty_body> parser_;
  PublicServer& server_;
  std::atomic<int>& open_;
  Reply reply_;
  std::string head_;
};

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
  // Declared first: connections still queued in the context count down on
  // it when the context is destroyed.
  std::atomic<int> open{0};
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  std::thread thread;
  std::future<void> finished;
  std::atomic<bool> closed{false};

  void accept(PublicServer& server) {
    acceptor.async_accept([this, &server](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) {
        if (open.load() >= MAX_CONNECTIONS) {
          beast::error_code ignored;
          socket.close(ignored);
        } else {
          std::make_shared<Connection>(std::move(socket), server, open)->start();
        }
      }
      accept(server);
    });
  }
};

PublicServer::PublicServer(const fs::path& assets, std::string revision, std::optional<std::vector<std::string>> files)
    : capability_(base64_url(secure_random_bytes(24))),
      revision_(revision),
      state_(std::make_shared<const OrderedJson>(initial_state())) {
  store(assets, revision, files);

  auto network = std::make_shared<Network>();
  try {
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    network->acceptor.open(endpoint.protocol());
    network->acceptor.bind(endpoint);
    network->acceptor.listen(asio::socket_base::max_listen_connections);
    port_ = network->acceptor.local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    throw IoError(std::string("overlay server cannot listen: ") + e.what());
  }
  network->accept(*this);
  std::promise<void> done;
  network->finished = done.get_future();
  // The thread holds the network state so that it stays valid even if close()
  // gives up waiting for it.
  network->thread = std::thread([network_ref = network, done = std::move(done)]() mutable {
    try {
      network_ref->context.run();
    } catch (...) {
    }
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
  auto next = std::make_shared<const OrderedJson>(std::move(state));
  std::lock_guard guard(lock_);
  state_ = std::move(next);
}

std::shared_ptr<const OrderedJson> PublicServer::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

Reply PublicServer::respond(std::string_view method, std::string_view target) {
  if (method == "POST") return json_error(405);
  if (method != "GET") return not_implemented();

  std::string_view path = target_path(target);
  std::string prefix = "/" + capability_ + "/";
  if (path.substr(0, prefix.size()) != prefix) return json_error(403);
  std::string_view rest = path.substr(prefix.size());
  auto slash = rest.find('/');
  std::string_view revision = rest.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);

  std::shared_ptr<const Files> files;
  {
    std::lock_guard guard(lock_);
    auto found = routes_.find(revision);
    if (found == routes_.end()) return json_error(404);
    files = found->second;
  }
  if (name == "state") {
    // The state object is never changed once published, so it is written
    // out after the lock is released.
    auto current = state();
    return Reply{200, "application/json", std::make_shared<const std::string>(dump_utf8(*current)), true};
  }
  auto file = files->find(name);
  if (file == files->end()) return json_error(404);
  {
    std::lock_guard guard(lock_);
    loaded_.store(true);
  }
  return Reply{200, std::string(*mime_type(file->first)), file->second, true};
}

void PublicServer::close() {
  auto network = network_;
  if (!network || network->closed.exchange(true)) return;
  auto stopped = std::make_shared<std::promise<void>>();
  auto stopped_future = stopped->get_future();
  asio::post(network->context, [network, stopped] {
    beast::error_code ignored;
    network->acceptor.close(ignored);
    network->context.stop();
    stopped->set_value();
  });
  // The listener thread runs only in-memory work, so both waits are short.
  stopped_future.wait_for(std::chrono::seconds(1));
  if (network->finished.wait_for(std::chrono::seconds(1)) == std::future_status::ready) {
    network->thread.join();
  } else {
    network->thread.detach();
  }
}

}  // namespace velgora
