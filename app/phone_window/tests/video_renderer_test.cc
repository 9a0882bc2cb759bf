// The renderers headless: the recording window opened with a 1000 x 800
// picture view; pictures presented by the software device land in the
// view's back buffer, which the test reads. Faults come from the device's
// adapter profile; rebuilds are counted by the device.
#include "app/phone_window/video_renderer.h"

#include <gtest/gtest.h>
#include <libavutil/pixfmt.h>

#include <memory>

#include "app/phone_window/tests/phone_window_test_env.h"

namespace {

using vxtest::RecordingPadForm;

constexpr int64_t kRed = 0xFF0000, kBlue = 0x0000FF, kBlack = 0;

using vxtest::MarkedFrame;

class RendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gfx::SetAdapterProfile(gfx::AdapterProfile{});
    ASSERT_TRUE(driver.Startup(pwtest::ResourceRoot()));
  }
  void TearDown() override { gfx::SetAdapterProfile(gfx::AdapterProfile{}); }

  // Runs body with the window open and its 1000 x 800 view.
  void WithView(const std::function<void(RecordingPadForm&, PadView*)>& body) {
    driver.Run([&] {
      RecordingPadForm window;
      PadView* view = pwtest::OpenWithView(window, ui::UiRect(0, 40, 1000, 840));
      ASSERT_TRUE(view);
      body(window, view);
      window.Close();
    });
  }
  static void Fault(void (*set)(gfx::AdapterProfile&)) {
    gfx::AdapterProfile p;
    set(p);
    gfx::SetAdapterProfile(p);
  }
  static gfx::D3DVIEWPORT9 Viewport(const render::QuadDevice& d) {
    gfx::D3DVIEWPORT9 vp{};
    if (d.device() != nullptr) d.device()->GetViewport(&vp);
    return vp;
  }

  ui::TestDriver driver;
};

