// The launch-state and crash tracker: records how far each start got, so
// that the next start can report a crash or a start that never became
// ready. Its state files live in the logs folder.
//
// The start-up sequence calls checkStartupFailure first, markStarting at
// each stage, markReady when the sign-in window shows and markExit at a
// normal end; the crash filter's pending-crash hook calls
// writePendingCrash on the crashing thread (async-signal-safe).
//
// This is the tracker's interface with the program; the state files and the
// reports are filled in by the telemetry work. Until then the calls only
// keep the current stage in memory.
#pragma once

#include <string>

class CrashReporter {
 public:
  // Made on first use, never destroyed (the crash hook may run at any time).
  static CrashReporter* GetInstance();

  void checkStartupFailure();
  void markStarting(const char* stage);
  void markReady();
  void markExit();
  void reportPreviousCrash();
  // Inside the crash filter: async-signal-safe.
  void writePendingCrash(const char* crashText);

  // The crash filter's pending-crash hook (see app/core/crash_filter.h).
  static void PendingCrashHook(const char* stackText, const char* dumpPath);

  // The last stage given to markStarting, "ready" after markReady.
  const char* lastStage() const { return stage_; }

 private:
  CrashReporter() = default;
  char stage_[129] = "";
  volatile bool crashed_ = false;
};
