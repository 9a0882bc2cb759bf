// The supplier-"1" window with a live stream on a real X display (Xvfb, GTK
// host): a phone previewing on its card (the controller against the loopback
// supplier-"1" node and the service's session route) opens in the window,
// which takes the stream over into its renderer; mouse input through
// xdotool, the key map, the camera and microphone units and clipboard text
// reach the node; a lost connection brings the error dialog, whose "重连"
// brings the picture back; the close gives the card its preview back.
// Skipped without a display.
#include <gtest/gtest.h>

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/backend/http_manager.h"
#include "app/core/app_db.h"
#include "app/core/misc_thread.h"
#include "app/core/storage_manager.h"
#include "app/core/utils.h"
#include "app/core/user_manager.h"
#include "app/phone_window/pad_form_bd.h"
#include "app/phone_window/pad_view.h"
#include "app/phone_window/tests/analytics_log.h"
#include "app/phone_window/tests/live_stream.h"
#include "app/phone_window/tests/phone_window_test_env.h"
#include "app/phone_window/video_renderer.h"
#include "app/session/pad_control_bd.h"
#include "app/session/tests/media_test_support.h"
#include "app/session/video_box_bd.h"
#include "app/ui/msgbox.h"
#include "platform/kit/hosts/gtk/gtk_host.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/win/clipboard.h"
#include "testing/fake_service/fake_service.h"
#include "testing/session_doubles/session_doubles.h"
#include "platform/sw/wire.h"
#include "testing/sw_node/sw_node.h"
#include "testing/test_ca/test_ca.h"

namespace {

using ui::gtk_test::PumpUntil;
using ui::gtk_test::ScreenPixel;

// Away from the other phone-window tests' windows.
constexpr int kLeft = 700;
constexpr int kTop = 120;
// The view: 320 x 568 below the 40 title row.
constexpr int kViewW = 320, kViewH = 568;

bool Xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/xdotool");
  return ui::gtk_test::Run(args);
}

void Raise(ui::Window* window) {
  if (GtkWidget* top = ui::GtkHost::Get()->GetToplevel(window)) {
    if (GdkWindow* gw = gtk_widget_get_window(top)) gdk_window_raise(gw);
  }
}

// The card's box: counts the pictures the preview hands it.
struct CardBox : ui::VideoBoxBD {
  std::atomic<int> frames{0};
  void onFrameReady() override {
    ++frames;
    VideoBoxBD::onFrameReady();
  }
};

nim_comp::MsgBox* OpenMsgBox() {
  nim_comp::MsgBox* box = nullptr;
  for (ui::Window* w : ui::Window::GetAllWindows())
    if (auto* b = dynamic_cast<nim_comp::MsgBox*>(w)) box = b;
  return box;
}

// A PNG of the window into $VX_SCREENSHOT_DIR when set (to look at what a
// person sees).
void Keep(ui::Window* w, const std::string& name) {
  const char* dir = std::getenv("VX_SCREENSHOT_DIR");
  if (dir == nullptr) return;
  Raise(w);
  const ui::UiRect rc = w->GetWindowRect();
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), rc.left, rc.top, rc.GetWidth(),
                                             rc.GetHeight());
  if (pb == nullptr) return;
  gdk_pixbuf_save(pb, (std::string(dir) + "/" + name + ".png").c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
}

// One touch as the node records it.
std::string Touch(int action, const std::vector<std::pair<int, int>>& points) {
  std::string text = R"({"type":"touch","action":)" + std::to_string(action) + R"(,"points":[)";
  for (size_t i = 0; i < points.size(); ++i) {
    if (i) text += ",";
    text += R"({"x":)" + std::to_string(points[i].first) + R"(,"y":)" + std::to_string(points[i].second) +
            R"(,"pressure":0})";
  }
  return text + "]}";
}

class PadFormBDStreamGui : public ::testing::Test {
 protected:
  static constexpr int32_t kId = 5301;
  static constexpr char kPad[] = "BD5301";

