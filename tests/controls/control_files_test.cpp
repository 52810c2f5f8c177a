/*
 * Checks how control journals and configurations are read from JSON text and written back. Each
 * accepted text is parsed and serialised, and the result is compared as a string with one fixed
 * form, which then has to survive a second trip unchanged. Text of the wrong shape has to end in
 * ParseError. A further table alters a parsed journal in memory and asks night_in_force about it,
 * before and after a trip through text.
 */
#include "controls/control_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.hpp"

namespace velgora::controls {
namespace {

// A binding with its keys out of order, an unknown key and the inputs in
// reverse order of their names; it is written back in its fixed form.
const std::string BINDING_READ =
    R"({"sceneUuid":"s1","coverKind":"color_source_v3","cards":"Velgora — плашки","inputs":{"Mic":"u2","Cam":"u1"},)"
    R"("owner":"0123456789abcdef0123456789abcdef","filter":"Velgora — ч/б 1","cover":"Velgora — ночь 1",)"
    R"("microphone":"Mic","camera":"Cam","scene":"Игра","extra":true})";
// The keys follow the writer's own order, not the alphabet, while the names inside inputs are
// sorted, so Cam comes before Mic. The unknown key extra is gone.
const std::string BINDING_WRITTEN =
    R"({"scene":"Игра","camera":"Cam","microphone":"Mic","cover":"Velgora — ночь 1","filter":"Velgora — ч/б 1",)"
    R"("owner":"0123456789abcdef0123456789abcdef","inputs":{"Cam":"u1","Mic":"u2"},"cards":"Velgora — плашки",)"
    R"("coverKind":"color_source_v3","sceneUuid":"s1"})";
// Serves both as input and as expected output, so it has to be exactly what the writer produces,
// down to the volume as 1.0.
const std::string DAY_WRITTEN =
    R"({"muted":false,"volume":1.0,"cover":false,"artwork":false,"camera":true,"cards":true,"grayscale":false,)"
    R"("program":"Игра"})";

// Joins the pieces as plain text without parsing them, which lets the tables build damaged
// journals and repeated keys. The rest has to be empty or begin with a comma, because it directly
// follows the binding.
std::string journal_with(const std::string& binding, const std::string& rest) {
  return R"({"binding":)" + binding + rest + "}";
}

TEST(ControlFiles, AJournalIsWrittenInItsOneFixedFormAndReadsBackAsItself) {
  struct Row {
    std::string label;
    std::string read;
    std::string written;
  };
  // In the first row the missing schema is written as 1, but the missing artwork stays missing and
  // is not filled in as false. In the second row expected comes twice, first with muted false and
  // then with muted true, and true is written.
  const std::vector<Row> rows = {
      {"an older journal: no schema, no artwork, keys in any order, unknown keys",
       journal_with(BINDING_READ, R"(,"note":1,)"
                                  R"("expected":{"program":"Игра","grayscale":false,"cards":true,"camera":true,)"
                                  R"("cover":true,"volume":0.5,"muted":true,"x":"y"},)"
                                  R"("baseline":{"program":"Игра","grayscale":false,"cards":true,"camera":true,)"
                                  R"("cover":false,"volume":0.5,"muted":false})"),
       R"({"schema":1,"binding":)" + BINDING_WRITTEN +
           R"(,"baseline":{"muted":false,"volume":0.5,"cover":false,"camera":true,"cards":true,"grayscale":false,)"
           R"("program":"Игра"},"expected":{"muted":true,"volume":0.5,"cover":true,"camera":true,"cards":true,)"
           R"("grayscale":false,"program":"Игра"}})"},
      {"a change cut short goes last, its keys in order; a repeated key keeps its last value",
       journal_with(BINDING_READ, R"(,"schema":1,"pending":{"to":true,"key":"grayscale","from":false},)"
                                  R"("baseline":)" +
                                      DAY_WRITTEN + R"(,"expected":)" + DAY_WRITTEN +
                                      R"(,"expected":{"muted":true,"volume":1.0,"cover":true,"artwork":true,)"
                                      R"("camera":true,"cards":true,"grayscale":false,"program":"Игра"})"),
       R"({"schema":1,"binding":)" + BINDING_WRITTEN + R"(,"baseline":)" + DAY_WRITTEN +
           R"(,"expected":{"muted":true,"volume":1.0,"cover":true,"artwork":true,"camera":true,"cards":true,)"
           R"("grayscale":false,"program":"Игра"},"pending":{"key":"grayscale","from":false,"to":true}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const ControlJournal read = parse_journal(row.read);
    EXPECT_EQ(serialise_journal(read), row.written);
    // Reading the fixed form again must lose nothing: the text stays the same, and the binding and
    // the pending change still equal those from the first reading.
    const ControlJournal again = parse_journal(row.written);
    EXPECT_EQ(serialise_journal(again), row.written);
    EXPECT_EQ(again.binding, read.binding);
    EXPECT_EQ(again.pending, read.pending);
  }
}

TEST(ControlFiles, AJournalOfTheWrongShapeIsRefused) {
  const std::string day = R"(,"baseline":)" + DAY_WRITTEN + R"(,"expected":)" + DAY_WRITTEN;
  // Optional parts are still checked once they are present: a schema or artwork given as text and
  // a pending of null are refused, although a journal may leave all three out. The row with no
  // binding is spelled out by hand, because journal_with always writes one.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"empty", ""},
      {"text after the object", journal_with(BINDING_WRITTEN, day) + "x"},
      {"schema as a text", journal_with(BINDING_WRITTEN, day + R"(,"schema":"1")")},
      {"no binding", R"({"baseline":)" + DAY_WRITTEN + R"(,"expected":)" + DAY_WRITTEN + "}"},
      {"an input's UUID not a text", journal_with(R"({"scene":"a","camera":"b","microphone":"c","cover":"d",)"
                                                  R"("filter":"e","owner":"f","inputs":{"b":1},"cards":"g",)"
                                                  R"("coverKind":"h","sceneUuid":"i"})",
                                                  day)},
      {"artwork not a boolean", journal_with(BINDING_WRITTEN, R"(,"baseline":{"muted":false,"volume":1,"cover":false,)"
                                                              R"("artwork":"no","camera":true,"cards":true,)"
                                                              R"("grayscale":false,"program":"Игра"},"expected":)" +
                                                                  DAY_WRITTEN)},
      {"volume not a number", journal_with(BINDING_WRITTEN, R"(,"baseline":{"muted":false,"volume":"1","cover":false,)"
                                                            R"("camera":true,"cards":true,"grayscale":false,)"
                                                            R"("program":"Игра"},"expected":)" +
                                                                DAY_WRITTEN)},
      {"expected without its program",
       journal_with(BINDING_WRITTEN, R"(,"baseline":)" + DAY_WRITTEN +
                                         R"(,"expected":{"muted":false,"volume":1,"cover":false,"camera":true,)"
                                         R"("cards":true,"grayscale":false})")},
      {"pending of an unknown key", journal_with(BINDING_WRITTEN, day + R"(,"pending":{"key":"x","from":0,"to":1})")},
      {"pending to not a boolean",
       journal_with(BINDING_WRITTEN, day + R"(,"pending":{"key":"muted","from":false,"to":1})")},
      {"pending not an object", journal_with(BINDING_WRITTEN, day + R"(,"pending":null)")},
  };
  for (const auto& [label, bytes] : rows) {
    EXPECT_THROW(parse_journal(bytes), ParseError) << label;
  }
  // The same journal without the damage is accepted.
  EXPECT_NO_THROW(parse_journal(journal_with(BINDING_WRITTEN, day)));
}

TEST(ControlFiles, ANightIsInForceByTheThreeNightKeysOrAChangeCutShortButNeverByTheArtworkAlone) {
  const ControlJournal day =
      parse_journal(journal_with(BINDING_WRITTEN, R"(,"baseline":)" + DAY_WRITTEN + R"(,"expected":)" + DAY_WRITTEN));
  struct Row {
    std::string label;
    Json expected;  // changes to the day in `expected`
    std::optional<PendingChange> pending;
    bool night;
  };
  // A finished change counts through expected, one cut short through the value it was heading for.
  // Cover on its way from false to true is a night though expected is still at day; grayscale on
  // its way from true to false ends at the baseline value and is not. With muted already true in
  // expected, an unfinished return to false leaves the night in force.
  const std::vector<Row> rows = {
      {"at day", Json::object(), std::nullopt, false},
      {"muted", {{"muted", true}}, std::nullopt, true},
      {"grayscale", {{"grayscale", true}}, std::nullopt, true},
      {"artwork alone", {{"artwork", true}}, std::nullopt, false},
      {"volume alone", {{"volume", 0.2}}, std::nullopt, false},
      {"cover cut short", Json::object(), PendingChange{"cover", false, true}, true},
      {"artwork cut short", Json::object(), PendingChange{"artwork", false, true}, false},
      {"a return to day cut short", {{"muted", true}}, PendingChange{"muted", true, false}, true},
      {"a change to the day value cut short", Json::object(), PendingChange{"grayscale", true, false}, false},
  };
  for (const auto& row : rows) {
    ControlJournal journal = day;
    // Only the keys named in the row are overwritten; the rest of expected stays at the day
    // values.
    journal.expected.update(row.expected);
    journal.pending = row.pending;
    EXPECT_EQ(journal.night_in_force(), row.night) << row.label;
    // What decides it survives the file.
    EXPECT_EQ(parse_journal(serialise_journal(journal)).night_in_force(), row.night) << row.label;
  }
}

TEST(ControlFiles, TheConfigurationKeepsItsTextsInOrderAndRefusesAnotherSchema) {
  // A known key whose value is not a text, such as 1 or null, is dropped without an error, but an
  // empty text is kept. An empty object is a valid configuration.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"microphone":"Микрофон","schema":1,"x":[],"camera":"Камера","scene":"Игра"})",
       R"({"scene":"Игра","camera":"Камера","microphone":"Микрофон"})"},
      {R"({"camera":1,"microphone":"Микрофон"})", R"({"microphone":"Микрофон"})"},
      {R"({"scene":"","camera":null})", R"({"scene":""})"},
      {R"({})", R"({})"},
  };
  for (const auto& [read, written] : rows) {
    SCOPED_TRACE(read);
    const ControlConfig config = parse_config(read);
    EXPECT_EQ(serialise_config(config), written);
    EXPECT_EQ(parse_config(written), config);
  }
  // These fail as a whole: another schema number, an array instead of an object, and an object cut
  // off before its closing brace.
  for (const std::string bytes : {R"({"schema":2,"camera":"c"})", R"(["c"])", R"({"camera":"c")"}) {
    EXPECT_THROW(parse_config(bytes), ParseError) << bytes;
  }
}

}  // namespace
}  // namespace velgora::controls
