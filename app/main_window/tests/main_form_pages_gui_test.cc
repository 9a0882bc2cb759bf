// The main window's browser views in a real WebKitGTK browser on the
// display (Xvfb), against the loopback service, which serves the API and
// the H5 pages (HTTPS with the test CA), and a second service on another
// port serving the same pages: the service's page calls every function of
// the purchase view and reads back the exact answers, the cloud-space page
// gets "Win" and answers the program's refresh call, and the other origin's
// page is refused everything. Skipped without a display.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>

#include "app/backend/http_manager.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/main_window/main_form.h"
#include "app/main_window/tests/main_window_fixture.h"
#include "app/ui/tests/recording_opener.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/ui/ui.h"
#include "platform/kit/ui/win_api.h"
#include "platform/web/cef_control.h"
#include "platform/web/cef_manager.h"
#include "platform/win/hotkey.h"
#include "testing/fake_service/fake_service.h"

namespace {

namespace fs = std::filesystem;
using ui::gtk_test::PumpUntil;
using vxtest::FakeService;

constexpr int kPageWaitMs = 30000;

// The last report of a service's pages whose "function" and "page" match.
Json::Value FindReport(const FakeService& service, const std::string& function, const std::string& page) {
  Json::Value found;
  for (const Json::Value& report : service.PageReports()) {
    if (report["function"].asString() == function && report["page"].asString() == page) found = report;
  }
  return found;
}

// The calls of a bridgeCheck report as "name argument -> ok text" lines.
std::string Calls(const Json::Value& report) {
  std::string out;
  for (const Json::Value& call : report["calls"]) {
    out += call["function"].asString() + " " + call["argument"].asString() + " -> " +
           (call["ok"].asBool() ? "true " : "false ") + call["result"].asString();
    if (out.back() != '\n') out += '\n';
  }
  return out;
}

class MainFormPagesGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ui::gtk_test::HostAvailable()) GTEST_SKIP() << "no display";
    root_ = ui::gtk_test::MakeTempDir();
    ASSERT_TRUE(ui::GlobalManager::Startup(ui::Utf8ToWide((fs::path(VX_SOURCE_DIR) / "resources").string() + "/"),
                                           main_window_test::CreateTestControl, false));
    cef_ = nim_comp::CefManager::GetInstance();
    cef_->ResetForTesting();
    nim_comp::CefSettings settings;
    ASSERT_TRUE(cef_->Initialize(ui::Utf8ToWide(root_ + "/cef_temp/"), settings, false));
    ui::ResetQuitForTesting();
    ASSERT_TRUE(service_.Start());
    ASSERT_TRUE(other_.Start());
    cef_->SetTrustedCaFile(service_.ca_file());
    service_.SetReply("/vantorix/api/userEquipment/list", FakeService::Ok(Json::Value(Json::arrayValue)));
    setenv("VANTORIX_API_URL", service_.BaseUrl().c_str(), 1);
    setenv("VANTORIX_H5_URL", service_.BaseUrl().c_str(), 1);
    setenv("VANTORIX_CA_FILE", service_.ca_file().c_str(), 1);
    setenv("VANTORIX_ANALYTICS_URL", service_.Url(FakeService::kAnalyticsPath).c_str(), 1);
    HttpManager::GetInstance()->resetForTesting();
    token_ = service_.SignIn(FakeService::kDemoUserId);
    auto& users = UserManager::getInstance();
    auto lock = users.lock();
    users.getUserInfo() = UserInfo{};
    users.getUserInfo().userId = FakeService::kDemoUserId;
    users.getUserInfo().token = token_;
    users.getViewState() = ViewState{};
  }
  void TearDown() override {
    {
      auto& users = UserManager::getInstance();
      auto lock = users.lock();
      users.getUserInfo() = UserInfo{};
    }
    for (int thread :
         {kThreadHttp1, kThreadHttp2, kThreadHttp3, kThreadHttp4, kThreadHttp5, kThreadHttp6, kThreadHttpPadList})
      main_window_test::DrainThread(thread);
    HttpManager::GetInstance()->resetForTesting();
    for (const char* name : {"VANTORIX_API_URL", "VANTORIX_H5_URL", "VANTORIX_CA_FILE", "VANTORIX_ANALYTICS_URL"})
      unsetenv(name);
    if (cef_) cef_->ResetForTesting();
    ui::ResetQuitForTesting();
    if (ui::GlobalManager::IsStarted()) ui::GlobalManager::Shutdown();
    if (!root_.empty()) ui::gtk_test::Run({"/bin/rm", "-rf", root_});
  }

  std::string root_;
  std::string token_;
  nim_comp::CefManager* cef_ = nullptr;
  FakeService service_;
  FakeService other_;
};

