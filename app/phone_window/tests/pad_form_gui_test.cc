// The supplier-5 phone window on a real X display (Xvfb, GTK host) with a
// real session: the fake platform and a fake node streaming 720 x 1280
// H.264, and a PadControl previewing into a card's video box as the card
// area makes it. Opening the window moves the live picture onto the screen
// and raises the level; closing gives both back to the card; three phones
// on one node switch with "below" and the tools act on them. Skipped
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
#include "app/core/utils.h"
#include "app/phone_window/pad_form.h"
#include "app/phone_window/pad_view.h"
#include "app/phone_window/tests/live_phone.h"
#include "app/phone_window/tests/live_stream.h"
#include "app/phone_window/tests/phone_window_test_env.h"
#include "app/phone_window/tests/service_env.h"
#include "app/phone_window/toolbar_form.h"
#include "app/session/pad_control.h"
#include "app/session/video_box_new.h"
#include "platform/kit/hosts/gtk/gtk_host.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/widgets.h"
#include "sdk/channel_interface/frame.h"
#include "testing/fake_service/fake_service.h"
#include "testing/session_doubles/session_doubles.h"
#include "testing/streams/streams.h"

// Last: the X headers define names (None, Status) that others use.
#include <gdk/gdkx.h>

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

  // Puts the window at a place of its own, on top and with the keyboard
  // (other tests' windows share the display); true when it has it.
  static bool TakeKeyboard(PadForm* w) {
    GtkWidget* top = ui::GtkHost::Get()->GetToplevel(w);
    GdkWindow* gw = top ? gtk_widget_get_window(top) : nullptr;
    if (!gw) return false;
    gdk_window_raise(gw);
    const std::string xid = std::to_string(gdk_x11_window_get_xid(gw));
    return ui::gtk_test::Run({"/usr/bin/xdotool", "windowfocus", "--sync", xid}) &&
           PumpUntil([&] { return w->IsActive(); }, 5000);
  }
  static bool Xdo(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    return ui::gtk_test::Run(args);
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& m : node()->Received(channel_interface::kInputStringReq)) out.push_back(m.S("text"));
    return out;
  }
  // Key events as "down:key".
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const auto& m : node()->Received(channel_interface::kKeyboardReq))
      out.push_back(std::to_string(m.I("down")) + ":" + std::to_string(m.I("key")));
    return out;
  }
  // Touches as "action x,y ...".
  std::vector<std::string> touches() {
    std::vector<std::string> out;
    for (const auto& m : node()->Received(channel_interface::kTouchReq)) {
      std::string t = std::to_string(m.I("action"));
      for (const auto& [x, y] : m.points) {
        t.append(1, ' ').append(std::to_string(x)).append(1, ',').append(std::to_string(y));
      }
      out.push_back(t);
    }
    return out;
  }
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

