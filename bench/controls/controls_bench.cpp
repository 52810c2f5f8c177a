// Times the camera and microphone control surface.
//   controls_bench obs <port> <password-file> [rounds]
//     snapshot and prepare of an already prepared scene, on the OBS at <port>
//     and on the fake OBS in this process, side by side
//   controls_bench hash <openssl-bytes-per-second> [rounds]
//     the artwork file check of an 8 MiB file beside the given SHA-256 rate
// Prints the median and the 99th percentile of each, in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/digest.hpp"
#include "common/random.hpp"
#include "controls/control_artwork.hpp"
#include "controls/control_obs.hpp"
#include "fakes/obs/fake_obs.hpp"
#include "fakes/obs/raw_obs_client.hpp"
#include "obs/obs_adapter.hpp"

namespace {

using velgora::Json;
using velgora::ObsAdapter;
using velgora::controls::ControlObs;
using velgora::controls::SnapshotCheck;
using velgora::testing::FakeObs;
using velgora::testing::RawObsClient;

const char* const URL = "http://127.0.0.1:5000/cap/renderer/bundled/index.html";

struct Figures {
  double median = 0;
  double p99 = 0;
};

// Needs at least one value; sorts its own copy. With 200 values p99 is 0.99 * 199 + 0.5 = 197.51,
// so index 197, the third largest.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// Takes one sample per call of step. An exception from step ends the whole measurement and reaches
// main, so no figures come from a partly failed series.
Figures measure(int rounds, const std::function<void()>& step) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    step();
    // The clock is read before the list grows, so its allocation is not timed.
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return {percentile(times, 0.5), percentile(times, 0.99)};
}

