// Framework threads and the thread manager of the kit's base library.
//
// A framework thread is a thread with a message loop. Start() makes a new
// thread, runs Init() on it, returns once Init() has run, and then runs the
// loop there; RunOnCurrentThreadWithLoop() does the same on the calling
// thread and returns when the loop ends. Cleanup() runs on the thread after
// its loop has ended.
//
// The thread manager is a process-wide registry of numbered threads: a
// framework thread registers itself under a number (usually in Init) and
// other code posts closures to that number. A closure posted to a number
// nobody holds is destroyed without running and the post reports false.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/kit/nbase/callback.h"
#include "platform/kit/nbase/message_loop.h"

namespace nbase {

class FrameworkThread : public virtual SupportWeakCallback {
 public:
  explicit FrameworkThread(const char* name);
  // A thread still running is stopped here. Classes that override Init or
  // Cleanup must call Stop() in their own destructor, so that Cleanup runs
  // while the derived object still exists.
  ~FrameworkThread() override;

  FrameworkThread(const FrameworkThread&) = delete;
  FrameworkThread& operator=(const FrameworkThread&) = delete;

  // Starts a new thread with the kit's default loop. Returns after Init()
  // has run on it; false when the thread is already running or cannot be
  // made.
  bool Start();
  bool StartWithLoop(MessageLoop::Type type);

  // Runs Init(), the loop and Cleanup() on the calling thread; returns when
  // the loop has been asked to quit (by Stop() from another thread or by
  // MessageLoop::current()->Quit()).
  void RunOnCurrentThreadWithLoop(MessageLoop::Type type);

  // Asks the loop to quit after the closure it is running and waits for the
  // thread to end. A thread that is not running is left alone. Called on
  // the thread itself, it only asks the loop to quit (nothing can wait for
  // itself).
  void Stop();

  bool IsRunning() const { return running_.load(); }
  const std::string& thread_name() const { return name_; }
  // The running thread's loop; null before it starts and after it ends.
  MessageLoop* message_loop() const { return loop_.load(); }

  // Set by the UI thread's owner when its loop ended the normal way.
  void set_thread_was_quit_properly(bool quit_properly) { quit_properly_ = quit_properly; }
  bool thread_was_quit_properly() const { return quit_properly_; }

  // The framework thread that runs on the calling thread, or null.
  static FrameworkThread* current();

 protected:
  // The thread body: runs the loop. Kept as is by the program's threads.
  virtual void Run();
  // On the thread, before the loop starts.
  virtual void Init() {}
  // On the thread, after the loop has ended.
  virtual void Cleanup() {}

 private:
  struct StartSignal;
  void ThreadMain(MessageLoop::Type type, StartSignal* signal);

  std::string name_;
  std::mutex control_mutex_;  // serialises Start and Stop
  std::thread thread_;
  std::unique_ptr<MessageLoop> loop_owner_;
  std::atomic<MessageLoop*> loop_{nullptr};
  std::atomic<bool> running_{false};
  bool quit_properly_ = false;
};

class ThreadManager {
 public:
  // Registers the calling framework thread under a number. False for a
  // negative number, a thread that is not a framework thread, or a number
  // held by another thread.
  static bool RegisterThread(int self_identifier);
  // Removes every number the calling thread holds; false when it held none.
  static bool UnregisterThread();

  // The number the calling thread is registered under, or -1.
  static int QueryThreadId();
  // The number a framework thread is registered under, or -1.
  static int QueryThreadId(const FrameworkThread* thread);
  // The framework thread running on the calling thread, or null.
  static FrameworkThread* CurrentThread();
  // True when the calling thread is registered under that number.
  static bool IsOnThread(int identifier) { return identifier >= 0 && QueryThreadId() == identifier; }

  // Posts a closure to a numbered thread; it runs there in posting order.
  // False when no thread holds the number; the closure is then destroyed
  // without running.
  static bool PostTask(int identifier, StdClosure task);
  // As PostTask, the closure running no earlier than the delay.
  static bool PostDelayedTask(int identifier, StdClosure task, TimeDelta delay);
  static bool PostDelayedTask(int identifier, StdClosure task, int64_t delay_ms) {
    return PostDelayedTask(identifier, std::move(task), TimeDelta::FromMilliseconds(delay_ms));
  }
  // Runs a weakly bound closure after every interval, `times` times in all
  // (-1: without end). Once its owner is gone (or its flag cancelled) it
  // neither runs nor repeats. False when no thread holds the number or
  // `times` is 0.
  static bool PostRepeatedTask(int identifier, const WeakCallback<StdClosure>& task, TimeDelta delay,
                               int times = -1);
  static bool PostRepeatedTask(int identifier, const WeakCallback<StdClosure>& task, int64_t delay_ms,
                               int times = -1) {
    return PostRepeatedTask(identifier, task, TimeDelta::FromMilliseconds(delay_ms), times);
  }
};

}  // namespace nbase
