// The fixture of the account forms' tests: the loopback service, the
// headless driver, the demo user signed in (a live session at the service),
// fresh settings and saved accounts, and what a test reads back (boxes,
// toasts, the bodies the service received).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/core/user_db.h"
#include "app/core/user_manager.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/test_driver.h"
#include "platform/kit/ui/widgets.h"
#include "testing/fake_service/fake_service.h"

namespace account_test {

using namespace std::chrono_literals;
using vxtest::FakeService;

// MD5 digests known by heart: of "123456", of the empty text and of
// "password".
inline constexpr char kDigest123456[] = "e10adc3949ba59abbe56e057f20f883e";
inline constexpr char kDigestEmpty[] = "d41d8cd98f00b204e9800998ecf8427e";
inline constexpr char kDigestPassword[] = "5f4dcc3b5aa765d61d8327deb882cf99";
inline constexpr char kSmsPath[] = "/vantorix/api/sms/smsSend";

// Runs thread 0's posted work until done() holds or the time is up.
inline bool PumpUntil(ui::TestDriver& driver, const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    driver.RunPending();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
}

// The texts of the open message boxes.
inline std::vector<std::string> MessageBoxTexts(ui::TestDriver& d) {
  std::vector<std::string> out;
  for (ui::Window* box : ui::TestDriver::FindWindows(L"MsgBox")) out.push_back(d.Text(d.Find(box, "content")));
  return out;
}

inline bool OverlayShown(ui::Window* form) { return form->FindControl(std::wstring(ui::kLoadingTipsName)) != nullptr; }

// A sign-in that gets no reply: a dropped connection or an expired session,
// with the text its event carries.
struct NoReplyCase {
  vxtest::HttpReply reply;
  const char* text;
};
inline std::vector<NoReplyCase> NoReplyCases() {
  return {{vxtest::HttpReply(200, "").Drop(), "网络好像出问题了，请重试"},
          {FakeService::Reply(2017, "expired"), "登录已失效，请重新登录"}};
}

// Starts the service, points the program's API address and trusted CA at
// it and gives the client a fresh start.
inline bool StartService(FakeService& service) {
  if (!service.Start()) return false;
  setenv("VANTORIX_API_URL", service.BaseUrl().c_str(), 1);
  setenv("VANTORIX_CA_FILE", service.ca_file().c_str(), 1);
  HttpManager::GetInstance()->resetForTesting();
  return true;
}

class AccountFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartService(service));
    std::error_code ec;
    std::filesystem::remove(wideToUtf8(AppConfig::getInstance().getDataDir()) + "UserDefault.xml", ec);
    std::vector<UserInfo> saved;
    UserDB::getInstance().queryUsers(saved);
    for (const UserInfo& u : saved) UserDB::getInstance().deleteUser(u.mobilePhone);
    SignInDemo();
    ASSERT_TRUE(driver.Startup(utf8ToWide(std::string(VX_SOURCE_DIR) + "/resources/")));
  }
  void TearDown() override {
    HttpManager::GetInstance()->resetForTesting();
    UserDB::getInstance().setClockForTesting(nullptr);
  }

  // The signed-in user as the sign-in leaves it: the demo account with a
  // live session.
  void SignInDemo() {
    auto lock = UserManager::getInstance().lock();
    UserInfo& user = UserManager::getInstance().getUserInfo();
    user = UserInfo{};
    user.userId = FakeService::kDemoUserId;
    user.mobilePhone = FakeService::kDemoMobile;
    user.password = kDigest123456;
    user.token = service.SignIn(FakeService::kDemoUserId);
  }

  StorageManager& Settings() { return StorageManager::getInstance(); }

  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    return account_test::PumpUntil(driver, done, timeout);
  }
  std::vector<std::string> Boxes() { return MessageBoxTexts(driver); }
  // Closes every open box with the named button ("btn_yes", "closebtn").
  void AnswerBoxes(const std::string& button) {
    for (ui::Window* box : ui::TestDriver::FindWindows(L"MsgBox")) driver.Click(driver.Find(box, button));
    driver.RunPending();
  }
  static std::vector<std::string> Toasts() {
    std::vector<std::string> out;
    for (auto* toast : nim_comp::Toast::GetOpenToasts()) out.push_back(wideToUtf8(toast->GetContent()));
    return out;
  }
  // The bodies the service received on a path, in order of arrival, each
  // with the outcome of the service's header checks.
  std::vector<std::string> Bodies(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : service.Records()) {
      if (r.request.path != path) continue;
      EXPECT_EQ(r.rejected, "") << path;
      out.push_back(r.request.body);
    }
    return out;
  }
  // Waits for n requests on the path and for a box or toast to follow.
  bool WaitForAnswer(const std::string& path, size_t n) {
    return PumpUntil([&] { return service.RequestCount(path) >= n && (!Boxes().empty() || !Toasts().empty()); });
  }

  FakeService service;
  ui::TestDriver driver;
};

}  // namespace account_test