  void SetUp() override {
    if (!ui::gtk_test::HostAvailable()) GTEST_SKIP() << "no display";
    ASSERT_TRUE(ui::GlobalManager::Startup(pwtest::ResourceRoot(), pwtest::PhoneWindowControls, false));
    AppDb::setIniPathForTesting(pwtest::ShippedAppPos());
    auto& s = StorageManager::getInstance();
    for (const char* key : {"window_size", "window_position", "screen_direction", "window_modify_size", "key_config",
                            "blow_status"})
      s.deleteValueForKey(key);
    s.setIntegerForKey("quality_level", 1);  // the 576 x 1024 row
    s.setIntegerForKey("setting_cloud_keyboard", 0);
    SWRuntime::getInstance()->setCaFile(vxtest::GetTestCa().ca_file.c_str());
    SWRuntime::getInstance()->init(1, "/tmp");
    ASSERT_TRUE(SWRuntime::getInstance()->ensureRunning());
    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(node.Start());
    setenv("VANTORIX_API_URL", service.BaseUrl().c_str(), 1);
    setenv("VANTORIX_CA_FILE", service.ca_file().c_str(), 1);
    HttpManager::GetInstance()->resetForTesting();
    service.SetSwNode(node.ip(), node.port(), [this](const std::string& pad) { return node.IssueSession(pad); });
    pad = makePadInfo();
    pad->equipmentId = kId;
    pad->padCode = kPad;
    pad->padName = "流测试";
    pad->userId = 10001;
    pad->status = 1;
    pad->cvmStatus = 100;
    pad->supplierType = "1";
    pad->sessionId = node.IssueSession(kPad);
    pad->controlIp = pad->screenIp = node.ip();
    pad->controlPort = pad->screenPort = node.port();
    control = std::make_shared<PadControlBD>(pad);
    auto lock = UserManager::getInstance().lock();
    UserManager& users = UserManager::getInstance();
    users.getViewState() = ViewState{};
    users.getUserInfo().userId = 10001;
    users.getUserInfo().token = service.SignIn(10001);
    users.getPadInfoMap()[kId] = pad;
    users.getPadCodeMap()[kPad] = kId;
    users.getPadControlMap()[kId] = control;
  }
  void TearDown() override {
    if (!ui::GlobalManager::IsStarted()) return;
    if (control) {
      control->stop2();
      control->setPadCardItem(nullptr);
    }
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getPadInfoMap().clear();
      UserManager::getInstance().getPadCodeMap().clear();
      UserManager::getInstance().getPadControlMap().clear();
    }
    control.reset();
    SWRuntime::getInstance()->deinit();
    unsetenv("VANTORIX_API_URL");
    ui::GlobalManager::Shutdown();
    AppDb::setIniPathForTesting(L"");
  }

  // The card previews the phone until its box has pictures.
  void StartCardPreview() {
    card.displayBox = &box;
    box.SetFixedWidth(180);
    box.SetFixedHeight(320);
    box.SetPos(ui::UiRect(0, 0, 180, 320));
    control->setPadCardItem(&card);
    control->resumeVideo();
    ASSERT_TRUE(PumpUntil([&] { return box.frames.load() >= 2; }, 20000)) << box.frames;
  }
  // Opens the window as the card does and waits until its stream connected.
  PadFormBD* OpenWindow() {
    auto* w = nim_comp::WindowsManager::SingletonShow<PadFormBD>(std::to_wstring(kId), pad, 1);
    if (!w) return nullptr;
    w->MoveWindow(kLeft, kTop);
    Raise(w);
    EXPECT_TRUE(PumpUntil([&] { return !analytics.named("ON_EVENT_ENTER_POD").empty(); }, 20000));
    EXPECT_TRUE(PumpUntil([&] { return control->getVideoWidth() != 0; }, 10000));
    return w;
  }
  // The window's picture as the screen shows it matches the renderer's last
  // picture at points across the view (the stream held still meanwhile).
  void ExpectPicture(PadFormBD* w) {
    ASSERT_TRUE(w->renderer);
    ASSERT_TRUE(PumpUntil([&] { return w->renderer->getFrameWidth() > 0; }, 20000));
    control->setDisplay(nullptr);
    D3dRenderer& r = *w->renderer;
    r.lockFrameBuffer();
    const int fw = r.getFrameWidth(), fh = r.getFrameHeight();
    const std::vector<uint8_t> picture(r.getFrameBuffer(), r.getFrameBuffer() + static_cast<size_t>(fw) * fh * 4);
    r.unlockFrameBuffer();
    // The picture area is the whole view (320 x 568 is 9:16 to the pixel).
    for (const auto& p : std::vector<std::pair<int, int>>{{40, 60}, {160, 284}, {280, 500}, {100, 400}}) {
      const int fx = p.first * fw / kViewW, fy = p.second * fh / kViewH;
      EXPECT_TRUE(PumpUntil([&] {
        Raise(w);
        return pwtest::MatchesFramePoint(ScreenPixel(kLeft + p.first, kTop + 40 + p.second), picture.data(), fw,
                                         fh, fw * 4, fx, fy);
      })) << p.first << "," << p.second << " screen " << std::hex << ScreenPixel(kLeft + p.first, kTop + 40 + p.second);
    }
    control->setDisplay(w->renderer.get());
  }
  std::vector<std::string> Touches(size_t from = 0) {
    std::vector<std::string> out;
    auto all = node.Received("touch");
    for (size_t i = from; i < all.size(); ++i) out.push_back(all[i].text);
    return out;
  }

  vxtest::FakeService service;
  vxtest::SwNode node;
  std::shared_ptr<PadInfo> pad;
  std::shared_ptr<PadControlBD> control;
  vxtest::RecordingCard card;
  CardBox box;
  pwtest::AnalyticsLog analytics;
};

