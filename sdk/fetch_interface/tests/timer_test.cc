/*
 * Drives one-shot and repeating timers through a real engine and checks how often they fire, on
 * which thread, and how they end. The fixture starts a new engine for each test; timer callbacks
 * report through Waiter counters, on which the test thread blocks. To show that something did not
 * happen, a test runs Settle for longer than a wrong firing would need and compares the counts
 * from before and after. Callbacks refer to locals of the test, so a test that starts a counting
 * timer sees it closed before those locals go.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "sdk/fetch_interface/fetch_interface.h"
#include "sdk/fetch_interface/tests/test_util.h"

using namespace fetch_interface;
using fetch_test::Waiter;

namespace {

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = IFetchInterface::Create();
    ASSERT_EQ(0, engine->Init(nullptr, false, false, nullptr));
    ASSERT_EQ(0, engine->Start(true));
  }
  // OpenTimersCloseWithTheEngine drops the engine itself, so there may be none left to stop here.
  void TearDown() override {
    if (engine) engine->Stop(false);
  }

  // Waits until a fresh one-shot timer of `ms` has fired: everything the loop
  // was due to do before then has happened.
  void Settle(uint64_t ms) {
    // The probe's callback refers to this local. With a repeat of 0 it fires just once, so nothing
    // touches w after the wait has succeeded.
    Waiter w;
    auto probe = ITimerHandleInterface::Create([&](std::shared_ptr<ITimerHandleInterface>, void*) { w.Bump(); },
                                               nullptr, ms, 0, nullptr);
    ASSERT_EQ(0, engine->AddTimerReq(probe, true, nullptr, nullptr));
    ASSERT_TRUE(w.WaitFor(1));
    engine->DelTimerReq(probe, true, nullptr, nullptr);
  }

  std::shared_ptr<IFetchInterface> engine;
};

struct Counts {
  Waiter fired, closed;
  std::mutex m;
  std::vector<std::string> threads;
};

// Both callbacks keep a reference to `c`, which therefore has to outlive the timer's close
// callback.
std::shared_ptr<ITimerHandleInterface> CountingTimer(Counts& c, uint64_t timeout, uint64_t repeat) {
  return ITimerHandleInterface::Create(
      [&c](std::shared_ptr<ITimerHandleInterface>, void*) {
        {
          // The names are written by the thread that runs the callbacks and read by the test
          // thread.
          std::lock_guard<std::mutex> lock(c.m);
          c.threads.push_back(fetch_test::ThreadName());
        }
        // Bumped after the name is stored: a test that has seen the count also finds the name.
        c.fired.Bump();
      },
      [&c](std::shared_ptr<ITimerHandleInterface>, void*) {
        {
          std::lock_guard<std::mutex> lock(c.m);
          c.threads.push_back(fetch_test::ThreadName());
        }
        c.closed.Bump();
      },
      timeout, repeat, nullptr);
}

TEST_F(TimerTest, OneShotFiresOnceOnTheLoopThreadAndCloses) {
  Counts c;
  auto t = CountingTimer(c, 100, 0);
  // 99 is neither the success value 0 nor the failure value -1, so reading 0 later proves that the
  // callback ran.
  std::atomic<int> add_result{99};
  Waiter added;
  ASSERT_EQ(0, engine->AddTimerReq(t, false, [&](std::shared_ptr<ITimerHandleInterface>, void*, int32_t r) {
    add_result = r;
    added.Bump();
  }, nullptr));
  ASSERT_TRUE(c.fired.WaitFor(1));
  ASSERT_TRUE(added.WaitFor(1));
  EXPECT_EQ(0, add_result.load());
  // The timer was due at 100 ms; if it wrongly repeated at that interval, another firing would
  // fall within these 250 ms.
  Settle(250);
  EXPECT_EQ(1, c.fired.count());
  // Again on a timer without repeat succeeds and does not fire it again.
  Waiter again;
  ASSERT_EQ(0, t->Again([&](std::shared_ptr<ITimerHandleInterface>, void*, int32_t r) {
    if (r == 0) again.Bump();
  }, nullptr));
  ASSERT_TRUE(again.WaitFor(1));
  Settle(250);
  EXPECT_EQ(1, c.fired.count());

  ASSERT_EQ(0, engine->DelTimerReq(t, true, nullptr, nullptr));
  ASSERT_TRUE(c.closed.WaitFor(1));
  std::lock_guard<std::mutex> lock(c.m);
  for (const auto& name : c.threads) EXPECT_EQ("Http", name);
}

TEST_F(TimerTest, RepeatingTimerStopsAndResumes) {
  Counts c;
  auto t = CountingTimer(c, 20, 20);
  ASSERT_EQ(0, engine->AddTimerReq(t, true, nullptr, nullptr));
  ASSERT_TRUE(c.fired.WaitFor(3));
  Waiter stopped;
  ASSERT_EQ(0, t->Stop([&](std::shared_ptr<ITimerHandleInterface>, void*, int32_t r) {
    if (r == 0) stopped.Bump();
  }, nullptr));
  ASSERT_TRUE(stopped.WaitFor(1));
  // Read after the stop was confirmed, so no firing can slip in between the stop and this count.
  int at_stop = c.fired.count();
  // Long enough for about seven periods of 20 ms, had the timer kept running.
  Settle(150);
  EXPECT_EQ(at_stop, c.fired.count()) << "a stopped timer does not fire";
  ASSERT_EQ(0, t->Again(nullptr, nullptr));
  // Two more firings, not one, show that the repetition itself is back.
  EXPECT_TRUE(c.fired.WaitFor(at_stop + 2));
  ASSERT_EQ(0, engine->DelTimerReq(t, true, nullptr, nullptr));
  ASSERT_TRUE(c.closed.WaitFor(1));
  EXPECT_EQ(1, c.closed.count());
}

TEST_F(TimerTest, StopAndAgainBeforeStartAreRefused) {
  Counts c;
  auto t = CountingTimer(c, 1000, 0);
  // The timer learns its engine when an add is carried out, so before that both calls are refused
  // at once.
  EXPECT_EQ(-1, t->Stop(nullptr, nullptr));
  EXPECT_EQ(-1, t->Again(nullptr, nullptr));
  EXPECT_EQ(-1, engine->AddTimerReq(nullptr, true, nullptr, nullptr));
}

TEST_F(TimerTest, EmptyCloseFunctionIsIgnored) {
  Waiter fired;
  auto t = ITimerHandleInterface::Create([&](std::shared_ptr<ITimerHandleInterface>, void*) { fired.Bump(); },
                                         nullptr, 1, 0, nullptr);
  ASSERT_EQ(0, engine->AddTimerReq(t, true, nullptr, nullptr));
  ASSERT_TRUE(fired.WaitFor(1));
  Waiter deleted;
  ASSERT_EQ(0, engine->DelTimerReq(t, true, [&](std::shared_ptr<ITimerHandleInterface>, void*, int32_t r) {
    if (r == 0) deleted.Bump();
  }, nullptr));
  EXPECT_TRUE(deleted.WaitFor(1));
}

TEST_F(TimerTest, OpenTimersCloseWithTheEngine) {
  Counts c;
  auto t = CountingTimer(c, 10, 10);
  ASSERT_EQ(0, engine->AddTimerReq(t, true, nullptr, nullptr));
  ASSERT_TRUE(c.fired.WaitFor(1));
  auto stopped = std::async(std::launch::async, [this] { return engine->Stop(false); });
  ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(0, stopped.get());
  // Checked without a wait: the close callback must have run by the time Stop returned.
  EXPECT_EQ(1, c.closed.count());
  int after = c.fired.count();
  EXPECT_EQ(-1, t->Again(nullptr, nullptr)) << "engine no longer runs";
  EXPECT_EQ(after, c.fired.count());
  engine.reset();
}

TEST_F(TimerTest, AddWaitingAtStopGetsMinusOne) {
  // From the loop thread: queue an add, then stop at once, before the queue
  // is served.
  auto waiting = ITimerHandleInterface::Create(nullptr, nullptr, 1000, 0, nullptr);
  std::atomic<int> waiting_result{99};
  Waiter done;
  auto trigger = ITimerHandleInterface::Create(
      [&](std::shared_ptr<ITimerHandleInterface>, void*) {
        engine->AddTimerReq(waiting, true, [&](std::shared_ptr<ITimerHandleInterface>, void*, int32_t r) {
          waiting_result = r;
        }, nullptr);
        engine->Stop(false);
        done.Bump();
      },
      nullptr, 1, 0, nullptr);
  ASSERT_EQ(0, engine->AddTimerReq(trigger, true, nullptr, nullptr));
  // Bumped after Stop returned on the loop thread, so the waiting add must have been answered by
  // then.
  ASSERT_TRUE(done.WaitFor(1));
  EXPECT_EQ(-1, waiting_result.load());
}

}  // namespace
