// selection.json as the design store reads it: the current and previous
// design and the hold on automatic switches. Reading never fails and never
// repairs: anything unusable falls back to an older or the built-in design.
// So any exception escaping is a finding. One release, the built-in design
// bundled, is cached once per process so records can name a real one.

#include <cstdint>
#include <optional>
#include <string>

#include "common/atomic_file.hpp"
#include "design/renderer_release.hpp"
#include "design/renderer_store.hpp"
#include "fuzz_support.hpp"

using namespace velgora;

namespace {

struct Fixture {
  RendererStore store{fuzz::scratch_folder("selection"), VELGORA_BUILTIN_DESIGN};
  Release cached = [this] {
    auto [value, archive] = bundle(VELGORA_BUILTIN_DESIGN, "20261007.1", 5);
    return store.install(value, archive);
  }();
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

bool known(const Release& release) {
  return release.digest == fixture().store.builtin().digest || release.digest == fixture().cached.digest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RendererStore& store = fixture().store;
  const std::string_view bytes = fuzz::as_text(data, size);
  fuzz::write_bytes(store.pointer(), bytes);

  FUZZ_CHECK(store._selection().is_object());
  const Release current = store.current();
  FUZZ_CHECK(known(current));
  if (const auto previous = store.previous()) {
    FUZZ_CHECK(known(*previous));
    FUZZ_CHECK(previous->digest != current.digest);
  }
  (void)store.automatic_allowed(fixture().cached);
  (void)store.automatic_allowed(store.builtin());
  FUZZ_CHECK(read_file(store.pointer()) == bytes);
  return 0;
}
