// The real program's embedded browser on the display against the loopback
// service: after sign-in the main window's cloud-space view loads the
// service's page over HTTPS signed by the configured extra authority, the
// page's script runs and reports back, and closing the program ends the UI
// loop only after every browser has gone, as the lifecycle lines show.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "testing/fake_service/fake_service.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/sign_in_steps.h"
#include "testing/program_runner/skin_points.h"

namespace {

using namespace std::chrono_literals;
using vxtest::FakeService;
using vxtest::ProgramRunner;

const std::string kRoot = VX_SOURCE_DIR "/resources/";

std::vector<std::string> LifecycleLines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find("CEF lifecycle ");
    if (at != std::string::npos) out.push_back(line.substr(at));
  }
  return out;
}

TEST(WebPagesRun, TheMainWindowShowsTheServicePageAndTheLoopEndsAfterItsBrowsers) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  FakeService service;
  ASSERT_TRUE(service.Start());

  ProgramRunner run(VX_PROGRAM_PATH);
  run.SetEnv("VANTORIX_API_URL", service.BaseUrl());
  run.SetEnv("VANTORIX_H5_URL", service.BaseUrl());
  run.SetEnv("VANTORIX_CA_FILE", service.ca_file());
  ASSERT_TRUE(run.Start());
  unsigned long login = run.WaitForWindow("LoginForm", 30s);
  ASSERT_NE(login, 0u) << run.Output();
  ASSERT_TRUE(vxtest::SignInWithPassword(run, login, kRoot, FakeService::kDemoMobile, FakeService::kDemoPassword,
                                         false));
  unsigned long main = run.WaitForWindow("MainForm", 30s);
  ASSERT_NE(main, 0u) << run.ReadLog();

  // The page came over verified TLS and its script ran in the browser.
  ASSERT_TRUE(service.WaitForRequests(1, 30s, FakeService::kPageReportPath)) << run.ReadLog();
  bool cloudPage = false;
  for (const auto& r : service.Requests()) {
    if (r.path == FakeService::kNavigationPagePath && r.query == "parameterUrl=cloudSpace/index&parameter=")
      cloudPage = true;
  }
  EXPECT_TRUE(cloudPage);
  Json::Value report;
  for (const auto& r : service.Requests()) {
    if (r.path != FakeService::kPageReportPath) continue;
    std::istringstream body(r.body);
    Json::CharReaderBuilder builder;
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(builder, body, &report, &errors)) << r.body;
  }
  EXPECT_EQ(report["page"].asString(), "cloudSpace/index");
  EXPECT_EQ(report["function"].asString(), "getToken");
  // At the first try: the extra authority's trust was in place before the
  // load, so no load failed on the certificate and none was repeated.
  const std::string log = run.ReadLog();
  EXPECT_EQ(log.find("page refused"), std::string::npos) << log;
  EXPECT_EQ(log.find("the page's certificate is of the extra authority"), std::string::npos) << log;

  // "退出程序" in the close box ends the program.
  ASSERT_TRUE(vxtest::ExitThroughCloseBox(run, main, kRoot)) << run.ReadLog();
  ASSERT_TRUE(run.WaitForExit(20s)) << run.ReadLog();
  EXPECT_EQ(run.ExitCode(), 0);

  // Every browser made was counted down before the loop's quit was posted,
  // which came once, after the request.
  std::vector<std::string> lines = LifecycleLines(run.ReadLog());
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  int increments = 0, decrements = 0, requested = -1, posted = -1, lastDecrementAfterZero = -1;
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    const std::string& l = lines[i];
    if (l.rfind("CEF lifecycle browser count increment ", 0) == 0) ++increments;
    if (l.rfind("CEF lifecycle browser count decrement ", 0) == 0) {
      ++decrements;
      if (l.find(" after=0 ") != std::string::npos) lastDecrementAfterZero = i;
    }
    if (l.rfind("CEF lifecycle quit requested ", 0) == 0 && requested < 0) requested = i;
    if (l == "CEF lifecycle WM_QUIT posted") {
      EXPECT_EQ(posted, -1) << all;
      posted = i;
    }
  }
  EXPECT_GE(increments, 1) << all;
  EXPECT_EQ(decrements, increments) << all;
  ASSERT_GE(requested, 0) << all;
  ASSERT_GT(posted, requested) << all;
  EXPECT_GT(posted, lastDecrementAfterZero) << all;
  EXPECT_GE(lastDecrementAfterZero, 0) << all;
}

}  // namespace
