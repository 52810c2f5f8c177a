#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json_util.hpp"
#include "controls/control_obs.hpp"

namespace velgora::controls {

// The two files of the control session, `control-journal.json` and
// `control-config.json`, as bytes in and bytes out. Nothing here touches the
// disk: the session reads the files whole and writes them atomically.

// A snapshot's boolean key; absent or not a boolean counts as false.
bool snapshot_flag(const Json& snapshot, const std::string& key);

// A change of ours written down before it is made, so that one cut short
// before its read-back is still known as ours at the next start.
struct PendingChange {
  std::string key;  // one of the snapshot's keys
  bool from = false;
  bool to = false;

  bool operator==(const PendingChange&) const = default;
};

// The control journal: the day state to return to (`baseline`) and what was
// last set or confirmed in OBS (`expected`), both snapshots, for `binding`.
struct ControlJournal {
  ControlBinding binding;
  Json baseline;
  Json expected;
  std::optional<PendingChange> pending;

  // Whether a night is in force: `expected` differs from `baseline` in
  // muted, cover or grayscale, or a pending change takes one of them away
  // from the day (artwork alone never counts).
  bool night_in_force() const;
  // `pending` as an object ({key, from, to}), or null without one.
  Json pending_json() const;

  bool operator==(const ControlJournal&) const = default;
};

// The sources of the last successful prepare; a member the file lacks, or
// holds as something other than a text, is absent.
struct ControlConfig {
  std::optional<std::string> scene;
  std::optional<std::string> camera;
  std::optional<std::string> microphone;

  bool operator==(const ControlConfig&) const = default;
};

// Both readers fail with ParseError when the file is damaged: not UTF-8 or
// not JSON, not an object, or a `schema` other than 1 (a missing one is
// accepted). A journal is damaged too when its binding or either snapshot
// lacks a member or has one of the wrong type, or its pending change is
// malformed; unknown keys are dropped at the next write.
ControlJournal parse_journal(std::string_view bytes);
ControlConfig parse_config(std::string_view bytes);

// One line of UTF-8, non-ASCII as itself. The journal's keys: schema (1),
// binding, baseline, expected, then pending when there is one; a snapshot's
// keys in the order muted, volume, cover, artwork, camera, cards, grayscale,
// program, those it lacks left out. The configuration's: scene, camera,
// microphone, the absent ones left out.
std::string serialise_journal(const ControlJournal& journal);
std::string serialise_config(const ControlConfig& config);

}  // namespace velgora::controls
