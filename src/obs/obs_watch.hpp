#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velgora {

class ObsAdapter;

struct ObsWatchTimings {
  // How often the connection is looked at.
  std::chrono::milliseconds period{1000};
  // The longest a light exchange waits for its answer.
  std::chrono::milliseconds probe_wait{2000};
  // An answer awaited longer than this means OBS went silent.
  std::chrono::milliseconds silence{4000};
};

// Notices a lost OBS while nothing else is being sent: one thread that, every
// period, sends the adapter's light exchange when the connection is idle, and
// otherwise looks whether the exchange in flight has waited too long. With
// the defaults a loss is recorded within about 4 s of its start.
class ObsWatch {
 public:
  static constexpr const char* THREAD_NAME = "Velgora OBS watch";

  explicit ObsWatch(ObsAdapter& adapter, ObsWatchTimings timings = {});
  ~ObsWatch();  // closes
  ObsWatch(const ObsWatch&) = delete;
  ObsWatch& operator=(const ObsWatch&) = delete;

  // Stops the thread; waits for it at most the probe's wait and a little.
  void close();

 private:
  void run();

  ObsAdapter& adapter_;
  const ObsWatchTimings timings_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool finished_ = false;
  std::condition_variable finished_signal_;
  std::thread thread_;
};

}  // namespace velgora
