/*
 * Answers HTTP requests from in-memory tables and can spoil the replies on purpose with delays,
 * trickled bodies, stalls or missing lengths. The listener hands a connection to serve, which adds
 * TLS if it was set up and runs serve_stream; that loop reads a request, asks handle for a Reply
 * and writes it in the manner the Reply asks for. handle records the request and lets
 * answer_locked choose the answer, scripts first. Connection threads and the test's setters share
 * the tables under mutex_, which is released before a delay or write, so a slow reply does not
 * hold up other connections.
 */
#include "fakes/game/fake_game_service.hpp"

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <atomic>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <sstream>

#include "common/digest.hpp"
#include "common/random.hpp"
// A Windows build (the window's tests under Wine) serves plain http only;
// TLS is the Linux build's, with OpenSSL.
#ifndef _WIN32
#include <boost/asio/ssl.hpp>

#include "fakes/tls/held_handshake.hpp"
#include "fakes/tls/throwaway_authority.hpp"
#endif

namespace velgora::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

const std::string STATE_PREFIX = "/v1/broadcast/games/";
const std::string STATE_SUFFIX = "/state";
const std::string COVER_PREFIX = "/assets/broadcast-covers/";

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char holds for bytes above 127.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Turns "%2F" into "/" and copies everything else unchanged, including "+" and an incomplete or
// non-hex escape such as "%4" or "%zz".
std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      // Skips the two hex digits; the loop's own increment passes the percent sign.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

FakeGameService::Reply json_reply(int status, const Json& body) {
  FakeGameService::Reply reply;
  reply.status = status;
  reply.body = dump_utf8(body);
  return reply;
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Returns the first match when a header is repeated. An absent header and one with an empty value
// look the same here; has_header tells them apart.
std::string RecordedHttpRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return {};
}

bool RecordedHttpRequest::has_header(const std::string& name) const {
  for (const auto& header : headers) {
    if (lower(header.first) == lower(name)) return true;
  }
  return false;
}

#ifdef _WIN32
// Empty, but it must be a complete type because tls_ is a unique_ptr to it. Here tls_ stays null,
// so origin gives http.
struct FakeGameService::Tls {};
#else
struct FakeGameService::Tls {
  asio::ssl::context context{asio::ssl::context::tls_server};
};
#endif

FakeGameService::FakeGameService() : listener_([this](tcp::socket& socket) { serve(socket); }) {}

// Defined here, where Tls is complete, as unique_ptr needs for deletion. Stopping comes before any
// member is destroyed, since connection handlers use the mutex and the tables through the captured
// this.
FakeGameService::~FakeGameService() { stop(); }

std::uint16_t FakeGameService::start(std::uint16_t port) {
  // A stopped service listens again with everything it held.
  port_ = listener_.listen(port, true);
  return port_;
}

void FakeGameService::stop() { listener_.stop(); }

std::uint16_t FakeGameService::start_tls(std::uint16_t port) {
#ifdef _WIN32
  (void)port;
  throw std::logic_error("the fake game service has no TLS in a Windows build");
#else
  // The context is filled before start, because a connection can arrive as soon as the port
  // listens and serve looks at tls_ without a lock. Nothing resets tls_, so a later plain start
  // still serves https, with the same certificate.
  const TlsMaterial material = make_tls_material();
  tls_ = std::make_unique<Tls>();
  tls_->context.use_certificate_chain(asio::buffer(material.certificate));
  tls_->context.use_private_key(asio::buffer(material.key), asio::ssl::context::pem);
  ca_pem_ = material.ca;
  return start(port);
#endif
}

