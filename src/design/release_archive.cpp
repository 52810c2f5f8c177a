/*
 * Parses ZIP archives held in memory under strict checks, and writes new ones through libzip.
 * Construction finds the end record, or the ZIP64 record that overrides it, and stores the
 * directory's position, size and count; entries() walks that directory, and extract() takes one of
 * its entries, compares it with the local header and then decodes it. Headers are parsed here
 * through a bounded cursor, while libzip only decompresses, after its view of the entry has been
 * matched with this one. The reader and its libzip handle merely view the payload, so those bytes
 * must outlive the reader.
 */
#include "design/release_archive.hpp"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

#include "common/errors.hpp"

namespace velgora {

namespace {

// Signatures are compared as little-endian numbers: 0x06054b50 stands in the archive as the bytes
// 50 4b 05 06.
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint32_t ZIP64_END_SIGNATURE = 0x06064b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
// Sizes count the fixed part of a record, signature included, without the variable name, extra
// field or comment.
constexpr std::size_t END_SIZE = 22;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::size_t ZIP64_END_SIZE = 56;
constexpr std::size_t CENTRAL_SIZE = 46;
constexpr std::uint16_t ZIP64_EXTRA = 0x0001;
// With this bit set, the local header may leave CRC and sizes at zero, because they follow the
// data.
constexpr std::uint16_t FLAG_DATA_DESCRIPTOR = 0x0008;
constexpr std::size_t CHUNK = 64 * 1024;

// Little-endian fields of a byte range, every read bounded by its end.
class Cursor {
 public:
  // The start is not checked here; a position past the end makes the first read throw.
  Cursor(std::string_view data, std::uint64_t at) : data_(data), at_(at) {}

  std::uint64_t at() const { return at_; }
  // The check runs before the addition, so a refused skip leaves the position unchanged.
  void skip(std::uint64_t count) { need(count), at_ += count; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(read(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(read(4)); }
  std::uint64_t u64() { return read(8); }
  std::string_view bytes(std::uint64_t count) {
    need(count);
    auto out = data_.substr(at_, count);
    at_ += count;
    return out;
  }

 private:
  // Comparing with the remaining length avoids a wrapping sum: at position 90 of 100 bytes, a
  // count of 2^64-1 would add up to 89 and pass, but it is refused against the 10 bytes left.
  void need(std::uint64_t count) const {
    if (at_ > data_.size() || count > data_.size() - at_) throw ArchiveError("zip: record runs past its end");
  }
  // Builds the value from the lowest byte up, so 50 4b reads as 0x4b50 on any host. The unsigned
  // char cast keeps bytes from 0x80 up from being sign-extended into the higher bits.
  std::uint64_t read(unsigned width) {
    need(width);
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
      value |= static_cast<std::uint64_t>(static_cast<unsigned char>(data_[at_ + i])) << (8 * i);
    }
    at_ += width;
    return value;
  }

  std::string_view data_;
  std::uint64_t at_;
};

// zlib takes the length as uInt, which can be narrower than size_t, so larger data goes in parts,
// each continuing the previous checksum. Empty data yields 0.
std::uint32_t crc_of(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  std::size_t at = 0;
  while (at < data.size()) {
    auto part = static_cast<uInt>(std::min<std::size_t>(data.size() - at, std::numeric_limits<uInt>::max()));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data() + at), part);
    at += part;
  }
  return static_cast<std::uint32_t>(crc);
}

// Copies the message out, so it must be called before zip_error_fini, which releases the text held
// by the error.
std::string zip_failure(std::string_view what, zip_error_t* error) {
  return std::string("zip: ") + std::string(what) + ": " + zip_error_strerror(error);
}

}  // namespace

// Owns the libzip handle. Discarding closes it without writing anything back.
struct ArchiveReader::Zip {
  zip_t* archive = nullptr;
  ~Zip() {
    if (archive != nullptr) zip_discard(archive);
  }
};

