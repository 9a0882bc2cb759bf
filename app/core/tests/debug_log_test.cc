#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "app/core/debug_log.h"
#include "app/core/tests/test_home.h"

namespace {

std::string TodaysLogFile(const std::string& dir) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char name[64];
  strftime(name, sizeof(name), "vantorix-%Y-%m-%d.log", &tm);
  return dir + name;
}

TEST(DebugLog, LinesLandInTheDailyFileAtTheirLevel) {
  std::string dir = TestHome() + "logs_debug/";
  ASSERT_TRUE(InitDailyLog(dir));
  testing::internal::CaptureStderr();
  DebugLog<LogLevel::Debug>("PadControl::start2()-> sdk init nRet {}", 0);
  LogInfo("MainThread::Cleanup begin");
  LogWarn("瓦 {} {}", "中文", 1.5f);
  LogError("D3dRenderer::ResizeDevice {} {} {}", 1280, 720, true);
  LogWarn("literal {{braces}}");     // no arguments: the file keeps the pattern as it stands
  LogInfo("extra args {}", 1, 2, 3);  // extra arguments are dropped
  DebugLogRuntime<LogLevel::Info>(std::string("runtime {} {}"), 7);  // does not fit: fixed error line
  LogErrorInFile("PadControlBD::sendActiveKeyboard ret={}", -1);      // an error for the file alone
  std::string err = testing::internal::GetCapturedStderr();
  ShutdownDailyLog();

  // With the daily file open, the terminal gets warnings and errors only.
  EXPECT_EQ(err, "瓦 中文 1.5\nD3dRenderer::ResizeDevice 1280 720 true\nliteral {braces}\n"
                 "DebugLog: log pattern does not fit its arguments: runtime {} {}\n");

  std::string file = ReadWholeFile(TodaysLogFile(dir));
  for (const char* want : {"[vantorix] [debug] PadControl::start2()-> sdk init nRet 0\n",
                           "[vantorix] [info] MainThread::Cleanup begin\n", "[vantorix] [warning] 瓦 中文 1.5\n",
                           "[vantorix] [error] D3dRenderer::ResizeDevice 1280 720 true\n",
                           "[vantorix] [warning] literal {{braces}}\n", "[vantorix] [info] extra args 1\n",
                           "[vantorix] [error] DebugLog: log pattern does not fit its arguments: runtime {} {}\n",
                           "[vantorix] [error] PadControlBD::sendActiveKeyboard ret=-1\n"}) {
    EXPECT_NE(file.find(want), std::string::npos) << want << "\n--- file:\n" << file;
  }
  // Lines after the shutdown no longer reach the file; with no file every
  // level reaches the terminal.
  testing::internal::CaptureStderr();
  LogDebug("after shutdown {}", 1);
  LogInfo("after shutdown {}", 2);
  LogErrorInFile("after shutdown {}", 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "after shutdown 1\nafter shutdown 2\nafter shutdown 3\n");
  EXPECT_EQ(ReadWholeFile(TodaysLogFile(dir)).find("after shutdown"), std::string::npos);
}

TEST(DebugLog, AppendsToAnExistingDailyFile) {
  std::string dir = TestHome() + "logs_append/";
  ASSERT_TRUE(InitDailyLog(dir));
  SetDebugLogEcho(false);
  LogInfo("first run");
  ShutdownDailyLog();
  ASSERT_TRUE(InitDailyLog(dir));
  LogInfo("second run");
  ShutdownDailyLog();
  SetDebugLogEcho(true);
  std::string file = ReadWholeFile(TodaysLogFile(dir));
  EXPECT_NE(file.find("first run"), std::string::npos);
  EXPECT_NE(file.find("second run"), std::string::npos);
}

}  // namespace
