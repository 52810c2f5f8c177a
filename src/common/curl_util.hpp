#pragma once

// What every libcurl user of the program shares: the one global set-up,
// owning handles, and the options that keep a request safe. Header-only, so
// `common` itself does not link libcurl; its users do.
#include <curl/curl.h>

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
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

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

}  // namespace velgora::curl_util
