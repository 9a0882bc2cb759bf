// The sign-in window against the loopback service: the request it sends,
// what a sign-in stores, automatic sign-in, input errors, refusals and a
// dropped connection, and the saved-account popup.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/account/login_form.h"
#include "app/backend/tests/backend_test_util.h"
#include "app/core/app_config.h"
#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/core/user_db.h"
#include "app/core/user_manager.h"
#include "app/core/utils.h"
#include "app/ui/menu_box.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/test_driver.h"
#include "platform/kit/ui/widgets.h"
#include "platform/kit/ui/win_api.h"
#include "platform/web/cef_manager.h"
#include "testing/fake_service/fake_service.h"

namespace {

using namespace std::chrono_literals;
using vxtest::FakeService;

const auto* const kWorkers = ::testing::AddGlobalTestEnvironment(new backend_test::Workers);

constexpr char kLoginPath[] = "/vantorix/api/user/login";
// MD5 of "123456".
constexpr char kDemoDigest[] = "e10adc3949ba59abbe56e057f20f883e";

// What the program's main window is to these tests: a window of that class.
class StandInMainForm : public ui::WindowImplBase {
 public:
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"loading_tips.xml"; }
  std::wstring GetWindowClassName() const override { return L"MainForm"; }
};

bool OpenStandIn() {
  auto* form = new StandInMainForm();
  if (!form->Create(nullptr, L"MainForm", WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX, 0, false)) {
    delete form;
    return false;
  }
  form->ShowWindow(true, true);
  return true;
}

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.Start());
    setenv("VANTORIX_API_URL", service.BaseUrl().c_str(), 1);
    setenv("VANTORIX_CA_FILE", service.ca_file().c_str(), 1);
    HttpManager::GetInstance()->resetForTesting();
    UserManager::getInstance().resetNetworkError(false);
    ui::ResetQuitForTesting();
    nim_comp::CefManager::GetInstance()->ResetForTesting();
    nim_comp::CefManager::GetInstance()->SetQuitAction([this](int code) { cefQuitCode = code; });
    // A fresh settings file and account list for every test.
    std::error_code ec;
    std::filesystem::remove(wideToUtf8(AppConfig::getInstance().getDataDir()) + "UserDefault.xml", ec);
    std::vector<UserInfo> saved;
    UserDB::getInstance().queryUsers(saved);
    for (const UserInfo& u : saved) UserDB::getInstance().deleteUser(u.mobilePhone);
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getUserInfo() = UserInfo{};
    }
    LoginForm::setMainFormOpener(OpenStandIn);
    ASSERT_TRUE(driver.Startup(utf8ToWide(std::string(VX_SOURCE_DIR) + "/resources/")));
  }
  void TearDown() override {
    LoginForm::setMainFormOpener(nullptr);
    nim_comp::CefManager::GetInstance()->ResetForTesting();
    ui::ResetQuitForTesting();
    HttpManager::GetInstance()->resetForTesting();
  }

  StorageManager& Settings() { return StorageManager::getInstance(); }

  // Runs thread 0's posted work until done() holds or the time is up.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      driver.RunPending();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
  }
  // The sign-in thread has finished what it was given and thread 0 has run
  // what it posted.
  void Settle() {
    ASSERT_TRUE(backend_test::Drain(9));
    driver.RunPending();
  }

  static std::vector<std::string> MessageBoxTexts(ui::TestDriver& d) {
    std::vector<std::string> out;
    for (ui::Window* box : ui::TestDriver::FindWindows(L"MsgBox")) out.push_back(d.Text(d.Find(box, "content")));
    return out;
  }
  static std::vector<std::wstring> ToastTexts() {
    std::vector<std::wstring> out;
    for (auto* toast : nim_comp::Toast::GetOpenToasts()) out.push_back(toast->GetContent());
    return out;
  }
  static bool OverlayShown(ui::Window* form) { return form->FindControl(std::wstring(ui::kLoadingTipsName)) != nullptr; }

  // Fills the password tab and clicks the sign-in button.
  void SignInWithPassword(LoginForm* form, const std::string& phone, const std::string& password) {
    if (form->loginType() != 1) driver.Click(driver.Find(form, "btn_password"));
    auto* rich_phone = driver.FindAs<ui::RichEdit>(form, "rich_phone");
    rich_phone->SetText(L"");
    driver.Type(rich_phone, phone);
    auto* rich_password = driver.FindAs<ui::RichEdit>(form, "rich_password");
    rich_password->SetText(L"");
    driver.Type(rich_password, password);
    driver.Click(driver.Find(form, "btn_login"));
  }

  FakeService service;
  ui::TestDriver driver;
  int cefQuitCode = -1;
};