// A fresh folder under the system's temporary folder, removed at the end.
struct Folder {
  Folder()
      : path(std::filesystem::temp_directory_path() / ("velgora-controls-bench-" + velgora::uuid4().substr(0, 8))) {
    std::filesystem::create_directories(path);
  }
  ~Folder() {
    // Keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

// What one OBS gives: an exchange, snapshots and a repeated prepare of a
// scene of our own holding a camera and a microphone.
struct Row {
  // The single exchange is the yardstick: the other three are made of several such round trips.
  Figures exchange, full, identity, prepare;
};

// Does the same work on the real and the fake OBS, so the two columns can be compared row by row.
Row run(std::uint16_t port, const std::string& password, int rounds) {
  // Keeps the names apart from those an earlier run left in the same OBS.
  const std::string tag = velgora::uuid4().substr(0, 8);
  const std::string scene = "Bench " + tag, camera = "Camera " + tag, microphone = "Microphone " + tag;
  {
    // The setup connection ends with this block, so only the adapter's connection is there while
    // times are taken.
    RawObsClient raw(port, password);
    raw.must("CreateScene", {{"sceneName", scene}});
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
  }
  Folder root;
  ObsAdapter adapter(root.path, URL);
  adapter.connect(port, password);
  ControlObs control(adapter);
  // The first prepare does the work of setting the scene up. It stays outside the timings, so the
  // prepare measured below finds everything in place.
  control.prepare(scene, camera, microphone);
  Row row;
  row.exchange = measure(rounds, [&] { adapter.request("GetVideoSettings"); });
  row.full = measure(rounds, [&] { control.snapshot(); });
  row.identity = measure(rounds, [&] { control.snapshot(SnapshotCheck::IdentityOnly); });
  // Half the rounds, but at least one, because a percentile needs a value: 200 rounds give 100
  // prepares, and 1 round gives 1 instead of 0.
  row.prepare = measure(std::max(1, rounds / 2), [&] { control.prepare(scene, camera, microphone); });
  adapter.close();
  return row;
}

// The requests one call makes, counted on the fake.
struct Counts {
  int full = 0, identity = 0, prepare = 0;
};

// Counting is done apart from the timing, on a new fake, so reading and clearing its request list
// adds nothing to the times. A new fake also has no leftovers, so fixed names are enough.
Counts count_requests(const std::string& password) {
  FakeObs fake(password);
  const std::string scene = "Bench", camera = "Camera", microphone = "Microphone";
  {
    RawObsClient raw(fake.port(), password);
    raw.must("CreateScene", {{"sceneName", scene}});
    raw.must("CreateInput", {{"sceneName", scene},
                             {"inputName", camera},
                             {"inputKind", "color_source_v3"},
                             {"inputSettings", Json::object()},
                             {"sceneItemEnabled", true}});
    raw.must("CreateInput", {{"sceneName", scene},
                             {"inputName", microphone},
                             {"inputKind", "ffmpeg_source"},
                             {"inputSettings", Json::object()},
                             {"sceneItemEnabled", true}});
  }
  Folder root;
  ObsAdapter adapter(root.path, URL);
  adapter.connect(fake.port(), password);
  ControlObs control(adapter);
  // Done once before counting, so that the counted prepare is a repeated one like the timed one.
  control.prepare(scene, camera, microphone);
  Counts counts;
  const auto counted = [&](const std::function<void()>& step) {
    // Drops the requests of the setup and of the previous count; what is in the list after step is
    // then that call's own.
    fake.clear_requests();
    step();
    return static_cast<int>(fake.requests().size());
  };
  counts.full = counted([&] { control.snapshot(); });
  counts.identity = counted([&] { control.snapshot(SnapshotCheck::IdentityOnly); });
  counts.prepare = counted([&] { control.prepare(scene, camera, microphone); });
  return counts;
}

// With a request count the last column is the real median divided by it: 6 ms over 12 requests
// prints 0.500. With a count of 0 both last columns are left out, which also avoids dividing by
// zero.
void line(const char* what, const Figures& real, const Figures& fake, int requests) {
  if (requests > 0) {
    std::printf("%-34s %9.3f %9.3f   %9.3f %9.3f   %4d   %7.3f\n", what, real.median, real.p99, fake.median, fake.p99,
                requests, real.median / requests);
  } else {
    std::printf("%-34s %9.3f %9.3f   %9.3f %9.3f\n", what, real.median, real.p99, fake.median, fake.p99);
  }
}

int obs_main(int port, const std::string& password, int rounds) {
  const Row real = run(static_cast<std::uint16_t>(port), password, rounds);
  Row fake_row;
  {
    // This fake ends with the block, before count_requests starts its own.
    FakeObs fake(password);
    fake_row = run(fake.port(), password, rounds);
  }
  const Counts counts = count_requests(password);
  std::printf("control surface, %d rounds (prepare %d), times in ms\n", rounds, std::max(1, rounds / 2));
  std::printf("%-34s %9s %9s   %9s %9s   %4s   %7s\n", "", "real med", "real p99", "fake med", "fake p99", "reqs",
              "real/req");
  // A single request by definition, so its count is written here and not measured.
  line("one exchange (GetVideoSettings)", real.exchange, fake_row.exchange, 1);
  line("snapshot (full checks)", real.full, fake_row.full, counts.full);
  line("snapshot (identities only)", real.identity, fake_row.identity, counts.identity);
  line("prepare, already prepared", real.prepare, fake_row.prepare, counts.prepare);
  return 0;
}

// Needs no OBS: the adapter is never connected and is there only because ControlArtwork is built
// on one.
int hash_main(double openssl_bytes_per_second, int rounds) {
  Folder root;
  ObsAdapter adapter(root.path, URL);
  const velgora::controls::ControlArtwork artwork(adapter);
  // 8 MiB, the largest artwork accepted, of varied bytes.
  std::string data(velgora::controls::ControlArtwork::LIMIT, '\0');
  // A xorshift generator with a fixed start gives the same bytes on every run. The start must not
  // be zero, or every later state would be zero too.
  std::uint32_t state = 2463534242u;
  for (char& c : data) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Keeps the low eight bits of each state.
    c = static_cast<char>(state);
  }
  const std::filesystem::path cache = root.path / "artwork-cache";
  std::filesystem::create_directories(cache);
  // The file is named by the SHA of its content. The folder has to exist by now, since opening a
  // stream does not create one.
  const std::string path = (cache / (velgora::sha(data) + ".jpg")).string();
  // The temporary stream closes here, so all bytes are written out before the first check reads
  // them.
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));

  // The same file is read every round, so the system will normally serve it from memory and the
  // disk's speed hardly shows.
  const Figures check = measure(rounds, [&] { artwork.validate_file(path); });
  // Hashes the same bytes without a file, so the gap between the two rows is what reading and
  // checking the file costs.
  const Figures digest = measure(rounds, [&] { velgora::sha(data); });
  // Turns the median from milliseconds into decimal megabytes per second: 8388608 bytes in 20 ms
  // are 419.4 MB/s.
  const auto rate = [&](const Figures& f) { return static_cast<double>(data.size()) / (f.median / 1000.0) / 1e6; };
  std::printf("artwork file check, 8 MiB, %d rounds; anchor: openssl speed -evp sha256, 16384-byte blocks\n", rounds);
  std::printf("%-40s %9s %9s %11s %11s\n", "", "median ms", "p99 ms", "MB/s", "openssl MB/s");
  std::printf("%-40s %9.3f %9.3f %11.1f %11.1f\n", "validate_file (read and hash)", check.median, check.p99,
              rate(check), openssl_bytes_per_second / 1e6);
  std::printf("%-40s %9.3f %9.3f %11.1f %11.1f\n", "sha of the same bytes in memory", digest.median, digest.p99,
              rate(digest), openssl_bytes_per_second / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    // A known mode with too few arguments matches neither branch and falls through to the usage
    // text and exit code 2.
    if (mode == "obs" && argc >= 4) {
      std::ifstream file(argv[3]);
      // Every byte of the file belongs to the password, even a newline at the end.
      const std::string password((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      return obs_main(std::stoi(argv[2]), password, argc > 4 ? std::stoi(argv[4]) : 200);
    }
    if (mode == "hash" && argc >= 3) return hash_main(std::stod(argv[2]), argc > 3 ? std::stoi(argv[3]) : 20);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: %s obs <port> <password-file> [rounds] | hash <openssl-bytes-per-second> [rounds]\n",
               argv[0]);
  return 2;
}
