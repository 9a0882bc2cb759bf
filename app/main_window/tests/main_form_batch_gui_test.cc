// The batch menu on a real X display (Xvfb, GTK host) against the loopback
// service: an xdotool click on "批量操作" opens the menu under the button, a
// click on its copy entry leaves the ticked phones' short ids on the
// desktop's clipboard (read with xclip), and a click on its arrangement
// entry moves three phone-window stand-ins into rows (read back with
// xdotool). Skipped without a display.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/backend/http_manager.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/device_ops/tests/gui_test_util.h"
#include "app/main_window/main_form.h"
#include "app/main_window/tests/main_window_fixture.h"
#include "app/session/pad_controller_factory.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/ui/test_driver.h"
#include "platform/kit/ui/ui.h"
#include "platform/web/cef_manager.h"
#include "testing/fake_service/fake_service.h"
#include "testing/session_doubles/session_doubles.h"
#include "testing/session_doubles/stand_in_window.h"

namespace {

namespace fs = std::filesystem;
using device_ops_test::ClickIn;
using device_ops_test::Xdo;
using device_ops_test::XidOf;
using ui::gtk_test::PumpUntil;
using vxtest::FakeService;

// The browser views stay plain boxes: no page is needed here.
ui::Control* CreateControl(const std::wstring& className) {
  if (className == L"CefControl") return new ui::Box();
  return main_window_test::CreateTestControl(className);
}

// One default group with three phones, ids 701 to 703 in the order of the codes. The names differ
// only in the code, so name order and id order agree, which the arrangement step relies on. The
// codes' last four characters are what the clipboard check expects, such as "1234" from
// "AC32011234".
Json::Value PhoneList() {
  Json::Value group(Json::objectValue);
  group["groupId"] = 1;
  group["groupName"] = "默认分组";
  group["defaultFlag"] = true;
  int id = 701;
  for (const char* code : {"AC32011234", "AC32015678", "AC32019012"}) {
    Json::Value p(Json::objectValue);
    p["equipmentId"] = id++;
    p["padCode"] = code;
    p["padName"] = std::string("批量") + code;
    p["supplierType"] = "5";
    p["status"] = 1;
    p["cvmStatus"] = 100;
    group["userPads"].append(p);
  }
  Json::Value list(Json::arrayValue);
  list.append(group);
  return list;
}

// Where xdotool says a window is.
bool Geometry(ui::Window* window, int* x, int* y) {
  // False when xdotool fails or when either coordinate is missing from its output; x or y may
  // already have been written by then.
  std::string out;
  if (!ui::gtk_test::RunPumping({"/usr/bin/xdotool", "getwindowgeometry", "--shell", std::to_string(XidOf(window))},
                                &out))
    return false;
  std::istringstream lines(out);
  std::string line;
  bool gotX = false, gotY = false;
  while (std::getline(lines, line)) {
    // The prefix must stand at the start of the line. The comma expression stores the number and
    // then yields true, so a coordinate of 0, which the arrangement expects for the first window,
    // still counts as found.
    if (line.rfind("X=", 0) == 0) gotX = (*x = std::stoi(line.substr(2)), true);
    if (line.rfind("Y=", 0) == 0) gotY = (*y = std::stoi(line.substr(2)), true);
  }
  return gotX && gotY;
}

// Starts the UI library and the loopback service, points the program at that service through the
// environment and signs the demo user in directly, without the sign-in window. TearDown undoes
// this process-wide state, since the managers are singletons that outlive the test.
class BatchMenuGui : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp here but TearDown still runs, which is why TearDown asks whether the UI
    // library was started before shutting it down.
    if (!ui::gtk_test::HostAvailable()) GTEST_SKIP() << "no display";
    ASSERT_TRUE(ui::GlobalManager::Startup(ui::Utf8ToWide((fs::path(VX_SOURCE_DIR) / "resources").string() + "/"),
                                           CreateControl, false));
    nim_comp::CefManager::GetInstance()->ResetForTesting();
    ui::ResetQuitForTesting();
    ASSERT_TRUE(service_.Start());
    // The list reply has to be in place before the main window opens and asks for its phones.
    service_.SetReply("/vantorix/api/userEquipment/list", FakeService::Ok(PhoneList()));
    setenv("VANTORIX_API_URL", service_.BaseUrl().c_str(), 1);
    setenv("VANTORIX_CA_FILE", service_.ca_file().c_str(), 1);
    setenv("VANTORIX_ANALYTICS_URL", service_.Url(FakeService::kAnalyticsPath).c_str(), 1);
    HttpManager::GetInstance()->resetForTesting();
    // Every phone gets a recording double as its controller, so ticking or listing phones starts
    // no real session.
    setPadControllerMakerForTesting(
        [](const std::shared_ptr<PadInfo>&) { return std::make_shared<vxtest::RecordingPad>(); });
    const std::string token = service_.SignIn(FakeService::kDemoUserId);
    auto& users = UserManager::getInstance();
    auto lock = users.lock();
    users.getUserInfo() = UserInfo{};
    users.getUserInfo().userId = FakeService::kDemoUserId;
    users.getUserInfo().token = token;
    users.getUserInfo().mobilePhone = FakeService::kDemoMobile;
    users.getViewState() = ViewState{};
  }
  void TearDown() override {
    // Tasks still queued on the HTTP threads are run off before the user data is cleared; a late
    // one could otherwise put phones back into the emptied maps.
    for (int thread :
         {kThreadHttp1, kThreadHttp2, kThreadHttp3, kThreadHttp4, kThreadHttp5, kThreadHttp6, kThreadHttpPadList})
      main_window_test::DrainThread(thread);
    HttpManager::GetInstance()->resetForTesting();
    {
      // The block releases the user lock before the UI library is shut down.
      auto& users = UserManager::getInstance();
      auto lock = users.lock();
      users.getUserInfo() = UserInfo{};
      users.getPadInfoMap().clear();
      users.getPadControlMap().clear();
      users.getSelectedPadList().clear();
      users.getVisiblePadList().clear();
      users.getGroupList().clear();
      users.getGroupMap().clear();
    }
    setPadControllerMakerForTesting({});
    unsetenv("VANTORIX_API_URL");
    unsetenv("VANTORIX_CA_FILE");
    unsetenv("VANTORIX_ANALYTICS_URL");
    nim_comp::CefManager::GetInstance()->ResetForTesting();
    ui::ResetQuitForTesting();
    if (ui::GlobalManager::IsStarted()) ui::GlobalManager::Shutdown();
  }

  // As a member it lives until after TearDown, so the service object is still there while the HTTP
  // threads drain.
  FakeService service_;
};

