#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_util.hpp"
#include "overlay_server/http_handler.hpp"

namespace velgora {

// How the listener treats its clients. The defaults are the program's; tests
// shorten the times so that nothing waits seconds.
struct ServerOptions {
  // A client has this long to send its request (head and any body), and as
  // long again for the write of the reply, before its connection is dropped.
  std::chrono::milliseconds io_timeout = std::chrono::seconds(5);
  // The pause before accepting again when the process is out of descriptors
  // and no waiting client can be dropped to free one.
  std::chrono::milliseconds accept_backoff = std::chrono::milliseconds(100);
  // Open connections at most; 0 sizes it from the process's descriptor limit.
  // Beyond it, the client that has waited longest without finishing its
  // request is dropped, never the newcomer.
  std::size_t max_connections = 0;
  // Runs on the listener thread before each reply is made; tests inject
  // handler faults through it.
  std::function<void(std::string_view target)> on_request;
};

// Serves the registered designs and the current overlay state to the page in
// OBS, on 127.0.0.1 only, under a secret path made anew at every start.
class PublicServer {
 public:
  static constexpr std::size_t MAX_REVISIONS = 8;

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
  std::uint16_t port() const { return port_; }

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
  bool loaded() const { return loaded_.load(); }

  // Stops accepting, closes the listener and every open connection, and waits
  // at most 1 s in all for the listener thread.
  void close();

  // The reply to one request, without any socket: used by the listener.
  // `host` is the request's one Host header, absent when it has none or
  // several.
  Reply respond(std::string_view method, std::string_view target, std::optional<std::string_view> host);

  static OrderedJson initial_state();

 private:
  using Files = std::map<std::string, std::shared_ptr<const std::string>, std::less<>>;
  struct Network;

  std::string store_content(const std::string& revision, std::shared_ptr<Files> content);
  // Binds the listener and starts its thread; registration comes before.
  void listen();
  std::string store(const std::filesystem::path& assets, const std::string& revision,
                    const std::optional<std::vector<std::string>>& files);

  const std::string capability_;
  const ServerOptions options_;
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<const Files>, std::less<>> routes_;
  std::string revision_;
  std::shared_ptr<const OrderedJson> state_;
  // The state as the page receives it, written out once per publish rather
  // than once per request.
  std::shared_ptr<const std::string> state_bytes_;
  std::atomic<bool> loaded_{false};
  std::uint16_t port_ = 0;
  std::shared_ptr<Network> network_;
};

}  // namespace velgora
