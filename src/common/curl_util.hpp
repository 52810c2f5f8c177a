#pragma once

// What every libcurl user of the program shares: the one global set-up,
// owning handles, and the one bounded request through which the game
// service, cover images and design releases are fetched.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// A reply's head as far as it is known: when the head check runs, or after
// the exchange.
struct ReplyHead {
  long status = 0;
  // The Content-Type value as sent, absent without one.
  std::optional<std::string> content_type;
  // Where the reply came from; absent when the library cannot tell.
  std::optional<std::string> effective_url;
  // Every Content-Length value since the last interim (1xx) head, trimmed,
  // in order; what several mean is the caller's to say.
  std::vector<std::string> content_lengths;
};

// One bounded exchange: GET `url`, or POST `post_body` when there is one.
// TLS is verified (against `ca_file` when given, else the system's store),
// redirects are never followed, loopback never goes through a proxy.
struct BoundedRequest {
  std::string url;
  // Whole header lines; "Name:" takes away one the library would add.
  std::vector<std::string> headers;
  // The schemes the request may use, in the library's form.
  std::string protocols = "http,https";
  std::optional<std::string> post_body;
  std::filesystem::path ca_file;
  // Each step on its own (name lookup, connecting, the TLS handshake,
  // sending, the wait for the head and every later wait for bytes).
  std::chrono::milliseconds step{3000};
  // The whole exchange, the head included.
  std::chrono::milliseconds deadline{5000};
  // The most body bytes kept; the piece that would pass it ends the exchange.
  std::uintmax_t limit = 0;
  // Also refuse a reply whose declared length passes `limit`, at its head,
  // before any of its body arrives.
  bool refuse_declared_above_limit = false;
  // The largest piece one read hands over; 0 for the library's own.
  long read_size = 0;
  // Asked before each piece of the head and the body and while waiting; true
  // ends the exchange. Empty: never.
  std::function<bool()> stop;
  // Decides on the reply before any of its body is kept, by throwing; what it
  // throws ends the exchange and comes out of bounded_request as it was. It runs
  // before the first piece of body, and also at the end of every head but an
  // interim (1xx) one when `check_at_head_end` is set. A reply without a body
  // may end without it having run (`head_checked`).
  std::function<void(const ReplyHead&)> check_head;
  bool check_at_head_end = false;
};

// How a bounded exchange ended: the library's result and what ended it. The
// caller names the failures in its own terms and its own order.
struct BoundedReply {
  CURLcode code = CURLE_OK;
  // The library's own words on a failure, possibly empty.
  std::string reason;
  // `stop` said so.
  bool stopped = false;
  // One step outlasted `step` (code is then CURLE_OPERATION_TIMEDOUT).
  bool stalled = false;
  // The body would have passed `limit`.
  bool too_large = false;
  bool head_checked = false;
  ReplyHead head;
  std::string body;
};

// Runs one bounded exchange on the calling thread. Throws only what
// `check_head` throws, and IoError when no handle can be made; every other
// end is in the reply.
BoundedReply bounded_request(const BoundedRequest& request);

}  // namespace velgora::curl_util
