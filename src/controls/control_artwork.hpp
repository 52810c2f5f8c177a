#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/json_util.hpp"

namespace velgora {
class ObsAdapter;
}

namespace velgora::controls {

// The image source the artwork layer owns, as bound.
struct ArtworkBinding {
  std::string scene;   // the scene it must stand in (the prepared scene)
  std::string owner;   // the owner marker
  std::string name;    // its input name
  std::string file;    // the image path exactly as written into its settings
  std::string digest;  // the file's SHA-256, which is also its base name

  bool operator==(const ArtworkBinding&) const = default;
};

// The club artwork: one owned OBS image source, shown over the night screen
// during a closed night. It points OBS at a file the artwork cache has
// verified, checks that file again itself, and validates the source before
// every use. Used only by the OBS control surface, on the control thread.
class ControlArtwork {
 public:
  static constexpr const char* INPUT_KIND = "image_source";
  static constexpr const char* OWNER_KEY = "velgoraControlOwner";
  static constexpr const char* NAME_PREFIX = "Velgora — заставка ";
  static constexpr const char* BOUNDS_TYPE = "OBS_BOUNDS_SCALE_INNER";
  // The largest artwork file accepted.
  static constexpr std::uintmax_t LIMIT = 8388608;

  explicit ControlArtwork(ObsAdapter& obs);

  // The input name derived from an owner marker.
  static std::string name_for(const std::string& owner);

  // The bound source's row in the bound scene, or absent.
  std::optional<Json> item();
  // The path, unchanged, when it names a verified image of the artwork cache.
  std::string validate_file(const std::string& filename) const;
  // Binds to an existing owned image source, if there is one.
  void attach(const std::string& scene, const std::string& owner);
  // Points the source at `filename`, creating it hidden when needed; true
  // when OBS was changed. Absent `filename` deselects and changes nothing.
  bool configure(const std::string& scene, const std::string& owner, const std::optional<std::string>& filename,
                 bool allow_visible = false);
  // Raises when the bound source was removed, replaced or moved.
  void validate();
  // Makes the bound item the top item of its scene.
  void restore_top();
  // Whether the bound item is visible.
  bool enabled();
  bool ready() const { return selected_ && binding_.has_value(); }
  // Shows or hides the bound item (not read back here). Hiding checks only
  // that the item is still ours, never its place or file.
  void set(bool enabled);

  const std::optional<ArtworkBinding>& binding() const { return binding_; }
  bool selected() const { return selected_; }

  // What the layer is bound to, kept and put back by a prepare that fails
  // after it re-attached the layer.
  struct Saved {
    std::optional<ArtworkBinding> binding;
    bool selected = false;
  };
  Saved saved() const { return Saved{binding_, selected_}; }
  void restore(const Saved& saved) {
    binding_ = saved.binding;
    selected_ = saved.selected;
  }

 private:
  // The checks of a path that read nothing but its name and folder.
  std::filesystem::path checked_path(const std::string& filename) const;
  void check_content(const std::filesystem::path& path) const;
  bool ours(const Json& settings_reply, const std::string& owner) const;

  // Sets the placement the picture is made with: the whole canvas.
  void place(const std::string& scene, std::int64_t item, const Json& base_width, const Json& base_height);

  ObsAdapter& obs_;
  std::optional<ArtworkBinding> binding_;
  bool selected_ = false;
  // The adapter's count of restarts when the placement was last confirmed.
  std::uint64_t placed_at_restart_ = 0;
};

}  // namespace velgora::controls