TEST_F(BatchMenuGui, MenuOpensUnderItsButtonCopiesShortIdsAndArrangesWindows) {
  // On the display of the test run (1920 pixels wide), 700-pixel windows
  // make two in a row.
  ASSERT_TRUE(ui::gtk_test::Run({"/bin/sh", "-c", "/usr/bin/xdotool getdisplaygeometry | grep -q '^1920 '"}))
      << "the test expects a 1920-pixel-wide display";
  // The results are collected here and judged after the loop has ended. A failed ASSERT inside the
  // lambda would return from it before the main window is closed, and the loop would then run into
  // its 60-second bound.
  std::string clip;
  ui::UiRect menuRect, anchor;
  std::vector<std::pair<int, int>> places;
  bool menuOpened = false, copied = false, sorted = false;
  const bool quit = ui::gtk_test::RunOnUiThreadUntilQuit(
      [&] {
        MainForm* form = MainForm::open();
        if (!form) return;
        // The phone list and the short-id length (4 for supplier "5") have
        // arrived; then every phone is ticked.
        const bool listed = PumpUntil(
            [&] {
              auto lock = UserManager::getInstance().lock();
              // At least three, because the list can also hold the entry with id 0, which the
              // ticking below leaves out.
              return UserManager::getInstance().getVisiblePadList().size() >= 3 &&
                     UserManager::getInstance().getServiceConfig().received && !form->refreshing.load();
            },
            30000);
        // EXPECT, not ASSERT, so that the lambda goes on to close its windows; a missing list only
        // keeps the first menu from being opened.
        EXPECT_TRUE(listed);
        {
          auto lock = UserManager::getInstance().lock();
          for (auto& [id, pad] : UserManager::getInstance().getPadInfoMap())
            if (pad && id != 0) pad->selected = true;
        }
        ui::Control* button = form->FindControl(std::wstring(L"btn_batch"));
        // Clicks the button until the menu is on the screen (its white
        // face); the menu's window, or null.
        auto openMenu = [&]() -> ui::Window* {
          // A click that brings up no menu window is tried again, up to three times. A menu that
          // closes while opening is also retried, but the recorded failure stays, so the test
          // fails even if a later try works.
          for (int attempt = 0; attempt < 3; ++attempt) {
            // The main window has the focus before the click, as after a
            // person's first click on it: a focus change arriving after the
            // menu opened would close it.
            if (!Xdo({"windowfocus", "--sync", std::to_string(XidOf(form))}) || !ClickIn(form, button)) return nullptr;
            HWND hwnd = nullptr;
            PumpUntil(
                [&] {
                  hwnd = ui::FindWindow(L"MenuWnd", L"BatchMenuWnd");
                  return hwnd && XidOf(ui::Window::FromHWND(hwnd)) != 0;
                },
                10000);
            if (!hwnd) continue;
            const ui::UiRect rc = ui::Window::FromHWND(hwnd)->GetWindowRect();
            // The wait also ends when the window is gone, and the check after it tells the two
            // cases apart. The sampled point lies 2 pixels below the top edge, above the text of
            // the first entry.
            PumpUntil(
                [&] {
                  return !ui::IsWindow(hwnd) || ui::gtk_test::ScreenPixel(rc.left + 60, rc.top + 2) == 0xFFFFFF;
                },
                5000);
            if (ui::IsWindow(hwnd)) return ui::Window::FromHWND(hwnd);
            ADD_FAILURE() << "the batch menu closed as it opened";
          }
          return nullptr;
        };
        ui::Window* menu = listed ? openMenu() : nullptr;
        if (menu) {
          menuOpened = true;
          menuRect = menu->GetWindowRect();
          const ui::UiRect window = form->GetWindowRect(true);
          const ui::UiRect pos = button->GetPos();
          // The button's position is relative to the window, so the window's origin is added. With
          // the window at 200 and a button 100 wide at 400, the menu's left edge is 200 + 400 + 50
          // - 80 = 570. Only left and top are compared, so the other two stay 0.
          anchor = {window.left + pos.left + pos.GetWidth() / 2 - 80, window.top + pos.bottom, 0, 0};
          if (ClickIn(menu, menu->FindControl(std::wstring(L"menu_batch_capy_id")))) {
            copied = PumpUntil(
                [&] {
                  // Under X the program that owns the clipboard hands out its text on request, so
                  // this process must keep handling events while xclip runs; a plain blocking wait
                  // would leave xclip without an answer. The last text read stays in clip for the
                  // failure message.
                  clip.clear();
                  return ui::gtk_test::RunPumping({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, &clip) &&
                         clip == "1234\r\n5678\r\n9012\r\n";
                },
                8000);
          }
        }
        // Three stand-ins of the phones' windows, placed anywhere first.
        std::vector<vxtest::StandInWindow*> windows;
        const int heights[] = {300, 420, 360};
        for (int i = 0; i < 3; ++i) {
          // The ids 701 to 703 tie each window to a listed phone, and the middle one uses the
          // other window class, so the arrangement has to find both.
          auto* w = new vxtest::StandInWindow(i == 1 ? L"PadFormBD" : L"PadForm", std::to_wstring(701 + i));
          if (!w->Create(nullptr, w->GetWindowClassName().c_str(), WS_CAPTION | WS_SYSMENU, 0, false)) {
            delete w;
            continue;
          }
          w->Resize(700, heights[i]);
          // The windows start overlapped at 900, 940 and 980 across and 500 down. None of these is
          // an expected place, so a match shows that the window was moved.
          w->MoveWindow(900 + 40 * i, 500);
          w->ShowWindow(true, true);
          windows.push_back(w);
        }
        EXPECT_EQ(windows.size(), 3u);
        // The first menu must be gone before the next opening, since openMenu looks a menu up by
        // class and title and could otherwise return the old one.
        PumpUntil([&] { return ui::TestDriver::FindWindows(L"MenuWnd").empty(); }, 5000);
        menu = windows.size() == 3 ? openMenu() : nullptr;
        if (menu && ClickIn(menu, menu->FindControl(std::wstring(L"menu_batch_sort")))) {
          // Names "批量AC32011234" < "批量AC32015678" < "批量AC32019012":
          // 701 at 0,0; 702 at 700,0; 703 below at the second one's height.
          const std::vector<std::pair<int, int>> expected{{0, 0}, {700, 0}, {0, 420}};
          sorted = PumpUntil(
              [&] {
                // Moves reach the screen with a delay, so all three places are read afresh on each
                // try. A failed read leaves the list short, which the final message reports as "no
                // places".
                places.clear();
                for (auto* w : windows) {
                  int x = -1, y = -1;
                  if (!Geometry(w, &x, &y)) return false;
                  places.emplace_back(x, y);
                }
                return places == expected;
              },
              8000);
        }
        // Reached whether or not the menu steps worked, once the main window is open. Closing the
        // main window is what ends the UI loop.
        for (auto* w : windows) w->DestroyWindow();
        form->Close();
      },
      60000);
  ASSERT_TRUE(quit) << "the UI loop did not end after the main window closed";
  // Without an opened menu both rectangles would still be empty and would compare equal, so the
  // test stops here.
  ASSERT_TRUE(menuOpened);
  EXPECT_EQ(menuRect.left, anchor.left);
  EXPECT_EQ(menuRect.top, anchor.top);
  EXPECT_TRUE(copied) << clip;
  EXPECT_TRUE(sorted) << (places.size() == 3 ? std::to_string(places[0].first) + "," +
                                                   std::to_string(places[0].second) + " " +
                                                   std::to_string(places[1].first) + "," +
                                                   std::to_string(places[1].second) + " " +
                                                   std::to_string(places[2].first) + "," +
                                                   std::to_string(places[2].second)
                                             : std::string("no places"));
}

}  // namespace
