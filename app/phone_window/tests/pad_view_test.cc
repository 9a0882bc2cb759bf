// The picture view headless: the recording window opened for real with the
// view as its child, at 100 % and 150 %. Mouse input reaches the owner's
// onTouchEvent mapped; frames land in the back buffer.
#include "app/phone_window/pad_view.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/phone_window/tests/phone_window_test_env.h"
#include "platform/kit/ui/render.h"

namespace {

using vxtest::RecordingPadForm;

class PadViewTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { ASSERT_TRUE(driver.Startup(pwtest::ResourceRoot(), nullptr, GetParam())); }

  std::vector<std::string> touches(RecordingPadForm& w) {
    std::vector<std::string> out;
    for (const auto& c : w.calls("onTouchEvent")) out.push_back(c.args);
    return out;
  }
  static LPARAM point(int x, int y) {
    return MAKELPARAM(static_cast<uint16_t>(static_cast<int16_t>(x)), static_cast<uint16_t>(static_cast<int16_t>(y)));
  }
  void wheel(ui::Window* target, PadView* view, int x, int y, int delta) {
    ui::UiPoint screen{x, y};
    view->ClientToScreen(screen);
    target->SendMessage(WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<uint16_t>(static_cast<int16_t>(delta))),
                        point(screen.x, screen.y));
  }

  ui::TestDriver driver;
};

TEST_P(PadViewTest, PointsAreTakenFromThePictureWhereverItLies) {
  driver.Run([&] {
    RecordingPadForm window;
    // The view's client area is 1000 x 600, 40 below the window's top.
    PadView* view = pwtest::OpenWithView(window, ui::UiRect(0, 40, 1000, 640));
    ASSERT_TRUE(view);

    // Portrait: picture width int(600 x 0.5625) = 337, from x (1000 - 337)
    // / 2 = 331: x 400 is sent as 69. Pressed over the view through the
    // window, the press reaches the view.
    driver.MouseDown(&window, ui::UiPoint{400, 340});
    driver.MouseUp(&window, ui::UiPoint{400, 340});
    // A click on the black left or right of it touches nothing.
    driver.MouseDown(view, ui::UiPoint{330, 300});
    driver.MouseUp(view, ui::UiPoint{400, 300});
    driver.MouseDown(view, ui::UiPoint{668, 300});
    driver.MouseUp(view, ui::UiPoint{668, 300});
    // The wheel over the bar left of the picture: x 10 - 331 clamps to 0.
    wheel(&window, view, 10, 300, 120);
    // Below and right of everything: x 990 - 331 = 659 clamps to 336, y to
    // 599 (sent to the view itself: the point lies outside it).
    wheel(view, view, 990, 650, -120);
    EXPECT_EQ(touches(window), (std::vector<std::string>{"0,69,300,337,600,0", "2,69,300,337,600,0",
                                                         "3,0,300,337,600,120", "3,336,599,337,600,-120"}));

    // Landscape: 16:9 at the view's width, 1000 x int(1000 / 1.7777778) =
    // 562 from y (600 - 562) / 2 = 19; the same whether maximised or not.
    for (bool maximised : {false, true}) {
      SCOPED_TRACE(maximised ? "maximised" : "normal");
      if (maximised) {
        window.Maximize();
        ASSERT_TRUE(window.IsMaximized());
      }
      window.clear();
      window.screenMode = 0;
      driver.MouseDown(view, ui::UiPoint{400, 300});
      driver.MouseUp(view, ui::UiPoint{400, 300});
      driver.MouseDown(view, ui::UiPoint{999, 580});
      driver.MouseUp(view, ui::UiPoint{999, 580});
      driver.MouseDown(view, ui::UiPoint{400, 18});  // above it
      driver.MouseUp(view, ui::UiPoint{400, 18});
      driver.MouseDown(view, ui::UiPoint{400, 581});  // below it
      driver.MouseUp(view, ui::UiPoint{400, 300});
      wheel(view, view, 400, 5, 120);
      EXPECT_EQ(touches(window),
                (std::vector<std::string>{"0,400,281,1000,562,0", "2,400,281,1000,562,0", "0,999,561,1000,562,0",
                                          "2,999,561,1000,562,0", "3,400,0,1000,562,120"}));
    }
  });
}

