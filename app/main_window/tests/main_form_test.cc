// The main window's frame: start-up, screen fit, navigation, the expiry
// reminder, the close choice and how the window ends, the session-expired
// and network-error boxes, restarting, and closing the ticked phones'
// windows.
#include "app/main_window/main_form.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/backend/analytics_reporter.h"
#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/text_util.h"
#include "app/main_window/tests/main_window_fixture.h"
#include "app/session/pad_base.h"
#include "platform/kit/ui/win_api.h"
#include "platform/web/cef_control.h"
#include "platform/web/cef_manager.h"
#include "platform/win/instance.h"
#include "testing/session_doubles/session_doubles.h"

namespace {

using namespace std::chrono_literals;
using main_window_test::MainWindowTest;
using vxtest::FakeService;

constexpr char kStsPath[] = "/vantorix/api/padManage/getStsToken";

bool Selected(ui::Control* option) {
  auto* box = dynamic_cast<ui::CheckBox*>(option);
  return box && box->IsSelected();
}

int SelectedPage(ui::Control* tab) {
  auto* box = dynamic_cast<ui::TabBox*>(tab);
  return box ? box->GetCurSel() : -1;
}

// ------------------------------------------------------------------ screen fit

TEST(ScreenFit, FullScreenBelowTheNeedOfTheWindow) {
  struct Case {
    int width, height, scale;
    bool full, notEnough;
    int lw, lh;
  } cases[] = {
      {1440, 900, 100, true, false, 1440, 900},    // pixels alone decide
      {1440, 900, 150, true, false, 960, 600},     // any scaling
      {1920, 800, 100, true, false, 1920, 800},    // height at its limit
      {1441, 801, 100, true, true, 1441, 801},     // 1441 < 1540 logical
      {1920, 1080, 150, true, true, 1280, 720},
      {1920, 1080, 125, true, true, 1536, 864},
      {1920, 1080, 100, false, false, 1920, 1080},
      {1540, 900, 100, false, false, 1540, 900},   // exactly the need
      {2310, 1350, 150, false, false, 1540, 900},
  };
  for (const Case& c : cases) {
    ScreenFit fit = computeScreenFit(c.width, c.height, c.scale);
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.scale));
    EXPECT_EQ(fit.fullScreen, c.full);
    EXPECT_EQ(fit.notEnoughRoom, c.notEnough);
    EXPECT_EQ(fit.logicalWidth, c.lw);
    EXPECT_EQ(fit.logicalHeight, c.lh);
  }
}

class MainFormTest : public MainWindowTest {};