TEST_F(PadFormBDStreamGui, TakesTheCardsStreamOverLosesItReconnectsAndGivesItBack) {
  ui::gtk_test::RunOnUiThread([&] {
    WorkerThreadSlots workers;
    CreateWorkerThreads(workers);
    ASSERT_TRUE(Xdo({"mousemove", "0", "0"}));
    StartCardPreview();
    const int preview = node.LoggedIn().at(0);

    PadFormBD* w = OpenWindow();
    ASSERT_TRUE(w);
    // The preview stopped; the large stream plays into the window.
    EXPECT_TRUE(PumpUntil([&] { return !node.IsOpen(preview); }));
    ASSERT_EQ(node.LoggedIn().size(), 2u);
    const int large = node.LoggedIn()[1];
    EXPECT_EQ(analytics.ids(), (std::vector<std::string>{"StreamEvent", "ON_EVENT_ENTER_POD"}));
    EXPECT_EQ(analytics.named("StreamEvent")[0].params.at("streamType"), "start");
    EXPECT_EQ(analytics.named("ON_EVENT_ENTER_POD")[0].params,
              (pwtest::AnalyticsLog::Params{
                  {"padCode", kPad}, {"content", "baidu"}, {"status", "1"}, {"equipmentId", "5301"}}));
    const int cardFrames = box.frames.load();
    ExpectPicture(w);
    Keep(w, "pad_form_bd_stream");
    EXPECT_EQ(box.frames.load(), cardFrames);  // the card gets nothing meanwhile

    // Press, drag, release in the view: fractions of the 320 x 568 view times
    // the phone's 576 x 1024: (160, 284) -> (288, 512), (80, 142) -> (144,
    // 256); the release goes out as the controller's (-1, -1).
    ASSERT_EQ(control->getVideoWidth(), 576);
    ASSERT_EQ(control->getVideoHeight(), 1024);
    Raise(w);
    ASSERT_TRUE(Xdo({"mousemove", "--sync", std::to_string(kLeft + 160), std::to_string(kTop + 40 + 284)}));
    ASSERT_TRUE(Xdo({"mousedown", "1"}));
    ASSERT_TRUE(PumpUntil([&] { return Touches().size() >= 1; }));
    ASSERT_TRUE(Xdo({"mousemove", "--sync", std::to_string(kLeft + 80), std::to_string(kTop + 40 + 142)}));
    ASSERT_TRUE(PumpUntil([&] { return Touches().size() >= 2; }));
    ASSERT_TRUE(Xdo({"mouseup", "1"}));
    ASSERT_TRUE(PumpUntil([&] { return !Touches().empty() && Touches().back().find("\"action\":1") != std::string::npos; }));
    const auto touches = Touches();
    EXPECT_EQ(touches.front(), Touch(0, {{288, 512}}));
    EXPECT_EQ(touches[touches.size() - 2], Touch(2, {{144, 256}}));
    EXPECT_EQ(touches.back(), Touch(1, {{-1, -1}}));

    // A level chosen from the menu (3, "流畅") must outlive the reconnect
    // below.
    w->chooseQuality(3);
    EXPECT_EQ(w->FindControl(L"btn_quality")->GetUTF8Text(), "流畅");

    // The node drops the connection and takes no new one: after the
    // player's retries the stream is lost (0x3000D).
    node.SetAcceptConnections(false);
    ASSERT_TRUE(node.Drop(large));
    ASSERT_TRUE(analytics.waitFor([](const auto& events) {
      int seen = 0;
      for (const auto& e : events)
        if (e.id == "ON_EVENT_ENTER_POD_ERR" || (e.id == "StreamEvent" && e.params.at("streamType") == "end")) ++seen;
      return seen == 2;
    }));
    node.SetAcceptConnections(true);
    auto err = analytics.named("ON_EVENT_ENTER_POD_ERR");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0].params.at("failReason"), "196621");
    auto records = analytics.named("StreamEvent");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].params.at("streamType"), "end");
    EXPECT_EQ(records[1].params.at("endReason"), "断连");
    EXPECT_EQ(records[1].params.at("streamId"), records[0].params.at("streamId"));

    // The dialog; "重连" brings the picture back.
    nim_comp::MsgBox* msg = nullptr;
    ASSERT_TRUE(PumpUntil([&] {
      msg = OpenMsgBox();
      return msg != nullptr;
    }));
    EXPECT_EQ(msg->FindControl(L"content")->GetUTF8Text(), "云机已断开连接，请点击重连");
    ui::Control* reconnect = msg->FindControl(L"btn_yes");
    ASSERT_TRUE(reconnect);
    EXPECT_EQ(reconnect->GetUTF8Text(), "重连");
    const int64_t before = currentTimeStamp() / 1000;
    reconnect->Activate();
    EXPECT_TRUE(PumpUntil([&] { return OpenMsgBox() == nullptr; }));
    EXPECT_GE(w->getLastActivityTime(), before);
    ASSERT_TRUE(PumpUntil([&] { return node.LoggedIn().size() >= 3 && control->isRunning(); }, 20000));
    ExpectPicture(w);
    // Once the new stream has connected it is asked for the chosen level,
    // not the stored one; the label still agrees.
    const int again = node.LoggedIn()[2];
    auto levelRows = [&] {
      std::vector<std::vector<int>> rows;
      for (auto& r : node.Received("level"))
        if (r.connection == again) rows.push_back(r.message.A("level"));
      return rows;
    };
    ASSERT_TRUE(PumpUntil([&] { return !levelRows().empty(); }));
    for (const auto& row : levelRows()) EXPECT_EQ(row, (std::vector<int>{2, 0, 288, 512, 0, 512, 15}));
    EXPECT_EQ(w->FindControl(L"btn_quality")->GetUTF8Text(), "流畅");

    // Closing: no second end; the card's preview starts again.
    const int shown = box.frames.load();
    w->Close(1);
    EXPECT_TRUE(PumpUntil([&] { return nim_comp::WindowsManager::GetInstance()->GetWindowCount(L"PadFormBD") == 0; }));
    EXPECT_TRUE(PumpUntil([&] { return box.frames.load() >= shown + 2; }, 20000)) << box.frames;
    EXPECT_EQ(analytics.named("StreamEvent").size(), 2u);
    {
      auto lock = UserManager::getInstance().lock();
      EXPECT_FALSE(pad->windowOpen);
    }
    StopWorkerThreads(workers);
  });
}

