// The picture view on a real X display (Xvfb, GTK host): the recording
// window shows a live supplier-5 stream (the session facade against the
// fake platform and a fake node streaming 720 x 1280 H.264) drawn as the
// GDI path of the renderer draws it, and a drag with xdotool reaches the
// owner's onTouchEvent. Skipped without a display.
#include <gtest/gtest.h>

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "app/core/app_config.h"
#include "app/core/misc_thread.h"
#include "app/core/storage_manager.h"
#include "app/core/user_manager.h"
#include "app/phone_window/pad_view.h"
#include "app/phone_window/tests/live_stream.h"
#include "app/phone_window/tests/phone_window_test_env.h"
#include "app/session/pad_control.h"
#include "platform/kit/hosts/gtk/gtk_host.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "testing/fake_node/fake_node.h"
#include "testing/fake_platform/fake_platform.h"
#include "testing/session_doubles/session_doubles.h"
#include "testing/streams/streams.h"
#include "testing/test_ca/test_ca.h"

namespace {

using ui::gtk_test::PumpUntil;
using ui::gtk_test::ScreenPixel;

constexpr int kLeft = 1150;  // the window's place on the screen, away from other tests'
constexpr int kTop = 120;
constexpr int kViewWidth = 600;  // the view's client area, 40 below the window's top
constexpr int kViewHeight = 640;
// The GDI path's rectangle: the full height, 640 x 0.5625 = 360 wide,
// centred: x 120 .. 480.
constexpr int kDestWidth = 360;
constexpr int kDestX = (kViewWidth - kDestWidth) / 2;
constexpr int kFrameW = 720, kFrameH = 1280;

bool Xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/xdotool");
  return ui::gtk_test::Run(args);
}

// Hands frames to the view as the renderer's GDI path does, and keeps the
// last one drawn; after `budget` frames it draws no more, so the screen
// holds a known picture.
class GdiPathSink : public VideoRenderSink {
 public:
  explicit GdiPathSink(PadView* view) : view_(view) {}
  std::atomic<int> budget{8};
  void onFrame(const std::shared_ptr<VideoFrame>& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (budget.load() <= 0) return;
    view_->drawFrame(static_cast<int>(frame->getWidth()), static_cast<int>(frame->getHeight()), frame->getData(),
                     kDestX, 0, kDestWidth, kViewHeight, static_cast<int>(frame->getStride()));
    last_ = frame;
    --budget;
  }
  std::shared_ptr<VideoFrame> last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

 private:
  PadView* view_;
  std::mutex mutex_;
  std::shared_ptr<VideoFrame> last_;
};

// Whether a screen colour matches the frame around the point a view point
// maps to.
bool MatchesFrame(long screen, const VideoFrame& f, int vx, int vy) {
  return pwtest::MatchesFramePoint(screen, f, (vx - kDestX) * kFrameW / kDestWidth, vy * kFrameH / kViewHeight);
}

class PadViewGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ui::gtk_test::HostAvailable()) GTEST_SKIP() << "no display";
    ASSERT_TRUE(ui::GlobalManager::Startup(pwtest::ResourceRoot(), nullptr, false));
    ASSERT_TRUE(Xdo({"mousemove", "0", "0"}));
  }
  void TearDown() override {
    if (ui::GlobalManager::IsStarted()) ui::GlobalManager::Shutdown();
  }

  // Opens the recording window at (kLeft, kTop) with the view below its
  // 40-pixel title row.
  PadView* Open(vxtest::RecordingPadForm& window) {
    PadView* view = pwtest::OpenWithView(window, ui::UiRect(0, 40, kViewWidth, 40 + kViewHeight));
    if (!view) return nullptr;
    window.SetPos(ui::UiRect(kLeft, kTop, kLeft + kViewWidth + 42, kTop + kViewHeight + 80), false, SWP_NOZORDER);
    Raise(window);
    return view;
  }
  // Other tests' windows share the display: bring ours to the top.
  static void Raise(vxtest::RecordingPadForm& window) {
    if (GtkWidget* top = ui::GtkHost::Get()->GetToplevel(&window)) {
      if (GdkWindow* gw = gtk_widget_get_window(top)) gdk_window_raise(gw);
    }
  }
};