std::string FakeGameService::origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeGameService::serve(tcp::socket& socket) {
#ifndef _WIN32
  if (tls_) {
    testing::serve_tls(
        socket, tls_->context, mutex_, handshake_delay_, [this](auto held) { return listener_.pause(held); },
        [this](auto& stream) { serve_stream(stream); });
  } else {
    serve_stream(socket);
  }
#else
  serve_stream(socket);
#endif
  // The client may already be gone, so an error here is of no interest. For a close-delimited
  // reply this shutdown is also what marks the end of the body.
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

template <class Stream>
void FakeGameService::serve_stream(Stream& stream) {
  // Lives outside the loop because a read may take in bytes of the following request; a fresh
  // buffer per request would lose them.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    boost::system::error_code ec;
    http::read(stream, buffer, request, ec);
    if (ec) break;
    RecordedHttpRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    for (const auto& field : request) {
      recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    recorded.body = request.body();
    Reply reply = handle(recorded);
    // The delay runs after handle has released mutex_. When pause returns false the wait was cut
    // short, and the connection ends without a reply.
    if (reply.delay.count() > 0 && !listener_.pause(reply.delay)) break;
    // This branch comes first and ends the connection, so chunked, trickle and stall_after have no
    // effect on a close-delimited reply.
    if (reply.close_delimited) {
      // Written by hand: the library would add a length of its own.
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                         std::string(http::obsolete_reason(static_cast<http::status>(reply.status))) +
                         "\r\nContent-Type: " + reply.content_type + "\r\n";
      for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
      head += "Connection: close\r\n\r\n";
      asio::write(stream, asio::buffer(head), ec);
      if (!ec) asio::write(stream, asio::buffer(reply.body), ec);
      break;
    }
    // The number 11 stands for HTTP/1.1. set replaces a field of the same name, so a Content-Type
    // among the reply's headers wins over content_type, and of two headers with one name the last
    // remains.
    http::response<http::string_body> response(static_cast<http::status>(reply.status), 11);
    response.set(http::field::content_type, reply.content_type);
    for (const auto& [name, value] : reply.headers) response.set(name, value);
    response.body() = reply.body;
    response.keep_alive(request.keep_alive());
    if (reply.chunked) {
      response.chunked(true);
    } else {
      // Computes Content-Length from the body, so it has to follow the assignment of body().
      response.prepare_payload();
    }
    if (reply.trickle.count() > 0 || reply.stall_after) {
      // The head at once, then the body a byte at a time, each well inside any
      // per-read timeout: only a bound on the whole exchange ends the wait.
      // A stall sends part of the body and then nothing at all.
      std::ostringstream serialised;
      serialised << response;
      const std::string text = serialised.str();
      // The first blank line ends the head. With a head of 90 bytes, a body of 50 and stall_after
      // 10, body_at is 90 and body_end is 100 out of 140. For a chunked reply the count includes
      // the chunk framing, because it is taken on the serialised text.
      const std::size_t body_at = text.find("\r\n\r\n") + 4;
      const std::size_t body_end =
          reply.stall_after ? std::min(text.size(), body_at + *reply.stall_after) : text.size();
      if (reply.trickle.count() == 0) {
        asio::write(stream, asio::buffer(text.data(), body_end), ec);
      } else {
        asio::write(stream, asio::buffer(text.data(), body_at), ec);
        for (std::size_t i = body_at; !ec && i < body_end; ++i) {
          if (!listener_.pause(reply.trickle)) break;
          asio::write(stream, asio::buffer(&text[i], 1), ec);
        }
      }
      if (!ec && reply.stall_after) {
        // Silent until the client gives up or the service stops; either ends
        // this read.
        char byte = 0;
        stream.read_some(asio::buffer(&byte, 1), ec);
      }
      // A trickled or stalled reply is the last on its connection, even if the client asked to
      // keep it alive.
      break;
    }
    http::write(stream, response, ec);
    if (ec || !request.keep_alive()) break;
  }
}

// Notifying under the lock is fine: a waiter in wait_for resumes once the lock is free, so by then
// the answer's changes to the tables are done, though the reply may not be written yet. The
// service-wide delay and trickle fill in where the reply has zero, so a script cannot ask for none
// while they are set.
FakeGameService::Reply FakeGameService::handle(const RecordedHttpRequest& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  changed_.notify_all();
  Reply reply = answer_locked(request);
  if (reply.delay.count() == 0) reply.delay = delay_;
  if (reply.trickle.count() == 0) reply.trickle = trickle_;
  return reply;
}

// The caller must hold mutex_; it is not recursive, so nothing called from here may lock it again.
FakeGameService::Reply FakeGameService::answer_locked(const RecordedHttpRequest& request) {
  // The first matching script in order of addition wins. With a 500 scripted once and then a 503
  // twice, requests one to three get 500, 503, 503 and the fourth gets the normal answer. A
  // negative count never falls, so that script hides later ones for the same method and path.
  for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
    if (it->method != request.method || it->path != request.target) continue;
    // Filled by position, so the order must follow the fields of Reply. The copy is made before
    // the erase below, which destroys the script.
    Reply reply{it->reply.status,      it->reply.body,    it->reply.content_type,
                it->reply.headers,     it->reply.delay,   it->reply.trickle,
                it->reply.stall_after, it->reply.chunked, it->reply.close_delimited};
    if (it->times > 0 && --it->times == 0) scripts_.erase(it);
    return reply;
  }

  if (request.method == "POST" && request.target == "/v1/broadcast/pairings") {
    std::string code;
    // Queued codes do not advance the counter: after one queued code the next pairing still gets
    // 100001.
    if (!codes_.empty()) {
      code = codes_.front();
      codes_.pop_front();
    } else {
      code = std::to_string(next_code_++);
    }
    const std::string id = "pairing-" + std::to_string(next_pairing_++);
    Pairing pairing{code, "poll-" + sha(id + code).substr(0, 16), false, nullptr, {}, std::chrono::steady_clock::now()};
    pairings_[id] = pairing;
    return json_reply(200, Json{{"code", code}, {"pairingId", id}, {"pollToken", pairing.poll_token}});
  }

  if (request.method == "POST" && request.target == "/v1/broadcast/pairings/poll") {
    Json body;
    try {
      body = parse_json(request.body);
    } catch (const std::exception&) {
      return json_reply(400, Json{{"error", "malformed"}});
    }
    auto id = body.find("pairingId");
    auto poll = body.find("pollToken");
    if (!body.is_object() || id == body.end() || !id->is_string() || poll == body.end()) {
      return json_reply(400, Json{{"error", "malformed"}});
    }
    auto found = pairings_.find(id->get<std::string>());
    // An unknown id and a wrong token give the same 404. A pollToken that is not a string simply
    // compares unequal and ends here too.
    if (found == pairings_.end() || *poll != found->second.poll_token) {
      return json_reply(404, Json{{"error", "pairing_not_found"}});
    }
    Pairing& pairing = found->second;
    // A standing approval takes effect at poll time, which is how it reaches pairings created
    // after it was set. Once approved, a pairing keeps its game and token, so repeated polls give
    // the same answer even after hold_pairings.
    if (!pairing.approved && approval_) {
      pairing.approved = true;
      pairing.game_id = approval_->first;
      pairing.device_token = approval_->second;
      // State requests carry the game id as text in the path, so a numeric id 42 is stored as
      // "42", while the poll reply keeps its JSON type.
      tokens_[pairing.device_token] =
          pairing.game_id.is_string() ? pairing.game_id.get<std::string>() : dump_utf8(pairing.game_id);
    }
    if (!pairing.approved) return json_reply(200, Json{{"approved", false}});
    return json_reply(200,
                      Json{{"approved", true}, {"deviceToken", pairing.device_token}, {"gameId", pairing.game_id}});
  }

  const std::string& target = request.target;
  // The size test demands a non-empty game id. Without it "/v1/broadcast/games/state" would pass,
  // as prefix and suffix share a slash, and the length 25 - 20 - 6 would wrap below zero. A target
  // with a query string does not end in the suffix and falls through.
  if (request.method == "GET" && target.rfind(STATE_PREFIX, 0) == 0 &&
      target.size() > STATE_PREFIX.size() + STATE_SUFFIX.size() &&
      target.compare(target.size() - STATE_SUFFIX.size(), STATE_SUFFIX.size(), STATE_SUFFIX) == 0) {
    const std::string game =
        percent_decode(target.substr(STATE_PREFIX.size(), target.size() - STATE_PREFIX.size() - STATE_SUFFIX.size()));
    const std::string authorization = request.header("Authorization");
    if (authorization.rfind("Bearer ", 0) != 0) return json_reply(401, Json{{"error", "unauthorized"}});
    const std::string token = authorization.substr(7);
    // Checked before the grants, so a revoked token gets its chosen status even if it was never
    // allowed or belongs to another game.
    if (auto revoked = revoked_.find(token); revoked != revoked_.end()) {
      return json_reply(revoked->second, Json{{"error", "revoked"}});
    }
    auto allowed = tokens_.find(token);
    if (allowed == tokens_.end()) return json_reply(401, Json{{"error", "unauthorized"}});
    if (allowed->second != game) return json_reply(403, Json{{"error", "forbidden"}});
    auto document = documents_.find(game);
    if (document == documents_.end()) return json_reply(404, Json{{"error", "game_not_found"}});
    // Works on a copy, so the time stamps do not alter the stored document.
    Json body = document->second.first;
    if (document->second.second) {
      body["serverNowMs"] = wall_ms();
      body["acceptedAtMs"] = wall_ms();
    }
    return json_reply(200, body);
  }

  if (request.method == "GET" && target.rfind(COVER_PREFIX, 0) == 0) {
    auto cover = covers_.find(target);
    // An unknown cover is not refused yet: the lookup in files_ below can still serve a published
    // path under the same prefix.
    if (cover != covers_.end()) {
      Reply reply;
      reply.body = cover->second;
      reply.content_type = "image/jpeg";
      return reply;
    }
  }
  if (request.method == "GET") {
    auto file = files_.find(target);
    if (file != files_.end()) {
      Reply reply;
      reply.body = file->second.first;
      reply.content_type = file->second.second;
      return reply;
    }
  }
  return json_reply(404, Json{{"error", "not_found"}});
}

