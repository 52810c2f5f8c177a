#include "common/curl_util.hpp"

#include <array>
#include <exception>

#include "common/errors.hpp"

namespace velgora::curl_util {

namespace {

// Verified TLS (peer and host name), redirects never followed, no signals,
// loopback never through a proxy; `ca_file` replaces the system's trust
// store when given (a test's throwaway authority).
void safe_options(CURL* h, const std::filesystem::path& ca_file) {
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.string().c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
}

// Bounds every step of one exchange on its own: the name lookup, connecting,
// the TLS handshake, sending the request, the wait for the first byte of the
// reply and each later wait for more. The bound restarts whenever the library
// records a step as done or a byte moves either way, so a slow but working
// link gets the whole bound for each step rather than one bound for all of
// them together. (The library's connect timeout is no substitute: it counts
// the lookup, the connect and the handshake against one budget.)
class StepWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StepWatch(std::chrono::milliseconds step) : step_(step), since_(Clock::now()) {}

  // Looks at the exchange's progress; true once a step has lasted the bound.
  bool expired(CURL* easy) {
    const auto now = Clock::now();
    const Marks marks = read(easy);
    if (marks != marks_) {
      marks_ = marks;
      since_ = now;
    } else if (now - since_ >= step_) {
      stalled_ = true;
    }
    return stalled_;
  }

  // True when the exchange ended because one step ran out of time.
  bool stalled() const { return stalled_; }

 private:
  // The library's clock for each step (0 until the step is done) and its
  // byte counters.
  using Marks = std::array<curl_off_t, 11>;

  static Marks read(CURL* easy) {
    Marks marks{};
    long header_bytes = 0;
    long request_bytes = 0;
    curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &marks[0]);
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &marks[1]);
    curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &marks[2]);
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &marks[3]);
#if LIBCURL_VERSION_NUM >= 0x080a00
    // The last byte of the request sent; older libraries only tell it by
    // the upload counter below.
    curl_easy_getinfo(easy, CURLINFO_POSTTRANSFER_TIME_T, &marks[4]);
#endif
    curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &marks[5]);
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &marks[6]);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &marks[7]);
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &header_bytes);
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_bytes);
    marks[8] = header_bytes;
    marks[9] = request_bytes;
    // The connect's own end: libraries before 8.x leave CONNECT_TIME at 0
    // until a TLS handshake is done too, so without the peer's port a slow
    // connect and a slow handshake would share one bound.
    long port = 0;
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
    marks[10] = port;
    return marks;
  }

  std::chrono::milliseconds step_;
  Clock::time_point since_;
  Marks marks_{};
  bool stalled_ = false;
};

// How often `perform` looks at its watch while nothing happens.
constexpr int WATCH_INTERVAL_MS = 50;

// curl_easy_perform with every step bounded by `watch`: the transfer runs on
// a private multi handle that wakes at least every WATCH_INTERVAL_MS, since
// the library calls its progress callback only about once a second while a
// connection is quiet, too coarse for a bound of a few seconds. A step that
// runs out ends the transfer with CURLE_OPERATION_TIMEDOUT and
// `watch.stalled()` set. The easy handle's own callbacks and timeouts work
// as under curl_easy_perform.
CURLcode perform(CURL* easy, StepWatch& watch) {
  MultiHandle multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    const CURLMcode performed = curl_multi_perform(multi.get(), &running);
    if (performed != CURLM_OK) {
      result = performed == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      result = CURLE_RECV_ERROR;
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
      }
      break;
    }
    if (watch.expired(easy)) {
      result = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    if (curl_multi_poll(multi.get(), nullptr, 0, WATCH_INTERVAL_MS, nullptr) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

// One exchange as the library's callbacks see it.
struct Exchange {
  const BoundedRequest& request;
  CURL* easy;
  BoundedReply& reply;
  // The Content-Length values of the head being read.
  std::vector<std::string> lengths;
  std::exception_ptr refusal;

  bool should_stop() {
    if (!reply.stopped && request.stop && request.stop()) reply.stopped = true;
    return reply.stopped;
  }

  ReplyHead head() const {
    ReplyHead head;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
    const char* type = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type);
    if (type != nullptr) head.content_type = type;
    const char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    if (url != nullptr) head.effective_url = url;
    head.content_lengths = lengths;
    return head;
  }

  // False when the caller refused the reply.
  bool check() {
    reply.head_checked = true;
    try {
      request.check_head(head());
      return true;
    } catch (...) {
      refusal = std::current_exception();
      return false;
    }
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t bytes = size * count;
  if (exchange->should_stop()) return 0;
  std::string line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty()) {
    // The end of a head. An interim 1xx head is followed by the real one.
    long status = 0;
    curl_easy_getinfo(exchange->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status <= 199) {
      exchange->lengths.clear();
      return bytes;
    }
    if (exchange->request.check_at_head_end && exchange->request.check_head && !exchange->check()) return 0;
    return bytes;
  }
  const auto colon = line.find(':');
  if (colon != std::string::npos && ascii_lower(line.substr(0, colon)) == "content-length") {
    std::string value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t");
    exchange->lengths.push_back(first == std::string::npos ? std::string() : value.substr(first, last - first + 1));
  }
  return bytes;
}

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t bytes = size * count;
  if (exchange->should_stop()) return 0;
  // Status and type are known once the body starts: a refused reply is
  // dropped before any of its body is kept.
  if (exchange->request.check_head && !exchange->reply.head_checked && !exchange->check()) return 0;
  // Never more than the limit is held; the piece that would pass it is refused.
  if (bytes > exchange->request.limit - exchange->reply.body.size()) {
    exchange->reply.too_large = true;
    return 0;
  }
  exchange->reply.body.append(data, bytes);
  return bytes;
}

// The stop test ends the exchange between reads and while waiting; each
// wait's own bound is the step watch's.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->should_stop() ? 1 : 0;
}

}  // namespace

BoundedReply bounded_request(const BoundedRequest& request) {
  init_once();
  HeaderList headers;
  for (const std::string& line : request.headers) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) throw IoError("cannot create an HTTP request");
    headers.release();
    headers.reset(next);
  }
  EasyHandle easy(curl_easy_init());
  if (!easy) throw IoError("cannot create an HTTP handle");
  CURL* h = easy.get();
  BoundedReply reply;
  Exchange exchange{request, h, reply, {}, {}};
  char reason[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
  if (request.post_body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.post_body->c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.post_body->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  safe_options(h, request.ca_file);
  // Each step gets its bound of its own through the watch below; the
  // library's low-speed check would average over a window instead. The
  // deadline bounds the whole exchange.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.deadline.count()));
  if (request.refuse_declared_above_limit) {
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.limit));
  }
  if (request.read_size > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, request.read_size);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &exchange);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, reason);

  StepWatch watch(request.step);
  reply.code = perform(h, watch);
  reply.stalled = watch.stalled();
  reply.reason = reason;
  if (exchange.refusal) std::rethrow_exception(exchange.refusal);
  reply.head = exchange.head();
  return reply;
}

}  // namespace velgora::curl_util
