#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_util.hpp"
#include "overlay_server/http_handler.hpp"
#include "overlay_server/server_content.hpp"
#include "overlay_server/server_transport.hpp"

namespace velgora {

// Serves the registered designs and the current overlay state to the page in
// OBS, on 127.0.0.1 only, under a secret path made anew at every start: what
// is served (ServerContent) behind a listener of its own (ServerTransport).
class PublicServer {
 public:
  static constexpr std::size_t MAX_REVISIONS = ServerContent::MAX_REVISIONS;

  // Registers the design in `assets` under `revision` (the four core files
  // when `files` is absent), then listens. Registration failures come before
  // any socket exists.
  explicit PublicServer(const std::filesystem::path& assets, std::string revision = "bundled",
                        std::optional<std::vector<std::string>> files = std::nullopt, ServerOptions options = {});
  // Registers a design from bytes already verified (a cached release) under
  // `revision`, with register_files' rules, then listens.
  PublicServer(const std::map<std::string, std::string>& files, std::string revision, ServerOptions options = {});
  ~PublicServer();

  PublicServer(const PublicServer&) = delete;
  PublicServer& operator=(const PublicServer&) = delete;

  std::string url_for(const std::string& revision) const;
  std::string url() const;
  std::uint16_t port() const { return content_->port(); }

  // Validates, reads and registers one design revision; returns its URL.
  std::string register_design(const std::filesystem::path& assets, const std::string& revision,
                              const std::optional<std::vector<std::string>>& files);

  // Registers a design from bytes already verified (a cached release), so
  // what is served is exactly what was checked; the same rules as above.
  std::string register_files(const std::map<std::string, std::string>& files, const std::string& revision);

  // Switches to `revision` after `commit` succeeded, unless a design file has
  // already been served; the lock is held around `commit`.
  bool activate_before_load(const std::string& revision, const std::function<void()>& commit);
  void activate(const std::string& revision);

  void publish(OrderedJson state);
  std::shared_ptr<const OrderedJson> state() const;
  bool loaded() const { return content_->loaded(); }

  // Stops accepting, closes the listener and every open connection, and waits
  // at most 1 s in all for the listener thread.
  void close();

  // The reply to one request, without any socket: what the listener sends.
  // `host` is the request's one Host header, absent when it has none or
  // several.
  Reply respond(std::string_view method, std::string_view target, std::optional<std::string_view> host);

  static OrderedJson initial_state();

 private:
  // Shared with the listener's handler, which a listener thread that close
  // gave up waiting for may still hold.
  std::shared_ptr<ServerContent> content_;
  std::unique_ptr<ServerTransport> transport_;
};

}  // namespace velgora