void FakeGameService::queue_code(std::string code) {
  std::lock_guard lock(mutex_);
  codes_.push_back(std::move(code));
}

void FakeGameService::approve_pairings(Json game_id, std::string device_token) {
  std::lock_guard lock(mutex_);
  approval_ = std::make_pair(std::move(game_id), std::move(device_token));
}

// Grants at once instead of at the next poll and leaves approval_ alone. For pairings created at
// 0, 5 and 10 seconds, a limit of 5 grants the first two and returns 2. They share one device
// token, so the arguments are copied in the loop, not moved.
std::size_t FakeGameService::approve_pairings_created_by(std::chrono::steady_clock::time_point created_by, Json game_id,
                                                         std::string device_token) {
  std::lock_guard lock(mutex_);
  std::size_t granted = 0;
  for (auto& [id, pairing] : pairings_) {
    if (pairing.approved || pairing.created > created_by) continue;
    pairing.approved = true;
    pairing.game_id = game_id;
    pairing.device_token = device_token;
    tokens_[device_token] = game_id.is_string() ? game_id.get<std::string>() : dump_utf8(game_id);
    ++granted;
  }
  return granted;
}

void FakeGameService::hold_pairings() {
  std::lock_guard lock(mutex_);
  approval_.reset();
}

// The id counter is not reset, so a new pairing cannot take the id of a forgotten one.
void FakeGameService::forget_pairings() {
  std::lock_guard lock(mutex_);
  pairings_.clear();
}