TEST_F(MainFormTest, StartUpFitsTheScreenAndFillsTheTopBarAndSettingsPage) {
  setenv("VANTORIX_H5_URL", service.BaseUrl().c_str(), 1);
  {
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getViewState().deviceBarMode = 3;
  }
  main_window_test::DailyLogFile log;
  Run([&] {
    // Centred at the skin's size in the work area (0, 0, 1920, 1040).
    driver.Host().monitor_rect = {0, 0, 1920, 1080};
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(ui::FindWindow(L"MainForm", L""), form->GetHWND());
    EXPECT_EQ(form->GetText(), L"Vantorix");
    EXPECT_EQ(form->GetIcon(), 108u);
    EXPECT_FALSE(form->IsMaximized());
    ui::UiRect rc = form->GetWindowRect();
    EXPECT_EQ(rc.left, 190);
    EXPECT_EQ(rc.top, 70);
    EXPECT_EQ(rc.GetWidth(), 1540);
    EXPECT_EQ(rc.GetHeight(), 900);
    EXPECT_TRUE(form->IsWindowVisible());
    EXPECT_TRUE(form->IsActive());
    {
      auto lock = UserManager::getInstance().lock();
      EXPECT_EQ(UserManager::getInstance().getViewState().deviceBarMode, 0);
    }
    EXPECT_EQ(driver.Text(driver.Find(form, "label_main_name")), "演示用户");
    EXPECT_EQ(driver.Text(driver.Find(form, "btn_coupon_num")), "优惠券：3");
    EXPECT_EQ(driver.Text(driver.Find(form, "btn_bean_num")), "12345678901");
    EXPECT_EQ(driver.Text(driver.Find(form, "label_setting_name")), "演示用户");
    EXPECT_EQ(driver.Text(driver.Find(form, "label_setting_phone")), "138****0000");
    EXPECT_FALSE(driver.Visible(driver.Find(form, "box_renewal")));
    EXPECT_FALSE(driver.Visible(driver.Find(form, "btn_expire_remind")));
    EXPECT_FALSE(driver.Visible(driver.Find(form, "box_expire_remind_popup")));
    for (const char* tab : {"tabbox_main", "tabbox_list"}) EXPECT_EQ(SelectedPage(driver.Find(form, tab)), 0) << tab;
    // No phones yet: the card area shows its no-phones page.
    EXPECT_EQ(SelectedPage(driver.Find(form, "tabbox_result")), 2);
    ASSERT_NE(form->cef_control_cloud, nullptr);
    EXPECT_EQ(form->cef_control_cloud->GetURL(),
              service.BaseUrl() + "/pc-web/navigationPage?parameterUrl=cloudSpace/index&parameter=");
    EXPECT_NE(form->tilebox_main, nullptr);
    EXPECT_NE(form->cef_control, nullptr);
    EXPECT_NE(form->cef_control_activation, nullptr);
    EXPECT_NE(log.Text().find("屏幕空间充足，按默认尺寸显示"), std::string::npos);
    EXPECT_EQ(log.Text().find("全屏"), std::string::npos);
    form->DestroyWindow();
    driver.RunPending();

    // A 1280 x 1024 screen: full screen, the window takes the work area.
    driver.Host().monitor_rect = {0, 0, 1280, 1024};
    driver.Host().work_area = {0, 0, 1280, 984};
    form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    EXPECT_TRUE(form->IsMaximized());
    rc = form->GetWindowRect();
    EXPECT_EQ(rc.left, 0);
    EXPECT_EQ(rc.top, 0);
    EXPECT_EQ(rc.right, 1280);
    EXPECT_EQ(rc.bottom, 984);
    // The pixels alone decide: no word of the logical size.
    EXPECT_NE(log.Text().find("窗口已设置为全屏模式"), std::string::npos);
    EXPECT_EQ(log.Text().find("工作区空间不足"), std::string::npos);
  });
  unsetenv("VANTORIX_H5_URL");
}

TEST_F(MainFormTest, ScreenFitUsesTheKitScale) {
  main_window_test::DailyLogFile log;
  Run(
      [&] {
        driver.Host().monitor_rect = {0, 0, 1920, 1080};
        MainForm* form = OpenMainForm();
        ASSERT_NE(form, nullptr);
        EXPECT_TRUE(form->IsMaximized());  // 1280 x 720 at 150 %
        EXPECT_NE(log.Text().find("工作区空间不足 (1280x720)，窗口需要 1540x900，将使用全屏模式"), std::string::npos);
        EXPECT_NE(log.Text().find("窗口已设置为全屏模式"), std::string::npos);
      },
      150);
}

TEST_F(MainFormTest, TheStsTokenGoesIntoTheServiceConfig) {
  main_window_test::DailyLogFile log;
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    ASSERT_TRUE(service.WaitForRequests(1, 10s, kStsPath));
    ASSERT_TRUE(PumpUntil([] {
      auto lock = UserManager::getInstance().lock();
      return !UserManager::getInstance().getServiceConfig().brevixToken.empty();
    }));
    auto lock = UserManager::getInstance().lock();
    EXPECT_EQ(UserManager::getInstance().getServiceConfig().brevixToken, "demo-sts-10001");
  });
  // Only its length reaches the log.
  EXPECT_NE(log.Text().find("MainForm::reqStsToken token length=14"), std::string::npos);
  EXPECT_EQ(log.Text().find("demo-sts-10001"), std::string::npos);
  for (const auto& record : service.Records()) {
    if (record.request.path != kStsPath) continue;
    EXPECT_EQ(record.rejected, "");
    EXPECT_EQ(record.request.method, "GET");
    EXPECT_EQ(record.request.query, "supplierType=5");
    EXPECT_EQ(record.request.Header("token"), token);
  }
}

TEST_F(MainFormTest, AFailedStsRequestShowsTheServiceMessage) {
  service.SetReply(kStsPath, FakeService::Reply(500, "服务繁忙"));
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return !MessageBoxes().empty(); }));
    EXPECT_EQ(MessageBoxTexts(), std::vector<std::string>{"服务繁忙"});
    ui::Window* box = MessageBoxes()[0];
    EXPECT_EQ(driver.Text(driver.Find(box, "title")), "系统提示");
    EXPECT_FALSE(driver.Visible(driver.Find(box, "btn_no")));
    ClickInBox(box, "btn_yes");
    EXPECT_TRUE(ui::IsWindow(form->GetHWND()));  // the window stays usable
  });
}