TEST_P(PadViewTest, ClicksDragsAndMovesWithoutAPress) {
  driver.Run([&] {
    RecordingPadForm window;
    // A view of the portrait picture's shape: the picture is all of it.
    PadView* view = pwtest::OpenWithView(window, ui::UiRect(0, 40, 450, 840));
    ASSERT_TRUE(view);
    // Neither class asks for double clicks.
    EXPECT_EQ(view->GetClassStyleValue(), 0u);
    EXPECT_EQ(window.GetClassStyleValue(), 0u);

    // A double click arrives as two presses and releases.
    driver.DoubleClick(driver.Find(view, "pad_view_root"));
    EXPECT_EQ(touches(window), (std::vector<std::string>{"0,225,400,450,800,0", "2,225,400,450,800,0",
                                                         "0,225,400,450,800,0", "2,225,400,450,800,0"}));

    // A move without a press sends nothing; press, wheel, move sends the
    // press and the wheel only.
    window.clear();
    driver.MouseMove(view, ui::UiPoint{10, 10});
    driver.MouseDown(view, ui::UiPoint{20, 30});
    wheel(view, view, 20, 30, 120);
    driver.MouseMove(view, ui::UiPoint{25, 35});
    EXPECT_EQ(touches(window), (std::vector<std::string>{"0,20,30,450,800,0", "3,20,30,450,800,120"}));
    driver.MouseUp(view, ui::UiPoint{25, 35});

    // A drag keeps the mouse: leaving the view (above it, and right of the
    // window) still reaches it, with coordinates outside the picture.
    window.clear();
    driver.MouseDown(&window, ui::UiPoint{100, 140});
    EXPECT_TRUE(view->IsCaptured());
    driver.MouseMove(&window, ui::UiPoint{50, 20});
    driver.MouseMove(&window, ui::UiPoint{-30, 700});
    driver.MouseUp(&window, ui::UiPoint{1200, 700});
    EXPECT_FALSE(view->IsCaptured());
    driver.MouseMove(&window, ui::UiPoint{100, 140});  // released: no move
    EXPECT_EQ(touches(window),
              (std::vector<std::string>{"0,100,100,450,800,0", "1,50,-20,450,800,0", "1,-30,660,450,800,0",
                                        "2,1200,660,450,800,0"}));
  });
}

TEST_P(PadViewTest, FirstEraseIsWhiteAndPaintShowsTheBackBuffer) {
  driver.Run([&] {
    RecordingPadForm window;
    PadView* view = pwtest::OpenWithView(window, ui::UiRect(0, 40, 40, 60));
    ASSERT_TRUE(view);
    ui::RecordingRenderContext first, second, paint, framed;
    EXPECT_EQ(view->SendMessage(WM_ERASEBKGND, reinterpret_cast<WPARAM>(static_cast<ui::IRenderContext*>(&first))),
              1);
    EXPECT_EQ(view->SendMessage(WM_ERASEBKGND, reinterpret_cast<WPARAM>(static_cast<ui::IRenderContext*>(&second))),
              1);
    EXPECT_EQ(first.ops, (std::vector<std::string>{"fill 0,0,40,20 #FFFFFFFF"}));
    EXPECT_TRUE(second.ops.empty());
    view->SendMessage(WM_PAINT, reinterpret_cast<WPARAM>(static_cast<ui::IRenderContext*>(&paint)));
    EXPECT_EQ(paint.ops, (std::vector<std::string>{"fill 0,0,40,20 #FFFFFFFF"}));  // what the erase left

    std::vector<uint8_t> frame(10 * 20 * 4, 0x80);
    view->drawFrame(10, 20, frame.data(), 15, 0, 10, 20, 0);
    view->SendMessage(WM_PAINT, reinterpret_cast<WPARAM>(static_cast<ui::IRenderContext*>(&framed)));
    EXPECT_EQ(framed.ops, (std::vector<std::string>{"bitmap 40x20 0,0,40,20"}));
  });
}

// A frame of one colour (0xRRGGBB), BGRx, with `pad` extra bytes a row of
// another colour.
std::vector<uint8_t> solid(int w, int h, uint32_t rgb, int pad = 0, uint32_t padRgb = 0) {
  const int stride = w * 4 + pad;
  std::vector<uint8_t> out(static_cast<size_t>(stride) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < stride / 4; ++x) {
      uint32_t c = x < w ? rgb : padRgb;
      uint8_t* p = &out[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4];
      p[0] = c & 0xFF;
      p[1] = (c >> 8) & 0xFF;
      p[2] = (c >> 16) & 0xFF;
      p[3] = 0;
    }
  }
  return out;
}