void FakeGameService::set_document(const std::string& game_id, Json document, bool stamp_times) {
  std::lock_guard lock(mutex_);
  documents_[game_id] = {std::move(document), stamp_times};
}

void FakeGameService::allow_token(const std::string& token, const std::string& game_id) {
  std::lock_guard lock(mutex_);
  tokens_[token] = game_id;
  // Lifts an earlier revocation, which would otherwise win over the new grant.
  revoked_.erase(token);
}

void FakeGameService::revoke_token(const std::string& token, int status) {
  std::lock_guard lock(mutex_);
  revoked_[token] = status;
}

std::string FakeGameService::add_cover(const std::string& bytes) {
  std::lock_guard lock(mutex_);
  // The random part gives the same bytes a new path on each call.
  std::string path = COVER_PREFIX + uuid4() + "/" + sha(bytes) + ".jpg";
  covers_[path] = bytes;
  return path;
}

void FakeGameService::publish(const std::string& path, std::string bytes, std::string content_type) {
  std::lock_guard lock(mutex_);
  files_[path] = {std::move(bytes), std::move(content_type)};
}

void FakeGameService::script(const std::string& method, const std::string& path, ScriptedReply reply, int times) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(Script{method, path, std::move(reply), times});
}

void FakeGameService::unscript(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  // Removes all matches, those with an endless count included.
  std::erase_if(scripts_, [&](const Script& s) { return s.method == method && s.path == path; });
}

void FakeGameService::set_trickle(std::chrono::milliseconds interval) {
  std::lock_guard lock(mutex_);
  trickle_ = interval;
}

// Read when a request is handled, so a reply already waiting keeps its old delay.
void FakeGameService::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

void FakeGameService::set_handshake_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  handshake_delay_ = delay;
}

std::vector<RecordedHttpRequest> FakeGameService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeGameService::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& request : requests_) {
    if (request.method == method && request.target == path) ++n;
  }
  return n;
}

void FakeGameService::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

bool FakeGameService::wait_for(const std::string& method, const std::string& path, std::size_t at_least,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    // Counts here instead of calling count, which would lock mutex_ a second time and deadlock.
    // Requests recorded before the call count too, so it may return at once; clear_requests starts
    // the tally afresh.
    std::size_t n = 0;
    for (const auto& request : requests_) {
      if (request.method == method && request.target == path) ++n;
    }
    return n >= at_least;
  });
}

}  // namespace velgora::testing