// Typing, keys, paste and touches from the desktop reach the phone: letters
// as text, V and Backspace as key events (Android codes of the facade's key
// table: V 47, Backspace 14), Ctrl+V as the clipboard's text once, a drag
// over the 320 x 568 picture as touches scaled to the 720 x 1280 phone.
TEST_F(PadFormGui, TypingKeysPasteAndTouchesReachThePhone) {
  pwtest::StreamEventLog analytics;  // the stream records stay here
  auto pad = startPhone(63);
  ASSERT_TRUE(pad);
  StorageManager::getInstance().setBoolForKey("open_keymap", false);
  StorageManager::getInstance().setIntegerForKey("quality_level", 0);  // the phone's whole 720 x 1280
  WithPreview(pad, [&](pwtest::CardPreview&) {
    PadForm* w = nim_comp::WindowsManager::SingletonShow<PadForm>(L"63", pad);
    ASSERT_TRUE(w);
    ASSERT_TRUE(waitForLevel("720x1280"));
    w->MoveWindow(40, 60);
    ASSERT_EQ(w->getViewWidth(), 320);
    ASSERT_EQ(w->getViewHeight(), 568);
    ASSERT_TRUE(TakeKeyboard(w));
    node()->ClearReceived();

    ASSERT_TRUE(Xdo({"type", "--delay", "30", "ab"}));
    EXPECT_TRUE(PumpUntil([&] { return texts().size() >= 2; }, 10000));
    ASSERT_TRUE(Xdo({"key", "v"}));
    EXPECT_TRUE(PumpUntil([&] { return keys().size() >= 2; }, 10000));
    EXPECT_EQ(keys(), (std::vector<std::string>{"1:47", "0:47"}));

    // The clipboard's text, put there by another program.
    ASSERT_TRUE(ui::gtk_test::Run({"/bin/sh", "-c", "printf '%s' '你好' | /usr/bin/xclip -selection clipboard >/dev/null 2>&1"}));
    ASSERT_TRUE(TakeKeyboard(w));
    ASSERT_TRUE(Xdo({"key", "ctrl+v"}));
    // A marker typed afterwards shows that nothing more came.
    ASSERT_TRUE(Xdo({"type", "c"}));
    EXPECT_TRUE(PumpUntil([&] { return texts().size() >= 4; }, 10000));
    EXPECT_EQ(texts(), (std::vector<std::string>{"a", "b", "你好", "c"}));
    node()->ClearReceived();
    ASSERT_TRUE(Xdo({"key", "BackSpace"}));
    ASSERT_TRUE(Xdo({"type", "d"}));
    EXPECT_TRUE(PumpUntil([&] { return !texts().empty(); }, 10000));
    EXPECT_EQ(texts(), (std::vector<std::string>{"d"}));
    EXPECT_EQ(keys(), (std::vector<std::string>{"1:14", "0:14"}));
    // The desktop's clipboard back to this program (the other one ends).
    ui::GtkHost::Get()->SetClipboardText(L"");

    // A drag over the picture: in the 320 x 568 view it is 319 wide
    // (568 x 0.5625 = 319.5), so (50, 100) to (150, 300) of it is (112,
    // 225) to (338, 676) of 720 x 1280; the lift carries no point.
    ui::UiPoint origin{0, 40};
    w->ClientToScreen(origin);
    node()->ClearReceived();
    gdk_window_raise(gtk_widget_get_window(ui::GtkHost::Get()->GetToplevel(w)));
    auto at = [&](int x, int y) {
      return std::vector<std::string>{std::to_string(origin.x + x), std::to_string(origin.y + y)};
    };
    ASSERT_TRUE(Xdo({"mousemove", "--sync", at(50, 100)[0], at(50, 100)[1]}));
    ASSERT_TRUE(Xdo({"mousedown", "1"}));
    ASSERT_TRUE(Xdo({"mousemove", "--sync", at(150, 300)[0], at(150, 300)[1]}));
    ASSERT_TRUE(Xdo({"mouseup", "1"}));
    ASSERT_TRUE(PumpUntil([&] { auto t = touches(); return !t.empty() && t.back()[0] == '1'; }, 10000))
        << ::testing::PrintToString(touches());
    auto t = touches();
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t.front(), "0 112,225");
    EXPECT_EQ(t[t.size() - 2], "2 338,676");
    EXPECT_EQ(t.back(), "1 -1,-1");

    // Landscape (picture 568 x 320): a press at (100, 50) is (320 - 50, 100)
    // of the portrait 320 x 568, (607, 225) on the phone.
    w->onScreenRotation(270);
    ASSERT_TRUE(PumpUntil([&] { return w->getScreenMode() == 0 && w->getPadView()->GetClientRect().GetWidth() == 568; }));
    origin = ui::UiPoint{0, 40};
    w->ClientToScreen(origin);
    // The turn keeps the window's centre: wait until the screen has it
    // where the window says it is.
    ASSERT_TRUE(PumpUntil([&] {
      int x = 0, y = 0;
      gdk_window_get_origin(gtk_widget_get_window(ui::GtkHost::Get()->GetToplevel(w)), &x, &y);
      return ui::UiPoint{x, y + 40} == origin;
    }));
    node()->ClearReceived();
    gdk_window_raise(gtk_widget_get_window(ui::GtkHost::Get()->GetToplevel(w)));
    ASSERT_TRUE(Xdo({"mousemove", "--sync", at(100, 50)[0], at(100, 50)[1]}));
    ASSERT_TRUE(Xdo({"click", "1"}));
    ASSERT_TRUE(PumpUntil([&] { return touches().size() >= 2; }, 10000));
    EXPECT_EQ(touches().front(), "0 607,225");
    w->Close();
    ASSERT_TRUE(PumpUntil([&] { return nim_comp::WindowsManager::GetInstance()->GetWindowCount(L"PadForm") == 0; }));
  });
}

