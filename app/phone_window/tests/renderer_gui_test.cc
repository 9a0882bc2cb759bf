// The renderers and a card's video box on a real X display (Xvfb, GTK host):
// a live supplier-5 stream through VideoRenderer and a supplier-1 node's
// stream through D3dRenderer land in the picture view's 9:16 area with black
// beside it; a card's VideoBoxNew shows its stream and its "box_default"
// placeholder goes. Each window is raised before every screen read, since
// other windows may share the display. Skipped without a display.
#include <gtest/gtest.h>

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/misc_thread.h"
#include "app/phone_window/pad_view.h"
#include "app/phone_window/tests/live_stream.h"
#include "app/phone_window/tests/phone_window_test_env.h"
#include "app/phone_window/video_renderer.h"
#include "app/session/pad_control.h"
#include "app/session/video_box_new.h"
#include "platform/kit/hosts/gtk/gtk_host.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/ui/ui.h"
#include "testing/session_doubles/session_doubles.h"
#include "testing/sw_node/sw_node.h"
#include "testing/test_ca/test_ca.h"

namespace {

using ui::gtk_test::PumpUntil;
using ui::gtk_test::ScreenPixel;

// The view: 600 x 640, 40 below the window's top. Its picture area in
// portrait is as high as the view and 640 x 9 / 16 = 360 wide, centred:
// x 120 .. 480.
constexpr int kViewWidth = 600, kViewHeight = 640;
constexpr int kAreaX = 120, kAreaWidth = 360;

void Raise(ui::Window& window) {
  if (GtkWidget* top = ui::GtkHost::Get()->GetToplevel(&window)) {
    if (GdkWindow* gw = gtk_widget_get_window(top)) gdk_window_raise(gw);
  }
}

// Screen reads of one window: raised first, retried until the deadline.
struct Screen {
  ui::Window& window;
  int left, top;  // where client point (0, 0) is on the screen
  long At(int x, int y) const {
    Raise(window);
    return ScreenPixel(left + x, top + y);
  }
  bool Eventually(int x, int y, const std::function<bool(long)>& ok) const {
    return PumpUntil([&] { return ok(At(x, y)); });
  }
  // A PNG of w x h from client point (0, 0), into $VX_SCREENSHOT_DIR when
  // set, else the temporary folder when the test has failed, so that a
  // failure can be looked at.
  void Keep(const std::string& name, int w, int h) const {
    const char* dir = std::getenv("VX_SCREENSHOT_DIR");
    if (dir == nullptr && !::testing::Test::HasFailure()) return;
    const std::string path = std::string(dir != nullptr ? dir : g_get_tmp_dir()) + "/" + name + ".png";
    Raise(window);
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), left, top, w, h);
    if (pb == nullptr) return;
    if (gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr)) std::printf("screenshot: %s\n", path.c_str());
    g_object_unref(pb);
  }
};

// Where a view point of the picture area falls in a frame of fw x fh.
std::array<int, 2> FramePoint(int vx, int vy, int fw, int fh) {
  return {(vx - kAreaX) * fw / kAreaWidth, vy * fh / kViewHeight};
}

// View points inside the area (corners, centre, in between) and beside it.
constexpr std::array<std::array<int, 2>, 6> kInside = {
    {{kAreaX + 6, 6}, {kAreaX + kAreaWidth - 7, 6}, {300, 320}, {kAreaX + 6, kViewHeight - 7},
     {kAreaX + kAreaWidth - 7, kViewHeight - 7}, {200, 500}}};
constexpr std::array<std::array<int, 2>, 4> kBeside = {{{5, 5}, {kAreaX - 2, 320}, {kAreaX + kAreaWidth + 1, 320},
                                                        {kViewWidth - 5, kViewHeight - 5}}};

void ExpectPictureInArea(const Screen& screen, const uint8_t* bgra, int fw, int fh, int stride) {
  for (const auto& p : kInside) {
    const auto f = FramePoint(p[0], p[1], fw, fh);
    EXPECT_TRUE(screen.Eventually(p[0], p[1], [&](long s) {
      return pwtest::MatchesFramePoint(s, bgra, fw, fh, stride, f[0], f[1]);
    })) << p[0] << "," << p[1] << " screen " << std::hex << screen.At(p[0], p[1]);
  }
  for (const auto& p : kBeside) {
    EXPECT_TRUE(screen.Eventually(p[0], p[1], [](long s) { return s == 0; }))
        << p[0] << "," << p[1] << " screen " << std::hex << screen.At(p[0], p[1]);
  }
}

class RendererGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ui::gtk_test::HostAvailable()) GTEST_SKIP() << "no display";
    ASSERT_TRUE(ui::GlobalManager::Startup(pwtest::ResourceRoot(), nullptr, false));
  }
  void TearDown() override {
    if (ui::GlobalManager::IsStarted()) ui::GlobalManager::Shutdown();
  }

  // Opens the recording window at (left, top) with its view below the
  // 40-pixel title row.
  static PadView* Open(vxtest::RecordingPadForm& window, int left, int top) {
    PadView* view = pwtest::OpenWithView(window, ui::UiRect(0, 40, kViewWidth, 40 + kViewHeight));
    if (!view) return nullptr;
    window.SetPos(ui::UiRect(left, top, left + kViewWidth + 42, top + kViewHeight + 80), false, SWP_NOZORDER);
    Raise(window);
    return view;
  }
};

// Hands the first `budget` frames on to the renderer and keeps the last
// one, so that the screen then holds a known picture.
class Gate : public VideoRenderSink {
 public:
  explicit Gate(VideoRenderSink* next) : next_(next) {}
  std::atomic<int> budget{8};
  void onFrame(const std::shared_ptr<VideoFrame>& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (budget.load() <= 0) return;
    next_->onFrame(frame);
    last_ = frame;
    --budget;
  }
  std::shared_ptr<VideoFrame> last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

 private:
  VideoRenderSink* next_;
  std::mutex mutex_;
  std::shared_ptr<VideoFrame> last_;
};

TEST_F(RendererGui, LiveFacadeStreamThroughVideoRenderer) {
  pwtest::LiveFacadeStream stream(38);
  ASSERT_TRUE(stream.Start());
  ui::gtk_test::RunOnUiThread([&] {
    WorkerThreadSlots workers;
    CreateWorkerThreads(workers);
    {
      vxtest::RecordingPadForm window;
      window.padInfo = stream.pad();
      int left = 60, top = 60;
      if (!ui::gtk_test::PlaceOnScreen(kViewWidth + 42, kViewHeight + 80, &left, &top))
        GTEST_SKIP() << "the screen is smaller than the window whose pixels are read";
      PadView* view = Open(window, left, top);
      ASSERT_TRUE(view);
      const Screen screen{window, left, top + 40};
      VideoRenderer renderer(view->GetHWND(), &window);
      Gate gate(&renderer);
      window.display = &gate;
      auto control = std::make_shared<PadControl>(stream.pad());
      control->setPadForm(&window);
      control->start();
      EXPECT_TRUE(PumpUntil([&] { return gate.budget.load() <= 0; }, 60000)) << "frames: " << 8 - gate.budget;
      control->stop2();
      control->setPadForm(nullptr);
      window.display = nullptr;
      auto frame = gate.last();
      ASSERT_TRUE(frame);
      ASSERT_EQ(frame->getWidth(), uint32_t(pwtest::LiveFacadeStream::kWidth));
      EXPECT_FALSE(renderer.usesGdi());  // drawn by the device, presented into the view
      ExpectPictureInArea(screen, frame->getData(), static_cast<int>(frame->getWidth()),
                          static_cast<int>(frame->getHeight()), static_cast<int>(frame->getStride()));
      screen.Keep("video_renderer", kViewWidth, kViewHeight);
    }
    StopWorkerThreads(workers);
  });
}

// Passes everything on to the renderer and notes the size of each frame
// the decoder delivered.
class SizeLog : public VideoRenderSink {
 public:
  explicit SizeLog(VideoRenderer* next) : next_(next) {}
  std::atomic<int> width{0}, height{0}, frames{0}, sizes{0};
  void onFrame(const std::shared_ptr<VideoFrame>& frame) override {
    const int w = static_cast<int>(frame->getWidth()), h = static_cast<int>(frame->getHeight());
    if (w != width.load() || h != height.load()) ++sizes;
    width.store(w);
    height.store(h);
    ++frames;
    next_->onFrame(frame);
  }
  bool keepsFrames() const override { return next_->keepsFrames(); }
  void wantedSize(int fw, int fh, int* w, int* h) const override { next_->wantedSize(fw, fh, w, h); }
  // Reaches w x h and keeps it for the next ten frames.
  bool Delivers(int w, int h) const {
    if (!PumpUntil([&] { return width.load() == w && height.load() == h; }, 30000)) return false;
    const int n = frames.load(), s = sizes.load();
    return PumpUntil([&] { return frames.load() >= n + 10; }, 30000) && sizes.load() == s;
  }

 private:
  VideoRenderer* next_;
};

