// The supplier-5 phone window on a real X display (Xvfb, GTK host) with a
// real session: the fake platform and a fake node streaming 720 x 1280
// H.264, and a PadControl previewing into a card's video box as the card
// area makes it. Opening the window moves the live picture onto the screen
// and raises the level; closing gives both back to the card. Skipped
// without a display.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "app/core/app_db.h"
#include "app/core/misc_thread.h"
#include "app/core/storage_manager.h"
#include "app/core/user_manager.h"
#include "app/phone_window/pad_form.h"
#include "app/phone_window/pad_view.h"
#include "app/phone_window/tests/live_phone.h"
#include "app/phone_window/tests/live_stream.h"
#include "app/phone_window/tests/phone_window_test_env.h"
#include "app/session/pad_control.h"
#include "app/session/video_box_new.h"
#include "platform/kit/hosts/gtk/gtk_host.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/box.h"
#include "sdk/channel_interface/frame.h"
#include "testing/session_doubles/session_doubles.h"
#include "testing/streams/streams.h"

namespace {

using ui::gtk_test::PumpUntil;

constexpr int kFrameW = 720, kFrameH = 1280, kFrames = 30;
constexpr int kUserId = 10001;

// A block of the screen as 0xRRGGBB values, read in one go.
struct ScreenBlock {
  int width = 0, height = 0;
  std::vector<long> rgb;
  long at(int x, int y) const { return rgb[static_cast<size_t>(y) * width + x]; }
};

ScreenBlock Grab(int x, int y, int w, int h) {
  ScreenBlock b;
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pb = root ? gdk_pixbuf_get_from_window(root, x, y, w, h) : nullptr;
  if (!pb) return b;
  const int stride = gdk_pixbuf_get_rowstride(pb);
  const int channels = gdk_pixbuf_get_n_channels(pb);
  const guchar* p = gdk_pixbuf_read_pixels(pb);
  b.width = w;
  b.height = h;
  b.rgb.resize(static_cast<size_t>(w) * h);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const guchar* q = p + r * stride + c * channels;
      b.rgb[static_cast<size_t>(r) * w + c] = (long(q[0]) << 16) | (long(q[1]) << 8) | q[2];
    }
  g_object_unref(pb);
  return b;
}

// The stream's pictures as BGRA, made once.
const std::vector<std::vector<uint8_t>>& Pictures() {
  static const auto* pictures = [] {
    auto* v = new std::vector<std::vector<uint8_t>>();
    for (int i = 0; i < kFrames; ++i) v->push_back(streams::PictureBgra(kFrameW, kFrameH, i));
    return v;
  }();
  return *pictures;
}

// How far a screen block showing the whole picture scaled to its size
// lies from the nearest stream picture: the mean difference per colour
// byte over a grid of points, each compared with the mean of the picture's
// pixels around the point it maps to (scaling mixes neighbours).
double DistanceToStream(const ScreenBlock& b) {
  if (b.width == 0) return 1e9;
  double best = 1e9;
  for (const auto& pic : Pictures()) {
    double sum = 0;
    int n = 0;
    for (int gy = 1; gy < 24; ++gy) {
      for (int gx = 1; gx < 12; ++gx) {
        const int sx = gx * b.width / 12, sy = gy * b.height / 24;
        const int fx = sx * kFrameW / b.width, fy = sy * kFrameH / b.height;
        const long s = b.at(sx, sy);
        for (int ch = 0; ch < 3; ++ch) {  // B, G, R bytes against the screen's
          int acc = 0, cnt = 0;
          for (int y = std::max(0, fy - 1); y <= std::min(kFrameH - 1, fy + 1); ++y)
            for (int x = std::max(0, fx - 1); x <= std::min(kFrameW - 1, fx + 1); ++x) {
              acc += pic[(static_cast<size_t>(y) * kFrameW + x) * 4 + ch];
              ++cnt;
            }
          const int screen = static_cast<int>((s >> (8 * ch)) & 0xFF);
          sum += std::abs(screen - acc / cnt);
          ++n;
        }
      }
    }
    best = std::min(best, sum / n);
  }
  return best;
}

class PadFormGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ui::gtk_test::HostAvailable()) GTEST_SKIP() << "no display";
    AppDb::setIniPathForTesting(pwtest::ShippedAppPos());
    ASSERT_TRUE(ui::GlobalManager::Startup(pwtest::ResourceRoot(), nullptr, false));
    auto& s = StorageManager::getInstance();
    s.setIntegerForKey("quality_level", 1);
    s.setIntegerForKey("window_position", 0);
    s.setIntegerForKey("window_modify_size", 0);
    s.setIntegerForKey("window_size", 1);
    s.setIntegerForKey("screen_direction", 0);
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getUserInfo().userId = kUserId;
    UserManager::getInstance().getViewState() = ViewState{};
  }
  void TearDown() override {
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getPadControlMap().clear();
    }
    PadForm::setClock(nullptr);
    AppDb::setIniPathForTesting(L"");
    if (ui::GlobalManager::IsStarted()) ui::GlobalManager::Shutdown();
  }

  // Starts the platform and a node streaming to phone `id`; null when they
  // do not start.
  std::shared_ptr<PadInfo> startPhone(int id) {
    live = std::make_unique<pwtest::LiveFacadeStream>(id);
    if (!live->Start()) return nullptr;
    auto pad = live->pad();
    pad->padName = "窗口云机 " + std::to_string(id);
    pad->supplierType = "5";
    pad->userId = kUserId;
    return pad;
  }

  // Brings the window to the top (other tests' windows share the display)
  // and reads its picture area from the screen.
  static ScreenBlock Picture(PadForm* w) {
    if (GtkWidget* top = ui::GtkHost::Get()->GetToplevel(w))
      if (GdkWindow* gw = gtk_widget_get_window(top)) gdk_window_raise(gw);
    ui::UiPoint origin{0, 40};
    w->ClientToScreen(origin);
    return Grab(origin.x, origin.y, w->getViewWidth(), w->getViewHeight());
  }

  // The video-parameter requests the node got, as "width x height".
  std::vector<std::string> levelRequests() {
    std::vector<std::string> out;
    for (const auto& m : node()->Received(channel_interface::kSetVideoParamReq))
      out.push_back(std::to_string(m.I("width")) + "x" + std::to_string(m.I("height")));
    return out;
  }
  bool waitForLevel(const std::string& size) {
    return PumpUntil(
        [&] {
          auto r = levelRequests();
          return !r.empty() && r.back() == size;
        },
        20000);
  }

  // On the UI thread with the numbered workers: the card area's controller
  // previews the phone into its card (level 4) until the card shows a
  // picture; then body runs.
  void WithPreview(const std::shared_ptr<PadInfo>& pad, const std::function<void(pwtest::CardPreview&)>& body) {
    ui::gtk_test::RunOnUiThread([&] {
      WorkerThreadSlots workers;
      CreateWorkerThreads(workers);
      {
        pwtest::CardPreview preview(pad);
        preview.startPreview();
        if (PumpUntil([&] { return preview.box.currentFrame() != nullptr; }, 60000))
          body(preview);
        else
          ADD_FAILURE() << "no preview";
      }
      StopWorkerThreads(workers);
    });
  }

  std::unique_ptr<pwtest::LiveFacadeStream> live;
  vxtest::FakeNode* node() { return &live->node(); }
};

