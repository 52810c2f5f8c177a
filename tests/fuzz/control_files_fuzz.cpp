// The control journal and the control config as the control session loads
// them at start. The input is the journal and the config cut at a NUL byte
// (no NUL: a journal alone). Loading never fails: a damaged file sets the
// storage error, drops the journal and leaves both files as they were; so
// any exception escaping is a finding.

#include <cstdint>
#include <memory>
#include <string>

#include "common/atomic_file.hpp"
#include "controls/control_obs.hpp"
#include "controls/control_session.hpp"
#include "fuzz_support.hpp"
#include "obs/obs_adapter.hpp"

using namespace velgora;
using velgora::controls::ControlObs;
using velgora::controls::ControlSession;

namespace {

// One adapter and control surface per process; neither is ever connected.
ControlObs& surface() {
  static ObsAdapter adapter(fuzz::scratch_folder("control-obs"), "http://127.0.0.1:1/page");
  static ControlObs control(adapter);
  return control;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto root = fuzz::scratch_folder("control-files");
  const auto journal_path = root / ControlSession::JOURNAL_FILE;
  const auto config_path = root / ControlSession::CONFIG_FILE;
  const auto parts = fuzz::split(fuzz::as_text(data, size), 2);
  fuzz::write_bytes(journal_path, parts[0]);
  if (parts.size() == 2) {
    fuzz::write_bytes(config_path, parts[1]);
  } else {
    fuzz::remove_file(config_path);
  }

  int notes = 0;
  ControlSession::Options options;
  options.start = false;
  options.clock = [] { return 0.0; };
  {
    ControlSession session(
        root, surface(), [&](const Json&) { ++notes; }, options);
    if (session.storage_error()) {
      FUZZ_CHECK(!session.journal().has_value());
      FUZZ_CHECK(notes == 1);
    } else {
      FUZZ_CHECK(session.journal().has_value());
      FUZZ_CHECK(session.config().is_object());
    }
    (void)session.auto_on();
    (void)session.latest();
  }
  // Reading never repairs.
  FUZZ_CHECK(read_file(journal_path) == parts[0]);
  if (parts.size() == 2) FUZZ_CHECK(read_file(config_path) == parts[1]);
  return 0;
}
