// A release's signature text as the checker downloads it and the design
// store reads it beside a cached release. The text is read in exactly one
// form: whatever is accepted writes back to the same bytes, and only the one
// true signature of the fixture's manifest by its key verifies, both read
// alone and kept beside the cached release. The key is fixed, so the seeds
// carry the true signature.

#include <cstdint>
#include <string>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "design/release_signature.hpp"
#include "design/renderer_release.hpp"
#include "design/renderer_store.hpp"
#include "fuzz_support.hpp"

using namespace velgora;

namespace {

ed25519::Seed fixed_seed() {
  ed25519::Seed seed;
  seed.fill(7);
  return seed;
}

struct Fixture {
  ed25519::Seed seed = fixed_seed();
  DesignKeys keys = {ed25519::public_key(seed)};
  RendererStore store{fuzz::scratch_folder("signature"), VELGORA_BUILTIN_DESIGN, {}, keys};
  std::pair<Json, std::string> made = bundle(VELGORA_BUILTIN_DESIGN, "20261007.1", 5);
  Json checked = manifest(made.first);
  std::string good = sign_manifest(seed, checked);
  Release cached = [this] {
    Release release = store.install(checked, made.second, good);
    store.activate(release);
    return release;
  }();
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  const std::string_view text = fuzz::as_text(data, size);

  bool readable = false;
  try {
    const ed25519::Signature signature = read_signature(text);
    readable = true;
    FUZZ_CHECK(signature_text(signature) == text);
  } catch (const InvalidValue&) {
  }

  bool verified = false;
  try {
    verify_manifest(f.keys, f.checked, text);
    verified = true;
  } catch (const InvalidValue&) {
  }
  FUZZ_CHECK(verified == (text == f.good));
  FUZZ_CHECK(!verified || readable);

  // Kept beside the cached release: it is current exactly when it verifies.
  fuzz::write_bytes(f.cached.directory / "release.sig", text);
  const Release current = f.store.current();
  FUZZ_CHECK(current.digest == (verified ? f.cached.digest : f.store.builtin().digest));
  return 0;
}
