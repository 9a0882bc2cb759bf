// Phone cards on a real X display (Xvfb, GTK host): both skins paint the
// live picture, the default picture and the status page in their places; a
// real right click on a card's screen opens its menu, and choosing
// "menu_copy" puts the short id on the desktop's clipboard (read back with
// xclip). Skipped without a display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/backend/analytics_reporter.h"
#include "app/backend/http_image.h"
#include "app/backend/http_manager.h"
#include "app/core/storage_manager.h"
#include "app/core/tests/workers_env.h"
#include "app/core/text_util.h"
#include "app/device_ops/tests/gui_test_util.h"
#include "app/phone_list/pad_card_item.h"
#include "app/phone_list/phone_list_clock.h"
#include "app/session/video_box_bd.h"
#include "app/session/video_box_new.h"
#include "platform/kit/hosts/gtk/gtk_host.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/test_driver.h"
#include "testing/fake_service/fake_service.h"

namespace {

using device_ops_test::ClickIn;
using device_ops_test::CountPixels;
using device_ops_test::Xdo;
using device_ops_test::XidOf;
using ui::gtk_test::PumpUntil;
using ui::gtk_test::ScreenPixel;

// The initialiser registers the environment before the tests start; the pointer itself is not
// used.
const auto* const kWorkers = ::testing::AddGlobalTestEnvironment(new vxtest::WorkersButMisc);

// Low on the screen, away from where other gui tests put their windows.
constexpr int kLeft = 60;
constexpr int kTop = 560;
constexpr long kStatusPage = 0x262B38;    // the status page's ground
constexpr long kDefaultPicture = 0x3A5BD9;  // the default picture's ground
constexpr uint8_t kFrame[3] = {0x20, 0xC0, 0x40};  // R, G, B of the fed picture

// Given to Startup so that the element names special to the card skins become real controls; any
// other name gets null.
ui::Control* CardControls(const std::wstring& name) {
  if (name == L"HttpImage") return new ui::HttpImage();
  if (name == L"VideoBoxNew") return new ui::VideoBoxNew();
  if (name == L"VideoBoxBD") return new ui::VideoBoxBD();
  return nullptr;
}

// A borderless window of 820 by 330 pixels with one row for the cards. Four cards of 180 with
// three gaps of 10 and 10 of padding at each end take 770, and a height of 300 plus padding takes
// 320, so they fit uncut.
class Host : public ui::Window {
 public:
  Host() {
    Create(nullptr, L"CardGuiHost", WS_POPUP, 0, false);
    row = new ui::HBox();
    row->SetBkColor(L"#FFF3F5F9");
    row->SetPadding(ui::UiRect(10, 10, 10, 10));
    row->SetChildMargin(10);
    AttachDialog(row);
    SetPos(ui::UiRect(kLeft, kTop, kLeft + 820, kTop + 330), false, SWP_NOZORDER);
    ShowWindow(true, true);
  }
  // Does nothing, so the window object outlives DestroyWindow and the test deletes it itself.
  void OnFinalMessage(HWND) override {}
  ui::Box* row = nullptr;
};

class CardGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ui::gtk_test::HostAvailable()) GTEST_SKIP() << "no display";
    ASSERT_TRUE(service.Start());
    setenv("VANTORIX_API_URL", service.BaseUrl().c_str(), 1);
    setenv("VANTORIX_CA_FILE", service.ca_file().c_str(), 1);
    HttpManager::GetInstance()->resetForTesting();
    // The hook keeps a pointer to this fixture, so TearDown must take it out before the fixture
    // goes. The mutex guards the list in case a report comes from another thread than the one that
    // checks it.
    AnalyticsReporter::setRecordingHook([this](const std::string& id, const AnalyticsReporter::Params&) {
      std::lock_guard<std::mutex> lock(reports_mutex);
      reports.push_back(id);
    });
    UserManager& users = UserManager::getInstance();
    {
      auto lock = users.lock();
      users.getUserInfo().userId = vxtest::FakeService::kDemoUserId;
      users.getUserInfo().token = service.SignIn(vxtest::FakeService::kDemoUserId);
      ServiceConfig& config = users.getServiceConfig();
      // With a length of 5, AC32011234 is shown as its last five characters, 11234, which the menu
      // and the clipboard are checked for.
      config.halvexShortNumber = 5;
      config.baiduShortNumber = 5;
      config.cvmStatusTexts = {{100, "运行中"}, {101, "运行中"}};
      config.received = true;
    }
    StorageManager::getInstance().setIntegerForKey("card_scale", 0);
    StorageManager::getInstance().setIntegerForKey("remaining_time", 1);
    ASSERT_TRUE(
        ui::GlobalManager::Startup(utf8ToWide(std::string(VX_SOURCE_DIR) + "/resources/"), CardControls, false));
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that skipped or failed, when the kit may not have been
    // started.
    if (ui::GlobalManager::IsStarted()) ui::GlobalManager::Shutdown();
    AnalyticsReporter::setRecordingHook(nullptr);
    HttpManager::GetInstance()->resetForTesting();
  }

  // Makes a phone with cvmStatus 100 and 30 days left and puts it in the shared phone map under
  // its id.
  std::shared_ptr<PadInfo> Pad(int32_t id, const char* type, const char* padCode, int status) {
    auto pad = makePadInfo();
    pad->equipmentId = id;
    pad->padCode = padCode;
    pad->padName = std::string("云手机") + padCode;
    pad->supplierType = type;
    pad->status = status;
    pad->cvmStatus = 100;
    // The LL suffix keeps the product in 64 bits: 30 days are 2592000000 ms, more than a 32-bit
    // int holds.
    pad->signExpirationTimeTamp = phoneListNow() + 30LL * 24 * 3600 * 1000;
    // The record is filled before the lock is taken, since nothing else can reach it until it is
    // in the map.
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getPadInfoMap()[id] = pad;
    return pad;
  }
  // The card is sized before its controls are filled. Null comes back when makeCard gives no card,
  // which the test asserts against.
  PadCardItem* Add(Host* host, const std::shared_ptr<PadInfo>& pad) {
    PadCardItem* card = PadCardItem::makeCard(pad);
    if (!card) return nullptr;
    host->row->Add(card);
    card->updateAndroidImage(180, 300);
    card->updateControls();
    return card;
  }
  // The screen rectangle of a card's control.
  static ui::UiRect OnScreen(ui::Window* window, ui::Control* control) {
    // The position is relative to the window, so the window's corner is added: 10, 10 in a window
    // at 60, 560 is 70, 570 on the screen.
    ui::UiRect rc = control->GetPos();
    const ui::UiRect win = window->GetWindowRect();
    rc.Offset(win.left, win.top);
    return rc;
  }
  // Pixels of the colour (0xRRGGBB, a little tolerance) in the middle of a
  // control's rectangle on the screen, out of how many were looked at.
  static double Share(ui::Window* window, ui::Control* control, long rgb) {
    ui::UiRect rc = OnScreen(window, control);
    // Borders and whatever lies near the edges are cut off: a control of 160 by 280 is judged by
    // its inner 120 by 200.
    rc.Deflate(ui::UiRect(20, 40, 20, 40));
    const int total = rc.GetWidth() * rc.GetHeight();
    // A channel may be up to 5 off, so a red of 0x26, which is 38, matches from 33 to 43.
    const int n = CountPixels(rc.left, rc.top, rc.GetWidth(), rc.GetHeight(), [rgb](int r, int g, int b) {
      return std::abs(r - int(rgb >> 16 & 0xFF)) < 6 && std::abs(g - int(rgb >> 8 & 0xFF)) < 6 &&
             std::abs(b - int(rgb & 0xFF)) < 6;
    });
    // An empty area or a negative count gives 0, which passes no threshold, so the caller's wait
    // goes on.
    return total > 0 && n >= 0 ? double(n) / total : 0.0;
  }

  vxtest::FakeService service;
  std::mutex reports_mutex;
  std::vector<std::string> reports;
};

