/*
 * Puts blocking calls with time limits over an asynchronous WebSocket to the local machine. The
 * io_context has no thread of its own: a call starts an operation and run_until drives the context
 * until its handler has fired or time is up, so progress happens only inside calls. A read that
 * outlasts its receive stays pending for a later one. Once `broken` is set, send and receive fail
 * at once.
 */
#include "obs/obs_socket.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>

namespace velgora {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct ObsSocket::Impl {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
  bool reading = false;                          // an asynchronous read is outstanding
  std::optional<beast::error_code> read_result;  // its outcome, once it completed
  std::optional<beast::error_code> broken;       // the stream failed for good

  // Runs the context until `done` holds or `timeout` passes; true when done.
  template <class Done>
  bool run_until(Done done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      // A context that ran out of work counts as stopped, and run_one_for would then return at
      // once without this restart.
      ioc.restart();
      ioc.run_one_for(deadline - now);
    }
    return true;
  }

  // Drops the socket and lets every pending handler finish with an error.
  void abort() noexcept {
    beast::error_code ignored;
    // Closing cancels the pending operations, but their handlers must still run. Some hold
    // references to locals of the calling function, so they are run here before it returns.
    ws.next_layer().close(ignored);
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(200));
  }

  void start_read() {
    // The stream permits one outstanding read at a time, which `reading` records. The handler
    // captures `this`, so Impl has to stay at its address.
    reading = true;
    read_result.reset();
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      reading = false;
      read_result = ec;
    });
  }
};

ObsSocket::ObsSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ObsSocket::~ObsSocket() {
  // No closing handshake takes place here; that is left to close.
  if (impl_) impl_->abort();
}

std::unique_ptr<ObsSocket> ObsSocket::open(int port, std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The cast relies on the range check in ObsAdapter::connect: 65536 would turn into 0.
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));

  std::optional<beast::error_code> connected;
  impl->ws.next_layer().async_connect(endpoint, [&](beast::error_code ec) { connected = ec; });
  if (!impl->run_until([&] { return connected.has_value(); }, timeout)) {
    impl->abort();
    throw TimeoutError("OBS connection timed out");
  }
  if (*connected) {
    impl->abort();
    throw IoError("OBS connection failed: " + connected->message());
  }

  impl->ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "velgora-cards"); }));
  std::optional<beast::error_code> shaken;
  impl->ws.async_handshake("127.0.0.1:" + std::to_string(port), "/", [&](beast::error_code ec) { shaken = ec; });
  // Both steps share one timeout: if connecting took 1200 of 3000 ms, 1800 remain for the
  // handshake. A negative rest is raised to 0.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (!impl->run_until([&] { return shaken.has_value(); }, std::max(left, std::chrono::milliseconds(0)))) {
    impl->abort();
    throw TimeoutError("OBS handshake timed out");
  }
  if (*shaken) {
    impl->abort();
    throw IoError("OBS handshake failed: " + shaken->message());
  }
  impl->ws.text(true);
  return std::unique_ptr<ObsSocket>(new ObsSocket(std::move(impl)));
}

void ObsSocket::send(const std::string& text, std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  if (s.broken) throw ObsConnectionClosed("OBS connection is closed: " + s.broken->message());
  std::optional<beast::error_code> written;
  // net::buffer does not copy, so `text` must stay alive until the write has ended.
  s.ws.async_write(net::buffer(text), [&](beast::error_code ec, std::size_t) { written = ec; });
  if (!s.run_until([&] { return written.has_value(); }, timeout)) {
    // A write cut short leaves the stream unusable; the connection is lost.
    s.broken = net::error::timed_out;
    s.abort();
    throw TimeoutError("OBS send timed out");
  }
  if (*written) {
    s.broken = *written;
    throw ObsConnectionClosed("OBS send failed: " + written->message());
  }
}

std::string ObsSocket::receive(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  if (s.broken) throw ObsConnectionClosed("OBS connection is closed: " + s.broken->message());
  // A read may have completed while send was driving the context. Its stored result is used first,
  // since starting another read would discard it.
  if (!s.reading && !s.read_result) s.start_read();
  if (!s.run_until([&] { return s.read_result.has_value(); }, timeout)) {
    // The read stays outstanding, so a timeout here loses no message and does not mark the stream
    // broken.
    throw TimeoutError("no message from OBS in time");
  }
  const beast::error_code ec = *s.read_result;
  s.read_result.reset();
  if (ec) {
    s.broken = ec;
    throw ObsConnectionClosed("OBS connection ended: " + ec.message());
  }
  std::string text = beast::buffers_to_string(s.buffer.data());
  // Reads append to the buffer; without this the next text would begin with the old one.
  s.buffer.consume(s.buffer.size());
  return text;
}

void ObsSocket::close(std::chrono::milliseconds timeout) noexcept {
  Impl& s = *impl_;
  std::optional<beast::error_code> closed;
  try {
    // A broken stream gets no closing handshake, as waiting for one would only use up the timeout.
    if (!s.broken) {
      s.ws.async_close(websocket::close_code::normal, [&closed](beast::error_code ec) { closed = ec; });
      // OBS's close frame is read by a pending read, or by close itself.
      s.run_until([&] { return closed.has_value(); }, timeout);
    }
  } catch (...) {
  }
  s.broken = net::error::not_connected;
  s.abort();  // completes every handler while `closed` still exists
}

}  // namespace velgora
