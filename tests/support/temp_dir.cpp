/*
 * Ties a scratch folder to an object's lifetime: the constructor creates it under the system's
 * temporary folder, write puts files inside, and the destructor deletes the tree, while slurp
 * separately reads a file back as raw bytes.
 */
#include "support/temp_dir.hpp"

#include <fstream>
#include <stdexcept>
#include <vector>

#include "common/file_links.hpp"
#include "common/random.hpp"

namespace velgora::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // Nine bytes encode to exactly twelve Base64 characters, so no padding is needed.
  path_ = fs::temp_directory_path() / ("velgora-test-" + base64_url(secure_random_bytes(9)));
  fs::create_directories(path_);
}

#ifdef _WIN32
namespace {

// The runtime's own removal on Windows enters junctions and may throw from
// inside; a test's folder is removed without ever entering a link.
void remove_without_following(const fs::path& folder) {
  std::vector<FolderEntry> entries;
  try {
    entries = list_folder(folder);
  } catch (const std::exception&) {
    return;
  }
  for (const FolderEntry& entry : entries) {
    // Contents go first: Windows refuses to remove a folder that is not empty.
    if (entry.kind == EntryKind::Folder) remove_without_following(folder / entry.name);
    remove_entry(folder / entry.name);
  }
}

}  // namespace
#endif

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken away its own rights to the folder; without them its entries could not be
  // deleted.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
#ifdef _WIN32
  remove_without_following(path_);
  remove_entry(path_);
#else
  fs::remove_all(path_, ignored);
#endif
}

fs::path TempDir::write(const std::string& name, std::string_view data) const {
  fs::path target = path_ / name;
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // A failed open is caught here too, since writing to a failed stream leaves it failed.
  if (!out) throw std::runtime_error("cannot write " + target.string());
  return target;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace velgora::testing
