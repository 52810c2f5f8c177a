// The unpack of a design archive. The input is the archive; the manifest is
// made for it (its size and digest, and the digests of what the archive's
// own entries hold under the names a design may use), so mutated archives
// get past the digest check and into the reader. InvalidValue is a refusal
// and ArchiveError an archive that cannot be read; anything else escaping
// is a finding.

#include <cstdint>
#include <map>
#include <string>

#include "common/digest.hpp"
#include "common/errors.hpp"
#include "design/release_archive.hpp"
#include "design/renderer_release.hpp"
#include "fuzz_support.hpp"

using namespace velgora;

namespace {

// The file digests the archive's entries claim, read with the program's own
// reader; names it cannot read keep a digest of nothing.
Json listed_files(std::string_view payload) {
  Json files = Json::object();
  for (std::string_view name : CORE) files[std::string(name)] = sha("");
  try {
    ArchiveReader reader(payload);
    if (reader.count() > 64) return files;
    const auto entries = reader.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& entry = entries[i];
      if (!is_core(entry.name) && !matches_asset(entry.name)) continue;
      if (entry.size > MAX_EXPANDED) continue;
      try {
        files[entry.name] = sha(reader.extract(i, entry));
      } catch (const ArchiveError&) {
        files[entry.name] = sha("");
      }
    }
  } catch (const ArchiveError&) {
  }
  return files;
}

// A relative path that stays inside the folder it is written to.
bool safe_path(const std::string& name) {
  if (name.empty() || name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const auto end = name.find('/', start);
    const std::string segment = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (segment.empty() || segment == "." || segment == ".." || segment.find(':') != std::string::npos) return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload = fuzz::as_text(data, size);
  if (payload.empty() || payload.size() > MAX_ZIP) return 0;
  const Json files = listed_files(payload);
  const Json value = {
      {"schemaVersion", 1},
      {"contractVersion", CONTRACT},
      {"revision", "20261007.1"},
      {"serial", 1},
      {"bundle", {{"url", "/broadcast/design/20261007.1.zip"}, {"bytes", payload.size()}, {"sha256", sha(payload)}}},
      {"files", files},
  };
  std::map<std::string, std::string> out;
  try {
    out = unpack(value, payload);
  } catch (const InvalidValue&) {
    return 0;
  } catch (const ArchiveError&) {
    return 0;
  }
  // What a store would write: exactly the listed names, each with the bytes
  // its digest names, core files in UTF-8.
  FUZZ_CHECK(out.size() == files.size());
  for (const auto& [name, bytes] : out) {
    FUZZ_CHECK(files.contains(name));
    FUZZ_CHECK(sha(bytes) == files.at(name).get<std::string>());
    FUZZ_CHECK(safe_path(name));
  }
  return 0;
}
