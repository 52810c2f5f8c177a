// The control journal and the control config as the control session reads
// and writes them. The input is the journal and the config cut at a NUL byte
// (no NUL: a journal alone). A reader either accepts a file or refuses it
// with ParseError, and what it accepts is written so that reading it back
// gives the same file again; anything else escaping is a finding.

#include <cstdint>
#include <string>

#include "common/errors.hpp"
#include "controls/control_files.hpp"
#include "fuzz_support.hpp"

using namespace velgora;
using namespace velgora::controls;

namespace {

void journal(std::string_view bytes) {
  ControlJournal read;
  try {
    read = parse_journal(bytes);
  } catch (const ParseError&) {
    return;
  }
  const std::string written = serialise_journal(read);
  FUZZ_CHECK(written.find('\n') == std::string::npos);
  // Unknown keys are dropped on the first write; after it the file is a
  // fixed point, and a night in force stays in force.
  const ControlJournal again = parse_journal(written);
  FUZZ_CHECK(serialise_journal(again) == written);
  FUZZ_CHECK(again.binding == read.binding);
  FUZZ_CHECK(again.pending == read.pending);
  FUZZ_CHECK(again.night_in_force() == read.night_in_force());
}

void config(std::string_view bytes) {
  ControlConfig read;
  try {
    read = parse_config(bytes);
  } catch (const ParseError&) {
    return;
  }
  const std::string written = serialise_config(read);
  FUZZ_CHECK(parse_config(written) == read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::split(fuzz::as_text(data, size), 2);
  journal(parts[0]);
  if (parts.size() == 2) config(parts[1]);
  return 0;
}