TEST_F(SignInTest, PasswordSignInSendsTheBodyStoresTheUserAndOpensTheMainWindow) {
  Settings().setIntegerForKey("autoAgree", 1);
  driver.Run([&] {
    LoginForm* form = driver.Open<LoginForm>();
    ASSERT_NE(form, nullptr);
    SignInWithPassword(form, "13800000000", "123456");
    EXPECT_TRUE(OverlayShown(form));
    ASSERT_TRUE(PumpUntil([] { return ui::FindWindow(L"MainForm", L"") != nullptr; })) << driver.Dump(form);
    driver.RunPending();
    EXPECT_EQ(ui::FindWindow(L"LoginForm", L""), nullptr);
    EXPECT_FALSE(ui::IsQuitPosted());
    EXPECT_EQ(cefQuitCode, -1);
  });
  // The body, keys in order, one line.
  auto records = service.Records();
  ASSERT_EQ(service.RequestCount(kLoginPath), 1u);
  std::string body;
  for (const auto& r : records)
    if (r.request.path == kLoginPath) {
      body = r.request.body;
      EXPECT_EQ(r.rejected, "");
    }
  const std::string expected = "{\"cpu\":\"" + getCpuName() + "\",\"gpu\":\"" + getGpuName() +
                               "\",\"loginType\":1,\"mobilePhone\":\"13800000000\",\"osVersion\":\"Windows_NT\","
                               "\"password\":\"e10adc3949ba59abbe56e057f20f883e\",\"totalmem\":\"" +
                               std::to_string(getTotalMemory()) + "\",\"verifyCode\":\"\"}\n";
  EXPECT_EQ(body, expected);

  // The record, from the fake's demo data.
  UserInfo user;
  {
    auto lock = UserManager::getInstance().lock();
    user = UserManager::getInstance().getUserInfo();
  }
  EXPECT_EQ(user.userId, FakeService::kDemoUserId);
  EXPECT_EQ(user.mobilePhone, "13800000000");
  EXPECT_EQ(user.password, kDemoDigest);
  EXPECT_EQ(user.accountBalance, 12345678901);  // above 32 bits
  EXPECT_EQ(user.couponNumber, 3);
  EXPECT_EQ(user.channelCode, "pc");
  EXPECT_DOUBLE_EQ(user.predictUseTime, 2.5);
  EXPECT_TRUE(user.replacementWhiteUser);  // "halvexReplacementWhiteUser" true beats "replacementWhiteUser" false
  EXPECT_TRUE(user.baiduReplacementWhiteUser);
  EXPECT_EQ(service.SessionUser(user.token), FakeService::kDemoUserId);

  // The settings the next start reads.
  EXPECT_EQ(Settings().getInt64ForKey("userId"), FakeService::kDemoUserId);
  EXPECT_EQ(Settings().getStringForKey("mobilePhone"), "13800000000");
  EXPECT_EQ(Settings().getStringForKey("token"), user.token);
  EXPECT_EQ(Settings().getStringForKey("nickName"), user.nickName);
  EXPECT_FALSE(user.nickName.empty());
  EXPECT_EQ(Settings().getIntegerForKey("couponNumber"), 3);
  EXPECT_EQ(Settings().getInt64ForKey("accountBalance"), 12345678901);
  EXPECT_EQ(Settings().getIntegerForKey("loginType"), 1);

  // One saved account, holding the digest.
  std::vector<UserInfo> saved;
  ASSERT_TRUE(UserDB::getInstance().queryUsers(saved));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].userId, FakeService::kDemoUserId);
  EXPECT_EQ(saved[0].mobilePhone, "13800000000");
  EXPECT_EQ(saved[0].password, kDemoDigest);
}

