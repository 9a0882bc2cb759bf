/*
 * Starts numbered threads, posts closures to them by number through ThreadManager and checks
 * where, when and whether those closures run. A thread claims its number in Init, on the new
 * thread, and gives it up in Cleanup, so posts to a number succeed only between the two. Results
 * come back through a Recorder, through atomics, or through a weak_ptr to an object that a closure
 * holds, which expires when that closure is destroyed. Waits made through Recorder and WaitUntil
 * have a time limit, so a lost task fails a test instead of hanging it.
 */
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kit/nbase/nbase.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Collects events from any thread and lets the test wait for a condition
// with a deadline.
class Recorder {
 public:
  // Notifies while the lock is still held, so a waiter can't see the last event, return and let
  // the Recorder go before notify_all has finished.
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    cv_.notify_all();
  }
  // Counts all events since construction, so events added before the call count too. The condition
  // is checked before sleeping, and false means that fewer than n had arrived when the limit ran
  // out.
  bool WaitForCount(size_t n, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }
  // Hands out a copy made under the lock, so a test may walk through it while other threads go on
  // adding.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Polls for states that nothing announces. The condition is tried before the clock is read, so one
// that already holds succeeds under any limit. It runs on the calling thread, so what it reads
// from other threads must be atomic or otherwise ordered.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

