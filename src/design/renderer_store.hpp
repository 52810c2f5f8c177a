#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_util.hpp"
#include "design/release_signature.hpp"
#include "design/renderer_release.hpp"

namespace velgora {

// A cached release with the bytes of its files as they were verified, so
// what is served is what was checked, not a second read of the disk.
struct VerifiedRelease {
  Release release;
  std::map<std::string, std::string> files;
};

// Verified design releases on disk, addressed by digest, and the durable
// selection of the active and the previous design. Every read verifies a
// cached release again in full; reading never repairs, it falls back.
class RendererStore {
 public:
  static constexpr std::uintmax_t SELECTION_LIMIT = 65536;
  // Four releases of the largest size.
  static constexpr std::uintmax_t BUDGET = 4 * MAX_EXPANDED;
  static constexpr const char* BUILTIN_REVISION = "Встроенное";

  // Creates renderer-updates/releases under `storage_root`; reads the four
  // core files of `builtin_folder` (a missing one is an IoError).
  // Told each step of install and activate as it completes ("stage", "file",
  // "description", "aside", "place", "selection"); crash tests stop a child
  // process there.
  using StepObserver = std::function<void(std::string_view step)>;

  // With `keys`, a cached release counts only while the signature kept
  // beside it (release.sig) verifies against one of them; without, as
  // before, on its digests alone. The composition passes the build's keys.
  RendererStore(const std::filesystem::path& storage_root, const std::filesystem::path& builtin_folder,
                StepObserver observer = {}, DesignKeys keys = {});

  // The selection record; the empty object for anything unusable.
  Json _selection() const;
  // The verified release of a manifest's cache folder; InvalidValue or IoError.
  Release cached(ManifestBytes value) const;
  Release cached(const Json& value) const;
  VerifiedRelease verified(const Json& value) const;
  // The built-in release for an absent, null or built-in record, else cached.
  Release _read(const Json& record) const;
  // The active release, falling back to the previous and the built-in one.
  Release current();
  // The release to roll back to, if any.
  std::optional<Release> previous();
  bool automatic_allowed(const Release& release) const;
  // Verifies and caches a release with its published signature (required
  // when the store has keys, kept beside it whenever given); returns it. It
  // is kept as the pending release until another is installed.
  Release install(ManifestBytes value, std::string_view payload,
                  const std::optional<std::string>& signature = std::nullopt);
  Release install(const Json& value, std::string_view payload,
                  const std::optional<std::string>& signature = std::nullopt);
  void activate(const Release& release, bool rollback = false);
  // Deletes intact releases that are neither current, previous, built-in,
  // pending nor `pending`, and what crashes left behind.
  void collect(const std::optional<Release>& pending = std::nullopt);

  std::recursive_mutex& lock() const { return lock_; }
  const Release& builtin() const { return builtin_; }
  const DesignKeys& keys() const { return keys_; }
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& cache() const { return cache_; }
  const std::filesystem::path& pointer() const { return pointer_; }

 private:
  Release install_checked(const Json& manifest, const std::map<std::string, std::string>& files,
                          const std::optional<std::string>& signature);
  std::uintmax_t usage() const;
  // Whether `renderer-updates` or its `releases` was replaced by a link:
  // nothing is then written or deleted in the store.
  bool linked() const;
  // Verifies a manifest's cache folder; the files' bytes go to `keep` when
  // given. Without `signed_only` the kept signature is not asked for: only
  // collect tells an intact release this build cannot use from a damaged one.
  Release check(const Json& value, std::map<std::string, std::string>* keep, bool signed_only = true) const;
  void step(std::string_view name) const {
    if (observer_) observer_(name);
  }

  const std::filesystem::path root_;
  const std::filesystem::path cache_;
  const std::filesystem::path pointer_;
  mutable std::recursive_mutex lock_;
  Release builtin_;
  const StepObserver observer_;
  const DesignKeys keys_;
  // The digest of the release installed last in this run (guarded by lock_).
  std::optional<std::string> pending_;
};

}  // namespace velgora
