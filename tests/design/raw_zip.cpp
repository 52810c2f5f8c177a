/*
 * Writes ZIP archives byte by byte for tests, so an archive can hold headers that contradict its
 * data. write_raw_zip goes over the entries once: local headers and data go straight to the
 * output, while the central directory grows in a second string that is appended after the last
 * entry. Optional fields of an entry replace the values worked out from its data, which come from
 * deflate_raw and crc32_of.
 */
#include "design/raw_zip.hpp"

#include <zlib.h>

#include <stdexcept>

namespace velgora::testing {

namespace {

// Appends the low width bytes of value, least significant first, as ZIP stores numbers: put(out,
// 0x5C21, 2) adds 21 5C. Higher bits are dropped, and width must not exceed 8.
void put(std::string& out, std::uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

constexpr std::uint32_t SATURATED = 0xFFFFFFFF;

}  // namespace

// The window size of -15 makes zlib leave out its own header and checksum. The buffer is sized by
// deflateBound, so a single call with Z_FINISH can reach the end of the stream.
std::string deflate_raw(std::string_view data, int level) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

std::uint32_t crc32_of(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string write_raw_zip(const RawArchive& archive) {
  std::string out;
  std::string directory;
  for (const auto& e : archive.entries) {
    // A given payload wins over the method, so its bytes need not match the declared method, size
    // or CRC.
    std::string stored = e.payload ? *e.payload : e.method == 8 ? deflate_raw(e.data) : e.data;
    std::uint32_t crc = e.crc.value_or(crc32_of(e.data));
    std::uint64_t size = e.size.value_or(e.data.size());
    // Must be read before the local header is appended, since the directory points at that
    // header's first byte.
    std::uint64_t offset = out.size();
    std::string extra;
    if (e.zip64) {
      put(extra, 0x0001, 2);
      put(extra, 16, 2);
      put(extra, size, 8);
      put(extra, stored.size(), 8);
    }
    std::uint32_t size32 = e.zip64 ? SATURATED : static_cast<std::uint32_t>(size);
    std::uint32_t compressed32 = e.zip64 ? SATURATED : static_cast<std::uint32_t>(stored.size());
    const std::string& local_name = e.local_name ? *e.local_name : e.name;

    put(out, 0x04034b50, 4);
    put(out, e.zip64 ? 45 : 20, 2);
    put(out, e.flags, 2);
    put(out, e.method, 2);
    put(out, 0, 2);
    put(out, 0x5C21, 2);
    put(out, crc, 4);
    put(out, compressed32, 4);
    put(out, size32, 4);
    put(out, local_name.size(), 2);
    put(out, extra.size(), 2);
    out += local_name;
    out += extra;
    out += stored;

    std::string central_extra = extra;
    if (e.zip64) {
      // The central ZIP64 field also carries the local header's offset.
      central_extra.clear();
      put(central_extra, 0x0001, 2);
      put(central_extra, 24, 2);
      put(central_extra, size, 8);
      put(central_extra, stored.size(), 8);
      put(central_extra, offset, 8);
    }
    put(directory, 0x02014b50, 4);
    put(directory, e.made_by, 2);
    put(directory, e.zip64 ? 45 : 20, 2);
    put(directory, e.flags, 2);
    put(directory, e.method, 2);
    put(directory, 0, 2);
    put(directory, 0x5C21, 2);
    put(directory, crc, 4);
    put(directory, compressed32, 4);
    put(directory, size32, 4);
    put(directory, e.name.size(), 2);
    put(directory, central_extra.size(), 2);
    put(directory, 0, 2);  // comment
    put(directory, 0, 2);  // disk
    put(directory, 0, 2);  // internal attributes
    put(directory, e.external_attributes, 4);
    put(directory, e.zip64 ? SATURATED : offset, 4);
    directory += e.name;
    directory += central_extra;
  }
  std::uint64_t directory_offset = out.size();
  out += directory;
  std::uint64_t count = archive.claimed_count.value_or(archive.entries.size());
  // 0xFFFF in the 16-bit count means that the real one is in the ZIP64 record, so 0xFFFE is the
  // highest count written directly.
  bool zip64 = archive.zip64_end || count > 0xFFFE;
  if (zip64) {
    std::uint64_t record = out.size();
    put(out, 0x06064b50, 4);
    // The record's length without its first 12 bytes: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    put(out, 44, 8);
    put(out, 0x032D, 2);
    put(out, 45, 2);
    put(out, 0, 4);
    put(out, 0, 4);
    put(out, count, 8);
    put(out, count, 8);
    put(out, directory.size(), 8);
    put(out, directory_offset, 8);
    put(out, 0x07064b50, 4);
    put(out, 0, 4);
    put(out, record, 8);
    put(out, 1, 4);
  }
  put(out, 0x06054b50, 4);
  put(out, 0, 2);
  put(out, 0, 2);
  put(out, zip64 ? 0xFFFF : count, 2);
  put(out, zip64 ? 0xFFFF : count, 2);
  put(out, directory.size(), 4);
  put(out, directory_offset, 4);
  put(out, 0, 2);
  return out;
}

}  // namespace velgora::testing
