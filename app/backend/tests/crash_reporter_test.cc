/*
 * Drives the crash tracker through starts, stages, crashes and exits in a throwaway directory,
 * then checks the key=value files it leaves and the analytics events it sends. Evidence flows one
 * way: a run writes launch_state.ini and, on a crash, pending_crash.ini; the next start turns an
 * unfinished launch into pending_launch_failure.ini; the report step reads these with the newest
 * log and sends one event. The tracker is a singleton, so tests share one instance and call
 * resetForTesting to stand in for a new process: its memory goes, its files stay. The last tests
 * call the text helpers directly, without files or tracker.
 */
#include "app/core/utils.h"
#include "app/backend/crash_reporter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "app/backend/analytics_reporter.h"
#include "app/core/json_text.h"

namespace {

namespace fs = std::filesystem;
using Params = std::map<std::string, std::string>;

// A file that can't be opened reads as "", the same as an empty one, so a test that must tell the
// two apart also checks exists() or Mode().
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file. The stream is a temporary, so the text is flushed and closed by the end
// of the statement and the tracker can read it at once.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Times vary; the rest of a state file is compared whole.
std::string NoTime(const std::string& text) {
  // Only a stamp made of digits and ended by a newline is replaced; a missing or malformed one
  // stays as it is and makes the comparison fail.
  return std::regex_replace(text, std::regex("timestampMs=[0-9]+\n"), "timestampMs=T\n");
}

// Permission bits only, without the file type. A missing file gives -1, which equals no real mode,
// so a check for 0600 also proves that the file exists.
int Mode(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Gives each test an empty directory, a reset tracker and a recorder in place of real analytics.
// The logs directory itself is not created here, so the tracker has to make it on its first write.
class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/crash_tracker_test_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    root = tmpl;
    logs = root / "logs";
    tracker()->setLogDirForTesting(logs.string() + "/");
    tracker()->resetForTesting();
    AnalyticsReporter::setRecordingHook([this](const std::string& id, const Params& params) {
      sent.push_back({id, params});
    });
  }
  void TearDown() override {
    // The hook captures this fixture. The reporter outlives it, so the hook must be cleared before
    // the fixture is destroyed.
    AnalyticsReporter::setRecordingHook(nullptr);
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing out of the teardown.
    fs::remove_all(root, ec);
  }
  static CrashReporter* tracker() { return CrashReporter::GetInstance(); }
  fs::path File(const char* name) const { return logs / name; }

  fs::path root, logs;
  // Event id and parameters of each recorded event, in sending order.
  std::vector<std::pair<std::string, Params>> sent;
};

// A launch that stopped in the middle of starting. It is planted as the previous run's file and
// compared byte for byte when carried over, so it keeps a real stamp.
const char kCefState[] =
    "timestampMs=1700000000000\nstatus=starting\nstage=cef_initialize\nfunctionPoint=PC_APP_STARTUP_FAILURE\n"
    "version=1.3.1.8\nchannel=pc\n";
// What a new start must leave whatever came before it; it is compared after NoTime, hence the T.
const char kNewState[] =
    "timestampMs=T\nstatus=starting\nstage=process_start\nfunctionPoint=PC_APP_STARTUP_FAILURE\nversion=1.3.1.8\n"
    "channel=pc\n";