ArchiveReader::ArchiveReader(std::string_view payload) : payload_(payload) {
  // The end record is the last 22 bytes plus its comment; scanning back for
  // its signature, the record must end exactly where the payload ends.
  if (payload.size() < END_SIZE) throw ArchiveError("zip: too short for an end record");
  // The maximum value marks "not found"; no record can start there.
  std::uint64_t end = std::numeric_limits<std::uint64_t>::max();
  // The comment length has 16 bits, so the record starts at most 22 + 65535 = 65557 bytes before
  // the end. Shorter payloads are scanned down to 0.
  std::uint64_t lowest = payload.size() > END_SIZE + 0xFFFF ? payload.size() - END_SIZE - 0xFFFF : 0;
  // The exit test sits at the bottom of the body, because decrementing an unsigned position of 0
  // would wrap instead of ending the loop.
  for (std::uint64_t at = payload.size() - END_SIZE;; --at) {
    Cursor c(payload, at);
    if (c.u32() == END_SIGNATURE) {
      // Signature and skipped fields take 4 + 16 = 20 bytes, which puts the cursor on the comment
      // length.
      c.skip(16);
      if (at + END_SIZE + c.u16() == payload.size()) {
        end = at;
        break;
      }
    }
    if (at == lowest) break;
  }
  if (end == std::numeric_limits<std::uint64_t>::max()) throw ArchiveError("zip: no end record");

  Cursor c(payload, end + 4);
  std::uint16_t disk = c.u16();
  std::uint16_t directory_disk = c.u16();
  std::uint64_t on_disk = c.u16();
  count_ = c.u16();
  directory_size_ = c.u32();
  directory_offset_ = c.u32();
  if (disk != 0 || directory_disk != 0) throw ArchiveError("zip: split archives are not read");

  // A ZIP64 locator right before the end record replaces the 16- and 32-bit
  // fields with the 64-bit ones of the ZIP64 end record.
  if (end >= ZIP64_LOCATOR_SIZE && Cursor(payload, end - ZIP64_LOCATOR_SIZE).u32() == ZIP64_LOCATOR_SIGNATURE) {
    Cursor locator(payload, end - ZIP64_LOCATOR_SIZE + 4);
    std::uint32_t locator_disk = locator.u32();
    std::uint64_t record = locator.u64();
    std::uint32_t disks = locator.u32();
    if (locator_disk != 0 || disks > 1) throw ArchiveError("zip: split archives are not read");
    // The 56-byte record has to fit wholly before the locator. The first test keeps the
    // subtraction in the second from wrapping.
    if (record > end - ZIP64_LOCATOR_SIZE || end - ZIP64_LOCATOR_SIZE - record < ZIP64_END_SIZE) {
      throw ArchiveError("zip: ZIP64 end record out of place");
    }
    Cursor z(payload, record);
    if (z.u32() != ZIP64_END_SIGNATURE) throw ArchiveError("zip: no ZIP64 end record");
    // Passes over the record's own size and its two version fields.
    z.skip(8 + 2 + 2);
    // Both disk numbers are consumed when they are zero, which leaves the cursor at the entry
    // counts.
    if (z.u32() != 0 || z.u32() != 0) throw ArchiveError("zip: split archives are not read");
    on_disk = z.u64();
    count_ = z.u64();
    directory_size_ = z.u64();
    directory_offset_ = z.u64();
    // The directory must now end before the ZIP64 record, so the bound moves down with it.
    end = record;
  }
  if (on_disk != count_) throw ArchiveError("zip: split archives are not read");
  // Establishes that offset plus size stays inside the payload, which later substr calls and
  // subtractions rely on.
  if (directory_offset_ > end || directory_size_ > end - directory_offset_) {
    throw ArchiveError("zip: central directory out of place");
  }
}

ArchiveReader::~ArchiveReader() = default;

std::vector<ArchiveEntry> ArchiveReader::entries() const {
  // Each record takes at least 46 bytes, so a count the directory cannot hold
  // is refused before the vector is sized for it.
  if (count_ > directory_size_ / CENTRAL_SIZE) throw ArchiveError("zip: more entries than the directory holds");
  std::string_view directory = payload_.substr(directory_offset_, directory_size_);
  std::vector<ArchiveEntry> out;
  out.reserve(count_);
  // The cursor sees the directory alone, so a record with false lengths cannot read on into the
  // end records.
  Cursor c(directory, 0);
  for (std::uint64_t i = 0; i < count_; ++i) {
    if (c.u32() != CENTRAL_SIGNATURE) throw ArchiveError("zip: bad central directory record");
    ArchiveEntry e;
    e.made_by = c.u16();
    c.skip(2);  // version needed
    e.flags = c.u16();
    e.method = c.u16();
    c.skip(4);  // time and date
    e.crc = c.u32();
    e.compressed_size = c.u32();
    e.size = c.u32();
    std::uint16_t name_length = c.u16();
    std::uint16_t extra_length = c.u16();
    std::uint16_t comment_length = c.u16();
    // Held in 32 bits because the ZIP64 extra field stores a wider disk number than this one.
    std::uint32_t disk = c.u16();
    c.skip(2);  // internal attributes
    e.external_attributes = c.u32();
    e.local_offset = c.u32();
    e.name = std::string(c.bytes(name_length));
    // The extra field gets its own cursor, so a block length inside it cannot reach into the
    // comment or the next record.
    Cursor extra(c.bytes(extra_length), 0);
    c.skip(comment_length);

    // Fields saturated at their 16- or 32-bit maximum come from the ZIP64
    // extra field, in this order, and only those.
    bool wide_size = e.size == 0xFFFFFFFF;
    bool wide_compressed = e.compressed_size == 0xFFFFFFFF;
    bool wide_offset = e.local_offset == 0xFFFFFFFF;
    bool wide_disk = disk == 0xFFFF;
    if (wide_size || wide_compressed || wide_offset || wide_disk) {
      bool found = false;
      // A block header takes 4 bytes; fewer trailing bytes end the search.
      while (!found && extra.at() + 4 <= extra_length) {
        std::uint16_t id = extra.u16();
        std::uint16_t length = extra.u16();
        Cursor field(extra.bytes(length), 0);
        // The block's bytes are already consumed, so the loop resumes at the next block.
        if (id != ZIP64_EXTRA) continue;
        found = true;
        // Each read advances only for a saturated field: if just size and offset are saturated,
        // bytes 0-7 give the size and 8-15 the offset. A block too short for them throws.
        if (wide_size) e.size = field.u64();
        if (wide_compressed) e.compressed_size = field.u64();
        if (wide_offset) e.local_offset = field.u64();
        if (wide_disk) disk = field.u32();
      }
      if (!found) throw ArchiveError("zip: ZIP64 field missing");
    }
    // Tested only now, since 0xFFFF is a placeholder until the ZIP64 value has replaced it.
    if (disk != 0) throw ArchiveError("zip: split archives are not read");
    out.push_back(std::move(e));
  }
  return out;
}