TEST_F(PadViewGui, LiveStreamIsDrawnIntoTheViewWithBlackBars) {
  pwtest::LiveFacadeStream stream(37);
  ASSERT_TRUE(stream.Start());
  auto pad = stream.pad();

  ui::gtk_test::RunOnUiThread([&] {
    WorkerThreadSlots workers;
    CreateWorkerThreads(workers);
    {
      vxtest::RecordingPadForm window;
      window.padInfo = pad;
      PadView* view = Open(window);
      ASSERT_TRUE(view);
      // Before any frame the view is white.
      EXPECT_TRUE(PumpUntil([&] { return ScreenPixel(kLeft + 300, kTop + 40 + 320) == 0xFFFFFF; }))
          << std::hex << ScreenPixel(kLeft + 300, kTop + 40 + 320);

      GdiPathSink sink(view);
      window.display = &sink;
      auto control = std::make_shared<PadControl>(pad);
      control->setPadForm(&window);
      control->start();
      ASSERT_TRUE(PumpUntil([&] { return sink.budget.load() <= 0; }, 60000)) << "frames drawn: " << 8 - sink.budget;
      auto frame = sink.last();
      ASSERT_TRUE(frame);
      ASSERT_EQ(frame->getWidth(), uint32_t(kFrameW));
      ASSERT_EQ(frame->getHeight(), uint32_t(kFrameH));

      // Inside the picture the screen shows the frame at the mapped point;
      // beside it, black.
      const int points[][2] = {{130, 10}, {300, 320}, {470, 630}, {200, 500}, {400, 100}};
      for (const auto& p : points) {
        EXPECT_TRUE(PumpUntil([&] {
          Raise(window);
          return MatchesFrame(ScreenPixel(kLeft + p[0], kTop + 40 + p[1]), *frame, p[0], p[1]);
        })) << p[0] << "," << p[1] << " screen " << std::hex << ScreenPixel(kLeft + p[0], kTop + 40 + p[1]);
      }
      for (const auto& p : {std::array<int, 2>{5, 5}, {119, 320}, {480, 320}, {595, 635}}) {
        EXPECT_TRUE(PumpUntil([&] { return ScreenPixel(kLeft + p[0], kTop + 40 + p[1]) == 0; }))
            << p[0] << "," << p[1] << " screen " << std::hex << ScreenPixel(kLeft + p[0], kTop + 40 + p[1]);
      }
      control->stop2();
      control->setPadForm(nullptr);
      window.display = nullptr;
    }
    StopWorkerThreads(workers);
  });
}

TEST_F(PadViewGui, DragWithTheMouseReachesTheOwnerAndLeavesTheView) {
  ui::gtk_test::RunOnUiThread([&] {
    vxtest::RecordingPadForm window;
    PadView* view = Open(window);
    ASSERT_TRUE(view);
    ASSERT_TRUE(PumpUntil([&] { return ScreenPixel(kLeft + 300, kTop + 360) == 0xFFFFFF; }));
    Raise(window);
    ASSERT_TRUE(PumpUntil([] { return true; }, 50));
    // Press in the view at (300, 320), drag left out of the window, let go:
    // the 600 x 640 view shows the picture 360 x 640 from x 120, and the
    // points are the picture's.
    ASSERT_TRUE(Xdo({"mousemove", "--sync", std::to_string(kLeft + 300), std::to_string(kTop + 40 + 320)}));
    ASSERT_TRUE(Xdo({"mousedown", "1"}));
    ASSERT_TRUE(PumpUntil([&] { return window.count("onTouchEvent") >= 1; }));
    ASSERT_TRUE(Xdo({"mousemove", "--sync", std::to_string(kLeft + 150), std::to_string(kTop + 40 + 300)}));
    ASSERT_TRUE(Xdo({"mousemove", "--sync", std::to_string(kLeft - 60), std::to_string(kTop + 40 + 280)}));
    ASSERT_TRUE(PumpUntil([&] {
      for (const auto& c : window.calls("onTouchEvent"))
        if (c.args.rfind("1,-180,", 0) == 0) return true;
      return false;
    }));
    ASSERT_TRUE(Xdo({"mouseup", "1"}));
    ASSERT_TRUE(PumpUntil([&] {
      auto calls = window.calls("onTouchEvent");
      return !calls.empty() && calls.back().args.rfind("2,", 0) == 0;
    }));
    auto calls = window.calls("onTouchEvent");
    EXPECT_EQ(calls.front().args, "0,180,320,360,640,0");
    EXPECT_EQ(calls.back().args, "2,-180,280,360,640,0");
    for (const auto& c : calls) EXPECT_EQ(c.thread, 0) << c.args;
    EXPECT_FALSE(view->IsCaptured());
    window.DestroyWindow();
  });
}

}  // namespace
