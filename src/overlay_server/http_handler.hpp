#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velgora {

// One reply of the overlay server, before framing: the content makes it, the
// listener frames and writes it. `handler` replies carry the fixed security
// headers; the server's own refusals (501, 400) do not.
struct Reply {
  int status = 200;
  std::string content_type;
  std::shared_ptr<const std::string> body;
  bool handler = true;
};

inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' https:; object-src 'none'; frame-ancestors 'none'";

// The status line and headers of a reply, ending with the blank line. The
// connection always ends after the reply.
std::string reply_head(const Reply& reply);

// The path component of a request target: query and fragment dropped,
// nothing decoded or resolved.
std::string_view target_path(std::string_view target);

Reply json_error(int status);
Reply not_implemented();
Reply bad_request();
// The server's own answer when making a reply failed.
Reply server_error();

}  // namespace velgora
