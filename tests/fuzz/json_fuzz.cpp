// The JSON readers (both member orders) and the canonical form. A ParseError
// is the readers' refusal; any other exception escapes and is a finding.

#include <cstdint>
#include <string>

#include "common/digest.hpp"
#include "common/errors.hpp"
#include "common/json_util.hpp"
#include "fuzz_support.hpp"

using namespace velgora;

namespace {

bool refused(std::string_view text, OrderedJson& out) {
  try {
    out = parse_ordered_json(text);
    return false;
  } catch (const ParseError&) {
    return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  OrderedJson ordered;
  const bool ordered_refused = refused(text, ordered);
  Json value;
  try {
    value = parse_json(text);
  } catch (const ParseError&) {
    // Both readers refuse the same texts.
    FUZZ_CHECK(ordered_refused);
    return 0;
  }
  FUZZ_CHECK(!ordered_refused);

  // The writer for the page never fails: bad UTF-8 is replaced.
  (void)dump_utf8(value);
  (void)dump_utf8(ordered);

  std::string form;
  try {
    form = canonical(value);
  } catch (const ParseError&) {
    // Only text that is not UTF-8 has no canonical form, in either order.
    bool ordered_failed = false;
    try {
      (void)canonical(ordered);
    } catch (const ParseError&) {
      ordered_failed = true;
    }
    FUZZ_CHECK(ordered_failed);
    return 0;
  }
  // A repeated key keeps its last value in both readers, so both orders
  // reach the same canonical bytes.
  FUZZ_CHECK(canonical(ordered) == form);
  // The canonical form is a fixed point.
  FUZZ_CHECK(canonical(parse_json(form)) == form);
  FUZZ_CHECK(parse_json(form) == value);
  return 0;
}
