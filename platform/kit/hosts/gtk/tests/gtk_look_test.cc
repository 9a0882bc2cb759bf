// What skinned controls look like on a real X display (Xvfb): the state
// images and colours of buttons, options and check boxes as the mouse
// (xdotool) enters, presses, releases and leaves, the disabled image, and
// rounded corners. Skipped without a display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>
#include <string>

#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/ui/control.h"
#include "platform/kit/ui/global.h"
#include "platform/kit/ui/window.h"

namespace ui {
namespace {

using gtk_test::PumpUntil;
using gtk_test::ScreenPixel;

constexpr long kRootBlue = 0x2040C0;

class LookForm : public WindowImplBase {
 public:
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"gtk_look.xml"; }
  std::wstring GetWindowClassName() const override { return L"GtkLookForm"; }
  void OnFinalMessage(HWND) override {}  // the test owns the object
};

// Button with state images; option and check box with state colours; a
// control with rounded corners (ellipses 40 by 40, so a corner radius of 20)
// and a 2-pixel border.
const char kSkin[] = R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="400,300">
  <VBox name="root" bkcolor="#FF2040C0">
    <HBox height="80">
      <Button name="btn" width="120" height="40" normalimage="red.png" hotimage="green.png"
              pushedimage="blue.png" disabledimage="grey.png"/>
      <Option name="opt" width="80" height="40" normalcolor="#FF800000" hotcolor="#FF008000"
              pushedcolor="#FF000080"/>
      <CheckBox name="chk" width="80" height="40" normalcolor="#FF808000" hotcolor="#FF008080"
                pushedcolor="#FF800080"/>
    </HBox>
    <Control name="round" width="100" height="60" bkcolor="#FFFF0000" bordersize="2"
             bordercolor="#FF00FF00" borderround="40,40"/>
  </VBox>
</Window>
)";

class GtkLookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_test::HostAvailable()) GTEST_SKIP() << "no display";
    root_ = gtk_test::MakeTempDir();
    ASSERT_FALSE(root_.empty());
    std::string theme = root_ + "/themes/default";
    ASSERT_EQ(g_mkdir_with_parents((theme + "/vexa").c_str(), 0700), 0);
    ASSERT_EQ(g_mkdir_with_parents((root_ + "/lang/zh_CN").c_str(), 0700), 0);
    std::ofstream(theme + "/vexa/gtk_look.xml") << kSkin;
    std::ofstream(root_ + "/lang/zh_CN/strings.ini") << "\n";
    ASSERT_TRUE(gtk_test::WriteSolidPng(theme + "/red.png", 8, 8, 0xFF0000));
    ASSERT_TRUE(gtk_test::WriteSolidPng(theme + "/green.png", 8, 8, 0x00C800));
    ASSERT_TRUE(gtk_test::WriteSolidPng(theme + "/blue.png", 8, 8, 0x0000FF));
    ASSERT_TRUE(gtk_test::WriteSolidPng(theme + "/grey.png", 8, 8, 0x808080));
    ASSERT_TRUE(GlobalManager::Startup(Utf8ToWide(root_ + "/"), nullptr, false));
  }
  void TearDown() override {
    if (GlobalManager::IsStarted()) GlobalManager::Shutdown();
    if (!root_.empty()) gtk_test::Run({"/bin/rm", "-rf", root_});
  }

  // Opens the form at (x, y) on the screen (each test at a place of its
  // own) and waits until it is painted.
  void Open(LookForm& form, int x, int y) {
    // The mouse away from the window (without --sync: it may be there already).
    ASSERT_TRUE(gtk_test::Run({"/usr/bin/xdotool", "mousemove", "1500", "900"}));
    ASSERT_NE(form.Create(nullptr, L"GtkLookForm", WS_POPUP, 0, false), nullptr);
    form.SetPos(UiRect(x, y, x + 400, y + 300), false, SWP_NOZORDER);
    form.ShowWindow(true, true);
    ASSERT_TRUE(PumpUntil([&] { return ScreenPixel(x + 390, y + 290) == kRootBlue; }));
  }

  // Waits until the pixel shows the colour; the last colour seen otherwise.
  static long WaitFor(int x, int y, long rgb) {
    long seen = -1;
    PumpUntil([&] { return (seen = ScreenPixel(x, y)) == rgb; });
    return seen;
  }

  static bool Mouse(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return gtk_test::Run(argv);
  }

  std::string root_;
};

