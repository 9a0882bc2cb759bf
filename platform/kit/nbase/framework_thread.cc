/*
 * Runs a message loop on a thread of its own or on the caller's, and lets other code post work to
 * such a thread by number. Start returns once the new thread has its loop and has run Init; Stop
 * asks the loop to quit, joins the thread and destroys the loop. A thread enters the process-wide
 * registry by registering itself, and both ways of running take it out again after Cleanup, before
 * its loop is destroyed. control_mutex_ guards starting and stopping; the registry's own mutex
 * guards lookups and posts.
 */
#include "platform/kit/nbase/framework_thread.h"

#include <future>
#include <map>
#include <system_error>

#include "sdk/base/base.h"

namespace nbase {

namespace {

thread_local FrameworkThread* tls_current_thread = nullptr;

struct Registry {
  std::mutex mutex;
  std::map<int, FrameworkThread*> threads;
};

// Never destroyed: threads may still post while the process exits.
Registry& GetRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

struct RepeatedTask {
  WeakCallback<StdClosure> task;
  TimeDelta delay;
  int times;  // runs left; -1 without end
};

// Runs the task once and posts itself again on the loop it runs on, so the delay counts from the
// end of one run to the start of the next. With times 3 the count goes 2, 1, 0 and the third run
// posts nothing; -1 is not counted down and goes on until the task's flag expires or the thread
// has no loop.
void RunRepeated(const std::shared_ptr<RepeatedTask>& state) {
  if (state->task.Expired()) return;
  state->task();
  if (state->times > 0) --state->times;
  if (state->times == 0 || state->task.Expired()) return;
  MessageLoop* loop = MessageLoop::current();
  if (!loop) return;
  loop->PostDelayedTask([state] { RunRepeated(state); }, state->delay);
}

}  // namespace

struct FrameworkThread::StartSignal {
  std::promise<void> done;
};

FrameworkThread::FrameworkThread(const char* name) : name_(name ? name : "") {}

FrameworkThread::~FrameworkThread() {
  bool own_thread = false;
  {
    std::lock_guard<std::mutex> lock(control_mutex_);
    own_thread = thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
    if (own_thread) {
      // Destroyed from inside its own loop: nothing can wait for itself.
      base::LogWrite(base::LOG_LEVEL_ERROR, "[nbase] thread \"%s\" destroyed on itself", name_.c_str());
      if (MessageLoop* loop = loop_.load()) loop->Quit();
      thread_.detach();
    }
  }
  // Stop locks control_mutex_ itself, so it is called only after the block above has released it.
  if (!own_thread) Stop();
}

FrameworkThread* FrameworkThread::current() { return tls_current_thread; }

bool FrameworkThread::Start() { return StartWithLoop(MessageLoop::kDefaultMessageLoop); }

bool FrameworkThread::StartWithLoop(MessageLoop::Type type) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  // A thread whose loop ended by itself is still joinable, so a new start is refused until Stop
  // has joined it.
  if (running_.load() || thread_.joinable()) return false;
  StartSignal signal;
  std::future<void> started = signal.done.get_future();
  try {
    thread_ = std::thread([this, type, &signal] { ThreadMain(type, &signal); });
  } catch (const std::system_error& e) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[nbase] cannot start thread \"%s\": %s", name_.c_str(), e.what());
    return false;
  }
  running_ = true;
  // `signal` lives on this stack and the new thread uses it by reference, so this must not return
  // earlier. The mutex is held while Init runs over there: Init must not start or stop this same
  // object.
  started.wait();
  return true;
}

void FrameworkThread::ThreadMain(MessageLoop::Type type, StartSignal* signal) {
  tls_current_thread = this;
  base::SetThreadName(name_.c_str());
  loop_owner_ = CreateMessageLoop(type);
  loop_ = loop_owner_.get();
  Init();
  signal->done.set_value();  // the starter returns; `signal` is gone after this
  Run();
  Cleanup();
  ThreadManager::UnregisterThread();
  tls_current_thread = nullptr;
  running_ = false;
}

