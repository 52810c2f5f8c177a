#include "design/renderer_release.hpp"

#include <algorithm>
#include <regex>

#ifndef VELGORA_DESIGN_ORIGIN
#error "VELGORA_DESIGN_ORIGIN must be set by the build"
#endif

namespace velgora {

namespace {

bool full_match(std::string_view text, const std::regex& pattern) {
  return std::regex_match(text.begin(), text.end(), pattern);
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

}  // namespace velgora
