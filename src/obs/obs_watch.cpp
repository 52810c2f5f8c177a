/*
 * A background thread checks the OBS connection once per period until close() stops it. lock_
 * guards the two stop flags. It is released during the adapter calls, so close() can set stopping_
 * while a probe is still waiting.
 */
#include "obs/obs_watch.hpp"

#include "common/thread_name.hpp"
#include "obs/obs_adapter.hpp"

namespace velgora {

ObsWatch::ObsWatch(ObsAdapter& adapter, ObsWatchTimings timings) : adapter_(adapter), timings_(timings) {
  thread_ = std::thread([this] { run(); });
}

ObsWatch::~ObsWatch() {
  close();
  if (thread_.joinable()) thread_.join();
}

void ObsWatch::run() {
  name_this_thread(THREAD_NAME);
  std::unique_lock held(lock_);
  while (!stopping_) {
    wake_.wait_for(held, timings_.period, [this] { return stopping_; });
    if (stopping_) break;
    held.unlock();
    adapter_.check_silence(timings_.silence);
    if (adapter_.connected() && !adapter_.lost()) adapter_.probe(timings_.probe_wait);
    held.lock();
  }
  finished_ = true;
  finished_signal_.notify_all();
}

void ObsWatch::close() {
  std::unique_lock held(lock_);
  if (!thread_.joinable()) return;
  stopping_ = true;
  wake_.notify_all();
  // A probe in flight ends within its own wait.
  const bool ended = finished_signal_.wait_for(held, timings_.probe_wait * 2 + std::chrono::milliseconds(500),
                                               [this] { return finished_; });
  held.unlock();
  // After a timeout (by default 2 * 2000 + 500 = 4500 ms) the thread stays joinable, and the
  // destructor then joins it without a limit.
  if (ended) thread_.join();
}

}  // namespace velgora
