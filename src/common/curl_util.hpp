#pragma once

// What every libcurl user of the program shares: the one global set-up,
// owning handles, and the options that keep a request safe. Header-only, so
// `common` itself does not link libcurl; its users do.
#include <curl/curl.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace velgora::curl_util {

inline void init_once() {
  struct Global {
    Global() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  };
  static Global once;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// Lower case for ASCII letters only, whatever the locale.
inline std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The hosts (lower case, IPv6 in brackets) where plain http is allowed,
// since nothing leaves the machine.
inline bool loopback_host(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// Verified TLS (peer and host name), redirects never followed, no signals,
// loopback never through a proxy; `ca_file` replaces the system's trust
// store when given (a test's throwaway authority).
inline void safe_options(CURL* h, const std::filesystem::path& ca_file) {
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
inline constexpr int WATCH_INTERVAL_MS = 50;

// curl_easy_perform with every step bounded by `watch`: the transfer runs on
// a private multi handle that wakes at least every WATCH_INTERVAL_MS, since
// the library calls its progress callback only about once a second while a
// connection is quiet, too coarse for a bound of a few seconds. A step that
// runs out ends the transfer with CURLE_OPERATION_TIMEDOUT and
// `watch.stalled()` set. The easy handle's own callbacks and timeouts work
// as under curl_easy_perform.
inline CURLcode perform(CURL* easy, StepWatch& watch) {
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

}  // namespace velgora::curl_util
