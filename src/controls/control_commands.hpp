#pragma once

#include <optional>
#include <string>

#include "common/json_util.hpp"
#include "control_model/control_model.hpp"

namespace velgora::controls {

// The words of the control tab's and the window's exchange with the control
// session, spelled once for both sides.

// The actions a command names.
namespace control_action {
inline constexpr const char* PREPARE = "prepare";
inline constexpr const char* DISCOVER = "discover";
inline constexpr const char* MUTE = "mute";
inline constexpr const char* AUTO = "auto";
inline constexpr const char* NIGHT = "night";
inline constexpr const char* DAY = "day";
}  // namespace control_action

// The keys of a command's data; scene, camera and microphone also name the
// sources of `config` and of a prepare's notification.
namespace control_data {
inline constexpr const char* SCENE = "scene";
inline constexpr const char* CAMERA = "camera";
inline constexpr const char* MICROPHONE = "microphone";
inline constexpr const char* MUTED = "muted";
inline constexpr const char* MODE = "mode";
// A prepare the window asks for after OBS came back.
inline constexpr const char* RECONNECTED = "reconnected";
}  // namespace control_data

// The night modes a command's `mode` names.
namespace control_mode {
inline constexpr const char* GAME = "game";  // as the game is set
inline constexpr const char* CLOSED = "closed";
inline constexpr const char* OPEN = "open";
}  // namespace control_mode

// The keys of a notification.
namespace control_note {
inline constexpr const char* TEXT = "text";
inline constexpr const char* AUTO = "auto";
inline constexpr const char* GAME_TEXT = "gameText";
inline constexpr const char* CAMERAS = "cameras";
inline constexpr const char* MICROPHONES = "microphones";
inline constexpr const char* SOURCES = "sources";
}  // namespace control_note

// What the control tab may ask of the control session: every call returns at
// once (commands are queued for the control thread) and is made on the UI
// thread.
class ControlCommands {
 public:
  static constexpr const char* MANUAL = "Ручной режим";

  virtual ~ControlCommands() = default;
  // Switches to Manual, then queues `action` with its data.
  virtual void command(const std::string& action, const Json& data = Json::object()) = 0;
  // Switches to Manual and says why.
  virtual void manual(const std::string& reason = MANUAL) = 0;
  // The sources of the last successful prepare: `scene`, `camera`,
  // `microphone` (any may be missing); an empty object when none.
  virtual Json config() const = 0;
  // The cue of the last game state offered, if any.
  virtual std::optional<Cue> latest() const = 0;
};

}  // namespace velgora::controls