TEST_F(PadFormGui, OpeningShowsTheLivePictureAndClosingGivesItBackToTheCard) {
  pwtest::StreamEventLog analytics;
  std::atomic<int64_t> clock{1700000000000};
  PadForm::setClock([&] { return clock.load(); });
  auto pad = startPhone(61);
  ASSERT_TRUE(pad);
  WithPreview(pad, [&](pwtest::CardPreview& preview) {
    auto& control = preview.control;
    auto& box = preview.box;
    ASSERT_EQ(node()->Count(channel_interface::kAuthReq), 1u);

    PadForm* w = nim_comp::WindowsManager::SingletonShow<PadForm>(L"61", pad);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->GetWindowRect().GetWidth(), 362);
    EXPECT_EQ(w->GetWindowRect().GetHeight(), 648);
    GtkWidget* top = ui::GtkHost::Get()->GetToplevel(w);
    ASSERT_TRUE(top);
    EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(top))), pad->padName);
    // Level 1 (540 x 960) at the node, on the running session.
    EXPECT_TRUE(waitForLevel("540x960")) << ::testing::PrintToString(levelRequests());
    double distance = 1e9;
    EXPECT_TRUE(PumpUntil([&] { return (distance = DistanceToStream(Picture(w))) < 12.0; }, 30000))
        << "screen differs from every picture by " << distance;
    EXPECT_EQ(node()->Count(channel_interface::kAuthReq), 1u);  // the preview's session, not a new one
    EXPECT_TRUE(control->isRunning());

    // Opened again from minimised: the same window, restored.
    w->Minimize();
    EXPECT_EQ(nim_comp::WindowsManager::SingletonShow<PadForm>(L"61", pad), w);
    EXPECT_FALSE(w->IsMinimized());

    // Closing: the card's box gets pictures again, at the preview level.
    clock = 1700000000000 + 42000;
    auto lastOnCard = box.currentFrame();
    w->Close();
    ASSERT_TRUE(PumpUntil([&] { return nim_comp::WindowsManager::GetInstance()->GetWindowCount(L"PadForm") == 0; }));
    EXPECT_TRUE(waitForLevel("182x323")) << ::testing::PrintToString(levelRequests());
    EXPECT_TRUE(PumpUntil([&] { return box.currentFrame() != lastOnCard; }, 30000)) << "the card got no picture";
    EXPECT_EQ(node()->Count(channel_interface::kAuthReq), 1u);
    EXPECT_FALSE(pad->windowOpen);
  });
  auto records = analytics.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["streamType"], "start");
  EXPECT_EQ(records[0]["streamId"], pad->padCode + "_1700000000000");
  EXPECT_EQ(records[0]["controlType"], "2");
  EXPECT_EQ(records[0]["clientType"], "pc");
  EXPECT_EQ(records[1]["streamType"], "end");
  EXPECT_EQ(records[1]["endReason"], "主动");
  EXPECT_EQ(records[1]["duration"], "42000");
}

TEST_F(PadFormGui, AnAuthorisedPhoneRestartsItsSessionAndAnIdleErrorEndsTheRecord) {
  pwtest::StreamEventLog analytics;
  auto pad = startPhone(62);
  ASSERT_TRUE(pad);
  pad->authorizeType = 2;
  pad->authorizedUserId = std::to_string(kUserId);
  WithPreview(pad, [&](pwtest::CardPreview& preview) {
    auto& control = preview.control;

    PadForm* w = nim_comp::WindowsManager::SingletonShow<PadForm>(L"62", pad);
    ASSERT_TRUE(w);
    // A new session of the window's own: a second authentication, and
    // its picture on the screen.
    EXPECT_TRUE(PumpUntil([&] { return node()->Count(channel_interface::kAuthReq) == 2; }, 30000));
    double distance = 1e9;
    EXPECT_TRUE(PumpUntil([&] { return (distance = DistanceToStream(Picture(w))) < 12.0; }, 30000))
        << "screen differs from every picture by " << distance;

    // Only the rotation, previous and next tools.
    auto* bar = dynamic_cast<ui::Box*>(w->FindControl(L"box_tool1"));
    ASSERT_TRUE(bar);
    std::vector<std::wstring> tools;
    for (int i = 0; i < bar->GetCount(); ++i) tools.push_back(bar->GetItemAt(i)->GetName());
    EXPECT_EQ(tools, (std::vector<std::wstring>{L"rotation", L"upper", L"below"}));

    // The session reports the idle time-out on its own thread.
    std::thread session([&] { control->OnError(0x30006, "idle"); });
    session.join();
    w->Close();
    ASSERT_TRUE(PumpUntil([&] { return nim_comp::WindowsManager::GetInstance()->GetWindowCount(L"PadForm") == 0; }));
  });
  auto records = analytics.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["streamType"], "end");
  EXPECT_EQ(records[1]["endReason"], "超时");
}

}  // namespace
