// The web window in a real WebKitGTK browser on the display (Xvfb), against
// two loopback services (HTTPS with the test CA, trusted as the program's
// extra authority) on different origins serving the same page: the
// service's own page receives the signed-in user's token, the other one
// false; a page whose certificate names another host is refused; and a quit
// requested while the window is open ends the UI loop only once the window
// has closed. Skipped without a display.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/user_manager.h"
#include "app/ui/web_view_form.h"
#include "app/ui/window_class_names.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/nbase/message_loop.h"
#include "platform/kit/ui/test_driver.h"
#include "platform/kit/ui/ui.h"
#include "platform/kit/ui/win_api.h"
#include "platform/web/cef_control.h"
#include "platform/web/cef_manager.h"
#include "testing/fake_service/fake_service.h"
#include "testing/http_server/http_server.h"
#include "testing/test_ca/test_ca.h"

namespace {

namespace fs = std::filesystem;
using ui::gtk_test::PumpUntil;
using vxtest::FakeService;

constexpr int kPageWaitMs = 30000;

// The last report a service's page posted.
Json::Value LastReport(const FakeService& service) {
  std::vector<Json::Value> reports = service.PageReports();
  return reports.empty() ? Json::Value() : reports.back();
}

std::string PageUrl(const FakeService& service, const std::string& route) {
  return service.Url(std::string(FakeService::kNavigationPagePath) + "?parameterUrl=" + route);
}

class WebViewFormGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ui::gtk_test::HostAvailable()) GTEST_SKIP() << "no display";
    root_ = ui::gtk_test::MakeTempDir();
    ASSERT_TRUE(ui::GlobalManager::Startup(
        ui::Utf8ToWide((fs::path(VX_SOURCE_DIR) / "resources").string() + "/"),
        [](const std::wstring& cls) -> ui::Control* {
          return cls == L"CefControl" ? new nim_comp::CefNativeControl() : nullptr;
        },
        false));
    cef_ = nim_comp::CefManager::GetInstance();
    cef_->ResetForTesting();
    nim_comp::CefSettings settings;
    ASSERT_TRUE(cef_->Initialize(ui::Utf8ToWide(root_ + "/cef_temp/"), settings, false));
    cef_->SetTrustedCaFile(service_.ca_file());
    cef_->SetLogSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    });
    ui::ResetQuitForTesting();
    ASSERT_TRUE(service_.Start());
    ASSERT_TRUE(other_.Start());
    ASSERT_TRUE(misnamed_.Start());
    misnamed_.Route("GET", FakeService::kNavigationPagePath, vxtest::HttpReply(200, "<p>misnamed</p>", "text/html"));
    setenv("VANTORIX_H5_URL", service_.BaseUrl().c_str(), 1);
    auto& users = UserManager::getInstance();
    auto lock = users.lock();
    users.getUserInfo().userId = 7;
    users.getUserInfo().token = "t-1";
  }
  void TearDown() override {
    {
      auto& users = UserManager::getInstance();
      auto lock = users.lock();
      users.getUserInfo().userId = 0;
      users.getUserInfo().token.clear();
    }
    unsetenv("VANTORIX_H5_URL");
    if (cef_) cef_->ResetForTesting();
    ui::ResetQuitForTesting();
    if (ui::GlobalManager::IsStarted()) ui::GlobalManager::Shutdown();
    if (!root_.empty()) ui::gtk_test::Run({"/bin/rm", "-rf", root_});
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  std::string root_;
  nim_comp::CefManager* cef_ = nullptr;
  FakeService service_;
  FakeService other_;
  // Certified by the same authority, but for another host name.
  vxtest::HttpServer misnamed_{true, vxtest::GetTestCa().other_cert, vxtest::GetTestCa().other_key};
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(WebViewFormGui, OnlyTheServicePageGetsTheTokenAndTheQuitWaitsForTheWindow) {
  const std::string record7 =
      "{\"channel\":\"pc\",\"clientType\":\"pc\",\"pcVersion\":100300018,\"supplierType\":0,"
      "\"terminalType\":\"win\",\"token\":\"t-1\",\"userId\":7}\n";
  bool timedOut = false;
  bool quitBeforeClose = true;
  Json::Value own;
  Json::Value foreign;
  std::vector<int> misnamedStatuses;
  {
    const bool quit = ui::gtk_test::RunOnUiThreadUntilQuit([&] {
      WebViewForm* form = WebViewForm::Open(nullptr, PageUrl(service_, "message/"), L"消息中心", 800, 600);
      if (form) {
        // The service's page asks for the token once loaded and reports it.
        if (PumpUntil([&] { return service_.RequestCount(FakeService::kPageReportPath) > 0; }, kPageWaitMs))
          own = LastReport(service_);
        // A quit requested while the window is open: nothing ends yet, the
        // page of another origin still loads and is refused the token.
        cef_->PostQuitMessage(0);
        form->browser()->LoadURL(PageUrl(other_, "coupon/index&parameter="));
        if (PumpUntil([&] { return other_.RequestCount(FakeService::kPageReportPath) > 0; }, kPageWaitMs))
          foreign = LastReport(other_);
        // A page whose certificate does not name its host ends its load
        // without a page.
        form->browser()->AttachLoadEnd([&](int status) { misnamedStatuses.push_back(status); });
        form->browser()->LoadURL(misnamed_.Url(FakeService::kNavigationPagePath));
        PumpUntil([&] { return !misnamedStatuses.empty(); }, kPageWaitMs);
        quitBeforeClose = ui::IsQuitPosted();
        form->Close();
      }
      // The loop now ends by the manager's quit once the browser is gone.
    }, 60000);
    timedOut = !quit;
  }
  ASSERT_FALSE(timedOut) << "the UI loop did not end after the window closed";
  EXPECT_TRUE(ui::TestDriver::FindWindows(window_class::kWebViewForm).empty());

  EXPECT_EQ(own["page"].asString(), "message/");
  EXPECT_EQ(own["ok"], Json::Value(true));
  EXPECT_EQ(own["result"].asString(), record7);
  EXPECT_EQ(foreign["page"].asString(), "coupon/index");
  EXPECT_EQ(foreign["ok"], Json::Value(false));
  EXPECT_EQ(foreign["result"].asString(), "{\"code\":-1,\"msg\":\"用户信息不存在\"}\n");

  EXPECT_EQ(misnamedStatuses, std::vector<int>{0});
  EXPECT_EQ(misnamed_.RequestCount(), 0u);

  EXPECT_FALSE(quitBeforeClose);
  EXPECT_TRUE(ui::IsQuitPosted());
  EXPECT_EQ(ui::GetQuitExitCode(), 0);
  // The lifecycle lines in their order.
  const std::vector<std::string> wanted = {
      "CEF lifecycle quit requested browserCount=1 exitCode=0 ",
      "CEF lifecycle browser count decrement ",
      "CEF lifecycle quit finalize scheduled source=browser-count-zero browserCount=0 ",
      "CEF lifecycle WM_QUIT posted",
  };
  std::vector<std::string> lines = Lines();
  size_t next = 0;
  for (const std::string& line : lines) {
    if (next < wanted.size() && line.compare(0, wanted[next].size(), wanted[next]) == 0) ++next;
  }
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  EXPECT_EQ(next, wanted.size()) << all;
}

}  // namespace
