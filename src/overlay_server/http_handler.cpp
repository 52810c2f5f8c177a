/*
 * Turns a Reply into the bytes that precede its body, and builds the fixed refusal replies.
 * reply_head() takes the reason phrase and the date from the helpers above it and the length from
 * the body itself, so the two can't disagree. Each refusal body is a function static shared by all
 * replies from that function, so making one copies no body text.
 */
#include "overlay_server/http_handler.hpp"

#include <chrono>
#include <ctime>

namespace velgora {

namespace {

// A status without a case still gets a complete status line: 302 would go out as "302 Unknown".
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

// Formatted once a second per thread: every reply carries it.
const std::string& http_date() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // Each thread has its own buffer, so no lock is needed. The returned reference stays valid, but
  // a later call on the same thread may change its text, so reply_head() copies it at once.
  thread_local std::time_t formatted_at = -1;
  thread_local std::string formatted;
  if (now == formatted_at) return formatted;
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  formatted = text;
  formatted_at = now;
  return formatted;
}

std::shared_ptr<const std::string> shared_text(std::string_view text) {
  return std::make_shared<const std::string>(text);
}

}  // namespace

std::string reply_head(const Reply& reply) {
  std::string head;
  head.reserve(512);
  head.append("HTTP/1.1 ").append(std::to_string(reply.status)).append(" ").append(reason(reply.status));
  head.append("\r\nDate: ").append(http_date()).append("\r\n");
  if (reply.handler) {
    head.append("Content-Type: ").append(reply.content_type).append("\r\n");
    head.append("Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n");
    head.append("Content-Security-Policy: ").append(CONTENT_SECURITY_POLICY).append("\r\n");
    // No other site may embed a reply, and no address leaves with a link.
    head.append("Cross-Origin-Resource-Policy: same-origin\r\nReferrer-Policy: no-referrer\r\n");
  } else if (!reply.content_type.empty()) {
    head.append("Content-Type: ").append(reply.content_type).append("\r\n");
  }
  // A null body is announced as length 0.
  head.append("Content-Length: ").append(std::to_string(reply.body ? reply.body->size() : 0));
  head.append("\r\nConnection: close\r\n\r\n");
  return head;
}

std::string_view target_path(std::string_view target) {
  // Whichever mark comes first ends the path: "/a?x#y" and "/a#y?x" both give "/a". The result is
  // a view into the caller's text and must not outlive it.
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
