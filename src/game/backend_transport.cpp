#include "game/backend_transport.hpp"

#include <curl/curl.h>

#include <chrono>
#include <memory>

#include "common/curl_util.hpp"
#include "common/errors.hpp"

namespace velgora {

namespace {

using curl_util::ascii_lower;
using curl_util::loopback_host;

// Plain http is allowed only where nothing leaves the machine.
void check_origin(const std::string& origin) {
  curl_util::UrlHandle url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, origin.c_str(), 0) != CURLUE_OK) {
    throw InvalidValue("invalid_backend_origin");
  }
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(url.get(), CURLUPART_HOST, &host, 0);
  const std::string s = scheme ? ascii_lower(scheme) : "";
  const std::string h = host ? ascii_lower(host) : "";
  curl_free(scheme);
  curl_free(host);
  if (!(s == "https" || (s == "http" && loopback_host(h)))) throw InvalidValue("invalid_backend_origin");
}

}  // namespace

BackendTransport::BackendTransport(std::string origin, std::string account, std::shared_ptr<CredentialStore> store,
                                   Timings timings, TokenRead read)
    : url_(std::move(origin)), account_(std::move(account)), store_(std::move(store)), timings_(timings) {
  while (!url_.empty() && url_.back() == '/') url_.pop_back();
  curl_util::init_once();
  check_origin(url_);
  if (read == TokenRead::at_once) load_token();
}

void BackendTransport::load_token() {
  if (token_loaded_) return;
  token_ = store_->read_token(account_);
  token_loaded_ = true;
}

Json BackendTransport::request(const std::string& path, const std::optional<Json>& body, bool authenticated) {
  curl_util::BoundedRequest exchange;
  exchange.headers.push_back("Content-Type: application/json");
  if (authenticated) {
    if (!token_ || token_->empty()) throw OperationFailed("device_not_paired");
    // A line break in a token would smuggle headers of its own.
    if (token_->find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      throw ParseError("device token holds a line break");
    }
    exchange.headers.push_back("Authorization: Bearer " + *token_);
  }
  // Only our own headers and the framing go out: no Accept, no Expect.
  exchange.headers.push_back("Accept:");
  exchange.headers.push_back("Expect:");

  exchange.url = url_ + path;
  if (body) exchange.post_body = dump_utf8(*body);
  exchange.ca_file = ca_file_;
  // Each step (connecting, the handshake, sending, the wait for the reply,
  // each read) gets the socket timeout of its own; the deadline bounds the
  // whole exchange.
  exchange.step = std::chrono::milliseconds(timings_.socket_timeout_ms);
  exchange.deadline = std::chrono::milliseconds(timings_.exchange_deadline_ms);
  // A reply that declares a length above the bound is refused at its head,
  // before any of its body is read; one without a length meets the bound
  // while it is read.
  exchange.limit = MAX_REPLY_BYTES;
  exchange.refuse_declared_above_limit = true;
  // Lets the owner end a request in flight.
  exchange.stop = [this] { return abort_ && abort_(); };

  const curl_util::BoundedReply reply = curl_util::bounded_request(exchange);
  if (reply.stalled) throw TimeoutError("game service request timed out");
  if (reply.stopped) throw Interrupted();
  if (reply.code == CURLE_OPERATION_TIMEDOUT) throw TimeoutError("game service request timed out");
  if (reply.too_large || reply.code == CURLE_FILESIZE_EXCEEDED) throw IoError("game service reply too large");
  if (reply.code != CURLE_OK) {
    throw IoError(std::string("game service request failed: ") + curl_easy_strerror(reply.code));
  }
  const long status = reply.head.status;
  if (status < 200 || status > 299) throw HttpStatusError(static_cast<int>(status));
  return parse_json(reply.body);
}

}  // namespace velgora