// The live 720 x 1280 stream comes from the decoder at the size the quad
// draws it, and stays at it: the 360 x 640 area of the 600 x 640 view;
// turned in a landscape window, the 600 x 337 area (as wide as the view,
// 600 x 9 / 16 = 337.5 high) with its sides swapped (the decoder keeps the
// stream's aspect: 337 x 1280 x 337 / 720 = 337 x 599); in a view resized to
// 400 x 480, its 270 x 480 area.
TEST_F(RendererGui, TheDecoderDeliversThePictureAtItsAreaSizeAfterATurnAndAResize) {
  pwtest::LiveFacadeStream stream(40);
  ASSERT_TRUE(stream.Start());
  ui::gtk_test::RunOnUiThread([&] {
    WorkerThreadSlots workers;
    CreateWorkerThreads(workers);
    {
      vxtest::RecordingPadForm window;
      window.padInfo = stream.pad();
      int left = 60, top = 60;
      if (!ui::gtk_test::PlaceOnScreen(kViewWidth + 42, kViewHeight + 80, &left, &top))
        GTEST_SKIP() << "the screen is smaller than the window";
      PadView* view = Open(window, left, top);
      ASSERT_TRUE(view);
      VideoRenderer renderer(view->GetHWND(), &window);
      SizeLog log(&renderer);
      window.display = &log;
      auto control = std::make_shared<PadControl>(stream.pad());
      control->setPadForm(&window);
      control->start();
      EXPECT_TRUE(log.Delivers(kAreaWidth, kViewHeight)) << log.width << "x" << log.height;

      window.screenMode = 0;
      renderer.setScreenMode(270);
      EXPECT_TRUE(log.Delivers(337, 599)) << log.width << "x" << log.height;

      window.screenMode = 1;
      renderer.setScreenMode(0);
      view->SetPos(ui::UiRect(0, 40, 400, 520), false, SWP_NOZORDER | SWP_NOACTIVATE);
      renderer.setViewSize(400, 480);
      EXPECT_TRUE(log.Delivers(270, 480)) << log.width << "x" << log.height;

      control->stop2();
      control->setPadForm(nullptr);
      window.display = nullptr;
    }
    StopWorkerThreads(workers);
  });
}

// Counts the pictures it has drawn.
class CountingD3dRenderer : public D3dRenderer {
 public:
  using D3dRenderer::D3dRenderer;
  std::atomic<int> drawn{0};
  void onFrameReady() override {
    D3dRenderer::onFrameReady();
    ++drawn;
  }
};

TEST_F(RendererGui, SdkNodeStreamThroughD3dRenderer) {
  SWRuntime::getInstance()->setCaFile(vxtest::GetTestCa().ca_file.c_str());
  SWRuntime::getInstance()->init(1, "/tmp");
  ASSERT_TRUE(SWRuntime::getInstance()->ensureRunning());
  vxtest::SwNode::Options o;
  o.width = 360;  // the picture area's size: drawn 1:1
  o.height = 640;
  vxtest::SwNode node(o);
  ASSERT_TRUE(node.Start());
  ui::gtk_test::RunOnUiThread([&] {
    vxtest::RecordingPadForm window;
    // Inside the screen the test got: its pixels are read from the screen.
    int left = 1200, top = 60;
    if (!ui::gtk_test::PlaceOnScreen(kViewWidth + 42, kViewHeight + 80, &left, &top))
      GTEST_SKIP() << "the screen is smaller than the window whose pixels are read";
    PadView* view = Open(window, left, top);
    ASSERT_TRUE(view);
    const Screen screen{window, left, top + 40};
    CountingD3dRenderer renderer(view->GetHWND(), &window);
    SWDataSourceListener listener;
    auto player = std::make_shared<SWPlayer>();
    player->setDisplay(&renderer);
    auto source = std::make_shared<SWDataSource>(player->getId(), &listener);
    player->setDataSource(source);
    const std::string pad = "BD38";
    source->setLoginParams(node.ip().c_str(), static_cast<unsigned short>(node.port()), 10001,
                           node.IssueSession(pad).c_str(), pad.c_str(), 0);
    source->setPlayParams("", -1, 0, 0, 0, 0, 0, 0, -1, -1, 0, 2, 0);
    ASSERT_EQ(player->start(), 0);
    EXPECT_TRUE(PumpUntil([&] { return renderer.drawn.load() >= 8; }, 60000)) << "drawn: " << renderer.drawn;
    // Detached: the last picture drawn stays in the display's buffer.
    player->changeDisplay(nullptr);
    renderer.lockFrameBuffer();
    const int fw = renderer.getFrameWidth(), fh = renderer.getFrameHeight();
    const std::vector<uint8_t> picture(renderer.getFrameBuffer(),
                                       renderer.getFrameBuffer() + static_cast<size_t>(fw) * fh * 4);
    renderer.unlockFrameBuffer();
    player->stop();
    ASSERT_EQ(fw, 360);
    ASSERT_EQ(fh, 640);
    ExpectPictureInArea(screen, picture.data(), fw, fh, fw * 4);
    screen.Keep("d3d_renderer", kViewWidth, kViewHeight);
  });
  SWRuntime::getInstance()->deinit();
}

