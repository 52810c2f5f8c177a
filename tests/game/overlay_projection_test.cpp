/*
 * Checks how overlay_state turns a game document and an origin string into the ordered JSON shown
 * by an overlay. The helpers player and game build a small valid document, and a test lays over it
 * just the fields it is about, then compares the result with exact values. Links and cover images
 * run as parameterised tables, where a row pairs an origin with a value. Later tests fill a whole
 * document with one text through every_text and walk the result, so length limits and character
 * removal are checked across fields. Structural errors must throw ParseError instead of giving a
 * partial state.
 */
#include "game/overlay_projection.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/errors.hpp"
#include "support/game_state.hpp"

namespace velgora {
namespace {

// An https origin without a port. Relative links resolve against it, and its scheme is also what a
// link starting with two slashes takes on.
const std::string ORIGIN = "https://cards.example.org";
// The accepted shape: a fixed folder, an id in groups of 8-4-4-4-12, then 64 lowercase hex digits
// and .jpg. The letter 'a' counts as a hex digit, so the repeated run is valid, while the same run
// of 'A' is refused in the Covers table.
const std::string COVER =
    "/assets/broadcast-covers/0123abcd-0123-4567-89ab-0123456789ab/" + std::string(64, 'a') + ".jpg";

// Seat 3, Анна, the sheriff, speaking with one foul; `extra` over it.
Json player(Json extra = Json::object()) {
  return testing::PlayerState(3).id("p-3").name("Анна").fouls(1).speaking(true).role("sheriff").with(extra).json();
}

// A game of that one player; `extra` over it.
Json game(Json extra = Json::object()) {
  // A players entry in extra replaces the default list as a whole. Tests that erase a key from a
  // player rely on this, since the default player would otherwise bring the key back.
  return testing::GameState().game("g-1").version(5).players(Json::array({player()})).with(extra).json();
}

// Returns the keys in the order the object iterates them, so comparing with a vector fails on a
// changed order as well as on a missing or additional key.
std::vector<std::string> keys(const OrderedJson& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(OverlayState, KeepsKeyOrdersAndDefaults) {
  const OrderedJson state = overlay_state(game(), ORIGIN);
  EXPECT_EQ(keys(state), (std::vector<std::string>{"design", "logoUrl", "nightMode", "players", "rolesVisible", "phase",
                                                   "presentationRevision"}));
  EXPECT_EQ(keys(state["players"][0]),
            (std::vector<std::string>{"seatNumber", "snapshotPlayerId", "displayName", "avatarUrl", "role", "isAlive",
                                      "fouls", "isSpeaking", "isNominated", "nominatedBy"}));
  // The two cover image keys are absent here, not null: a design carries them only when a cover is
  // accepted. Links differ, as logoUrl and avatarUrl stay present and hold null.
  EXPECT_EQ(keys(state["design"]), (std::vector<std::string>{"accent", "cardBackground", "title"}));
  EXPECT_EQ(state["design"], (OrderedJson{{"accent", "#80edc3"}, {"cardBackground", "#101b2b"}, {"title", ""}}));
  EXPECT_EQ(state["phase"], "unknown");
  EXPECT_EQ(state["presentationRevision"], 0);
  EXPECT_TRUE(state["nightMode"].is_null());
  EXPECT_TRUE(state["logoUrl"].is_null());
  EXPECT_EQ(state["players"][0]["displayName"], "Анна");
  EXPECT_EQ(state["players"][0]["nominatedBy"], OrderedJson::array());
}

TEST(OverlayState, CopiesPassThroughFieldsAndLeavesInputAlone) {
  const Json input = game({{"phase", "Night"}, {"nightMode", "open"}, {"presentationRevision", 9}});
  // A deep copy taken before the call, so the later comparison would show a change to any nested
  // value.
  const Json before = input;
  const OrderedJson state = overlay_state(input, ORIGIN);
  EXPECT_EQ(state["phase"], "Night");
  EXPECT_EQ(state["nightMode"], "open");
  EXPECT_EQ(state["presentationRevision"], 9);
  EXPECT_EQ(input, before);
  EXPECT_FALSE(state.contains("gameId"));
}

TEST(OverlayState, RolesOnlyWhenVisibleIsJsonTrue) {
  // The flag is not judged by truthiness: the text "true" and the number 1 both count as hidden.
  // The output flag then becomes a plain false and the role is null, so a role can't leak through
  // a loosely typed flag.
  for (const Json& visible : {Json("true"), Json(1), Json(nullptr), Json(false)}) {
    const OrderedJson state = overlay_state(game({{"rolesVisible", visible}}), ORIGIN);
    EXPECT_EQ(state["rolesVisible"], false) << visible.dump();
    EXPECT_TRUE(state["players"][0]["role"].is_null()) << visible.dump();
  }
  const OrderedJson shown = overlay_state(game({{"rolesVisible", true}}), ORIGIN);
  EXPECT_EQ(shown["rolesVisible"], true);
  EXPECT_EQ(shown["players"][0]["role"], "sheriff");
  // The role is optional, unlike the keys that MalformedDocumentsFailAsAWhole erases: without it
  // the player still converts and shows null, even when roles are visible. Erasing is needed
  // because extra can replace a key but not remove it.
  Json no_role = player();
  no_role.erase("role");
  EXPECT_TRUE(
      overlay_state(game({{"rolesVisible", true}, {"players", {no_role}}}), ORIGIN)["players"][0]["role"].is_null());
}

// One link case. A null in want means the link is refused; otherwise want is the full absolute
// address expected after resolving against origin.
struct LinkRow {
  std::string origin;
  Json avatar;
  Json want;
};

class Avatars : public ::testing::TestWithParam<LinkRow> {};

TEST_P(Avatars, AcceptHttpsOrHttpOnTheOriginsOwnNetloc) {
  const auto& row = GetParam();
  // The link is resolved first and judged afterwards. With ORIGIN, "//cdn.other.net/a.png" becomes
  // an https address and passes on a foreign host, while the same host written with http is
  // refused.
  const OrderedJson state = overlay_state(game({{"players", {player({{"avatarUrl", row.avatar}})}}}), row.origin);
  EXPECT_EQ(state["players"][0]["avatarUrl"], OrderedJson(row.want)) << row.avatar.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Avatars,
    ::testing::Values(LinkRow{ORIGIN, "/media/a.png", "https://cards.example.org/media/a.png"},
                      LinkRow{ORIGIN, "media/a.png", "https://cards.example.org/media/a.png"},
                      LinkRow{ORIGIN, "https://cdn.other.net/a.png", "https://cdn.other.net/a.png"},
                      LinkRow{ORIGIN, "//cdn.other.net/a.png", "https://cdn.other.net/a.png"},
                      LinkRow{ORIGIN, "http://cdn.other.net/a.png", nullptr},
                      LinkRow{ORIGIN, "http://cards.example.org/a.png", "http://cards.example.org/a.png"},
                      LinkRow{ORIGIN, "javascript:alert(1)", nullptr},
                      LinkRow{ORIGIN, "data:image/png;base64,AAAA", nullptr}, LinkRow{ORIGIN, "", nullptr},
                      LinkRow{ORIGIN, nullptr, nullptr},
                      LinkRow{"", "https://cdn.other.net/a.png", nullptr},  // no origin, no links
                      LinkRow{"http://127.0.0.1:8080", "http://127.0.0.1:8080/a.png", "http://127.0.0.1:8080/a.png"},
                      LinkRow{"http://127.0.0.1:8080", "/a.png", "http://127.0.0.1:8080/a.png"},
                      LinkRow{"http://127.0.0.1:8080", "//127.0.0.1:8080/a.png", "http://127.0.0.1:8080/a.png"},
                      LinkRow{"http://127.0.0.1:8080", "http://127.0.0.1:9090/a.png", nullptr},
                      LinkRow{"http://127.0.0.1:8080", "http://localhost:8080/a.png", nullptr},
                      // Netlocs compare as written: a port spelled differently is another netloc.
                      LinkRow{"http://127.0.0.1:8080", "http://127.0.0.1:08080/a.png", nullptr},
                      LinkRow{"http://127.0.0.1:08080", "/a.png", "http://127.0.0.1:08080/a.png"},
                      LinkRow{"http://u@127.0.0.1:8080", "http://127.0.0.1:8080/a.png", nullptr}));

TEST(OverlayState, LogoFollowsTheAvatarRule) {
  EXPECT_EQ(overlay_state(game({{"logoUrl", "/logo.png"}}), ORIGIN)["logoUrl"], "https://cards.example.org/logo.png");
  EXPECT_TRUE(overlay_state(game({{"logoUrl", "http://evil.test/l.png"}}), ORIGIN)["logoUrl"].is_null());
  // A relative path has nothing to resolve against when the origin is empty, so the result is null
  // and not the bare path.
  EXPECT_TRUE(overlay_state(game({{"logoUrl", "/logo.png"}}), "")["logoUrl"].is_null());
}

TEST(OverlayState, NominationsAreCutInOrder) {
  struct Row {
    Json given;
    std::size_t count;
  };
  Json twelve = Json::array();
  for (int i = 0; i < 12; ++i) twelve.push_back(std::string("n").append(std::to_string(i)));
  Json with_number = twelve;
  // Puts a number among the first ten entries. Cutting to ten and then dropping the number leaves
  // 9 names; dropping it first would leave 11, which the cut would bring to 10. The expected count
  // of 9 therefore fixes the order of the two steps.
  with_number[4] = 5;
  // A value that is not an array, be it a text or null, gives an empty list and no error.
  for (const Row& row : std::vector<Row>{{twelve, 10}, {with_number, 9}, {"Анна", 0}, {nullptr, 0}}) {
    const OrderedJson state = overlay_state(game({{"players", {player({{"nominatedBy", row.given}})}}}), ORIGIN);
    const auto& got = state["players"][0]["nominatedBy"];
    ASSERT_EQ(got.size(), row.count) << row.given.dump();
    for (const auto& name : got) EXPECT_TRUE(name.is_string());
  }
  const OrderedJson state = overlay_state(game({{"players", {player({{"nominatedBy", with_number}})}}}), ORIGIN);
  EXPECT_EQ(state["players"][0]["nominatedBy"][8], "n9");  // the cut to ten came first

  std::string long_name;
  // 81 letters make 162 bytes, one letter over the limit. A limit counted in bytes would stop at
  // 40 letters.
  for (int i = 0; i < 81; ++i) long_name += "Ж";
  const OrderedJson cut = overlay_state(game({{"players", {player({{"nominatedBy", {long_name}}})}}}), ORIGIN);
  const std::string got = cut["players"][0]["nominatedBy"][0];
  EXPECT_EQ(got, long_name.substr(0, 160));  // 80 letters of two bytes each
}

TEST(OverlayState, AccentsAndTitles) {
  struct Row {
    Json accent;
    std::string want;
  };
  // An accent is '#' and exactly six hex digits, with the letter case kept as given. The row
  // ending in a newline guards against a pattern whose end anchor also matches before a final line
  // break. A number is refused even though its digits would fit.
  for (const Row& row : std::vector<Row>{{"#A1B2C3", "#A1B2C3"},
                                         {"#a1b2c3", "#a1b2c3"},
                                         {"A1B2C3", "#80edc3"},
                                         {"#abc", "#80edc3"},
                                         {"#A1B2C3D", "#80edc3"},
                                         {"#GGGGGG", "#80edc3"},
                                         {"#A1B2C3\n", "#80edc3"},
                                         {123456, "#80edc3"}}) {
    const OrderedJson state =
        overlay_state(game({{"design", {{"accent", row.accent}, {"cardBackground", row.accent}}}}), ORIGIN);
    EXPECT_EQ(state["design"]["accent"], row.want) << row.accent.dump();
    // Both colours get the same input but fall back to different defaults, so a want equal to the
    // accent's default marks a refused value, for which the background must show its own.
    EXPECT_EQ(state["design"]["cardBackground"], row.want == "#80edc3" ? "#101b2b" : row.want);
  }
  std::string title;
  // Alternates one-byte and two-byte letters, so bytes and code points differ: the first 120 code
  // points are 60 of each, 60 + 120 = 180 bytes.
  for (int i = 0; i < 130; ++i) title += (i % 2 ? "я" : "z");
  const OrderedJson state = overlay_state(game({{"design", {{"title", title}}}}), ORIGIN);
  EXPECT_EQ(state["design"]["title"], cut_code_points(title, 120));
  EXPECT_EQ(state["design"]["title"].get<std::string>().size(), 180u);
  // Null counts as no title, whereas a number is written out as text.
  EXPECT_EQ(overlay_state(game({{"design", {{"title", nullptr}}}}), ORIGIN)["design"]["title"], "");
  EXPECT_EQ(overlay_state(game({{"design", {{"title", 42}}}}), ORIGIN)["design"]["title"], "42");
}

// One cover case. When kept is false the key must be missing from the design altogether, not null.
struct CoverRow {
  std::string origin;
  std::string value;
  bool kept;
};

class Covers : public ::testing::TestWithParam<CoverRow> {};

TEST_P(Covers, OnlyExactCoverPathsOnASafeOrigin) {
  const auto& row = GetParam();
  const OrderedJson state =
      overlay_state(game({{"design", {{"standbyImageUrl", row.value}, {"nightImageUrl", row.value}}}}), row.origin);
  for (const char* key : {"standbyImageUrl", "nightImageUrl"}) {
    // Must stop the test on failure, because the lookup below reads a const object, where a
    // missing key is undefined behaviour.
    ASSERT_EQ(state["design"].contains(key), row.kept) << row.origin << " " << row.value;
    if (row.kept) {
      EXPECT_EQ(state["design"][key], row.origin + row.value);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Covers,
    ::testing::Values(CoverRow{ORIGIN, COVER, true}, CoverRow{ORIGIN, COVER + "?v=1", false},
                      CoverRow{ORIGIN, COVER + "#x", false}, CoverRow{ORIGIN, ORIGIN + COVER, false},
                      CoverRow{ORIGIN,
                               "/assets/broadcast-covers/0123abcd-0123-4567-89ab-0123456789ab/" + std::string(64, 'A') +
                                   ".jpg",
                               false},
                      CoverRow{ORIGIN, "/assets/broadcast-covers/short/" + std::string(64, 'a') + ".jpg", false},
                      CoverRow{ORIGIN, COVER + "\n", false}, CoverRow{"http://localhost:5173", COVER, true},
                      CoverRow{"http://LOCALHOST:1", COVER, true}, CoverRow{"http://127.0.0.1:47800", COVER, true},
                      CoverRow{"http://cards.example.org", COVER, false}, CoverRow{"", COVER, false}));

// Every text anywhere in `value`, object keys included.
void each_text(const OrderedJson& value, const std::function<void(const std::string&)>& visit) {
  // Recurses through objects and arrays; numbers, booleans and null are passed over. Keys are
  // visited too because the night mode object carries keys from the input into the output.
  if (value.is_string()) visit(value.get<std::string>());
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      visit(it.key());
      each_text(it.value(), visit);
    }
  }
  if (value.is_array()) {
    for (const auto& element : value) each_text(element, visit);
  }
}

std::size_t code_points(const std::string& text) {
  std::size_t count = 0;
  // Counts the bytes that do not continue a UTF-8 sequence, those whose top two bits are not 10.
  // "Ж" is D0 96: D0 counts and 96 does not, giving one. The text must be valid UTF-8 for the
  // count to mean anything.
  for (char byte : text) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  return count;
}

// A document whose every free text is `text`: the player's fields, the
// nominators, the role, the title, the phase, the night mode (keys too).
Json every_text(const std::string& text) {
  // Number and flag fields get the text as well, since overlay_state passes them on without
  // checking their type and they need the same limits. Links are left out because they are
  // refused, never shortened or cleaned.
  Json p{{"seatNumber", text},   {"snapshotPlayerId", text}, {"displayName", text}, {"isAlive", text},
         {"fouls", text},        {"isSpeaking", text},       {"isNominated", text}, {"role", text},
         {"nominatedBy", {text}}};
  // rolesVisible must be true here; otherwise the role would come out as null and its text would
  // escape the checks.
  return game({{"players", {p}},
               {"rolesVisible", true},
               {"phase", text},
               {"nightMode", {{text, {text}}}},
               {"presentationRevision", text},
               {"design", {{"title", text}}}});
}

TEST(OverlayState, AHugeNameIsCutToWhatACardShows) {
  struct Row {
    std::string name;
    std::string want;
  };
  const std::string many_a(1100000, 'a');
  std::string emoji;
  for (int i = 0; i < 40; ++i) emoji += "\U0001F3B2";
  std::string emoji_32;
  for (int i = 0; i < 32; ++i) emoji_32 += "\U0001F3B2";
  std::string cyrillic_32;
  for (int i = 0; i < 32; ++i) cyrillic_32 += "Ж";
  // A name over 32 code points keeps the first 32 and gains an ellipsis, making 33. Hidden
  // characters go before the cut: in the last row 40 of them precede the name, so cutting first
  // would leave nothing of it.
  for (const Row& row : std::vector<Row>{
           {many_a, std::string(32, 'a') + "\u2026"},
           {emoji, emoji_32 + "\u2026"},  // cut between code points, never inside one
           {cyrillic_32, cyrillic_32},    // 32 code points pass whole
           {cyrillic_32 + "Ж", cyrillic_32 + "\u2026"},
           {"Глеб Ростиславович Белозерский", "Глеб Ростиславович Белозерский"},  // 30: whole
           // Hidden characters do not count against the cut.
           {std::string(40, '\x01') + "Анна", "Анна"},
       }) {
    const OrderedJson state = overlay_state(game({{"players", {player({{"displayName", row.name}})}}}), ORIGIN);
    EXPECT_EQ(state["players"][0]["displayName"], row.want) << row.name.substr(0, 60);
  }
}

TEST(OverlayState, EveryTextIsBoundedWhateverTheServiceSends) {
  // Longer than 1 MiB on its own (1,048,576 bytes), so a single field passed through uncut would
  // already break the size limit.
  const std::string huge(1100000, 'x');
  const OrderedJson state = overlay_state(every_text(huge), ORIGIN);
  // One player's state stays a few KiB; the page refuses a state over 1 MiB.
  EXPECT_LT(dump_utf8(state).size(), 8192u);
  each_text(state, [](const std::string& text) { EXPECT_LE(code_points(text), MAX_TEXT); });
  const auto& p = state["players"][0];
  // Limits depend on the field, and these cuts add no ellipsis, unlike the one for displayName.
  EXPECT_EQ(p["seatNumber"], std::string(8, 'x'));
  EXPECT_EQ(p["role"], std::string(60, 'x'));
  EXPECT_EQ(p["nominatedBy"][0], std::string(80, 'x'));
  EXPECT_EQ(state["design"]["title"], std::string(120, 'x'));
  EXPECT_EQ(state["phase"], std::string(200, 'x'));
  // An address too long for the page is no address.
  const OrderedJson linked =
      overlay_state(game({{"players", {player({{"avatarUrl", "/" + std::string(5000, 'a') + ".png"}})}}}), ORIGIN);
  EXPECT_TRUE(linked["players"][0]["avatarUrl"].is_null());
}

TEST(OverlayState, HiddenCharactersAreRemovedFromEveryText) {
  struct Row {
    std::string given;
    std::string want;
  };
  for (const Row& row : std::vector<Row>{
           {"\u202EАнна", "Анна"},                                            // right-to-left override
           {"\u202Aa\u202Bb\u202Cc\u202Dd", "abcd"},                          // embeddings, pop, left-to-right override
           {"\u2066Иван\u2069 \u2067x\u2068y", "Иван xy"},                    // isolates
           {std::string("Ан\0на", 9), "Анна"},                                // NUL
           {"\x1b[31mRed\x07", "[31mRed"},                                    // escape and bell
           {"tab\tline\r\nend\x7f", "tablineend"},                            // C0 and DEL
           {"a\u0085b\u009bc\u0080d", "abcd"},                                // C1 controls
           {"Анна Петрова", "Анна Петрова"},                                  // ordinary Cyrillic
           {"John O'Neil-Smith", "John O'Neil-Smith"},                        // ordinary Latin
           {"\U0001F468\u200D\U0001F469 🎲", "\U0001F468\u200D\U0001F469 🎲"},  // emoji with a joiner
           {"Zoe\u0308 й", "Zoe\u0308 й"},                                    // combining marks, precomposed letters
           {"\u00A0\u00E9\u2028", "\u00A0\u00E9\u2028"},  // just past C1, and a separator that is no control
       }) {
    const OrderedJson state = overlay_state(every_text(row.given), ORIGIN);
    // Flattening gives one level of path and value pairs, so every nested text is reached by a
    // single loop. An object key becomes part of a path there, which is why the night mode key is
    // compared separately below.
    const OrderedJson flat = state.flatten();
    std::size_t seen = 0;
    for (auto it = flat.begin(); it != flat.end(); ++it) {
      // The colours are the program's own texts.
      if (!it->is_string() || it.key().rfind("/design/accent", 0) == 0 || it.key() == "/design/cardBackground")
        continue;
      const bool seat = it.key() == "/players/0/seatNumber";
      // The seat number is cleaned and then cut to 8: "tab\tline\r\nend\x7f" becomes "tablineend",
      // then "tablinee". Cutting first would leave only "tabline".
      EXPECT_EQ(*it, seat ? cut_code_points(row.want, 8) : row.want) << it.key() << " of " << row.given;
      ++seen;
    }
    // Nine texts from the player, plus the title, the phase, the revision and the night mode
    // value. The fixed count keeps the loop from passing when texts have vanished or turned null.
    EXPECT_EQ(seen, 13u) << row.given;
    EXPECT_EQ(state["nightMode"].begin().key(), row.want);
  }
  // An address is never cleaned into another address: one with a hidden
  // character is left out.
  const OrderedJson linked = overlay_state(game({{"logoUrl", "https://cdn.example.org/a\u202E.png"}}), ORIGIN);
  EXPECT_TRUE(linked["logoUrl"].is_null());
}

TEST(OverlayState, MalformedDocumentsFailAsAWhole) {
  std::vector<Json> bad;
  for (const char* key :
       {"seatNumber", "snapshotPlayerId", "displayName", "isAlive", "fouls", "isSpeaking", "isNominated"}) {
    // Starts from a complete player each time, so exactly one required key is missing and the
    // error can come from nothing else.
    Json p = player();
    p.erase(key);
    bad.push_back(game({{"players", {p}}}));
  }
  bad.push_back(game({{"players", nullptr}}));
  bad.push_back(game({{"players", "x"}}));
  // A valid player followed by a number: one bad entry fails the whole document, and the good
  // player is not returned alone.
  bad.push_back(game({{"players", {player(), 7}}}));
  bad.push_back(game({{"design", nullptr}}));
  bad.push_back(game({{"design", "x"}}));
  // A link of the wrong type is an error, while a null or unacceptable link merely becomes null.
  bad.push_back(game({{"players", {player({{"avatarUrl", 5}})}}}));
  bad.push_back(game({{"logoUrl", {{"href", "/x"}}}}));
  for (const auto& document : bad) EXPECT_THROW(overlay_state(document, ORIGIN), ParseError) << document.dump();
  Json empty_players = game();
  // An absent players key means an empty list, although an explicit null for it throws above.
  empty_players.erase("players");
  EXPECT_EQ(overlay_state(empty_players, ORIGIN)["players"], OrderedJson::array());
}

}  // namespace
}  // namespace velgora
