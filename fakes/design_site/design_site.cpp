/*
 * Answers HTTP or HTTPS requests on a loopback port from a table of prepared replies, and can
 * delay, drip, cut short or mislabel them to try a client's limits. The start call settles the
 * scheme, then the listener hands each connection to serve, which adds TLS if it was set up. From
 * there one request is read, recorded and looked up by its target, and the reply is written out.
 * One mutex guards the table, the request record and the handshake delay, so they can be changed
 * while the site runs. Waits go through the listener's pause, and a false result abandons the
 * answer.
 */
#include "fakes/design_site/design_site.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <fstream>

#include "common/random.hpp"
#include "fakes/tls/held_handshake.hpp"
#include "fakes/tls/throwaway_authority.hpp"

namespace velgora::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// tolower is undefined for negative values, hence the cast through unsigned char.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Splits the body into chunks of up to 4096 bytes, each led by its size in hex. A body of 5000
// bytes becomes chunks headed "1000" and "388" (904), then the closing zero chunk; an empty body
// is the closing chunk alone.
std::string chunk_encode(const std::string& body) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += 4096) {
    const std::size_t size = std::min<std::size_t>(4096, body.size() - at);
    std::string length;
    for (std::size_t n = size; n > 0; n /= 16) length.insert(length.begin(), hex[n % 16]);
    out += length + "\r\n" + body.substr(at, size) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

}  // namespace

// Names compare without regard to case, as HTTP requires, and the first match wins. An absent
// header gives nullopt, which differs from one sent with an empty value.
std::optional<std::string> SiteRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return std::nullopt;
}

// Whether this object exists is what makes the site speak TLS; serve and origin both go by it.
struct DesignSite::Tls {
  asio::ssl::context context{asio::ssl::context::tls_server};
};

DesignSite::DesignSite() : listener_([this](tcp::socket& socket) { serve(socket); }) {
  // The trusted authority exists whatever certificate the site presents, so
  // a client can be given it before the site starts.
  ca_file_ = std::filesystem::temp_directory_path() / ("velgora-design-site-" + uuid4() + ".pem");
}

DesignSite::~DesignSite() {
  // Stopped first, because the connection handler uses this object's members.
  stop();
  std::error_code ignored;
  std::filesystem::remove(ca_file_, ignored);
}

std::uint16_t DesignSite::start_tls(Certificate certificate) {
  const TlsMaterial trusted = make_tls_material();
  TlsMaterial presented = trusted;
  // The file still gets the first authority while the site presents a certificate from a second
  // one, so the client can't build a chain to what it trusts.
  if (certificate == Certificate::untrusted) presented = make_tls_material();
  if (certificate == Certificate::other_name) {
    // Issued by the trusted authority, but for a name the client never asks for.
    const TlsMaterial other = make_tls_material("DNS:design.invalid");
    presented = other;
    {
      // The file takes the authority that came with this certificate, so the chain holds and the
      // name is what the client must reject.
      std::ofstream out(ca_file_, std::ios::binary | std::ios::trunc);
      out << other.ca;
    }
  } else {
    std::ofstream out(ca_file_, std::ios::binary | std::ios::trunc);
    out << trusted.ca;
  }
  // Set up before listening, or an early connection would be served as plain HTTP.
  tls_ = std::make_unique<Tls>();
  tls_->context.use_certificate_chain(asio::buffer(presented.certificate));
  tls_->context.use_private_key(asio::buffer(presented.key), asio::ssl::context::pem);
  return listen();
}

std::uint16_t DesignSite::start_plain() { return listen(); }

std::uint16_t DesignSite::listen() {
  // Port 0 lets the system pick a free port, so several sites can run side by side; origin is
  // meaningful once this has returned.
  port_ = listener_.listen(0);
  return port_;
}

void DesignSite::stop() { listener_.stop(); }

std::string DesignSite::origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void DesignSite::publish(const Json& manifest, const std::string& archive,
                         const std::optional<std::string>& signature) {
  SiteReply document;
  document.body = manifest.dump();
  document.content_type = "application/json";
  SiteReply zip;
  zip.body = archive;
  zip.content_type = "application/zip";
  // The replies go in under one lock, so no request can meet a new manifest beside the old
  // signature.
  std::lock_guard lock(mutex_);
  replies_[MANIFEST_PATH] = std::move(document);
  // The key is the manifest's bundle url word for word, so it must have the form in which the
  // client sends its request target.
  replies_[manifest.at("bundle").at("url").get<std::string>()] = std::move(zip);
  const std::string signature_path = std::string(MANIFEST_PATH) + ".sig";
  if (signature) {
    SiteReply sig;
    sig.body = *signature;
    sig.content_type = "text/plain";
    replies_[signature_path] = std::move(sig);
  } else {
    // Without this, a signature from an earlier publish would still be served beside an unsigned
    // manifest.
    replies_.erase(signature_path);
  }
}

