// Drives a design apply and rollback against the real OBS of the CTest fixture
// for the browser test beside it: the real design store (with a key of this
// run's own), update checker, overlay server, OBS adapter and design
// presentation, and the HTTPS design site of the tests publishing signed
// releases. Before OBS is connected, a first signed release is fetched and
// switched to by itself; then an unsigned one is published and refused; then
// a signed one whose style sheet carries a mark the browser can read is
// fetched and offered. One command a line on stdin, one JSON answer a line on
// stdout:
//   state <json>   publishes an overlay state          -> {"ok":true}
//   apply | rollback                                   -> {"ok":true,"text":...,"obs":...,"server":...}
//   where                                              -> {"obs":...,"server":...}
// The first line printed is the answer to `where` after the cards were
// prepared in OBS, with what happened before: "switched" (the first release
// became active by itself), "unsignedInstalled" and "unsignedArchiveAsked"
// (the unsigned release), "offered" (the pending revision). What OBS holds is
// read through a second connection.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "common/json_util.hpp"
#include "common/random.hpp"
#include "design/release_signature.hpp"
#include "design/renderer_release.hpp"
#include "design/renderer_store.hpp"
#include "design/renderer_updates.hpp"
#include "design_presentation/renderer_presentation.hpp"
#include "fakes/design_site/design_site.hpp"
#include "fakes/obs/raw_obs_client.hpp"
#include "obs/obs_adapter.hpp"
#include "obs_real/obs30_conf.hpp"
#include "overlay_server/public_server.hpp"
#include "support/release_maker.hpp"

namespace fs = std::filesystem;
using namespace velgora;

namespace {

// The mark the prepared release's style sheet sets on the page's root.
const char* const MARK = "\n:root {\n  --design-mark: \"prepared\";\n}\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: design_e2e_host <obs harness state folder> <built-in design folder>\n";
    return 2;
  }
  const fs::path state_folder = argv[1];
  const fs::path builtin = argv[2];
  const fs::path root = fs::temp_directory_path() / ("velgora-design-e2e-" + uuid4());
  int status = 0;
  try {
    fs::create_directories(root / "storage");
    const testing::ObsServer obs_server = testing::obs_server_at(state_folder);

    const ed25519::Seed seed = ed25519::random_seed();
    auto store = std::make_shared<RendererStore>(root / "storage", builtin, RendererStore::StepObserver{},
                                                 DesignKeys{ed25519::public_key(seed)});
    testing::DesignSite site;
    site.start_tls();
    DownloadOptions options;
    options.origin = site.origin();
    options.ca_file = site.ca_file();
    RendererUpdates checker(
        store, {},
        [options](const std::string& url, std::uintmax_t limit, const std::atomic<bool>& stop) {
          return download(url, limit, stop, options);
        },
        RendererUpdates::INTERVAL, site.origin());

    // A release: the built-in design with `extra` at the end of its style sheet.
    auto release = [&](const std::string& revision, int serial, const std::string& extra) {
      return testing::make_release(testing::builtin_with(builtin, root / revision, extra), revision, serial);
    };
    auto notice_of = [](const UpdateNotice& notice) { return design::DesignNotice{notice.text, notice.release}; };

    const Release builtin_release = store->current();
    PublicServer server(builtin_release.directory, builtin_release.digest);
    ObsAdapter obs(root / "storage", server.url());
    design::RendererPresentation presentation(*store, server, obs);

    // Before OBS is connected and the page has loaded: a signed release is
    // switched to by itself.
    auto [first, first_archive] = release("20261214.4", 4, "\n/* first */\n");
    site.publish(first, first_archive, sign_manifest(seed, first));
    const auto switched_state = presentation.receive(notice_of(checker.check()));
    const bool switched = switched_state.text == "Новое оформление загружено автоматически" &&
                          presentation.active().revision == "20261214.4" &&
                          server.url().find(presentation.active().digest) != std::string::npos;

    obs.connect(obs_server.port, obs_server.password);
    obs.prepare("Main");
    testing::RawObsClient raw(obs_server.port, obs_server.password);
    auto obs_url = [&] { return raw.input_settings(obs.input_name())["inputSettings"]["url"].get<std::string>(); };

    // An unsigned release is never installed, and its archive never asked for.
    auto [unsigned_manifest, unsigned_archive] = release("20261214.6", 6, "\n/* unsigned */\n");
    site.publish(unsigned_manifest, unsigned_archive);
    site.clear_requests();
    bool unsigned_refused = false;
    try {
      checker.check();
    } catch (const std::exception&) {
      unsigned_refused = true;
    }
    bool unsigned_archive_asked = false;
    for (const auto& request : site.requests()) {
      unsigned_archive_asked = unsigned_archive_asked || request.target == unsigned_manifest["bundle"]["url"];
    }
    const bool unsigned_installed =
        !unsigned_refused || fs::exists(store->cache() / sha(canonical(manifest(unsigned_manifest))));

    // On air: the signed release with the mark is offered, not switched to.
    auto [value, archive] = release("20261214.5", 5, MARK);
    site.publish(value, archive, sign_manifest(seed, value));
    const auto offered = presentation.receive(notice_of(checker.check()));

    auto where = [&] { return Json{{"obs", obs_url()}, {"server", server.url()}}; };
    Json first_answer = where();
    first_answer["switched"] = switched;
    first_answer["unsignedInstalled"] = unsigned_installed;
    first_answer["unsignedArchiveAsked"] = unsigned_archive_asked;
    first_answer["offered"] = offered.pending.value_or("");
    std::cout << first_answer.dump() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      try {
        if (line.rfind("state ", 0) == 0) {
          server.publish(parse_ordered_json(line.substr(6)));
          std::cout << Json{{"ok", true}}.dump() << std::endl;
        } else if (line == "apply" || line == "rollback") {
          auto state = line == "apply" ? presentation.apply() : presentation.rollback();
          Json answer = where();
          answer["ok"] = true;
          answer["text"] = state.text;
          std::cout << answer.dump() << std::endl;
        } else if (line == "where") {
          std::cout << where().dump() << std::endl;
        } else {
          std::cout << Json{{"ok", false}, {"error", "unknown command"}}.dump() << std::endl;
        }
      } catch (const std::exception& error) {
        std::cout << Json{{"ok", false}, {"error", error.what()}}.dump() << std::endl;
      }
    }
    obs.close();
    server.close();
    site.stop();
  } catch (const std::exception& error) {
    std::cerr << "design_e2e_host: " << error.what() << '\n';
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return status;
}
