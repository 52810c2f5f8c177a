#pragma once

#include <atomic>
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

// Serves the registered designs and the current overlay state to the page in
// OBS, on 127.0.0.1 only, under a secret path made anew at every start.
class PublicServer {
 public:
  // Every reply beyond this many open connections is refused by closing.
  static constexpr int MAX_CONNECTIONS = 64;
  // A client has this long to send its request head, and as long again per
  // write of the reply, before its connection is dropped.
  static constexpr int IO_TIMEOUT_SECONDS = 5;
  static constexpr std::size_t MAX_REVISIONS = 8;

  // Registers the design in `assets` under `revision` (the four core files
  // when `files` is absent), then listens. Registration failures come before
  // any socket exists.
  explicit PublicServer(const std::filesystem::path& assets, std::string revision = "bundled",
                        std::optional<std::vector<std::string>> files = std::nullopt);
  ~PublicServer();

  PublicServer(const PublicServer&) = delete;
  PublicServer& operator=(const PublicServer&) = delete;

  std::string url_for(const std::string& revision) const;
  std::string url() const;
  std::uint16_t port() const { return port_; }

  // Validates, reads and registers one design revision; returns its URL.
  std::string register_design(const std::filesystem::path& assets, const std::string& revision,
                              const std::optional<std::vector<std::string>>& files);

  // Switches to `revision` after `commit` succeeded, unless a design file has
  // already been served; the lock is held around `commit`.
  bool activate_before_load(const std::string& revision, const std::function<void()>& commit);
  void activate(const std::string& revision);

  void publish(OrderedJson state);
  std::shared_ptr<const OrderedJson> state() const;
  bool loaded() const { return loaded_.load(); }

  // Stops accepting, closes the listener and waits at most 1 s for its thread.
  void close();

  // The reply to one request, without any socket: used by the listener.
  Reply respond(std::string_view method, std::string_view target);

  static OrderedJson initial_state();

 private:
  using Files = std::map<std::string, std::shared_ptr<const std::string>, std::less<>>;
  struct Network;

  std::string store(const std::filesystem::path& assets, const std::string& revision,
                    const std::optional<std::vector<std::string>>& files);

  const std::string capability_;
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<const Files>, std::less<>> routes_;
  std::string revision_;
  std::shared_ptr<const OrderedJson> state_;
  std::atomic<bool> loaded_{false};
  std::uint16_t port_ = 0;
  std::shared_ptr<Network> network_;
};

}  // namespace velgora
