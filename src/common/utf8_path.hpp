#pragma once

// Paths meet text (JSON, OBS settings, manifests) as UTF-8 on every platform;
// the file system wants its own encoding (wide on Windows).
#include <filesystem>
#include <string>

namespace velgora {

inline std::filesystem::path path_from_utf8(const std::string& text) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// The path as UTF-8 text, with the platform's separators.
inline std::string utf8_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// The same with "/" separators, as names inside an archive or a release are.
inline std::string generic_utf8_text(const std::filesystem::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace velgora