TEST_F(RendererTest, PictureAreaAndTurnInTheBackBuffer) {
  struct Case {
    const char* name;
    int screenMode;
    int64_t rotation;
    uint32_t fw, fh;
    int32_t vpX, vpY;
    uint32_t vpW, vpH;
    struct Probe {
      int x, y;
      int64_t rgb;
    } probes[5];
  } cases[] = {
      // Portrait: 450 wide from x 275; the red quarter top-left of it.
      {"portrait", 1, 0, 720, 1280, 275, 0, 450, 800,
       {{280, 5, kRed}, {720, 795, kBlue}, {270, 400, kBlack}, {730, 400, kBlack}, {5, 5, kBlack}}},
      // A portrait frame in a landscape window: 16:9 at the view's width,
      // 1000 x 562 from y 119, turned a quarter counter-clockwise, so the
      // red quarter lies bottom-left (y 400 to 681); black above and below.
      {"turned", 0, 270, 720, 1280, 0, 119, 1000, 562,
       {{10, 670, kRed}, {10, 130, kBlue}, {990, 670, kBlue}, {480, 410, kRed}, {500, 110, kBlack}}},
      // A landscape frame in a landscape window: upright.
      {"landscape", 0, 270, 1280, 720, 0, 119, 1000, 562,
       {{10, 130, kRed}, {480, 390, kRed}, {10, 670, kBlue}, {990, 130, kBlue}, {500, 690, kBlack}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WithView([&](RecordingPadForm& window, PadView* view) {
      window.screenMode = c.screenMode;
      VideoRenderer renderer(view->GetHWND(), &window);
      renderer.setScreenMode(c.rotation);
      renderer.onFrame(MarkedFrame(c.fw, c.fh));
      ASSERT_FALSE(renderer.usesGdi());
      const gfx::D3DVIEWPORT9 vp = Viewport(renderer.device());
      EXPECT_EQ(vp.X, c.vpX);
      EXPECT_EQ(vp.Y, c.vpY);
      EXPECT_EQ(vp.Width, c.vpW);
      EXPECT_EQ(vp.Height, c.vpH);
      for (const auto& p : c.probes) EXPECT_EQ(view->backBufferPixel(p.x, p.y), p.rgb) << p.x << "," << p.y;
    });
  }
}

TEST_F(RendererTest, OnlyNewSizesOrAPendingRotationRebuild) {
  WithView([&](RecordingPadForm& window, PadView* view) {
    VideoRenderer renderer(view->GetHWND(), &window);
    const auto frame = MarkedFrame(72, 128);
    renderer.onFrame(frame);
    const gfx::CallCounts first = gfx::GetCallCounts();
    auto rebuilds = [&] { return gfx::GetCallCounts().create_device - first.create_device; };
    auto textures = [&] { return gfx::GetCallCounts().create_texture - first.create_texture; };

    renderer.onFrame(frame);
    renderer.setViewSize(1000, 800);  // the size it has
    renderer.setScreenMode(0);        // the rotation it has
    renderer.onFrame(frame);
    EXPECT_EQ(rebuilds(), 0);
    EXPECT_EQ(gfx::GetCallCounts().present - first.present, 2);

    renderer.setScreenMode(270);
    EXPECT_EQ(rebuilds(), 0);  // only stored
    renderer.onFrame(frame);
    EXPECT_EQ(rebuilds(), 1);
    EXPECT_EQ(textures(), 1);
    renderer.setViewSize(900, 700);
    renderer.onFrame(frame);
    EXPECT_EQ(rebuilds(), 2);
    renderer.onFrame(MarkedFrame(128, 72));  // a new frame size: texture at that size
    EXPECT_EQ(rebuilds(), 3);
    EXPECT_EQ(renderer.device().frameWidth, 128);
    renderer.onFrame(MarkedFrame(128, 72));
    EXPECT_EQ(rebuilds(), 3);
    EXPECT_EQ(view->backBufferPixel(280, 5), kRed);
  });
}

// The window turns back upright: the view is resized and the renderer told
// its new size before the view has shown a picture of that shape. The
// picture fills the new size (450 wide from x 25 in 500 x 800), not the
// shape of the last picture drawn.
TEST_F(RendererTest, ATurnedWindowDrawsForTheViewSizeItAskedFor) {
  WithView([&](RecordingPadForm& window, PadView* view) {
    window.screenMode = 0;
    VideoRenderer renderer(view->GetHWND(), &window);
    renderer.setScreenMode(270);
    renderer.onFrame(MarkedFrame(720, 1280));
    ASSERT_EQ(Viewport(renderer.device()).Height, 562u);

    window.screenMode = 1;
    view->SetPos(ui::UiRect(0, 40, 500, 840), false, SWP_NOZORDER | SWP_NOACTIVATE);
    renderer.setScreenMode(0);
    renderer.setViewSize(500, 800);
    renderer.onFrame(MarkedFrame(720, 1280));
    const gfx::D3DVIEWPORT9 vp = Viewport(renderer.device());
    EXPECT_EQ(vp.X, 25);
    EXPECT_EQ(vp.Width, 450u);
    EXPECT_EQ(vp.Height, 800u);
    EXPECT_EQ(view->backBufferPixel(30, 5), kRed);
    EXPECT_EQ(view->backBufferPixel(470, 795), kBlue);
    EXPECT_EQ(view->backBufferPixel(10, 400), kBlack);
  });
}

// A maximised window: its size handling sizes the view to the whole client
// area (1000 x 800 here) and tells the renderer so; then the window centres
// the view at the picture box's size (450 x 800) without telling it. A
// picture drawn before or after the centring ends up filling the view as it
// is now, not the left part of a picture made for the wider view.
TEST_F(RendererTest, AViewPlacedWithoutASizeNoticeShowsThePictureAtItsSize) {
  for (bool drawnBetween : {false, true}) {
    SCOPED_TRACE(drawnBetween ? "a picture between" : "no picture between");
    WithView([&](RecordingPadForm& window, PadView* view) {
      VideoRenderer renderer(view->GetHWND(), &window);
      view->SetPos(ui::UiRect(0, 40, 500, 840), false, SWP_NOZORDER | SWP_NOACTIVATE);
      renderer.setViewSize(500, 800);
      renderer.onFrame(MarkedFrame(720, 1280));

      view->SetPos(ui::UiRect(0, 40, 1000, 840), false, SWP_NOZORDER | SWP_NOACTIVATE);
      renderer.setViewSize(1000, 800);
      if (drawnBetween) renderer.onFrame(MarkedFrame(720, 1280));
      view->SetPos(ui::UiRect(275, 40, 725, 840), false, SWP_NOZORDER | SWP_NOACTIVATE);
      renderer.onFrame(MarkedFrame(720, 1280));

      const gfx::D3DVIEWPORT9 vp = Viewport(renderer.device());
      EXPECT_EQ(vp.X, 0);
      EXPECT_EQ(vp.Width, 450u);
      EXPECT_EQ(vp.Height, 800u);
      EXPECT_EQ(view->backBufferSize(), (ui::UiSize{450, 800}));
      // Red top-left quarter, blue elsewhere, edge to edge.
      EXPECT_EQ(view->backBufferPixel(5, 5), kRed);
      EXPECT_EQ(view->backBufferPixel(220, 395), kRed);
      EXPECT_EQ(view->backBufferPixel(445, 5), kBlue);
      EXPECT_EQ(view->backBufferPixel(445, 795), kBlue);
    });
  }
}

// A frame whose every pixel tells where it lies: blue the column's low
// byte, green the row's, red both high nibbles. Drawn 1:1 it lands in the
// back buffer unchanged; any scaling would blend neighbours.
std::shared_ptr<VideoFrame> CodedFrame(uint32_t w, uint32_t h) {
  auto f = std::make_shared<VideoFrame>(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* px = f->getData() + static_cast<size_t>(y) * f->getStride() + static_cast<size_t>(x) * 4;
      px[0] = static_cast<uint8_t>(x & 0xFF);
      px[1] = static_cast<uint8_t>(y & 0xFF);
      px[2] = static_cast<uint8_t>(((x >> 8) & 0xF) | (((y >> 8) & 0xF) << 4));
      px[3] = 255;
    }
  return f;
}
int64_t Coded(int x, int y) {
  return (int64_t{((x >> 8) & 0xF) | (((y >> 8) & 0xF) << 4)} << 16) | (int64_t{y & 0xFF} << 8) | (x & 0xFF);
}

// The renderer asks the decoder for pictures at its picture area's size,
// in the frame's own orientation, so that the quad draws them 1:1: in the
// 1000 x 800 view upright (450 x 800 from x 275), turned in a landscape
// window (the 1000 x 562 area from y 119 shows a 562 x 1000 picture a
// quarter turn counter-clockwise), and after the view shrank to 600 x 640
// (360 x 640 from x 120). Nothing is asked before the first picture, nor
// when the area is larger than the frame (the quad enlarges it).
TEST_F(RendererTest, AsksForThePictureAreaAndDrawsSuchFramesOneToOne) {
  WithView([&](RecordingPadForm& window, PadView* view) {
    VideoRenderer renderer(view->GetHWND(), &window);
    int w = -1, h = -1;
    renderer.wantedSize(720, 1280, &w, &h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);

    renderer.onFrame(MarkedFrame(720, 1280));
    renderer.wantedSize(720, 1280, &w, &h);
    EXPECT_EQ(w, 450);
    EXPECT_EQ(h, 800);
    // The decoder's answer a row short (it keeps the stream's aspect) keeps
    // the wish, rather than asking for the stream's own size again.
    renderer.onFrame(CodedFrame(450, 799));
    renderer.wantedSize(450, 799, &w, &h);
    EXPECT_EQ(w, 450);
    EXPECT_EQ(h, 800);
    renderer.onFrame(CodedFrame(450, 800));
    for (auto [x, y] : {std::pair{0, 0}, {1, 0}, {449, 0}, {200, 399}, {201, 400}, {0, 799}, {449, 799}})
      EXPECT_EQ(view->backBufferPixel(275 + x, y), Coded(x, y)) << x << "," << y;
    EXPECT_EQ(view->backBufferPixel(274, 400), kBlack);
    EXPECT_EQ(view->backBufferPixel(725, 400), kBlack);

    window.screenMode = 0;
    renderer.setScreenMode(270);
    renderer.onFrame(CodedFrame(450, 800));
    renderer.wantedSize(450, 800, &w, &h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    renderer.wantedSize(1080, 1920, &w, &h);
    EXPECT_EQ(w, 562);
    EXPECT_EQ(h, 1000);
    renderer.wantedSize(1920, 1080, &w, &h);  // a landscape picture stays upright
    EXPECT_EQ(w, 1000);
    EXPECT_EQ(h, 562);
    renderer.onFrame(CodedFrame(562, 1000));
    // Turned: back buffer (x, y) shows frame column 561 - (y - 119) of row x.
    for (auto [x, y] : {std::pair{0, 119}, {999, 119}, {0, 680}, {999, 680}, {500, 300}, {501, 301}})
      EXPECT_EQ(view->backBufferPixel(x, y), Coded(561 - (y - 119), x)) << x << "," << y;
    EXPECT_EQ(view->backBufferPixel(500, 118), kBlack);
    EXPECT_EQ(view->backBufferPixel(500, 681), kBlack);

    window.screenMode = 1;
    view->SetPos(ui::UiRect(0, 40, 600, 680), false, SWP_NOZORDER | SWP_NOACTIVATE);
    renderer.setViewSize(600, 640);
    renderer.setScreenMode(0);
    renderer.onFrame(CodedFrame(562, 1000));
    renderer.wantedSize(562, 1000, &w, &h);
    EXPECT_EQ(w, 360);
    EXPECT_EQ(h, 640);
    renderer.onFrame(CodedFrame(360, 640));
    for (auto [x, y] : {std::pair{0, 0}, {359, 0}, {180, 320}, {181, 321}, {0, 639}, {359, 639}})
      EXPECT_EQ(view->backBufferPixel(120 + x, y), Coded(x, y)) << x << "," << y;
  });
}

TEST_F(RendererTest, LostDeviceDropsFramesAndNotResetStartsOver) {
  WithView([&](RecordingPadForm& window, PadView* view) {
    VideoRenderer renderer(view->GetHWND(), &window);
    renderer.onFrame(MarkedFrame(72, 128));
    const gfx::CallCounts start = gfx::GetCallCounts();

    Fault([](gfx::AdapterProfile& p) { p.cooperative_level_result = gfx::D3DERR_DEVICELOST; });
    renderer.onFrame(MarkedFrame(72, 128));
    EXPECT_EQ(gfx::GetCallCounts().present, start.present);
    EXPECT_TRUE(renderer.device().complete());  // kept for when it comes back

    Fault([](gfx::AdapterProfile& p) { p.cooperative_level_result = gfx::D3DERR_DEVICENOTRESET; });
    renderer.onFrame(MarkedFrame(72, 128));
    EXPECT_FALSE(renderer.device().complete());
    EXPECT_EQ(gfx::GetCallCounts().present, start.present);

    gfx::SetAdapterProfile(gfx::AdapterProfile{});
    renderer.onFrame(MarkedFrame(72, 128));  // from Direct3DCreate9 again
    EXPECT_EQ(gfx::GetCallCounts().create_d3d, start.create_d3d + 1);
    EXPECT_EQ(gfx::GetCallCounts().present, start.present + 1);
  });
}

TEST_F(RendererTest, WithoutADeviceFramesGoThroughTheViewTurnedForALandscapeWindow) {
  WithView([&](RecordingPadForm& window, PadView* view) {
    Fault([](gfx::AdapterProfile& p) { p.create_device_result = gfx::D3DERR_NOTAVAILABLE; });
    window.screenMode = 0;
    VideoRenderer renderer(view->GetHWND(), &window);
    renderer.onFrame(MarkedFrame(720, 1280));
    ASSERT_TRUE(renderer.usesGdi());
    int w = -1, h = -1;
    renderer.wantedSize(720, 1280, &w, &h);  // the view scales what it gets
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    // The view got the picture turned to 1280 x 720, stretched to the 16:9
    // area (1000 x 562 from y 119): the red quarter bottom-left, black above
    // and below.
    EXPECT_EQ(view->destRect(), ui::UiRect(0, 119, 1000, 681));
    EXPECT_EQ(view->backBufferPixel(10, 670), kRed);
    EXPECT_EQ(view->backBufferPixel(10, 130), kBlue);
    EXPECT_EQ(view->backBufferPixel(990, 670), kBlue);
    EXPECT_EQ(view->backBufferPixel(10, 110), kBlack);
    EXPECT_EQ(view->backBufferPixel(990, 690), kBlack);
    // For good, even once a device could be made.
    gfx::SetAdapterProfile(gfx::AdapterProfile{});
    const int devices = gfx::GetCallCounts().create_device;
    window.screenMode = 1;
    renderer.onFrame(MarkedFrame(720, 1280));
    EXPECT_EQ(gfx::GetCallCounts().create_device, devices);
    EXPECT_EQ(view->destRect(), ui::UiRect(275, 0, 725, 800));
    EXPECT_EQ(view->backBufferPixel(280, 5), kRed);
    EXPECT_EQ(view->backBufferPixel(270, 5), kBlack);
  });
}

TEST_F(RendererTest, AFailedRebuildDrawsThatFrameThroughTheViewAndTheNextStartsOver) {
  WithView([&](RecordingPadForm& window, PadView* view) {
    VideoRenderer renderer(view->GetHWND(), &window);
    renderer.onFrame(MarkedFrame(72, 128));
    Fault([](gfx::AdapterProfile& p) { p.create_vertex_buffer_result = gfx::D3DERR_OUTOFVIDEOMEMORY; });
    const gfx::CallCounts start = gfx::GetCallCounts();
    renderer.onFrame(MarkedFrame(128, 72));
    EXPECT_FALSE(renderer.usesGdi());
    EXPECT_FALSE(renderer.device().complete());
    EXPECT_EQ(view->destRect(), ui::UiRect(275, 0, 725, 800));  // drawn by the view
    EXPECT_EQ(gfx::GetCallCounts().present, start.present);
    gfx::SetAdapterProfile(gfx::AdapterProfile{});
    renderer.onFrame(MarkedFrame(128, 72));
    EXPECT_TRUE(renderer.device().complete());
    EXPECT_EQ(gfx::GetCallCounts().create_d3d, start.create_d3d + 1);
    EXPECT_EQ(gfx::GetCallCounts().present, start.present + 1);
  });
}

// ---- D3dRenderer: pictures written into its frame buffer as the SDK does ----

void Give(D3dRenderer& r, const VideoFrame& f) {
  SWPicture pic{};
  pic.format = AV_PIX_FMT_BGRA;
  pic.width = static_cast<int>(f.getWidth());
  pic.height = static_cast<int>(f.getHeight());
  pic.data[0] = f.getData();
  pic.linesize[0] = static_cast<int>(f.getStride());
  ASSERT_EQ(r.render(pic), 0);
  r.onFrameReady();
}

TEST_F(RendererTest, SdkDisplayDrawsTheFrameBufferAndSkipsWithoutATexture) {
  WithView([&](RecordingPadForm& window, PadView* view) {
    D3dRenderer renderer(view->GetHWND(), &window);
    Give(renderer, *MarkedFrame(72, 128));
    const gfx::D3DVIEWPORT9 vp = Viewport(renderer.device());
    EXPECT_EQ(vp.X, 275);
    EXPECT_EQ(view->backBufferPixel(280, 5), kRed);
    EXPECT_EQ(view->backBufferPixel(720, 795), kBlue);
    EXPECT_EQ(view->backBufferPixel(270, 5), kBlack);

    // No texture at a rebuild: pictures are skipped, the next one starts
    // from scratch.
    Fault([](gfx::AdapterProfile& p) { p.create_texture_result = gfx::D3DERR_OUTOFVIDEOMEMORY; });
    const gfx::CallCounts start = gfx::GetCallCounts();
    Give(renderer, *MarkedFrame(128, 72));
    Give(renderer, *MarkedFrame(128, 72));
    EXPECT_EQ(gfx::GetCallCounts().present, start.present);
    gfx::SetAdapterProfile(gfx::AdapterProfile{});
    Give(renderer, *MarkedFrame(128, 72));
    EXPECT_EQ(gfx::GetCallCounts().present, start.present + 1);
    EXPECT_TRUE(renderer.device().complete());
  });
}

TEST_F(RendererTest, SdkDisplayCopiesRowsAtThePitchAndPassesRotations) {
  WithView([&](RecordingPadForm& window, PadView* view) {
    // Rows of the texture 64 bytes longer than the picture's.
    Fault([](gfx::AdapterProfile& p) { p.texture_row_padding = 64; });
    D3dRenderer renderer(view->GetHWND(), &window);
    Give(renderer, *MarkedFrame(72, 128));
    EXPECT_EQ(view->backBufferPixel(280, 5), kRed);
    EXPECT_EQ(view->backBufferPixel(720, 5), kBlue);
    EXPECT_EQ(view->backBufferPixel(280, 795), kBlue);
    EXPECT_EQ(view->backBufferPixel(490, 390), kRed);

    renderer.onScreenRotation(1);
    ASSERT_EQ(window.calls("onScreenRotation").size(), 1u);
    EXPECT_EQ(window.calls("onScreenRotation")[0].args, "1");
  });
}

}  // namespace
