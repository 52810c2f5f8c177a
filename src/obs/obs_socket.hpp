#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/errors.hpp"

namespace velgora {

// OBS ended the connection (or it broke) while we waited for a message.
class ObsConnectionClosed : public IoError {
 public:
  using IoError::IoError;
};

// One WebSocket connection to ws://127.0.0.1:<port>/ carrying text messages,
// with a real timeout on every blocking call. Not thread-safe: the adapter's
// lock serialises its use.
class ObsSocket {
 public:
  // Connects and completes the WebSocket handshake within `timeout`; the
  // loopback address is dialled directly, so no proxy is ever involved.
  // IoError when refused or late.
  static std::unique_ptr<ObsSocket> open(int port, std::chrono::milliseconds timeout);
  ~ObsSocket();

  ObsSocket(const ObsSocket&) = delete;
  ObsSocket& operator=(const ObsSocket&) = delete;

  void send(const std::string& text, std::chrono::milliseconds timeout);

  // The next text message. A read that runs out of time is left pending (and
  // TimeoutError raised), so the connection survives and a message that
  // arrives later is returned by the next call. ObsConnectionClosed when the
  // peer closed or the connection broke.
  std::string receive(std::chrono::milliseconds timeout);

  // The closing handshake, waiting at most `timeout`; never fails.
  void close(std::chrono::milliseconds timeout) noexcept;

 private:
  struct Impl;
  explicit ObsSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velgora
