#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velgora::testing {

// The fakes' listener on 127.0.0.1: one thread per connection, finished ones
// reaped as new ones arrive, so a long run holds no dead threads. stop()
// ends every pause, wakes the accept, cuts every connection and waits for
// its thread; listen() may follow it.
class LoopbackListener {
 public:
  using Serve = std::function<void(boost::asio::ip::tcp::socket& socket)>;
  explicit LoopbackListener(Serve serve);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // Port 0 takes a free one; returns the port it listens on.
  std::uint16_t listen(std::uint16_t port, bool reuse_address = false);
  void stop();
  // A connection's wait, as a slow reply makes: false when stop() came first.
  bool pause(std::chrono::milliseconds delay);

 private:
  struct Io;
  struct Connection;
  void accept_loop();

  Serve serve_;
  std::mutex mutex_;
  std::condition_variable stopping_;
  bool listening_ = false;
  std::uint16_t port_ = 0;
  std::unique_ptr<Io> io_;
  std::thread acceptor_thread_;
  std::vector<std::shared_ptr<Connection>> connections_;
};

}  // namespace velgora::testing