TEST_F(PadFormBDStreamGui, TouchesKeyMapMediaAndClipboardReachTheirEnds) {
  ui::gtk_test::RunOnUiThread([&] {
    WorkerThreadSlots workers;
    CreateWorkerThreads(workers);
    PadFormBD* w = OpenWindow();
    ASSERT_TRUE(w);
    ASSERT_EQ(control->getVideoWidth(), 576);
    ASSERT_EQ(control->getVideoHeight(), 1024);
    const int conn = node.LoggedIn().back();
    // Waits for n more touches than `from` and returns them.
    auto next = [&](size_t from, size_t n) {
      EXPECT_TRUE(node.WaitFor([&] { return node.Received("touch").size() >= from + n; })) << from << "+" << n;
      return Touches(from);
    };

    // Landscape turns the view: its top-left corner is the phone's (1, 0),
    // its bottom-left the phone's (0, 0); a release is (0, 0), sent by the
    // controller as (-1, -1).
    size_t from = node.Received("touch").size();
    w->screenMode = 0;
    w->onTouchEvent(0, 0, 0, kViewW, kViewH, 0);
    w->onTouchEvent(0, 0, kViewH, kViewW, kViewH, 0);
    w->onTouchEvent(2, 100, 100, kViewW, kViewH, 0);
    w->onTouchEvent(3, 100, 100, kViewW, kViewH, 120);  // the wheel: nothing
    EXPECT_EQ(next(from, 3), (std::vector<std::string>{Touch(0, {{576, 0}}), Touch(0, {{0, 0}}), Touch(1, {{-1, -1}})}));
    w->screenMode = 1;

    // Mapped keys: every held key in key order, at most five. Fractions
    // k/8 of 576 x 1024 are 72k x 128k.
    from = node.Received("touch").size();
    w->sendMultiTouch("K", 0, 0.75f, 0.25f);
    w->sendMultiTouch("J", 0, 0.25f, 0.5f);
    w->sendMultiTouch("J", 1, 0.0f, 0.0f);
    w->sendMultiTouch("K", 1, 0.0f, 0.0f);  // nothing held: the release alone, as the mouse's
    w->sendMultiTouch("A", 0, 0.125f, 0.125f);
    EXPECT_EQ(next(from, 5),
              (std::vector<std::string>{Touch(0, {{432, 256}}), Touch(0, {{144, 512}, {432, 256}}),
                                        Touch(1, {{432, 256}}), Touch(1, {{-1, -1}}), Touch(0, {{72, 128}})}));
    from = node.Received("touch").size();
    const char* keys[] = {"B", "C", "D", "E", "F"};
    for (int i = 0; i < 5; ++i) w->sendMultiTouch(keys[i], 0, 0.125f * (i + 2), 0.125f * (i + 2));
    auto held = next(from, 5);
    ASSERT_EQ(held.size(), 5u);
    const std::string five = Touch(0, {{72, 128}, {144, 256}, {216, 384}, {288, 512}, {360, 640}});
    EXPECT_EQ(held[3], five);  // A to E
    EXPECT_EQ(held[4], five);  // F, the sixth, is left out
    for (const char* k : {"A", "B", "C", "D", "E", "F"}) w->activeTouches.erase(k);

    // The joystick at the picture's middle (160, 284 of 320 x 568): W, then
    // D held too: (160, 214), then (230, 214), as fractions of the phone.
    StorageManager::getInstance().setStringForKey("key_config", R"([{"type":1,"key":"","px":0.5,"py":0.5}])");
    w->loadKeyConfig();
    auto& table = PadFormBD::directionTable();
    from = node.Received("touch").size();
    table[3] = {0, -70};
    w->directionHeld[3] = true;
    w->joystickDown("W|S|A|D");
    table[2] = {70, 0};
    w->directionHeld[2] = true;
    w->joystickDown("W|S|A|D");
    const int y214 = static_cast<int>(214.0f / 568.0f * 1024.0f);
    EXPECT_EQ(next(from, 3), (std::vector<std::string>{Touch(0, {{288, 512}}), Touch(2, {{288, y214}}),
                                                       Touch(2, {{414, y214}})}));
    // In landscape the offset turns: (+70, +70).
    from = node.Received("touch").size();
    w->screenMode = 0;
    w->joystickMove("W|S|A|D");
    const int y354 = static_cast<int>(354.0f / 568.0f * 1024.0f);
    EXPECT_EQ(next(from, 1), (std::vector<std::string>{Touch(2, {{414, y354}})}));
    w->screenMode = 1;
    table = {};
    w->directionHeld = {};
    from = node.Received("touch").size();
    w->joystickUp("W|S|A|D");
    EXPECT_EQ(next(from, 2), (std::vector<std::string>{Touch(2, {{288, 512}}), Touch(1, {{-1, -1}})}));
    EXPECT_FALSE(w->joystickActive);
    EXPECT_TRUE(w->activeTouches.empty());

    // A joystick near an edge, its direction toward the edge held: the
    // finger stops at the phone's first or last pixel. Centres at 1/16 and
    // 15/16 of the view: x 20 or 300, y 35 or 532; the other axis in the
    // middle (160 of 320 is 288, 284 of 568 is 512).
    const struct {
      const char* config;
      int slot, dx, dy;
      std::pair<int, int> moved;
    } edges[] = {
        {R"([{"type":1,"key":"","px":0.0625,"py":0.5}])", pad_input::kLeft, -70, 0, {0, 512}},
        {R"([{"type":1,"key":"","px":0.9375,"py":0.5}])", pad_input::kRight, 70, 0, {575, 512}},
        {R"([{"type":1,"key":"","px":0.5,"py":0.0625}])", pad_input::kUp, 0, -70, {288, 0}},
        {R"([{"type":1,"key":"","px":0.5,"py":0.9375}])", pad_input::kDown, 0, 70, {288, 1023}},
    };
    for (const auto& e : edges) {
      StorageManager::getInstance().setStringForKey("key_config", e.config);
      w->loadKeyConfig();
      from = node.Received("touch").size();
      table[static_cast<size_t>(e.slot)] = {e.dx, e.dy};
      w->directionHeld[static_cast<size_t>(e.slot)] = true;
      w->joystickDown("W|S|A|D");
      table = {};
      w->directionHeld = {};
      w->joystickUp("W|S|A|D");
      EXPECT_EQ(next(from, 4)[1], Touch(2, {e.moved})) << e.config;
    }

    // The volume tools are the phone's volume keys.
    const size_t keysBefore = node.Received("key").size();
    w->OnClick(L"volume_up");
    w->OnClick(L"volume_down");
    ASSERT_TRUE(node.WaitFor([&] { return node.Received("key").size() >= keysBefore + 2; }));
    auto keyTexts = node.Received("key");
    EXPECT_EQ(keyTexts[keysBefore].text, R"({"type":"key","action":3,"code":115})");
    EXPECT_EQ(keyTexts[keysBefore + 1].text, R"({"type":"key","action":3,"code":114})");

    // Clipboard text from the phone: empty content or no JSON leave the
    // clipboard alone.
    ASSERT_TRUE(win::SetClipboardText("之前"));
    w->onRemoteClipboard(R"({"content":""})");
    w->onRemoteClipboard("not json");
    // Neither posted anything; the read runs the loop once more anyway.
    EXPECT_EQ(win::GetClipboardText(), "之前");
    ASSERT_TRUE(node.SendClipboard(conn, "你好"));
    EXPECT_TRUE(PumpUntil([] { return win::GetClipboardText() == "你好"; }));

    // Blow on: the camera (a file) and a microphone (a tone) reach the node;
    // off: nothing more arrives.
    auto mic = mediatest::ToneMicrophone();
    w->mediaSender = std::make_unique<CloudPhoneSender>(std::make_unique<mediatest::FakeAudioBackend>(mic),
                                                        mediatest::MakeCameraFile(320, 240, 30, 30));
    w->OnClick(L"blow");
    EXPECT_TRUE(w->blowOn);
    EXPECT_TRUE(StorageManager::getInstance().getBoolForKey("blow_status", false));
    auto count = [&](uint8_t tag) {
      size_t n = 0;
      for (const auto& m : node.Media())
        if (m.tag == tag) ++n;
      return n;
    };
    EXPECT_TRUE(node.WaitFor([&] { return count(swwire::kTagRedirectAudio) >= 3 && count(swwire::kTagRedirectVideo) >= 3; }))
        << count(swwire::kTagRedirectAudio) << " " << count(swwire::kTagRedirectVideo);
    w->OnClick(L"blow");
    EXPECT_FALSE(w->blowOn);
    EXPECT_FALSE(StorageManager::getInstance().getBoolForKey("blow_status", true));
    // What was sent before the stop arrives before a touch sent after it.
    from = node.Received("touch").size();
    w->onTouchEvent(0, 10, 10, kViewW, kViewH, 0);
    next(from, 1);
    const size_t after = node.Media().size();
    EXPECT_FALSE(node.WaitFor([&] { return node.Media().size() > after; }, std::chrono::milliseconds(700)));

    w->Close(1);
    PumpUntil([] { return nim_comp::WindowsManager::GetInstance()->GetWindowCount(L"PadFormBD") == 0; });
    StopWorkerThreads(workers);
  });
}