void DesignSite::put(const std::string& path, SiteReply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

void DesignSite::remove(const std::string& path) {
  std::lock_guard lock(mutex_);
  replies_.erase(path);
}

void DesignSite::set_handshake_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  handshake_delay_ = delay;
}

std::vector<SiteRequest> DesignSite::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void DesignSite::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void DesignSite::serve(tcp::socket& socket) {
  if (tls_) {
    testing::serve_tls(
        socket, tls_->context, mutex_, handshake_delay_, [this](auto held) { return listener_.pause(held); },
        [this](auto& stream) { serve_stream(stream); });
  } else {
    serve_stream(socket);
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

// One request per connection: every answer closes it, so a fault never
// leaves a half-read reply for the next request.
template <class Stream>
void DesignSite::serve_stream(Stream& stream) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  boost::system::error_code ec;
  http::read(stream, buffer, request, ec);
  if (ec) return;
  SiteRequest recorded;
  recorded.method = std::string(request.method_string());
  recorded.target = std::string(request.target());
  for (const auto& field : request) {
    recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  // The reply is copied out so that a slow answer runs without the lock, and put or remove can go
  // on meanwhile.
  SiteReply reply;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(recorded);
    // The whole target must match, query included: a reply put at "/a" is not found for "/a?x=1".
    const auto found = replies_.find(recorded.target);
    if (found != replies_.end()) {
      reply = found->second;
    } else {
      reply.status = 404;
      reply.body = "not found";
      reply.content_type = "text/plain";
    }
  }
  answer(stream, reply, recorded.method == "HEAD");
}

template <class Stream>
void DesignSite::answer(Stream& stream, const SiteReply& reply, bool head_only) {
  boost::system::error_code ec;
  if (reply.head_delay.count() > 0 && !listener_.pause(reply.head_delay)) return;
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  std::string rest = "Content-Type: " + reply.content_type + "\r\n";
  for (const auto& [name, value] : reply.headers) rest += name + ": " + value + "\r\n";
  // Chunked framing leaves out any length. Otherwise an unset content_length sends the true size,
  // an empty one sends no length header, and other text goes out as given, even if it disagrees
  // with the body.
  if (reply.chunked) {
    rest += "Transfer-Encoding: chunked\r\n";
  } else if (!reply.content_length) {
    rest += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  } else if (!reply.content_length->empty()) {
    rest += "Content-Length: " + *reply.content_length + "\r\n";
  }
  rest += "Connection: close\r\n\r\n";

  if (reply.header_drip.count() > 0) {
    // The head a line at a time, each line well inside any per-read bound.
    asio::write(stream, asio::buffer(head), ec);
    // The padding sits between the status line and the real headers, so the head stays incomplete
    // for about header_lines times header_drip: 5 lines at 200 ms hold it open for a second.
    for (int i = 0; !ec && i < reply.header_lines; ++i) {
      if (!listener_.pause(reply.header_drip)) return;
      const std::string line = "X-Padding-" + std::to_string(i) + ": 1\r\n";
      asio::write(stream, asio::buffer(line), ec);
    }
    if (!ec) asio::write(stream, asio::buffer(rest), ec);
  } else {
    asio::write(stream, asio::buffer(head + rest), ec);
  }
  // HEAD gets the same headers as GET, with the length of the body it leaves out.
  if (ec || head_only) return;

  const std::string body = reply.chunked ? chunk_encode(reply.body) : reply.body;
  // stall_after counts bytes as sent, chunk framing included. With a 5000-byte chunked body, 10
  // means the 6 bytes of "1000" and its line end plus 4 bytes of content.
  const std::size_t end = reply.stall_after ? std::min(body.size(), *reply.stall_after) : body.size();
  if (reply.drip.count() > 0) {
    // Each piece follows a pause, the first too; 10 bytes at 4 a time go as 4, 4 and 2. drip_bytes
    // must be above zero, or the loop never advances.
    for (std::size_t at = 0; !ec && at < end; at += reply.drip_bytes) {
      if (!listener_.pause(reply.drip)) return;
      asio::write(stream, asio::buffer(body.data() + at, std::min(reply.drip_bytes, end - at)), ec);
    }
  } else {
    asio::write(stream, asio::buffer(body.data(), end), ec);
  }
  // With close_after_stall the connection ends here and the client sees a body cut short; without
  // it the client is left waiting on an open connection.
  if (!ec && reply.stall_after && !reply.close_after_stall) {
    // Silent until the client gives up or the site stops; either ends this read.
    char byte = 0;
    stream.read_some(asio::buffer(&byte, 1), ec);
  }
}

}  // namespace velgora::testing
