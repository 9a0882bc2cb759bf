// The real program with an account of 20,000 phones, under a window manager
// on a virtual screen of its own, against the demo account's stand-in
// cloud: the demo account's 36 phones first in the card order, then phones
// without a node. While the list refreshes, the first card's click opens its
// phone window and scrolling brings the next cards to life.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "testing/fake_cloud/demo_cloud.h"
#include "testing/fake_cloud/demo_cloud_run.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/signed_in_run.h"
#include "testing/streams/streams.h"

namespace {

using namespace std::chrono_literals;
using vxtest::DemoCloud;
using vxtest::FakeNode;
using vxtest::FakeService;
using vxtest::PixelRegion;
using vxtest::ProgramRunner;
using vxtest::WaitUntil;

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
  vxtest::SignedInRun program;
  ProgramRunner& run = program.run();
  vxtest::PointAtDemoCloud(run, cloud);
  ASSERT_TRUE(program.Start(kLong)) << run.ReadLog();
  ASSERT_TRUE(program.display().HasWindowManager());
  const unsigned long main = program.main();

  // Phone 1's card is the first, live.
  const PixelRegion first = program.cards().front();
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
  const unsigned long window = vxtest::OpenFromCard(run, main, first, "PadForm", kLong);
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

  EXPECT_TRUE(program.End(kLong));
}

}  // namespace