TEST_P(PadViewTest, DrawFrameStridesBarsAndRebuilds) {
  driver.Run([&] {
    RecordingPadForm window;
    PadView* view = pwtest::OpenWithView(window, ui::UiRect(0, 40, 40, 60));  // client 40 x 20
    ASSERT_TRUE(view);

    // Dropped: no pixels, no size, a stride below width x 4.
    auto red = solid(10, 20, 0xFF0000);
    view->drawFrame(10, 20, nullptr, 0, 0, 40, 20, 0);
    view->drawFrame(0, 20, red.data(), 0, 0, 40, 20, 0);
    view->drawFrame(10, -1, red.data(), 0, 0, 40, 20, 0);
    view->drawFrame(10, 20, red.data(), 0, 0, 40, 20, 36);
    EXPECT_FALSE(view->hasFrame());
    EXPECT_EQ(view->backBufferBuilds(), 0);

    // Stride 0 means width x 4. A positive destX blackens both sides.
    view->drawFrame(10, 20, red.data(), 15, 0, 10, 20, 0);
    EXPECT_TRUE(view->hasFrame());
    EXPECT_EQ(view->backBufferPixel(15, 10), 0xFF0000);
    EXPECT_EQ(view->backBufferPixel(24, 19), 0xFF0000);
    EXPECT_EQ(view->backBufferPixel(5, 10), 0x000000);
    EXPECT_EQ(view->backBufferPixel(30, 10), 0x000000);
    EXPECT_EQ(view->destRect(), ui::UiRect(15, 0, 25, 20));

    // A longer stride skips the bytes at each row's end (green here): read
    // in place (48, a multiple of 4) or through the frame copy (42).
    auto padded = solid(10, 20, 0x0000FF, 8, 0x00FF00);
    view->drawFrame(10, 20, padded.data(), 0, 0, 10, 20, 48);
    for (int x : {0, 9}) EXPECT_EQ(view->backBufferPixel(x, 19), 0x0000FF) << x;
    EXPECT_EQ(view->frameBuilds(), 0);
    auto odd = solid(10, 20, 0x30A050, 2);
    view->drawFrame(10, 20, odd.data(), 0, 0, 10, 20, 42);
    for (int x : {0, 9}) EXPECT_EQ(view->backBufferPixel(x, 19), 0x30A050) << x;
    EXPECT_EQ(view->frameBuilds(), 1);
    EXPECT_EQ(view->frameSize(), (ui::UiSize{10, 20}));
    EXPECT_EQ(view->backBufferBuilds(), 1);

    // A picture wider than the view (destX <= 0): no bars, the picture
    // reaches the left edge. A new frame size rebuilds only the frame copy.
    auto blue = solid(20, 10, 0x2040C0, 2);
    view->drawFrame(20, 10, blue.data(), -5, 0, 50, 20, 82);
    EXPECT_EQ(view->backBufferPixel(0, 10), 0x2040C0);
    EXPECT_EQ(view->backBufferPixel(39, 10), 0x2040C0);
    EXPECT_EQ(view->frameBuilds(), 2);
    EXPECT_EQ(view->backBufferBuilds(), 1);

    // A resized view rebuilds the back buffer, black, before drawing.
    view->SetPos(ui::UiRect(0, 40, 30, 60), false, SWP_NOZORDER | SWP_NOACTIVATE);
    view->drawFrame(20, 10, blue.data(), 0, 0, 10, 10, 82);
    EXPECT_EQ(view->backBufferBuilds(), 2);
    EXPECT_EQ(view->backBufferSize(), (ui::UiSize{30, 20}));
    EXPECT_EQ(view->backBufferPixel(5, 5), 0x2040C0);
    EXPECT_EQ(view->backBufferPixel(20, 15), 0x000000);  // blue before the resize
    EXPECT_EQ(view->frameBuilds(), 2);
  });
}

INSTANTIATE_TEST_SUITE_P(Scales, PadViewTest, ::testing::Values(100, 150),
                         [](const ::testing::TestParamInfo<int>& info) { return "At" + std::to_string(info.param); });

}  // namespace
