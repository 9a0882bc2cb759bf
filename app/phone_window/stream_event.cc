/*
 * Builds the start and end records of a phone's stream and hands them to the analytics reporter.
 * report gathers the sync state and the phone's fields under the user-state lock, lets record turn
 * them into texts, and reports after the lock is released. Timestamps are arguments throughout, so
 * the caller takes them from nowMs and keeps the start time until the end.
 */
#include "app/phone_window/stream_event.h"

#include "app/backend/analytics_reporter.h"
#include "app/core/app_config.h"
#include "app/core/text_util.h"
#include "app/core/utils.h"

#include <mutex>

namespace stream_event {

namespace {
std::mutex g_clockMutex;
std::function<int64_t()> g_clock;
}  // namespace

int64_t nowMs() {
  // The clock runs with this mutex held, so a test clock must not call nowMs or setClockForTesting
  // itself.
  std::lock_guard<std::mutex> lock(g_clockMutex);
  return g_clock ? g_clock() : currentTimeStamp();
}

void setClockForTesting(std::function<int64_t()> clock) {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  g_clock = std::move(clock);
}

const char* endReasonFor(int sessionErrorCode) {
  return sessionErrorCode == kIdleTimeoutCode ? kEndTimeout : kEndLost;
}

std::map<std::string, std::string> record(const PadInfo& pad, int64_t startMs, int64_t endMs, const char* endReason,
                                          bool syncRunning) {
  std::map<std::string, std::string> r;
  r["userId"] = std::to_string(pad.userId);
  r["equipmentId"] = std::to_string(pad.equipmentId);
  r["padCode"] = pad.padCode;
  r["configCode"] = pad.configCode;
  r["supplierType"] = pad.supplierType;
  // Passing the same startMs for start and end gives both records one id: "AC3" started at 5000 is
  // "AC3_5000" in each.
  r["streamId"] = pad.padCode + "_" + std::to_string(startMs);
  r["startTime"] = wideToUtf8(formatDateTime(startMs / 1000));
  r["controlType"] = syncRunning ? "1" : "2";
  r["clientType"] = wideToUtf8(AppConfig::getInstance().getClientType());
  // A start record ignores endMs. The time texts are cut to whole seconds while duration keeps
  // milliseconds: 1500 to 3400 gives 1900.
  if (endReason) {
    r["streamType"] = "end";
    r["endTime"] = wideToUtf8(formatDateTime(endMs / 1000));
    r["eventTime"] = r["endTime"];
    r["duration"] = std::to_string(endMs - startMs);
    r["endReason"] = endReason;
  } else {
    r["streamType"] = "start";
    r["eventTime"] = r["startTime"];
  }
  return r;
}

void report(const PadInfo& pad, int64_t startMs, int64_t endMs, const char* endReason) {
  std::map<std::string, std::string> params;
  {
    auto lock = UserManager::getInstance().lock();
    const bool sync = UserManager::getInstance().getViewState().syncState == 1;
    params = record(pad, startMs, endMs, endReason, sync);
  }
  AnalyticsReporter::GetInstance().report("StreamEvent", params);
}

}  // namespace stream_event
