// The phone windows of the real program as a player meets them, against
// the demo account's stand-in cloud on a 1920 x 1080 screen of its own with
// a window manager: a maximised window shows its phone's live picture in
// the centred picture box and is given back at its size when restored, and
// the delay indicator stops showing a live delay while the phone's node is
// down. Both supplier types: phone 1 (supplier "5", "PadForm") and phone 23
// (supplier "1", "PadFormBD"), the only two phones of the account here.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "testing/fake_cloud/demo_cloud.h"
#include "testing/fake_cloud/demo_cloud_run.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/signed_in_run.h"
#include "testing/program_runner/skin_points.h"
#include "testing/streams/streams.h"

namespace {

using namespace std::chrono_literals;
using vxtest::DemoCloud;
using vxtest::FakeNode;
using vxtest::FakeService;
using vxtest::ProgramRunner;
using vxtest::WaitUntil;

const std::string kRoot = VX_SOURCE_DIR "/resources/";
constexpr auto kLong = 60s;
constexpr int kScreenWidth = 1920, kScreenHeight = 1080;
// Both windows: the title row (40) above the picture, a bar (40) below it,
// the tool strip (42) on its right.
constexpr int kTitleRow = 40, kChrome = 80, kToolStrip = 42;
// The pictures the nodes send (portrait).
constexpr int kPictureWidth = 360, kPictureHeight = 640;

struct Phone {
  int number;
  const char* role;  // the window's class
  const char* skin;
};
const Phone kPhones[] = {{1, "PadForm", "vexa/control_form_01.xml"}, {23, "PadFormBD", "vexa/control_form.xml"}};

// The demo list with only phones 1 and 23: their cards are the first two.
Json::Value TwoPhones() {
  Json::Value groups = DemoCloud::PadList(FakeService::kDemoUserId);
  for (Json::Value& group : groups) {
    Json::Value kept(Json::arrayValue);
    for (const Json::Value& pad : group["userPads"]) {
      const std::string code = pad["padCode"].asString();
      if (code == DemoCloud::PhoneByNumber(1).padCode || code == DemoCloud::PhoneByNumber(23).padCode)
        kept.append(pad);
    }
    group["groupPadCount"] = static_cast<int>(kept.size());
    group["userPads"] = kept;
  }
  return groups;
}

bool Black(uint32_t rgb) { return (rgb & 0xFFFFFF) == 0; }

class PhoneWindowPlayRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    ASSERT_TRUE(cloud_.Start());
    cloud_.service().SetDemoPadList(TwoPhones());
    vxtest::PointAtDemoCloud(*run_, cloud_);
    ASSERT_TRUE(program_.Start(kLong)) << run_->Output() << run_->ReadLog();
    ASSERT_TRUE(program_.display().HasWindowManager());
    ASSERT_GE(program_.cards().size(), 2u);
  }
  void TearDown() override { EXPECT_TRUE(program_.End(kLong)) << run_->ReadLog(); }

  // The number a rectangle of a window shows as a whole picture (-1 none).
  int NumberIn(unsigned long window, int left, int top, int width, int height) {
    return streams::ReadPictureNumber(run_->Pixels(window, left, top, width, height), width, height, kPictureWidth,
                                      kPictureHeight);
  }

  // Opens the phone's window from its card (the n-th of the row) once the
  // card plays; the window (and its size) once its picture shows the
  // phone's number at its normal size.
  unsigned long OpenWindow(size_t card, const Phone& phone, int* width, int* height) {
    const unsigned long window = program_.OpenPhoneWindow(card, phone.role, phone.number, kLong);
    if (window == 0 || !run_->Size(window, width, height)) {
      ADD_FAILURE() << "no " << phone.role << " showing " << phone.number << " from card " << card << "\n"
                    << run_->ReadLog();
      return 0;
    }
    return window;
  }

  DemoCloud cloud_;
  vxtest::SignedInRun program_;
  ProgramRunner* run_ = &program_.run();
};

