#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velgora::controls {

struct ArtworkCacheState;

// How long the download worker waits for what. Tests shorten them.
struct ArtworkCacheTimings {
  // Each step on its own: connecting, the TLS handshake, sending, and every
  // wait for the next bytes of a reply.
  std::chrono::milliseconds socket_timeout{3000};
  // The whole download: a service that trickles a byte now and then would
  // otherwise hold the single worker for ever. 8 MiB in 60 s still leaves
  // room for a slow line.
  std::chrono::milliseconds download_deadline{60000};
  // A digest whose attempt failed is not tried again for this long.
  std::chrono::milliseconds back_off{15000};
  // The worker's longest sleep between looks at the wanted image.
  std::chrono::milliseconds longest_wait{1000};
};

// Fetches the club's night picture, a public cover image of the game service
// named by the SHA-256 of its bytes, checks it and keeps it as
// `artwork-cache/<digest>.jpg` under the storage root. One download thread,
// started on the first acceptable request; no credentials, no OBS.
class ArtworkCache {
 public:
  using Timings = ArtworkCacheTimings;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Receives "artwork-cached" or "artwork-cache-unavailable" and the digest,
  // on the download thread, never after `close` has returned.
  using Journal = std::function<void(const std::string& event, const std::string& hash)>;

  struct Options {
    Timings timings;
    // The monotonic clock of the back-off; the steady clock when empty.
    Clock clock;
    // Trust anchors in PEM for TLS instead of the platform's store (a test's
    // throwaway authority); empty for the platform's store.
    std::filesystem::path ca_file;
  };

  // The largest image accepted.
  static constexpr std::uintmax_t LIMIT = 8388608;
  // At most this many images in the folder; nothing is ever evicted.
  static constexpr std::size_t BUDGET = 100;
  static constexpr const char* THREAD_NAME = "broadcast-artwork-cache";

  // Creates `artwork-cache` under `root` (which must exist); starts no thread.
  // `backend` is the game service origin; trailing "/" are dropped.
  ArtworkCache(const std::filesystem::path& root, std::string backend, Journal journal, Options options);
  ArtworkCache(const std::filesystem::path& root, std::string backend, Journal journal);
  // Closes; never waits for a download.
  ~ArtworkCache();
  ArtworkCache(const ArtworkCache&) = delete;
  ArtworkCache& operator=(const ArtworkCache&) = delete;

  // Makes `url` the wanted image (an unacceptable or absent one clears the
  // slot) and answers its digest when that image was verified during this
  // run, else nothing. Never waits for the network.
  std::optional<std::string> request(const std::optional<std::string>& url);

  // Stops the worker and aborts a download in progress; returns at once. The
  // worker ends on its own shortly after and never calls the journal again.
  void close();

  // The digest that an acceptable cover image URL names: same scheme and
  // authority as `backend` (exactly as written), https or plain http on a
  // loopback host, no user, query or fragment, and the cover image path.
  static std::optional<std::string> asset_hash(const std::optional<std::string>& url, const std::string& backend);

  // One attempt for `digest` on the calling thread: succeeds at once for a
  // valid `<digest>.jpg` already in the folder, otherwise fetches `url`,
  // checks it and stores it. Throws on any refusal or failure (texts are
  // internal); the worker runs this.
  void download(const std::string& url, const std::string& digest);

  const std::filesystem::path& directory() const;
  const std::string& backend() const;

 private:
  // Shared with the download thread, which may outlive this object.
  std::shared_ptr<ArtworkCacheState> state_;
};

}  // namespace velgora::controls
