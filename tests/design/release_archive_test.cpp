/*
 * Feeds unpack archives that were built by hand and checks how each one ends. A crafted case
 * starts from the same honest archive, may change it, and writes it with write_raw_zip; the
 * manifest is then made from the unchanged design and the final bytes. outcome turns the result
 * into a string, so acceptance, a refusal text and an archive failure are compared in one way. The
 * separate tests at the end cover the returned files, threads, a payload that does not match,
 * UTF-8 and a deflate bomb.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/digest.hpp"
#include "common/errors.hpp"
#include "design/raw_zip.hpp"
#include "design/renderer_release.hpp"

namespace velgora {
namespace {

using testing::RawArchive;
using testing::RawEntry;

const std::string INCOMPLETE = "Оформление загружено не полностью";
const std::string EXTRA_FILES = "Архив оформления содержит лишние или повторяющиеся файлы";
const std::string TOO_LARGE = "Архив оформления слишком большой";
const std::string BAD_FILE_TYPE = "Неверный тип файла оформления";
const std::string FILE_MISMATCH = "Контрольная сумма файла оформления не совпала";
const std::string BAD_COMPOSITION = "Неверный состав оформления";
// An unreadable archive is an unexpected failure, not a refusal with a text.
const std::string ARCHIVE = "(archive failure)";
const std::string ACCEPTED = "(accepted)";

using Files = std::map<std::string, std::string>;

// Four text files and one asset. The length 18 is given because the PNG bytes contain NULs, at
// which a plain C string would end after 8 bytes; the closing FF FE also makes the asset invalid
// as UTF-8.
Files design() {
  return {
      {"index.html", "<!doctype html><meta charset=utf-8><title>Плашки</title><script src=graphic.js></script>\n"},
      {"graphic.js", "import { model } from './card-model.mjs';\nmodel();\n"},
      {"graphic.css", "body { background: transparent; }\n"},
      {"card-model.mjs", "export function model() { return 'карточка'; }\n"},
      {"assets/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe", 18)},
  };
}

// The entries follow the map's sorted order, so assets/logo.png comes first and index.html last,
// which is the one pop_back removes.
RawArchive honest(const Files& files) {
  RawArchive archive;
  for (const auto& [name, data] : files) archive.entries.push_back(RawEntry{.name = name, .data = data});
  return archive;
}

// Finds by the central name and gives a reference into the vector, so a case can edit the entry in
// place. Adding entries afterwards may make the reference invalid, and after a rename the old name
// is no longer found.
RawEntry& entry(RawArchive& archive, const std::string& name) {
  for (auto& e : archive.entries) {
    if (e.name == name) return e;
  }
  throw std::logic_error("no entry " + name);
}

// The two arguments are independent: the file digests come from files, the bundle's bytes and
// sha256 from payload. Passing the honest files with a crafted payload makes extra, missing or
// renamed entries show up as a difference from the list.
Json manifest_for(const Files& files, std::string_view payload) {
  Json listed = Json::object();
  for (const auto& [name, data] : files) listed[name] = sha(data);
  return Json{
      {"schemaVersion", 1},
      {"contractVersion", 1},
      {"revision", "20261007.1"},
      {"serial", 1},
      {"bundle", {{"url", "/broadcast/design/20261007.1.zip"}, {"bytes", payload.size()}, {"sha256", sha(payload)}}},
      {"files", listed},
  };
}

// Any other exception gets a prefix that no expected text has, so it cannot pass for a refusal,
// and its message appears in the failed comparison.
std::string outcome(const std::function<void()>& call) {
  try {
    call();
  } catch (const InvalidValue& e) {
    return e.what();
  } catch (const ArchiveError&) {
    return ARCHIVE;
  } catch (const std::exception& e) {
    return std::string("(other failure: ") + e.what() + ")";
  }
  return ACCEPTED;
}

struct CraftedCase {
  std::string label;
  std::function<void(RawArchive&)> change;
  std::string expected;
  // Applied to the written bytes; the manifest names the result, so the
  // archive always gets past the payload's size and digest.
  std::function<std::string(std::string)> cut = [](std::string bytes) { return bytes; };
};

void PrintTo(const CraftedCase& c, std::ostream* os) { *os << c.label; }

// GoogleTest admits only letters, digits and underscores here, and names within a suite must
// differ, so two labels must not become equal. For example, "ZIP64 size 2^64-1" becomes
// ZIP64_size_2_64_1. The cast is needed because isalnum is undefined for negative char values.
std::string test_name(const std::string& label) {
  std::string name;
  for (char c : label) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return name;
}

class CraftedArchive : public ::testing::TestWithParam<CraftedCase> {};

TEST_P(CraftedArchive, IsRefusedWithItsText) {
  const auto& c = GetParam();
  RawArchive archive = honest(design());
  c.change(archive);
  // cut works on the finished bytes, after the headers and offsets have been written, so it can
  // damage the archive in ways no entry field can.
  std::string payload = c.cut(testing::write_raw_zip(archive));
  Json value = manifest_for(design(), payload);
  EXPECT_EQ(outcome([&] { unpack(value, payload); }), c.expected) << c.label;
  std::string text = value.dump();
  EXPECT_EQ(outcome([&] { unpack(ManifestBytes{text}, payload); }), c.expected) << c.label << " (manifest bytes)";
}

// local_name stays unset, so both headers carry the new name and the refusal cannot come from a
// mismatch between them.
void rename(RawArchive& a, const std::string& from, const std::string& to) { entry(a, from).name = to; }

// Two sizes of this value add up to 2^64, which wraps to 0 in a 64-bit sum.
constexpr std::uint64_t TWO_TO_63 = std::uint64_t{1} << 63;

// The expected texts also fix which check answers: names and the number of entries give
// EXTRA_FILES, entry types and encryption BAD_FILE_TYPE, declared sizes TOO_LARGE, damaged or
// unreadable structure and data ARCHIVE, and content that is sound but differs from the manifest
// FILE_MISMATCH.
INSTANTIATE_TEST_SUITE_P(
    Unpack, CraftedArchive,
    ::testing::Values(
        CraftedCase{"honest deflated", [](RawArchive&) {}, ACCEPTED},
        CraftedCase{"honest stored",
                    [](RawArchive& a) {
                      for (auto& e : a.entries) e.method = 0;
                    },
                    ACCEPTED},
        CraftedCase{"honest with ZIP64 records",
                    [](RawArchive& a) {
                      for (auto& e : a.entries) e.zip64 = true;
                      a.zip64_end = true;
                    },
                    ACCEPTED},
        CraftedCase{"traversal", [](RawArchive& a) { rename(a, "graphic.js", "../graphic.js"); }, EXTRA_FILES},
        CraftedCase{"traversal inside", [](RawArchive& a) { rename(a, "assets/logo.png", "assets/../logo.png"); },
                    EXTRA_FILES},
        CraftedCase{"absolute", [](RawArchive& a) { rename(a, "graphic.js", "/graphic.js"); }, EXTRA_FILES},
        CraftedCase{"backslash", [](RawArchive& a) { rename(a, "assets/logo.png", "assets\\logo.png"); }, EXTRA_FILES},
        CraftedCase{"drive letter", [](RawArchive& a) { rename(a, "graphic.js", "C:graphic.js"); }, EXTRA_FILES},
        CraftedCase{"drive letter rooted", [](RawArchive& a) { rename(a, "graphic.js", "c:/graphic.js"); },
                    EXTRA_FILES},
        CraftedCase{"case only duplicate", [](RawArchive& a) { rename(a, "graphic.js", "Index.html"); }, EXTRA_FILES},
        CraftedCase{"case only name", [](RawArchive& a) { rename(a, "graphic.js", "Graphic.js"); }, EXTRA_FILES},
        CraftedCase{"exact duplicate", [](RawArchive& a) { rename(a, "graphic.js", "index.html"); }, EXTRA_FILES},
        // A C string ends at the NUL, so a reader that re-encodes would see
        // "graphic.js" here.
        CraftedCase{"NUL in a name",
                    [](RawArchive& a) { rename(a, "graphic.js", std::string("graphic.js\0/../../x", 19)); },
                    EXTRA_FILES},
        CraftedCase{"non-UTF-8 name", [](RawArchive& a) { rename(a, "graphic.js", "graphic\xff.js"); }, EXTRA_FILES},
        CraftedCase{"one extra entry",
                    [](RawArchive& a) { a.entries.push_back(RawEntry{.name = "assets/more.png", .data = "x"}); },
                    EXTRA_FILES},
        CraftedCase{"one entry missing", [](RawArchive& a) { a.entries.pop_back(); }, EXTRA_FILES},
        CraftedCase{"directory entry", [](RawArchive& a) { rename(a, "assets/logo.png", "assets/"); }, EXTRA_FILES},
        CraftedCase{"link entry", [](RawArchive& a) { entry(a, "index.html").external_attributes = 0120777u << 16; },
                    BAD_FILE_TYPE},
        CraftedCase{"FIFO mode", [](RawArchive& a) { entry(a, "graphic.js").external_attributes = 0010644u << 16; },
                    BAD_FILE_TYPE},
        CraftedCase{"no Unix mode",
                    [](RawArchive& a) {
                      // The high byte of made_by is 0, not 3 for Unix, and the upper half of the
                      // attributes is 0. There is no mode to judge, and that alone does not refuse
                      // the entry.
                      entry(a, "graphic.js").made_by = 0x0014;
                      entry(a, "graphic.js").external_attributes = 0x20;
                    },
                    ACCEPTED},
        CraftedCase{"directory mode",
                    [](RawArchive& a) { entry(a, "index.html").external_attributes = 0040755u << 16; }, BAD_FILE_TYPE},
        CraftedCase{"MS-DOS directory attribute",
                    [](RawArchive& a) {
                      entry(a, "graphic.css").made_by = 0x0014;
                      entry(a, "graphic.css").external_attributes = 0x10;
                    },
                    BAD_FILE_TYPE},
        CraftedCase{"encrypted entry", [](RawArchive& a) { entry(a, "graphic.js").flags = 0x0001; }, BAD_FILE_TYPE},
        CraftedCase{"strong encryption", [](RawArchive& a) { entry(a, "graphic.js").flags = 0x0041; }, BAD_FILE_TYPE},
        CraftedCase{"unknown method",
                    [](RawArchive& a) {
                      entry(a, "graphic.js").method = 12;
                      // The payload bypasses the encoder. An unsupported method counts as an
                      // unreadable archive here, not as a wrong file type.
                      entry(a, "graphic.js").payload = std::string("BZh9\x17\x72\x45\x38\x50\x90", 10);
                    },
                    ARCHIVE},
        CraftedCase{"ZIP64 sizes near 2^63 summing to 2^64",
                    [](RawArchive& a) {
                      for (const char* name : {"index.html", "graphic.js"}) {
                        entry(a, name).zip64 = true;
                        // A plain sum would wrap and count just the three other small files, so
                        // the case passes only if the wrap is caught.
                        entry(a, name).size = TWO_TO_63;
                      }
                    },
                    TOO_LARGE},
        CraftedCase{"ZIP64 size 2^64-1",
                    [](RawArchive& a) {
                      entry(a, "graphic.js").zip64 = true;
                      // One step below the wrap: adding a file of n bytes to this size gives n - 1
                      // in 64 bits, so even one such entry could hide behind a small sum.
                      entry(a, "graphic.js").size = UINT64_MAX;
                    },
                    TOO_LARGE},
        CraftedCase{"declared total one byte over",
                    [](RawArchive& a) {
                      std::uint64_t others = 0;
                      // index.html counts as 0 because its size is about to be replaced. The other
                      // four files add up to others, so the declared total becomes exactly
                      // MAX_EXPANDED + 1.
                      for (auto& e : a.entries) others += e.name == "index.html" ? 0 : e.data.size();
                      entry(a, "index.html").size = MAX_EXPANDED + 1 - others;
                    },
                    TOO_LARGE},
        // At the bound the sizes pass, and the short data is then caught.
        CraftedCase{"declared total at the bound",
                    [](RawArchive& a) {
                      std::uint64_t others = 0;
                      for (auto& e : a.entries) others += e.name == "index.html" ? 0 : e.data.size();
                      // One byte less than in the case before, so the pair fixes the bound as
                      // inclusive.
                      entry(a, "index.html").size = MAX_EXPANDED - others;
                    },
                    ARCHIVE},
        CraftedCase{
            "deflate stream far longer than declared",
            [](RawArchive& a) { entry(a, "graphic.js").payload = testing::deflate_raw(std::string(64 << 20, 'a'), 1); },
            ARCHIVE},
        CraftedCase{"stored data longer than declared",
                    [](RawArchive& a) {
                      auto& e = entry(a, "graphic.js");
                      e.method = 0;
                      // The declared size and CRC still come from e.data, so the entry holds four
                      // bytes more than it declares.
                      e.payload = e.data + "tail";
                    },
                    ARCHIVE},
        CraftedCase{"flipped CRC", [](RawArchive& a) { entry(a, "graphic.css").crc = testing::crc32_of("x") ^ 1; },
                    ARCHIVE},
        CraftedCase{"CRC off by one bit",
                    [](RawArchive& a) { entry(a, "graphic.css").crc = testing::crc32_of(design()["graphic.css"]) ^ 1; },
                    ARCHIVE},
        CraftedCase{"local name differs", [](RawArchive& a) { entry(a, "graphic.js").local_name = "graphic.jsx"; },
                    ARCHIVE},
        CraftedCase{"local name with NUL",
                    [](RawArchive& a) { entry(a, "graphic.js").local_name = std::string("graphic.js\0", 11); },
                    ARCHIVE},
        CraftedCase{"too many entries", [](RawArchive& a) { a.claimed_count = std::uint64_t{1} << 40; }, EXTRA_FILES},
        CraftedCase{"65534 entries claimed", [](RawArchive& a) { a.claimed_count = 0xFFFE; }, EXTRA_FILES},
        CraftedCase{"empty archive", [](RawArchive& a) { a.entries.clear(); }, EXTRA_FILES},
        CraftedCase{"truncated archive", [](RawArchive&) {}, ARCHIVE,
                    [](std::string bytes) { return bytes.substr(0, 40); }},
        CraftedCase{"truncated end record", [](RawArchive&) {}, ARCHIVE,
                    [](std::string bytes) { return bytes.substr(0, bytes.size() - 1); }},
        CraftedCase{"cut before its directory", [](RawArchive&) {}, ARCHIVE,
                    [](std::string bytes) {
                      // The end record kept, the directory it points at gone.
                      std::string end = bytes.substr(bytes.size() - 22);
                      // 22 bytes is an end record without a comment. Its directory offset is past
                      // the 122 bytes that remain, since five local headers of 30 bytes already
                      // take 150.
                      return bytes.substr(0, 100) + end;
                    }},
        CraftedCase{"trailing bytes after the end record", [](RawArchive&) {}, ARCHIVE,
                    [](std::string bytes) { return bytes + "junk"; }},
        CraftedCase{"data of another file",
                    [](RawArchive& a) { entry(a, "graphic.css").data = "body { background: red; }\n"; }, FILE_MISMATCH},
        CraftedCase{"digests swapped",
                    [](RawArchive& a) { std::swap(entry(a, "graphic.js").data, entry(a, "graphic.css").data); },
                    FILE_MISMATCH}),
    [](const ::testing::TestParamInfo<CraftedCase>& info) { return test_name(info.param.label); });

TEST(Unpack, ReturnsEveryFileByName) {
  std::string payload = testing::write_raw_zip(honest(design()));
  EXPECT_EQ(unpack(manifest_for(design(), payload), payload), design());
}

TEST(Unpack, RunsOnSeveralThreadsAtOnce) {
  std::string payload = testing::write_raw_zip(honest(design()));
  Json value = manifest_for(design(), payload);
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  // The vector is not resized once threads run, so each thread keeps a valid reference to a string
  // of its own; value and payload are shared and only read here.
  for (auto& result : results) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        result = unpack(value, payload) == design() ? "same" : "different";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(results, std::vector<std::string>(4, "same"));
}

TEST(Unpack, APayloadThatIsNotTheListedOneIsIncomplete) {
  std::string payload = testing::write_raw_zip(honest(design()));
  Json value = manifest_for(design(), payload);
  EXPECT_EQ(outcome([&] { unpack(value, payload.substr(0, payload.size() - 1)); }), INCOMPLETE);
  std::string changed = payload;
  // Flipping one bit keeps the length, so only the digest can tell, while the payload cut above by
  // one byte already has the wrong size.
  changed[payload.size() / 2] ^= 0x01;
  EXPECT_EQ(outcome([&] { unpack(value, changed); }), INCOMPLETE);
  // The manifest is judged first, with its own texts.
  value["files"].erase("graphic.css");
  EXPECT_EQ(outcome([&] { unpack(value, payload); }), BAD_COMPOSITION);
}

TEST(Unpack, CoreFilesMustBeStrictUtf8AssetsNeedNot) {
  struct Row {
    std::string label;
    std::string bytes;
  };
  // Each row is malformed in one way: C0 AF and E0 80 AF are long spellings of U+002F, ED A0 80
  // spells the surrogate U+D800, and F4 90 80 80 spells U+110000.
  for (const auto& row : {Row{"overlong solidus", "\xc0\xaf"}, Row{"encoded surrogate", "\xed\xa0\x80"},
                          Row{"above U+10FFFF", "\xf4\x90\x80\x80"}, Row{"lone continuation", "\x80"},
                          Row{"cut sequence", "\xd0"}, Row{"overlong three bytes", "\xe0\x80\xaf"}}) {
    Files files = design();
    files["graphic.js"] = "// " + row.bytes + "\n";
    std::string payload = testing::write_raw_zip(honest(files));
    Json value = manifest_for(files, payload);
    std::string result = outcome([&] { unpack(value, payload); });
    // The exact text is not fixed, only that it is a refusal by InvalidValue: not accepted, not an
    // archive failure and not some other exception.
    EXPECT_NE(result, ACCEPTED) << row.label;
    EXPECT_NE(result, ARCHIVE) << row.label;
    EXPECT_TRUE(result.rfind("(other", 0) != 0) << row.label << ": " << result;
  }
  Files files = design();
  files["graphic.js"] = "// Плашки \xf0\x9f\x83\x8f \xef\xbf\xbf\n";  // U+1F0CF and U+FFFF are valid
  files["assets/logo.png"] = "\xc0\xaf\xed\xa0\x80\xff";
  std::string payload = testing::write_raw_zip(honest(files));
  EXPECT_EQ(unpack(manifest_for(files, payload), payload), files);
}

TEST(Unpack, AnInflatingBombIsStoppedAtItsDeclaredSize) {
  // 256 MiB of zeros in about 256 KiB: stopped one chunk past its declared
  // size rather than inflated whole.
  RawArchive archive = honest(design());
  entry(archive, "graphic.js").payload = testing::deflate_raw(std::string(256 << 20, '\0'), 1);
  std::string payload = testing::write_raw_zip(archive);
  // A payload above MAX_ZIP could be turned away for its size, and the test would then say nothing
  // about inflating.
  ASSERT_LE(payload.size(), MAX_ZIP);
  Json value = manifest_for(design(), payload);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome([&] { unpack(value, payload); }), ARCHIVE);
  // A reader that inflated everything before comparing sizes could end in the same outcome, so the
  // time is what shows the early stop.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
}  // namespace velgora
