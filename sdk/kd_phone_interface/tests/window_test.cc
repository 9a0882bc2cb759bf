// Rendering into a real X11 window (run under xvfb-run): the session draws
// the decoded stream through the video output after StartShow, and the
// window's pixels show the phone's picture.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "sdk/kd_phone_interface/tests/test_support.h"
#include "testing/streams/streams.h"

// Last: Xlib's macros would clash with the headers above.
#include "testing/x11_window/x11_window.h"

namespace kdtest {
namespace {

constexpr int kW = 320, kH = 240;
// The library's own choice on a machine without a GPU is software GL, whose
// first draw compiles its shaders: seconds alone, far more on a loaded
// machine with a cold shader cache. The waits end as soon as the picture is
// there.
constexpr auto kFirstShowWait = std::chrono::seconds(60);
constexpr int kPixelWaitMs = 30000;

class WindowRendering : public SessionTest, public ::testing::WithParamInterface<int> {};

TEST_P(WindowRendering, DecodedFrameFillsTheWindow) {
  vxtest::X11TestWindow window(kW, kH);
  if (!window.ok()) GTEST_SKIP() << "no X display";
  out.renderInWindow = true;
  out.outputChoice = GetParam();  // 0: the output library chooses; 2: SDL
  streams::VideoSpec spec;
  spec.width = kW;
  spec.height = kH;
  spec.frames = 12;
  spec.gop = 12;
  const auto& aus = streams::Video(spec);
  Play(kW, kH);
  const int rect[4] = {0, 0, kW, kH};
  ASSERT_EQ(session->StartOut(), -1);  // a window session hands out no frames
  ASSERT_EQ(session->StartShow(window.handle<kd_phone_interface::HWND>(), rect, 0), 0);
  // The key frame alone: the window then shows picture 0.
  owner()->OnVideoNotic(0, 0, reinterpret_cast<const char*>(aus[0].data.data()), int(aus[0].data.size()));
  ASSERT_TRUE(layer().WaitForCall("PushStatus", {1, 2, 0}, kFirstShowWait));  // shown, first-frame report
  EXPECT_TRUE(notic->Notices("OnError").empty());
  EXPECT_EQ(notic->Frames(), 0);

  const auto expected = streams::PictureBgra(kW, kH, 0);
  for (auto [x, y] : {std::pair{40, 40}, {160, 120}, {280, 200}}) {
    const uint8_t* e = &expected[static_cast<size_t>((y * kW + x) * 4)];
    const auto near = [](int a, int b) { return a - b <= 24 && b - a <= 24; };
    // The key frame is handed over again while the read waits, as a stream
    // keeps coming: a loaded X server has been seen to drop a single draw.
    const uint32_t got = window.PixelWhen(
        x, y,
        [&](uint32_t v) {
          return near(int((v >> 16) & 0xFF), e[2]) && near(int((v >> 8) & 0xFF), e[1]) && near(int(v & 0xFF), e[0]);
        },
        [&] { owner()->OnVideoNotic(0, 0, reinterpret_cast<const char*>(aus[0].data.data()), int(aus[0].data.size())); },
        kPixelWaitMs);
    EXPECT_NEAR(int((got >> 16) & 0xFF), e[2], 24) << x << "," << y;
    EXPECT_NEAR(int((got >> 8) & 0xFF), e[1], 24) << x << "," << y;
    EXPECT_NEAR(int(got & 0xFF), e[0], 24) << x << "," << y;
  }
  // A later StartShow only moves the picture; the window stays.
  EXPECT_EQ(session->StartShow(nullptr, rect, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Outputs, WindowRendering, ::testing::Values(0, 2));

}  // namespace
}  // namespace kdtest