// A card as the card wall holds it: a box of its own colour with the video
// box, whose "box_default" placeholder covers it until a picture comes.
class CardWindow : public ui::Window {
 public:
  static constexpr long kCardColour = 0x204060, kPlaceholderColour = 0xC08020;
  static constexpr int kBoxWidth = 180, kBoxHeight = 320, kMargin = 10;
  CardWindow() {
    Create(nullptr, L"VideoCardTest", WS_POPUP, 0, false);
    auto* root = new ui::VBox();
    root->SetBkColor(L"#FF204060");
    box = new ui::VideoBoxNew();
    box->SetFixedWidth(kBoxWidth);
    box->SetFixedHeight(kBoxHeight);
    box->SetMargin(ui::UiRect(kMargin, kMargin, 0, 0));
    placeholder = new ui::Box();
    placeholder->SetName(L"box_default");
    placeholder->SetBkColor(L"#FFC08020");
    box->Add(placeholder);
    root->Add(box);
    AttachDialog(root);
  }
  void OnFinalMessage(HWND) override {}
  ui::VideoBoxNew* box = nullptr;
  ui::Box* placeholder = nullptr;
};

TEST_F(RendererGui, CardVideoBoxShowsItsStreamAndItsPlaceholderGoes) {
  pwtest::LiveFacadeStream stream(39);
  ASSERT_TRUE(stream.Start());
  ui::gtk_test::RunOnUiThread([&] {
    WorkerThreadSlots workers;
    CreateWorkerThreads(workers);
    {
      CardWindow window;
      int left = 800, top = 200;
      if (!ui::gtk_test::PlaceOnScreen(200, 340, &left, &top))
        GTEST_SKIP() << "the screen is smaller than the window whose pixels are read";
      window.SetPos(ui::UiRect(left, top, left + 200, top + 340), false, SWP_NOZORDER);
      window.ShowWindow(true, true);
      const Screen screen{window, left + CardWindow::kMargin, top + CardWindow::kMargin};
      const std::array<std::array<int, 2>, 5> points = {
          {{4, 4}, {CardWindow::kBoxWidth - 5, 4}, {90, 160}, {4, CardWindow::kBoxHeight - 5}, {120, 250}}};
      // Before any picture the placeholder covers the box.
      for (const auto& p : points)
        EXPECT_TRUE(screen.Eventually(p[0], p[1], [](long s) { return s == CardWindow::kPlaceholderColour; }))
            << p[0] << "," << p[1] << " screen " << std::hex << screen.At(p[0], p[1]);
      screen.Keep("card_before", CardWindow::kBoxWidth, CardWindow::kBoxHeight);

      vxtest::RecordingCard card;
      card.displayBox = window.box;
      auto control = std::make_shared<PadControl>(stream.pad());
      control->setPadCardItem(&card);
      control->setScreenMode(1);  // a portrait phone
      control->start();
      EXPECT_TRUE(PumpUntil([&] { return window.box->currentFrame() != nullptr; }, 60000));
      // The placeholder goes with the first picture shown.
      EXPECT_TRUE(PumpUntil([&] { return !window.placeholder->IsVisible(); }));
      control->stop2();
      control->setPadCardItem(nullptr);
      // The stream has ended: the box holds its last picture, scaled to the
      // box, drawn 1:1.
      auto shown = window.box->currentFrame();
      ASSERT_TRUE(shown);
      ASSERT_EQ(shown->getWidth(), uint32_t(CardWindow::kBoxWidth));
      ASSERT_EQ(shown->getHeight(), uint32_t(CardWindow::kBoxHeight));
      for (const auto& p : points) {
        EXPECT_TRUE(screen.Eventually(p[0], p[1], [&](long s) {
          return s != CardWindow::kPlaceholderColour && pwtest::MatchesFramePoint(s, *shown, p[0], p[1], 6);
        })) << p[0] << "," << p[1] << " screen " << std::hex << screen.At(p[0], p[1]);
      }
      screen.Keep("card_after", CardWindow::kBoxWidth, CardWindow::kBoxHeight);
      window.DestroyWindow();
    }
    StopWorkerThreads(workers);
  });
}

}  // namespace
