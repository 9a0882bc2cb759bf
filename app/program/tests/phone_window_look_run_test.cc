// The phone window of the real program against the demo account's stand-in
// cloud, on a virtual screen of its own: its skin laid out with the real
// text metrics holds no overlapping controls and no text wider than its
// control, the key-mapping editor leaves the phone's picture at its size
// (the panel takes all the room the window grows by), and a new key is
// dragged over the picture by its letter.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/kit/hosts/gtk/cairo_render.h"
#include "testing/fake_cloud/demo_cloud.h"
#include "testing/fake_cloud/demo_cloud_run.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/signed_in_run.h"
#include "testing/program_runner/skin_points.h"
#include "testing/program_runner/window_layout.h"
#include "testing/streams/streams.h"

namespace {

using namespace std::chrono_literals;
using vxtest::DemoCloud;
using vxtest::ProgramRunner;
using vxtest::WaitUntil;

const std::string kRoot = VX_SOURCE_DIR "/resources/";
constexpr char kSkin[] = "vexa/control_form_01.xml";
constexpr auto kLong = 60s;
// The window's frame around the picture: the title row above, the button
// bar below, the tool strip (the editor's panel while it is open) right.
constexpr int kTitleRow = 40, kChrome = 80, kToolStrip = 42, kEditorPanel = 300;
// The side bar: the hide button, then 50-pixel tools in the layout file's
// order; the key-mapping editor ("keyboard") is the seventh.
constexpr int kToolTop = kTitleRow + 22, kToolHeight = 50, kKeyboardTool = 6;
// A new key: 42 x 42 with a white frame at the overlay's top-left corner,
// its letter in the middle.
constexpr int kKey = 42;

// A key's white frame: its left column, 42 high, all white.
bool KeyFrameAt(ProgramRunner& run, unsigned long window, int left, int top) {
  const std::vector<uint32_t> column = run.Pixels(window, left, top, 1, kKey);
  return !column.empty() &&
         std::all_of(column.begin(), column.end(), [](uint32_t p) { return p == 0xFFFFFF; });
}

TEST(PhoneWindowLookRun, TheKeyEditorKeepsThePicturesSizeAndANewKeyIsDraggedByItsLetter) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  vxtest::WindowLayout normal, editing;
  ASSERT_TRUE(vxtest::LayOut(kRoot, kSkin, {}, ui::PangoMeasureText, &normal));
  vxtest::WindowState editor;
  editor.shown = {"tabbox_extra", "box_mask"};
  editor.hidden = {"box_tool"};
  // The window grows by the panel: the skin's 362 less the 42-pixel strip, plus 300.
  editor.width = 362 - kToolStrip + kEditorPanel;
  editor.height = 648;
  ASSERT_TRUE(vxtest::LayOut(kRoot, kSkin, editor, ui::PangoMeasureText, &editing));
  for (const auto* layout : {&normal, &editing}) {
    EXPECT_EQ(vxtest::Overlaps(*layout), std::vector<std::string>{});
    EXPECT_EQ(vxtest::OverflowingTexts(*layout), std::vector<std::string>{});
  }
  const vxtest::LaidOutControl* addKey = editing.Find("btn_add_onekey");
  const vxtest::LaidOutControl* panel = editing.Find("tabbox_extra");
  ASSERT_TRUE(addKey && panel);

  DemoCloud cloud;
  ASSERT_TRUE(cloud.Start());
  vxtest::SignedInRun program;
  ProgramRunner& run = program.run();
  vxtest::PointAtDemoCloud(run, cloud);
  ASSERT_TRUE(program.Start(kLong)) << run.Output() << run.ReadLog();
  const unsigned long window = program.OpenPhoneWindow(0, "PadForm", 1, kLong);
  ASSERT_NE(window, 0u) << run.ReadLog();
  int width = 0, height = 0;
  ASSERT_TRUE(run.Size(window, &width, &height));
  auto pictureShows = [&](int w, int h) {
    return streams::ReadPictureNumber(run.Pixels(window, 0, kTitleRow, w, h), w, h, 360, 640) == 1;
  };
  const int pictureWidth = width - kToolStrip, pictureHeight = height - kChrome;

  // The editor: the window grows by the panel, the picture keeps its size
  // (and shows the phone there, undistorted enough to read). A busy
  // desktop may pass through other sizes on the way.
  ASSERT_TRUE(run.Click(window, width - kToolStrip / 2, kToolTop + kToolHeight * kKeyboardTool + kToolHeight / 2));
  int editWidth = 0, editHeight = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        return run.Size(window, &editWidth, &editHeight) && editWidth == pictureWidth + kEditorPanel &&
               editHeight == pictureHeight + kChrome;
      },
      kLong))
      << "the editor's window is " << editWidth << "x" << editHeight << " around a " << pictureWidth << "x"
      << pictureHeight << " picture\n"
      << run.ReadLog();
  // The panel starts right after the picture's width (a narrower panel
  // would leave the picture stretched into the gap).
  constexpr uint32_t kPanelGround = 0x25272E;
  EXPECT_TRUE(WaitUntil(
      [&] {
        return run.Pixel(window, editWidth - kEditorPanel + 2, editHeight / 2) == kPanelGround &&
               run.Pixel(window, editWidth - kEditorPanel - 3, editHeight / 2) != kPanelGround;
      },
      kLong))
      << "the picture reaches into the editor's panel";
  EXPECT_TRUE(WaitUntil([&] { return pictureShows(editWidth - kEditorPanel, editHeight - kChrome); }, kLong))
      << run.ReadLog();

  // A new key, at the overlay's top-left corner; the panel lies at the
  // window's right edge, as wide as in the skin.
  const int panelLeft = editWidth - (panel->rect.right - panel->rect.left);
  const int addX = panelLeft + (addKey->rect.left + addKey->rect.right) / 2 - panel->rect.left;
  const int addY = (addKey->rect.top + addKey->rect.bottom) / 2;
  ASSERT_TRUE(run.Click(window, addX, addY));
  ASSERT_TRUE(WaitUntil([&] { return KeyFrameAt(run, window, 0, kTitleRow); }, kLong)) << run.ReadLog();

  // Pressed on its letter and dragged: it follows the mouse.
  const int letterX = kKey / 2, letterY = kTitleRow + kKey / 2;
  const int dx = 150, dy = 200;
  ASSERT_TRUE(run.Press(window, letterX, letterY));
  ASSERT_TRUE(run.MoveTo(window, letterX + dx / 2, letterY + dy / 2));
  ASSERT_TRUE(run.MoveTo(window, letterX + dx, letterY + dy));
  ASSERT_TRUE(run.Release());
  EXPECT_TRUE(WaitUntil([&] { return KeyFrameAt(run, window, dx, kTitleRow + dy); }, kLong))
      << "the key did not follow its letter";
  EXPECT_FALSE(KeyFrameAt(run, window, 0, kTitleRow));

  ASSERT_TRUE(program.End(kLong)) << run.ReadLog();
}

}  // namespace
