#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/digest.hpp"
#include "common/json_util.hpp"

namespace velgora {

// Version of the contract between the program and the overlay page.
inline constexpr int CONTRACT = 1;
// The four files every design has at the top of its folder.
inline constexpr std::array<std::string_view, 4> CORE = {"index.html", "graphic.js", "graphic.css", "card-model.mjs"};
inline constexpr std::uintmax_t MAX_MANIFEST = 16384;
inline constexpr std::uintmax_t MAX_ZIP = 2097152;
inline constexpr std::uintmax_t MAX_EXPANDED = 8388608;

// The design publication site (a build setting) and where it publishes the
// current manifest.
std::string origin();
std::string manifest_url();

bool is_core(std::string_view name);
bool matches_digest(std::string_view text);
bool matches_revision(std::string_view text);
bool matches_asset(std::string_view name);

// Content type by file extension; only HTML carries a character set.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9> MIME = {{
    {".html", "text/html; charset=utf-8"},
    {".js", "application/javascript"},
    {".mjs", "application/javascript"},
    {".css", "text/css"},
    {".woff2", "font/woff2"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".webp", "image/webp"},
    {".svg", "image/svg+xml"},
}};

// Content type by the name's last extension (case-sensitive), or nullopt for
// an extension the contract does not admit.
std::optional<std::string_view> mime_type(std::string_view name);

// One design, fixed when made and safe to hand between threads. `metadata`
// (the canonical manifest) is absent for the built-in design only.
struct Release {
  std::filesystem::path directory;
  std::string digest;
  std::string revision;
  std::int64_t serial = 0;
  std::optional<Json> metadata;

  bool builtin() const { return !metadata.has_value(); }
};

// A manifest as it arrives from the publication site: its raw bytes. A
// stored record or a Release's metadata is passed as a parsed Json instead.
struct ManifestBytes {
  std::string_view bytes;
};

// Validates a manifest; returns its canonical re-read (members in canonical
// order, sharing nothing with the input). InvalidValue on every refusal.
Json manifest(ManifestBytes value);
Json manifest(const Json& value);

// Verifies an archive against its manifest; returns each design file's bytes
// by name. InvalidValue on a refusal; an archive that cannot be read at all
// is an unexpected failure.
std::map<std::string, std::string> unpack(ManifestBytes value, std::string_view payload);
std::map<std::string, std::string> unpack(const Json& value, std::string_view payload);

// The publisher's side: the deterministic archive of a design folder and its
// manifest, verified with unpack before they are returned.
std::pair<Json, std::string> bundle(const std::filesystem::path& directory, const std::string& revision,
                                    std::int64_t serial, const std::optional<std::string>& source_commit = {});

}  // namespace velgora
