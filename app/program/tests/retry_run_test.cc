// The real program against the stand-in cloud when things keep failing or
// take long: a supplier-"1" node that cannot be reached for a minute, a
// forced update that cannot proceed, and a slow answer to the status texts.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <json/json.h>

#include "testing/fake_cloud/demo_cloud.h"
#include "testing/fake_cloud/demo_cloud_run.h"
#include "testing/program_runner/card_wall.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/sign_in_steps.h"
#include "testing/program_runner/signed_in_run.h"
#include "testing/program_runner/skin_points.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vxtest::DemoCloud;
using vxtest::FakeService;
using vxtest::ProgramRunner;
using vxtest::WaitUntil;

const std::string kRoot = VX_SOURCE_DIR "/resources/";
constexpr auto kLong = 60s;
constexpr char kTokenPath[] = "/vexacloud/api/pcPadManage/getSingleToken";

class RetryRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    ASSERT_TRUE(screen_.Start());
  }
  std::unique_ptr<ProgramRunner> NewRun() {
    auto run = std::make_unique<ProgramRunner>(VX_PROGRAM_PATH);
    vxtest::PointAtDemoCloud(*run, cloud_);
    run->SetEnv("SDL_AUDIODRIVER", "dummy");
    return run;
  }
  void Quit(ProgramRunner& run) {
    ASSERT_TRUE(run.Signal(SIGTERM));
    ASSERT_TRUE(run.WaitForExit(kLong)) << run.ReadLog();
    EXPECT_EQ(run.ExitCode(), 0) << "signal " << run.TermSignal();
  }

  DemoCloud cloud_;
  vxtest::OwnScreen screen_;
};

// Only the supplier-"1" phones: the first card is phone 23, the second 24.
Json::Value SupplierOnePhones() {
  Json::Value groups = DemoCloud::PadList(FakeService::kDemoUserId);
  for (Json::Value& group : groups) {
    Json::Value kept(Json::arrayValue);
    for (const Json::Value& pad : group["userPads"])
      if (pad["supplierType"].asString() == "1") kept.append(pad);
    group["groupPadCount"] = static_cast<int>(kept.size());
    group["userPads"] = kept;
  }
  return groups;
}

// The program signed in on the supplier-"1" phones of the demo account,
// with both previews playing; the main window, or 0 (with a failure).
unsigned long SignInWithPreviewsPlaying(DemoCloud& cloud, ProgramRunner& run) {
  cloud.service().SetDemoPadList(SupplierOnePhones());
  const unsigned long main = vxtest::StartSignedIn(run, kRoot, kLong);
  EXPECT_NE(main, 0u) << run.Output() << run.ReadLog();
  if (main == 0) return 0;
  const bool playing = WaitUntil([&] { return cloud.sw_node().LoggedIn().size() >= 2; }, kLong);
  EXPECT_TRUE(playing) << run.ReadLog();
  return playing ? main : 0;
}

// The node goes: every connection drops, and no new one is taken.
void TakeNodeDown(vxtest::SwNode& node) {
  node.SetAcceptConnections(false);
  for (int connection : node.LoggedIn())
    if (node.IsOpen(connection)) node.Drop(connection);
}

// A phone window open on phone 23 and the card of phone 24 beside it, when
// their node stops taking connections for a minute: the window shows one
// box, and neither phone asks for a new session more than 15 times.
TEST_F(RetryRun, ASupplierOneNodeDownForAMinuteGivesOneBoxAndFewTokenRequests) {
  ASSERT_TRUE(cloud_.Start());
  vxtest::SwNode& node = cloud_.sw_node();
  auto run = NewRun();
  const unsigned long main = SignInWithPreviewsPlaying(cloud_, *run);
  ASSERT_NE(main, 0u);
  const std::vector<vxtest::PixelRegion> row = vxtest::FirstCardRow(kRoot);
  ASSERT_FALSE(row.empty());
  const vxtest::PixelRegion card = row.front();
  const size_t before = node.LoggedIn().size();
  ASSERT_NE(vxtest::OpenFromCard(*run, main, card, "PadFormBD", kLong), 0u) << run->ReadLog();
  // The window's own stream plays.
  ASSERT_TRUE(WaitUntil([&] { return node.LoggedIn().size() > before; }, kLong)) << run->ReadLog();
  ASSERT_EQ(run->CountWindows("MsgBox"), 0u);

  TakeNodeDown(node);
  cloud_.service().ClearRequests();
  const auto down = Clock::now();
  size_t mostBoxes = 0;
  while (Clock::now() - down < 60s) {
    mostBoxes = std::max(mostBoxes, run->CountWindows("MsgBox"));
    ASSERT_TRUE(run->Running()) << run->ReadLog();
    std::this_thread::sleep_for(250ms);
  }
  std::map<std::string, int> asked;
  for (const auto& r : cloud_.service().Requests()) {
    if (r.path != kTokenPath) continue;
    for (const char* pad : {"BD10023", "BD10024"})
      if (r.body.find(pad) != std::string::npos) ++asked[pad];
  }
  EXPECT_EQ(mostBoxes, 1u) << run->ReadLog();
  EXPECT_EQ(run->CountWindows("MsgBox"), 1u);
  // Each lost stream asked for its session again, and not without bound.
  for (const char* pad : {"BD10023", "BD10024"}) {
    EXPECT_GE(asked[pad], 1) << pad;
    EXPECT_LE(asked[pad], 15) << pad;
  }
  node.SetAcceptConnections(true);
  Quit(*run);
}