void FrameworkThread::RunOnCurrentThreadWithLoop(MessageLoop::Type type) {
  {
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (running_.load() || thread_.joinable()) return;
    running_ = true;
    loop_owner_ = CreateMessageLoop(type);
    loop_ = loop_owner_.get();
  }
  FrameworkThread* previous = tls_current_thread;
  tls_current_thread = this;
  Init();
  Run();
  Cleanup();
  ThreadManager::UnregisterThread();
  tls_current_thread = previous;
  // Declared outside the locked block, so that the loop and the tasks it still holds are destroyed
  // after the mutex is released.
  std::unique_ptr<MessageLoop> loop;
  {
    std::lock_guard<std::mutex> lock(control_mutex_);
    loop_ = nullptr;
    loop.swap(loop_owner_);
    running_ = false;
  }
}

void FrameworkThread::Run() {
  if (MessageLoop* loop = loop_.load()) loop->Run();
}

void FrameworkThread::Stop() {
  std::unique_ptr<MessageLoop> loop;
  {
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (thread_.joinable()) {
      if (MessageLoop* l = loop_.load()) l->Quit();
      // A thread cannot join itself. It stays joinable, and a later Stop from another thread joins
      // it and destroys the loop.
      if (thread_.get_id() == std::this_thread::get_id()) return;
      thread_.join();
      loop_ = nullptr;
      loop.swap(loop_owner_);
      running_ = false;
    } else if (running_.load()) {
      // A loop run on some thread with RunOnCurrentThreadWithLoop: ask it to
      // end; its runner tears it down.
      if (MessageLoop* l = loop_.load()) l->Quit();
    }
  }
}

// Registers the calling thread, which may hold several numbers; repeating its own is fine, one
// held by another thread is refused. Negative numbers are refused, as -1 is the answer for "not
// registered" in QueryThreadId.
bool ThreadManager::RegisterThread(int self_identifier) {
  if (self_identifier < 0) return false;
  FrameworkThread* self = FrameworkThread::current();
  if (!self) return false;
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.threads.find(self_identifier);
  if (it != registry.threads.end() && it->second != self) return false;
  registry.threads[self_identifier] = self;
  return true;
}

bool ThreadManager::UnregisterThread() {
  FrameworkThread* self = FrameworkThread::current();
  if (!self) return false;
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  bool erased = false;
  for (auto it = registry.threads.begin(); it != registry.threads.end();) {
    if (it->second == self) {
      it = registry.threads.erase(it);
      erased = true;
    } else {
      ++it;
    }
  }
  return erased;
}

int ThreadManager::QueryThreadId() { return QueryThreadId(FrameworkThread::current()); }

int ThreadManager::QueryThreadId(const FrameworkThread* thread) {
  if (!thread) return -1;
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // The map is ordered, so a thread with several numbers is reported under its lowest.
  for (const auto& [id, t] : registry.threads) {
    if (t == thread) return id;
  }
  return -1;
}

FrameworkThread* ThreadManager::CurrentThread() { return FrameworkThread::current(); }

bool ThreadManager::PostTask(int identifier, StdClosure task) {
  Registry& registry = GetRegistry();
  std::unique_lock<std::mutex> lock(registry.mutex);
  auto it = registry.threads.find(identifier);
  MessageLoop* loop = it == registry.threads.end() ? nullptr : it->second->message_loop();
  if (!loop) {
    lock.unlock();
    return false;  // `task` is destroyed on return, outside the lock
  }
  // Posted with the registry still locked: the target must take this lock to unregister before its
  // loop is destroyed, so the loop found above cannot go away during the post.
  loop->PostTask(std::move(task));
  return true;
}

bool ThreadManager::PostDelayedTask(int identifier, StdClosure task, TimeDelta delay) {
  Registry& registry = GetRegistry();
  std::unique_lock<std::mutex> lock(registry.mutex);
  auto it = registry.threads.find(identifier);
  MessageLoop* loop = it == registry.threads.end() ? nullptr : it->second->message_loop();
  if (!loop) {
    lock.unlock();
    return false;
  }
  loop->PostDelayedTask(std::move(task), delay);
  return true;
}

bool ThreadManager::PostRepeatedTask(int identifier, const WeakCallback<StdClosure>& task, TimeDelta delay,
                                     int times) {
  if (times == 0) return false;
  auto state = std::make_shared<RepeatedTask>(RepeatedTask{task, delay, times < 0 ? -1 : times});
  // The first run also waits for `delay`. The result tells only whether that first post found its
  // thread; later runs do not look up the identifier again.
  return PostDelayedTask(identifier, [state] { RunRepeated(state); }, delay);
}

}  // namespace nbase
