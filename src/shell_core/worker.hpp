#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace velgora {

// One background thread that runs submitted tasks one after the other, in
// submission order.
class Worker {
 public:
  using Task = std::function<void()>;

  Worker();
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues a task; ignored once the worker is stopping. Tasks must not throw.
  void post(Task task);

  // Drops the tasks not yet started and waits for a running one to end.
  void stop();

 private:
  void run();

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velgora
