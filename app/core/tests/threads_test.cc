#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/misc_thread.h"

namespace {

using namespace std::chrono_literals;

struct Journal {
  std::mutex mutex;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(e));
  }
};

class RecordingThread : public MiscThread {
 public:
  RecordingThread(int id, const char* name, Journal* journal) : MiscThread(id, name), journal_(journal) {}
  // Stops here, while the object is still a RecordingThread, because the virtual Cleanup run by
  // the ending thread needs this override and journal_.
  ~RecordingThread() override { Stop(); }

 protected:
  void Init() override {
    MiscThread::Init();
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    journal_->Add("start " + std::to_string(thread_id()) + " " + name);
  }
  void Cleanup() override {
    MiscThread::Cleanup();
    journal_->Add("stop " + std::to_string(thread_id()));
  }

 private:
  Journal* journal_;
};

// Stands in for the UI thread: registers as 0 and creates the workers in
// its Init, as the program's main thread does.
class FakeUiThread : public nbase::FrameworkThread {
 public:
  explicit FakeUiThread(Journal* journal) : nbase::FrameworkThread("MainThread"), journal_(journal) {}
  ~FakeUiThread() override { Stop(); }
  std::vector<int> post_results;  // filled in Init, right after creation

 protected:
  void Init() override {
    nbase::ThreadManager::RegisterThread(kThreadUI);
    CreateWorkerThreads(slots_, [this](int id, const char* name) {
      return std::make_unique<RecordingThread>(id, name, journal_);
    });
    // Tries 21 numbers, so the result for an id sits at index id + 1: -1 at the front, 0 at index
    // 1 and 19 at the back. Posting to 0 works because this thread registered itself above.
    for (int id = -1; id <= 19; ++id) post_results.push_back(nbase::ThreadManager::PostTask(id, [] {}) ? 1 : 0);
  }
  void Cleanup() override {
    StopWorkerThreads(slots_);
    nbase::ThreadManager::UnregisterThread();
  }

 private:
  Journal* journal_;
  WorkerThreadSlots slots_;
};

TEST(NumberedThreads, StartAndStopInTheFixedOrderWithTheirNames) {
  Journal journal;
  FakeUiThread ui(&journal);
  // post_results is read below without a lock, so the test relies on Start returning after Init
  // has finished.
  ASSERT_TRUE(ui.Start());
  // Posting to 0..18 succeeds once the workers are created; 19 and -1 fail.
  std::vector<int> expected(21, 1);
  expected.front() = 0;
  expected.back() = 0;
  EXPECT_EQ(ui.post_results, expected);
  // Cleanup stops the workers before the UI thread ends, so the journal is complete and no longer
  // written when it is compared.
  ui.Stop();

  // Thread names are cut to the system's 15 bytes.
  const std::vector<std::string> want = {
      "start 2 http1 thread", "start 3 http2 thread", "start 4 http3 thread", "start 5 http4 thread",
      "start 6 http5 thread", "start 7 http6 thread", "start 11 http permission", "start 8 http operate in",
      "start 9 http login thre", "start 10 http pad list t", "start 1 misc thread", "start 12 download1 threa",
      "start 13 download2 threa", "start 14 video thread 1", "start 15 video thread 2", "start 16 video thread 3",
      "start 17 video thread 4", "start 18 video thread 5", "stop 2", "stop 3", "stop 4", "stop 5", "stop 6",
      "stop 7", "stop 11", "stop 8", "stop 9", "stop 10", "stop 1", "stop 12", "stop 13", "stop 14", "stop 15",
      "stop 16", "stop 17", "stop 18"};
  EXPECT_EQ(journal.events, want);
  for (int id = 0; id <= 18; ++id) EXPECT_FALSE(nbase::ThreadManager::PostTask(id, [] {})) << id;
}

TEST(NumberedThreads, PostsReachTheRightWorkerInOrder) {
  WorkerThreadSlots slots;
  CreateWorkerThreads(slots);
  std::mutex m;
  std::vector<std::pair<int, int>> seen;  // (thread number that ran it, sequence)
  std::atomic<int> done{0};
  constexpr int kPerThread = 20;
  for (int seq = 0; seq < kPerThread; ++seq) {
    for (int id = 1; id <= 18; ++id) {
      ASSERT_TRUE(nbase::ThreadManager::PostTask(id, [&, id, seq] {
        std::lock_guard<std::mutex> lock(m);
        // A closure that runs on the wrong thread is recorded with a negated id: one meant for 7
        // shows up as -7 and fails the check below.
        seen.emplace_back(nbase::ThreadManager::QueryThreadId() == id ? id : -id, seq);
        ++done;
      }));
    }
  }
  // Waits for 18 * 20 = 360 closures. The deadline turns a lost closure into a failed test instead
  // of a hang.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (done.load() < 18 * kPerThread && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(done.load(), 18 * kPerThread);
  std::vector<int> last(19, -1);
  for (auto [id, seq] : seen) {
    ASSERT_GT(id, 0) << "ran on the wrong thread";
    // Starting from -1, the first closure of a thread must carry 0. After 4 just 5 is accepted, so
    // a gap, a repeat or a swap fails.
    EXPECT_EQ(seq, last[id] + 1) << "thread " << id;
    last[id] = seq;
  }
  StopWorkerThreads(slots);
  for (const auto& slot : slots) EXPECT_EQ(slot, nullptr);
  EXPECT_FALSE(nbase::ThreadManager::PostTask(kThreadMisc, [] {}));
}

}  // namespace
