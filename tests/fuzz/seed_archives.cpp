// Writes the seed archives of the unpack target: an honest design in each
// encoding and the crafted archives the design tests refuse, each a few
// hundred bytes. Usage: fuzz_seed_archives <folder>.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "design/raw_zip.hpp"

using velgora::testing::RawArchive;
using velgora::testing::RawEntry;

namespace {

// Builds the archive every seed starts from: a small design of five files, two with Cyrillic text.
// The logo's bytes carry an explicit length of 18 because they contain NULs; without it the string
// would end at the first one, after 8 bytes.
RawArchive honest() {
  RawArchive archive;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"index.html", "<!doctype html><meta charset=utf-8><title>Плашки</title><script src=graphic.js></script>\n"},
      {"graphic.js", "import { model } from './card-model.mjs';\nmodel();\n"},
      {"graphic.css", "body { background: transparent; }\n"},
      {"card-model.mjs", "export function model() { return 'карточка'; }\n"},
      {"assets/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe", 18)},
  };
  for (const auto& [name, data] : files) archive.entries.push_back(RawEntry{.name = name, .data = data});
  return archive;
}

// Finds an entry by its current name, the first match winning, and hands back a reference into the
// archive, so changes land there. Once a seed has renamed an entry, looking up the old name
// throws.
RawEntry& entry(RawArchive& archive, const std::string& name) {
  for (auto& e : archive.entries) {
    if (e.name == name) return e;
  }
  throw std::logic_error("no entry " + name);
}

// A seed is damaged at two points: `change` edits the entries before the archive is written, `cut`
// edits the finished bytes. Rows that need no cut leave it out and get the default, which returns
// the bytes as they are.
struct Seed {
  std::string name;
  std::function<void(RawArchive&)> change;
  std::function<std::string(std::string)> cut = [](std::string bytes) { return bytes; };
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_seed_archives <folder>\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  // The name with a NUL is given its length, 19, so the part after the NUL stays in it. The last
  // row keeps the first 100 bytes and the final 22, the size of a ZIP end record without a
  // comment, so that record speaks of a directory that is gone.
  const std::vector<Seed> seeds = {
      {"honest-deflated", [](RawArchive&) {}},
      {"honest-stored",
       [](RawArchive& a) {
         // Method 0 is ZIP's plain storage, without compression.
         for (auto& e : a.entries) e.method = 0;
       }},
      {"honest-zip64",
       [](RawArchive& a) {
         for (auto& e : a.entries) e.zip64 = true;
         a.zip64_end = true;
       }},
      {"traversal", [](RawArchive& a) { entry(a, "graphic.js").name = "../graphic.js"; }},
      {"nul-in-name", [](RawArchive& a) { entry(a, "graphic.js").name = std::string("graphic.js\0/../../x", 19); }},
      {"duplicate-name", [](RawArchive& a) { entry(a, "graphic.js").name = "index.html"; }},
      {"link-entry", [](RawArchive& a) { entry(a, "index.html").external_attributes = 0120777u << 16; }},
      {"encrypted-entry", [](RawArchive& a) { entry(a, "graphic.js").flags = 0x0001; }},
      {"unknown-method",
       [](RawArchive& a) {
         entry(a, "graphic.js").method = 12;
         entry(a, "graphic.js").payload = std::string("BZh9\x17\x72\x45\x38\x50\x90", 10);
       }},
      {"zip64-size-max",
       [](RawArchive& a) {
         entry(a, "graphic.js").zip64 = true;
         entry(a, "graphic.js").size = UINT64_MAX;
       }},
      {"stored-longer-than-declared",
       [](RawArchive& a) {
         auto& e = entry(a, "graphic.js");
         e.method = 0;
         // The payload is four bytes longer than the entry's data.
         e.payload = e.data + "tail";
       }},
      {"flipped-crc", [](RawArchive& a) { entry(a, "graphic.css").crc = velgora::testing::crc32_of("x") ^ 1; }},
      {"local-name-differs", [](RawArchive& a) { entry(a, "graphic.js").local_name = "graphic.jsx"; }},
      {"count-claimed-2-40", [](RawArchive& a) { a.claimed_count = std::uint64_t{1} << 40; }},
      {"truncated", [](RawArchive&) {}, [](std::string bytes) { return bytes.substr(0, 40); }},
      {"trailing-junk", [](RawArchive&) {}, [](std::string bytes) { return bytes + "junk"; }},
      {"cut-before-directory", [](RawArchive&) {},
       [](std::string bytes) { return bytes.substr(0, 100) + bytes.substr(bytes.size() - 22); }},
  };
  for (const auto& seed : seeds) {
    // A fresh archive for each seed, so one seed's damage never carries over into the next.
    RawArchive archive = honest();
    seed.change(archive);
    const std::string bytes = seed.cut(velgora::testing::write_raw_zip(archive));
    std::ofstream out(folder / (seed.name + ".zip"), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return 1;
  }
  return 0;
}
