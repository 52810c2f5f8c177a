// Drives a design apply and rollback against the real OBS of the CTest fixture
// for the browser test beside it: the real design store, overlay server, OBS
// adapter and design presentation, with one prepared release whose style
// sheet carries a mark the browser can read. One command a line on stdin, one
// JSON answer a line on stdout:
//   state <json>   publishes an overlay state          -> {"ok":true}
//   apply | rollback                                   -> {"ok":true,"text":...,"obs":...,"server":...}
//   where                                              -> {"obs":...,"server":...}
// The first line printed is the answer to `where` after the cards were
// prepared in OBS. What OBS holds is read through a second connection.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "common/atomic_file.hpp"
#include "common/json_util.hpp"
#include "common/random.hpp"
#include "design/renderer_presentation.hpp"
#include "design/renderer_release.hpp"
#include "design/renderer_store.hpp"
#include "fakes/obs/raw_obs_client.hpp"
#include "obs/obs_adapter.hpp"
#include "overlay_server/public_server.hpp"

namespace fs = std::filesystem;
using namespace velgora;

namespace {

// The mark the prepared release's style sheet sets on the page's root.
const char* const MARK = "\n:root {\n  --design-mark: \"prepared\";\n}\n";

std::string slurp(const fs::path& path) {
  std::string text = read_file(path);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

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
    const int port = std::stoi(slurp(state_folder / "port"));
    const std::string password = slurp(state_folder / "password");

    RendererStore store(root / "storage", builtin);
    const Release current = store.current();
    PublicServer server(current.directory, current.digest);
    ObsAdapter obs(root / "storage", server.url());
    obs.connect(port, password);
    obs.prepare("Main");
    testing::RawObsClient raw(static_cast<std::uint16_t>(port), password);
    auto obs_url = [&] { return raw.input_settings(obs.input_name())["inputSettings"]["url"].get<std::string>(); };

    // The prepared release: the built-in design with the mark in its style sheet.
    const fs::path folder = root / "prepared";
    fs::create_directories(folder);
    for (std::string_view name : CORE) {
      std::string bytes = read_file(builtin / name);
      if (name == "graphic.css") bytes += MARK;
      write_file_atomic(folder / name, bytes);
    }
    auto [value, archive] = bundle(folder, "20261214.5", 5);
    const Release prepared = store.install(value, archive);

    design::RendererPresentation presentation(store, server, obs);
    presentation.receive(design::DesignNotice{"Подготовлено новое оформление", prepared});

    auto where = [&] { return Json{{"obs", obs_url()}, {"server", server.url()}}; };
    std::cout << where().dump() << std::endl;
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
  } catch (const std::exception& error) {
    std::cerr << "design_e2e_host: " << error.what() << '\n';
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return status;
}
