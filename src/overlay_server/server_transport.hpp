#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "overlay_server/http_handler.hpp"

namespace velgora {

// How the listener treats its clients. The defaults are the program's; tests
// shorten the times so that nothing waits seconds.
struct ServerOptions {
  // A client has this long to send its request (head and any body), and as
  // long again for the write of the reply, before its connection is dropped.
  std::chrono::milliseconds io_timeout = std::chrono::seconds(5);
  // The pause before accepting again when the process is out of descriptors
  // and no waiting client can be dropped to free one.
  std::chrono::milliseconds accept_backoff = std::chrono::milliseconds(100);
  // Open connections at most; 0 sizes it from the process's descriptor limit.
  // Beyond it, the client that has waited longest without finishing its
  // request is dropped, never the newcomer.
  std::size_t max_connections = 0;
  // Runs on the listener thread before each reply is made; tests inject
  // handler faults through it.
  std::function<void(std::string_view target)> on_request;
};

// The overlay server's listener: 127.0.0.1 on a port the system picks, every
// connection read, answered and closed on one thread without blocking, within
// the connection budget. What a request gets is the handler's to say.
class ServerTransport {
 public:
  // The reply to one request head. `host` is the request's one Host header,
  // absent when it has none or several. Runs on the listener thread; a fault
  // it throws is answered 500 and ends that request only.
  using Handler =
      std::function<Reply(std::string_view method, std::string_view target, std::optional<std::string_view> host)>;

  // Binds the listening socket; nothing is accepted before `start`. A failure
  // to bind is an IoError.
  ServerTransport(Handler handler, ServerOptions options);
  ~ServerTransport();

  ServerTransport(const ServerTransport&) = delete;
  ServerTransport& operator=(const ServerTransport&) = delete;

  std::uint16_t port() const { return port_; }

  // Starts the listener thread; close() ends it.
  void start();

  // Stops accepting, closes the listener and every open connection, and waits
  // at most 1 s in all for the listener thread.
  void close();

 private:
  struct Network;

  std::uint16_t port_ = 0;
  std::shared_ptr<Network> network_;
};

}  // namespace velgora
