// Painting through the render seam, window timers, stacking order, the
// context-menu event and image sizes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/kit/ui/test_driver.h"

namespace {

namespace fs = std::filesystem;

// Paints windows and single controls into a recording context and compares the recorded operations
// as text, which checks order, rectangles and colours together. Other tests move the driver's
// clock to count timer messages, compare the stacking list, or read sizes from small image files.
// Tests with a window rely on the fixture's Startup for the skin root and do their work inside the
// driver's Run. After Close, pending work has to run before the effect is checked.
std::wstring SkinRoot() { return ui::Utf8ToWide((fs::path(VX_SOURCE_DIR) / "platform/kit/tests/skins").string()); }

class PaintForm : public ui::WindowImplBase {
 public:
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"paint_form.xml"; }
  std::wstring GetWindowClassName() const override { return L"PaintForm"; }
  // Keeps the timer id from wParam in order of arrival, then lets the base handle the message as
  // usual.
  LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg == WM_TIMER) timers.push_back(static_cast<int>(wParam));
    return ui::WindowImplBase::HandleMessage(msg, wParam, lParam);
  }
  std::vector<int> timers;
};

class KitPaintTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(driver.Startup(SkinRoot())); }
  // Uses EXPECT because an ASSERT cannot return from a function that yields a value.
  PaintForm* Open() {
    auto* form = new PaintForm();
    EXPECT_NE(form->Create(nullptr, L"PaintForm", WS_CAPTION, 0), nullptr);
    form->ShowWindow(true, true);
    return form;
  }
  ui::TestDriver driver;
};

// The button takes the top 20 units and the list the 40 below. Its rows are 30 high, so the second
// one spans 50 to 80 and is recorded at full size; the clip at 60 is what cuts it off. The list's
// clip nests inside the window's, hence two closing unclips.
TEST_F(KitPaintTest, TreePaintsInOrderClippedAndScrolled) {
  driver.Run([&] {
    PaintForm* form = Open();
    ui::RecordingRenderContext ctx;
    form->Paint(&ctx);
    EXPECT_EQ(ctx.ops, (std::vector<std::string>{
                           "fill 0,0,100,60 #FFFFFFFF",
                           "clip 0,0,100,60",
                           "image 0,0,100,20 main/btn.png",
                           "text 0,0,100,20 #FF112233 12 36 'OK'",
                           "rect 0,0,100,20 #FF000000 1",
                           "clip 0,20,100,60",
                           "fill 0,20,100,50 #FF00FF00",
                           "fill 0,50,100,80 #FF0000FF",
                           "unclip",
                           "unclip",
                       }));
    // Scrolled by 20: the rows move up by 20 in window coordinates.
    driver.FindAs<ui::ListBox>(form, "list")->SetScrollPosY(20);
    ui::RecordingRenderContext scrolled;
    form->Paint(&scrolled);
    // The first five operations belong to the window and the button, which do not scroll. The
    // list's clip stays in place while its rows move: 20 to 50 becomes 0 to 30.
    EXPECT_EQ(std::vector<std::string>(scrolled.ops.begin() + 5, scrolled.ops.end()),
              (std::vector<std::string>{"clip 0,20,100,60", "fill 0,0,100,30 #FF00FF00", "fill 0,30,100,60 #FF0000FF",
                                        "unclip", "unclip"}));
    // The hot state image shows while the mouse is over the button.
    driver.MouseMove(form, ui::UiPoint{50, 10});
    // A new context for each paint, since operations pile up in one and the fixed indexes would no
    // longer fit.
    ui::RecordingRenderContext hot;
    form->Paint(&hot);
    EXPECT_EQ(hot.ops[2], "image 0,0,100,20 main/btn_hot.png");
  });
}