// With the key map on and a joystick at (0.25, 0.75) of the picture
// (centre (80, 426) of 320 x 568, (180, 960) on the phone), W then D move
// one pointer to the centre plus (0, -70), then (70, -70); releasing both
// brings it back and lifts it. A repeated W adds nothing.
TEST_F(PadFormGui, JoystickKeysMoveOneMappedPointer) {
  pwtest::StreamEventLog analytics;  // the stream records stay here
  auto pad = startPhone(64);
  ASSERT_TRUE(pad);
  auto& s = StorageManager::getInstance();
  s.setIntegerForKey("quality_level", 0);  // the phone's whole 720 x 1280
  s.setBoolForKey("open_keymap", true);
  s.setStringForKey("key_config", R"([{"type":1,"key":"","left":0,"top":0,"cx":120,"cy":120,"px":0.25,"py":0.75}])");
  WithPreview(pad, [&](pwtest::CardPreview&) {
    PadForm* w = nim_comp::WindowsManager::SingletonShow<PadForm>(L"64", pad);
    ASSERT_TRUE(w);
    ASSERT_TRUE(waitForLevel("720x1280"));
    w->MoveWindow(440, 60);
    ASSERT_TRUE(TakeKeyboard(w));
    node()->ClearReceived();
    // Each step waits for what it sent to arrive, and the session spaces
    // pointer moves 20 ms apart (a closer one is not sent): the next step
    // comes once that much has passed.
    auto step = [&](const char* action, const char* keyName, size_t touchesAfter) {
      ASSERT_TRUE(Xdo({action, keyName}));
      ASSERT_TRUE(PumpUntil([&] { return touches().size() >= touchesAfter; }, 10000))
          << action << " " << keyName << ": " << ::testing::PrintToString(touches());
      const auto arrived = std::chrono::steady_clock::now();
      PumpUntil([&] { return std::chrono::steady_clock::now() - arrived > std::chrono::milliseconds(25); }, 1000);
    };
    step("keydown", "w", 2);
    step("keydown", "d", 3);
    // The desktop repeats a held key as further presses.
    w->SendMessage(WM_KEYDOWN, 'W', MAKELPARAM(1, 17 | KF_REPEAT));
    step("keyup", "w", 4);
    ASSERT_TRUE(Xdo({"keyup", "d"}));
    ASSERT_TRUE(PumpUntil([&] { auto t = touches(); return !t.empty() && t.back()[0] == '1'; }, 10000))
        << ::testing::PrintToString(touches());
    EXPECT_EQ(touches(), (std::vector<std::string>{"0 180,960", "2 180,802", "2 337,802", "2 337,960", "2 180,960",
                                                   "1 -1,-1"}));
    EXPECT_TRUE(keys().empty());
    EXPECT_TRUE(texts().empty());
    w->Close();
    ASSERT_TRUE(PumpUntil([&] { return nim_comp::WindowsManager::GetInstance()->GetWindowCount(L"PadForm") == 0; }));
  });
  s.setBoolForKey("open_keymap", false);
  s.setStringForKey("key_config", "[]");
}