std::string CurrentThreadName() {
  // Linux limits a thread name to 16 bytes with its terminator, so longer names can't come back
  // whole.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

class NumberedThread : public nbase::FrameworkThread {
 public:
  NumberedThread(int id, const char* name, Recorder* rec = nullptr)
      : nbase::FrameworkThread(name), id_(id), rec_(rec) {}
  // Stops here and not in the base destructor: Cleanup is virtual and uses id_ and rec_, so the
  // thread must finish while this class is still intact.
  ~NumberedThread() override { Stop(); }
  std::thread::id os_id() const { return os_id_; }

 protected:
  void Init() override {
    os_id_ = std::this_thread::get_id();
    // The result is kept for the tests to read. A thread whose number is taken still starts and
    // runs, with registered_ false.
    registered_ = nbase::ThreadManager::RegisterThread(id_);
    if (rec_) rec_->Add("init " + std::to_string(id_) + " " + CurrentThreadName());
  }
  void Cleanup() override {
    // Takes no number because it acts on the calling thread, which is why it has to run here. It
    // gives up all numbers the thread holds, as the test with 121 and 122 shows.
    nbase::ThreadManager::UnregisterThread();
    if (rec_) rec_->Add("cleanup " + std::to_string(id_));
  }

 public:
  bool registered_ = false;

 private:
  int id_;
  // Not owned and may be null, which turns logging off. Otherwise it must outlive the thread,
  // since Cleanup still writes to it.
  Recorder* rec_;
  std::thread::id os_id_;
};

class Owner : public nbase::SupportWeakCallback {};

TEST(NbaseThread, StartReturnsAfterInitAndStopRunsCleanupOnTheThread) {
  // Declared outside the block so that it outlives the thread that logs to it.
  Recorder rec;
  {
    NumberedThread t(101, "worker one", &rec);
    ASSERT_TRUE(t.Start());
    // Init has run before Start returned, on the new thread, named.
    ASSERT_EQ(rec.Events(), (std::vector<std::string>{"init 101 worker one"}));
    EXPECT_TRUE(t.registered_);
    EXPECT_NE(t.os_id(), std::this_thread::get_id());
    EXPECT_TRUE(t.IsRunning());
    EXPECT_FALSE(t.Start());  // already running
    t.Stop();
    EXPECT_FALSE(t.IsRunning());
    // Read without waiting: Stop returns only after Cleanup has run.
    EXPECT_EQ(rec.Events().back(), "cleanup 101");
    // Stopping again, or a thread that never ran, is harmless.
    t.Stop();
  }
  EXPECT_FALSE(nbase::ThreadManager::PostTask(101, [] {}));
}

TEST(NbaseThreadManager, PostsRunInOrderOnTheRegisteredThread) {
  NumberedThread a(111, "a"), b(112, "b");
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  Recorder rec;
  std::atomic<bool> wrong_thread{false};
  for (int i = 0; i < 50; ++i) {
    // Even numbers go to a and odd ones to b, so each thread gets 25 of the 50 tasks.
    NumberedThread* target = i % 2 ? &b : &a;
    int id = i % 2 ? 112 : 111;
    ASSERT_TRUE(nbase::ThreadManager::PostTask(id, [&rec, &wrong_thread, target, i, id] {
      if (std::this_thread::get_id() != target->os_id()) wrong_thread = true;
      if (nbase::ThreadManager::QueryThreadId() != id) wrong_thread = true;
      rec.Add(std::to_string(id) + ":" + std::to_string(i));
    }));
  }
  ASSERT_TRUE(rec.WaitForCount(50));
  EXPECT_FALSE(wrong_thread);
  int last_a = -1, last_b = -1;
  for (const auto& e : rec.Events()) {
    // Ids have three digits, so the number starts at position 4: "112:37" gives 37.
    int i = std::stoi(e.substr(4));
    // Order is promised per thread only. The two threads interleave freely, so "112:1" may be
    // recorded before "111:0".
    int& last = e.starts_with("111") ? last_a : last_b;
    EXPECT_GT(i, last) << "out of order: " << e;
    last = i;
  }
}

TEST(NbaseThreadManager, PostToAnUnheldNumberDestroysTheClosureAndFails) {
  for (int id : {-1, 119, 5000}) {
    auto sentinel = std::make_shared<int>(1);
    // Once the sentinel has moved into the closure, the closure holds the only strong reference,
    // so watch expires exactly when the closure is destroyed.
    std::weak_ptr<int> watch = sentinel;
    bool ran = false;
    EXPECT_FALSE(nbase::ThreadManager::PostTask(id, [s = std::move(sentinel), &ran] { ran = *s == 1; }));
    EXPECT_TRUE(watch.expired()) << id;
    EXPECT_FALSE(ran);
    EXPECT_FALSE(nbase::ThreadManager::PostDelayedTask(id, [] {}, 1));
  }
}

TEST(NbaseThreadManager, RegisterRefusesNegativeNumbersForeignThreadsAndTakenNumbers) {
  // The test's own thread is not a framework thread.
  EXPECT_FALSE(nbase::ThreadManager::RegisterThread(120));
  NumberedThread holder(121, "holder");
  ASSERT_TRUE(holder.Start());
  // -1 means that the task hasn't run yet. The task builds its bits in a local and stores them
  // once, so the waiter can't see half a result.
  std::atomic<int> results{-1};
  ASSERT_TRUE(nbase::ThreadManager::PostTask(121, [&] {
    int r = 0;
    if (!nbase::ThreadManager::RegisterThread(-3)) r |= 1;
    if (nbase::ThreadManager::RegisterThread(122)) r |= 2;  // a second number is fine
    results = r;
  }));
  ASSERT_TRUE(WaitUntil([&] { return results.load() != -1; }));
  EXPECT_EQ(results.load(), 3);
  // Start succeeds although 121 is taken; only the registration fails. Stopping this thread then
  // unregisters one that holds no number, which must leave the holder's numbers alone.
  NumberedThread thief(121, "thief");
  ASSERT_TRUE(thief.Start());
  EXPECT_FALSE(thief.registered_);
  thief.Stop();
  // The holder keeps its numbers until it stops.
  EXPECT_TRUE(nbase::ThreadManager::PostTask(122, [] {}));
  holder.Stop();
  EXPECT_FALSE(nbase::ThreadManager::PostTask(122, [] {}));
}

TEST(NbaseThreadManager, DelayedTasksRunWhenDueInDueOrder) {
  NumberedThread t(130, "delays");
  ASSERT_TRUE(t.Start());
  Recorder rec;
  std::mutex m;
  std::vector<int64_t> early;  // delays that ran too soon
  // Taken before the first post, so slow posting can only lengthen the measured time, and a task
  // that waited its full delay can't be counted as early.
  auto start = Clock::now();
  for (int delay : {60, 20, 0, 40, 20}) {
    ASSERT_TRUE(nbase::ThreadManager::PostDelayedTask(
        130,
        [&, delay] {
          auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
          if (elapsed < delay) {
            std::lock_guard<std::mutex> lock(m);
            early.push_back(delay);
          }
          rec.Add(std::to_string(delay));
        },
        nbase::TimeDelta::FromMilliseconds(delay)));
  }
  ASSERT_TRUE(rec.WaitForCount(5));
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"0", "20", "20", "40", "60"}));
  // Read without the mutex: a task pushes here before it records its event, so after five events
  // the list is complete.
  EXPECT_TRUE(early.empty());
}

