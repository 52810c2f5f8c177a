/*
 * Accepts with a blocking call on one thread and hands each socket to the caller's function on a
 * worker thread of its own. mutex_ guards listening_ and connections_: accept_loop() checks the
 * flag under that lock after each accept, so no connection is added once stop() has cleared it.
 * stop() joins the accept thread first, and only then takes the connections over to shut them down
 * and join their workers.
 */
#include "fakes/listener/loopback_listener.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <utility>

#ifndef _WIN32
#include <sys/socket.h>
#endif

namespace velgora::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct LoopbackListener::Io {
  asio::io_context context;
  tcp::acceptor acceptor{context};
};

struct LoopbackListener::Connection {
  // The member socket is declared before fd, so it already holds the moved socket when its handle
  // is read here.
  explicit Connection(tcp::socket s) : socket(std::move(s)), fd(socket.native_handle()) {}
  tcp::socket socket;
  tcp::socket::native_handle_type fd;
  std::atomic<bool> done{false};
  std::thread worker;
};

LoopbackListener::LoopbackListener(Serve serve) : serve_(std::move(serve)) {}

LoopbackListener::~LoopbackListener() { stop(); }

std::uint16_t LoopbackListener::listen(std::uint16_t port, bool reuse_address) {
  io_ = std::make_unique<Io>();
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  io_->acceptor.open(endpoint.protocol());
  if (reuse_address) io_->acceptor.set_option(asio::socket_base::reuse_address(true));
  io_->acceptor.bind(endpoint);
  io_->acceptor.listen();
  port_ = io_->acceptor.local_endpoint().port();
  {
    std::lock_guard lock(mutex_);
    // Set before the thread starts, since accept_loop() returns at the first accept that finds it
    // false.
    listening_ = true;
  }
  acceptor_thread_ = std::thread([this] { accept_loop(); });
  return port_;
}

void LoopbackListener::stop() {
  {
    std::lock_guard lock(mutex_);
    if (!listening_) return;
    listening_ = false;
  }
  stopping_.notify_all();
#ifdef _WIN32
  // Winsock does not wake a blocking accept on shutdown; a connection does,
  // and the loop sees it stopped.
  {
    boost::system::error_code ignored;
    tcp::socket waker(io_->context);
    waker.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ignored);
  }
#else
  // Shutting the listening socket down wakes the blocking accept.
  ::shutdown(io_->acceptor.native_handle(), SHUT_RDWR);
#endif
  if (acceptor_thread_.joinable()) acceptor_thread_.join();
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
#ifdef _WIN32
  for (auto& connection : connections) ::shutdown(connection->fd, SD_BOTH);
#else
  for (auto& connection : connections) ::shutdown(connection->fd, SHUT_RDWR);
#endif
  // Every socket has been shut down by now, so workers blocked on one end side by side rather than
  // one after another.
  for (auto& connection : connections) {
    if (connection->worker.joinable()) connection->worker.join();
  }
  boost::system::error_code ignored;
  io_->acceptor.close(ignored);
}

bool LoopbackListener::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  return !stopping_.wait_for(lock, delay, [this] { return !listening_; });
}

void LoopbackListener::accept_loop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(io_->context);
    io_->acceptor.accept(socket, ec);
    std::lock_guard lock(mutex_);
    // Checked before ec, because the wake-up from stop() can arrive as a failed accept.
    if (!listening_) return;
    if (ec) continue;
    for (auto it = connections_.begin(); it != connections_.end();) {
      // done is the worker's last step, so joining under the lock hardly waits.
      if ((*it)->done) {
        (*it)->worker.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    connection->worker = std::thread([this, connection] {
      serve_(connection->socket);
      connection->done = true;
    });
    connections_.push_back(connection);
  }
}

}  // namespace velgora::testing