// ------------------------------------------------------------------ navigation

TEST_F(MainFormTest, NavigationKeepsOneOptionAndTheSyncGuardRefuses) {
  std::vector<std::string> events;
  AnalyticsReporter::setRecordingHook(
      [&](const std::string& id, const AnalyticsReporter::Params&) { events.push_back(id); });
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    const char* options[] = {"btn_cloud", "btn_add", "btn_space", "btn_activation"};
    auto selection = [&] {
      std::string s;
      for (const char* name : options) s += Selected(driver.Find(form, name)) ? '1' : '0';
      return s;
    };
    auto* tabs = driver.Find(form, "tabbox_main");
    EXPECT_EQ(selection(), "1000");
    driver.Click(driver.Find(form, "btn_cloud"));  // the selected one, again
    EXPECT_EQ(selection(), "1000");
    driver.Click(driver.Find(form, "btn_space"));
    EXPECT_EQ(selection(), "0010");
    EXPECT_EQ(SelectedPage(tabs), 2);
    EXPECT_EQ(events, std::vector<std::string>{"PC_CLICK_SIDE_NAV_CLOUD_SPACE"});
    driver.Click(driver.Find(form, "btn_space"));
    EXPECT_EQ(selection(), "0010");
    EXPECT_EQ(SelectedPage(tabs), 2);
    driver.Click(driver.Find(form, "btnbox_avatar"));
    EXPECT_EQ(selection(), "0000");
    EXPECT_EQ(SelectedPage(tabs), 4);
    form->selectNavOption(1);
    EXPECT_EQ(selection(), "0100");
    form->selectNavOption(5);
    EXPECT_EQ(selection(), "0000");
    EXPECT_TRUE(ToastTexts().empty());

    // While a synchronised operation runs nothing changes.
    form->selectNavOption(0);
    dynamic_cast<ui::TabBox*>(tabs)->SelectItem(0);
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getViewState().syncState = 1;
    }
    events.clear();
    driver.Click(driver.Find(form, "btn_space"));
    EXPECT_EQ(selection(), "1000");
    EXPECT_EQ(SelectedPage(tabs), 0);
    driver.Click(driver.Find(form, "btnbox_avatar"));
    EXPECT_EQ(SelectedPage(tabs), 0);
    driver.Click(driver.Find(form, "btn_cloud"));
    EXPECT_EQ(selection(), "1000");
    EXPECT_TRUE(events.empty());
    auto toasts = ToastTexts();
    ASSERT_EQ(toasts.size(), 2u);
    for (const auto& t : toasts) EXPECT_EQ(t, L"正在同步操作中，请先关闭同步操作");
  });
  AnalyticsReporter::setRecordingHook(nullptr);
}

TEST_F(MainFormTest, ExpiryReminderButtonAndPopup) {
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    auto* remind = driver.Find(form, "btn_expire_remind");
    auto* popup = driver.Find(form, "box_expire_remind_popup");
    auto* count = driver.Find(form, "label_expire_count");
    // expiringCount when the button is clicked -> the label; after the
    // popup's close, whether the button comes back.
    struct Case {
      int expiring;
      const char* label;
      bool buttonBack;
    } cases[] = {{0, "1", false}, {1, "1", true}, {7, "7", true}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.expiring);
      form->expiringCount = c.expiring;
      form->expiryReminderDismissed = false;
      remind->SetVisible(true);  // as a phone-list reply would leave it
      form->ProcessLayout();
      driver.Click(remind);
      EXPECT_FALSE(driver.Visible(remind));
      EXPECT_TRUE(driver.Visible(popup));
      EXPECT_EQ(driver.Text(count), c.label);
      form->ProcessLayout();
      driver.Click(driver.Find(form, "btn_expire_popup_close"));
      EXPECT_FALSE(driver.Visible(popup));
      EXPECT_TRUE(form->expiryReminderDismissed);
      EXPECT_EQ(driver.Visible(remind), c.buttonBack);
    }
  });
}

