// The authorisation management window on a real X display (Xvfb, GTK host)
// against the loopback service: its rows are painted, an xdotool click on a
// row's cancel button opens the confirmation box, and clicking "确定" there
// cancels that row's authorisation and rebuilds the rows. Skipped without a
// display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "app/backend/analytics_reporter.h"
#include "app/backend/http_manager.h"
#include "app/backend/tests/backend_test_util.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/device_ops/authorize_management_form.h"
#include "app/device_ops/tests/gui_test_util.h"
#include "platform/kit/hosts/gtk/gtk_host.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/test_driver.h"
#include "platform/kit/ui/ui.h"
#include "testing/fake_service/fake_service.h"

namespace {

using device_ops_test::ClickIn;
using device_ops_test::Xdo;
using device_ops_test::XidOf;
using ui::gtk_test::PumpUntil;
using ui::gtk_test::ScreenPixel;
using vxtest::FakeService;

const auto* const kWorkers = ::testing::AddGlobalTestEnvironment(new backend_test::Workers);

// Right of where the other windows of the gui tests are placed, so that a
// test running beside this one is unlikely to cover it.
constexpr int kLeft = 1040;
constexpr int kTop = 160;

// Pixels inside a control's rectangle on the screen that are mostly red
// (the cancel button's text, #E5484D; glyph edges blend with the white).
// One read of the whole rectangle.
int CountReddish(ui::Window* window, ui::Control* control) {
  const ui::UiRect w = window->GetWindowRect();
  const ui::UiRect c = control->GetPos();
  return device_ops_test::CountPixels(w.left + c.left, w.top + c.top, c.GetWidth(), c.GetHeight(),
                                      [](int r, int g, int b) {
                                        return r > 0xC0 && g < 0xB0 && b < 0xB0 && r - g > 0x40;
                                      });
}

class AuthorizeManagementGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ui::gtk_test::HostAvailable()) GTEST_SKIP() << "no display";
    ASSERT_TRUE(service.Start());
    setenv("VANTORIX_API_URL", service.BaseUrl().c_str(), 1);
    setenv("VANTORIX_CA_FILE", service.ca_file().c_str(), 1);
    HttpManager::GetInstance()->resetForTesting();
    const std::string token = service.SignIn(FakeService::kDemoUserId);
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getUserInfo().userId = FakeService::kDemoUserId;
      UserManager::getInstance().getUserInfo().token = token;
    }
    // Clicks report analytics: kept in the process.
    AnalyticsReporter::setRecordingHook(
        [this](const std::string& id, const AnalyticsReporter::Params&) { reported.push_back(id); });
    ASSERT_TRUE(ui::GlobalManager::Startup(utf8ToWide(std::string(VX_SOURCE_DIR) + "/resources/"), nullptr, false));
  }
  void TearDown() override {
    AnalyticsReporter::setRecordingHook(nullptr);
    if (ui::GlobalManager::IsStarted()) ui::GlobalManager::Shutdown();
    HttpManager::GetInstance()->resetForTesting();
  }

  FakeService service;
  std::vector<std::string> reported;  // on the UI thread
};

TEST_F(AuthorizeManagementGuiTest, ClickingARowsCancelAndConfirmingCancelsThatRow) {
  constexpr char kStopPath[] = "/vantorix/api/userEquipment/stopEquipmentAuthorize";
  ui::gtk_test::RunOnUiThread([&] {
    auto* form = new AuthorizeManagementForm();
    ASSERT_TRUE(form->Create(nullptr, AuthorizeManagementForm::kClassName, WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                             0, false));
    // Inside the screen the test got, so that its clicks land.
    int left = kLeft, top = kTop;
    if (!ui::gtk_test::PlaceOnScreen(820, 560, &left, &top)) {
      form->DestroyWindow();
      GTEST_SKIP() << "the screen is smaller than the 820x560 form";
    }
    form->SetPos(ui::UiRect(left, top, left + 820, top + 560), false, SWP_NOZORDER);
    form->ShowWindow(true, true);
    ASSERT_NE(XidOf(form), 0ul);
    ASSERT_EQ(form->listBox->GetCount(), 4);  // the demo user's authorisations
    auto* row = dynamic_cast<ui::Box*>(form->listBox->GetItemAt(1));
    ASSERT_NE(row, nullptr);
    ui::Control* cancel = row->FindSubControl(std::string("btn_revoke_authoriza"));
    ASSERT_NE(cancel, nullptr);
    // The rows are painted: the cancel button's red text (#E5484D).
    ASSERT_TRUE(Xdo({"windowraise", std::to_string(XidOf(form))}));
    int reddish = 0;
    EXPECT_TRUE(PumpUntil([&] { return (reddish = CountReddish(form, cancel)) > 10; })) << reddish;

    ASSERT_TRUE(ClickIn(form, cancel));
    ASSERT_TRUE(PumpUntil([] { return ui::TestDriver::FindWindows(L"MsgBox").size() == 1; }));
    ui::Window* box = ui::TestDriver::FindWindows(L"MsgBox")[0];
    EXPECT_EQ(box->FindControl(std::wstring(L"content"))->GetUTF8Text(),
              "确认取消授权？取消授权后，被授权方将无法使用云机");
    ui::Control* yes = box->FindControl(std::wstring(L"btn_yes"));
    ASSERT_EQ(yes->GetUTF8Text(), "确定");
    // The box must be painted before it can take a click.
    ASSERT_TRUE(PumpUntil([&] { return box->IsWindowVisible() && XidOf(box) != 0; }));
    ASSERT_TRUE(PumpUntil([&] {
      const ui::UiRect rc = box->GetWindowRect();
      return ScreenPixel(rc.left + 5, rc.top + 5) == 0x2F6BFF;
    }));
    ASSERT_TRUE(ClickIn(box, yes));
    ASSERT_TRUE(PumpUntil([&] { return service.RequestCount(kStopPath) == 1 && form->shownList.size() == 3; }));
    std::string body;
    for (const auto& r : service.Records())
      if (r.request.path == kStopPath) body = r.request.body;
    EXPECT_EQ(body, "{\"equipmentIds\":[30002]}\n");
    EXPECT_EQ(reported, std::vector<std::string>{
                            "PC_CLICK_CLOUD_MACHINE_DEVICE_MANAGEMENT_AUTHORIZATION_MANAGEMENT_CANCEL_AUTHORIZATION"});
    for (const auto& pad : form->shownList) EXPECT_NE(pad->equipmentId, 30002);
    EXPECT_FALSE(form->listBox->GetItemAt(3)->IsVisible());
    form->DestroyWindow();
  });
}

}  // namespace