// The card wall alone when the supplier-"1" node stops taking connections
// for five minutes: once the back-off has grown (after the first minute)
// no phone asks for a new session more than twice in a minute, although
// the wall resends the cards' state meanwhile (the 30 s list refresh).
TEST_F(RetryRun, ASupplierOneNodeDownCostsAtMostTwoTokenRequestsPerPhoneAMinute) {
  ASSERT_TRUE(cloud_.Start());
  vxtest::SwNode& node = cloud_.sw_node();
  auto run = NewRun();
  ASSERT_NE(SignInWithPreviewsPlaying(cloud_, *run), 0u);

  TakeNodeDown(node);
  cloud_.service().ClearRequests();
  const auto down = Clock::now();
  // When each phone asked, in seconds since the node went down.
  std::map<std::string, std::vector<double>> asked;
  size_t seen = 0;
  auto note = [&] {
    const auto requests = cloud_.service().Requests();
    const double at = std::chrono::duration<double>(Clock::now() - down).count();
    for (; seen < requests.size(); ++seen) {
      if (requests[seen].path != kTokenPath) continue;
      Json::Value body;
      Json::Reader reader;
      if (!reader.parse(requests[seen].body, body)) continue;
      for (const Json::Value& code : body["instanceCodeList"]) asked[code.asString()].push_back(at);
    }
  };
  while (Clock::now() - down < 300s) {
    note();
    ASSERT_TRUE(run->Running()) << run->ReadLog();
    std::this_thread::sleep_for(250ms);
  }
  note();
  ASSERT_GE(asked.size(), 2u) << "every lost preview asks for its session again";
  for (const auto& [pad, times] : asked) {
    std::string list;
    for (double t : times) list += std::to_string(static_cast<int>(t)) + " ";
    std::printf("%s asked for a session at (s): %s\n", pad.c_str(), list.c_str());
    for (int minute : {1, 2, 3, 4}) {
      const auto inMinute = std::count_if(times.begin(), times.end(),
                                          [&](double t) { return t >= 60.0 * minute && t < 60.0 * (minute + 1); });
      EXPECT_LE(inMinute, 2) << pad << " in minute " << minute + 1 << "; asked at (s): " << list;
    }
  }
  node.SetAcceptConnections(true);
  Quit(*run);
}

// A forced update whose record gives nothing to check its package against
// (no digest, no size): the window says why, and its button closes the
// program.
TEST_F(RetryRun, AForcedUpdateThatCannotProceedSaysWhyAndClosesTheProgram) {
  ASSERT_TRUE(cloud_.Start());
  Json::Value update(Json::objectValue);
  update["versionCode"] = 999999999;
  update["versionName"] = "9.9.9";
  update["forceUpdate"] = true;
  update["updateContent"] = "必须更新";
  update["downloadUrl"] = cloud_.service().Url("/files/update/vantorix.deb");
  cloud_.service().SetReply("/vantorix/api/pcVersion/pcCheckForceUpdateInfo", FakeService::Ok(update));
  auto run = NewRun();
  const unsigned long main = vxtest::StartSignedIn(*run, kRoot, kLong);
  ASSERT_NE(main, 0u) << run->Output() << run->ReadLog();
  const unsigned long window = run->WaitForWindow("UpgradeForm", kLong);
  ASSERT_NE(window, 0u) << run->ReadLog();
  EXPECT_NE(run->ReadLog().find("UpgradeForm: no download offered: 更新信息缺少安装包大小"), std::string::npos);
  int x = 0, y = 0;
  ASSERT_TRUE(vxtest::ControlCentre(kRoot, "vexa/upgrade_form.xml", "btn_cancel", &x, &y));
  // The button shows once the window has laid out; clicked until the
  // program goes.
  ASSERT_TRUE(WaitUntil(
      [&] {
        run->Click(window, x, y);
        return run->WaitForExit(2s);
      },
      kLong))
      << run->ReadLog();
  EXPECT_EQ(run->ExitCode(), 0) << "signal " << run->TermSignal();
  EXPECT_NE(run->ReadLog().find("the forced update cannot proceed; the user closes the program"), std::string::npos);
}

// A service that answers the status texts late (here: not before the test
// lets it, which is later than the 10 s of a slow service): the main window
// shows without waiting for it, and the texts apply when they land.
TEST_F(RetryRun, ASlowStatusTextReplyDoesNotHoldTheMainWindowBack) {
  ASSERT_TRUE(cloud_.Start());
  Json::Value texts(Json::arrayValue);
  Json::Value entry(Json::objectValue);
  entry["cvmStatus"] = 102;
  entry["copywriting"] = "维护中";
  texts.append(entry);
  cloud_.service().SetReply("/vantorix/api/cvmStatusConfig/list", FakeService::Ok(texts).Stall());
  auto run = NewRun();
  const unsigned long main = vxtest::StartSignedIn(*run, kRoot, kLong);
  ASSERT_NE(main, 0u) << run->Output() << run->ReadLog();
  // Shown while the request still waits for its answer.
  EXPECT_TRUE(cloud_.service().WaitForRequests(1, kLong, "/vantorix/api/cvmStatusConfig/list"));
  EXPECT_EQ(run->ReadLog().find("reqCvmStatusConfig texts applied"), std::string::npos);
  cloud_.service().ReleaseStalled();
  EXPECT_TRUE(WaitUntil([&] { return run->ReadLog().find("reqCvmStatusConfig texts applied") != std::string::npos; },
                        kLong));
  Quit(*run);
}

}  // namespace
