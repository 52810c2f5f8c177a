#include "design/renderer_release.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <regex>
#include <set>
#include <vector>

#include "common/errors.hpp"
#include "design/release_archive.hpp"

#ifndef VELGORA_DESIGN_ORIGIN
#error "VELGORA_DESIGN_ORIGIN must be set by the build"
#endif

namespace velgora {

namespace {

bool full_match(std::string_view text, const std::regex& pattern) {
  return std::regex_match(text.begin(), text.end(), pattern);
}

const std::string TOO_LARGE = "Оформление: описание слишком большое";
const std::string INCOMPATIBLE = "Оформление несовместимо с этой версией программы";
const std::string BAD_VERSION = "Неверная версия оформления";
const std::string BAD_COMPOSITION = "Неверный состав оформления";
const std::string BAD_ADDRESS = "Неверный адрес оформления";
const std::string BAD_CHECKSUM = "Неверная контрольная сумма оформления";
const std::string FORBIDDEN_FILE = "Оформление содержит недопустимый файл";
const std::string INCOMPLETE = "Оформление загружено не полностью";
const std::string EXTRA_FILES = "Архив оформления содержит лишние или повторяющиеся файлы";
const std::string ARCHIVE_TOO_LARGE = "Архив оформления слишком большой";
const std::string BAD_FILE_TYPE = "Неверный тип файла оформления";
const std::string FILE_MISMATCH = "Контрольная сумма файла оформления не совпала";
// Invalid data without a text of its own; never shown as it is.
const std::string NOT_JSON = "manifest_not_json";
const std::string NOT_UTF8 = "core_file_not_utf8";

constexpr std::size_t MAX_FILES = 32;
constexpr std::int64_t MAX_SERIAL = 1000000000;
const std::string URL_PREFIX = "/broadcast/design/";

// A JSON integer (never a float such as 1.0, never a boolean) within
// [low, high].
bool integer_within(const Json& object, const char* key, std::int64_t low, std::int64_t high) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    return high >= 0 && value <= static_cast<std::uint64_t>(high) &&
           (low <= 0 || value >= static_cast<std::uint64_t>(low));
  }
  auto value = it->get<std::int64_t>();
  return value >= low && value <= high;
}

const Json* string_at(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t point = 0;
    std::uint32_t lowest = 0;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if ((byte & 0xE0) == 0xC0) {
      length = 2, point = byte & 0x1F, lowest = 0x80;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3, point = byte & 0x0F, lowest = 0x800;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4, point = byte & 0x07, lowest = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    if (point < lowest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// Names that could leave the design's folder, or that name another file on
// another system, are never design names.
bool unsafe_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos) {
    return true;
  }
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    return true;
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t stop = name.find('/', start);
    if (stop == std::string_view::npos) stop = name.size();
    if (name.substr(start, stop - start) == "..") return true;
    start = stop + 1;
  }
  return false;
}

// A directory (by its name, by a Unix directory mode or by the MS-DOS
// directory attribute), an encrypted entry, a symbolic link or another
// special file.
bool wrong_file_type(const ArchiveEntry& entry) {
  constexpr std::uint32_t TYPE_MASK = 0170000;
  std::uint32_t mode_type = (entry.external_attributes >> 16) & TYPE_MASK;
  bool directory = (!entry.name.empty() && entry.name.back() == '/') || mode_type == 0040000 ||
                   (entry.external_attributes & 0x10u) != 0;
  // Bit 0: encrypted; bit 6: strong encryption; bit 13: masked local headers.
  bool encrypted = (entry.flags & 0x0001u) != 0 || (entry.flags & 0x0040u) != 0 || (entry.flags & 0x2000u) != 0;
  bool link = mode_type == 0120000;
  // A FIFO, a device or a socket is no design file either; 0 is an archive
  // made where Unix modes are not written.
  bool special = mode_type != 0 && mode_type != 0100000;
  return directory || encrypted || link || special;
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw IoError("cannot open " + path.string());
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw IoError("cannot read " + path.string());
  return data;
}

}  // namespace

std::string origin() { return VELGORA_DESIGN_ORIGIN; }

std::string manifest_url() { return origin() + "/broadcast/design/current.json"; }

bool is_core(std::string_view name) { return std::find(CORE.begin(), CORE.end(), name) != CORE.end(); }

bool matches_digest(std::string_view text) {
  static const std::regex pattern("[0-9a-f]{64}");
  return full_match(text, pattern);
}

bool matches_revision(std::string_view text) {
  static const std::regex pattern("[0-9]{8}\\.[1-9][0-9]{0,5}");
  return full_match(text, pattern);
}

bool matches_asset(std::string_view name) {
  static const std::regex pattern("assets/[a-z0-9][a-z0-9._-]{0,80}\\.(woff2|png|jpg|webp|svg)");
  return full_match(name, pattern);
}

std::optional<std::string_view> mime_type(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view extension = name.substr(dot);
  for (const auto& [ext, type] : MIME) {
    if (ext == extension) return type;
  }
  return std::nullopt;
}

Json manifest(ManifestBytes value) {
  if (value.bytes.size() > MAX_MANIFEST) throw InvalidValue(TOO_LARGE);
  Json parsed;
  try {
    parsed = parse_json(value.bytes);
  } catch (const ParseError&) {
    throw InvalidValue(NOT_JSON);
  }
  return manifest(parsed);
}