TEST_F(SignInTest, SmsTabSendsTheCodeAndAnEmptyPassword) {
  Settings().setIntegerForKey("autoAgree", 1);
  driver.Run([&] {
    LoginForm* form = driver.Open<LoginForm>();
    ASSERT_NE(form, nullptr);
    ASSERT_EQ(form->loginType(), 0);
    driver.Type(driver.Find(form, "rich_phone"), "13800000000");
    driver.Type(driver.Find(form, "rich_code"), "123456");
    driver.PressKey(form, VK_RETURN, L'\r');  // Return in the code field signs in
    ASSERT_TRUE(PumpUntil([] { return ui::FindWindow(L"MainForm", L"") != nullptr; }));
  });
  Json::Value body;
  for (const auto& r : service.Records())
    if (r.request.path == kLoginPath) ASSERT_TRUE(Json::Reader().parse(r.request.body, body));
  EXPECT_EQ(body["loginType"].asInt(), 0);
  EXPECT_EQ(body["verifyCode"].asString(), "123456");
  EXPECT_EQ(body["password"].asString(), "");
  std::vector<UserInfo> saved;
  ASSERT_TRUE(UserDB::getInstance().queryUsers(saved));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].password, "");  // an empty password field keeps no digest
}

TEST_F(SignInTest, AutomaticSignIn) {
  struct Case {
    int autoLogin;
    int64_t userId;
    const char* token;
    bool opens;
    int autoLoginAfter;
    const char* tokenAfter;
  } cases[] = {
      {1, 0, "t1", false, 0, ""},     {1, -5, "t1", false, 0, ""}, {1, 7, "", false, 0, ""},
      {0, 7, "t1", false, 0, "t1"},  // left alone
      {1, 7, "t1", true, 1, "t1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.autoLogin) + " " + std::to_string(c.userId) + " " + c.token);
    Settings().setIntegerForKey("autoLogin", c.autoLogin);
    Settings().setInt64ForKey("userId", c.userId);
    Settings().setStringForKey("token", c.token);
    ui::ResetQuitForTesting();
    driver.Run([&] {
      LoginForm* form = driver.Open<LoginForm>();
      ASSERT_NE(form, nullptr);
      driver.RunPending();
      EXPECT_EQ(ui::FindWindow(L"MainForm", L"") != nullptr, c.opens);
      EXPECT_EQ(ui::FindWindow(L"LoginForm", L"") == nullptr, c.opens);
      EXPECT_FALSE(ui::IsQuitPosted());
      if (!c.opens) {
        // The box follows the value read at the start.
        EXPECT_EQ(driver.FindAs<ui::CheckBox>(form, "chk_auto")->IsSelected(), c.autoLogin != 0);
      }
    });
    EXPECT_EQ(Settings().getIntegerForKey("autoLogin"), c.autoLoginAfter);
    EXPECT_EQ(Settings().getStringForKey("token"), c.tokenAfter);
  }
  EXPECT_EQ(service.RequestCount(kLoginPath), 0u);
  EXPECT_EQ(cefQuitCode, -1);
}

TEST_F(SignInTest, InputErrorsAndTheAgreementSendNothing) {
  struct Case {
    int autoAgree;
    int tab;
    const char* phone;
    const char* code;
    const char* password;
    const char* box;    // message box text, or null
    const char* toast;  // toast text, or null
  } cases[] = {
      {0, 1, "13800000000", "", "123456", nullptr, "登录前请先阅读用户协议及隐私协议并选择同意"},
      {1, 1, "", "", "123456", "手机号输入不正确", nullptr},
      {1, 1, "1380000000", "", "123456", "手机号输入不正确", nullptr},
      {1, 1, "13800000000", "", "", "密码输入不正确", nullptr},
      {1, 0, "13800000000", "", "", "验证码输入不正确", nullptr},
      {1, 0, "13800000000", "12345", "", "验证码输入不正确", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.phone) + "/" + c.code + "/" + c.password);
    Settings().setIntegerForKey("autoAgree", c.autoAgree);
    Settings().setIntegerForKey("loginType", c.tab);
    driver.Run([&] {
      LoginForm* form = driver.Open<LoginForm>();
      ASSERT_NE(form, nullptr);
      driver.FindAs<ui::RichEdit>(form, "rich_phone")->SetText(utf8ToWide(c.phone));
      driver.FindAs<ui::RichEdit>(form, "rich_code")->SetText(utf8ToWide(c.code));
      driver.FindAs<ui::RichEdit>(form, "rich_password")->SetText(utf8ToWide(c.password));
      driver.Click(driver.Find(form, "btn_login"));
      driver.RunPending();
      EXPECT_FALSE(OverlayShown(form));
      if (c.box) EXPECT_EQ(MessageBoxTexts(driver), std::vector<std::string>{c.box});
      else EXPECT_TRUE(MessageBoxTexts(driver).empty());
      if (c.toast) EXPECT_EQ(ToastTexts(), std::vector<std::wstring>{utf8ToWide(c.toast)});
      else EXPECT_TRUE(ToastTexts().empty());
    });
  }
  // Ticking the agreement and clearing it again still refuses.
  Settings().setIntegerForKey("autoAgree", 0);
  driver.Run([&] {
    LoginForm* form = driver.Open<LoginForm>();
    ASSERT_NE(form, nullptr);
    driver.Click(driver.Find(form, "chk_agreement"));
    EXPECT_EQ(Settings().getIntegerForKey("autoAgree"), 1);
    driver.Click(driver.Find(form, "chk_agreement"));
    EXPECT_EQ(Settings().getIntegerForKey("autoAgree"), 0);
    driver.Click(driver.Find(form, "btn_login"));
    EXPECT_EQ(ToastTexts().size(), 1u);
  });
  EXPECT_EQ(service.RequestCount(kLoginPath), 0u);
}

