// Times Auto's closed night with the club artwork, and Auto's yield to a hand
// change, on the OBS at <port> and on the fake OBS in this process:
//   controls_auto_bench <port> <password-file> [rounds]
// A control session with its own thread follows documents offered as the
// game session's poll would, one every 0.5 s; the game's phase flips at a
// random moment between two polls, and a second connection polls OBS for
// when the night screen and the microphone change. Each figure is from the
// game's flip, so it holds the poll's wait as an operator sees it. The same
// rounds run with the loop woken by a new phase (as the program runs) and
// without (the loop looks at its next half-second pass), on the real OBS.
// Prints the median, p95 and maximum in seconds beside the targets.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/digest.hpp"
#include "common/random.hpp"
#include "controls/artwork_cache.hpp"
#include "controls/control_obs.hpp"
#include "controls/control_session.hpp"
#include "fakes/obs/fake_obs.hpp"
#include "fakes/obs/raw_obs_client.hpp"
#include "obs/obs_adapter.hpp"

namespace {

using velgora::Json;
using velgora::ObsAdapter;
using velgora::controls::ArtworkCache;
using velgora::controls::ControlObs;
using velgora::controls::ControlSession;
using velgora::testing::FakeObs;
using velgora::testing::RawObsClient;
using Clock = std::chrono::steady_clock;

// Given to each ObsAdapter as its page address. This bench starts no page server behind it.
const char* const URL = "http://127.0.0.1:5000/cap/renderer/bundled/index.html";
// Nothing listens there: the picture is put into the cache folder first.
const char* const BACKEND = "http://127.0.0.1:9";
// These texts are matched whole, with ==, against what the session sends. If the session's wording
// changes, the wait for that text times out after ten seconds and the error shows the last text
// that did come.
const char* const PREPARED = "Управление подготовлено. Режим Ручной; эфир сохранён";
const char* const AUTO_ON = "Авто включено: следуем дню и ночи игры";
const char* const NIGHT = "OBS подтвердил ночь";
const char* const DAY = "OBS подтвердил день";
const char* const YIELDED = "Оператор изменил OBS. Автоматика уступила управление";

// A baseline JPEG of 16x9 grey pixels that OBS decodes.
const unsigned char JPEG[] = {
    0xff, 0xd8, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x10, 0x0b, 0x0c, 0x0e, 0x0c, 0x0a, 0x10, 0x0e, 0x0d, 0x0e, 0x12,
    0x11, 0x10, 0x13, 0x18, 0x28, 0x1a, 0x18, 0x16, 0x16, 0x18, 0x31, 0x23, 0x25, 0x1d, 0x28, 0x3a, 0x33, 0x3d,
    0x3c, 0x39, 0x33, 0x38, 0x37, 0x40, 0x48, 0x5c, 0x4e, 0x40, 0x44, 0x57, 0x45, 0x37, 0x38, 0x50, 0x6d, 0x51,
    0x57, 0x5f, 0x62, 0x67, 0x68, 0x67, 0x3e, 0x4d, 0x71, 0x79, 0x70, 0x64, 0x78, 0x5c, 0x65, 0x67, 0x63, 0xff,
    0xc0, 0x00, 0x0b, 0x08, 0x00, 0x09, 0x00, 0x10, 0x01, 0x01, 0x11, 0x00, 0xff, 0xc4, 0x00, 0x15, 0x00, 0x01,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07,
    0x06, 0xff, 0xc4, 0x00, 0x16, 0x10, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x42, 0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3f, 0x00, 0x9b,
    0x49, 0x22, 0x02, 0x49, 0x0f, 0xd2, 0x48, 0x80, 0x92, 0x4f, 0xff, 0xd9};

// The end is passed in because it was recorded earlier, when a text arrived or a poll saw the
// change.
double seconds_since(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

struct Figures {
  double median = 0;
  double p95 = 0;
  double max = 0;
};

Figures figures(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const auto at = [&](double p) {
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
  };
  return {at(0.5), at(0.95), values.back()};
}

// A fresh folder under the system's temporary folder, removed at the end.
struct Folder {
  Folder() : path(std::filesystem::temp_directory_path() / ("velgora-auto-bench-" + velgora::uuid4().substr(0, 8))) {
    std::filesystem::create_directories(path);
  }
  ~Folder() {
    // The overload with an error code keeps a file that can't be removed from throwing out of the
    // destructor, which would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

// Every text the session sent, with the time it came.
class Notes {
 public:
  // Runs on whichever thread the session sends from while run() waits on its own, so the list is
  // only touched under the lock. Messages without a text are dropped and do not count in the
  // indexes.
  void operator()(const Json& n) {
    if (!n.contains("text")) return;
    std::lock_guard guard(lock_);
    list_.emplace_back(n["text"].get<std::string>(), Clock::now());
  }
  // Serves as a bookmark: take it before an action and pass it to wait_for as `from`, so the same
  // text from an earlier round is not taken for the new one.
  std::size_t size() const {
    std::lock_guard guard(lock_);
    return list_.size();
  }
  // When `text` came at index `from` or later; throws after `timeout`.
  Clock::time_point wait_for(const std::string& text, std::size_t from,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      {
        // Held for one scan and released before the sleep, so the session can add texts in
        // between.
        std::lock_guard guard(lock_);
        for (std::size_t i = from; i < list_.size(); ++i) {
          // Gives the time the text arrived, not the time it was found here, so neither the 1 ms
          // poll nor a late call adds to a figure.
          if (list_[i].first == text) return list_[i].second;
        }
        // Checked after the scan, so a text that is already in the list is found even when this
        // thread woke up past the deadline.
        if (Clock::now() > deadline) {
          throw std::runtime_error("no \"" + text + "\"; last: " + (list_.empty() ? "" : list_.back().first));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  mutable std::mutex lock_;
  // Only ever appended to, which keeps an index from size() valid for the whole run.
  std::vector<std::pair<std::string, Clock::time_point>> list_;
};

// Seconds, one value per round in each list. The first six lists are filled by the night and day
// loop, the last by the yield loop.
struct Timings {
  std::vector<double> night_screen, night_mic, night_confirm;
  std::vector<double> day_mic, day_screen, day_confirm;
  std::vector<double> yield;
};

// One OBS: a scene of its own (or the fake's program scene "Main") with a
// camera and a microphone, the session in Auto with the club artwork.
Timings run(std::uint16_t port, const std::string& password, const std::string& scene_wanted, int rounds,
            bool wake_on_flip) {
  const std::string tag = velgora::uuid4().substr(0, 8);
  const std::string scene = scene_wanted.empty() ? "Bench " + tag : scene_wanted;
  const std::string camera = "Camera " + tag, microphone = "Microphone " + tag;
  RawObsClient raw(port, password);
  if (scene_wanted.empty()) raw.must("CreateScene", {{"sceneName", scene}});
  raw.must("CreateInput", {{"sceneName", scene},
                           {"inputName", camera},
                           {"inputKind", "color_source_v3"},
                           {"inputSettings", {{"width", 640}, {"height", 360}}},
                           {"sceneItemEnabled", true}});
  raw.must("CreateInput", {{"sceneName", scene},
                           {"inputName", microphone},
                           {"inputKind", "ffmpeg_source"},
                           {"inputSettings", Json::object()},
                           {"sceneItemEnabled", true}});
  if (scene_wanted.empty()) raw.must("SetCurrentProgramScene", {{"sceneName", scene}});

  Folder root;
  const std::string picture(reinterpret_cast<const char*>(JPEG), sizeof JPEG);
  const std::string digest = velgora::sha(picture);
  std::filesystem::create_directories(root.path / "artwork-cache");
  std::ofstream(root.path / "artwork-cache" / (digest + ".jpg"), std::ios::binary) << picture;
  const std::string artwork_url =
      std::string(BACKEND) + "/assets/broadcast-covers/" + velgora::uuid4() + "/" + digest + ".jpg";

  ObsAdapter adapter(root.path, URL);
  adapter.connect(port, password);
  ControlObs control(adapter);
  ArtworkCache cache(root.path, BACKEND, ArtworkCache::Journal{});
  Notes notes;
  ControlSession::Options options;
  options.artwork_cache = &cache;
  options.wake_on_flip = wake_on_flip;
  Timings out;
  {
    ControlSession session(root.path, control, std::ref(notes), options);
    const std::string owner8 = adapter.owner().substr(0, 8);
    const std::string cover = "Velgora — ночь " + owner8;
    const std::string artwork = "Velgora — заставка " + owner8;

    // The game session's part.
    std::mutex game_lock;
    std::string phase = "day";
    std::atomic<bool> stop{false};
    const auto doc = [&] {
      std::lock_guard guard(game_lock);
      Json d = {{"gameId", "g1"},        {"broadcastVersion", 7},    {"phase", phase},
                {"nightMode", "closed"}, {"serverNowMs", 100000000}, {"acceptedAtMs", 100000000}};
      d["design"] = {{"nightImageUrl", artwork_url}};
      return d;
    };
    std::thread game([&] {
      while (!stop.load()) {
        session.offer(doc());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
    // The game flips; the session hears of it at the poll's next document.
    const auto flip = [&](const std::string& to) {
      std::lock_guard guard(game_lock);
      phase = to;
      return Clock::now();
    };
    try {
      std::size_t from = notes.size();
      session.command("prepare", {{"scene", scene}, {"camera", camera}, {"microphone", microphone}});
      notes.wait_for(PREPARED, from);
      // The club artwork is in the scene once the loop took it up.
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (!raw.scene_item(scene, artwork) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!raw.scene_item(scene, artwork)) throw std::runtime_error("the club artwork was not placed");
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      from = notes.size();
      session.command("auto", {{"mode", "game"}});
      notes.wait_for(DAY, from);

      const auto cover_id = (*raw.scene_item(scene, cover))["sceneItemId"];
      const auto screen_on = [&] {
        return raw.must("GetSceneItemEnabled", {{"sceneName", scene}, {"sceneItemId", cover_id}})["sceneItemEnabled"]
            .get<bool>();
      };
      const auto mic_muted = [&] {
        return raw.must("GetInputMute", {{"inputName", microphone}})["inputMuted"].get<bool>();
      };
      // Polls until both have the wanted values; when each got there.
      const auto watch = [&](bool night, Clock::time_point& screen_at, Clock::time_point& mic_at) {
        std::optional<Clock::time_point> screen, mic;
        const auto until = Clock::now() + std::chrono::seconds(10);
        while ((!screen || !mic) && Clock::now() < until) {
          if (!screen && screen_on() == night) screen = Clock::now();
          if (!mic && mic_muted() == night) mic = Clock::now();
        }
        if (!screen || !mic) throw std::runtime_error("OBS did not reach the phase");
        screen_at = *screen;
        mic_at = *mic;
      };

      // The game's phase changes at a random moment of the poll's and the
      // loop's half-second periods; a fixed pace would meet the same point
      // of both each time.
      std::mt19937 random(std::random_device{}());
      std::uniform_int_distribution<int> moment(0, 999);
      const auto pause = [&](int) { std::this_thread::sleep_for(std::chrono::milliseconds(moment(random))); };
      for (int i = 0; i < rounds; ++i) {
        Clock::time_point screen, mic;
        pause(i);
        from = notes.size();
        auto start = flip("night");
        watch(true, screen, mic);
        out.night_screen.push_back(seconds_since(start, screen));
        out.night_mic.push_back(seconds_since(start, mic));
        out.night_confirm.push_back(seconds_since(start, notes.wait_for(NIGHT, from)));
        if (!session.auto_on()) throw std::runtime_error("Auto ended during the night");
        if (!(*raw.scene_item(scene, artwork))["sceneItemEnabled"].get<bool>()) {
          throw std::runtime_error("the night went without the club artwork");
        }
        pause(i + 7);
        from = notes.size();
        start = flip("day");
        watch(false, screen, mic);
        out.day_screen.push_back(seconds_since(start, screen));
        out.day_mic.push_back(seconds_since(start, mic));
        out.day_confirm.push_back(seconds_since(start, notes.wait_for(DAY, from)));
      }

      // Yield: a hand mute at day, then back to what the session expects and
      // Auto on again, a moment apart each time (not the phase's wake).
      for (int i = 0; i < rounds && wake_on_flip; ++i) {
        from = notes.size();
        raw.must("SetInputMute", {{"inputName", microphone}, {"inputMuted", true}});
        const auto changed = Clock::now();
        out.yield.push_back(seconds_since(changed, notes.wait_for(YIELDED, from)));
        raw.must("SetInputMute", {{"inputName", microphone}, {"inputMuted", false}});
        from = notes.size();
        session.command("auto", {{"mode", "game"}});
        notes.wait_for(AUTO_ON, from);
        notes.wait_for(DAY, from);
        pause(i);
      }
    } catch (...) {
      stop = true;
      game.join();
      throw;
    }
    stop = true;
    game.join();
    session.close();
  }
  adapter.close();
  return out;
}

void row(const char* what, const std::vector<double>& real, const std::vector<double>& fake, const char* target) {
  const Figures r = figures(real), f = figures(fake);
  std::printf("%-34s %8.3f %8.3f %8.3f   %8.3f %8.3f   %s\n", what, r.median, r.p95, r.max, f.median, f.p95, target);
}

void table(const char* title, const Timings& real, const Timings& fake, bool with_yield) {
  std::printf("%s\n", title);
  std::printf("%-34s %8s %8s %8s   %8s %8s   %s\n", "", "real med", "real p95", "real max", "fake med", "fake p95",
              "target (p95)");
  row("night: night screen shown", real.night_screen, fake.night_screen, "<= 0.6");
  row("night: microphone muted", real.night_mic, fake.night_mic, "<= 1.5");
  row("night: confirmed (text)", real.night_confirm, fake.night_confirm, "<= 2.0");
  row("day: microphone unmuted", real.day_mic, fake.day_mic, "<= 1.5");
  row("day: night screen hidden", real.day_screen, fake.day_screen, "<= 0.6");
  row("day: confirmed (text)", real.day_confirm, fake.day_confirm, "<= 2.0");
  if (with_yield) row("yield after a hand change", real.yield, fake.yield, "<= 0.7");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <port> <password-file> [rounds]\n", argv[0]);
    return 2;
  }
  try {
    std::ifstream file(argv[2]);
    const std::string password((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const int rounds = argc > 3 ? std::stoi(argv[3]) : 40;
    const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
    const Timings real = run(port, password, "", rounds, true);
    const Timings unwoken = run(port, password, "", rounds, false);
    Timings fake_times, fake_unwoken;
    {
      FakeObs fake(password);
      fake_times = run(fake.port(), password, "Main", rounds, true);
    }
    {
      FakeObs fake(password);
      fake_unwoken = run(fake.port(), password, "Main", rounds, false);
    }
    std::printf(
        "Auto, closed night with the club artwork, %d rounds, flips at random moments; seconds from the game's flip "
        "(yield: from the hand change)\n",
        rounds);
    table("loop woken by a new phase:", real, fake_times, true);
    table("loop without the wake (its next pass):", unwoken, fake_unwoken, false);
    std::printf("confirmed: the texts \"%s\" and \"%s\"; yield: \"%s\"\n", NIGHT, DAY, YIELDED);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
