#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "design/renderer_release.hpp"

namespace velgora {
class ObsAdapter;
class PublicServer;
class RendererStore;
}  // namespace velgora

namespace velgora::design {

// What the update checker reports: its status text and, when a verified
// release is ready, that release.
struct DesignNotice {
  std::string text;
  std::optional<Release> release;
};

// What the design tab shows.
struct PresentationState {
  std::string text;
  std::string current;
  std::optional<std::string> pending;
  bool previous = false;

  bool operator==(const PresentationState&) const = default;
};

// The single owner of design changes while the program runs. It keeps three
// things in step: the design the overlay server serves, the page address of
// the owned Browser Source in OBS, and the store's durable selection. It
// switches on its own only before the page has loaded, while OBS is not
// connected and no background action runs; otherwise the operator applies a
// prepared design in a pause or rolls back to the previous one.
class RendererPresentation {
 public:
  static constexpr const char* CHECKING = "Проверяем обновления оформления…";
  static constexpr const char* NOTHING_PREPARED = "Нет подготовленного оформления";
  static constexpr const char* CONNECT_OBS = "Подключите OBS и подготовьте плашки; рабочее оформление сохранено";
  static constexpr const char* LOADED_AUTOMATICALLY = "Новое оформление загружено автоматически";
  static constexpr const char* APPLIED = "Новое оформление применено";
  static constexpr const char* RESTORED = "Предыдущее оформление восстановлено";

  // `idle` tells whether the window's worker has nothing queued or running;
  // absent, it is always true. `served` is the release the server was started
  // on, which the tab names; absent, the store's current. Reads the store's
  // previous.
  RendererPresentation(RendererStore& store, PublicServer& server, ObsAdapter& obs, std::function<bool()> idle = {},
                       std::optional<Release> served = std::nullopt);

  RendererPresentation(const RendererPresentation&) = delete;
  RendererPresentation& operator=(const RendererPresentation&) = delete;

  // Never waits for the store, the server or OBS, so the UI thread can render
  // while an apply holds the store's lock across its OBS exchanges.
  PresentationState state() const;

  // UI thread: takes one update notice, switches to its release at once when
  // nothing on screen can be disturbed, and otherwise offers it.
  PresentationState receive(const DesignNotice& notice);

  // Worker: switches to `release` (OBS, then the selection, then the server);
  // `rollback` marks a rollback for the store's hold serial. Fails with
  // OperationFailed, InvalidValue or an unexpected failure, and then leaves
  // active, pending and text as they were.
  PresentationState _apply(std::optional<Release> release, bool rollback = false);
  // The release pending when this starts.
  PresentationState apply();
  // The store's previous release.
  PresentationState rollback();

  // The window's text after a failed action or receive.
  void set_text(std::string text);

  // Reads the store's previous release again, so the rollback button follows
  // the disk. It waits for the store's lock and verifies up to three
  // releases: the window runs it on its worker, not on the UI thread.
  void refresh();

  Release active() const;
  std::optional<Release> pending() const;

 private:
  // A release verified again in full and registered with the server under
  // its digest, with the page address the server gives it.
  struct Registered {
    Release release;
    std::string url;
  };
  // Under the store's lock.
  Registered register_verified(const Release& release);

  RendererStore& store_;
  PublicServer& server_;
  ObsAdapter& obs_;
  const std::function<bool()> idle_;

  // Taken only around reading or writing the fields below, never while the
  // store, the server or OBS is called.
  mutable std::mutex fields_lock_;
  Release active_;
  std::optional<Release> pending_;
  std::string text_;
  // The store's previous, as of the last switch or refresh (summarised so
  // `state` never waits for the store's lock or hashes files).
  bool previous_ = false;
};

}  // namespace velgora::design