TEST_F(MainFormTest, TheOpenMenuIsForgottenOnlyWhenItCloses) {
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    form->watchMenuClose(nullptr);  // ignored
    auto open = [&] {
      auto* menu = new nim_comp::CMenuWnd(form->GetHWND());
      form->currentMenu = menu;
      form->watchMenuClose(menu);
      menu->Init(L"vexa/account_menu.xml", L"xml", POINT{100, 100});
      driver.RunPending();
      return menu;
    };
    nim_comp::CMenuWnd* first = open();
    ASSERT_TRUE(ui::IsWindow(first->GetHWND()));
    // The second takes the activation, so the first closes after the
    // second became the open menu.
    nim_comp::CMenuWnd* second = open();
    EXPECT_TRUE(ui::TestDriver::FindWindows(L"MenuWnd").size() == 1u);
    EXPECT_EQ(form->currentMenu, second);
    second->Close();
    driver.RunPending();
    EXPECT_EQ(form->currentMenu, nullptr);
  });
}

// ------------------------------------------------------------------ the close choice

// The settings page offers the close box's choice under the close box's
// name: on a desktop without a status area (as here) both minimise and
// say so.
TEST_F(MainFormTest, TheSettingsPageNamesTheCloseChoiceAsTheCloseBoxDoes) {
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(driver.Text(driver.Find(form, "option_exit_tray")), "最小化");
    driver.Click(driver.Find(form, "btn_main_close"));
    ASSERT_EQ(MessageBoxes().size(), 1u);
    EXPECT_EQ(driver.Text(driver.Find(MessageBoxes()[0], "btn_yes")), "最小化");
    ClickInBox(MessageBoxes()[0], "closebtn");
    form->DestroyWindow();
  });
}

TEST_F(MainFormTest, TheTrayChoiceIsRememberedWhenTheBoxIsTicked) {
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    auto* close = driver.Find(form, "btn_main_close");
    // The box's own close button answers nothing.
    driver.Click(close);
    ASSERT_EQ(MessageBoxes().size(), 1u);
    ClickInBox(MessageBoxes()[0], "closebtn");
    EXPECT_TRUE(MessageBoxes().empty());
    EXPECT_FALSE(form->inTray);
    EXPECT_TRUE(form->IsWindowVisible());

    driver.Click(close);
    ASSERT_EQ(MessageBoxes().size(), 1u);
    ui::Window* box = MessageBoxes()[0];
    EXPECT_EQ(driver.Text(driver.Find(box, "content")), "是否退出Vantorix?");
    EXPECT_EQ(driver.Text(driver.Find(box, "title")), "系统提示");
    // No status area here: the choice says it minimises.
    EXPECT_EQ(driver.Text(driver.Find(box, "btn_yes")), "最小化");
    EXPECT_EQ(driver.Text(driver.Find(box, "btn_no")), "退出程序");
    ASSERT_TRUE(driver.Visible(driver.Find(box, "chk_not_tips")));
    driver.Click(driver.Find(box, "chk_not_tips"));
    ClickInBox(box, "btn_yes");
    EXPECT_TRUE(Settings().getBoolForKey("app_exit", false));
    EXPECT_EQ(Settings().getIntegerForKey("setting_exit", 0), 1);
    // No status area here: the window is minimised, not hidden.
    EXPECT_TRUE(form->inTray);
    EXPECT_TRUE(form->IsMinimized());
    EXPECT_TRUE(ui::IsWindow(form->GetHWND()));

    form->removeTrayIcon();
    EXPECT_FALSE(form->inTray);
    EXPECT_FALSE(form->IsMinimized());
    EXPECT_TRUE(form->IsWindowVisible());
    // The next close goes straight to the tray, without a question.
    driver.Click(close);
    EXPECT_TRUE(MessageBoxes().empty());
    EXPECT_TRUE(form->inTray);
    EXPECT_TRUE(form->IsMinimized());
    // Brought back some other way (the desktop's task bar), it leaves again.
    form->Restore();
    driver.Click(close);
    EXPECT_TRUE(form->inTray);
    EXPECT_TRUE(form->IsMinimized());
    form->onTrayCommand(MainForm::kTrayShowCommand);
    EXPECT_FALSE(form->inTray);
    EXPECT_FALSE(form->IsMinimized());
    EXPECT_EQ(browserQuits, 0);
  });
}

