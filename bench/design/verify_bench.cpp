// How fast the design store verifies cached releases: three releases of the
// largest size (8 MiB of files each), read and hashed in full as every look at
// the current and previous design does. Prints the median and the rate.
//
//   verify_bench <rounds>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/random.hpp"
#include "design/release_signature.hpp"
#include "design/renderer_store.hpp"
#include "support/temp_dir.hpp"

using namespace velgora;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 20;
  testing::TempDir sources;
  testing::TempDir root;
  for (std::string_view core : CORE) sources.write("builtin/" + std::string(core), "x");
  const ed25519::Seed seed = ed25519::random_seed();
  const DesignKeys keys = {ed25519::public_key(seed)};
  RendererStore store(root.path(), sources.path() / "builtin", {}, keys);
  std::vector<Release> releases;
  for (int r = 1; r <= 3; ++r) {
    const std::string name = "2026100" + std::to_string(r) + ".1";
    for (std::string_view core : CORE) sources.write(name + "/" + std::string(core), name);
    // Random bytes do not compress: one MiB of them, and patterns for the
    // rest, keep each archive within its 2 MiB bound.
    std::size_t total = 4 * name.size();
    for (int i = 0; total < MAX_EXPANDED - 65536; ++i) {
      const std::size_t size = std::min<std::size_t>(1 << 20, MAX_EXPANDED - 65536 - total);
      std::string bytes = i == 0 ? secure_random_bytes(size) : std::string(size, static_cast<char>('a' + i));
      sources.write(name + "/assets/f" + std::to_string(i) + ".png", bytes);
      total += size;
    }
    const auto [manifest, archive] = bundle(sources.path() / name, name, r);
    // Current, previous and a pending release: the most the store keeps.
    releases.push_back(store.install(manifest, archive, sign_manifest(seed, manifest)));
    if (r < 3) store.activate(releases.back());
  }
  std::vector<double> seconds;
  for (int i = 0; i < rounds; ++i) {
    const auto began = std::chrono::steady_clock::now();
    for (const Release& release : releases) store.cached(*release.metadata);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  }
  std::sort(seconds.begin(), seconds.end());
  const double median = seconds[seconds.size() / 2];
  const double bytes = 3.0 * static_cast<double>(MAX_EXPANDED - 65536);
  std::printf("verify three releases: median %.1f ms, %.1f MB/s (%d rounds)\n", median * 1000, bytes / median / 1e6,
              rounds);

  // One signature check as every use of a cached release makes it, timed
  // over batches so the clock's resolution does not count.
  const Json checked = *releases.front().metadata;
  const std::string signature = sign_manifest(seed, checked);
  constexpr int BATCH = 1000;
  std::vector<double> each;
  for (int i = 0; i < rounds; ++i) {
    const auto began = std::chrono::steady_clock::now();
    for (int j = 0; j < BATCH; ++j) verify_manifest(keys, checked, signature);
    each.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() / BATCH);
  }
  std::sort(each.begin(), each.end());
  std::printf("signature: median %.1f us per verification (%zu-byte canonical manifest, %d rounds of %d)\n",
              each[each.size() / 2] * 1e6, canonical(checked).size(), rounds, BATCH);
  return 0;
}