void ArchiveReader::check_local_header(const ArchiveEntry& entry) const {
  // The local header precedes the data; a reader that takes names from it
  // would see another file than the directory names, so it must agree.
  if (entry.local_offset >= directory_offset_) throw ArchiveError("zip: local header out of place");
  // Cutting the view at the directory keeps the name and extra field out of it, and keeps the
  // cursor at or below directory_offset_ for the last subtraction.
  std::string_view before_directory = payload_.substr(0, directory_offset_);
  Cursor c(before_directory, entry.local_offset);
  if (c.u32() != LOCAL_SIGNATURE) throw ArchiveError("zip: bad local header");
  c.skip(2);  // version needed
  std::uint16_t flags = c.u16();
  std::uint16_t method = c.u16();
  c.skip(4);  // time and date
  std::uint32_t crc = c.u32();
  std::uint64_t compressed_size = c.u32();
  std::uint64_t size = c.u32();
  std::uint16_t name_length = c.u16();
  std::uint16_t extra_length = c.u16();
  std::string_view name = c.bytes(name_length);
  c.skip(extra_length);
  if (name != entry.name) throw ArchiveError("zip: local name differs from the central directory");
  // Of the flags only bit 0, encryption, has to match; differences in the other bits are accepted.
  if (method != entry.method || (flags & 1u) != (entry.flags & 1u)) {
    throw ArchiveError("zip: local header differs from the central directory");
  }
  if ((flags & FLAG_DATA_DESCRIPTOR) == 0) {
    // A saturated local size counts as agreeing, without looking up its ZIP64 value.
    bool sizes_agree = (compressed_size == 0xFFFFFFFF || compressed_size == entry.compressed_size) &&
                       (size == 0xFFFFFFFF || size == entry.size);
    if (crc != entry.crc || !sizes_agree) throw ArchiveError("zip: local header differs from the central directory");
  }
  // The cursor now stands on the first data byte, so this is the room left before the directory.
  if (entry.compressed_size > directory_offset_ - c.at()) throw ArchiveError("zip: entry data runs past its end");
}

