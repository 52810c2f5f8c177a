#pragma once

#include <atomic>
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

// What the overlay server serves, apart from any socket: the secret path made
// anew at every start, the registered design revisions, the active one, the
// current overlay state, whether a design file has gone out, and the reply to
// one request head. The listener only carries requests to `respond` and its
// replies back, so every rule of what is answered lives here and runs without
// a socket.
class ServerContent {
 public:
  static constexpr std::size_t MAX_REVISIONS = 8;

  // Makes the capability; `revision` is the active revision from the start,
  // which the owner registers right after.
  explicit ServerContent(std::string revision);

  ServerContent(const ServerContent&) = delete;
  ServerContent& operator=(const ServerContent&) = delete;

  // The port the listener is bound to, set once before the listener accepts
  // anything; until then URLs name port 0.
  void set_port(std::uint16_t port) { port_ = port; }
  std::uint16_t port() const { return port_; }

  std::string url_for(const std::string& revision) const;
  std::string url() const;

  // Validates, reads and registers one design revision from a folder (the
  // four core files when `files` is absent); returns its URL.
  std::string register_design(const std::filesystem::path& assets, const std::string& revision,
                              const std::optional<std::vector<std::string>>& files);
  // The same from bytes already verified (a cached release), so what is
  // served is exactly what was checked.
  std::string register_files(const std::map<std::string, std::string>& files, const std::string& revision);

  // Switches to `revision` after `commit` succeeded, unless a design file has
  // already been served; the lock is held around `commit`.
  bool activate_before_load(const std::string& revision, const std::function<void()>& commit);
  void activate(const std::string& revision);

  void publish(OrderedJson state);
  std::shared_ptr<const OrderedJson> state() const;
  bool loaded() const { return loaded_.load(); }

  // The reply to one request. `host` is the request's one Host header,
  // absent when it has none or several.
  Reply respond(std::string_view method, std::string_view target, std::optional<std::string_view> host);

  static OrderedJson initial_state();

 private:
  using Files = std::map<std::string, std::shared_ptr<const std::string>, std::less<>>;

  std::string store_content(const std::string& revision, std::shared_ptr<Files> content);

  const std::string capability_;
  std::uint16_t port_ = 0;
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<const Files>, std::less<>> routes_;
  std::string revision_;
  std::shared_ptr<const OrderedJson> state_;
  // The state as the page receives it, written out once per publish rather
  // than once per request.
  std::shared_ptr<const std::string> state_bytes_;
  std::atomic<bool> loaded_{false};
};

}  // namespace velgora
