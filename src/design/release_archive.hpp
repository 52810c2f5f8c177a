#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velgora {

// One entry as the central directory declares it. `name` holds the raw bytes
// of the stored name, never re-encoded.
struct ArchiveEntry {
  std::string name;
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t local_offset = 0;
};

inline constexpr std::uint16_t ZIP_STORED = 0;
inline constexpr std::uint16_t ZIP_DEFLATED = 8;

// Reads a ZIP archive held in memory. The end records are read at
// construction; the central directory only on `entries`, so a caller can
// judge the declared number of entries before anything is allocated for
// them. Every failure to read is an ArchiveError.
class ArchiveReader {
 public:
  explicit ArchiveReader(std::string_view payload);
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // The number of entries the end record claims.
  std::uint64_t count() const { return count_; }

  // The central directory, in archive order.
  std::vector<ArchiveEntry> entries() const;

  // The data of entry `index` (as returned by `entries`): its local header
  // must repeat the central name and method, its output may not grow past
  // the declared size, and its length and CRC-32 must agree with the
  // directory. Only stored and deflated entries are decoded.
  std::string extract(std::size_t index, const ArchiveEntry& entry);

 private:
  void check_local_header(const ArchiveEntry& entry) const;

  std::string_view payload_;
  std::uint64_t count_ = 0;
  std::uint64_t directory_offset_ = 0;
  std::uint64_t directory_size_ = 0;
  struct Zip;
  std::unique_ptr<Zip> zip_;
};

// A ZIP archive of `files` (name, data) in the given order, written in
// memory: deflate at level 9, the DOS date 0x5C21 and time 0, Unix mode
// 0100644, no extra fields and no comments, so the same input always gives
// the same bytes.
std::string write_archive(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace velgora
