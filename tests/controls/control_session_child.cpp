// A control session in a process of its own, for the tests that kill it with
// SIGKILL in the middle of a change:
//   control_session_child <root> <port> <password> <scene> <camera> <microphone> [<artwork url>]
// It connects, prepares the three sources (with the club artwork when a URL
// of a file already in the root's artwork cache is given), prints "ready",
// then runs one command a line from standard input ("night closed",
// "night open", "day"), printing "done " and the last status text after each.
// Any failure prints "failed " and its text and ends with 3.
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "controls/artwork_cache.hpp"
#include "controls/control_obs.hpp"
#include "controls/control_session.hpp"
#include "obs/obs_adapter.hpp"
#include "support/game_state.hpp"

namespace {

using velgora::Json;
using velgora::ObsAdapter;
using velgora::controls::ArtworkCache;
using velgora::controls::ControlObs;
using velgora::controls::ControlSession;

const char* const URL = "http://127.0.0.1:5000/cap/renderer/bundled/index.html";

// A fresh day document naming the club artwork.
Json document(const std::string& artwork_url) {
  return velgora::testing::GameState()
      .phase("day")
      .night_mode("closed")
      .times(100000000, 100000000)
      .design({{"nightImageUrl", artwork_url}})
      .json();
}

// The origin of an absolute http URL.
std::string origin_of(const std::string& url) {
  const auto slash = url.find('/', url.find("//") + 2);
  return url.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) {
    std::cerr << "usage: control_session_child <root> <port> <password> <scene> <camera> <microphone> "
                 "[<artwork url>]\n";
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const Json sources = {{"scene", argv[4]}, {"camera", argv[5]}, {"microphone", argv[6]}};
  const std::string artwork_url = argc == 8 ? argv[7] : "";
  std::mutex lock;
  std::string last_text;
  const auto notify = [&](const Json& n) {
    std::lock_guard guard(lock);
    if (n.contains("text")) last_text = n["text"];
  };
  try {
    ObsAdapter adapter(root, URL);
    adapter.connect(std::stoi(argv[2]), argv[3]);
    ControlObs control(adapter);
    std::unique_ptr<ArtworkCache> cache;
    ControlSession::Options options;
    options.start = false;
    if (!artwork_url.empty()) {
      cache = std::make_unique<ArtworkCache>(root, origin_of(artwork_url), ArtworkCache::Journal{});
      options.artwork_cache = cache.get();
    }
    {
      ControlSession session(root, control, notify, options);
      const auto run = [&](const std::string& action, const Json& data) {
        session.manual();
        session.execute(session.epoch(), action, data);
      };
      run("prepare", sources);
      if (cache) {
        // The file is already in the cache; the download thread only has to
        // find it there.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!control.artwork_ready() && std::chrono::steady_clock::now() < deadline) {
          session.offer(document(artwork_url));
          session.sync_artwork(true);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!control.artwork_ready()) throw std::runtime_error("the club artwork was not taken up");
      }
      std::cout << "ready" << std::endl;
      for (std::string line; std::getline(std::cin, line);) {
        if (line == "night closed" || line == "night open") {
          run("night", {{"mode", line.substr(6)}});
        } else if (line == "day") {
          run("day", Json::object());
        } else {
          throw std::runtime_error("unknown command " + line);
        }
        std::lock_guard guard(lock);
        std::cout << "done " << last_text << std::endl;
      }
    }
  } catch (const std::exception& e) {
    std::cout << "failed " << e.what() << std::endl;
    return 3;
  }
  return 0;
}