// Maximised by the title row's button, a window fills the screen; its
// picture box (as high as the screen less the title row and the bar, 9:16
// wide, centred left of the tool strip) shows the phone's
// moving picture, with black beside it. Restored by the other button, the
// window is back at its size with the picture in it. Three rounds each, in
// quick succession.
TEST_F(PhoneWindowPlayRun, AMaximisedWindowShowsTheLivePictureInItsBoxAndRestores) {
  // The maximised picture box, worked out for a 1920 x 1080 work area:
  // height 1080 - 80 = 1000, width trunc(1000 x 0.5625) = 562, left
  // (1920 - 42 - 562) / 2 = 658, top 40.
  constexpr int kBoxLeft = 658, kBoxTop = 40, kBoxWidth = 562, kBoxHeight = 1000;
  for (size_t i = 0; i < std::size(kPhones); ++i) {
    const Phone& phone = kPhones[i];
    SCOPED_TRACE(phone.role);
    int normalWidth = 0, normalHeight = 0;
    const unsigned long window = OpenWindow(i, phone, &normalWidth, &normalHeight);
    ASSERT_NE(window, 0u);
    int maxX = 0, maxY = 0;
    ASSERT_TRUE(vxtest::ControlCentre(kRoot, phone.skin, "btn_max", &maxX, &maxY));
    // Maximised, the title row is as wide as the screen and the restore
    // button takes the hidden maximise button's place, as far from the
    // right edge.
    const int restoreX = kScreenWidth - (normalWidth - maxX);

    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      ASSERT_TRUE(run_->Click(window, maxX, maxY));
      int w = 0, h = 0;
      ASSERT_TRUE(WaitUntil([&] { return run_->Size(window, &w, &h) && w == kScreenWidth && h == kScreenHeight; },
                            kLong))
          << w << "x" << h << "\n"
          << run_->ReadLog();
      std::vector<uint32_t> first;
      EXPECT_TRUE(WaitUntil(
          [&] {
            first = run_->Pixels(window, kBoxLeft, kBoxTop, kBoxWidth, kBoxHeight);
            return streams::ReadPictureNumber(first, kBoxWidth, kBoxHeight, kPictureWidth, kPictureHeight) ==
                   phone.number;
          },
          kLong))
          << "the maximised picture box shows no " << phone.number << "\n" << run_->ReadLog();
      // It moves, and fills the box: its edge columns show picture, the
      // columns beside the box are black.
      EXPECT_TRUE(WaitUntil(
          [&] { return run_->Pixels(window, kBoxLeft, kBoxTop, kBoxWidth, kBoxHeight) != first; }, kLong));
      for (int y : {kBoxTop + 10, kBoxTop + kBoxHeight / 2, kBoxTop + kBoxHeight - 10}) {
        EXPECT_FALSE(Black(run_->Pixel(window, kBoxLeft + 1, y))) << y;
        EXPECT_FALSE(Black(run_->Pixel(window, kBoxLeft + kBoxWidth - 2, y))) << y;
        EXPECT_TRUE(Black(run_->Pixel(window, kBoxLeft - 4, y))) << y;
        EXPECT_TRUE(Black(run_->Pixel(window, kBoxLeft + kBoxWidth + 3, y))) << y;
      }

      ASSERT_TRUE(run_->Click(window, restoreX, maxY));
      ASSERT_TRUE(WaitUntil([&] { return run_->Size(window, &w, &h) && w == normalWidth && h == normalHeight; },
                            kLong))
          << w << "x" << h << "\n"
          << run_->ReadLog();
      EXPECT_TRUE(WaitUntil(
          [&] {
            return NumberIn(window, 0, kTitleRow, normalWidth - kToolStrip, normalHeight - kChrome) == phone.number;
          },
          kLong))
          << "the restored window shows no " << phone.number << "\n" << run_->ReadLog();
    }
    ASSERT_TRUE(run_->CloseWindow(window));
    ASSERT_TRUE(run_->WaitForWindowGone(phone.role, kLong));
  }
}

// The delay indicator's colours in the window's bar (the supplier-"5"
// window's bar below the picture, the supplier-"1" window's title row):
// pixels of the green state (its dot and its text) and of the red one.
struct DelayColours {
  int green = 0, red = 0;
};
DelayColours DelayColoursIn(const std::vector<uint32_t>& pixels) {
  DelayColours c;
  for (uint32_t p : pixels) {
    const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    if (g > 150 && r < 110 && b < 150) ++c.green;
    if (r > 200 && g < 120 && b < 120) ++c.red;
  }
  return c;
}

// The phone's node goes away (every connection dropped, no new one taken):
// within 5 s the delay indicator no longer shows a live (green) delay but
// the red state; once the node takes connections again, the session comes
// back and the indicator is green again.
TEST_F(PhoneWindowPlayRun, TheDelayIndicatorLeavesGreenWhileTheNodeIsDown) {
  struct Node {
    std::function<void()> stop, start;
  };
  FakeNode* node = cloud_.node(1);
  ASSERT_NE(node, nullptr);
  vxtest::SwNode& swNode = cloud_.sw_node();
  const Node nodes[] = {
      {[node] {
         node->SetAcceptConnections(false);
         for (const auto& connection : node->server().Connections())
           if (connection->IsOpen()) connection->Close(1000);
       },
       [node] { node->SetAcceptConnections(true); }},
      {[&swNode] {
         swNode.SetAcceptConnections(false);
         for (int connection : swNode.LoggedIn())
           if (swNode.IsOpen(connection)) swNode.Drop(connection);
       },
       [&swNode] { swNode.SetAcceptConnections(true); }},
  };
  for (size_t i = 0; i < std::size(kPhones); ++i) {
    const Phone& phone = kPhones[i];
    SCOPED_TRACE(phone.role);
    int w = 0, h = 0;
    const unsigned long window = OpenWindow(i, phone, &w, &h);
    ASSERT_NE(window, 0u);
    const int barTop = i == 0 ? h - (kChrome - kTitleRow) : 0;
    auto colours = [&] { return DelayColoursIn(run_->Pixels(window, 0, barTop, w - kToolStrip, kTitleRow)); };
    ASSERT_TRUE(WaitUntil([&] { return colours().green > 0; }, kLong)) << "no live delay shown";

    nodes[i].stop();
    EXPECT_TRUE(WaitUntil(
        [&] {
          const DelayColours c = colours();
          return c.green == 0 && c.red > 0;
        },
        5s))
        << "the indicator stays green with the node down\n"
        << run_->ReadLog();

    nodes[i].start();
    EXPECT_TRUE(WaitUntil([&] { return colours().green > 0; }, kLong))
        << "the indicator stays red with the node back\n"
        << run_->ReadLog();
    // The supplier-"1" window, last, keeps the box that says its stream was
    // lost; the program ends with it.
    if (i + 1 < std::size(kPhones)) {
      ASSERT_TRUE(run_->CloseWindow(window));
      ASSERT_TRUE(run_->WaitForWindowGone(phone.role, kLong));
    }
  }
}

}  // namespace