TEST(NbaseThreadManager, StoppedThreadDropsQueuedAndLaterPosts) {
  auto t = std::make_unique<NumberedThread>(140, "dropper");
  ASSERT_TRUE(t->Start());
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  // Queued far in the future: never runs, destroyed when the loop ends.
  ASSERT_TRUE(nbase::ThreadManager::PostDelayedTask(140, [s = std::move(sentinel)] { ++*s; }, 60000));
  t->Stop();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(nbase::ThreadManager::PostTask(140, [] {}));
}

// A repeated task's closure holds this; it expires when the task is done
// for good (no run is pending any more).
struct RepeatProbe {
  std::atomic<int> runs{0};
  std::shared_ptr<int> token = std::make_shared<int>(0);
  // Must stay below token, because members are initialised in the order of their declaration.
  std::weak_ptr<int> watch = token;
};

TEST(NbaseRepeatedTask, RunsItsCountThenStops) {
  NumberedThread t(150, "repeat");
  ASSERT_TRUE(t.Start());
  Owner owner;
  RepeatProbe probe;
  ASSERT_TRUE(nbase::ThreadManager::PostRepeatedTask(
      150, owner.ToWeakCallback([&probe, tok = std::move(probe.token)] { ++probe.runs; }), 5, 3));
  // Waits for the closure to go and not for the third run, since three runs alone wouldn't show
  // that no fourth is pending.
  ASSERT_TRUE(WaitUntil([&] { return probe.watch.expired(); }));
  EXPECT_EQ(probe.runs.load(), 3);
  EXPECT_FALSE(nbase::ThreadManager::PostRepeatedTask(150, owner.ToWeakCallback([] {}), 5, 0));
}

