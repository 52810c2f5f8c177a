// The design manifest check on the bytes as they come from the publication
// site, and on the same document already parsed. InvalidValue is the
// refusal; anything else escaping is a finding.

#include <cstdint>
#include <optional>
#include <string>

#include "common/digest.hpp"
#include "common/errors.hpp"
#include "design/renderer_release.hpp"
#include "fuzz_support.hpp"

using namespace velgora;

namespace {

std::optional<Json> checked(const Json& value) {
  try {
    return manifest(value);
  } catch (const InvalidValue&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  std::optional<Json> result;
  try {
    result = manifest(ManifestBytes{bytes});
  } catch (const InvalidValue&) {
  }

  // The parsed document gets the same verdict as its bytes.
  std::optional<Json> parsed;
  try {
    parsed = parse_json(bytes);
  } catch (const ParseError&) {
  }
  if (parsed && bytes.size() <= MAX_MANIFEST) {
    const auto again = checked(*parsed);
    FUZZ_CHECK(again.has_value() == result.has_value());
    if (again) FUZZ_CHECK(*again == *result);
  }
  if (!result) return 0;

  // What passed is canonical, bounded, and passes again unchanged.
  const std::string form = canonical(*result);
  FUZZ_CHECK(form.size() <= MAX_MANIFEST);
  const auto second = checked(*result);
  FUZZ_CHECK(second.has_value() && *second == *result);
  FUZZ_CHECK(manifest(ManifestBytes{form}) == *result);
  for (const auto& [name, digest] : result->at("files").items()) {
    FUZZ_CHECK(is_core(name) || matches_asset(name));
    FUZZ_CHECK(matches_digest(digest.get<std::string>()));
  }
  return 0;
}