TEST_F(MainFormPagesGui, ServicePagesReachEveryFunctionAndOtherOriginsNone) {
  uitest::RecordingOpener opener;
  const std::string nav = std::string(FakeService::kNavigationPagePath) + "?parameterUrl=";
  Json::Value cloud, refreshed, own, foreign;
  bool refreshPending = false;
  int tabAfterOwn = -1;
  std::string activationUrl;
  Json::Value activation;
  bool pendingAfterForeign = true;
  int tabAfterForeign = -1;
  // The loop ends by the browser manager's quit once the window is gone.
  const bool quit = ui::gtk_test::RunOnUiThreadUntilQuit(
      [&] {
        MainForm* form = MainForm::open();
        // Other tests on this display press and grab Alt+X themselves.
        win::UnregisterHotKey(MainForm::kHotKeyId);
        if (form) {
          // The views of hidden pages get their browsers when needed.
          EXPECT_FALSE(form->cef_control->IsBrowserCreated());
          EXPECT_FALSE(form->cef_control_activation->IsBrowserCreated());
          EXPECT_FALSE(form->cef_control_cloud->IsBrowserCreated());
          // The cloud-space view's own page: the token with "Win", then the
          // program's refresh call reaches the page.
          if (PumpUntil([&] { return !FindReport(service_, "getToken", "cloudSpace/index").isNull(); }, kPageWaitMs))
            cloud = FindReport(service_, "getToken", "cloudSpace/index");
          form->btn_space->Selected(true, true);
          if (PumpUntil([&] { return !FindReport(service_, "onCloudSpaceRefresh", "cloudSpace/index").isNull(); },
                        kPageWaitMs))
            refreshed = FindReport(service_, "onCloudSpaceRefresh", "cloudSpace/index");

          form->cef_control->LoadURL(MainForm::pageUrl("bridgeCheck"));
          if (PumpUntil([&] { return !FindReport(service_, "all", "bridgeCheck").isNull(); }, kPageWaitMs))
            own = FindReport(service_, "all", "bridgeCheck");
          refreshPending = form->refreshPending;
          tabAfterOwn = form->tabbox_main->GetCurSel();
          activationUrl = form->cef_control_activation->GetURL();
          // The activation view's route holds a "?" of its own; its page loads.
          if (PumpUntil([&] { return !FindReport(service_, "getToken", "activation-code/index?tab=1").isNull(); },
                        kPageWaitMs))
            activation = FindReport(service_, "getToken", "activation-code/index?tab=1");

          // The same page on another origin: refused, and nothing changes.
          form->refreshPending = false;
          form->selectNavOption(1);
          form->tabbox_main->SelectItem(1);
          form->cef_control->LoadURL(other_.Url(nav + "bridgeCheck"));
          if (PumpUntil([&] { return !FindReport(other_, "all", "bridgeCheck").isNull(); }, kPageWaitMs))
            foreign = FindReport(other_, "all", "bridgeCheck");
          pendingAfterForeign = form->refreshPending;
          tabAfterForeign = form->tabbox_main->GetCurSel();
          form->Close();
        }
      },
      60000);
  ASSERT_TRUE(quit) << "the UI loop did not end after the main window closed";

  const std::string record =
      "{\"channel\":\"pc\",\"clientType\":\"pc\",\"pcVersion\":100300018,\"supplierType\":0,"
      "\"terminalType\":\"%s\",\"token\":\"" +
      token_ + "\",\"userId\":" + std::to_string(FakeService::kDemoUserId) + "}\n";
  auto recordFor = [&](const std::string& type) {
    std::string r = record;
    r.replace(r.find("%s"), 2, type);
    return r;
  };
  EXPECT_EQ(cloud["ok"], Json::Value(true));
  EXPECT_EQ(cloud["result"].asString(), recordFor("Win"));
  EXPECT_FALSE(refreshed.isNull());

  const std::string success = "{ \"message\": \"Success.\" }\n";
  EXPECT_EQ(Calls(own), "getToken  -> true " + recordFor("win") + "openUrl {\"url\":\"file:///etc/passwd\"} -> true " +
                            success + "openUrl {\"url\":\"https://example.test/opened\"} -> true " + success +
                            "setRefreshStatus  -> true " + success + "refreshUserInfo  -> true " + success +
                            "jumpToActivationItem {\"type\":1} -> true " + success +
                            "jumpToSettingItem {\"type\":0} -> true " + success + "jumpToMainItem  -> true " + success);
  EXPECT_TRUE(refreshPending);
  EXPECT_EQ(tabAfterOwn, 0);
  EXPECT_EQ(activationUrl, service_.Url(nav + "activation-code/index%3Ftab=1&parameter="));
  EXPECT_EQ(activation["ok"], Json::Value(true));

  const std::string refused = "{\"code\":-1}\n";
  EXPECT_EQ(Calls(foreign),
            "getToken  -> false {\"code\":-1,\"msg\":\"用户信息不存在\"}\n"
            "openUrl {\"url\":\"file:///etc/passwd\"} -> false " +
                refused + "openUrl {\"url\":\"https://example.test/opened\"} -> false " + refused +
                "setRefreshStatus  -> false " + refused + "refreshUserInfo  -> false " + refused +
                "jumpToActivationItem {\"type\":1} -> false " + refused + "jumpToSettingItem {\"type\":0} -> false " +
                refused + "jumpToMainItem  -> false " + refused);
  EXPECT_FALSE(pendingAfterForeign);
  EXPECT_EQ(tabAfterForeign, 1);
  EXPECT_EQ(other_.RequestCount("/vantorix/api/user/getUserInfo"), 0u);

  // Only the https address of the service's page was opened, once.
  EXPECT_TRUE(opener.WaitFor("https://example.test/opened"));
  EXPECT_EQ(opener.Opened(), "https://example.test/opened\n");
}

}  // namespace
