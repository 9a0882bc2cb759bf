// A crash of the real program is reported once by the next start.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>

#include <json/json.h>

#include "testing/fake_service/fake_service.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/signed_in_run.h"

namespace {

using namespace std::chrono_literals;
using vxtest::FakeService;
using vxtest::ProgramRunner;

class CrashReportRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    ASSERT_TRUE(service.Start());
  }
  void Point(ProgramRunner& run) {
    vxtest::PointAtService(run, service);
    run.SetEnv("VANTORIX_ANALYTICS_URL", service.Url(FakeService::kAnalyticsPath));
  }
  // Starts a run, waits for its sign-in window and the ready state.
  void StartToReady(ProgramRunner& run) {
    // The addresses travel in the environment, which a process receives when it starts, so they
    // are set before Start.
    Point(run);
    ASSERT_TRUE(run.Start());
    ASSERT_NE(run.WaitForWindow("LoginForm", 30s), 0u) << run.Output();
    ASSERT_TRUE(run.WaitForLaunchStatus("ready", 10s)) << run.Output();
  }
  // Exit code 0 after SIGTERM means the program caught the signal and shut down by itself, rather
  // than being killed by it.
  void CloseNormally(ProgramRunner& run) {
    ASSERT_TRUE(run.Signal(SIGTERM));
    ASSERT_TRUE(run.WaitForExit(15s)) << run.Output();
    EXPECT_EQ(run.ExitCode(), 0) << run.Output();
  }
  FakeService service;
};

TEST_F(CrashReportRun, ACrashIsReportedOnceByTheNextStart) {
  ProgramRunner first(VX_PROGRAM_PATH);
  StartToReady(first);
  ASSERT_TRUE(first.Signal(SIGSEGV));
  ASSERT_TRUE(first.WaitForExit(15s));
  // The process must die of the signal itself; a handler that ended in a plain exit would fail
  // here.
  ASSERT_EQ(first.TermSignal(), SIGSEGV);
  const std::string pending = first.dataDir() + "logs/pending_crash.ini";
  ASSERT_TRUE(std::filesystem::exists(pending));

  ProgramRunner second(VX_PROGRAM_PATH);
  // Shared before the start, so that the second run finds the first one's pending file.
  second.ShareFoldersWith(first);
  StartToReady(second);
  ASSERT_TRUE(service.WaitForAnalytics(1, 15s));
  CloseNormally(second);
  // Read after the second run has exited, so a duplicate sent as late as its shutdown is counted
  // too.
  auto events = service.AnalyticsEvents();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.eventId, "ON_PC_CRASH");
  EXPECT_EQ(e.appId, "vtx-client-crash-log");
  EXPECT_EQ(e.params.at("crashFunctionPoint"), "UNKNOWN");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(e.params.at("crashLog").rfind("[exception]", 0), 0u) << e.params.at("crashLog");
  EXPECT_FALSE(e.params.at("crashType").empty());
  Json::Value content;
  Json::CharReaderBuilder builder;
  std::string errors;
  // The content parameter is itself JSON text inside the event, so it is parsed a second time
  // here.
  std::istringstream text(e.params.at("content"));
  ASSERT_TRUE(Json::parseFromStream(builder, text, &content, &errors)) << e.params.at("content");
  EXPECT_EQ(content["launchStage"].asString(), "ready");
  EXPECT_EQ(content["crashSource"].asString(), "pending_crash");
  EXPECT_FALSE(std::filesystem::exists(pending));

  // With the pending file gone, a further start has nothing to report and the totals stay at one.
  // Requests are counted besides events, so one that added no event would show as well.
  ProgramRunner third(VX_PROGRAM_PATH);
  third.ShareFoldersWith(first);
  StartToReady(third);
  CloseNormally(third);
  EXPECT_EQ(service.AnalyticsEvents().size(), 1u);
  EXPECT_EQ(service.RequestCount(FakeService::kAnalyticsPath), 1u);
  EXPECT_FALSE(std::filesystem::exists(pending));
}

}  // namespace
