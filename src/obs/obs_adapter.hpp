#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/json_util.hpp"
#include "obs/obs_protocol.hpp"

namespace velgora {

class ObsSocket;

// Waiting times of the OBS connection; tests shorten them.
struct ObsTimings {
  std::chrono::milliseconds connect{3000};  // opening the connection
  std::chrono::milliseconds receive{3000};  // each single receive
  std::chrono::milliseconds answer{3000};   // from a request to its answer
  std::chrono::milliseconds close{1000};    // the closing handshake
};

// The base canvas of a GetVideoSettings answer, as the members to write into
// a source's settings. OBS 31 and later answer with null sizes while their
// video is not yet running; nothing is ever sized from those, so anything
// but two positive whole numbers is an unexpected answer (ParseError).
std::pair<Json, Json> base_canvas(const Json& video);

// The program's only connection to OBS (obs-websocket 5), and the one owned
// cards Browser Source with its identity file.
class ObsAdapter {
 public:
  // Request types `request` lets through: the cards, reading and layout.
  static const std::set<std::string, std::less<>> ALLOWED;
  // Request types `control_request` lets through, when OBS also advertises them.
  static const std::set<std::string, std::less<>> CONTROL_ALLOWED;

  static constexpr const char* IDENTITY_FILE = "obs-source.json";
  static constexpr const char* INPUT_KIND = "browser_source";
  static constexpr const char* OWNER_KEY = "velgoraGraphicsOwner";

  // Reads or creates the identity in `root`; writes it (atomically, flushed)
  // only when its bytes differ from the file's. A damaged identity (not JSON,
  // not an object, `inputName` or `owner` missing, not a text or empty) is a
  // ParseError and the file stays as it is.
  ObsAdapter(std::filesystem::path root, std::string renderer_url, std::function<bool()> can_refresh = {});
  ObsAdapter(std::filesystem::path root, std::string renderer_url, std::function<bool()> can_refresh,
             ObsTimings timings);
  ~ObsAdapter();  // closes

  ObsAdapter(const ObsAdapter&) = delete;
  ObsAdapter& operator=(const ObsAdapter&) = delete;

  // Closes any previous connection, connects, authenticates, checks what OBS
  // offers and returns the scene names in OBS's order.
  std::vector<std::string> connect(int port, const std::string& password);
  Json request(const std::string& kind, const Json& fields = Json::object());
  Json control_request(const std::string& kind, const Json& fields = Json::object());
  // Closes the connection (closing handshake bounded to 1 s) and forgets the
  // prepared item. Never fails.
  void close();

  // Creates or re-verifies the owned source in `scene`; returns whether its
  // scene item is visible.
  bool prepare(const std::string& scene);
  // Shows or hides the prepared item and confirms it by reading it back.
  void show(bool enabled);
  // Swaps the page address of the prepared source, confirming nothing else
  // changed; rolls the address back on failure.
  void replace_renderer(const std::string& old_url, const std::string& new_url);

  std::string renderer_url() const;
  void set_renderer_url(std::string url);
  std::optional<Json> prepared() const;
  // Socket presence; never waits for the lock.
  bool connected() const;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& identity_path() const { return identity_path_; }
  const Json& identity() const { return identity_; }
  const std::string& input_name() const { return input_name_; }
  // The owner marker; never empty.
  const std::string& owner() const { return owner_; }
  std::set<std::string> available() const;
  std::vector<std::string> scenes() const;
  // The lock every exchange holds; callers that need several requests without
  // another thread's in between hold it across them.
  std::recursive_mutex& lock() const { return lock_; }

  // A light exchange that tells whether OBS still answers, made only when no
  // other exchange holds the lock (one that does finds out by itself); every
  // wait of it is bounded by `wait`. Never fails: a loss is only recorded.
  void probe(std::chrono::milliseconds wait);
  // An exchange has waited longer than `silence` for its answer: OBS went
  // silent; recorded as a loss.
  void check_silence(std::chrono::milliseconds silence);
  // Whether the connection in force was found lost (closed, reset or silent).
  // Cleared by the next successful connect.
  bool lost() const { return lost_.load(); }
  // How many successful connects followed a lost connection: each one is
  // an OBS that may have started again and forgotten what it showed.
  std::uint64_t restarts() const { return restarts_.load(); }
  // Called once for each connection found lost, on the thread that found it,
  // outside no lock in particular: it must only hand the news on.
  void set_on_lost(std::function<void()> on_lost);

 private:
  Json _request(const std::string& kind, const Json& fields);
  Json exchange(const std::string& kind, const Json& fields, std::chrono::milliseconds receive,
                std::chrono::milliseconds answer);
  void mark_lost() noexcept;
  void drop_connection() noexcept;
  std::string receive_message();
  void set_prepared(std::optional<Json> value);
  std::vector<Json> items_of(const std::string& scene, const std::string& name);
  bool item_enabled(const Json& item);
  bool any_enabled(const std::string& scene, const std::vector<Json>& items);
  // Whether our source is visible in `chosen` (whose items of ours are given)
  // or in any other scene.
  bool visible_anywhere(const std::string& chosen, const std::vector<Json>& chosen_items);
  // Whether a GetInputSettings reply is of our kind and carries our marker.
  bool ours(const Json& reply) const;
  void check_prepared_item(const Json& prepared, const char* failure);

  const std::filesystem::path root_;
  const std::filesystem::path identity_path_;
  Json identity_;
  std::string input_name_;
  std::string owner_;
  const std::function<bool()> can_refresh_;
  const ObsTimings timings_;

  mutable std::recursive_mutex lock_;
  std::unique_ptr<ObsSocket> socket_;  // written under lock_
  std::atomic<bool> has_socket_{false};
  std::set<std::string> available_;
  std::vector<std::string> scenes_;
  std::atomic<bool> connecting_{false};  // connect reports its own failures
  std::atomic<bool> lost_{false};
  std::atomic<std::uint64_t> restarts_{0};
  // Steady-clock milliseconds at which the exchange now waiting for its
  // answer was sent; 0 when none waits.
  std::atomic<std::int64_t> waiting_since_{0};
  std::function<void()> on_lost_;  // under state_lock_

  // Small state readable without waiting for an exchange.
  mutable std::mutex state_lock_;
  std::string renderer_url_;
  std::optional<Json> prepared_;
};

}  // namespace velgora
