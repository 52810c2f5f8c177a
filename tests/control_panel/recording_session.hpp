#pragma once

// The control tab's only boundary, recorded: every call the tab makes, in
// order, and the remembered sources and latest cue it reads.
#include <optional>
#include <string>
#include <vector>

#include "controls/control_commands.hpp"

namespace velgora::testing {

struct SessionCall {
  std::string kind;  // "command" or "manual"
  std::string name;  // the action, or the reason given to manual
  Json data;         // the command's data; null for manual

  bool operator==(const SessionCall&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const SessionCall& call) {
  return out << call.kind << "(" << call.name << (call.data.is_null() ? "" : ", " + dump_utf8(call.data)) << ")";
}

class RecordingSession : public controls::ControlCommands {
 public:
  void command(const std::string& action, const Json& data) override { calls.push_back({"command", action, data}); }
  void manual(const std::string& reason) override { calls.push_back({"manual", reason, nullptr}); }
  Json config() const override { return remembered; }
  std::optional<Cue> latest() const override { return cue; }

  std::vector<SessionCall> calls;
  Json remembered = Json::object();
  std::optional<Cue> cue;
};

inline SessionCall command(std::string action, Json data) { return {"command", std::move(action), std::move(data)}; }
inline SessionCall manual(std::string reason) { return {"manual", std::move(reason), nullptr}; }

}  // namespace velgora::testing