TEST(NbaseRepeatedTask, StopsWhenItsOwnerIsDestroyedOrItsFlagCancelled) {
  NumberedThread t(151, "repeat2");
  ASSERT_TRUE(t.Start());
  {
    auto owner = std::make_unique<Owner>();
    RepeatProbe probe;
    ASSERT_TRUE(nbase::ThreadManager::PostRepeatedTask(
        151, owner->ToWeakCallback([&probe, tok = std::move(probe.token)] { ++probe.runs; }), 2, -1));
    ASSERT_TRUE(WaitUntil([&] { return probe.runs.load() >= 2; }));
    // Destroyed on the thread that runs the task, as windows are.
    std::atomic<bool> gone{false};
    nbase::ThreadManager::PostTask(151, [&] {
      owner.reset();
      gone = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return gone.load(); }));
    // The owner was destroyed on the thread that runs the task, so no run can overlap its end and
    // this count is final.
    int runs = probe.runs.load();
    ASSERT_TRUE(WaitUntil([&] { return probe.watch.expired(); }));
    EXPECT_EQ(probe.runs.load(), runs);
  }
  {
    nbase::WeakCallbackFlag flag;
    RepeatProbe probe;
    ASSERT_TRUE(nbase::ThreadManager::PostRepeatedTask(
        151, flag.ToWeakCallback([&probe, tok = std::move(probe.token)] { ++probe.runs; }), 2, -1));
    ASSERT_TRUE(WaitUntil([&] { return probe.runs.load() >= 3; }));
    EXPECT_TRUE(flag.HasUsed());
    std::atomic<int> runs_at_cancel{-1};
    nbase::ThreadManager::PostTask(151, [&] {
      flag.Cancel();
      // Read in the same task as the cancel, so no run can slip in between and the two counts must
      // match.
      runs_at_cancel = probe.runs.load();
    });
    ASSERT_TRUE(WaitUntil([&] { return probe.watch.expired(); }));
    EXPECT_EQ(probe.runs.load(), runs_at_cancel.load());
    EXPECT_FALSE(flag.HasUsed());
    // The flag can be used again after a cancel.
    std::atomic<bool> ran{false};
    nbase::ThreadManager::PostTask(151, flag.ToWeakCallback([&] { ran = true; }));
    EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
  }
}

TEST(NbaseWeakCallback, DoesNothingOnceItsOwnerIsGone) {
  auto owner = std::make_unique<Owner>();
  int calls = 0;
  auto add = owner->ToWeakCallback([&calls](int a, int b) {
    ++calls;
    return a + b;
  });
  nbase::StdClosure closure = owner->ToWeakCallback([&calls] { ++calls; });
  EXPECT_EQ(add(2, 3), 5);
  closure();
  EXPECT_EQ(calls, 2);
  // A copy of an owner has its own flag.
  Owner copy(*owner);
  auto from_copy = copy.ToWeakCallback([&calls] { ++calls; });
  owner.reset();
  // A dead callback returns the zero value of its result type, here 0 instead of 5, and leaves
  // calls at 2.
  EXPECT_EQ(add(2, 3), 0);
  closure();
  EXPECT_EQ(calls, 2);
  from_copy();
  EXPECT_EQ(calls, 3);
}

// An owner destroyed on one thread while its callback runs on another: the
// destructor waits for that callback, which still sees every member intact
// and can make no further live callbacks; a callback of the owner running on
// the destroying thread itself does not hold it up.
class RetiringOwner : public nbase::SupportWeakCallback {
 public:
  explicit RetiringOwner(std::atomic<bool>* destroyed) : destroyed_(destroyed) {}
  ~RetiringOwner() override {
    // Must come first in this destructor: the wait has to end before member is destroyed, and a
    // wait in the base destructor would come too late for that.
    retired_in_time = RetireWeakFlag(std::chrono::seconds(10));
    destroyed_->store(true);
  }
  std::atomic<bool>* destroyed_;
  std::string member = "intact";
  // Static because the tests read it after the object is gone.
  inline static bool retired_in_time = false;
};

