#pragma once

// Design releases for the tests, made with the publisher's own `bundle`:
// from a small design of a test's own, or from the built-in design with a
// line more in its style sheet.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json_util.hpp"
#include "support/temp_dir.hpp"

namespace velgora::testing {

// A release as the publication site serves it.
struct Made {
  Json manifest;
  std::string archive;
};

// The release `revision` with `serial` of the design in `folder`.
Made make_release(const std::filesystem::path& folder, const std::string& revision, std::int64_t serial);

// A small design in the folder `name` of `dir`: each core file holds
// "/* <seed> <file> */", and assets/a<i>.png has the i-th size of `assets`,
// filled from `seed` (so archives stay small). Returns the folder.
std::filesystem::path small_design(const TempDir& dir, const std::string& name, const std::string& seed,
                                   const std::vector<std::size_t>& assets = {});

// The core files of the design in `builtin` copied to `folder`, with `extra`
// at the end of the style sheet, so each release's bytes are its own.
// Returns the folder.
std::filesystem::path builtin_with(const std::filesystem::path& builtin, const std::filesystem::path& folder,
                                   const std::string& extra);

}  // namespace velgora::testing
