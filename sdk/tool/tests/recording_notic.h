// A caller's callback object that records every call in order, with the
// thread it came on and when, and lets a test wait for a condition on the record.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/tool/tool.h"

namespace tooltest {

// One flat record serves all four callbacks; fields a callback does not carry keep their defaults,
// so look at kind before reading the others.
struct Call {
  enum Kind { kTestEnd, kLinkAuth, kLinkEnd, kLinkRound };
  explicit Call(Kind k) : kind(k) {}
  Kind kind;
  int64_t testId = 0;
  int32_t ispCode = 0;
  std::string label;
  // The callback's own kind argument, kept apart from Call::kind, which tells the callbacks from
  // one another.
  int32_t kind_arg = 0;
  int32_t code = 0;  // end codes
  std::string message;
  std::string externalIp, location, ipcName;
  int32_t delayMs = 0, lossValue = 0;
  std::thread::id thread;
  std::chrono::steady_clock::time_point at;
};

class RecordingNotic : public tool_interface::INetQualityTestNotic {
 public:
  void OnNetQualityTestEnd(int64_t testId, int32_t code, const char* message) override {
    Call c(Call::kTestEnd);
    c.testId = testId;
    c.code = code;
    // Building a std::string from null is undefined, so a null message is recorded as a visible
    // text.
    c.message = message != nullptr ? message : "(null)";
    Add(std::move(c));
  }
  void OnNetQualityLinkAuth(int64_t testId, int32_t ispCode, const char* label, int32_t kind,
                            const char* externalIp, const char* location, const char* ipcName) override {
    Call c(Call::kLinkAuth);
    c.testId = testId;
    c.ispCode = ispCode;
    // The texts are valid during the callback only, so they are copied into strings here.
    c.label = label;
    c.kind_arg = kind;
    c.externalIp = externalIp;
    c.location = location;
    c.ipcName = ipcName;
    Add(std::move(c));
  }
  void OnNetQualityLinkEnd(int64_t testId, int32_t ispCode, const char* label, int32_t kind, int32_t code,
                           const char* message) override {
    Call c(Call::kLinkEnd);
    c.testId = testId;
    c.ispCode = ispCode;
    c.label = label;
    c.kind_arg = kind;
    c.code = code;
    c.message = message;
    Add(std::move(c));
  }
  void OnNetQualityLinkRound(int64_t testId, int32_t ispCode, const char* label, int32_t kind, int32_t delayMs,
                             int32_t lossValue) override {
    Call c(Call::kLinkRound);
    c.testId = testId;
    c.ispCode = ispCode;
    c.label = label;
    c.kind_arg = kind;
    c.delayMs = delayMs;
    c.lossValue = lossValue;
    Add(std::move(c));
  }

  std::vector<Call> Calls() const {
    // Returns a copy, so a test can walk the record while library threads go on adding to it.
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // An empty label or a testId of 0 matches everything; real ids start at 1. The filter works on
  // the copy from Calls() and takes no lock of its own.
  std::vector<Call> Calls(Call::Kind kind, const std::string& label = "", int64_t testId = 0) const {
    std::vector<Call> out;
    for (const auto& c : Calls())
      if (c.kind == kind && (label.empty() || c.label == label) && (testId == 0 || c.testId == testId))
        out.push_back(c);
    return out;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }
  // The condition is tested before the first wait, so a call already recorded counts. It runs with
  // mutex_ held and must not call Calls() or Count(), which would lock the same mutex again.
  bool WaitFor(const std::function<bool(const std::vector<Call>&)>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred(calls_); });
  }
  // Accepts an end with any code; the test checks the code afterwards.
  bool WaitForEnd(int64_t testId, std::chrono::milliseconds timeout) {
    return WaitFor(
        [testId](const std::vector<Call>& calls) {
          for (const auto& c : calls)
            if (c.kind == Call::kTestEnd && c.testId == testId) return true;
          return false;
        },
        timeout);
  }

 private:
  // Thread and time are taken before the lock, so waiting for it does not distort them; calls from
  // two threads may therefore be stored in a slightly different order than their times.
  void Add(Call c) {
    c.thread = std::this_thread::get_id();
    c.at = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(std::move(c));
    }
    // Wakes every waiter, since each may wait for a different condition.
    cv_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

}  // namespace tooltest
