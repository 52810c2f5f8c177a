/*
 * Builds design folders in temporary directories, packs them with bundle() and checks the manifest
 * and archive bytes it returns. Results go back through manifest() and unpack(), so the writer is
 * held to what the reader accepts; refused folders are compared by message. A second group hands
 * the archive to unzip and Python's zipfile, which share no code with the writer. The last group
 * compares canonical(parse_json(text)) with Python's json.dumps. The tests that use outside
 * programs look for them first and are skipped when one is missing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/digest.hpp"
#include "common/errors.hpp"
#include "design/renderer_release.hpp"
#include "support/temp_dir.hpp"

namespace velgora {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;

// Compared whole with what() of the InvalidValue, so a change in wording fails these tests.
const std::string FORBIDDEN_FILE = "Оформление содержит недопустимый файл";
const std::string BAD_COMPOSITION = "Неверный состав оформления";
const std::string BAD_VERSION = "Неверная версия оформления";

// The four names a design needs. The same map serves as input to write_design and as the expected
// result of unpack, so names and contents must both survive the trip.
const std::map<std::string, std::string> CORE_FILES = {
    {"index.html",
     "<!doctype html><meta charset=utf-8><title>Плашки</title><script type=module src=graphic.js>"
     "</script>\n"},
    {"graphic.js", "import { seats } from './card-model.mjs';\nseats(10);\n"},
    {"graphic.css", "body { margin: 0; background: transparent; }\n"},
    {"card-model.mjs", "export function seats(n) { return Array.from({ length: n }, (_, i) => i + 1); }\n"},
};

// Asset keys are given without their folder: "logo.png" here becomes "assets/logo.png" on disk and
// in the manifest.
void write_design(const TempDir& dir, const std::map<std::string, std::string>& assets = {}) {
  for (const auto& [name, data] : CORE_FILES) dir.write(name, data);
  for (const auto& [name, data] : assets) dir.write("assets/" + name, data);
}

// Turns the outcome of a call into one comparable string. The two markers in parentheses differ
// from the expected messages, so a failure of another type, such as IoError, cannot pass for a
// refusal.
std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const InvalidValue& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("(other failure: ") + e.what() + ")";
  }
  return "(accepted)";
}

// The shell's own lookup decides: "command -v" exits with 0 when it finds the program. Its output
// is dropped to keep the test log short.
bool have(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command; its exit status and standard output.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  // The command goes through a shell, so callers quote paths and add 2>&1 themselves when they
  // want error output in the result.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, out};
  char buffer[4096];
  // fread's count, not a terminating zero, sets how much is appended, so output with zero bytes
  // stays whole. Reading to the end before pclose also keeps the child from blocking on a full
  // pipe.
  std::size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  int status = pclose(pipe);
#ifdef _WIN32
  return {status, out};
#else
  // pclose gives a wait status, not an exit code. A child ended by a signal has no exit code and
  // is reported as -1, the same value as a failed popen.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
#endif
}

// Keeps a path with spaces together as one shell argument.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

TEST(Bundle, AFolderWithoutAssetsGivesFourFilesAndAManifestThatUnpacks) {
  TempDir dir;
  write_design(dir);
  auto [value, archive] = bundle(dir.path(), "20261007.3", 12);
  EXPECT_EQ(value["schemaVersion"], 1);
  EXPECT_EQ(value["contractVersion"], CONTRACT);
  EXPECT_EQ(value["revision"], "20261007.3");
  EXPECT_EQ(value["serial"], 12);
  EXPECT_EQ(value["bundle"]["url"], "/broadcast/design/20261007.3.zip");
  EXPECT_EQ(value["bundle"]["bytes"], archive.size());
  EXPECT_EQ(value["bundle"]["sha256"], sha(archive));
  // ASSERT, because the digest loop below makes sense only with exactly these four entries.
  ASSERT_EQ(value["files"].size(), 4u);
  for (const auto& [name, data] : CORE_FILES) EXPECT_EQ(value["files"][name], sha(data)) << name;
  EXPECT_FALSE(value.contains("sourceCommit"));
  // Six members: two versions, revision, serial, bundle and files. An unplanned extra one would
  // fail here even if manifest() let it through.
  EXPECT_EQ(value.size(), 6u);
  // What bundle() returns must pass the reader's checks and come out with the same canonical
  // bytes.
  EXPECT_EQ(canonical(manifest(value)), canonical(value));
  EXPECT_EQ(unpack(value, archive), CORE_FILES);
}

TEST(Bundle, ASourceIdentifierIsWrittenOnlyWhenNotEmpty) {
  TempDir dir;
  write_design(dir);
  EXPECT_EQ(bundle(dir.path(), "20261007.1", 1, std::string("4f2a9c1")).first["sourceCommit"], "4f2a9c1");
  EXPECT_FALSE(bundle(dir.path(), "20261007.1", 1, std::string()).first.contains("sourceCommit"));
}

TEST(Bundle, TwoRunsAndTwoCopiesGiveIdenticalBytes) {
  TempDir first;
  TempDir second;
  // The length is given because the data holds a zero byte; without it the string would end after
  // eight bytes.
  std::map<std::string, std::string> assets = {{"logo.png", std::string("\x89PNG\r\n\x1a\n\0\x01", 10)},
                                               {"font.woff2", std::string(5000, 'w')}};
  write_design(first, assets);
  write_design(second, assets);
  // Other modification times and permissions must not reach the archive.
  for (const auto& item : fs::recursive_directory_iterator(second.path())) {
    fs::last_write_time(item.path(), fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  }
  // Replaces the whole mode with read-only for the owner, so the file can still be read but its
  // mode differs from the copy in the first folder.
  fs::permissions(second.path() / "graphic.js", fs::perms::owner_read);
  // a and b repeat one folder; c comes from the second folder with the same contents. Comparing a
  // with c shows whether path, times or mode leak into the bytes.
  auto a = bundle(first.path(), "20261007.1", 3, std::string("abc"));
  auto b = bundle(first.path(), "20261007.1", 3, std::string("abc"));
  auto c = bundle(second.path(), "20261007.1", 3, std::string("abc"));
  EXPECT_EQ(a.second, b.second);
  EXPECT_EQ(a.second, c.second);
  EXPECT_EQ(canonical(a.first), canonical(b.first));
  EXPECT_EQ(canonical(a.first), canonical(c.first));
}

// One asset set and its outcome: a refusal message, or the "(accepted)" marker from refusal().
struct FolderCase {
  std::string label;
  std::map<std::string, std::string> assets;
  std::string expected;
};

// A single bad name must fail the whole call; silently leaving the file out would give
// "(accepted)" instead. The last two rows fix the limit: 28 assets and 4 core files make 32, which
// passes, while 29 make 33.
TEST(Bundle, AssetNamesAreVerifiedNotFiltered) {
  std::map<std::string, std::string> many;
  for (int i = 0; i < 29; ++i) many.emplace(std::string("a").append(std::to_string(i)).append(".png"), "x");
  std::map<std::string, std::string> most = many;
  most.erase("a0.png");
  for (const auto& row :
       {FolderCase{"upper-case name", {{"Logo.png", "x"}}, FORBIDDEN_FILE},
        FolderCase{"name starting with a full stop", {{".logo.png", "x"}}, FORBIDDEN_FILE},
        FolderCase{"extension not admitted", {{"logo.gif", "x"}}, FORBIDDEN_FILE},
        FolderCase{"29 assets", many, BAD_COMPOSITION}, FolderCase{"28 assets", most, "(accepted)"}}) {
    TempDir dir;
    write_design(dir, row.assets);
    EXPECT_EQ(refusal([&] { bundle(dir.path(), "20261007.1", 1); }), row.expected) << row.label;
  }
}

// A link to a file is stored under the link's own name with the target's content. Subfolders,
// links to folders and a stray file beside the core files are passed over without an error.
TEST(Bundle, TakesRegularFilesAndLinksToThemNotSubfolders) {
  TempDir dir;
  write_design(dir, {{"logo.png", "png"}});
  dir.write("assets/sub/deep.png", "deep");
  dir.write("elsewhere.svg", "<svg/>");
  // The target lies outside assets, so its content can reach the archive only through the link.
  fs::create_symlink(dir.path() / "elsewhere.svg", dir.path() / "assets" / "linked.svg");
  fs::create_directory_symlink(dir.path() / "assets" / "sub", dir.path() / "assets" / "folder-link");
  auto [value, archive] = bundle(dir.path(), "20261007.1", 1);
  std::vector<std::string> names;
  for (const auto& [name, digest] : value["files"].items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"assets/linked.svg", "assets/logo.png", "card-model.mjs", "graphic.css",
                                             "graphic.js", "index.html"}));
  EXPECT_EQ(unpack(value, archive).at("assets/linked.svg"), "<svg/>");
}

// Bad arguments and bad text content give InvalidValue; a core file that is not there gives
// IoError. Callers can thus tell a wrong design from a failed read.
TEST(Bundle, FailuresOfThePairArePassedOn) {
  TempDir dir;
  write_design(dir);
  EXPECT_EQ(refusal([&] { bundle(dir.path(), "2026-10-07", 1); }), BAD_VERSION);
  EXPECT_EQ(refusal([&] { bundle(dir.path(), "20261007.1", 0); }), BAD_VERSION);
  // The bytes 0xC0 0xAF are never valid UTF-8, so this stylesheet must be refused as data although
  // its name is right.
  dir.write("graphic.css", "body{}\xc0\xaf");
  EXPECT_THROW(bundle(dir.path(), "20261007.1", 1), InvalidValue);
  fs::remove(dir.path() / "graphic.css");
  EXPECT_THROW(bundle(dir.path(), "20261007.1", 1), IoError);
}

// What Python's zipfile sees in an archive, and what the local headers hold.
const char* INSPECT = R"PY(
import hashlib, json, struct, sys, zipfile
path = sys.argv[1]
data = open(path, 'rb').read()
z = zipfile.ZipFile(path)
out = {"testzip": z.testzip(), "comment": z.comment.hex(), "entries": []}
for i in z.infolist():
    (sig, need, flags, method, time, date, crc, csize, usize, nlen, xlen) = struct.unpack(
        '<IHHHHHIIIHH', data[i.header_offset:i.header_offset + 30])
    out["entries"].append({
        "name": i.filename, "date_time": list(i.date_time), "method": i.compress_type,
        "extra": i.extra.hex(), "comment": i.comment.hex(), "mode": i.external_attr >> 16,
        "dos": i.external_attr & 0xFFFF, "system": i.create_system, "flags": i.flag_bits,
        "is_dir": i.is_dir(), "local": [sig, flags, method, time, date, xlen],
        "sha": hashlib.sha256(z.read(i)).hexdigest()})
print(json.dumps(out))
)PY";

TEST(BundleReaders, PythonZipfileAndUnzipAcceptTheArchiveWithItsFixedFields) {
  if (!have("python3") || !have("unzip")) GTEST_SKIP() << "python3 or unzip missing; scripts/bootstrap installs them";
  TempDir dir;
  write_design(dir, {{"logo.png", std::string("\x89PNG\r\n\x1a\n", 8)},
                     {"0-first.webp", "webp"},
                     {"a_b.jpg", "jpg"},
                     {"a-b.svg", "<svg/>"},
                     {"a.b.woff2", std::string(100000, 'f')}});
  auto [value, archive] = bundle(dir.path(), "20261007.1", 1);
  // The archive and the script live in their own directory, apart from the design folder.
  TempDir out;
  fs::path zip = out.write("design.zip", archive);
  fs::path script = out.write("inspect.py", INSPECT);

  // -t unpacks every entry in memory and compares its CRC; -qq leaves only complaints, which 2>&1
  // brings into the failure message.
  auto [unzip_status, unzip_text] = run("unzip -t -qq " + quoted(zip) + " 2>&1");
  EXPECT_EQ(unzip_status, 0) << unzip_text;

  // Error output is not merged here: a Python warning in the text would break the JSON parse
  // below.
  auto [status, text] = run("python3 " + quoted(script) + " " + quoted(zip));
  ASSERT_EQ(status, 0) << text;
  Json seen = Json::parse(text);
  // testzip() returns None, printed as null, when no entry has a bad CRC; otherwise it gives the
  // first bad name.
  EXPECT_TRUE(seen["testzip"].is_null()) << seen["testzip"];
  EXPECT_EQ(seen["comment"], "");

  std::vector<std::string> names;
  for (const auto& e : seen["entries"]) {
    std::string name = e["name"];
    names.push_back(name);
    EXPECT_EQ(e["date_time"], Json::array({2026, 1, 1, 0, 0, 0})) << name;
    EXPECT_EQ(e["method"], 8) << name;
    EXPECT_EQ(e["extra"], "") << name;
    EXPECT_EQ(e["comment"], "") << name;
    EXPECT_EQ(e["mode"], 0100644) << name;
    EXPECT_EQ(e["system"], 3) << name;
    EXPECT_EQ(e["flags"].get<int>() & 0x0009, 0) << name;  // neither encrypted nor with a data descriptor
    EXPECT_FALSE(e["is_dir"].get<bool>()) << name;
    // The local header must agree with the central directory. 0x5C21 is the DOS date: year bits 46
    // (1980 + 46 = 2026), month 1, day 1, matching date_time above. The last 0 is the length of
    // the extra field.
    EXPECT_EQ(e["local"], Json::array({0x04034b50, e["flags"], 8, 0, 0x5C21, 0})) << name;
    EXPECT_EQ(e["sha"], value["files"][name]) << name;
  }
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(names, sorted);
  // Five assets and four core files, with no separate entry for the assets folder.
  EXPECT_EQ(names.size(), 9u);
  EXPECT_EQ(names.front(), "assets/0-first.webp");
  // '-' (0x2D) before '.' before '_' (0x5F) before the letters.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
            (std::vector<std::string>{"assets/0-first.webp", "assets/a-b.svg", "assets/a.b.woff2", "assets/a_b.jpg",
                                      "assets/logo.png"}));
}

// Manifests and values whose canonical form is compared with Python's
// json.dumps(sort_keys=True, separators=(",", ":"), ensure_ascii=False).
const std::vector<std::string> CORPUS = {
    R"({"schemaVersion":1,"contractVersion":1,"revision":"20261007.1","serial":1000000000,)"
    R"("bundle":{"url":"/broadcast/design/20261007.1.zip","bytes":2097152,"sha256":")" +
        std::string(64, 'f') + R"("},"files":{"index.html":")" + std::string(64, '0') +
        R"("},"sourceCommit":"Плашки для клуба «Вечер» — ёЁ"})",
    R"({"Я":1,"z":2,"é":3,"a":4,"😀":5,"ￂ":6,"A":7,"":8,"a\u0000b":9,"a b":10})",
    R"({"text":"\"quote\" \\ back \/ slash \b\f\n\r\t \u0001 \u001f \u007f \u0080 \u2028 \u2029 \ud83d\ude00 \u00e9"})",
    R"({"ints":[0,-0,1,-1,42,1000000000,9007199254740993,-9223372036854775808,9223372036854775807,)"
    R"(18446744073709551615]})",
    R"({"floats":[1.5,-2.25,0.1,0.2,1.0,100.0,1e2,1E2,2.5e-3,123456789.125,-0.0,3.141592653589793]})",
    R"({"nested":{"b":[{"d":null,"c":true}],"a":{"y":false,"x":[]}},"empty":{},"list":[[],{},""]})",
    R"({"dup":1,"dup":2,"keys":{"k":"first","k":"last"}})",
};

// Numbers in exponent form, and a float whose decimal exponent is 15: there
// the canonical form writes an exponent ("1e+15") where Python writes all
// digits ("1000000000000000.0"). Only floats from 1e15 up to 1e16 differ; no
// field the system reads holds one. Those rows name the canonical form.
struct NumberCase {
  // A bare JSON number; the tests wrap it in brackets, so differs_as carries brackets too.
  std::string text;
  std::string differs_as;  // empty: the same as Python's
};

const std::vector<NumberCase> NUMBERS = {
    {"1e14", ""},
    {"1e16", ""},
    {"1e17", ""},
    {"1e21", ""},
    {"1e22", ""},
    {"12e20", ""},
    {"1e-4", ""},
    {"1e-5", ""},
    {"0.000001", ""},
    {"1e-7", ""},
    {"0.00001234", ""},
    {"5e-324", ""},
    {"1e308", ""},
    {"1.7976931348623157e308", ""},
    {"123456789012345.6", ""},
    {"1e15", "[1e+15]"},
    {"-1e15", "[-1e+15]"},
    {"1234567890123456.0", "[1.234567890123456e+15]"},
    {"9999999999999998.0", "[9.999999999999998e+15]"},
};

// Returns Python's canonical text for each input, keyed by the input itself. One Python process
// handles the whole list: case0.json gives case0.json.out, and so on.
std::map<std::string, std::string> python_canonical(const std::vector<std::string>& texts) {
  TempDir dir;
  fs::path script = dir.write("dump.py", R"PY(
import json, sys
for path in sys.argv[1:]:
    with open(path, encoding='utf-8') as f:
        value = json.load(f)
    with open(path + '.out', 'w', encoding='utf-8', newline='') as f:
        f.write(json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False))
)PY");
  std::string command = "python3 ";
  command += quoted(script);
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    paths.push_back(dir.write(std::string("case").append(std::to_string(i)).append(".json"), texts[i]));
    command.append(" ").append(quoted(paths.back()));
  }
  auto [status, output] = run(command + " 2>&1");
  // EXPECT, because ASSERT returns without a value and cannot be used in a function that returns
  // one.
  EXPECT_EQ(status, 0) << output;
  std::map<std::string, std::string> out;
  // paths[i] was written from texts[i], so the shared index ties each output to its input.
  for (std::size_t i = 0; i < texts.size(); ++i) out[texts[i]] = slurp(paths[i].string() + ".out");
  return out;
}

// Inputs are compared as parsed, so key order, escapes, repeated keys and integer limits all go
// through both parsers and both writers.
TEST(CanonicalForm, MatchesPythonOnACorpusWithCyrillicEscapesAndNumbers) {
  if (!have("python3")) GTEST_SKIP() << "python3 missing; scripts/bootstrap installs it";
  auto python = python_canonical(CORPUS);
  for (const auto& text : CORPUS) {
    EXPECT_EQ(canonical(parse_json(text)), python[text]) << text;
  }
}

TEST(CanonicalForm, NumbersInExponentFormAndWhereTheyDifferFromPython) {
  if (!have("python3")) GTEST_SKIP() << "python3 missing; scripts/bootstrap installs it";
  std::vector<std::string> texts;
  for (const auto& row : NUMBERS) texts.push_back("[" + row.text + "]");
  auto python = python_canonical(texts);
  for (const auto& row : NUMBERS) {
    std::string text = "[" + row.text + "]";
    if (row.differs_as.empty()) {
      EXPECT_EQ(canonical(parse_json(text)), python[text]) << text;
    } else {
      EXPECT_EQ(canonical(parse_json(text)), row.differs_as) << text;
      // Keeps the exception list honest: Python gives [1000000000000000.0] for 1e15, and a row
      // where both agree would fail here and belong among the plain rows.
      EXPECT_NE(python[text], row.differs_as) << text;
    }
  }
}

}  // namespace
}  // namespace velgora
