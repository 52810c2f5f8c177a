#pragma once

// How the TLS fakes serve one connection: the client's hello may be held
// unanswered for a while first, so a test can make that one step of an
// exchange slow. Header-only, so the TLS material library needs no Asio.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <mutex>

namespace velgora::testing {

// Holds the hello for `delay` (read under `guard`; none when zero) through
// `wait`, which returns false when the fake stops meanwhile; then completes
// the handshake and hands the stream to `serve`.
template <class Wait, class Serve>
void serve_tls(boost::asio::ip::tcp::socket& socket, boost::asio::ssl::context& context, std::mutex& guard,
               const std::chrono::milliseconds& delay, Wait&& wait, Serve&& serve) {
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream(socket, context);
  std::chrono::milliseconds held;
  {
    std::lock_guard lock(guard);
    held = delay;
  }
  if (held.count() != 0 && !wait(held)) return;
  boost::system::error_code ec;
  stream.handshake(boost::asio::ssl::stream_base::server, ec);
  if (!ec) serve(stream);
}

}  // namespace velgora::testing