// Three phones previewing on one node: "below" hands the window over to the
// next phone where it stood, and the tools of the side bar and its pop-up
// act on the live session.
TEST_F(PadFormGui, BelowSwitchesPhonesAndTheToolsAct) {
  pwtest::StreamEventLog analytics;
  vxtest::FakeService service;
  ASSERT_TRUE(service.Start());
  auto first = startPhone(71);
  ASSERT_TRUE(first);
  pwtest::UseService(service);
  const int64_t later = currentTimeStamp() + 24LL * 3600 * 1000;
  std::vector<std::shared_ptr<PadInfo>> pads{first};
  for (int id : {72, 73}) {
    auto pad = std::make_shared<PadInfo>(*first);
    pad->equipmentId = id;
    pad->padCode = first->padCode + "-" + std::to_string(id);
    pad->padName = "窗口云机 " + std::to_string(id);
    pads.push_back(pad);
  }
  for (auto& pad : pads) pad->signExpirationTimeTamp = later;
  {
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getTargetPadList() = {71, 72, 73};
  }
  auto& settings = StorageManager::getInstance();
  settings.setStringForKey("key_config", "[]");
  auto* windows = nim_comp::WindowsManager::GetInstance();
  auto windowOf = [&](int id) { return dynamic_cast<PadForm*>(windows->GetWindow(L"PadForm", std::to_wstring(id))); };
  auto hasToast = [](const std::wstring& text) {
    for (nim_comp::Toast* t : nim_comp::Toast::GetOpenToasts())
      if (t->GetContent() == text) return true;
    return false;
  };

  ui::gtk_test::RunOnUiThread([&] {
    WorkerThreadSlots workers;
    CreateWorkerThreads(workers);
    {
      std::vector<std::unique_ptr<pwtest::CardPreview>> cards;
      for (auto& pad : pads) {
        cards.push_back(std::make_unique<pwtest::CardPreview>(pad));
        cards.back()->startPreview();
      }
      ASSERT_TRUE(PumpUntil(
          [&] {
            for (auto& c : cards)
              if (!c->box.currentFrame()) return false;
            return true;
          },
          60000))
          << "no preview";

      PadForm* w = nim_comp::WindowsManager::SingletonShow<PadForm>(L"71", pads[0]);
      ASSERT_TRUE(w);
      w->MoveWindow(300, 120);
      ASSERT_TRUE(PumpUntil([&] { return w->GetWindowRect().left == 300; }));
      // Pinned, portrait, level 2 ("普通") on the record: all handed over.
      dynamic_cast<ui::CheckBox*>(w->FindControl(L"chk_pad_top"))->Selected(true, true);
      pads[0]->qualityLevel = 2;
      const ui::UiRect before = w->GetWindowRect();
      auto cardFrame = cards[0]->box.currentFrame();

      w->OnClick(L"below");
      ASSERT_TRUE(PumpUntil([&] { return windowOf(71) == nullptr && windowOf(72) != nullptr; }, 10000));
      PadForm* second = windowOf(72);
      ASSERT_TRUE(PumpUntil([&] { return second->IsWindowVisible(); }));
      EXPECT_EQ(second->GetWindowRect().left, before.left);
      EXPECT_EQ(second->GetWindowRect().top, before.top);
      EXPECT_EQ(pads[1]->switchScreenMode, 1);
      EXPECT_EQ(second->getScreenMode(), 1);
      EXPECT_TRUE(dynamic_cast<ui::CheckBox*>(second->FindControl(L"chk_pad_top"))->IsSelected());
      EXPECT_EQ(second->FindControl(L"btn_quality")->GetText(), L"普通");
      EXPECT_EQ(pads[1]->switchFromPadCode, pads[0]->padCode);
      EXPECT_EQ(second->getController(), cards[1]->control);
      // Phone 2's picture on the screen; phone 1's card previews again.
      double distance = 1e9;
      EXPECT_TRUE(PumpUntil([&] { return (distance = DistanceToStream(Picture(second))) < 12.0; }, 30000))
          << "screen differs from every picture by " << distance;
      EXPECT_TRUE(PumpUntil([&] { return cards[0]->box.currentFrame() != cardFrame; }, 30000))
          << "phone 1's card got no picture";
      EXPECT_EQ(cards[0]->control->getVideoLevel(), 4);

      // The overflow pop-up sits at the window's right edge, 40 wide and 50
      // a tool high.
      second->OnClick(L"more");
      ToolbarForm* popup = second->getToolbarForm();
      ASSERT_TRUE(popup);
      const size_t n = second->getOverflowTools().size();
      ASSERT_GT(n, 0u);
      ASSERT_TRUE(PumpUntil([&] { return popup->IsWindowVisible(); }));
      const ui::UiRect owner = second->GetWindowRect(), rc = popup->GetWindowRect();
      EXPECT_EQ(rc, ui::UiRect(owner.right, owner.top, owner.right + 40, owner.top + 50 * static_cast<int>(n)));
      // Its buttons run the commands: the paste board is one of them.
      ui::Control* board = popup->FindControl(L"clipboard");
      ASSERT_TRUE(board) << "the pop-up holds no paste-board button";
      board->Activate();
      ui::Window* boardForm = nullptr;
      ASSERT_TRUE(PumpUntil([&] {
        for (ui::Window* x : ui::Window::GetAllWindows())
          if (auto* impl = dynamic_cast<ui::WindowImplBase*>(x); impl && impl->GetWindowClassName() == L"BoardForm")
            boardForm = x;
        return boardForm != nullptr;
      }));
      EXPECT_EQ(boardForm->GetParentHWND(), second->GetHWND());
      boardForm->Close();
      second->OnClick(L"more");
      EXPECT_EQ(second->getToolbarForm(), nullptr);

      // The screenshot into the phone's album reaches the service.
      // Its success toast follows the service's answer, not the click.
      second->OnClick(L"screenshot");
      EXPECT_FALSE(hasToast(L"截图成功，请到云机相册中查看"));
      EXPECT_TRUE(PumpUntil([&] { return hasToast(L"截图成功，请到云机相册中查看"); }, 10000));
      EXPECT_TRUE(service.WaitForRequests(1, std::chrono::seconds(10),
                                          "/vantorix/api/padManage/saveScreenshotToLocal/" + pads[1]->padCode));

      // The key-mapping editor: the picture moves into the overlay's box;
      // saving writes the key map and gives it back to the view.
      auto* videoBox = dynamic_cast<ui::VideoBoxNew*>(second->FindControl(L"video_view"));
      ASSERT_TRUE(videoBox);
      second->OnClick(L"keyboard");
      EXPECT_TRUE(PumpUntil([&] { return videoBox->currentFrame() != nullptr; }, 30000)) << "no picture in the overlay";
      second->FindControl(L"btn_add_onekey")->Activate();
      second->FindControl(L"btn_save")->Activate();
      EXPECT_NE(settings.getStringForKey("key_config", "[]"), "[]");
      EXPECT_EQ(second->getKeyButtons().size(), 1u);
      EXPECT_FALSE(second->FindControl(L"tabbox_extra")->IsVisible());
      EXPECT_TRUE(PumpUntil([&] { return (distance = DistanceToStream(Picture(second))) < 12.0; }, 30000))
          << "the view shows no picture again: " << distance;

      // On to phone 3, the last: "below" stays and says so.
      second->OnClick(L"below");
      ASSERT_TRUE(PumpUntil([&] { return windowOf(72) == nullptr && windowOf(73) != nullptr; }, 10000));
      PadForm* third = windowOf(73);
      third->OnClick(L"below");
      EXPECT_TRUE(PumpUntil([&] { return hasToast(L"已是最后一台"); }));
      EXPECT_EQ(windowOf(73), third);
      third->Close();
      ASSERT_TRUE(PumpUntil([&] { return windows->GetWindowCount(L"PadForm") == 0; }));
    }
    StopWorkerThreads(workers);
  });
  settings.setStringForKey("key_config", "[]");
  pwtest::LeaveService();
}

}  // namespace
