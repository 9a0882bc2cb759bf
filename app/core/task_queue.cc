/*
 * Hands closures from any thread to one worker through a mutex-guarded deque. Post appends an
 * entry and wakes the worker; Run takes the front entry, releases the lock and only then calls it,
 * so a closure may itself post or stop. Stop merely sets a flag: the worker goes on emptying the
 * deque and leaves when it finds nothing in it.
 */
#include "app/core/task_queue.h"

#include <exception>

#include "app/core/debug_log.h"

TaskQueue::TaskQueue() : state_(std::make_shared<State>()) {
  worker_ = std::thread([state = state_] { Run(state); });
}

TaskQueue::~TaskQueue() {
  if (!worker_.joinable()) return;
  Stop();
  // A thread that joins itself gets a std::system_error, and one leaving a destructor ends the
  // process.
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

void TaskQueue::PostTask(std::function<void()> task) { Post(false, std::move(task)); }

void TaskQueue::Post(bool run_after_stop, std::function<void()> task) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (state_->stopping) {
    lock.unlock();
    return;  // dropped; destroyed outside the lock
  }
  state_->tasks.push_back(Entry{run_after_stop, std::move(task)});
  state_->cv.notify_all();
}

void TaskQueue::Stop() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->stopping = true;
  state_->cv.notify_all();
}

void TaskQueue::Join() {
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void TaskQueue::Run(const std::shared_ptr<State>& state) {
  for (;;) {
    Entry entry;
    bool stopping;
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->cv.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
      if (state->tasks.empty()) return;  // stopping and drained
      entry = std::move(state->tasks.front());
      state->tasks.pop_front();
      stopping = state->stopping;
    }
    // `stopping` is the flag as it stood when the entry was taken, so a Stop arriving after the
    // lock was released does not cancel this closure.
    if ((!stopping || entry.run_after_stop) && entry.task) {
      try {
        entry.task();
      } catch (const std::exception& e) {
        LogError("TaskQueue: task threw: {}", e.what());
      } catch (...) {
        // Not ours to judge: one bad closure must not end the worker (an
        // uncaught exception on a thread ends the whole process).
        LogError("TaskQueue: task threw a non-standard exception");
      }
    }
  }
}
