// The overlay server's handling of a request head: the bytes go through the
// same HTTP parser type and head limit as a connection's, then to the
// server's own `respond` and `reply_head`. What one server serves is made
// once per process on the built-in design, without a listener: no input
// touches a socket. A "/@/" at the start of the target stands for the
// server's secret path, and a Host of "@" for the server's own address, so
// inputs reach the routes behind them. `respond` raises nothing the listener
// expects: any exception escaping is a finding.

#include <boost/beast/http.hpp>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "overlay_server/http_handler.hpp"
#include "overlay_server/server_content.hpp"

using namespace velgora;
namespace http = boost::beast::http;

namespace {

constexpr std::size_t MAX_HEAD = 16384;

ServerContent& server() {
  static const std::unique_ptr<ServerContent> instance = [] {
    auto content = std::make_unique<ServerContent>("bundled");
    content->register_design(VELGORA_BUILTIN_DESIGN, "bundled", std::nullopt);
    // Any port will do: nothing listens on it.
    content->set_port(47123);
    return content;
  }();
  return *instance;
}

// "/<capability>/" of the server.
const std::string& secret_prefix() {
  static const std::string prefix = [] {
    const std::string url = server().url();
    const auto start = url.find('/', std::string("http://").size());
    return url.substr(start, url.find('/', start + 1) - start + 1);
  }();
  return prefix;
}

// A head ends with one blank line, every line with CR LF, nothing of the
// request reaches it, and its length is the body's.
void check_reply(const Reply& reply) {
  const std::string head = reply_head(reply);
  FUZZ_CHECK(head.rfind("HTTP/1.1 " + std::to_string(reply.status) + " ", 0) == 0);
  FUZZ_CHECK(head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0);
  FUZZ_CHECK(head.find("\r\n\r\n") == head.size() - 4);
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r') FUZZ_CHECK(i + 1 < head.size() && head[i + 1] == '\n');
    if (head[i] == '\n') FUZZ_CHECK(i > 0 && head[i - 1] == '\r');
  }
  const std::size_t length = reply.body ? reply.body->size() : 0;
  FUZZ_CHECK(head.find("Content-Length: " + std::to_string(length) + "\r\n") != std::string::npos);
  const int status = reply.status;
  FUZZ_CHECK(status == 200 || status == 403 || status == 404 || status == 405 || status == 501);
  if (status != 200) FUZZ_CHECK(!reply.body || reply.body->size() <= 2);
}

const std::string& own_host() {
  static const std::string host = "127.0.0.1:" + std::to_string(server().port());
  return host;
}

Reply respond(std::string_view method, std::string_view target, std::optional<std::string_view> host) {
  std::string expanded(target);
  if (expanded.rfind("/@/", 0) == 0) expanded = secret_prefix() + expanded.substr(3);
  if (host == "@") host = own_host();
  const Reply reply = server().respond(method, expanded, host);
  // Nothing but the program's own address is ever answered beyond 403.
  if (host != own_host()) FUZZ_CHECK(reply.status == 403);
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);

  http::request_parser<http::buffer_body> parser;
  parser.header_limit(MAX_HEAD);
  boost::beast::error_code error;
  std::size_t used = 0;
  while (used < bytes.size() && !parser.is_header_done()) {
    const std::size_t taken = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), error);
    if (error == http::error::need_more) break;
    if (error) break;
    used += taken;
    if (taken == 0) break;
  }
  if (parser.is_header_done()) {
    const auto& request = parser.get();
    const auto method = request.method_string();
    const auto target = request.target();
    std::optional<std::string_view> host;
    const auto hosts = request.equal_range(http::field::host);
    if (hosts.first != hosts.second && std::next(hosts.first) == hosts.second) {
      host = std::string_view(hosts.first->value().data(), hosts.first->value().size());
    }
    check_reply(
        respond(std::string_view(method.data(), method.size()), std::string_view(target.data(), target.size()), host));
  }

  // Straight to respond with the first line's words, as a parser that lets
  // more through would hand them on.
  const auto line = bytes.substr(0, bytes.find("\r\n"));
  const auto space = line.find(' ');
  if (space != std::string_view::npos) {
    const auto rest = line.substr(space + 1);
    check_reply(respond(line.substr(0, space), rest.substr(0, rest.find(' ')), "@"));
  }
  return 0;
}
