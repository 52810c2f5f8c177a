#pragma once

#include <optional>
#include <string>

#include "common/json_util.hpp"
#include "control_model/control_model.hpp"

namespace velgora::controls {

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
