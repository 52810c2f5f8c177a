/*
 * Builds design folders and packs them with `bundle`, so a test can write a small design or vary
 * the built-in one and pass the returned folder to make_release.
 */
#include "support/release_maker.hpp"

#include "common/atomic_file.hpp"
#include "design/renderer_release.hpp"

namespace velgora::testing {

namespace fs = std::filesystem;

Made make_release(const fs::path& folder, const std::string& revision, std::int64_t serial) {
  auto [manifest, archive] = bundle(folder, revision, serial);
  return Made{std::move(manifest), std::move(archive)};
}

fs::path small_design(const TempDir& dir, const std::string& name, const std::string& seed,
                      const std::vector<std::size_t>& assets) {
  for (std::string_view core : CORE) {
    dir.write(name + "/" + std::string(core), "/* " + seed + " " + std::string(core) + " */");
  }
  for (std::size_t i = 0; i < assets.size(); ++i) {
    // Doubles, then cuts: seed "ab" for size 5 grows 2, 4, 8 and is cut to 5. Doubling needs a
    // seed that is not empty.
    std::string bytes = seed;
    while (bytes.size() < assets[i]) bytes += bytes;
    bytes.resize(assets[i]);
    dir.write(name + "/assets/a" + std::to_string(i) + ".png", bytes);
  }
  return dir.path() / name;
}

fs::path builtin_with(const fs::path& builtin, const fs::path& folder, const std::string& extra) {
  fs::create_directories(folder);
  for (std::string_view name : CORE) {
    std::string bytes = read_file(builtin / name);
    // Only the style sheet differs, and its built-in text stays an unbroken prefix.
    if (name == "graphic.css") bytes += extra;
    write_file_atomic(folder / name, bytes);
  }
  return folder;
}

}  // namespace velgora::testing
