#include "design_presentation/renderer_presentation.hpp"

#include <utility>

#include "common/errors.hpp"
#include "design/renderer_store.hpp"
#include "obs/obs_adapter.hpp"
#include "overlay_server/public_server.hpp"

namespace velgora::design {

RendererPresentation::RendererPresentation(RendererStore& store, PublicServer& server, ObsAdapter& obs,
                                           std::function<bool()> idle, std::optional<Release> served)
    : store_(store), server_(server), obs_(obs), idle_(std::move(idle)), text_(CHECKING) {
  std::lock_guard held(store_.lock());
  active_ = served ? std::move(*served) : store_.current();
  previous_ = store_.previous().has_value();
}

PresentationState RendererPresentation::state() const {
  std::lock_guard guard(fields_lock_);
  return PresentationState{text_, active_.revision,
                           pending_ ? std::optional<std::string>(pending_->revision) : std::nullopt, previous_};
}

void RendererPresentation::set_text(std::string text) {
  std::lock_guard guard(fields_lock_);
  text_ = std::move(text);
}

void RendererPresentation::refresh() {
  // Written while the store's lock is still held, so a switch that runs
  // meanwhile is never overwritten by this older reading.
  std::lock_guard held(store_.lock());
  const bool previous = store_.previous().has_value();
  std::lock_guard guard(fields_lock_);
  previous_ = previous;
}

Release RendererPresentation::active() const {
  std::lock_guard guard(fields_lock_);
  return active_;
}

std::optional<Release> RendererPresentation::pending() const {
  std::lock_guard guard(fields_lock_);
  return pending_;
}

RendererPresentation::Registered RendererPresentation::register_verified(const Release& release) {
  if (release.builtin()) {
    // The built-in design serves its four core files only.
    return Registered{release, server_.register_design(release.directory, release.digest, std::nullopt)};
  }
  // The bytes registered are the bytes just verified, not a second read.
  VerifiedRelease verified = store_.verified(*release.metadata);
  std::string url = server_.register_files(verified.files, verified.release.digest);
  return Registered{std::move(verified.release), std::move(url)};
}

PresentationState RendererPresentation::receive(const DesignNotice& notice) {
  {
    std::lock_guard guard(fields_lock_);
    text_ = notice.text;
    if (notice.release) pending_ = notice.release;
  }
  // Cheapest first; none of the first three waits for anything.
  if (!notice.release || (idle_ && !idle_()) || obs_.connected() || server_.loaded()) return state();

  std::lock_guard held(store_.lock());
  if (!store_.automatic_allowed(*notice.release)) return state();
  const Registered next = register_verified(*notice.release);
  // The page may load between the test above and here: the server switches
  // only if it still has not served a design file, atomically with that.
  const bool switched =
      server_.activate_before_load(next.release.digest, [&] { store_.activate(next.release, false); });
  if (!switched) return state();

  obs_.set_renderer_url(server_.url());
  const bool previous = store_.previous().has_value();
  {
    std::lock_guard guard(fields_lock_);
    active_ = next.release;
    if (pending_ && pending_->digest == next.release.digest) pending_.reset();
    text_ = LOADED_AUTOMATICALLY;
    previous_ = previous;
  }
  return state();
}

PresentationState RendererPresentation::_apply(std::optional<Release> release, bool rollback) {
  if (!release) throw OperationFailed(NOTHING_PREPARED);
  // Held across the whole switch, so an automatic switch or an install never
  // interleaves with it; the server's and OBS's locks come after it.
  std::lock_guard held(store_.lock());
  const std::string old_url = server_.url();
  const Registered next = register_verified(*release);

  const bool connected = obs_.connected();
  if (server_.loaded() && !connected) throw OperationFailed(CONNECT_OBS);
  // The Browser Source first: until the selection is written, a failure here
  // leaves everything as it was (the adapter puts the old address back).
  if (connected) obs_.replace_renderer(old_url, next.url);
  try {
    store_.activate(next.release, rollback);
  } catch (...) {
    if (connected) {
      try {
        obs_.replace_renderer(next.url, old_url);
      } catch (...) {
        // The selection still names the old design: the next preparation of
        // the cards points at it, whatever OBS was left showing.
        obs_.set_renderer_url(old_url);
        throw;
      }
    }
    throw;
  }
  // The server serves the new revision only once the selection names it.
  server_.activate(next.release.digest);
  obs_.set_renderer_url(next.url);

  const bool previous = store_.previous().has_value();
  {
    std::lock_guard guard(fields_lock_);
    active_ = next.release;
    // A rollback leaves another pending release on offer.
    if (pending_ && pending_->digest == next.release.digest) pending_.reset();
    text_ = rollback ? RESTORED : APPLIED;
    previous_ = previous;
  }
  return state();
}

PresentationState RendererPresentation::apply() {
  // The release on offer when the operator's action starts, even if a newer
  // one arrives while this one is being switched to.
  return _apply(pending());
}

PresentationState RendererPresentation::rollback() {
  std::lock_guard held(store_.lock());
  std::optional<Release> target = store_.previous();
  {
    std::lock_guard guard(fields_lock_);
    previous_ = target.has_value();
  }
  return _apply(std::move(target), true);
}

}  // namespace velgora::design
