// Every analytics event reported while an AnalyticsLog lives, in order and
// with its parameters (through the reporter's recording hook, so nothing is
// sent). Events may come on any thread; waitFor waits without running any
// loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/backend/analytics_reporter.h"

namespace pwtest {

class AnalyticsLog {
 public:
  using Params = std::map<std::string, std::string>;
  struct Event {
    std::string id;
    Params params;
  };
  AnalyticsLog() {
    AnalyticsReporter::setRecordingHook([this](const std::string& id, const Params& params) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({id, params});
      }
      changed_.notify_all();
    });
  }
  ~AnalyticsLog() { AnalyticsReporter::setRecordingHook(nullptr); }
  AnalyticsLog(const AnalyticsLog&) = delete;
  AnalyticsLog& operator=(const AnalyticsLog&) = delete;

  std::vector<Event> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<Event> named(const std::string& id) const {
    std::vector<Event> out;
    for (const Event& e : events())
      if (e.id == id) out.push_back(e);
    return out;
  }
  // The ids in order, leaving out the click events ("PC_CLICK_...").
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const Event& e : events())
      if (e.id.rfind("PC_CLICK_", 0) != 0) out.push_back(e.id);
    return out;
  }
  bool waitFor(const std::function<bool(const std::vector<Event>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(events_); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace pwtest