TEST_F(MainFormTest, ExitClosesEveryWindowStopsEveryControllerAndQuitsOnce) {
  auto first = std::make_shared<vxtest::RecordingPad>();
  auto second = std::make_shared<vxtest::RecordingPad>();
  {
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getPadControlMap()[11] = first;
    UserManager::getInstance().getPadControlMap()[12] = second;
  }
  const size_t exitSubscribers = EventBus<>::getInstance().subscriberCount(EVENT_APP_EXIT);
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    ASSERT_NE(OpenPadWindow(L"PadForm", L"11"), nullptr);
    ASSERT_NE(OpenPadWindow(L"ScheduledRebootForm", L"ScheduledRebootForm"), nullptr);
    EXPECT_EQ(EventBus<>::getInstance().subscriberCount(EVENT_APP_EXIT), exitSubscribers + 1);
    bool browsersGone = false;
    form->AttachWindowClose([&](ui::EventArgs*) {
      browsersGone = !form->FindControl(std::wstring(L"cef_control")) &&
                     !form->FindControl(std::wstring(L"cef_control_cloud")) &&
                     !form->FindControl(std::wstring(L"cef_control_activation"));
      return true;
    });
    driver.Click(driver.Find(form, "btn_main_close"));
    ASSERT_EQ(MessageBoxes().size(), 1u);
    ClickInBox(MessageBoxes()[0], "btn_no");
    driver.RunPending();
    EXPECT_EQ(ui::FindWindow(L"MainForm", L""), nullptr);
    EXPECT_EQ(nim_comp::WindowsManager::GetInstance()->GetWindowCount(), 0);
    EXPECT_TRUE(browsersGone);
    EXPECT_EQ(first->count("stop2"), 1u);
    EXPECT_EQ(second->count("stop2"), 1u);
    EXPECT_EQ(browserQuits, 1);
    EXPECT_EQ(browserQuitCode, 0);
  });
  EXPECT_FALSE(Settings().getBoolForKey("app_exit", true));
  EXPECT_EQ(Settings().getIntegerForKey("setting_exit", 7), 0);
  EXPECT_EQ(EventBus<>::getInstance().subscriberCount(EVENT_APP_EXIT), exitSubscribers);
}

// ------------------------------------------------------------------ restarting

std::string MarkerPath() {
  static int serial = 0;
  return std::filesystem::temp_directory_path().string() + "/main_form_restart_" + std::to_string(getpid()) + "_" +
         std::to_string(++serial);
}

TEST_F(MainFormTest, SignOutSwitchAndSessionExpiryRestartTheProgram) {
  // How the restart is asked for; whether the stored sign-in is forgotten.
  enum Trigger { kExpiredSession, kExitLogin, kSwitchAccounts };
  struct Case {
    Trigger trigger;
    bool forgetsSignIn;
  } cases[] = {{kExpiredSession, true}, {kExitLogin, true}, {kSwitchAccounts, false}};
  Run([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(static_cast<int>(c.trigger));
      browserQuits = 0;
      nim_comp::CefManager::GetInstance()->ResetForTesting();
      nim_comp::CefManager::GetInstance()->SetQuitAction([this](int) { ++browserQuits; });
      HttpManager::GetInstance()->resetForTesting();
      Settings().setIntegerForKey("autoLogin", 1);
      Settings().setStringForKey("token", token);
      if (c.trigger == kExpiredSession) service.SetReply(kStsPath, FakeService::Reply(2017, "登录过期"));
      else service.ClearReply(kStsPath);
      const std::string marker = MarkerPath();
      win::SetNewInstanceCommandForTesting({"/usr/bin/touch", marker});
      MainForm* form = OpenMainForm();
      ASSERT_NE(form, nullptr);
      if (c.trigger == kExpiredSession) {
        ASSERT_TRUE(PumpUntil([&] { return !MessageBoxes().empty(); }));
        // The event's own text is not shown.
        EXPECT_EQ(MessageBoxTexts(), std::vector<std::string>{"登录已失效，请重新登录"});
        EXPECT_TRUE(UserManager::getInstance().isTokenExpired());
        ClickInBox(MessageBoxes()[0], "closebtn");  // any answer
      } else {
        EventBus<>::getInstance().postEvent(c.trigger == kExitLogin ? EVENT_EXIT_LOGIN : EVENT_SWITCH_ACCOUNTS);
      }
      driver.RunPending();
      EXPECT_EQ(ui::FindWindow(L"MainForm", L""), nullptr);
      for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) usleep(10000);
      EXPECT_TRUE(std::filesystem::exists(marker));
      std::filesystem::remove(marker);
      EXPECT_FALSE(UserManager::getInstance().isTokenExpired());
      EXPECT_EQ(Settings().getIntegerForKey("autoLogin", 9), c.forgetsSignIn ? 0 : 1);
      EXPECT_EQ(Settings().getStringForKey("token"), c.forgetsSignIn ? "" : token);
      EXPECT_EQ(browserQuits, 1);
    }
  });
}

