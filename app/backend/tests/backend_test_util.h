// What the backend tests share: the eighteen workers, a recorder of
// callbacks with the thread that ran them, and waiting on a worker.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/backend/http_manager.h"
#include "app/core/debug_log.h"
#include "app/core/event_bus.h"
#include "app/core/misc_thread.h"
#include "app/core/user_manager.h"
#include "platform/kit/nbase/framework_thread.h"

namespace backend_test {

// One callback as it was recorded. The fields serve several kinds: code is the error code or, for
// "progress", the percentage; message is the error text or, for "done", the path; reply is filled
// for "ok" only.
struct Outcome {
  std::string tag;
  std::string kind;  // "ok", "error", "progress", "done"
  int thread = -1;
  int code = 0;
  std::wstring message;
  Json::Value reply;
};

// The callbacks it hands out keep a pointer to it, so it must outlive every request they were
// given to. The tag tells apart calls that share one recorder.
class Recorder {
 public:
  HttpManager::SuccessCallback Ok(const std::string& tag) {
    return [this, tag](const Json::Value& reply) { Add({tag, "ok", Thread(), 0, L"", reply}); };
  }
  HttpManager::ErrorCallback Error(const std::string& tag) {
    return [this, tag](int code, const std::wstring& message) { Add({tag, "error", Thread(), code, message, {}}); };
  }
  HttpManager::ProgressCallback Progress(const std::string& tag) {
    return [this, tag](int p) { Add({tag, "progress", Thread(), p, L"", {}}); };
  }
  HttpManager::DoneCallback Done(const std::string& tag) {
    return [this, tag](const std::wstring& path) { Add({tag, "done", Thread(), 0, path, {}}); };
  }
  // Counts everything since the last Clear, not since this call, so a second wait needs the
  // running total: after two outcomes, waiting for one more means WaitFor(3). False means the time
  // ran out.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return list_.size() >= n; });
  }
  std::vector<Outcome> List() {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_;
  }
  // A request still running can add its outcome after this, so wait for earlier ones first.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    list_.clear();
  }

 private:
  // Evaluated inside the callback, so it gives the worker that ran it and not the thread that
  // asked for the callback.
  static int Thread() { return nbase::ThreadManager::QueryThreadId(); }
  void Add(Outcome o) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      list_.push_back(std::move(o));
    }
    // Notifies after the lock is released, so a woken waiter can take the mutex at once.
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Outcome> list_;
};

// Waits until everything posted to the worker before now has run.
inline bool Drain(int thread, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  // Shared with the task because the task may run after a time-out has already ended this
  // function; a promise on the stack would be gone by then.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  if (!nbase::ThreadManager::PostTask(thread, [done] { done->set_value(); })) return false;
  return future.wait_for(timeout) == std::future_status::ready;
}

// Counts the two session-wide events.
class EventCounter {
 public:
  // The handlers keep a pointer to this object, which is why the destructor removes them by the
  // ids stored here.
  EventCounter() {
    auto& bus = EventBus<std::wstring>::getInstance();
    net_id_ = bus.addEvent(EVENT_NETWORK_ERROR, [this](const std::wstring& m) { Add(&network_, m); });
    exp_id_ = bus.addEvent(EVENT_TOKEN_EXPIRE, [this](const std::wstring& m) { Add(&expire_, m); });
  }
  ~EventCounter() {
    auto& bus = EventBus<std::wstring>::getInstance();
    bus.removeEvent(EVENT_NETWORK_ERROR, net_id_);
    bus.removeEvent(EVENT_TOKEN_EXPIRE, exp_id_);
  }
  // Counts events, not failed transfers: HttpManager raises this one once per latch, so two
  // failures without a reset between them give 1.
  int network() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(network_.size());
  }
  int expire() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(expire_.size());
  }
  std::vector<std::wstring> networkMessages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return network_;
  }
  std::vector<std::wstring> expireMessages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return expire_;
  }

 private:
  void Add(std::vector<std::wstring>* list, const std::wstring& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    list->push_back(m);
  }
  std::mutex mutex_;
  std::vector<std::wstring> network_, expire_;
  int net_id_ = 0, exp_id_ = 0;
};

// The eighteen workers for the whole test program.
class Workers : public ::testing::Environment {
 public:
  void SetUp() override {
    // libcurl's global set-up belongs before any other thread exists, so it comes ahead of the
    // workers.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    SetDebugLogEcho(false);
    CreateWorkerThreads(slots_);
  }
  void TearDown() override { StopWorkerThreads(slots_); }

 private:
  // Filled at set-up and needed again at tear-down to stop the same threads.
  WorkerThreadSlots slots_;
};

}  // namespace backend_test