// Rounded corners: the control's own painting is clipped to the rounded
// shape (the border is not) and the border follows it; "cx,cy" or one number.
TEST_F(KitPaintTest, RoundedCornersClipThePaintingAndRoundTheBorder) {
  driver.Run([&] {
    PaintForm* form = Open();
    ui::Control* btn = driver.Find(form, "btn");
    btn->SetAttribute(L"borderround", L"10,6");
    ui::RecordingRenderContext ctx;
    form->Paint(&ctx);
    // Skips the window's fill and clip. The border comes after the unclip, so the rounded clip
    // does not cut it.
    EXPECT_EQ(std::vector<std::string>(ctx.ops.begin() + 2, ctx.ops.begin() + 7),
              (std::vector<std::string>{"roundclip 0,0,100,20 10,6", "image 0,0,100,20 main/btn.png",
                                        "text 0,0,100,20 #FF112233 12 36 'OK'", "unclip",
                                        "roundrect 0,0,100,20 10,6 #FF000000 1"}));
    // A single number serves for both radii, so 8 is recorded as 8,8.
    btn->SetAttribute(L"borderround", L"8");
    ui::RecordingRenderContext single;
    form->Paint(&single);
    EXPECT_EQ(single.ops[2], "roundclip 0,0,100,20 8,8");
  });
}

// A check box's pictures, selected or not, go to their "dest" part of it.
TEST(KitPaintImages, CheckBoxPicturesGoToTheirDestInEitherState) {
  ui::CheckBoxBox box;
  box.SetAttribute(L"normalimage", L"file='off.png' dest='2,3,12,13'");
  box.SetAttribute(L"selectednormalimage", L"file='on.png' dest='4,5,14,15'");
  box.SetAttribute(L"selectedhotimage", L"on_hot.png");
  // The dest rectangles count from the box's corner at 10,20: 2,3,12,13 lands at 12,23,22,33, and
  // 4,5,14,15 at 14,25,24,35.
  box.SetPos(ui::UiRect(10, 20, 110, 60));
  ui::RecordingRenderContext off;
  box.PaintStatusImage(&off);
  box.Selected(true, false);
  ui::RecordingRenderContext on;
  box.PaintStatusImage(&on);
  // The box is still selected, so the hot state picks the selected hot picture.
  box.SetState(ui::kControlStateHot);
  ui::RecordingRenderContext hot;
  box.PaintStatusImage(&hot);
  EXPECT_EQ(off.ops, std::vector<std::string>{"image 12,23,22,33 file='off.png' dest='2,3,12,13'"});
  EXPECT_EQ(on.ops, std::vector<std::string>{"image 14,25,24,35 file='on.png' dest='4,5,14,15'"});
  EXPECT_EQ(hot.ops, std::vector<std::string>{"image 10,20,110,60 on_hot.png"});  // no dest: the whole box
}

TEST_F(KitPaintTest, ContextMenuEventOnRightClick) {
  driver.Run([&] {
    PaintForm* form = Open();
    int menus = 0;
    driver.Find(form, "btn")->AttachMenu([&](ui::EventArgs*) { ++menus; return true; });
    int row_menus = 0;
    // The row has a handler as well, so a count of zero shows that attaching one is not enough to
    // get the event.
    driver.Find(form, "r0")->AttachMenu([&](ui::EventArgs*) { ++row_menus; return true; });
    driver.RightClick(driver.Find(form, "btn"));
    driver.RightClick(driver.Find(form, "r0"));  // not asked for a context menu
    EXPECT_EQ(menus, 1);
    EXPECT_EQ(row_menus, 0);
  });
}

TEST_F(KitPaintTest, TimersRepeatUntilKilledOrTheWindowEnds) {
  driver.Run([&] {
    PaintForm* form = Open();
    ASSERT_TRUE(form->SetTimer(7, 100));
    // With a period of 100, 250 covers the ticks at 100 and 200; the third is not yet due.
    driver.AdvanceTime(250);
    EXPECT_EQ(form->timers, (std::vector<int>{7, 7}));
    form->KillTimer(7);
    driver.AdvanceTime(500);
    EXPECT_EQ(form->timers.size(), 2u);
    // This timer is left running on purpose across the close. The form must not be read after the
    // pending work has run.
    form->SetTimer(8, 50);
    form->Close();
    driver.RunPending();
    driver.AdvanceTime(500);  // the window is gone; nothing may reach it
  });
}

