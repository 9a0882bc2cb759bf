// The analytics record of one phone-window stream ("StreamEvent"): a
// window reports "start" when it takes the phone's stream over and "end"
// when it gives it back or the session fails, so the service can tell how
// long a phone was watched in a window. Both phone windows use it.
//
// Any thread: the record is built from a copy of the phone's fields.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "app/core/user_manager.h"

namespace stream_event {

// Why a window's stream ended.
inline constexpr const char* kEndClosed = "主动";   // the window closed
inline constexpr const char* kEndTimeout = "超时";  // session error 0x30006
inline constexpr const char* kEndLost = "断连";     // any other session error
inline constexpr int kIdleTimeoutCode = 0x30006;

const char* endReasonFor(int sessionErrorCode);

// The record's texts. startMs and endMs are milliseconds since 1970; an
// "end" record (endReason not null) carries endTime, duration and
// endReason, and its eventTime is its endTime; a "start" record's
// eventTime is its startTime. syncRunning: synchronised control runs
// (controlType "1", else "2").
std::map<std::string, std::string> record(const PadInfo& pad, int64_t startMs, int64_t endMs, const char* endReason,
                                          bool syncRunning);

// Milliseconds since 1970 for the records; tests set their own clock (null
// restores the system clock). Any thread.
int64_t nowMs();
void setClockForTesting(std::function<int64_t()> clock);

// Reads the phone under the user-state lock and reports the record
// through the analytics reporter.
void report(const PadInfo& pad, int64_t startMs, int64_t endMs, const char* endReason);

}  // namespace stream_event