Json manifest(const Json& value) {
  // The canonical form is what is hashed and stored, and it can be longer
  // than the text it came from (1e2 becomes 100.0), so it is bounded too.
  std::string text;
  try {
    text = canonical(value);
  } catch (const ParseError&) {
    throw InvalidValue(NOT_JSON);
  }
  if (text.size() > MAX_MANIFEST) throw InvalidValue(TOO_LARGE);

  if (!value.is_object() || !integer_within(value, "schemaVersion", 1, 1) ||
      !integer_within(value, "contractVersion", CONTRACT, CONTRACT)) {
    throw InvalidValue(INCOMPATIBLE);
  }
  const Json* revision = string_at(value, "revision");
  if (!integer_within(value, "serial", 1, MAX_SERIAL) || revision == nullptr ||
      !matches_revision(revision->get_ref<const std::string&>())) {
    throw InvalidValue(BAD_VERSION);
  }
  auto bundle_it = value.find("bundle");
  auto files_it = value.find("files");
  if (bundle_it == value.end() || !bundle_it->is_object() || files_it == value.end() || !files_it->is_object() ||
      files_it->size() < CORE.size() || files_it->size() > MAX_FILES ||
      !std::all_of(CORE.begin(), CORE.end(), [&](std::string_view name) { return files_it->contains(name); })) {
    throw InvalidValue(BAD_COMPOSITION);
  }
  const Json& bundle_value = *bundle_it;
  const Json* url = string_at(bundle_value, "url");
  if (url == nullptr || *url != URL_PREFIX + revision->get<std::string>() + ".zip") throw InvalidValue(BAD_ADDRESS);
  const Json* archive_digest = string_at(bundle_value, "sha256");
  if (!integer_within(bundle_value, "bytes", 1, static_cast<std::int64_t>(MAX_ZIP)) || archive_digest == nullptr ||
      !matches_digest(archive_digest->get_ref<const std::string&>())) {
    throw InvalidValue(BAD_CHECKSUM);
  }
  for (const auto& [name, digest] : files_it->items()) {
    if ((!is_core(name) && !matches_asset(name)) || !digest.is_string() ||
        !matches_digest(digest.get_ref<const std::string&>())) {
      throw InvalidValue(FORBIDDEN_FILE);
    }
  }
  return parse_json(text);
}

std::map<std::string, std::string> unpack(ManifestBytes value, std::string_view payload) {
  return unpack(manifest(value), payload);
}

std::map<std::string, std::string> unpack(const Json& value, std::string_view payload) {
  Json checked = manifest(value);
  const Json& bundle_value = checked["bundle"];
  const Json& files = checked["files"];
  if (payload.size() != bundle_value["bytes"].get<std::uint64_t>() ||
      sha(payload) != bundle_value["sha256"].get<std::string>()) {
    throw InvalidValue(INCOMPLETE);
  }

  ArchiveReader archive(payload);
  // The declared count is judged before the directory is read into memory, so
  // an archive that claims millions of entries costs nothing.
  if (archive.count() != files.size()) throw InvalidValue(EXTRA_FILES);
  std::vector<ArchiveEntry> entries = archive.entries();

  // Names are the raw bytes of the directory, compared exactly with the
  // manifest's keys; the counts agreeing makes a repeated name an extra one.
  std::set<std::string> names;
  for (const auto& entry : entries) {
    if (unsafe_name(entry.name) || !files.contains(entry.name) || !names.insert(entry.name).second) {
      throw InvalidValue(EXTRA_FILES);
    }
  }

  // Decided from the directory alone; each size is bounded before it is
  // added, so ZIP64 sizes near 2^64 cannot wrap the sum.
  std::uint64_t total = 0;
  for (const auto& entry : entries) {
    if (entry.size > MAX_EXPANDED - total) throw InvalidValue(ARCHIVE_TOO_LARGE);
    total += entry.size;
  }

  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ArchiveEntry& entry = entries[i];
    if (wrong_file_type(entry)) throw InvalidValue(BAD_FILE_TYPE);
    std::string data = archive.extract(i, entry);
    if (sha(data) != files[entry.name].get<std::string>()) throw InvalidValue(FILE_MISMATCH);
    if (is_core(entry.name) && !valid_utf8(data)) throw InvalidValue(NOT_UTF8);
    out.emplace(entry.name, std::move(data));
  }
  return out;
}

std::pair<Json, std::string> bundle(const std::filesystem::path& directory, const std::string& revision,
                                    std::int64_t serial, const std::optional<std::string>& source_commit) {
  namespace fs = std::filesystem;
  std::vector<std::string> names(CORE.begin(), CORE.end());
  fs::path assets = directory / "assets";
  if (fs::is_directory(assets)) {
    for (const auto& item : fs::directory_iterator(assets)) {
      // is_regular_file follows a link, so a link to a file counts as that file.
      if (fs::is_regular_file(item.path())) {
        std::u8string name = item.path().filename().u8string();
        names.push_back("assets/" + std::string(name.begin(), name.end()));
      }
    }
  }
  // std::string compares as unsigned bytes: the code point order of UTF-8.
  std::sort(names.begin(), names.end());

  std::vector<std::pair<std::string, std::string>> files;
  Json digests = Json::object();
  for (const auto& name : names) {
    std::string data = read_whole(directory / fs::path(std::u8string(name.begin(), name.end())));
    digests[name] = sha(data);
    files.emplace_back(name, std::move(data));
  }
  std::string archive = write_archive(files);

  Json result = {
      {"schemaVersion", 1},
      {"contractVersion", CONTRACT},
      {"revision", revision},
      {"serial", serial},
      {"bundle", {{"url", URL_PREFIX + revision + ".zip"}, {"bytes", archive.size()}, {"sha256", sha(archive)}}},
      {"files", digests},
  };
  if (source_commit && !source_commit->empty()) result["sourceCommit"] = *source_commit;
  unpack(result, archive);
  return {manifest(result), std::move(archive)};
}

}  // namespace velgora
