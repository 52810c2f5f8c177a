// Times one exchange and one whole prepare against a running OBS.
//   obs_bench <port> <password-file> [rounds]
// Prints the median and the 99th percentile of each, in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/random.hpp"
#include "obs/obs_adapter.hpp"

namespace {

// Works on a sorted copy and needs at least one value. With 500 values p99 is 0.99 * 499 + 0.5 =
// 494.51, so index 494, the 495th smallest.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// Hands the round's number to step, which lets a step do something different each time. The
// samples come back in round order.
std::vector<double> measure(int rounds, const std::function<void(int)>& step) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    step(i);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return times;
}

void report(const char* what, const std::vector<double>& times) {
  std::printf("%-44s n=%-5zu median %.3f ms  p99 %.3f ms\n", what, times.size(), percentile(times, 0.5),
              percentile(times, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <port> <password-file> [rounds]\n", argv[0]);
    return 2;
  }
  const int port = std::stoi(argv[1]);
  std::ifstream file(argv[2]);
  const std::string password((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 500;

  // The random bytes are written in the URL-safe alphabet, which has no slash and so fits in a
  // folder name.
  const auto root = std::filesystem::temp_directory_path() /
                    ("velgora-obs-bench-" + velgora::base64_url(velgora::secure_random_bytes(6)));
  std::filesystem::create_directories(root);
  // Kept in a variable instead of returning from the catch, so the folder is removed after a
  // failure too.
  int status = 0;
  try {
    velgora::ObsAdapter adapter(root, "http://127.0.0.1:5000/cap/renderer/bundled/index.html");
    // The first scene in the list is used for every prepare below.
    const auto scenes = adapter.connect(port, password);
    report("one exchange (GetVideoSettings)", measure(rounds, [&](int) { adapter.request("GetVideoSettings"); }));
    report("one exchange (GetInputList)", measure(rounds, [&](int) { adapter.request("GetInputList"); }));
    // Runs once and before the others, since only the first prepare in a scene has a source to
    // create. Its median and p99 are the same single sample.
    report("first prepare (creates the source)", measure(1, [&](int) { adapter.prepare(scenes.front()); }));
    // A fifth of the rounds, 100 for the default 500; at least 5 rounds are needed for one sample.
    report("prepare, source unchanged", measure(rounds / 5, [&](int) { adapter.prepare(scenes.front()); }));
    report("prepare, new page address (after a restart)", measure(rounds / 5, [&](int i) {
             // The round's number goes into the path (r0, r1, r2), so each prepare meets an
             // address it has not seen before. Setting it is part of the time.
             adapter.set_renderer_url("http://127.0.0.1:5000/cap/renderer/r" + std::to_string(i) + "/index.html");
             adapter.prepare(scenes.front());
           }));
    adapter.close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    status = 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return status;
}
