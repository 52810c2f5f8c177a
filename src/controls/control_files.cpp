/*
 * Converts the control session's journal and configuration between bytes and structs. Both readers
 * share one check for a JSON object with an accepted schema, then part ways: a journal of the
 * wrong shape is refused whole, while a configuration reads whatever texts it finds. The writers
 * walk fixed key tables, so key order is stable and keys outside the tables are dropped. The
 * journal can also tell whether a night is in force by comparing its two snapshots and its pending
 * change.
 */
#include "controls/control_files.hpp"

#include <algorithm>
#include <iterator>

#include "common/errors.hpp"

namespace velgora::controls {

namespace {

// The snapshot's keys in the order the journal writes them.
const char* const SNAPSHOT_KEYS[] = {"muted", "volume", "cover", "artwork", "camera", "cards", "grayscale", "program"};
const char* const NIGHT_KEYS[] = {"muted", "cover", "grayscale"};
// The order matters: parse_config fills ControlConfig by position from this table, and
// serialise_config pairs it with a member list in the same order.
const char* const CONFIG_KEYS[] = {"scene", "camera", "microphone"};

// A snapshot without `artwork` still passes, and snapshot_flag then reads that key as false; an
// `artwork` of another type is refused.
bool is_snapshot(const Json& value) {
  if (!value.is_object()) return false;
  for (const char* key : {"muted", "cover", "camera", "cards", "grayscale"}) {
    if (!value.contains(key) || !value[key].is_boolean()) return false;
  }
  if (value.contains("artwork") && !value["artwork"].is_boolean()) return false;
  return value.contains("volume") && value["volume"].is_number() && value.contains("program") &&
         value["program"].is_string();
}

bool is_pending(const Json& p) {
  return p.is_object() && p.contains("key") && p["key"].is_string() &&
         std::find(std::begin(SNAPSHOT_KEYS), std::end(SNAPSHOT_KEYS), p["key"].get<std::string>()) !=
             std::end(SNAPSHOT_KEYS) &&
         p.contains("from") && p["from"].is_boolean() && p.contains("to") && p["to"].is_boolean();
}

// What both files share: a JSON object whose `schema`, if any, is 1.
Json parse_object(std::string_view bytes) {
  Json value = parse_json(bytes);
  if (!value.is_object()) throw ParseError("not an object");
  // The text "1" is refused too, since it does not equal the number.
  if (value.contains("schema") && value["schema"] != Json(1)) throw ParseError("another schema");
  return value;
}

OrderedJson ordered_snapshot(const Json& snapshot) {
  OrderedJson out = OrderedJson::object();
  for (const char* key : SNAPSHOT_KEYS) {
    if (snapshot.contains(key)) out[key] = snapshot[key];
  }
  return out;
}

}  // namespace

bool snapshot_flag(const Json& snapshot, const std::string& key) {
  const auto it = snapshot.find(key);
  return it != snapshot.end() && it->is_boolean() && it->get<bool>();
}

// With muted false in `baseline` and true in `expected` the answer is true. With equal snapshots,
// a pending cover change to true over a day of false also gives true, while one back to false does
// not.
bool ControlJournal::night_in_force() const {
  for (const char* key : NIGHT_KEYS) {
    if (snapshot_flag(expected, key) != snapshot_flag(baseline, key)) return true;
  }
  // A change of ours cut short before its read-back may have taken the
  // night to OBS already.
  return pending && pending->key != "artwork" && pending->to != snapshot_flag(baseline, pending->key);
}

Json ControlJournal::pending_json() const {
  if (!pending) return Json();
  return Json{{"key", pending->key}, {"from", pending->from}, {"to", pending->to}};
}

ControlJournal parse_journal(std::string_view bytes) {
  const Json value = parse_object(bytes);
  // A missing snapshot becomes null here, which is_snapshot refuses like any other wrong type.
  if (!value.contains("binding") || !is_snapshot(value.value("baseline", Json())) ||
      !is_snapshot(value.value("expected", Json()))) {
    throw ParseError("wrong shape");
  }
  ControlJournal journal;
  journal.binding = ControlBinding::from_json(value["binding"]);
  journal.baseline = value["baseline"];
  journal.expected = value["expected"];
  // An explicit null is refused as malformed; a journal without a pending change has to leave the
  // key out.
  if (value.contains("pending")) {
    const Json& p = value["pending"];
    if (!is_pending(p)) throw ParseError("wrong shape");
    journal.pending = PendingChange{p["key"].get<std::string>(), p["from"].get<bool>(), p["to"].get<bool>()};
  }
  return journal;
}

// The configuration only fills the tab's fields: a member that is missing
// or not a text reads as absent instead of switching control off.
ControlConfig parse_config(std::string_view bytes) {
  const Json value = parse_object(bytes);
  const auto text = [&value](const char* key) -> std::optional<std::string> {
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  return ControlConfig{text(CONFIG_KEYS[0]), text(CONFIG_KEYS[1]), text(CONFIG_KEYS[2])};
}

std::string serialise_journal(const ControlJournal& journal) {
  OrderedJson out = OrderedJson::object();
  out["schema"] = 1;
  out["binding"] = journal.binding.to_json();
  out["baseline"] = ordered_snapshot(journal.baseline);
  out["expected"] = ordered_snapshot(journal.expected);
  if (journal.pending) {
    out["pending"] =
        OrderedJson{{"key", journal.pending->key}, {"from", journal.pending->from}, {"to", journal.pending->to}};
  }
  return dump_utf8(out);
}

std::string serialise_config(const ControlConfig& config) {
  OrderedJson out = OrderedJson::object();
  // Pointers in the order of CONFIG_KEYS, so index i names the same member in both. No schema is
  // written, which parse_object accepts.
  const std::optional<std::string>* members[] = {&config.scene, &config.camera, &config.microphone};
  for (std::size_t i = 0; i < std::size(CONFIG_KEYS); ++i) {
    if (*members[i]) out[CONFIG_KEYS[i]] = **members[i];
  }
  return dump_utf8(out);
}

}  // namespace velgora::controls
