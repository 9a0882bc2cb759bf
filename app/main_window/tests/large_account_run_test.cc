// The real program with an account of 20,000 phones, under a window manager
// on a virtual screen of its own, against the demo account's stand-in
// cloud: the demo account's 36 phones first in the card order, then phones
// without a node. While the list refreshes, the first card's click opens its
// phone window and scrolling brings the next cards to life.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>

#include "testing/fake_cloud/demo_cloud.h"
#include "testing/fake_cloud/demo_cloud_run.h"
#include "testing/program_runner/card_wall.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/sign_in_steps.h"
#include "testing/program_runner/skin_points.h"
#include "testing/streams/streams.h"

namespace {

using namespace std::chrono_literals;
using vxtest::DemoCloud;
using vxtest::FakeNode;
using vxtest::FakeService;
using vxtest::PixelRegion;
using vxtest::ProgramRunner;
using vxtest::WaitUntil;

const std::string kRoot = VX_SOURCE_DIR "/resources/";
constexpr char kListPath[] = "/vantorix/api/userEquipment/list";
// Generous: the machine may be loaded, and the account is large.
constexpr auto kLong = 120s;
constexpr int kPhones = 20000;

// The demo account's groups, then phones "云手机37" on without a node.
Json::Value LargeList() {
  Json::Value list = DemoCloud::PadList(FakeService::kDemoUserId);
  const Json::Value model = list[0]["userPads"][0];
  vxtest::AppendNumberedPhones(list, model, DemoCloud::kPhones + 1, kPhones);
  return list;
}

TEST(LargeAccountRun, ACardClickOpensItsWindowAndAScrollBringsTheNextCardsWhileTheListRefreshes) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  DemoCloud cloud;
  ASSERT_TRUE(cloud.Start());
  cloud.service().SetDemoPadList(LargeList());
  vxtest::OwnDisplay display;
  ASSERT_TRUE(display.Start(1920, 1080));
  ASSERT_TRUE(display.HasWindowManager());
  vxtest::UseDisplay use(display.name());
  ProgramRunner run(VX_PROGRAM_PATH);
  vxtest::PointAtDemoCloud(run, cloud);
  run.SetEnv("SDL_AUDIODRIVER", "dummy");
  ASSERT_TRUE(run.Start());
  const unsigned long main =
      vxtest::SignInToMainWindow(run, kRoot, FakeService::kDemoMobile, FakeService::kDemoPassword, false, kLong);
  ASSERT_NE(main, 0u) << run.ReadLog();

  // Phone 1's card is the first, live.
  vxtest::SkinRect tiles;
  ASSERT_TRUE(vxtest::ControlRect(kRoot, "vexa/main_form.xml", "tabbox_result", &tiles));
  const PixelRegion first = vxtest::CardRowPictures(tiles, 0).front();
  int seen = -1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        seen = streams::ReadPictureNumber(run.Pixels(main, first.left, first.top, first.width, first.height),
                                          first.width, first.height, 360, 640);
        return seen == 1;
      },
      kLong))
      << "the first card shows " << seen;
  // Phone 33 (supplier "5", portrait, with a node) lies rows below the
  // view: its card has not asked for a picture.
  FakeNode* below = cloud.node(33);
  ASSERT_NE(below, nullptr);
  ASSERT_EQ(below->StreamingConnections(), 0u);

  // The 30-s refresh starts: the list is asked for again.
  ASSERT_TRUE(cloud.service().WaitForRequests(2, kLong, kListPath));

  // A click on the first card opens phone 1's window.
  ASSERT_TRUE(run.Click(main, first.left + first.width / 2, first.top + first.height / 2));
  const unsigned long window = run.WaitForWindow("PadForm", kLong);
  ASSERT_NE(window, 0u) << run.ReadLog().substr(0, 20000);
  ASSERT_TRUE(run.CloseWindow(window));
  ASSERT_TRUE(run.WaitForWindowGone("PadForm", kLong));

  // Scrolling down the card area brings phone 33's card into view, and it
  // asks its node for its picture.
  const bool alive = WaitUntil(
      [&] {
        run.Wheel(main, first.left + first.width / 2, first.top + first.height / 2, 1);
        return WaitUntil([&] { return below->StreamingConnections() > 0; }, 2s);
      },
      kLong);
  EXPECT_TRUE(alive) << run.ReadLog().substr(0, 20000);

  run.Signal(SIGTERM);
  EXPECT_TRUE(run.WaitForExit(kLong));
}

}  // namespace
