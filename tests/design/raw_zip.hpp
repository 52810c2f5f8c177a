#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velgora::testing {

// One entry of a hand-made archive. Every header field can be set, so an
// archive can say things no honest writer would.
struct RawEntry {
  std::string name;                         // central directory name, raw bytes
  std::string data;                         // the content the entry stands for
  std::optional<std::string> local_name{};  // local header name when it should differ
  std::uint16_t method = 8;                 // 0 and 8 are encoded; other methods store `data` as it is
  std::optional<std::string> payload{};     // the bytes written as entry data, instead of encoding `data`
  std::uint16_t flags = 0;
  std::optional<std::uint32_t> crc{};   // declared CRC-32; by default that of `data`
  std::optional<std::uint64_t> size{};  // declared uncompressed size; by default that of `data`
  std::uint32_t external_attributes = 0100644u << 16;
  std::uint16_t made_by = 0x031E;  // Unix, version 3.0
  bool zip64 = false;              // sizes in a ZIP64 extra field, in both headers
};

struct RawArchive {
  std::vector<RawEntry> entries;
  // The number of entries the end record claims; by default the true one.
  // A claim above 0xFFFF is written in a ZIP64 end record.
  std::optional<std::uint64_t> claimed_count;
  bool zip64_end = false;  // write a ZIP64 end record and locator even when not needed
};

std::string write_raw_zip(const RawArchive& archive);

// Raw deflate (no zlib header), as ZIP method 8 stores it.
std::string deflate_raw(std::string_view data, int level = 9);
std::uint32_t crc32_of(std::string_view data);

}  // namespace velgora::testing
