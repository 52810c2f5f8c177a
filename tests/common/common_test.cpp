/*
 * Pins down the shared helpers: canonical JSON, digests, encodings, random identifiers, file
 * replacement and error types. The JSON tests use a sorted and an order-keeping reader, and
 * canonical output must be the same from both. The file tests work in a TempDir of their own and
 * count its entries to prove that no temporary file stays behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "common/atomic_file.hpp"
#include "common/digest.hpp"
#include "common/errors.hpp"
#include "common/json_util.hpp"
#include "common/random.hpp"
#include "support/temp_dir.hpp"

namespace velgora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// `input` is parsed before it is written again, so spacing and escapes may differ from `expected`.
struct CanonicalCase {
  const char* name;
  std::string input;  // JSON text
  std::string expected;
};

class CanonicalTest : public ::testing::TestWithParam<CanonicalCase> {};

// The ordered reader keeps the order of the input, so the second check passes only if canonical()
// sorts the members itself.
TEST_P(CanonicalTest, WritesTheCanonicalBytes) {
  const auto& c = GetParam();
  EXPECT_EQ(canonical(parse_json(c.input)), c.expected);
  EXPECT_EQ(canonical(parse_ordered_json(c.input)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CanonicalTest,
    ::testing::Values(
        CanonicalCase{"sorted_no_space", R"({ "b" : 1 , "a" : [ true , null ] })", R"({"a":[true,null],"b":1})"},
        CanonicalCase{"nested_sorted", R"({"z":{"y":1,"x":{"d":[],"c":{}}},"a":false})",
                      R"({"a":false,"z":{"x":{"c":{},"d":[]},"y":1}})"},
        CanonicalCase{"code_point_order", "{\"\xc3\xa9\":1,\"z\":2,\"Z\":3}", "{\"Z\":3,\"z\":2,\"\xc3\xa9\":1}"},
        CanonicalCase{"utf8_raw", R"("\u00e9")", "\"\xc3\xa9\""},
        CanonicalCase{"short_escapes", R"("\n\r\t\b\f\"\\")", R"("\n\r\t\b\f\"\\")"},
        CanonicalCase{"control_lower_hex", R"("\u0001\u001f")", R"("\u0001\u001f")"},
        CanonicalCase{"solidus_and_del", R"("\/a\u007f")", "\"/a\x7f\""},
        CanonicalCase{"integers", R"([0,-7,1000000000,18446744073709551615])",
                      "[0,-7,1000000000,18446744073709551615]"},
        CanonicalCase{"float_shortest", R"([1.5,0.1,1e21,1.0])", "[1.5,0.1,1e+21,1.0]"},
        CanonicalCase{"duplicate_key_last_wins", R"({"a":1,"a":2})", R"({"a":2})"},
        CanonicalCase{"literals", R"([true,false,null])", "[true,false,null]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Canonical, MemberOrderOfTheInputDoesNotMatter) {
  OrderedJson first = OrderedJson::object();
  first["b"] = 1;
  first["a"] = OrderedJson::array({true, nullptr});
  OrderedJson second = OrderedJson::object();
  second["a"] = OrderedJson::array({true, nullptr});
  second["b"] = 1;
  EXPECT_EQ(canonical(first), canonical(second));
  EXPECT_EQ(canonical(first), R"({"a":[true,null],"b":1})");
}

TEST(Canonical, InvalidUtf8IsRefusedNotRewritten) {
  // The byte 0xff cannot occur in UTF-8. It is put in directly, since the parser is not what is
  // tested here.
  Json value = std::string("\xff");
  EXPECT_THROW(canonical(value), ParseError);
}

TEST(Sha, KnownVectors) {
  // SHA-256 as lower-case hex; the empty input has a digest too.
  EXPECT_EQ(sha(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Json, MalformedInputIsAParseError) {
  EXPECT_THROW(parse_json("{\"a\":"), ParseError);
  EXPECT_THROW(parse_json(""), ParseError);
  // The member exists but holds the text "1", which is not converted to a number.
  EXPECT_THROW(integer_member(parse_json(R"({"a":"1"})"), "a"), ParseError);
  EXPECT_THROW(string_member(parse_json(R"({})"), "a"), ParseError);
  EXPECT_EQ(integer_member(parse_json(R"({"a":-3})"), "a"), -3);
}

// A document nested a few hundred thousand levels deep (a few hundred KB
// from the game service) overflowed the stack where it was copied. Both
// readers refuse anything past the bound; brackets inside texts do not count.
TEST(Json, NestingPastTheBoundIsAParseError) {
  // nested(3) gives `[[[]]]`, so the argument is exactly the depth.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(parse_json(nested(MAX_JSON_DEPTH)));
  EXPECT_NO_THROW(parse_ordered_json(nested(MAX_JSON_DEPTH)));
  EXPECT_THROW(parse_json(nested(MAX_JSON_DEPTH + 1)), ParseError);
  EXPECT_THROW(parse_ordered_json(nested(200000)), ParseError);
  EXPECT_THROW(parse_json("{\"a\":" + nested(200000) + "}"), ParseError);
  // In JSON this is one text holding 1000 brackets, an escaped quote and a brace. The escaped
  // quote must not end the text, or the brace after it would count as nesting.
  const std::string brackets_in_text = "[\"" + std::string(1000, '[') + "\\\"{\"]";
  EXPECT_EQ(parse_json(brackets_in_text).at(0).get<std::string>(), std::string(1000, '[') + "\"{");
}

TEST(Json, DumpUtf8KeepsNonAsciiAndOrder) {
  OrderedJson value = OrderedJson::object();
  value["z"] = "Привет";
  value["a"] = 1;
  // Unlike canonical(), this writer leaves `z` ahead of `a`.
  EXPECT_EQ(dump_utf8(value), "{\"z\":\"Привет\",\"a\":1}");
}

struct Base64Case {
  std::string input;
  std::string standard;
  std::string url;
};

TEST(Base64, StandardAndUrlSafe) {
  // One byte over a multiple of three needs two padding signs, two bytes need one, and the URL
  // form drops them. The last row splits into the six-bit values 62, 63, 63, 62, the two digits in
  // which the alphabets differ.
  const std::vector<Base64Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64(c.input), c.standard);
    EXPECT_EQ(base64_url(c.input), c.url);
  }
}

TEST(Random, BytesAreFreshAndUuidsAreVersion4) {
  EXPECT_EQ(secure_random_bytes(24).size(), 24u);
  // Two equal draws of 24 bytes are practically impossible from a working generator.
  EXPECT_NE(secure_random_bytes(24), secure_random_bytes(24));
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = uuid4();
    ASSERT_EQ(id.size(), 36u);
    // With dashes at 8, 13, 18 and 23, position 14 is the version digit. Position 19 holds the
    // variant, whose top bits `10` allow only 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    for (int dash : {8, 13, 18, 23}) EXPECT_EQ(id[dash], '-');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  fs::path target = dir.path() / "state.json";
  write_file_atomic(target, "first");
  write_file_atomic(target, "second and longer");
  EXPECT_EQ(read_file(target), "second and longer");
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  // Only the target may remain after two writes.
  EXPECT_EQ(entries, 1);
}

TEST(AtomicFile, FailureKeepsTheOldFileAndRaisesIoError) {
  TempDir dir;
  fs::path target = dir.path() / "kept.json";
  write_file_atomic(target, "old");
  // A folder in the way of the rename makes it fail after the temporary file
  // has been written.
  fs::path blocked = dir.path() / "blocked";
  fs::create_directories(blocked / "inner");
  EXPECT_THROW(write_file_atomic(blocked, "new"), IoError);
  // The parent folder does not exist; the write must fail, not create it.
  EXPECT_THROW(write_file_atomic(dir.path() / "missing" / "x.json", "new"), IoError);
  EXPECT_EQ(read_file(target), "old");
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2);  // kept.json and blocked, no temporary left behind
}

TEST(AtomicFile, ConcurrentReadersNeverSeeATornFile) {
  TempDir dir;
  fs::path target = dir.path() / "big.json";
  // The contents differ in letter and in length, so a mixture or a shortened file equals neither
  // of them.
  const std::string a(200000, 'a');
  const std::string b(300000, 'b');
  write_file_atomic(target, a);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Even rounds write `b` and odd ones `a`, so each replacement changes the content the reader
    // may meet.
    for (int i = 0; i < 50; ++i) write_file_atomic(target, i % 2 ? a : b);
    done = true;
  });
  while (!done) {
    std::string seen = read_file(target);
    ASSERT_TRUE(seen == a || seen == b) << "torn read of " << seen.size() << " bytes";
  }
  writer.join();
}

TEST(ReadFile, LimitIsEnforced) {
  TempDir dir;
  fs::path file = dir.write("f", std::string(10, 'x'));
  // The limit is inclusive: 10 bytes pass a limit of 10 and fail a limit of 9.
  EXPECT_EQ(read_file(file, 10).size(), 10u);
  EXPECT_THROW(read_file(file, 9), IoError);
  EXPECT_THROW(read_file(dir.path() / "absent"), IoError);
}

TEST(Errors, KindsAndDescriptions) {
  ObsRequestError obs("OBS не ответил", "timeout", 0, "GetVersion");
  // Reads the text through the base class, as a handler that catches OperationFailed does.
  const OperationFailed& as_failed = obs;
  EXPECT_STREQ(as_failed.what(), "OBS не ответил");
  EXPECT_EQ(obs.kind(), "timeout");
  EXPECT_EQ(obs.resource(), "GetVersion");
  EXPECT_EQ(HttpStatusError(404).status(), 404);
  // An interruption without a text is distinct from one that carries a text.
  EXPECT_FALSE(Interrupted().text().has_value());
  EXPECT_EQ(Interrupted("stopped").text().value(), "stopped");

  std::exception_ptr error;
  try {
    try {
      throw IoError("disk gone");
    } catch (...) {
      // Called inside the handler, this stores the IoError within the new OperationFailed, which
      // gives describe_exception a cause to walk to.
      std::throw_with_nested(OperationFailed("outer"));
    }
  } catch (...) {
    error = std::current_exception();
  }
  std::string text = describe_exception(error);
  // The outer error has to come with its type and text on one line, and the inner one after
  // "caused by".
  EXPECT_NE(text.find("OperationFailed"), std::string::npos) << text;
  EXPECT_NE(text.find(": outer\n"), std::string::npos) << text;
  EXPECT_NE(text.find("caused by: velgora::IoError: disk gone"), std::string::npos) << text;
}

}  // namespace
}  // namespace velgora
