#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velgora::testing {

// A reply as read off the wire: headers in the order they came.
struct RawReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(const std::string& name) const;
  std::vector<std::string> header_names() const;
};

// Sends `request` bytes to 127.0.0.1:`port` and reads until the server closes,
// all within `timeout`; throws std::runtime_error otherwise.
RawReply raw_exchange(std::uint16_t port, const std::string& request,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A GET of `target` in HTTP/1.1 with Connection: close.
RawReply http_get(std::uint16_t port, const std::string& target);
RawReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::string& body = "");

// Splits an "http://127.0.0.1:PORT/path?query" URL into port and target.
std::pair<std::uint16_t, std::string> split_local_url(const std::string& url);

}  // namespace velgora::testing