TEST_F(GtkLookTest, StatesShowAsTheMouseEntersPressesAndLeaves) {
  struct {
    const char* name;
    int x, y;  // inside the control, window coordinates
    long normal, hot, pushed;
  } controls[] = {
      {"btn", 60, 20, 0xFF0000, 0x00C800, 0x0000FF},
      {"opt", 160, 20, 0x800000, 0x008000, 0x000080},
      {"chk", 240, 20, 0x808000, 0x008080, 0x800080},
  };
  constexpr int kX = 150, kY = 120;
  gtk_test::RunOnUiThread([&] {
    LookForm form;
    Open(form, kX, kY);
    for (const auto& c : controls) {
      SCOPED_TRACE(c.name);
      const int x = kX + c.x, y = kY + c.y;
      const std::string sx = std::to_string(x), sy = std::to_string(y);
      EXPECT_EQ(WaitFor(x, y, c.normal), c.normal);
      ASSERT_TRUE(Mouse({"mousemove", "--sync", sx, sy}));
      EXPECT_EQ(WaitFor(x, y, c.hot), c.hot);
      ASSERT_TRUE(Mouse({"mousedown", "1"}));
      EXPECT_EQ(WaitFor(x, y, c.pushed), c.pushed);
      ASSERT_TRUE(Mouse({"mouseup", "1"}));
      EXPECT_EQ(WaitFor(x, y, c.hot), c.hot);  // released over it: still hovered
      ASSERT_TRUE(Mouse({"mousemove", "--sync", "1500", "900"}));
      EXPECT_EQ(WaitFor(x, y, c.normal), c.normal);
    }
    form.FindControl(L"btn")->SetEnabled(false);
    EXPECT_EQ(WaitFor(kX + 60, kY + 20, 0x808080), 0x808080);
    form.FindControl(L"btn")->SetEnabled(true);
    EXPECT_EQ(WaitFor(kX + 60, kY + 20, 0xFF0000), 0xFF0000);
    form.DestroyWindow();
  });
}

TEST_F(GtkLookTest, RoundedCornersAreDrawnRound) {
  constexpr int kX = 700, kY = 300;
  gtk_test::RunOnUiThread([&] {
    LookForm form;
    Open(form, kX, kY);
    const int left = kX, top = kY + 80;  // the rounded control's corner on the screen
    EXPECT_EQ(WaitFor(left + 50, top + 30, 0xFF0000), 0xFF0000);  // the middle
    EXPECT_EQ(ScreenPixel(left + 50, top + 1), 0x00FF00);          // the border along the top
    EXPECT_EQ(ScreenPixel(left + 1, top + 30), 0x00FF00);          // and down the left side
    // Outside the curve the parent's colour stays, at all four corners.
    EXPECT_EQ(ScreenPixel(left + 1, top + 1), kRootBlue);
    EXPECT_EQ(ScreenPixel(left + 3, top + 3), kRootBlue);
    EXPECT_EQ(ScreenPixel(left + 98, top + 1), kRootBlue);
    EXPECT_EQ(ScreenPixel(left + 1, top + 58), kRootBlue);
    EXPECT_EQ(ScreenPixel(left + 98, top + 58), kRootBlue);
    // Inside the curve: the background (the border runs 2 pixels wide
    // along it, 20 pixels from the corner's centre at (20, 20)).
    EXPECT_EQ(ScreenPixel(left + 10, top + 10), 0xFF0000);
    form.DestroyWindow();
  });
}

}  // namespace
}  // namespace ui
