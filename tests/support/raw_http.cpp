/*
 * Sends request text over a plain loopback socket and returns the reply split into status, headers
 * and body, with nothing decoded. http_get builds on http_request, which builds the request text
 * and passes it to raw_exchange. Each exchange runs its own io_context on the calling thread, so
 * calls share no state. The server closing the connection marks the end of a reply, not
 * Content-Length, so requests should ask for a close.
 */
#include "support/raw_http.hpp"

#include <boost/asio.hpp>

#include <array>
#include <functional>
#include <stdexcept>

namespace velgora::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The name must match in case as well; the first of several equal headers wins, and an absent
// header gives the same empty string as an empty one.
std::string RawReply::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

std::vector<std::string> RawReply::header_names() const {
  std::vector<std::string> names;
  for (const auto& header : headers) names.push_back(header.first);
  return names;
}

RawReply raw_exchange(std::uint16_t port, const std::string& request, std::chrono::milliseconds timeout) {
  asio::io_context context;
  tcp::socket socket(context);
  std::string received;
  bool failed = false;
  std::string failure;
  std::array<char, 65536> chunk{};
  // Queues itself again after each chunk. The handlers refer to the locals here and run only
  // inside run_for below.
  std::function<void()> read_more = [&] {
    socket.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
      received.append(chunk.data(), n);
      if (!ec)
        read_more();
      else if (ec != asio::error::eof && ec != asio::error::connection_reset) {
        failed = true;
        failure = ec.message();
      }
    });
  };
  socket.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), [&](boost::system::error_code ec) {
    if (ec) {
      failed = true;
      failure = ec.message();
      return;
    }
    asio::async_write(socket, asio::buffer(request), [&](boost::system::error_code wec, std::size_t) {
      if (wec) {
        failed = true;
        failure = wec.message();
      }
    });
    // Reading starts without waiting for the write to end, so an early reply is collected too.
    read_more();
  });
  context.run_for(timeout);
  // Still having work after run_for means the time ran out, even if a whole reply came but the
  // connection stayed open.
  if (!context.stopped()) throw std::runtime_error("no complete reply within the timeout");
  // An error counts only when no bytes came; otherwise what arrived is parsed.
  if (failed && received.empty()) throw std::runtime_error("exchange failed: " + failure);

  RawReply reply;
  auto head_end = received.find("\r\n\r\n");
  if (head_end == std::string::npos) throw std::runtime_error("reply without a head: " + received);
  std::string head = received.substr(0, head_end);
  reply.body = received.substr(head_end + 4);
  auto line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // "HTTP/1.1 200 OK" gives 200: the three characters after the first space.
  reply.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    auto end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(at, end - at);
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    reply.headers.emplace_back(line.substr(0, colon), value);
    at = end + 2;
  }
  return reply;
}

RawReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::string& body) {
  // The overlay server answers only its own address.
  std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  // A POST states its length even when that is 0.
  if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  return raw_exchange(port, request);
}

RawReply http_get(std::uint16_t port, const std::string& target) { return http_request(port, "GET", target); }

std::pair<std::uint16_t, std::string> split_local_url(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) throw std::runtime_error("not a loopback URL: " + url);
  auto slash = url.find('/', prefix.size());
  return {static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size(), slash - prefix.size()))), url.substr(slash)};
}

}  // namespace velgora::testing
