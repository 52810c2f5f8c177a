/*
 * Checks which manifests manifest() accepts, which message it gives otherwise, and what it
 * returns. The table starts from one valid document, applies a single row's change and sends the
 * result in twice, as a parsed value and as bytes. Further tests cover the size bound, malformed
 * text, repeated keys and the canonical form of the result. No archive is involved, so digests and
 * sizes here need only the right form.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "common/digest.hpp"
#include "common/errors.hpp"
#include "design/renderer_release.hpp"

namespace velgora {
namespace {

// One message can stand for several checks, so rows with the same text differ only by label.
const std::string TOO_LARGE = "Оформление: описание слишком большое";
const std::string INCOMPATIBLE = "Оформление несовместимо с этой версией программы";
const std::string BAD_VERSION = "Неверная версия оформления";
const std::string BAD_COMPOSITION = "Неверный состав оформления";
const std::string BAD_ADDRESS = "Неверный адрес оформления";
const std::string BAD_CHECKSUM = "Неверная контрольная сумма оформления";
const std::string FORBIDDEN_FILE = "Оформление содержит недопустимый файл";

// SHA-256 in hex has 64 digits. A digit such as 'a' gives a well-formed digest; 'A' gives the
// upper-case one that must be refused.
std::string digest_of(char c) { return std::string(64, c); }

// The base for the tests below. The address repeats the revision, so a change to one without the
// other makes the document invalid. A new value is built on each call, and tests may alter it
// freely.
Json valid_manifest() {
  return Json{
      {"schemaVersion", 1},
      {"contractVersion", 1},
      {"revision", "20261007.1"},
      {"serial", 7},
      {"bundle", {{"url", "/broadcast/design/20261007.1.zip"}, {"bytes", 1234}, {"sha256", digest_of('a')}}},
      {"files",
       {{"index.html", digest_of('1')},
        {"graphic.js", digest_of('2')},
        {"graphic.css", digest_of('3')},
        {"card-model.mjs", digest_of('4')}}},
  };
}

// The text of the InvalidValue that `call` raises, or a marker when it
// raises nothing or something else.
std::string refusal(const std::function<void()>& call) {
  // InvalidValue yields its message; the two markers match none of the messages above, so the
  // wrong kind of failure shows up as a mismatch.
  try {
    call();
  } catch (const InvalidValue& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other failure: ") + e.what();
  }
  return "accepted";
}

// change edits a fresh valid manifest in place; text is what refusal() must then return.
struct ManifestCase {
  std::string label;
  std::function<void(Json&)> change;
  std::string text;  // "accepted" when it passes
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of ManifestCase.
// Without it a failing row is printed as raw bytes.
void PrintTo(const ManifestCase& c, std::ostream* os) { *os << c.label; }

// A test name from a row's label: letters and digits kept, the rest "_".
std::string test_name(const std::string& label) {
  // GoogleTest takes only letters, digits and underscores here, and names within the suite must be
  // unique. "serial 1" becomes serial_1 and "serial -1" becomes serial__1; a new label must not
  // collapse into an existing name. The cast matters because isalnum is undefined for negative
  // values.
  std::string name;
  for (char c : label) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return name;
}

class ManifestTable : public ::testing::TestWithParam<ManifestCase> {};

// Where a row breaks several rules, the expected text also fixes the order of the checks.
TEST_P(ManifestTable, RefusesWithTheFirstFailingCheck) {
  Json value = valid_manifest();
  GetParam().change(value);
  EXPECT_EQ(refusal([&] { manifest(value); }), GetParam().text) << GetParam().label;
  // The same document as bytes takes the same road.
  std::string text = value.dump();
  // Number types survive the trip through text: 1.0 is written as "1.0", so the rows that refuse a
  // float still test a float.
  EXPECT_EQ(refusal([&] { manifest(ManifestBytes{text}); }), GetParam().text) << GetParam().label << " as bytes";
}

// Gives 4 core files plus the asked number of assets, all with allowed names, so only the count
// can be at fault: 28 makes 32, 29 makes 33.
Json files_with(std::size_t assets) {
  Json files = valid_manifest()["files"];
  for (std::size_t i = 0; i < assets; ++i) files["assets/a" + std::to_string(i) + ".png"] = digest_of('5');
  return files;
}

// Limits are tested on both sides: serial 1 and 1000000000 pass, 0 and 1000000001 do not; bytes
// 2097152 passes, 2097153 does not. Floats, strings and true are refused even when their value
// would fit, so 5.0 is no serial. UINT64_MAX guards against a conversion to a signed type that
// would change the value before the range check.
INSTANTIATE_TEST_SUITE_P(
    Manifest, ManifestTable,
    ::testing::Values(
        ManifestCase{"valid", [](Json&) {}, "accepted"},
        ManifestCase{"array", [](Json& m) { m = Json::array({1, 2}); }, INCOMPATIBLE},
        ManifestCase{"string", [](Json& m) { m = "manifest"; }, INCOMPATIBLE},
        ManifestCase{"schema 1.0", [](Json& m) { m["schemaVersion"] = 1.0; }, INCOMPATIBLE},
        ManifestCase{"schema true", [](Json& m) { m["schemaVersion"] = true; }, INCOMPATIBLE},
        ManifestCase{"schema missing", [](Json& m) { m.erase("schemaVersion"); }, INCOMPATIBLE},
        ManifestCase{"schema 2", [](Json& m) { m["schemaVersion"] = 2; }, INCOMPATIBLE},
        ManifestCase{"contract 2", [](Json& m) { m["contractVersion"] = 2; }, INCOMPATIBLE},
        ManifestCase{"contract \"1\"", [](Json& m) { m["contractVersion"] = "1"; }, INCOMPATIBLE},
        ManifestCase{"serial 0", [](Json& m) { m["serial"] = 0; }, BAD_VERSION},
        ManifestCase{"serial -1", [](Json& m) { m["serial"] = -1; }, BAD_VERSION},
        ManifestCase{"serial 1000000001", [](Json& m) { m["serial"] = 1000000001; }, BAD_VERSION},
        ManifestCase{"serial 2^64-1", [](Json& m) { m["serial"] = UINT64_MAX; }, BAD_VERSION},
        ManifestCase{"serial 5.0", [](Json& m) { m["serial"] = 5.0; }, BAD_VERSION},
        ManifestCase{"serial string", [](Json& m) { m["serial"] = "5"; }, BAD_VERSION},
        ManifestCase{"serial true", [](Json& m) { m["serial"] = true; }, BAD_VERSION},
        ManifestCase{"serial 1", [](Json& m) { m["serial"] = 1; }, "accepted"},
        ManifestCase{"serial 1000000000", [](Json& m) { m["serial"] = 1000000000; }, "accepted"},
        ManifestCase{"revision missing", [](Json& m) { m.erase("revision"); }, BAD_VERSION},
        ManifestCase{"revision number", [](Json& m) { m["revision"] = 20261007.1; }, BAD_VERSION},
        ManifestCase{"revision .0", [](Json& m) { m["revision"] = "20261007.0"; }, BAD_VERSION},
        ManifestCase{"bundle missing", [](Json& m) { m.erase("bundle"); }, BAD_COMPOSITION},
        ManifestCase{"bundle array", [](Json& m) { m["bundle"] = Json::array(); }, BAD_COMPOSITION},
        ManifestCase{"files array", [](Json& m) { m["files"] = Json::array(); }, BAD_COMPOSITION},
        ManifestCase{"three files", [](Json& m) { m["files"].erase("graphic.css"); }, BAD_COMPOSITION},
        ManifestCase{"no card-model.mjs",
                     [](Json& m) {
                       m["files"].erase("card-model.mjs");
                       // Puts the count back to four, so the refusal can come only from the
                       // missing name.
                       m["files"]["assets/a.png"] = digest_of('5');
                     },
                     BAD_COMPOSITION},
        ManifestCase{"32 files", [](Json& m) { m["files"] = files_with(28); }, "accepted"},
        ManifestCase{"33 files", [](Json& m) { m["files"] = files_with(29); }, BAD_COMPOSITION},
        ManifestCase{"url of another revision",
                     [](Json& m) { m["bundle"]["url"] = "/broadcast/design/20261007.2.zip"; }, BAD_ADDRESS},
        ManifestCase{"url with origin",
                     [](Json& m) { m["bundle"]["url"] = origin() + "/broadcast/design/20261007.1.zip"; }, BAD_ADDRESS},
        ManifestCase{"url missing", [](Json& m) { m["bundle"].erase("url"); }, BAD_ADDRESS},
        ManifestCase{"url not a string", [](Json& m) { m["bundle"]["url"] = 1; }, BAD_ADDRESS},
        ManifestCase{"bytes 0", [](Json& m) { m["bundle"]["bytes"] = 0; }, BAD_CHECKSUM},
        ManifestCase{"bytes 2097153", [](Json& m) { m["bundle"]["bytes"] = 2097153; }, BAD_CHECKSUM},
        ManifestCase{"bytes 2097152", [](Json& m) { m["bundle"]["bytes"] = 2097152; }, "accepted"},
        ManifestCase{"bytes 10.0", [](Json& m) { m["bundle"]["bytes"] = 10.0; }, BAD_CHECKSUM},
        ManifestCase{"bytes missing", [](Json& m) { m["bundle"].erase("bytes"); }, BAD_CHECKSUM},
        ManifestCase{"sha256 upper case", [](Json& m) { m["bundle"]["sha256"] = digest_of('A'); }, BAD_CHECKSUM},
        ManifestCase{"sha256 short", [](Json& m) { m["bundle"]["sha256"] = std::string(63, 'a'); }, BAD_CHECKSUM},
        ManifestCase{"sha256 missing", [](Json& m) { m["bundle"].erase("sha256"); }, BAD_CHECKSUM},
        ManifestCase{"gif asset", [](Json& m) { m["files"]["assets/logo.gif"] = digest_of('5'); }, FORBIDDEN_FILE},
        ManifestCase{"traversal key", [](Json& m) { m["files"]["assets/../x.png"] = digest_of('5'); },
                     FORBIDDEN_FILE},
        ManifestCase{"digest upper case", [](Json& m) { m["files"]["index.html"] = digest_of('A'); }, FORBIDDEN_FILE},
        ManifestCase{"digest not a string", [](Json& m) { m["files"]["index.html"] = 1; }, FORBIDDEN_FILE},
        ManifestCase{"bad serial and bad url",
                     [](Json& m) {
                       // Two faults at once: the serial is reported, so versions are checked
                       // before the address.
                       m["serial"] = 0;
                       m["bundle"]["url"] = "/elsewhere.zip";
                     },
                     BAD_VERSION},
        ManifestCase{"bad composition and bad file",
                     [](Json& m) {
                       m["files"].erase("index.html");
                       // The count stays at four. The missing index.html is reported and not the
                       // gif, so composition is checked before single files.
                       m["files"]["assets/logo.gif"] = digest_of('5');
                     },
                     BAD_COMPOSITION},
        ManifestCase{"extra members", [](Json& m) {
                       // Unknown members pass at the top level and inside bundle, and sourceCommit
                       // may be of any type.
                       m["note"] = {{"x", 1}};
                       m["bundle"]["mirror"] = "elsewhere";
                       m["sourceCommit"] = Json::array({1});
                     },
                     "accepted"}),
    [](const ::testing::TestParamInfo<ManifestCase>& info) { return test_name(info.param.label); });

// The document padded with spaces to exactly `size` bytes.
std::string padded_to(std::size_t size) {
  // size must not be below the length of the document, since the unsigned subtraction would wrap
  // around. JSON allows trailing spaces, so padding changes the length and not the value.
  std::string text = valid_manifest().dump();
  text.append(size - text.size(), ' ');
  return text;
}

TEST(ManifestBytesBound, ExactlyTheBoundIsParsedOneMoreIsNot) {
  std::string at_bound = padded_to(MAX_MANIFEST);
  // Ties the constant to its number, so moving the bound has to be done here as well.
  ASSERT_EQ(at_bound.size(), 16384u);
  EXPECT_EQ(manifest(ManifestBytes{at_bound}), valid_manifest());

  // One byte more fails before parsing: even text that is not JSON at all.
  std::string over = padded_to(MAX_MANIFEST + 1);
  EXPECT_EQ(refusal([&] { manifest(ManifestBytes{over}); }), TOO_LARGE);
  // Parsing this first would report a syntax error; the size message shows that the length is
  // tested before the parser runs.
  std::string garbage(MAX_MANIFEST + 1, '{');
  EXPECT_EQ(refusal([&] { manifest(ManifestBytes{garbage}); }), TOO_LARGE);
}

TEST(ManifestBytesBound, ACanonicalFormOverTheBoundIsRefusedToo) {
  // "1e9" is read as a float and written back as "1000000000.0": the text is
  // within the bound, its canonical form is not.
  Json m = valid_manifest();
  std::string text = m.dump();
  // Drops the closing brace so that one more member can be added; the final "]}" closes the
  // document again.
  text.pop_back();
  text += ",\"numbers\":[";
  // 3000 items of "1e9" with commas take 11999 bytes. Written back as "1000000000.0" they take
  // 38999, well over 16384.
  for (int i = 0; i < 3000; ++i) text += i == 0 ? "1e9" : ",1e9";
  text += "]}";
  // Without this the refusal below could come from the first size check and prove nothing about
  // the second.
  ASSERT_LE(text.size(), MAX_MANIFEST);
  EXPECT_EQ(refusal([&] { manifest(ManifestBytes{text}); }), TOO_LARGE);
  // A parsed value over the bound is refused as well.
  m["padding"] = std::string(MAX_MANIFEST, 'x');
  EXPECT_EQ(refusal([&] { manifest(m); }), TOO_LARGE);
}

// Covers empty text, unclosed brackets, a trailing comma and bytes that are not UTF-8, outside and
// inside a string: 0xC3 needs a continuation byte and 0x28 is not one. Only the exception type is
// fixed, not its message.
TEST(ManifestBytesParse, MalformedTextIsInvalidData) {
  for (std::string text : {"", "{", "{\"schemaVersion\":1,}", "[1,2", "\xff\xfe", "{\"a\":\"\xc3\x28\"}"}) {
    EXPECT_THROW(manifest(ManifestBytes{text}), InvalidValue) << text;
  }
}

TEST(ManifestParsed, AStringThatIsNotUtf8IsInvalidData) {
  Json m = valid_manifest();
  // The value is already parsed, so no parser can catch these bytes. They must still end in
  // InvalidValue and not in some other exception.
  m["note"] = "\xff\xfe";
  EXPECT_THROW(manifest(m), InvalidValue);
}

TEST(ManifestBytesParse, ARepeatedKeyKeepsItsLastValue) {
  Json m = valid_manifest();
  std::string text = m.dump();
  // Position 1 is just after the opening brace, so the bad values come before the good ones. If
  // the first value won, serial 0 would be refused.
  text.insert(1, "\"serial\":0,\"revision\":\"bad\",");
  Json result = manifest(ManifestBytes{text});
  EXPECT_EQ(result["serial"], 7);
  EXPECT_EQ(result["revision"], "20261007.1");
}

TEST(ManifestResult, IsTheCanonicalRereadAndKeepsExtraMembers) {
  Json input = valid_manifest();
  // Members given out of order, a letter outside ASCII and a newline that needs an escape, so the
  // canonical form has something to sort and to escape.
  input["zeta"] = {{"b", 1}, {"a", "é\n"}};
  input["bundle"]["mirror"] = "x";
  Json result = manifest(input);
  EXPECT_EQ(result, input);
  EXPECT_EQ(canonical(result), canonical(input));
  // Read back from the canonical bytes, not copied: the same bytes again.
  EXPECT_EQ(result.dump(), canonical(input));

  Json other = input;
  other["zeta"]["b"] = 2;
  // Extra members count towards the digest: a change from 1 to 2 in an unchecked member gives
  // other canonical bytes and so another sha.
  EXPECT_NE(canonical(manifest(other)), canonical(result));
  EXPECT_NE(sha(canonical(manifest(other))), sha(canonical(result)));
}

// Both texts hold the same members, at the top level and in the nested objects, in opposite order.
// Sorting in the canonical form must remove the difference, or one manifest would have several
// digests.
TEST(ManifestResult, BytesInAnyMemberOrderGiveTheSameManifest) {
  std::string forward = R"({"schemaVersion":1,"contractVersion":1,"revision":"20261007.1","serial":7,)"
                        R"("bundle":{"url":"/broadcast/design/20261007.1.zip","bytes":1234,"sha256":")" +
                        digest_of('a') + R"("},"files":{"index.html":")" + digest_of('1') + R"(","graphic.js":")" +
                        digest_of('2') + R"(","graphic.css":")" + digest_of('3') + R"(","card-model.mjs":")" +
                        digest_of('4') + R"("}})";
  std::string reversed =
      R"({"files":{"card-model.mjs":")" + digest_of('4') + R"(","graphic.css":")" + digest_of('3') +
      R"(","graphic.js":")" + digest_of('2') + R"(","index.html":")" + digest_of('1') + R"("},"bundle":{"sha256":")" +
      digest_of('a') +
      R"(","bytes":1234,"url":"/broadcast/design/20261007.1.zip"},"serial":7,"revision":"20261007.1",)"
      R"("contractVersion":1,"schemaVersion":1})";
  EXPECT_EQ(canonical(manifest(ManifestBytes{forward})), canonical(manifest(ManifestBytes{reversed})));
  // Also equal to the form of the value built in code, so neither text can have lost a member
  // unnoticed.
  EXPECT_EQ(canonical(manifest(ManifestBytes{forward})), canonical(valid_manifest()));
}

}  // namespace
}  // namespace velgora