TEST_F(SignInTest, ARefusalShowsItsMessageAndKeepsTheInputs) {
  Settings().setIntegerForKey("autoAgree", 1);
  driver.Run([&] {
    LoginForm* form = driver.Open<LoginForm>();
    ASSERT_NE(form, nullptr);
    SignInWithPassword(form, "13800000000", "654321");
    ASSERT_TRUE(PumpUntil([&] { return !MessageBoxTexts(driver).empty(); }));
    EXPECT_EQ(MessageBoxTexts(driver), std::vector<std::string>{"账号或密码错误"});
    EXPECT_FALSE(OverlayShown(form));
    EXPECT_EQ(driver.Text(driver.Find(form, "rich_password")), "654321");
    EXPECT_EQ(ui::FindWindow(L"MainForm", L""), nullptr);
  });
  EXPECT_EQ(Settings().getStringForKey("token"), "");
  std::vector<UserInfo> saved;
  ASSERT_TRUE(UserDB::getInstance().queryUsers(saved));
  EXPECT_TRUE(saved.empty());
}

TEST_F(SignInTest, ADroppedConnectionHidesTheOverlayAndSaysSo) {
  Settings().setIntegerForKey("autoAgree", 1);
  service.SetReply(kLoginPath, vxtest::HttpReply(200, "").Drop());
  driver.Run([&] {
    LoginForm* form = driver.Open<LoginForm>();
    ASSERT_NE(form, nullptr);
    SignInWithPassword(form, "13800000000", "123456");
    EXPECT_TRUE(OverlayShown(form));
    ASSERT_TRUE(PumpUntil([&] { return !MessageBoxTexts(driver).empty(); }));
    EXPECT_EQ(MessageBoxTexts(driver), std::vector<std::string>{"网络好像出问题了，请重试"});
    EXPECT_FALSE(OverlayShown(form));
    // The next failure is reported again.
    for (ui::Window* box : ui::TestDriver::FindWindows(L"MsgBox")) box->Close();
    driver.RunPending();
    driver.Click(driver.Find(form, "btn_login"));
    ASSERT_TRUE(PumpUntil([&] { return !MessageBoxTexts(driver).empty(); }));
    EXPECT_FALSE(OverlayShown(form));
  });
  EXPECT_EQ(service.RequestCount(kLoginPath), 2u);
}

}  // namespace
