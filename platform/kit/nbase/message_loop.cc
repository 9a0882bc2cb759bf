/*
 * Runs posted closures from two queues under one mutex, ready closures in one and delayed ones
 * ordered by due time in the other. Posts from any thread go through Push, which wakes Run; Run
 * moves due closures behind the ready ones and executes them one at a time with the lock released.
 * Neither quit_ nor ended_ is ever reset, so a loop object serves for a single Run.
 */
#include "platform/kit/nbase/message_loop.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <queue>
#include <vector>

namespace nbase {

namespace {

thread_local MessageLoop* tls_current_loop = nullptr;

// Never deleted, so the mutex stays usable while static objects are destroyed at exit.
std::mutex& FactoryMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
MessageLoopFactory& UIFactory() {
  static MessageLoopFactory* f = new MessageLoopFactory;
  return *f;
}

class DefaultMessageLoop final : public MessageLoop {
 public:
  // The locals outlive the lock's scope, so leftover closures are destroyed with the mutex free.
  // This matters for a loop that never ran; Run empties the queues itself.
  ~DefaultMessageLoop() override {
    std::deque<StdClosure> tasks;
    std::priority_queue<Delayed, std::vector<Delayed>, Later> delayed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks.swap(tasks_);
      delayed.swap(delayed_);
    }
  }

  void PostTask(StdClosure task) override { Push(std::move(task), Clock::now(), false); }

  void PostDelayedTask(StdClosure task, TimeDelta delay) override {
    auto us = delay.ToMicroseconds();
    if (us < 0) us = 0;
    Push(std::move(task), Clock::now() + std::chrono::microseconds(us), true);
  }

  void Run() override {
    ScopedCurrent scoped(this);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
      auto now = Clock::now();
      // Checked before every closure, so a steady flow of posts cannot starve the delayed ones.
      // With A and B ready when C falls due, the order is A, B, C.
      while (!delayed_.empty() && delayed_.top().due <= now) {
        // priority_queue::top is const; the closure is moved out of a copy
        // only through const_cast, which is safe right before pop.
        tasks_.push_back(std::move(const_cast<Delayed&>(delayed_.top()).task));
        delayed_.pop();
      }
      if (!tasks_.empty()) {
        StdClosure task = std::move(tasks_.front());
        tasks_.pop_front();
        // The closure may itself post or quit, which would deadlock on this non-recursive mutex if
        // it were still held.
        lock.unlock();
        if (task) task();
        task = nullptr;  // destroyed outside the lock
        lock.lock();
        continue;
      }
      if (delayed_.empty()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, delayed_.top().due);
      }
    }
    // Set under the same lock as the swaps, so no post can slip in between and stay queued.
    ended_ = true;
    std::deque<StdClosure> tasks;
    std::priority_queue<Delayed, std::vector<Delayed>, Later> delayed;
    tasks.swap(tasks_);
    delayed.swap(delayed_);
    lock.unlock();
    // Dropped closures are destroyed here, without the lock: their
    // destructors may post again (and are then dropped in turn).
  }

  void Quit() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A Quit that comes before Run makes Run drop the queues without executing anything.
    quit_ = true;
    cv_.notify_all();
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Delayed {
    Clock::time_point due;
    uint64_t seq;
    StdClosure task;
  };
  // priority_queue keeps the greatest on top, hence the reversed comparison: (due 10, seq 4), (10,
  // 5), (7, 6) come out as seq 6, 4, 5.
  struct Later {
    bool operator()(const Delayed& a, const Delayed& b) const {
      if (a.due != b.due) return a.due > b.due;
      return a.seq > b.seq;
    }
  };

  void Push(StdClosure task, Clock::time_point due, bool delayed) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (ended_) {
      lock.unlock();
      return;  // task destroyed on return, outside the lock
    }
    if (delayed) {
      delayed_.push(Delayed{due, next_seq_++, std::move(task)});
    } else {
      tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<StdClosure> tasks_;
  std::priority_queue<Delayed, std::vector<Delayed>, Later> delayed_;
  uint64_t next_seq_ = 0;
  bool quit_ = false;
  bool ended_ = false;
};

}  // namespace

MessageLoop* MessageLoop::current() { return tls_current_loop; }

MessageLoop::ScopedCurrent::ScopedCurrent(MessageLoop* loop) : previous_(tls_current_loop) {
  tls_current_loop = loop;
}
MessageLoop::ScopedCurrent::~ScopedCurrent() { tls_current_loop = previous_; }

void SetUIMessageLoopFactory(MessageLoopFactory factory) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  UIFactory() = std::move(factory);
}

std::unique_ptr<MessageLoop> CreateDefaultMessageLoop() { return std::make_unique<DefaultMessageLoop>(); }

std::unique_ptr<MessageLoop> CreateMessageLoop(MessageLoop::Type type) {
  if (type == MessageLoop::kUIMessageLoop) {
    MessageLoopFactory factory;
    {
      std::lock_guard<std::mutex> lock(FactoryMutex());
      // Copied so that the factory runs without the lock and may itself call
      // SetUIMessageLoopFactory.
      factory = UIFactory();
    }
    if (factory) {
      // A factory that returns null falls through to the default loop.
      if (auto loop = factory()) return loop;
    }
  }
  return CreateDefaultMessageLoop();
}

}  // namespace nbase
