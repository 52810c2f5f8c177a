/*
 * Runs queued tasks on one thread, which sleeps until post or stop wakes it.
 */
#include "shell_core/worker.hpp"

namespace velgora {

// thread_ is declared last, so the lock, queue and flag exist before run uses them.
Worker::Worker() : thread_([this] { run(); }) {}

Worker::~Worker() { stop(); }

void Worker::post(Task task) {
  {
    std::lock_guard guard(lock_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void Worker::stop() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    tasks_.clear();
  }
  wake_.notify_one();
  // A task that stops its own worker cannot join itself; a later stop from another thread does.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Worker::run() {
  for (;;) {
    Task task;
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [this] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Run outside the lock, so a task may itself call post or stop.
    task();
  }
}

}  // namespace velgora
