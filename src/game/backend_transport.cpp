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
  using Clock = std::chrono::steady_clock;
  std::string reply;
  bool too_large = false;
  bool idle_too_long = false;
  const std::function<bool()>* abort = nullptr;
  std::chrono::milliseconds idle_limit{0};
  Clock::time_point last_progress = Clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t bytes = size * count;
  if (exchange->reply.size() + bytes > BackendTransport::MAX_REPLY_BYTES) {
    exchange->too_large = true;
    return 0;
  }
  exchange->reply.append(data, bytes);
  exchange->last_progress = Exchange::Clock::now();
  return bytes;
}

// Header bytes count as progress too; the library's counters see only the body.
size_t on_header(char*, size_t size, size_t count, void* user) {
  static_cast<Exchange*>(user)->last_progress = Exchange::Clock::now();
  return size * count;
}

// Every wait (connecting, sending, waiting for the reply, each read) is cut
// after three seconds without a byte moving. The library's own low-speed check
// averages over a window, so a small upload would stretch that wait.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* exchange = static_cast<Exchange*>(user);
  if (*exchange->abort && (*exchange->abort)()) return 1;
  const auto now = Exchange::Clock::now();
  if (down != exchange->last_down || up != exchange->last_up) {
    exchange->last_down = down;
    exchange->last_up = up;
    exchange->last_progress = now;
  } else if (now - exchange->last_progress >= exchange->idle_limit) {
    exchange->idle_too_long = true;
    return 1;
  }
  return 0;
}

}  // namespace

BackendTransport::BackendTransport(std::string origin, std::string account, std::shared_ptr<CredentialStore> store,
                                   Timings timings)
    : url_(std::move(origin)), account_(std::move(account)), store_(std::move(store)), timings_(timings) {
  while (!url_.empty() && url_.back() == '/') url_.pop_back();
  curl_util::init_once();
  check_origin(url_);
  token_ = store_->read_token(account_);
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
  exchange.idle_limit = std::chrono::milliseconds(timings_.socket_timeout_ms);

  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_util::safe_options(h, {});
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timings_.socket_timeout_ms);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timings_.exchange_deadline_ms);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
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

  const CURLcode code = curl_easy_perform(h);
  if (exchange.idle_too_long) throw TimeoutError("game service request timed out");
  if (code == CURLE_ABORTED_BY_CALLBACK) throw Interrupted();
  if (code == CURLE_OPERATION_TIMEDOUT) throw TimeoutError("game service request timed out");
  if (exchange.too_large) throw IoError("game service reply too large");
  if (code != CURLE_OK) throw IoError(std::string("game service request failed: ") + curl_easy_strerror(code));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) throw HttpStatusError(static_cast<int>(status));
  return parse_json(exchange.reply);
}

}  // namespace velgora
