#include "app/backend/crash_reporter.h"

#include <cstring>

CrashReporter* CrashReporter::GetInstance() {
  static CrashReporter* instance = new CrashReporter;
  return instance;
}

void CrashReporter::checkStartupFailure() { markStarting("process_start"); }

void CrashReporter::markStarting(const char* stage) {
  // Stage names are cut to 128 bytes.
  std::strncpy(stage_, stage ? stage : "", sizeof(stage_) - 1);
  stage_[sizeof(stage_) - 1] = '\0';
}

void CrashReporter::markReady() { markStarting("ready"); }

void CrashReporter::markExit() { markStarting(crashed_ ? "crash_marked" : "normal_exit"); }

void CrashReporter::reportPreviousCrash() {}

void CrashReporter::writePendingCrash(const char*) { crashed_ = true; }

void CrashReporter::PendingCrashHook(const char* stackText, const char*) {
  GetInstance()->writePendingCrash(stackText);
}
