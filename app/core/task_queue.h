// A private worker thread owned by one object: closures run one at a time,
// in posting order, on the queue's own thread.
//
// Stop() ends the queue: nothing posted afterwards is accepted, closures
// still waiting are dropped unless they were posted to run after a stop,
// and the worker ends once the queue is empty (a closure running at that
// moment finishes first). Join() waits for the worker. The destructor stops
// and joins when the owner has not; destroyed from a closure on its own
// worker, it lets the worker finish by itself instead.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class TaskQueue {
 public:
  TaskQueue();
  virtual ~TaskQueue();

  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Any thread. Posts an ordinary closure (dropped if still waiting at Stop).
  void PostTask(std::function<void()> task);
  // Any thread. With run_after_stop set, the closure still runs when Stop()
  // comes before it. A post after Stop() is dropped silently.
  void Post(bool run_after_stop, std::function<void()> task);
  // Any thread.
  void Stop();
  // The owner's thread, after Stop(): waits for the worker to end.
  void Join();

 private:
  struct Entry {
    bool run_after_stop = false;
    std::function<void()> task;
  };
  // Shared with the worker, so a queue destroyed by its own closure does not
  // pull the state from under the worker.
  struct State {
    bool stopping = false;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Entry> tasks;
  };
  static void Run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread worker_;
};