TEST(NbaseWeakCallback, RetiringWaitsForCallbacksRunningElsewhere) {
  std::atomic<bool> destroyed{false};
  auto* owner = new RetiringOwner(&destroyed);
  std::atomic<bool> inside{false}, release{false};
  std::atomic<int> laterRuns{0};
  std::string seen;
  // Starts as true so that a callback which never gets as far as reading the flag fails the test.
  bool destroyedWhileInside = true;
  std::function<void()> later;
  std::thread worker(owner->ToWeakCallback([&] {
    inside = true;
    ASSERT_TRUE(WaitUntil([&] { return release.load(); }));
    destroyedWhileInside = destroyed.load();
    seen = owner->member;
    // Made after the destructor has begun to retire the flag, so it's dead from the start: calling
    // it below leaves laterRuns at 0.
    later = owner->ToWeakCallback([&] { ++laterRuns; });
  }));
  ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
  // Deleting on a thread of its own keeps this one free to set release. Deleted here, the owner
  // would wait for a callback that nobody lets go.
  std::thread destroyer([&] { delete owner; });
  // The destructor has begun and must now be waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(destroyed.load());
  release = true;
  worker.join();
  destroyer.join();
  EXPECT_TRUE(RetiringOwner::retired_in_time);
  EXPECT_FALSE(destroyedWhileInside);
  EXPECT_EQ(seen, "intact");
  later();
  EXPECT_EQ(laterRuns.load(), 0);

  // Deleted from inside its own callback on this thread: no wait on itself,
  // and a weak reference taken before sees the end inside that callback.
  std::atomic<bool> gone{false};
  auto* self = new RetiringOwner(&gone);
  // Clears the true left by the first half, so that the check below speaks for this deletion.
  RetiringOwner::retired_in_time = false;
  std::weak_ptr<nbase::WeakFlag> before = self->GetWeakFlag();
  bool expiredInside = false;
  self->ToWeakCallback([&] {
    delete self;
    expiredInside = before.expired();
  })();
  EXPECT_TRUE(gone.load());
  EXPECT_TRUE(RetiringOwner::retired_in_time);
  EXPECT_TRUE(expiredInside);
}

TEST(NbaseFrameworkThread, RunsOnTheCallingThreadUntilStopped) {
  NumberedThread ui(160, "ui");
  std::atomic<bool> registered{false};
  std::thread runner([&] {
    ui.RunOnCurrentThreadWithLoop(nbase::MessageLoop::kUIMessageLoop);
  });
  // The runner may not have registered 160 yet, so the post is tried until it's accepted. Only the
  // accepted one queues a task.
  ASSERT_TRUE(WaitUntil([&] { return nbase::ThreadManager::PostTask(160, [&] { registered = true; }); }));
  ASSERT_TRUE(WaitUntil([&] { return registered.load(); }));
  // Init stored the id before the task could run, so seeing registered makes this read well
  // ordered.
  EXPECT_EQ(ui.os_id(), runner.get_id());
  ui.Stop();
  runner.join();
  EXPECT_FALSE(ui.IsRunning());
  EXPECT_FALSE(nbase::ThreadManager::PostTask(160, [] {}));
}

TEST(NbaseFrameworkThread, UiThreadsRunTheInstalledLoop) {
  struct CountingLoop : nbase::MessageLoop {
    explicit CountingLoop(std::atomic<int>* made) : inner(nbase::CreateDefaultMessageLoop()) { ++*made; }
    void PostTask(nbase::StdClosure task) override { inner->PostTask(std::move(task)); }
    void PostDelayedTask(nbase::StdClosure task, nbase::TimeDelta delay) override {
      inner->PostDelayedTask(std::move(task), delay);
    }
    void Run() override {
      ScopedCurrent scoped(this);
      inner->Run();
    }
    void Quit() override { inner->Quit(); }
    std::unique_ptr<nbase::MessageLoop> inner;
  };
  std::atomic<int> made{0};
  nbase::SetUIMessageLoopFactory([&made] { return std::make_unique<CountingLoop>(&made); });
  {
    NumberedThread ui(161, "ui2");
    ASSERT_TRUE(ui.StartWithLoop(nbase::MessageLoop::kUIMessageLoop));
    EXPECT_EQ(made.load(), 1);
    NumberedThread worker(162, "worker");
    ASSERT_TRUE(worker.Start());
    EXPECT_EQ(made.load(), 1);  // workers keep the kit's own loop
    std::atomic<bool> quit{false};
    // A task may end its own loop.
    nbase::ThreadManager::PostTask(161, [&] {
      nbase::MessageLoop::current()->Quit();
      quit = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return quit.load(); }));
  }
  // Takes the factory out while made still exists, since the factory holds a reference to it and
  // would otherwise stay installed for later tests.
  nbase::SetUIMessageLoopFactory(nullptr);
}

}  // namespace