// Every previous state other than closed, ready or an empty file counts as unfinished, even one
// without a status line. A pending crash suppresses the carry-over, since that run already has its
// own record.
TEST_F(TrackerTest, StartsCarryAnUnfinishedLaunchIntoTheNextRun) {
  struct Case {
    const char* name;
    const char* previousState;  // null: no file
    bool pendingCrash;
    const char* carried;  // pending_launch_failure.ini afterwards, null: none
  } cases[] = {
      {"first run ever", nullptr, false, nullptr},
      {"killed at cef_initialize", kCefState, false, kCefState},
      {"closed", "timestampMs=1\nstatus=closed\nstage=normal_exit\n", false, nullptr},
      {"ready", "timestampMs=1\nstatus=ready\nstage=ready\n", false, nullptr},
      {"crashed", "status=crashed\nstage=crash_marked\n", false, "status=crashed\nstage=crash_marked\n"},
      {"no status", "stage=ui_thread_run\n", false, "stage=ui_thread_run\n"},
      {"empty file", "", false, nullptr},
      {"pending crash", kCefState, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the files and the tracker's memory must go, or one case's carried file would satisfy or
    // break the next.
    fs::remove_all(logs);
    tracker()->resetForTesting();
    if (c.previousState) Write(File("launch_state.ini"), c.previousState);
    if (c.pendingCrash) Write(File("pending_crash.ini"), "exception=x\n");
    tracker()->checkStartupFailure();
    EXPECT_EQ(NoTime(Read(File("launch_state.ini"))), kNewState);
    EXPECT_EQ(Mode(File("launch_state.ini")), 0600);
    if (c.carried) {
      // Compared without NoTime: the copy keeps the failed launch's own stamp, from which the
      // report later takes its crashTime.
      EXPECT_EQ(Read(File("pending_launch_failure.ini")), c.carried);
    } else {
      EXPECT_FALSE(fs::exists(File("pending_launch_failure.ini")));
    }
    // The start-up function point lives in memory only.
    EXPECT_FALSE(fs::exists(File("current_function_point.ini")));
    // Starting neither consumes nor creates the crash record; it is left for the report.
    EXPECT_EQ(fs::exists(File("pending_crash.ini")), c.pendingCrash);
  }
}

TEST_F(TrackerTest, StagesReadyAndExitRewriteTheLaunchState) {
  tracker()->checkStartupFailure();
  // Only the stage changes: the start-up function point set by checkStartupFailure is still in the
  // file.
  tracker()->markStarting("cef_initialize");
  EXPECT_EQ(NoTime(Read(File("launch_state.ini"))),
            "timestampMs=T\nstatus=starting\nstage=cef_initialize\nfunctionPoint=PC_APP_STARTUP_FAILURE\n"
            "version=1.3.1.8\nchannel=pc\n");
  // Planted by hand to show that reaching ready deletes it: a launch that got this far has not
  // failed.
  Write(File("pending_launch_failure.ini"), kCefState);
  tracker()->markReady();
  EXPECT_EQ(NoTime(Read(File("launch_state.ini"))),
            "timestampMs=T\nstatus=ready\nstage=ready\nversion=1.3.1.8\nchannel=pc\n");
  EXPECT_FALSE(fs::exists(File("pending_launch_failure.ini")));
  EXPECT_EQ(Read(File("current_function_point.ini")), "");
  // After ready, a function point goes to its own file and the launch state keeps no functionPoint
  // line.
  tracker()->setFunctionPoint("PC_CLICK_SETTINGS_LOGOUT");
  EXPECT_EQ(NoTime(Read(File("launch_state.ini"))),
            "timestampMs=T\nstatus=ready\nstage=ready\nversion=1.3.1.8\nchannel=pc\n");
  // This record was not written by the tracker in this run, so a normal exit clears it. Had
  // writePendingCrash been called in this run, the exit would keep it.
  Write(File("pending_crash.ini"), "exception=old\n");
  Write(File("pending_launch_failure.ini"), kCefState);
  tracker()->markExit();
  EXPECT_EQ(NoTime(Read(File("launch_state.ini"))),
            "timestampMs=T\nstatus=closed\nstage=normal_exit\nversion=1.3.1.8\nchannel=pc\n");
  EXPECT_FALSE(fs::exists(File("pending_crash.ini")));
  EXPECT_FALSE(fs::exists(File("pending_launch_failure.ini")));
}

// A function point is set for every analytics event, mostly on the UI
// thread: its file is written without a disk flush, while the launch state
// still goes through to the disk.
TEST_F(TrackerTest, FunctionPointsAreWrittenWithoutADiskFlush) {
  // The counter runs on across tests, so only differences from this reading mean anything.
  const uint64_t before = fileFlushesOnThisThread();
  for (const char* point : {"PC_CLICK_A", "PC_CLICK_B", "PC_CLICK_C"}) tracker()->setFunctionPoint(point);
  EXPECT_EQ(fileFlushesOnThisThread(), before);
  EXPECT_EQ(NoTime(Read(File("current_function_point.ini"))), "timestampMs=T\nfunctionPoint=PC_CLICK_C\n");
  tracker()->markStarting("main_window");
  // Exactly one flush for a stage: none would risk losing the stage in a power cut, and more would
  // slow the start.
  EXPECT_EQ(fileFlushesOnThisThread(), before + 1);
}

// The exit mark is written on the way out, where a wait for the disk holds
// the whole process: no disk flush, after a normal run or a crashed one,
// and the state it leaves is the same.
TEST_F(TrackerTest, TheExitMarkIsWrittenWithoutADiskFlush) {
  struct Case {
    bool crashed;
    const char* state;
  } cases[] = {
      {false, "timestampMs=T\nstatus=closed\nstage=normal_exit\nversion=1.3.1.8\nchannel=pc\n"},
      {true, "timestampMs=T\nstatus=crashed\nstage=crash_marked\nversion=1.3.1.8\nchannel=pc\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crashed ? "crashed" : "normal");
    // Only the memory is reset. The second case runs over the files of the first, and
    // checkStartupFailure begins a new launch on top of them.
    tracker()->resetForTesting();
    tracker()->checkStartupFailure();
    tracker()->markReady();
    if (c.crashed) tracker()->writePendingCrash("");
    tracker()->setFunctionPoint("PC_CLICK_A");
    // Read after the crash record and the function point are written, so that only the exit's own
    // flushes are counted.
    const uint64_t before = fileFlushesOnThisThread();
    tracker()->markExit();
    EXPECT_EQ(fileFlushesOnThisThread(), before);
    EXPECT_EQ(NoTime(Read(File("launch_state.ini"))), c.state);
    // Both kinds of exit empty the function point, so the next process can't read back a click
    // from this run.
    EXPECT_EQ(Read(File("current_function_point.ini")), "");
    EXPECT_EQ(fs::exists(File("pending_crash.ini")), c.crashed);
  }
}

// Tab, line feed and carriage return each become one space, since a raw line break would start a
// new line in a key=value file. 200 characters are cut to 128, and an empty point leaves an empty
// file, which the mode check shows to exist.
TEST_F(TrackerTest, FunctionPointsAreSanitisedAndCut) {
  struct Case {
    std::string given;
    std::string file;
  } cases[] = {
      {"PC_CLICK_A\tB\nC\rD", "timestampMs=T\nfunctionPoint=PC_CLICK_A B C D\n"},
      {std::string(200, 'x'), "timestampMs=T\nfunctionPoint=" + std::string(128, 'x') + "\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    tracker()->setFunctionPoint(c.given);
    EXPECT_EQ(NoTime(Read(File("current_function_point.ini"))), c.file);
    EXPECT_EQ(Mode(File("current_function_point.ini")), 0600);
  }
  // The last case set an empty point, and that is what memory and file now give.
  EXPECT_EQ(tracker()->currentFunctionPoint(), "");
  // A fresh process reads the last one back from the file.
  tracker()->setFunctionPoint("PC_CLICK_COUPON_HISTORY");
  // Drops the value from memory, so the next call can only get it from the file.
  tracker()->resetForTesting();
  EXPECT_EQ(tracker()->currentFunctionPoint(), "PC_CLICK_COUPON_HISTORY");
}

// A record is one key per line, so the stack's line breaks become spaces. The stage is the latest
// one: markReady has replaced login_window_create by the time of the crash.
TEST_F(TrackerTest, PendingCrashHoldsTheStateAtTheCrashOnOneLine) {
  tracker()->checkStartupFailure();
  tracker()->markStarting("login_window_create");
  tracker()->markReady();
  tracker()->setFunctionPoint("PC_CLICK_CLOUD_MACHINE_REFRESH");
  std::string stack;
  // Whole frames are added until the text reaches 10000 bytes, then it is trimmed to exactly that,
  // well above the 4096 bytes a record keeps.
  for (int i = 0; stack.size() < 10000; ++i) stack += "frame" + std::to_string(i) + " line 7\n";
  stack.resize(10000);
  tracker()->writePendingCrash(stack.c_str());
  std::string expected = stack.substr(0, 4096);
  std::replace(expected.begin(), expected.end(), '\n', ' ');
  const std::string text = Read(File("pending_crash.ini"));
  EXPECT_EQ(NoTime(text), "timestampMs=T\nfunctionPoint=PC_CLICK_CLOUD_MACHINE_REFRESH\nlaunchStage=ready\nexception=" +
                              expected + "\n");
  EXPECT_EQ(Mode(File("pending_crash.ini")), 0600);
  // 12 is the length of "timestampMs="; stoll stops at the line break after the digits.
  const int64_t stamp = std::stoll(text.substr(12));
  EXPECT_GT(stamp, 1700000000000);

  // Without a function point or stage those lines are left out.
  tracker()->resetForTesting();
  // The reset emptied the tracker's memory of both values. The new record replaces the old one
  // whole, and an empty exception still gets its line.
  tracker()->writePendingCrash("");
  EXPECT_EQ(NoTime(Read(File("pending_crash.ini"))), "timestampMs=T\nexception=\n");

  // The crashed run's exit keeps the record.
  tracker()->markExit();
  EXPECT_EQ(NoTime(Read(File("launch_state.ini"))),
            "timestampMs=T\nstatus=crashed\nstage=crash_marked\nversion=1.3.1.8\nchannel=pc\n");
  EXPECT_TRUE(fs::exists(File("pending_crash.ini")));
  // No temporary file may be left beside the state files once the writes are done.
  for (const auto& entry : fs::directory_iterator(logs))
    EXPECT_EQ(entry.path().filename().string().find("tmp"), std::string::npos) << entry.path();
}

// --- reports ---

class ReportTest : public TrackerTest {
 protected:
  // Expected crash times are written in UTC: 1700000000000 ms must come out as 2023-11-14 22:13:20
  // on any machine. tzset makes the C library take up the changed TZ.
  void SetUp() override {
    TrackerTest::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // Runs one report over the given evidence; the sent reports.
  void Report() { tracker()->reportPreviousCrash(); }
  // Uses EXPECT and an early return because a fatal ASSERT is allowed only in functions returning
  // void. An empty result then fails the caller's checks without reading sent[0].
  Params Only() {
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return {};
    EXPECT_EQ(sent[0].first, "ON_PC_CRASH");
    return sent[0].second;
  }
};

// A pending crash outranks a launch failure: the first case has both, and its text, source and
// phase come from the crash alone, although the other file names cef_initialize. Its type is ANR
// and not Native Crash because the log tail is classified too. A start-up function point is kept
// while the launch is unfinished but becomes UNKNOWN once the stage is ready.
TEST_F(ReportTest, EvidenceBecomesOneReport) {
  struct Case {
    const char* name;
    const char* pendingCrash;   // null: none
    const char* launchFailure;  // null: none
    const char* log;            // null: no log file
    Params expect;              // keys checked exactly
    const char* crashLogStart;
  } cases[] = {
      {"access violation and not responding", "timestampMs=1700000000000\nexception=Access Violation at 0x10\n",
       "stage=cef_initialize\n", "worker: UI NOT RESPONDING for 6 s\n",
       {{"crashType", "ANR"}, {"crashTime", "2023-11-14 22:13:20"}, {"crashFunctionPoint", "UNKNOWN"},
        {"crashPhase", "LAUNCH_FAILURE"}, {"CrashPhase", "LAUNCH_FAILURE"}},
       "[exception]\nAccess Violation at 0x10\n[log_tail]\nworker: UI NOT RESPONDING"},
      {"launch failure at cef_initialize", nullptr, kCefState, "opened the window host\n",
       {{"crashType", "Crash"}, {"crashTime", "2023-11-14 22:13:20"}, {"crashFunctionPoint", "PC_APP_STARTUP_FAILURE"},
        {"crashPhase", "INIT_FAILURE"}, {"CrashPhase", "INIT_FAILURE"}},
       "[launch_state]\nstage=cef_initialize\nfailureReason=process_exit_before_ready\n[log_tail]\nopened"},
      {"launch failure without a stage", nullptr, "status=starting\n", nullptr,
       {{"crashType", "Crash"}, {"crashFunctionPoint", "PC_APP_STARTUP_FAILURE"}, {"crashPhase", "LAUNCH_FAILURE"}},
       "[launch_state]\nstage=unknown\nfailureReason=process_exit_before_ready\n"},
      {"crash during a click", "functionPoint=PC_CLICK_COUPON_HISTORY\nlaunchStage=ready\nexception=SIGSEGV\n",
       nullptr, nullptr,
       {{"crashType", "Native Crash"}, {"crashFunctionPoint", "PC_CLICK_COUPON_HISTORY"},
        {"crashPhase", "LAUNCH_FAILURE"}},
       "[exception]\nSIGSEGV\n"},
      {"crash while still starting", "functionPoint=PC_APP_STARTUP_FAILURE\nstage=swruntime_initialize\nexception=x\n",
       nullptr, nullptr,
       {{"crashType", "Crash"}, {"crashFunctionPoint", "PC_APP_STARTUP_FAILURE"}, {"crashPhase", "INIT_FAILURE"}},
       "[exception]\nx\n"},
      {"start-up value after ready", "functionPoint=APP_LAUNCH\nlaunchStage=ready\nexception=out of memory\n", nullptr,
       nullptr, {{"crashType", "OOM"}, {"crashFunctionPoint", "UNKNOWN"}}, "[exception]\nout of memory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also removes crash_report_state.ini, so that no case is held back as already reported.
    fs::remove_all(logs);
    sent.clear();
    if (c.pendingCrash) Write(File("pending_crash.ini"), c.pendingCrash);
    if (c.launchFailure) Write(File("pending_launch_failure.ini"), c.launchFailure);
    if (c.log) Write(File("vantorix_2026-12-13.log"), c.log);
    Report();
    Params report = Only();
    for (const auto& [key, value] : c.expect) EXPECT_EQ(report[key], value) << key;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(report["crashLog"].rfind(c.crashLogStart, 0), 0u) << report["crashLog"];
    EXPECT_EQ(report["reportTime"], report["loginTime"]);
    EXPECT_TRUE(std::regex_match(report["reportTime"], std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")));
    EXPECT_FALSE(report["systemType"].empty());
    // count, unlike operator[], doesn't insert the key. None of these logs names an SDK version,
    // so the field is left out and not sent empty.
    EXPECT_EQ(report.count("sdkVersion"), 0u);
    Json::Value content;
    ASSERT_TRUE(parseJson(report["content"], &content)) << report["content"];
    EXPECT_EQ(content["crashSource"].asString(), c.pendingCrash ? "pending_crash" : "launch_state");
    EXPECT_TRUE(std::regex_match(content["crashSignature"].asString(), std::regex("[0-9a-f]{1,16}")));
    // Asked before content["logFile"] is used, because operator[] on a non-const Json::Value adds
    // a missing member.
    EXPECT_EQ(content.isMember("logFile"), c.log != nullptr);
    if (c.log) {
      EXPECT_EQ(content["logFile"].asString(), "vantorix_2026-12-13.log");
    }
    // With a pending crash the reason is absent or empty; either reads as "" here.
    EXPECT_EQ(content["failureReason"].asString(), c.pendingCrash ? "" : "process_exit_before_ready");
    // The state remembers what was sent; the evidence stays for the tracker.
    EXPECT_NE(Read(File("crash_report_state.ini")).find("lastSignature=" + content["crashSignature"].asString()),
              std::string::npos);
    EXPECT_EQ(Mode(File("crash_report_state.ini")), 0600);
  }
}

TEST_F(ReportTest, NoEvidenceNoReportAndTheSameEvidenceOnlyOnce) {
  // A log that mentions an exception is not evidence by itself; it only accompanies a crash or
  // launch failure record.
  Write(File("vantorix.log"), "exception in a worker\n");
  Report();
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(fs::exists(File("crash_report_state.ini")));

  Write(File("pending_crash.ini"), "launchStage=ready\nexception=boom\n");
  Report();
  // Nothing changed between the two calls, and the record is still there, so only the saved state
  // stops a second event.
  Report();
  EXPECT_EQ(sent.size(), 1u);
  const std::string state = Read(File("crash_report_state.ini"));
  EXPECT_NE(state.find("[crash]"), std::string::npos);
  EXPECT_NE(state.find("lastLogFileHash="), std::string::npos);
  // More lines in the same log are the same evidence; a newer log file is not.
  Write(File("vantorix.log"), "exception in a worker\nmore\n");
  Report();
  EXPECT_EQ(sent.size(), 1u);
  Write(File("vantorix-2.log"), "next day\n");
  // Puts the new log clearly ahead of the first, whatever the file system's time resolution. The
  // crash record is unchanged, so the newer log file alone makes this new evidence.
  fs::last_write_time(File("vantorix-2.log"), fs::file_time_type::clock::now() + std::chrono::hours(1));
  Report();
  EXPECT_EQ(sent.size(), 2u);
}

// Covers four spellings of a secret: JSON, JSON with a space before the colon, key=value ended by
// a semicolon, and a header line. tokenCount only begins with a secret's name and must survive.
TEST_F(ReportTest, NewestLogTailIsSentWithoutItsSecrets) {
  Write(File("old.log"), "old text\n");
  fs::last_write_time(File("old.log"), fs::file_time_type::clock::now() - std::chrono::hours(1));
  // A directory with a log's name, newer than old.log, must not be taken for the newest log.
  fs::create_directories(File("folder.log"));
  Write(File("vantorix.log"),
        "POST body {\"mobilePhone\":\"138\",\"token\":\"SECRET-ONE\",\"password\" : \"SECRET-TWO\"}\n"
        "renewed sessionId=SECRET-THREE; next\nheader token: SECRET-FOUR\nkeep tokenCount=5\n");
  Write(File("pending_crash.ini"), "exception=boom\n");
  Report();
  const Params report = Only();
  // Every field is searched, since log text could also reach the event through a field other than
  // crashLog.
  for (const auto& [key, value] : report)
    for (const char* secret : {"SECRET-ONE", "SECRET-TWO", "SECRET-THREE", "SECRET-FOUR"})
      EXPECT_EQ(value.find(secret), std::string::npos) << key << " holds " << secret;
  const std::string log = report.at("crashLog");
  // The value is replaced by its length: SECRET-ONE has 10 bytes and SECRET-THREE 12. Quotes and
  // the text after the value stay.
  EXPECT_NE(log.find("\"token\":\"<10 bytes>\""), std::string::npos) << log;
  EXPECT_NE(log.find("sessionId=<12 bytes>; next"), std::string::npos) << log;
  EXPECT_NE(log.find("keep tokenCount=5"), std::string::npos) << log;
  EXPECT_EQ(log.find("old text"), std::string::npos);
}

TEST(CrashTextTest, LongTextsKeepHeadAndTail) {
  // With the header the texts are 12288, 12289 and 20000 bytes: exactly at the limit, one over,
  // and far over.
  for (size_t size : {size_t{12288 - 11}, size_t{12289 - 11}, size_t{20000 - 11}}) {
    CrashRecord r;
    for (size_t i = 0; r.logTail.size() < size; ++i) r.logTail.push_back(static_cast<char>('a' + i % 26));
    const std::string whole = "[log_tail]\n" + r.logTail;  // 11 bytes of header
    const std::string text = crash_report::buildCrashText(r);
    if (whole.size() <= 12288) {
      EXPECT_EQ(text, whole);
      continue;
    }
    ASSERT_EQ(text.size(), 12288u);
    EXPECT_EQ(text.substr(0, 4096), whole.substr(0, 4096));
    EXPECT_EQ(text.substr(4096, 19), "\n...[truncated]...\n");
    // 4096 bytes of head, 19 of marker and 8173 of tail make 12288. At 12289 bytes the tail starts
    // at 4116, so 20 bytes give way to the 19 of the marker.
    EXPECT_EQ(text.substr(4115), whole.substr(whole.size() - 8173));
  }
}

TEST(CrashTextTest, ClassifiersAndHelpers) {
  // Fixed values, because a signature is saved as lastSignature and has to mean the same to a
  // later run.
  EXPECT_EQ(crash_report::signatureHash(""), "cbf29ce484222325");
  EXPECT_EQ(crash_report::signatureHash("a"), "af63dc4c8601ec8c");

  struct Version {
    const char* text;
    const char* version;
  } versions[] = {
      {"boot\nSDK VERSION: 2.3.1-beta (build 7)\n", "2.3.1-beta"},
      {"sdk version: beta\n", ""},
      {"sdk_version=10\n", ""},
      {"sdk version: beta\nsdkVersion='v3'\n", "v3"},
      {"sdk version = none sdk_version: 1_2\n", "1_2"},
  };
  // The name matches in any case, and quotes around the value are dropped. A refused candidate
  // such as "beta" or "none" doesn't end the search: a later mention in the same text can still
  // supply the version.
  for (const Version& v : versions) EXPECT_EQ(crash_report::findSdkVersion(v.text), v.version) << v.text;

  for (const char* stage : {"cef_initialize", "swruntime_initialize", "ui_resources_initialize"})
    EXPECT_EQ(crash_report::classifyLaunchPhase(stage), "INIT_FAILURE") << stage;
  // Everything outside the three initialisation stages, including an unknown or empty stage, falls
  // back to LAUNCH_FAILURE.
  for (const char* stage : {"process_start", "co_initialize", "ole_initialize", "log_initialize", "ui_thread_run",
                            "report_previous_crash", "login_window_create", "unknown", ""})
    EXPECT_EQ(crash_report::classifyLaunchPhase(stage), "LAUNCH_FAILURE") << stage;

  struct Type {
    const char* text;
    bool fromFile;
    const char* type;
  } types[] = {
      {"std::bad_alloc thrown; not responding", false, "OOM"},
      {"ACCESS VIOLATION then Application Not Responding", false, "ANR"},
      {"Segmentation fault", false, "Native Crash"},
      {"程序崩了", false, "Crash"},
      {"all quiet", true, "Crash"},
      {"all quiet", false, ""},
  };
  // Order decides when several kinds match: memory comes before not responding, which comes before
  // a native fault. Text with no match is a plain Crash if it came from a file, else no type at
  // all.
  for (const Type& t : types) EXPECT_EQ(crash_report::classifyCrashType(t.text, t.fromFile), t.type) << t.text;

  // The section header itself matches, so it is returned before the SIGSEGV line below it.
  EXPECT_EQ(crash_report::findKeywordLine("[exception]\nSIGSEGV at 0\n"), "[exception]");
  EXPECT_EQ(crash_report::findKeywordLine("one\ntwo\tWatchdog\r fired\nthree"), "two Watchdog  fired");
  std::string quiet = "a\tb\r\n" + std::string(600, 'q');
  // Without a keyword the whole text is used, control characters turned to spaces and cut at 512
  // bytes: 5 for "a b  " and 507 of the 600 q's.
  EXPECT_EQ(crash_report::findKeywordLine(quiet), "a b  " + std::string(507, 'q'));

  EXPECT_EQ(crash_report::adjustProductName("Windows 10 Pro", "22H2"), "Windows 11 Pro");
  EXPECT_EQ(crash_report::adjustProductName("Windows 10 Pro", ""), "Windows 10 Pro");
  const fs::path osRelease = fs::path(::testing::TempDir()) / "os-release-fixture";
  Write(osRelease, "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
  // The value comes from PRETTY_NAME, not from the NAME line above it, and loses its quotes. A
  // file that can't be read gives the fallback "Windows".
  EXPECT_EQ(crash_report::systemDescription(osRelease.string()), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(crash_report::systemDescription((osRelease.string() + "-missing")), "Windows");
  const std::string host = crash_report::deviceName();
  EXPECT_LE(host.size(), 15u);
  EXPECT_EQ(host.find('.'), std::string::npos);
}

}  // namespace