TEST_F(MainFormTest, ARestartThatCannotStartBringsTheWindowBack) {
  win::SetNewInstanceCommandForTesting({"/nonexistent/vantorix"});
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    EventBus<>::getInstance().postEvent(EVENT_SWITCH_ACCOUNTS);
    driver.RunPending();
    EXPECT_TRUE(ui::IsWindow(form->GetHWND()));
    EXPECT_TRUE(form->IsWindowVisible());
    EXPECT_EQ(MessageBoxTexts(), std::vector<std::string>{"重启程序失败，请手动重新打开Vantorix"});
    EXPECT_EQ(browserQuits, 0);
  });
}

// ------------------------------------------------------------------ network errors

TEST_F(MainFormTest, ADroppedConnectionShowsOneBoxAtATime) {
  service.SetReply(kStsPath, vxtest::HttpReply(200, "").Drop());
  // The start-up list stays out, so only the box can hide the loading tips
  // the start-up shows; it then fails too, adding no phones (and no key or
  // session requests whose answers could raise boxes of their own).
  service.SetReply("/vantorix/api/userEquipment/list", vxtest::HttpReply(200, "").Stall().Drop());
  auto settle = [&] {
    for (int thread = kThreadHttp1; thread <= kThreadHttp6; ++thread)
      ASSERT_TRUE(main_window_test::DrainThread(thread));
    driver.RunPending();
  };
  Run([&] {
    MainForm* form = OpenMainForm(false);
    ASSERT_NE(form, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return !MessageBoxes().empty(); }));
    EXPECT_EQ(MessageBoxTexts(), std::vector<std::string>{"网络好像出问题了，请重试"});
    EXPECT_EQ(form->FindControl(std::wstring(ui::kLoadingTipsName)), nullptr);
    // The list waits behind the start-up requests on the same worker, so it
    // may reach the service only now: let it go only once it is there. The
    // other start-up requests are answered meanwhile, which may take the box
    // back (the service does answer) until the next failure tells it again.
    ASSERT_TRUE(service.WaitForRequests(1, 10s, "/vantorix/api/userEquipment/list"));
    service.ReleaseStalled();
    settle();
    form->reqStsToken();
    ASSERT_TRUE(PumpUntil([&] { return MessageBoxes().size() == 1; }));
    settle();
    ASSERT_EQ(MessageBoxes().size(), 1u);
    ui::Window* box = MessageBoxes()[0];
    // A second failure while the box is open raises nothing.
    form->reqStsToken();
    settle();
    ASSERT_EQ(MessageBoxes().size(), 1u);
    EXPECT_EQ(MessageBoxes()[0], box);
    ClickInBox(box, "btn_yes");
    EXPECT_TRUE(MessageBoxes().empty());
    // Closed: the next one shows again.
    form->reqStsToken();
    ASSERT_TRUE(PumpUntil([&] { return !MessageBoxes().empty(); }));
    EXPECT_EQ(MessageBoxTexts(), std::vector<std::string>{"网络好像出问题了，请重试"});
    // The service answers again: the box is taken back without a click, and
    // the next failure is told again.
    service.ClearReply(kStsPath);
    form->reqStsToken();
    ASSERT_TRUE(PumpUntil([&] { return MessageBoxes().empty(); }));
    EXPECT_FALSE(UserManager::getInstance().isNetworkErrorLatched());
    service.SetReply(kStsPath, vxtest::HttpReply(200, "").Drop());
    form->reqStsToken();
    ASSERT_TRUE(PumpUntil([&] { return !MessageBoxes().empty(); }));
    EXPECT_EQ(MessageBoxTexts(), std::vector<std::string>{"网络好像出问题了，请重试"});
  });
}

