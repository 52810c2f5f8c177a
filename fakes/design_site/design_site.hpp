#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json_util.hpp"
#include "fakes/listener/loopback_listener.hpp"

namespace velgora::testing {

// A request as the site received it; header names keep the sender's spelling.
struct SiteRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the header named `name` (any letter case), if present.
  std::optional<std::string> header(const std::string& name) const;
};

// What the site answers for one path. The default is a plain 200 with the
// body and its length.
struct SiteReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Location", "..."}
  // Silence between reading the request and the first byte of the head.
  std::chrono::milliseconds head_delay{0};
  // Replaces the announced Content-Length ("" sends none).
  std::optional<std::string> content_length;
  // The body as chunks, no length announced.
  bool chunked = false;
  // The head line by line, this many padding lines, one per `header_drip`.
  std::chrono::milliseconds header_drip{0};
  int header_lines = 0;
  // The body a piece at a time, one per `drip`.
  std::chrono::milliseconds drip{0};
  std::size_t drip_bytes = 1;
  // Only this many body bytes, then silence with the connection open until
  // the client leaves or the site stops...
  std::optional<std::size_t> stall_after;
  // ...or, with this set, the connection closed instead.
  bool close_after_stall = false;
};

// The design publication site on 127.0.0.1 with a free port, over TLS with a
// throwaway authority (or plain http when asked). It publishes a manifest at
// /broadcast/design/current.json and archives under /broadcast/design/;
// any path can be given a scripted reply to inject a fault. Every request is
// recorded. One thread per connection; stop() cuts connections and waits short.
class DesignSite {
 public:
  // The certificate the site presents: issued for 127.0.0.1 by the authority
  // in ca_file(), by another authority nobody trusts, or for another name.
  enum class Certificate { trusted, untrusted, other_name };

  static constexpr const char* MANIFEST_PATH = "/broadcast/design/current.json";

  DesignSite();
  ~DesignSite();
  DesignSite(const DesignSite&) = delete;
  DesignSite& operator=(const DesignSite&) = delete;

  std::uint16_t start_tls(Certificate certificate = Certificate::trusted);
  std::uint16_t start_plain();
  void stop();
  // "https://127.0.0.1:<port>", or http after start_plain.
  std::string origin() const;
  // The PEM file of the authority that issued the trusted certificate.
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // Publishes a release: the manifest at MANIFEST_PATH, the archive at the
  // manifest's bundle url and, when given, the signature at MANIFEST_PATH
  // followed by ".sig" (without one, that address answers 404).
  void publish(const Json& manifest, const std::string& archive,
               const std::optional<std::string>& signature = std::nullopt);
  // Answers `path` (the request target) with `reply` from now on.
  void put(const std::string& path, SiteReply reply);
  void remove(const std::string& path);
  // Every new connection waits this long before it answers the client's TLS
  // handshake (0 for none).
  void set_handshake_delay(std::chrono::milliseconds delay);

  std::vector<SiteRequest> requests() const;
  void clear_requests();

 private:
  struct Tls;
  std::uint16_t listen();
  void serve(boost::asio::ip::tcp::socket& socket);
  template <class Stream>
  void serve_stream(Stream& stream);
  template <class Stream>
  void answer(Stream& stream, const SiteReply& reply, bool head_only);

  std::unique_ptr<Tls> tls_;
  std::filesystem::path ca_file_;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::chrono::milliseconds handshake_delay_{0};
  std::map<std::string, SiteReply> replies_;
  std::vector<SiteRequest> requests_;
  // Last: it stops first, while what its connections use is still there.
  LoopbackListener listener_;
};

}  // namespace velgora::testing