std::string ArchiveReader::extract(std::size_t index, const ArchiveEntry& entry) {
  if (entry.method != ZIP_STORED && entry.method != ZIP_DEFLATED) {
    throw ArchiveError("zip: unsupported compression method " + std::to_string(entry.method));
  }
  check_local_header(entry);
  // The handle is opened on the first extraction and reused afterwards. It is stored only once
  // opening has succeeded, so a failed attempt is repeated on the next call.
  if (!zip_) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the payload, which belongs to the caller.
    zip_source_t* source = zip_source_buffer_create(payload_.data(), payload_.size(), 0, &error);
    if (source == nullptr) {
      std::string text = zip_failure("source", &error);
      zip_error_fini(&error);
      throw ArchiveError(text);
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) {
      // libzip takes over the source only when opening succeeds; on failure it still has to be
      // freed here.
      zip_source_free(source);
      std::string text = zip_failure("open", &error);
      zip_error_fini(&error);
      throw ArchiveError(text);
    }
    zip_error_fini(&error);
    zip_ = std::make_unique<Zip>();
    zip_->archive = archive;
  }
  zip_t* archive = zip_->archive;

  // libzip reads the same directory; its entry must be the one checked here.
  zip_stat_t stat;
  zip_stat_init(&stat);
  // Raw mode returns the stored bytes without converting their encoding, as ArchiveEntry keeps
  // them. The result is a C string, so an entry name containing a zero byte fails the comparison
  // below.
  const char* name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  if (zip_get_num_entries(archive, 0) != static_cast<zip_int64_t>(count_) || name == nullptr || entry.name != name ||
      zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &stat) != 0 || stat.size != entry.size ||
      stat.comp_size != entry.compressed_size) {
    throw ArchiveError("zip: libzip reads another directory");
  }

  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (file == nullptr) throw ArchiveError(std::string("zip: cannot open entry: ") + zip_strerror(archive));
  std::string data;
  data.reserve(entry.size);
  std::array<char, CHUNK> chunk;
  // One byte more than declared is asked for, so an entry that would grow
  // past its size is caught at that byte and goes no further.
  zip_int64_t got = 0;
  while (data.size() <= entry.size) {
    // For a declared size of 100000 the requests are 65536 and then 34465 bytes, 100001 in total.
    // An empty entry still asks for one byte.
    auto want = static_cast<zip_uint64_t>(std::min<std::uint64_t>(chunk.size(), entry.size + 1 - data.size()));
    got = zip_fread(file, chunk.data(), want);
    if (got <= 0) break;
    data.append(chunk.data(), static_cast<std::size_t>(got));
  }
  // The message belongs to the open file, so it is copied before zip_fclose.
  std::string failure = got < 0 ? std::string(zip_file_strerror(file)) : std::string();
  zip_fclose(file);
  if (data.size() > entry.size) throw ArchiveError("zip: entry longer than declared");
  if (!failure.empty()) throw ArchiveError("zip: cannot read entry: " + failure);
  if (data.size() != entry.size) throw ArchiveError("zip: entry shorter than declared");
  // Compared with the directory's CRC, which also covers entries whose local header left it out.
  if (crc_of(data) != entry.crc) throw ArchiveError("zip: CRC-32 mismatch");
  return data;
}

// Entries are first registered with libzip and then compressed together by zip_close into a memory
// buffer, which is read back at the end.
std::string write_archive(const std::vector<std::pair<std::string, std::string>>& files) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (target == nullptr) {
    std::string text = zip_failure("source", &error);
    zip_error_fini(&error);
    throw ArchiveError(text);
  }
  zip_t* archive = zip_open_from_source(target, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    zip_source_free(target);
    std::string text = zip_failure("create", &error);
    zip_error_fini(&error);
    throw ArchiveError(text);
  }
  zip_error_fini(&error);
  // The buffer outlives zip_close, which writes the archive into it.
  zip_source_keep(target);

  // Copies the message before discarding the archive that owns it, then drops the extra reference
  // to the buffer. It throws every time, so code after a call to it never runs with a failed
  // result.
  auto fail = [&](const std::string& what) {
    std::string text = "zip: " + what + ": " + zip_strerror(archive);
    zip_discard(archive);
    zip_source_free(target);
    throw ArchiveError(text);
  };
  for (const auto& [name, data] : files) {
    // The source borrows the data rather than copying it, and libzip reads it during zip_close, so
    // `files` must stay unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    if (source == nullptr) fail("source of " + name);
    // Without the overwrite flag a repeated name is an error. A successful call takes the source
    // over; after a failed one it is freed here.
    zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      zip_source_free(source);
      fail("add " + name);
    }
    auto at = static_cast<zip_uint64_t>(index);
    // The fixed time keeps the clock out of the output. Unix modes occupy the upper 16 bits of the
    // attributes, so 0100644 becomes 0x81A40000.
    if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, 9) != 0 ||
        zip_file_set_dostime(archive, at, 0, 0x5C21, 0) != 0 ||
        zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0) {
      fail("settings of " + name);
    }
  }
  // Compression happens here, so data errors surface here too. A failed close leaves the archive
  // open, and `fail` can still discard it.
  if (zip_close(archive) != 0) fail("close");

  std::string out;
  zip_stat_t stat;
  zip_stat_init(&stat);
  // Failures are collected in a flag rather than thrown at once, so the source is closed and freed
  // on every path.
  bool read = zip_source_open(target) == 0;
  if (read) {
    read = zip_source_stat(target, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0;
    if (read) {
      out.resize(stat.size);
      // A short read counts as a failure, so a truncated archive is never returned.
      read = zip_source_read(target, out.data(), stat.size) == static_cast<zip_int64_t>(stat.size);
    }
    zip_source_close(target);
  }
  zip_source_free(target);
  if (!read) throw ArchiveError("zip: cannot read the written archive");
  return out;
}

}  // namespace velgora
