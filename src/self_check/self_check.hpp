#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace velgora {

class CredentialStore;

// The overlay server as the serving check sees it: where its design's page
// is, and its close.
class ServedDesign {
 public:
  virtual ~ServedDesign() = default;
  virtual std::string url() const = 0;
  virtual void close() = 0;
};

// What the self-check works with; the defaults are the packaged program's.
struct SelfCheckSetup {
  // The built-in design folder; empty: the one this program finds.
  std::filesystem::path builtin;
  // The operating system's credential store; empty: the platform's own,
  // unattended (it fails rather than wait for a person).
  std::function<std::shared_ptr<CredentialStore>()> credentials;
  // The server of the serving check on the built-in design; empty: the
  // overlay server with its default revision.
  std::function<std::unique_ptr<ServedDesign>(const std::filesystem::path& builtin)> server;
};

// The offline self-check of a packaged build (widget toolkit, built-in design
// and overlay server, credential store, single-instance lock, the complete
// window on its three tabs, a cached design without network). Writes the
// report to `output` when every check passed; otherwise fails with the first
// failed check and writes nothing. Needs a QApplication.
void self_check(const std::filesystem::path& output, const SelfCheckSetup& setup = {});

// The self-check of this program: its own QApplication, then self_check.
// Fails with "no_display" where no display can be reached.
void default_self_check(const std::filesystem::path& output);

// The report's exact bytes.
std::string self_check_report();

}  // namespace velgora
