#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json_util.hpp"
#include "controls/control_artwork.hpp"

namespace velgora {
class ObsAdapter;
}

namespace velgora::controls {

// What control is bound to in OBS. Stored in the control journal and compared
// field by field with the next prepare's result, so its members and JSON keys
// are part of that file's format.
struct ControlBinding {
  std::string scene;                          // the prepared scene's name
  std::string camera;                         // the camera's input name
  std::string microphone;                     // the microphone's input name
  std::string cover;                          // the night screen's input name
  std::string filter;                         // the grayscale filter's name on the scene
  std::string owner;                          // the owner marker
  std::map<std::string, std::string> inputs;  // camera and microphone: name -> inputUuid
  std::string cards;                          // the cards' input name
  std::string cover_kind;                     // the night screen's input kind
  std::string scene_uuid;                     // the prepared scene's sceneUuid

  bool operator==(const ControlBinding&) const = default;

  // Keys scene, camera, microphone, cover, filter, owner, inputs, cards,
  // coverKind, sceneUuid, in this order.
  OrderedJson to_json() const;
  // ParseError when a key is missing or not of its type.
  static ControlBinding from_json(const Json& value);
};

// How much a snapshot checks before it reads.
enum class SnapshotCheck {
  // Identities, the night screen's size, place and stacking, the artwork.
  Full,
  // Identities only: for steps that bring the day back, which a night
  // screen or artwork the operator moved must never block.
  IdentityOnly,
};

// The only component that changes OBS for camera and microphone control. It
// binds one scene, one camera and one microphone by UUID, owns the night
// screen (an opaque colour source) and the grayscale filter on the scene,
// holds the club artwork layer, and verifies all of them before every read
// and change. Used on the control thread only.
class ControlObs {
 public:
  static constexpr const char* OWNER_KEY = "velgoraControlOwner";
  static constexpr const char* COVER_PREFIX = "Velgora — ночь ";
  static constexpr const char* FILTER_PREFIX = "Velgora — ч/б ";
  static constexpr const char* FILTER_KIND = "color_filter_v2";
  // 0xFF060B16 read as 0xAABBGGRR: opaque, nearly black.
  static constexpr std::int64_t COVER_COLOR = 4278586134;
  // The night screen's kinds, most preferred first.
  static constexpr std::array<const char*, 3> COVER_KINDS = {"color_source_v3", "color_source_v2", "color_source"};

  explicit ControlObs(ObsAdapter& obs);

  // A request of the control allow-list.
  Json call(const std::string& kind, const Json& fields = Json::object());
  // The bound scene's scene items.
  Json items();
  // The id of the single item of the bound scene showing `name`.
  std::int64_t item(const std::string& name);
  // GetInputSettings of the night screen.
  Json cover_settings();

  // Binds scene, camera and microphone, creates what is missing, validates;
  // returns the binding. Any failure leaves it unbound.
  ControlBinding prepare(const std::string& scene, const std::string& camera, const std::string& microphone);
  // Verifies every identity; returns the night screen's GetInputSettings answer.
  Json checked_identity();
  // Verifies the night screen's size, placement and stacking order.
  void validate_cover();
  // What OBS shows: muted, volume, cover, artwork, camera, cards, grayscale, program.
  Json snapshot(SnapshotCheck check = SnapshotCheck::Full);
  // Changes one of muted, grayscale, artwork, cover (not read back here).
  void set(const std::string& key, const Json& value);

  // Points the club artwork at a verified file; true when OBS was changed.
  bool prepare_artwork(const std::optional<std::string>& filename, bool allow_visible = false);
  // The club artwork may be shown at night: selected, bound, and its last
  // check in a snapshot passed.
  bool artwork_ready() const;
  std::optional<std::string> artwork_hash() const;
  // Why the last snapshot found the club artwork unusable, if it did.
  const std::optional<std::string>& artwork_problem() const { return artwork_problem_; }

  const std::optional<ControlBinding>& binding() const { return binding_; }
  // Forgets the binding: for a prepare the control session refuses after
  // the fact (nothing in OBS changes).
  void unbind() { binding_.reset(); }

  // Everything a prepare rebinds, so a prepare that fails part way can be
  // undone in memory (nothing in OBS changes).
  struct Saved {
    std::optional<ControlBinding> binding;
    ControlArtwork::Saved artwork;
    std::optional<std::string> artwork_problem;
  };
  Saved saved() const { return Saved{binding_, artwork_.saved(), artwork_problem_}; }
  void restore(const Saved& saved);

  // The day brought back on what is left of an earlier binding's objects,
  // without binding them: our night screen, filter and club artwork found by
  // name and owner marker in that binding's scene, the microphone by its
  // UUID. For a night whose sources were replaced in OBS, which no prepare
  // can bind again. Keys whose object's value differs from `expected` are
  // the operator's and left alone.
  struct DayResult {
    // Key -> the value OBS shows afterwards (absent objects count as false).
    Json values = Json::object();
    std::vector<std::string> kept;     // changed by the operator, left alone
    std::vector<std::string> missing;  // could not be brought back
  };
  // `pending`, when an object, is a change of ours cut short ({key, from,
  // to}): its `to` value counts as ours too.
  DayResult restore_day(const ControlBinding& old, const Json& baseline, const Json& expected, const Json& pending,
                        const std::vector<std::string>& order);
  ObsAdapter& obs() { return obs_; }
  ControlArtwork& artwork() { return artwork_; }

 private:
  ControlBinding prepare_steps(const std::string& scene, const std::string& camera, const std::string& microphone);
  const ControlBinding& bound() const;
  bool item_enabled(std::int64_t id);

  ObsAdapter& obs_;
  std::optional<ControlBinding> binding_;
  ControlArtwork artwork_;
  std::optional<std::string> artwork_problem_;
};

}  // namespace velgora::controls
