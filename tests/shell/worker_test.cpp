/*
 * Checks the background worker and the message queue with real threads. The worker tests post
 * tasks that record what happened in shared atomics, a vector and promises, then wait on those
 * before comparing. The queue test has several producers and drains the result on the test's
 * thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "shell_core/ui_queue.hpp"
#include "shell_core/worker.hpp"

namespace velgora {
namespace {

using namespace std::chrono_literals;

TEST(Worker, RunsTasksOneAtATimeInOrder) {
  Worker worker;
  std::mutex lock;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> overlap{0};
  std::promise<void> done;
  for (int i = 0; i < 20; ++i) {
    worker.post([&, i] {
      // The counter exceeds one only if two tasks run at once; the sleep below widens the window
      // in which an overlap would show.
      if (++running > 1) ++overlap;
      std::this_thread::sleep_for(1ms);
      {
        std::lock_guard guard(lock);
        order.push_back(i);
      }
      --running;
      // Set after the push, so the test's thread reads the vector without the lock once the last
      // item is in it.
      if (i == 19) done.set_value();
    });
  }
  done.get_future().wait();
  EXPECT_EQ(overlap, 0);
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(Worker, StopWaitsForTheRunningTaskAndDropsTheRest) {
  Worker worker;
  std::promise<void> started;
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  std::atomic<int> later{0};
  worker.post([&] {
    started.set_value();
    while (!release) std::this_thread::sleep_for(1ms);
    finished = true;
  });
  worker.post([&] { ++later; });
  // Makes sure the first task is already running when stop is called; otherwise it could be
  // dropped like the second.
  started.get_future().wait();
  // Stop blocks until the running task ends, so another thread has to release that task.
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    release = true;
  });
  worker.stop();
  EXPECT_TRUE(finished) << "stop returned before the running task ended";
  releaser.join();
  // A task posted after the stop must not run either.
  worker.post([&] { ++later; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(later, 0);
}

TEST(MessageQueue, KeepsOrderAcrossThreads) {
  MessageQueue<int> queue;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      // Packs producer and position into one number: 2005 is item 5 of producer 2.
      for (int i = 0; i < 100; ++i) queue.put(p * 1000 + i);
    });
  }
  for (auto& t : producers) t.join();
  // Starting at -1 lets each producer's item 0 pass the strict comparison. Order is checked per
  // producer, since the interleaving between them is not fixed.
  std::vector<int> last(4, -1);
  int count = 0;
  while (auto message = queue.take()) {
    int value = *message;
    EXPECT_GT(value % 1000, last[value / 1000]);
    last[value / 1000] = value % 1000;
    ++count;
  }
  EXPECT_EQ(count, 400);
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace velgora