TEST_F(KitPaintTest, StackingOrderFollowsActivationAndTopmost) {
  driver.Run([&] {
    PaintForm* a = Open();
    PaintForm* b = Open();
    // The list runs from front to back, so the window opened last comes first.
    EXPECT_EQ(ui::Window::GetWindowsInZOrder(), (std::vector<ui::Window*>{b, a}));
    a->ActiveWindow();
    EXPECT_EQ(ui::Window::GetWindowsInZOrder(), (std::vector<ui::Window*>{a, b}));
    // Topmost lifts b above a, although a was the last one activated.
    b->SetTopmost(true);
    EXPECT_EQ(ui::Window::GetWindowsInZOrder(), (std::vector<ui::Window*>{b, a}));
    b->Close();
    driver.RunPending();
    EXPECT_EQ(ui::Window::GetWindowsInZOrder(), (std::vector<ui::Window*>{a}));
  });
}

// The bar is 200 wide and 10 high. Horizontally, 30 of 100 fills 60 units from the left edge, 10
// to 70; vertically, 50 fills the lower half, 25 to 30. A value of 0 records no second fill at
// all, not an empty one.
TEST(KitProgress, TheValueFillsItsPartWithTheForeColour) {
  struct Case {
    bool horizontal;
    double value;
    std::vector<std::string> ops;
  } cases[] = {
      {true, 30, {"fill 10,20,210,30 #FFE1E5EC", "fill 10,20,70,30 #FF2F6BFF"}},
      {true, 100, {"fill 10,20,210,30 #FFE1E5EC", "fill 10,20,210,30 #FF2F6BFF"}},
      {true, 0, {"fill 10,20,210,30 #FFE1E5EC"}},
      {true, 150, {"fill 10,20,210,30 #FFE1E5EC", "fill 10,20,210,30 #FF2F6BFF"}},  // kept within max
      {false, 50, {"fill 10,20,210,30 #FFE1E5EC", "fill 10,25,210,30 #FF2F6BFF"}},
  };
  for (const Case& c : cases) {
    ui::Progress bar;
    bar.SetAttribute(L"bkcolor", L"#FFE1E5EC");
    bar.SetAttribute(L"forecolor", L"#FF2F6BFF");
    bar.SetHorizontal(c.horizontal);
    bar.SetPos(ui::UiRect(10, 20, 210, 30));
    bar.SetValue(c.value);
    ui::RecordingRenderContext ctx;
    // The rectangle passed in holds the whole bar, so it does not cut the expected fills.
    bar.Paint(&ctx, ui::UiRect(0, 0, 400, 400));
    EXPECT_EQ(ctx.ops, c.ops) << c.horizontal << " " << c.value;
  }
}

TEST(KitImage, SizesOfPngAndJpegFiles) {
  // The process id in the name keeps test runs at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("kit_img_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Neither array is longer than 24 bytes, so the sizes have to be found without a complete
  // picture to decode.
  const unsigned char png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0x0D, 'I', 'H', 'D', 'R',
                               0, 0, 0x01, 0x2C, 0, 0, 0, 0x96};
  const unsigned char jpg[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xC0, 0x00, 0x11, 0x08,
                               0x00, 0x64, 0x00, 0xC8, 0x03};
  // Each stream is a temporary that closes at the end of its statement, so the bytes are on disk
  // before the sizes are read. Binary mode keeps the newline bytes from being translated.
  std::ofstream(dir / "a.png", std::ios::binary).write(reinterpret_cast<const char*>(png), sizeof(png));
  std::ofstream(dir / "b.jpg", std::ios::binary).write(reinterpret_cast<const char*>(jpg), sizeof(jpg));
  std::ofstream(dir / "c.txt") << "not an image";
  ui::UiSize size;
  ASSERT_TRUE(ui::GetImageSize(ui::Utf8ToWide((dir / "a.png").string()), &size));
  EXPECT_EQ(size, (ui::UiSize{300, 150}));
  ASSERT_TRUE(ui::GetImageSize(ui::Utf8ToWide((dir / "b.jpg").string()), &size));
  EXPECT_EQ(size, (ui::UiSize{200, 100}));
  // A file that is no image and a file that does not exist fail alike, with false.
  EXPECT_FALSE(ui::GetImageSize(ui::Utf8ToWide((dir / "c.txt").string()), &size));
  EXPECT_FALSE(ui::GetImageSize(ui::Utf8ToWide((dir / "missing.png").string()), &size));
  fs::remove_all(dir);
}

}  // namespace
