#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velgora {

enum class Durability { Normal, Flushed };

// Writes `data` to a sibling temporary file and renames it over `target`, so a
// reader sees either the old or the new content, never a torn one. With
// Flushed, the file and its folder are flushed to disk before returning.
// Failures raise IoError; the temporary file is removed on every path.
void write_file_atomic(const std::filesystem::path& target, std::string_view data,
                       Durability durability = Durability::Normal);

// Reads a whole file; IoError when it cannot be read or exceeds `limit` bytes.
std::string read_file(const std::filesystem::path& path, std::uintmax_t limit = UINTMAX_MAX);

}  // namespace velgora
