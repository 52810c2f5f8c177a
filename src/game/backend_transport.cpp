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

struct Exchange {
  std::string reply;
  bool too_large = false;
  const std::function<bool()>* abort = nullptr;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t bytes = size * count;
  if (exchange->reply.size() + bytes > BackendTransport::MAX_REPLY_BYTES) {
    exchange->too_large = true;
    return 0;
  }
  exchange->reply.append(data, bytes);
  return bytes;
}

// Lets the owner end a request in flight.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* exchange = static_cast<Exchange*>(user);
  return *exchange->abort && (*exchange->abort)() ? 1 : 0;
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
  curl_util::HeaderList headers;
  auto add = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) throw IoError("out of memory");
    headers.release();
    headers.reset(next);
  };
  add("Content-Type: application/json");
  if (authenticated) {
    if (!token_ || token_->empty()) throw OperationFailed("device_not_paired");
    // A line break in a token would smuggle headers of its own.
    if (token_->find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      throw ParseError("device token holds a line break");
    }
    add("Authorization: Bearer " + *token_);
  }
  // Only our own headers and the framing go out: no Accept, no Expect.
  add("Accept:");
  add("Expect:");

  curl_util::EasyHandle easy(curl_easy_init());
  if (!easy) throw IoError("cannot create an HTTP handle");
  CURL* h = easy.get();
  const std::string target = url_ + path;
  const std::string text = body ? dump_utf8(*body) : std::string();
  Exchange exchange;
  exchange.abort = &abort_;

  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_util::safe_options(h, ca_file_);
  // Each step (connecting, the handshake, sending, the wait for the reply,
  // each read) gets the socket timeout of its own through the watch below;
  // the library's low-speed check would average over a window instead. The
  // deadline bounds the whole exchange.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timings_.exchange_deadline_ms);
  // A reply that declares a length above the bound is refused at its head,
  // before any of its body is read; one without a length meets `on_data`.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_REPLY_BYTES));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &exchange);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  curl_util::StepWatch watch{std::chrono::milliseconds(timings_.socket_timeout_ms)};
  const CURLcode code = curl_util::perform(h, watch);
  if (watch.stalled()) throw TimeoutError("game service request timed out");
  if (code == CURLE_ABORTED_BY_CALLBACK) throw Interrupted();
  if (code == CURLE_OPERATION_TIMEDOUT) throw TimeoutError("game service request timed out");
  if (exchange.too_large || code == CURLE_FILESIZE_EXCEEDED) throw IoError("game service reply too large");
  if (code != CURLE_OK) throw IoError(std::string("game service request failed: ") + curl_easy_strerror(code));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) throw HttpStatusError(static_cast<int>(status));
  return parse_json(exchange.reply);
}

}  // namespace velgora