// Shows a running and a stopped phone of both supplier types side by side, then follows one real
// right click from the live card to the clipboard.
TEST_F(CardGuiTest, BothSkinsPaintPicturesAndStatusPagesAndTheMenuCopiesTheShortId) {
  // A failed ASSERT leaves only this lambda, so the steps after it are skipped but TearDown still
  // cleans up.
  ui::gtk_test::RunOnUiThread([&] {
    auto* host = new Host();
    PadCardItem* live = Add(host, Pad(3101, "5", "AC32011234", 1));
    PadCardItem* stopped = Add(host, Pad(3102, "5", "AC32015678", 0));
    PadCardItem* idle = Add(host, Pad(2101, "1", "BD10021999", 1));
    PadCardItem* off = Add(host, Pad(2102, "1", "BD10022888", 0));
    ASSERT_TRUE(live && stopped && idle && off);
    idle->showPreview(false);  // no picture yet: the default one
    // Supplier type 5 brings a VideoBoxNew; the frame is handed to it directly, so no video
    // session is needed.
    auto* video = dynamic_cast<ui::VideoBoxNew*>(live->getDisplayBox());
    ASSERT_NE(video, nullptr);
    host->NeedUpdate();
    // The layout is run by hand so that the video box has its size before the frame arrives.
    host->ProcessLayout();
    auto frame = std::make_shared<VideoFrame>(180, 320);
    // Four bytes make a pixel, stored as blue, green, red and alpha; the bound keeps the last
    // write inside the buffer.
    for (uint32_t i = 0; i + 3 < frame->getSize(); i += 4) {
      frame->getData()[i] = kFrame[2];
      frame->getData()[i + 1] = kFrame[1];
      frame->getData()[i + 2] = kFrame[0];
      frame->getData()[i + 3] = 0xFF;
    }
    video->setOrientation(1);
    video->onFrame(frame);
    video->Invalidate();

    // The same colour packed as red, green, blue, here 0x20C040, the order Share takes apart.
    const long frameRgb = long(kFrame[0]) << 16 | long(kFrame[1]) << 8 | kFrame[2];
    auto screen = [](PadCardItem* c) { return c->FindSubControl(std::wstring(L"box_card_screen")); };
    // The X server shows the paint some time after it was asked for, so the four shares are polled
    // for up to 8 seconds. The limits stay below 1 because texts and drawings may cover part of a
    // ground.
    EXPECT_TRUE(PumpUntil([&] {
      return Share(host, screen(live), frameRgb) > 0.9 && Share(host, screen(stopped), kStatusPage) > 0.8 &&
             Share(host, screen(idle), kDefaultPicture) > 0.6 && Share(host, screen(off), kStatusPage) > 0.8;
    }, 8000)) << Share(host, screen(live), frameRgb) << " " << Share(host, screen(stopped), kStatusPage) << " "
              << Share(host, screen(idle), kDefaultPicture) << " " << Share(host, screen(off), kStatusPage);

    // A real right click on the live card's screen opens its menu.
    const ui::UiRect rc = OnScreen(host, live->FindSubControl(std::wstring(L"box_screen")));
    const int x = (rc.left + rc.right) / 2, y = (rc.top + rc.bottom) / 2;
    ASSERT_TRUE(Xdo({"windowraise", std::to_string(XidOf(host))}));
    // The pointer is parked in the corner first, because --sync in the next command waits for it
    // to really move.
    ASSERT_TRUE(Xdo({"mousemove", "0", "0"}));
    ASSERT_TRUE(Xdo({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "3"}));
    ui::Window* menu = nullptr;
    ASSERT_TRUE(PumpUntil([&] {
      // The menu comes up some time after the click, so it is polled for. A MenuWnd counts once it
      // has an X window, and one with a title text is passed over.
      for (ui::Window* w : ui::TestDriver::FindWindows(L"MenuWnd"))
        if (w->GetText().empty() && XidOf(w) != 0) menu = w;
      return menu != nullptr;
    }, 10000));
    ui::Control* copy = menu->FindControl(std::string("menu_copy"));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->FindControlByName(L"label_id")->GetUTF8Text(), "11234");
    // Shown where the pointer is (its corner at the pointer, or flipped).
    const ui::UiRect mrc = menu->GetWindowRect();
    EXPECT_TRUE(mrc.left == x || mrc.right == x) << mrc.left << " " << x;
    // White just inside the top edge shows that the menu is painted, so the click below lands on
    // something the user could see.
    ASSERT_TRUE(PumpUntil([&] { return ScreenPixel(mrc.left + 100, mrc.top + 2) == 0xFFFFFF; }, 5000));

    ASSERT_TRUE(ClickIn(menu, copy));
    std::string clip;
    ASSERT_TRUE(PumpUntil([&] {
      clip.clear();
      // xclip gets the text from the program that owns the clipboard, which is this one, so the
      // event loop has to keep running while xclip waits.
      return ui::gtk_test::RunPumping({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, &clip) && clip == "11234";
    }, 8000)) << clip;
    EXPECT_TRUE(PumpUntil([&] { return ui::TestDriver::FindWindows(L"MenuWnd").empty(); }, 5000));
    {
      std::lock_guard<std::mutex> lock(reports_mutex);
      // The whole list is compared, so a missing, repeated or additional report fails as well.
      EXPECT_EQ(reports, (std::vector<std::string>{"PC_CLICK_CLOUD_MACHINE_CONTEXT_MENU_COPY_ID"}));
    }
    host->DestroyWindow();
    delete host;
  });
}

}  // namespace