// A window closed while its large stream is still connecting gives the
// card its preview back all the same.
TEST_F(PadFormBDStreamGui, ClosingBeforeTheStreamConnectedRestartsThePreview) {
  ui::gtk_test::RunOnUiThread([&] {
    WorkerThreadSlots workers;
    CreateWorkerThreads(workers);
    StartCardPreview();
    node.SetAcceptConnections(false);
    auto* w = nim_comp::WindowsManager::SingletonShow<PadFormBD>(std::to_wstring(kId), pad, 1);
    ASSERT_TRUE(w);
    EXPECT_FALSE(control->isRunning());
    node.SetAcceptConnections(true);
    const size_t logins = node.LoggedIn().size();
    const int shown = box.frames.load();
    w->Close(1);
    ASSERT_TRUE(PumpUntil([&] { return nim_comp::WindowsManager::GetInstance()->GetWindowCount(L"PadFormBD") == 0; }));
    EXPECT_TRUE(PumpUntil([&] { return box.frames.load() >= shown + 2; }, 20000)) << box.frames;
    ASSERT_GT(node.LoggedIn().size(), logins);
    // The login after the close is the preview's (288 x 512).
    swwire::Login login;
    for (auto& r : node.Received("login"))
      if (r.connection == node.LoggedIn().back()) swwire::ReadLogin(r.message, &login);
    ASSERT_GE(login.play.size(), 4u);
    EXPECT_EQ(login.play[1], 288);
    EXPECT_EQ(login.play[2], 512);
    EXPECT_TRUE(analytics.named("ON_EVENT_ENTER_POD").empty());
    StopWorkerThreads(workers);
  });
}

