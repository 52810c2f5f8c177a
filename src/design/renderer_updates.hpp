#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "design/renderer_release.hpp"
#include "design/renderer_store.hpp"

namespace velgora {

// What a design download may reach and how long each wait may last. The
// defaults are the product's: the build's publication origin, the system's
// trust store, 3 s per blocking step and 8 s for the whole exchange.
struct DownloadOptions {
  std::string origin = velgora::origin();
  // Empty: the system's trust store.
  std::filesystem::path ca_file;
  std::chrono::milliseconds step{3000};
  std::chrono::milliseconds deadline{8000};
};

// The redirect policy of download: every 3xx status, to whatever address,
// fails with InvalidValue "Адрес обновления оформления изменился".
struct NoRedirect {
  static bool redirect(long status) { return status >= 300 && status <= 399; }
  static void check(long status);
};

// GETs `url`, which must lie below the origin's /broadcast/design/, and
// returns the body of a 200 reply of at most `limit` bytes. InvalidValue for
// a refused source, a redirect, another reply or a body over the limit;
// Interrupted when `stop` is set or the deadline passes; IoError, TimeoutError,
// ParseError or HttpStatusError otherwise.
std::string download(const std::string& url, std::uintmax_t limit, const std::atomic<bool>& stop,
                     const DownloadOptions& options = {});

// The outcome of one check, handed from the checker's thread to the window.
struct UpdateNotice {
  std::string text;
  // The current release's revision, when the design is up to date.
  std::optional<std::string> current;
  // The prepared release, when there is one.
  std::optional<Release> release;
};

// Looks for a newer published design on a background thread of its own (at
// start, every `interval` and on request), downloads and installs it into the
// store and reports each outcome to `notify`. It never activates a design.
// When the store has design keys, a manifest counts only once its signature
// (the manifest's address followed by ".sig") verifies against one of them.
class RendererUpdates {
 public:
  static constexpr const char* UP_TO_DATE = "Оформление актуально";
  static constexpr const char* PREPARED = "Подготовлено новое оформление";
  static constexpr const char* FAILED = "Нет проверенного обновления. Рабочее оформление сохранено";
  static constexpr std::chrono::seconds INTERVAL{21600};
  static constexpr std::chrono::milliseconds CLOSE_WAIT{4000};
  static constexpr const char* THREAD_NAME = "broadcast-renderer-updates";

  using Fetch = std::function<std::string(const std::string& url, std::uintmax_t limit, const std::atomic<bool>& stop)>;
  // Runs on the checker's thread; it must only hand the notice over.
  using Notify = std::function<void(const UpdateNotice&)>;

  // `fetch` defaults to download; `origin` is where the manifest and the
  // archives are asked for. Starts nothing.
  RendererUpdates(std::shared_ptr<RendererStore> store, Notify notify, Fetch fetch = {},
                  std::chrono::seconds interval = INTERVAL, std::string origin = velgora::origin());
  // Closes the checker (bounded, see close).
  ~RendererUpdates();
  RendererUpdates(const RendererUpdates&) = delete;
  RendererUpdates& operator=(const RendererUpdates&) = delete;

  // One check: the up-to-date or the prepared notice, or a failure.
  UpdateNotice check();
  // The body of the background thread.
  void run();
  void start();
  // Asks for a check now; returns at once.
  void request_check();
  // Stops the checker and waits at most CLOSE_WAIT for its thread. A thread
  // still running then is left to end on its own; it holds only shared state.
  void close();

  // The release this checker prepared last.
  std::optional<Release> pending() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
  bool started_ = false;
};

}  // namespace velgora