// Handlers that later parts subscribe with: one on the posting thread, one
// posted to the UI thread; both end with the window.
TEST_F(MainFormTest, SubscriptionsRunWhereAskedAndEndWithTheWindow) {
  auto& bus = EventBus<int>::getInstance();
  const size_t before = bus.subscriberCount(EVENT_UPDATE_CONFIG);
  std::vector<std::pair<int, int>> onPoster, onUi;  // (payload, thread)
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    // The window subscribes to the event itself as well.
    const size_t withWindow = bus.subscriberCount(EVENT_UPDATE_CONFIG);
    form->subscribeOnPoster<int>(EVENT_UPDATE_CONFIG, [&](int value) {
      onPoster.emplace_back(value, nbase::ThreadManager::QueryThreadId());
    });
    form->subscribeOnUi<int>(EVENT_UPDATE_CONFIG, [&](int value) {
      onUi.emplace_back(value, nbase::ThreadManager::QueryThreadId());
    });
    EXPECT_EQ(bus.subscriberCount(EVENT_UPDATE_CONFIG), withWindow + 2);
    auto post = [&](int value) {
      ASSERT_TRUE(
          nbase::ThreadManager::PostTask(kThreadHttp2, [&bus, value] { bus.postEvent(EVENT_UPDATE_CONFIG, value); }));
      ASSERT_TRUE(main_window_test::DrainThread(kThreadHttp2));
      driver.RunPending();
    };
    post(7);
    EXPECT_EQ(onPoster, (std::vector<std::pair<int, int>>{{7, kThreadHttp2}}));
    EXPECT_EQ(onUi, (std::vector<std::pair<int, int>>{{7, kThreadUI}}));
    // Posted while the window is still there, run after it has gone.
    ASSERT_TRUE(nbase::ThreadManager::PostTask(kThreadHttp2, [&bus] { bus.postEvent(EVENT_UPDATE_CONFIG, 8); }));
    ASSERT_TRUE(main_window_test::DrainThread(kThreadHttp2));
    form->DestroyWindow();
    driver.RunPending();
    EXPECT_EQ(bus.subscriberCount(EVENT_UPDATE_CONFIG), before);
    post(9);
    EXPECT_EQ(onUi.size(), 1u);
    EXPECT_EQ(onPoster.size(), 2u);  // 7 and 8, both while the window lived
  });
}

// ------------------------------------------------------------------ phone windows

TEST_F(MainFormTest, ClosingTheSelectedPadsClosesOnlyTheTickedPhonesWindows) {
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    // After the start-up refresh, which keeps only the listed phones.
    AddPad(11, true, "5");
    AddPad(12, false, "1");
    AddPad(13, true, "1");
    auto* ticked5 = OpenPadWindow(L"PadForm", L"11");
    auto* unticked = OpenPadWindow(L"PadFormBD", L"12");
    auto* ticked1 = OpenPadWindow(L"PadFormBD", L"13");
    auto* other = OpenPadWindow(L"ScheduledRebootForm", L"11");  // another class, a ticked id
    auto* unknown = OpenPadWindow(L"PadForm", L"99");             // no record
    auto* notANumber = OpenPadWindow(L"PadForm", L"11x");
    for (auto* w : std::initializer_list<ui::Window*>{ticked5, unticked, ticked1, other, unknown, notANumber})
      ASSERT_NE(w, nullptr);
    // Reply callbacks post the event on their HTTP thread.
    ASSERT_TRUE(nbase::ThreadManager::PostTask(
        kThreadHttp1, [] { EventBus<>::getInstance().postEvent(EVENT_CLOSE_SELECTED_PAD); }));
    ASSERT_TRUE(main_window_test::DrainThread(kThreadHttp1));
    driver.RunPending();
    EXPECT_FALSE(ui::IsWindow(ticked5->GetHWND()));
    EXPECT_FALSE(ui::IsWindow(ticked1->GetHWND()));
    EXPECT_TRUE(ui::IsWindow(unticked->GetHWND()));
    EXPECT_TRUE(ui::IsWindow(other->GetHWND()));
    EXPECT_TRUE(ui::IsWindow(unknown->GetHWND()));
    EXPECT_TRUE(ui::IsWindow(notANumber->GetHWND()));
    EXPECT_TRUE(ui::IsWindow(form->GetHWND()));
  });
}

}  // namespace
