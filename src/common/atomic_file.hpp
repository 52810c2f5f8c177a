#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velgora {

// Writes `data` to a sibling temporary file, flushes it to disk and renames it
// over `target`, then flushes the folder: a reader, or the next start after a
// crash or a power cut, sees either the old or the new content, never a torn
// one. Failures raise IoError; the temporary file is removed on every path.
void write_file_atomic(const std::filesystem::path& target, std::string_view data);

// The same with a temporary file of the caller's choosing, which must not
// exist yet: on POSIX it is created exclusively, so a link planted under that
// name is never written through. It is removed on every failure path.
void write_file_through(const std::filesystem::path& temporary, const std::filesystem::path& target,
                        std::string_view data);

// Renames `from` (a file or a folder) to `to` in the same folder, then flushes
// the folder, so the new name survives a power cut. IoError on failure.
void rename_flushed(const std::filesystem::path& from, const std::filesystem::path& to);

// Reads a whole file; IoError when it cannot be read or exceeds `limit` bytes.
std::string read_file(const std::filesystem::path& path, std::uintmax_t limit = UINTMAX_MAX);

}  // namespace velgora
