// obs-source.json as the OBS adapter reads it at start: a damaged identity
// is a ParseError and the file stays as it was; an accepted one is kept,
// written back in its own form when its bytes differ, and read again the
// same. Anything else escaping is a finding.

#include <cstdint>
#include <string>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "fuzz_support.hpp"
#include "obs/obs_adapter.hpp"

using namespace velgora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto root = fuzz::scratch_folder("obs-source");
  const auto path = root / ObsAdapter::IDENTITY_FILE;
  const std::string_view bytes = fuzz::as_text(data, size);
  fuzz::write_bytes(path, bytes);

  Json identity;
  {
    try {
      ObsAdapter adapter(root, "http://127.0.0.1:1/page");
      identity = adapter.identity();
      FUZZ_CHECK(!adapter.input_name().empty());
      FUZZ_CHECK(!adapter.owner().empty());
      FUZZ_CHECK(identity.at("inputName") == adapter.input_name());
      FUZZ_CHECK(identity.at("owner") == adapter.owner());
    } catch (const ParseError&) {
      FUZZ_CHECK(read_file(path) == bytes);
      return 0;
    }
  }
  // The form written back is read to the same identity and not written again.
  const std::string written = read_file(path);
  ObsAdapter again(root, "http://127.0.0.1:1/page");
  FUZZ_CHECK(again.identity() == identity);
  FUZZ_CHECK(read_file(path) == written);
  return 0;
}