// The card scrolled out of view while the window was open: the close ends
// the large stream and starts no preview; back in view the card previews
// again.
TEST_F(PadFormBDStreamGui, ClosingWhileTheCardIsOutOfViewLeavesThePhoneIdle) {
  ui::gtk_test::RunOnUiThread([&] {
    WorkerThreadSlots workers;
    CreateWorkerThreads(workers);
    StartCardPreview();
    PadFormBD* w = OpenWindow();
    ASSERT_TRUE(w);
    ASSERT_EQ(node.LoggedIn().size(), 2u);
    const int large = node.LoggedIn()[1];
    control->SendPlayControlReq(true, true);  // the wall's pass as the card leaves
    EXPECT_TRUE(control->isRunning()) << "the window's stream goes on";
    w->Close(1);
    ASSERT_TRUE(PumpUntil([&] { return nim_comp::WindowsManager::GetInstance()->GetWindowCount(L"PadFormBD") == 0; }));
    EXPECT_TRUE(PumpUntil([&] { return !node.IsOpen(large); }));
    EXPECT_EQ(control->previewSource(), nullptr);
    EXPECT_EQ(control->largeSource(), nullptr);
    EXPECT_EQ(node.LoggedIn().size(), 2u);

    const int shown = box.frames.load();
    control->SendPlayControlReq(false, true);
    EXPECT_TRUE(PumpUntil([&] { return box.frames.load() >= shown + 2; }, 20000)) << box.frames;
    EXPECT_EQ(node.LoggedIn().size(), 3u);
    StopWorkerThreads(workers);
  });
}

}  // namespace
