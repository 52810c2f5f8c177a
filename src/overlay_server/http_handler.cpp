#include "overlay_server/http_handler.hpp"

#include <chrono>
#include <ctime>

namespace velgora {

namespace {

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    default:
      return "Unknown";
  }
}

std::string http_date() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

std::shared_ptr<const std::string> shared_text(std::string_view text) {
  return std::make_shared<const std::string>(text);
}

}  // namespace

std::string reply_head(const Reply& reply) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason(reply.status)) + "\r\n";
  head += "Server: velgora-cards\r\n";
  head += "Date: " + http_date() + "\r\n";
  if (reply.handler) {
    head += "Content-Type: " + reply.content_type + "\r\n";
    head += "Cache-Control: no-store\r\n";
    head += "X-Content-Type-Options: nosniff\r\n";
    head += "Content-Security-Policy: " + std::string(CONTENT_SECURITY_POLICY) + "\r\n";
  } else if (!reply.content_type.empty()) {
    head += "Content-Type: " + reply.content_type + "\r\n";
  }
  head += "Content-Length: " + std::to_string(reply.body ? reply.body->size() : 0) + "\r\n";
  head += "Connection: close\r\n\r\n";
  return head;
}

std::string_view target_path(std::string_view target) {
  auto end = target.find_first_of("?#");
  return end == std::string_view::npos ? target : target.substr(0, end);
}

Reply json_error(int status) {
  static const auto BODY = shared_text("{}");
  return Reply{status, "application/json", BODY, true};
}

Reply not_implemented() {
  static const auto BODY = shared_text("");
  return Reply{501, "", BODY, false};
}

Reply bad_request() {
  static const auto BODY = shared_text("");
  return Reply{400, "", BODY, false};
}

Reply server_error() {
  static const auto BODY = shared_text("");
  return Reply{500, "", BODY, false};
}

}  // namespace velgora
