/*
 * Runs a TaskQueue with real threads and checks that closures run one at a time in posting order
 * on another thread, that Stop drops ordinary closures still waiting, and that destruction waits
 * for the running one. A Gate holds the worker inside a closure, so the test can act at a known
 * moment. Plain variables written by the closures are read back after Join, which orders those
 * writes before the reads.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/task_queue.h"

namespace {

using namespace std::chrono_literals;


// A gate a closure waits on, so a test controls when it finishes.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false, entered = false;
  void Enter() {
    std::unique_lock<std::mutex> lock(m);
    entered = true;
    cv.notify_all();
    // Gives up after five seconds, so a failing test cannot leave the worker blocked for good.
    cv.wait_for(lock, 5s, [&] { return open; });
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, 5s, [&] { return entered; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m);
    open = true;
    cv.notify_all();
  }
};

TEST(TaskQueue, RunsClosuresInOrderOneAtATimeAndSurvivesThrows) {
  TaskQueue queue;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlap{false};
  std::thread::id worker;
  for (int i = 0; i < 10; ++i) {
    queue.PostTask([&, i] {
      if (++running > 1) overlap = true;
      worker = std::this_thread::get_id();
      order.push_back(i);
      --running;
      if (i == 3) throw std::runtime_error("boom");
    });
  }
  queue.PostTask([] { throw 42; });
  Gate last;
  queue.PostTask([&] {
    order.push_back(100);
    last.Enter();
  });
  // Reaching the last closure proves the earlier ones are done and both throws were survived. A
  // Stop before this point could drop closures still waiting.
  ASSERT_TRUE(last.WaitEntered());
  last.Open();
  queue.Stop();
  queue.Join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 100}));
  EXPECT_FALSE(overlap.load());
  EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(TaskQueue, StopDropsWaitingOrdinaryClosuresAndLaterPosts) {
  TaskQueue queue;
  Gate gate;
  std::vector<int> ran;
  queue.PostTask([&] {
    gate.Enter();
    ran.push_back(1);
  });
  ASSERT_TRUE(gate.WaitEntered());
  queue.PostTask([&] { ran.push_back(2); });   // waiting at Stop: dropped
  queue.Post(true, [&] { ran.push_back(3); });  // runs after the stop
  queue.Stop();
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  queue.PostTask([&ran, s = std::move(sentinel)] { ran.push_back(4); });  // after Stop: dropped
  // The dropped closure held the last strong reference, so an expired watch shows it was destroyed
  // at once, not kept until Join.
  EXPECT_TRUE(watch.expired());
  gate.Open();
  queue.Join();
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

TEST(TaskQueue, DestructorStopsAndJoinsAfterTheRunningClosure) {
  Gate gate;
  std::atomic<bool> finished{false};
  auto queue = std::make_unique<TaskQueue>();
  queue->PostTask([&] {
    gate.Enter();
    finished = true;
  });
  ASSERT_TRUE(gate.WaitEntered());
  std::thread opener([&] {
    std::this_thread::yield();
    gate.Open();
  });
  queue.reset();  // the owner forgot Stop and Join
  EXPECT_TRUE(finished.load());
  opener.join();
}

TEST(TaskQueue, MayBeDestroyedByItsOwnClosure) {
  auto* queue = new TaskQueue;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  // The closure uses its captures after the delete, so the queue must keep a running closure
  // alive. Notifying under the lock keeps the test from returning and destroying cv too early.
  queue->PostTask([&, queue] {
    delete queue;
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return done; }));
}

}  // namespace
