// The launch-state and crash tracker: records how far each start got,
// which user action ran last (the function point) and what the crash filter
// saw, so that the next start can report a crash or a start that never
// became ready.
//
// The start-up sequence calls checkStartupFailure first, markStarting at
// each stage, markReady when the sign-in window shows and markExit at a
// normal end; the crash filter's pending-crash hook calls
// writePendingCrash on the crashing thread (async-signal-safe).
//
// State files in the logs folder, each replaced whole through a temporary
// file and readable by the owner only:
//   current_function_point.ini  "timestampMs=", "functionPoint=" (or empty)
//   launch_state.ini            "timestampMs=", "status=", "stage=",
//                               "functionPoint=" (when set), "version=",
//                               "channel="
//   pending_crash.ini           "timestampMs=", "functionPoint=" (when set),
//                               "launchStage=" (when set), "exception="
//   pending_launch_failure.ini  the previous run's launch_state.ini, copied
//                               when it was neither "ready" nor "closed"
//   crash_report_state.ini      section "crash": "lastSignature",
//                               "lastLogFileHash" (written by the report)
// Four are key-value texts: one "key=value" a line, a later line overriding
// an earlier one. Function points and stages are written with carriage
// returns, line feeds and tabs as blanks and cut to 128 bytes; the
// exception text likewise to 4096 bytes.
//
// reportPreviousCrash turns the previous run's pending crash, or else its
// pending launch failure, into one "ON_PC_CRASH" analytics event, once per
// evidence (its signature is remembered).
//
// Any thread: the function point and the stage are kept under a lock, with
// fixed-size copies that the crash path reads without one.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// What the previous run left behind, as one report reads it.
struct CrashRecord {
  bool fromPendingCrash = false;
  bool fromLaunchState = false;
  int64_t timestampMs = 0;
  std::string logFile;  // full path of the newest "*.log", or empty
  std::string exception;
  std::string logTail;  // the last 65536 bytes of logFile
  std::string crashType;
  std::string functionPoint;
  std::string keywordLine;
  std::string launchStage;
  std::string crashPhase;
  std::string failureReason;
};

class CrashReporter {
 public:
  // Made on first use, never destroyed (the crash hook may run at any time).
  static CrashReporter* GetInstance();

  void checkStartupFailure();
  void markStarting(const char* stage);
  void markReady();
  void markExit();
  void setFunctionPoint(const std::string& name);
  void reportPreviousCrash();
  // Inside the crash filter: async-signal-safe.
  void writePendingCrash(const char* crashText);

  // The crash filter's pending-crash hook (see app/core/crash_filter.h).
  static void PendingCrashHook(const char* stackText, const char* dumpPath);

  // The in-memory function point, else the one in current_function_point.ini.
  std::string currentFunctionPoint();
  // The stage in launch_state.ini.
  std::string readLaunchStage();
  // `flush`: the text is on the disk before this returns (an fsync, which
  // can take seconds on a busy disk).
  void writeLaunchState(const std::string& status, const std::string& stage, bool flush = true);

  // The last stage written to the launch state in this process.
  const char* lastStage() const { return stage_; }

  // The logs folder, with a final "/" (AppConfig::logDir unless set).
  std::string logDir() const;
  std::string statePath(const char* name) const;

  // Tests: another logs folder, and the in-memory state of a fresh process.
  void setLogDirForTesting(const std::string& dir);
  void resetForTesting();

  // The two readers of the previous run's evidence; false when there is none.
  bool readPendingCrash(CrashRecord* record);
  bool readPendingLaunchFailure(CrashRecord* record);

  static constexpr size_t kNameLimit = 128;
  static constexpr size_t kExceptionLimit = 4096;

 private:
  CrashReporter();
  void AttachNewestLog(CrashRecord* record);
  void SetLogDir(const std::string& dir);

  mutable std::mutex mutex_;
  std::string function_point_;
  // Fixed copies for the crash path, and the paths it writes.
  char function_point_copy_[kNameLimit + 1] = "";
  char stage_[kNameLimit + 1] = "";
  char dir_[1024] = "";
  char pending_path_[1100] = "";
  char pending_tmp_path_[1100] = "";
  std::atomic<bool> crashed_{false};
};

// The helpers of the tracker and its reports (pure unless stated).
namespace crash_report {

// CR, LF and tab become blanks; then the text is cut to `limit` bytes.
std::string sanitize(const std::string& text, size_t limit);
// "key=value" lines; lines without "=" are skipped, a later key wins.
std::map<std::string, std::string> parseKeyValues(const std::string& text);
// The last `limit` bytes of a file (all of a shorter one); empty when it
// cannot be read.
std::string readTail(const std::string& path, size_t limit);

// The value after every secret key's name (JSON members and "key=value" or
// "key: value" forms) replaced by "<N bytes>".
std::string redactLogText(const std::string& text);
// The crash text: "[launch_state]" (launch failures), "[exception]" and
// "[log_tail]" sections, cut to 12288 bytes (first 4096, a marker, the end).
std::string buildCrashText(const CrashRecord& record);
// "OOM", "ANR", "Native Crash", "Crash" or empty.
std::string classifyCrashType(const std::string& text, bool fromFile);
// The line holding the earliest crash keyword, at most 512 bytes.
std::string findKeywordLine(const std::string& text);
// "INIT_FAILURE" when the stage names an initialisation, else "LAUNCH_FAILURE".
std::string classifyLaunchPhase(const std::string& stage);
// 64-bit FNV-1a in lower-case hex without leading zeros.
std::string signatureHash(const std::string& bytes);
std::string crashSignature(const CrashRecord& record);
std::string findSdkVersion(const std::string& text);
// The "crashFunctionPoint" value of a record.
std::string crashFunctionPoint(const CrashRecord& record);
// A product name's "Windows 10" becomes "Windows 11" when a display version
// is present.
std::string adjustProductName(const std::string& productName, const std::string& displayVersion);
// The report's system description: PRETTY_NAME of the os-release file, or
// "Windows" when unreadable.
std::string systemDescription(const std::string& osReleasePath = "/etc/os-release");
// The host name up to its first ".", at most 15 characters; empty when it
// cannot be read.
std::string deviceName();
// The report's keys for a record and its crash text.
std::map<std::string, std::string> buildReport(const CrashRecord& record, const std::string& crashText,
                                               const std::string& signature);

}  // namespace crash_report
