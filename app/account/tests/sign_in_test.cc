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

#include "app/account/human_verify_form.h"
#include "app/account/login_form.h"
#include "app/account/tests/account_form_fixture.h"
#include "app/core/hash_util.h"
#include "app/backend/tests/backend_test_util.h"
#include "app/core/app_config.h"
#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/core/thread_ids.h"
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
using account_test::MessageBoxTexts;
using account_test::OverlayShown;

constexpr char kLoginPath[] = "/vantorix/api/user/login";
// MD5 of "123456".
constexpr char kDemoDigest[] = "e14fcd72fc01736928c70c08a0328de5";

// What the program's main window is to these tests: a window of that class.
class StandInMainForm : public ui::WindowImplBase {
 public:
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"loading_tips.xml"; }
  // The tests look for this class name with ui::FindWindow to tell that a sign-in went through, so
  // it has to stay equal to the name they search for.
  std::wstring GetWindowClassName() const override { return L"MainForm"; }
};

// Serves as the form's main window opener. A form that could not be created is deleted here and
// reported as false. After a successful Create the pointer is not kept, and the tests find the
// window by its class name instead.
bool OpenStandIn() {
  auto* form = new StandInMainForm();
  if (!form->Create(nullptr, L"MainForm", WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX, 0, false)) {
    delete form;
    return false;
  }
  form->ShowWindow(true, true);
  return true;
}

// Each test runs against its own service and driver, but the settings, account database, user
// record and CEF manager are process-wide singletons. SetUp therefore clears them, and TearDown
// takes back the hooks that would otherwise outlive the fixture.
class SignInTest : public ::testing::Test {
 protected:
  // The assertions here are fatal: if the service or the driver does not start, gtest skips the
  // test body but still runs TearDown.
  void SetUp() override {
    ASSERT_TRUE(account_test::StartService(service));
    UserManager::getInstance().resetNetworkError(false);
    ui::ResetQuitForTesting();
    nim_comp::CefManager::GetInstance()->ResetForTesting();
    // The action captures this fixture, so TearDown has to reset the manager before the fixture is
    // destroyed.
    nim_comp::CefManager::GetInstance()->SetQuitAction([this](int code) { cefQuitCode = code; });
    // A fresh settings file and account list for every test.
    std::error_code ec;
    // The error code overload keeps a missing file from throwing, which is the normal case on a
    // first run. The name is appended directly, so the directory string must bring its own
    // trailing separator.
    std::filesystem::remove(wideToUtf8(AppConfig::getInstance().getDataDir()) + "UserDefault.xml", ec);
    // The list is read in full first and the rows are then deleted by phone number, so nothing is
    // removed from under a running query.
    std::vector<UserInfo> saved;
    UserDB::getInstance().queryUsers(saved);
    for (const UserInfo& u : saved) UserDB::getInstance().deleteUser(u.mobilePhone);
    {
      // The user record is shared between threads and is touched only under this lock. The inner
      // block releases it before the driver starts.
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

  // Runs the fixture's driver until the condition holds or the time is up, and returns whether it
  // held. The call must stay qualified, because inside the class the bare name finds this method
  // and hides the helper.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    return account_test::PumpUntil(driver, done, timeout);
  }
  // The sign-in thread has finished what it was given and thread 0 has run
  // what it posted.
  void Settle() {
    ASSERT_TRUE(backend_test::Drain(9));
    driver.RunPending();
  }

  // Gathers the texts of all open toasts, so that comparing with a one-element vector checks the
  // number of toasts and the wording at once.
  static std::vector<std::wstring> ToastTexts() {
    std::vector<std::wstring> out;
    for (auto* toast : nim_comp::Toast::GetOpenToasts()) out.push_back(toast->GetContent());
    return out;
  }

  // Fills the password tab and clicks the sign-in button.
  void SignInWithPassword(LoginForm* form, const std::string& phone, const std::string& password) {
    // Type 1 is the password tab and 0 the SMS tab. The tab is clicked only when it is not already
    // the current one.
    if (form->loginType() != 1) driver.Click(driver.Find(form, "btn_password"));
    auto* rich_phone = driver.FindAs<ui::RichEdit>(form, "rich_phone");
    // Emptied before typing, so that the field ends up with just the given phone whatever the form
    // put there on opening. The password field gets the same treatment.
    rich_phone->SetText(L"");
    driver.Type(rich_phone, phone);
    auto* rich_password = driver.FindAs<ui::RichEdit>(form, "rich_password");
    rich_password->SetText(L"");
    driver.Type(rich_password, password);
    driver.Click(driver.Find(form, "btn_login"));
  }

  // Members are destroyed in reverse order, so the driver goes away while the service still
  // exists.
  FakeService service;
  ui::TestDriver driver;
  // Stays -1 until the quit action installed in SetUp runs, so -1 at the end of a test means CEF
  // was not told to quit.
  int cefQuitCode = -1;
};

TEST_F(SignInTest, PasswordSignInSendsTheBodyStoresTheUserAndOpensTheMainWindow) {
  // Has to be stored before the form opens, since the form takes the state of the agreement box
  // from it. Without it the click would end in the agreement toast and send nothing.
  Settings().setIntegerForKey("autoAgree", 1);
  driver.Run([&] {
    LoginForm* form = driver.Open<LoginForm>();
    ASSERT_NE(form, nullptr);
    SignInWithPassword(form, "13800000000", "123456");
    // Checked straight after the click with no pumping in between, so the overlay must go up in
    // the click handler itself and not when the reply comes.
    EXPECT_TRUE(OverlayShown(form));
    ASSERT_TRUE(PumpUntil([] { return ui::FindWindow(L"MainForm", L"") != nullptr; })) << driver.Dump(form);
    // Lets the sign-in window finish closing before the test looks for it. Closing it after a
    // successful sign-in must end neither the message loop nor CEF, because the main window now
    // carries the program.
    driver.RunPending();
    EXPECT_EQ(ui::FindWindow(L"LoginForm", L""), nullptr);
    EXPECT_FALSE(ui::IsQuitPosted());
    EXPECT_EQ(cefQuitCode, -1);
  });
  // The body, keys in order, one line.
  auto records = service.Records();
  ASSERT_EQ(service.RequestCount(kLoginPath), 1u);
  std::string body;
  // The request count of 1 above guarantees that one record matches. An empty rejected field means
  // the fake found nothing wrong with the request.
  for (const auto& r : records)
    if (r.request.path == kLoginPath) {
      body = r.request.body;
      EXPECT_EQ(r.rejected, "");
    }
  // Compared as text rather than parsed, so key order, types and the final newline count too:
  // loginType is a bare number, totalmem a quoted one, and verifyCode is sent even when empty. The
  // machine's values come from the same functions the program has, so the test holds on any
  // computer.
  const std::string expected = "{\"cpu\":\"" + getCpuName() + "\",\"gpu\":\"" + getGpuName() +
                               "\",\"loginType\":1,\"mobilePhone\":\"13800000000\",\"osVersion\":\"Windows_NT\","
                               "\"password\":\"e14fcd72fc01736928c70c08a0328de5\",\"totalmem\":\"" +
                               std::to_string(getTotalMemory()) + "\",\"verifyCode\":\"\"}\n";
  EXPECT_EQ(body, expected);

  // The record, from the fake's demo data.
  UserInfo user;
  {
    // The record is copied under the lock and checked after its release.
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
  // Asks the fake which user the token belongs to, which proves that the stored token is one it
  // issued for this sign-in.
  EXPECT_EQ(service.SessionUser(user.token), FakeService::kDemoUserId);

  // The settings the next start reads.
  EXPECT_EQ(Settings().getInt64ForKey("userId"), FakeService::kDemoUserId);
  EXPECT_EQ(Settings().getStringForKey("mobilePhone"), "13800000000");
  EXPECT_EQ(Settings().getStringForKey("token"), user.token);
  EXPECT_EQ(Settings().getStringForKey("nickName"), user.nickName);
  EXPECT_FALSE(user.nickName.empty());
  EXPECT_EQ(Settings().getIntegerForKey("couponNumber"), 3);
  // Needs the 64-bit getter: 12345678901 cut to 32 bits would read 3755744309.
  EXPECT_EQ(Settings().getInt64ForKey("accountBalance"), 12345678901);
  EXPECT_EQ(Settings().getIntegerForKey("loginType"), 1);

  // One saved account, holding the digest.
  std::vector<UserInfo> saved;
  ASSERT_TRUE(UserDB::getInstance().queryUsers(saved));
  // Fatal, because the lines below index the first element.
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
    // With the settings cleared no tab is stored, and the form opens on the SMS tab.
    ASSERT_EQ(form->loginType(), 0);
    driver.Type(driver.Find(form, "rich_phone"), "13800000000");
    driver.Type(driver.Find(form, "rich_code"), "123456");
    driver.PressKey(form, VK_RETURN, L'\r');  // Return in the code field signs in
    ASSERT_TRUE(PumpUntil([] { return ui::FindWindow(L"MainForm", L"") != nullptr; }));
  });
  Json::Value body;
  for (const auto& r : service.Records())
    if (r.request.path == kLoginPath) {
      ASSERT_TRUE(Json::Reader().parse(r.request.body, body));
    }
  EXPECT_EQ(body["loginType"].asInt(), 0);
  EXPECT_EQ(body["verifyCode"].asString(), "123456");
  EXPECT_EQ(body["password"].asString(), "");
  std::vector<UserInfo> saved;
  ASSERT_TRUE(UserDB::getInstance().queryUsers(saved));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].password, "");  // an empty password field keeps no digest
}

// Automatic sign-in needs the autoLogin flag, a user id above 0 and a token that is not empty. If
// the flag is set but one of the others fails, the form stays open and both flag and token are
// cleared. With the flag off, as in {0, 7, "t1"}, the token survives.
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
    // SetUp runs once for the whole table, so every case writes all three settings and owes
    // nothing to the case before it.
    Settings().setIntegerForKey("autoLogin", c.autoLogin);
    Settings().setInt64ForKey("userId", c.userId);
    Settings().setStringForKey("token", c.token);
    ui::ResetQuitForTesting();
    driver.Run([&] {
      LoginForm* form = driver.Open<LoginForm>();
      ASSERT_NE(form, nullptr);
      // One pass over the pending tasks is enough, since automatic sign-in opens the main window
      // without asking the service. After it the form may be gone, so the pointer is used again
      // only in the cases where nothing opens.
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
  // Counted over all the cases, including the one that opened the main window: a stored session is
  // used as it is, with no login request.
  EXPECT_EQ(service.RequestCount(kLoginPath), 0u);
  EXPECT_EQ(cefQuitCode, -1);
}

// Each row breaks one condition and names the one notice it should cause: a toast for the missing
// agreement, a message box for a bad field. The phone with 10 digits and the code with 5 are each
// one digit short. Null means that no notice of that kind may appear.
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
    // The form opens on the tab stored here, so no tab button has to be clicked.
    Settings().setIntegerForKey("loginType", c.tab);
    driver.Run([&] {
      LoginForm* form = driver.Open<LoginForm>();
      ASSERT_NE(form, nullptr);
      // All three fields are set directly, including those of the tab that is not shown, so the
      // same steps serve both tabs.
      driver.FindAs<ui::RichEdit>(form, "rich_phone")->SetText(utf8ToWide(c.phone));
      driver.FindAs<ui::RichEdit>(form, "rich_code")->SetText(utf8ToWide(c.code));
      driver.FindAs<ui::RichEdit>(form, "rich_password")->SetText(utf8ToWide(c.password));
      driver.Click(driver.Find(form, "btn_login"));
      driver.RunPending();
      // The overlay belongs to a running request. It must not be up here, because the input was
      // turned down before anything was sent.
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
    // The box writes its setting at the click, not when the form closes or a sign-in succeeds.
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
    // The fake's demo account has the password 123456, so it answers this one with a refusal
    // rather than a connection error.
    SignInWithPassword(form, "13800000000", "654321");
    ASSERT_TRUE(PumpUntil([&] { return !MessageBoxTexts(driver).empty(); }));
    EXPECT_EQ(MessageBoxTexts(driver), std::vector<std::string>{"账号或密码错误"});
    EXPECT_FALSE(OverlayShown(form));
    EXPECT_EQ(driver.Text(driver.Find(form, "rich_password")), "654321");
    EXPECT_EQ(ui::FindWindow(L"MainForm", L""), nullptr);
  });
  // A refused sign-in must leave no trace that the next start could use: no token in the settings
  // and no saved account.
  EXPECT_EQ(Settings().getStringForKey("token"), "");
  std::vector<UserInfo> saved;
  ASSERT_TRUE(UserDB::getInstance().queryUsers(saved));
  EXPECT_TRUE(saved.empty());
}

TEST_F(SignInTest, ADroppedConnectionOrAnExpiryHidesTheOverlayAndSaysSo) {
  Settings().setIntegerForKey("autoAgree", 1);
  for (const account_test::NoReplyCase& c : account_test::NoReplyCases()) {
    SCOPED_TRACE(c.text);
    // Clears the record of the previous case, so that the count of 2 at the end belongs to this
    // case alone.
    service.ClearRequests();
    // The reply stays in force for the path, so both clicks below run into the same failure.
    service.SetReply(kLoginPath, c.reply);
    driver.Run([&] {
      LoginForm* form = driver.Open<LoginForm>();
      ASSERT_NE(form, nullptr);
      SignInWithPassword(form, "13800000000", "123456");
      EXPECT_TRUE(OverlayShown(form));
      ASSERT_TRUE(PumpUntil([&] { return !MessageBoxTexts(driver).empty(); }));
      EXPECT_EQ(MessageBoxTexts(driver), std::vector<std::string>{c.text});
      EXPECT_FALSE(OverlayShown(form));
      // Once the box is closed the next failure is reported again.
      for (ui::Window* box : ui::TestDriver::FindWindows(L"MsgBox")) box->Close();
      // Lets the boxes really go away. Otherwise the wait below could be satisfied by the old box
      // instead of the one from the second failure.
      driver.RunPending();
      // Clicked without filling in anything again, which works only because a failure leaves the
      // phone and the password in their fields.
      driver.Click(driver.Find(form, "btn_login"));
      ASSERT_TRUE(PumpUntil([&] { return !MessageBoxTexts(driver).empty(); }));
      EXPECT_FALSE(OverlayShown(form));
    });
    // One request for each click: the form does not retry by itself.
    EXPECT_EQ(service.RequestCount(kLoginPath), 2u);
  }
}


// Saves accounts "13900000001" .. for user ids 1.. , the last one newest.
void SaveAccounts(int n) {
  // Keeps each phone at 11 digits: 1 gives "13900000001", and from 10 on the shorter prefix takes
  // both digits, so 11 gives "13900000011". The password has 31 zeros and one digit, 32 characters
  // like an MD5 in hex.
  for (int i = 1; i <= n; ++i) {
    UserInfo u;
    u.userId = i;
    u.mobilePhone = "1390000000" + std::to_string(i % 10);
    if (i >= 10) u.mobilePhone = "139000000" + std::to_string(i);
    u.password = std::string(31, '0') + std::to_string(i % 10);  // a stored digest
    // A failure here leaves only this function, and the calling test goes on.
    ASSERT_TRUE(UserDB::getInstance().saveUser(u));
    std::this_thread::sleep_for(std::chrono::milliseconds(0));
  }
}

// Returns the popup only when exactly one is open. None, several or a window of another type all
// give null, so the tests check the result before they use it.
ui::MenuBox* OpenMenu() {
  auto boxes = ui::TestDriver::FindWindows(L"MenuBox");
  return boxes.size() == 1 ? dynamic_cast<ui::MenuBox*>(boxes[0]) : nullptr;
}

TEST_F(SignInTest, SavedAccountPopupTakesTheSizeOfTheRowsItShows) {
  SaveAccounts(1);
  driver.Run([&] {
    LoginForm* form = driver.Open<LoginForm>();
    ASSERT_NE(form, nullptr);
    driver.Click(driver.Find(form, "btn_list"));
    driver.RunPending();
    ui::MenuBox* menu = OpenMenu();
    ASSERT_NE(menu, nullptr);
    // One 36-pixel row, 300 wide; the nine hidden rows take no room.
    const ui::UiRect rc = menu->GetWindowRect();
    EXPECT_EQ(rc.GetWidth(), 300);
    EXPECT_EQ(rc.GetHeight(), 36);
    EXPECT_FALSE(driver.Visible(driver.Find(menu, "menu_1")));
  });
}

// Follows one list of accounts through three forms: choosing a row and signing in with its stored
// digest, typing over a chosen password, and deleting rows. The steps build on each other, because
// saved, the request log and the database carry over.
TEST_F(SignInTest, SavedAccountPopup) {
  Settings().setIntegerForKey("autoAgree", 1);
  Settings().setIntegerForKey("loginType", 1);
  driver.Run([&] {
    LoginForm* form = driver.Open<LoginForm>();
    ASSERT_NE(form, nullptr);
    driver.Click(driver.Find(form, "btn_list"));  // nothing saved: nothing opens
    EXPECT_TRUE(ui::TestDriver::FindWindows(L"MenuBox").empty());
  });
  SaveAccounts(11);
  std::vector<UserInfo> saved;
  ASSERT_TRUE(UserDB::getInstance().queryUsers(saved));
  // Eleven accounts are stored but the query hands out ten, one for each row of the popup. The
  // eleventh is not lost, as the deletions further down show.
  ASSERT_EQ(saved.size(), 10u);
  driver.Run([&] {
    LoginForm* form = driver.Open<LoginForm>();
    ASSERT_NE(form, nullptr);
    driver.Click(driver.Find(form, "btn_list"));
    driver.RunPending();
    ui::MenuBox* menu = OpenMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->GetText(), L"MENU_BOX");
    // btn_list lies at 300..324 x 48..72 of the window: x = 300 + 24 / 2 - 300, y = 72 + 20.
    ui::UiRect window = form->GetWindowRect();
    EXPECT_EQ(menu->GetWindowRect().left, window.left + 12);
    EXPECT_EQ(menu->GetWindowRect().top, window.top + 92);
    // Row i must show saved[i], so the popup keeps the order of the query. Later steps use that
    // match to tell which account a row stands for.
    for (int i = 0; i < 10; ++i) {
      ui::Control* row = driver.Find(menu, "menu_" + std::to_string(i));
      EXPECT_TRUE(driver.Visible(row)) << i;
      EXPECT_EQ(driver.Text(menu->FindSubControlByName(row, L"label_phone")), saved[i].mobilePhone);
      EXPECT_TRUE(driver.Visible(menu->FindSubControlByName(row, L"btn_delete")));
    }
    // One popup at a time.
    driver.Click(driver.Find(form, "btn_list"));
    driver.RunPending();
    EXPECT_EQ(ui::TestDriver::FindWindows(L"MenuBox").size(), 1u);

    // Choosing row 2 fills the phone and the placeholder; the tab stays.
    driver.Click(driver.Find(menu, "menu_2"));
    driver.RunPending();
    EXPECT_TRUE(ui::TestDriver::FindWindows(L"MenuBox").empty());
    EXPECT_EQ(driver.Text(driver.Find(form, "rich_phone")), saved[2].mobilePhone);
    // The field shows a fixed placeholder and not the digest. The form must recognise it at
    // sign-in, or it would send the digest of the placeholder text.
    EXPECT_EQ(driver.FindAs<ui::RichEdit>(form, "rich_password")->GetText(), LoginForm::kSavedPasswordPlaceholder);
    EXPECT_EQ(form->loginType(), 1);
    // Signing in sends the saved digest as it is.
    driver.Click(driver.Find(form, "btn_login"));
    // The fake refuses this phone, and waiting for that message box makes sure the request has
    // been recorded before the records are read.
    ASSERT_TRUE(PumpUntil([&] { return !MessageBoxTexts(driver).empty(); }));  // no such account at the fake
  });
  Json::Value body;
  for (const auto& r : service.Records())
    if (r.request.path == kLoginPath) {
      ASSERT_TRUE(Json::Reader().parse(r.request.body, body));
    }
  EXPECT_EQ(body["password"].asString(), saved[2].password);

  driver.Run([&] {
    LoginForm* form = driver.Open<LoginForm>();
    ASSERT_NE(form, nullptr);
    // Chosen, then edited: the typed text's digest goes.
    driver.Click(driver.Find(form, "btn_list"));
    driver.RunPending();
    ASSERT_NE(OpenMenu(), nullptr);
    driver.Click(driver.Find(OpenMenu(), "menu_0"));
    driver.RunPending();
    auto* password = driver.FindAs<ui::RichEdit>(form, "rich_password");
    password->SetText(L"");
    driver.Type(password, "123456");
    driver.Click(driver.Find(form, "btn_login"));
    // The log still holds the request of the previous form, so this form's request is the second
    // one.
    ASSERT_TRUE(PumpUntil([&] { return service.RequestCount(kLoginPath) == 2; }));
    ASSERT_TRUE(PumpUntil([&] { return !MessageBoxTexts(driver).empty(); }));
  });
  // Emptied so that the digest of the earlier request cannot remain if no record matches. The loop
  // overwrites body at each match and so ends with the newest request.
  body = Json::Value();
  for (const auto& r : service.Records())
    if (r.request.path == kLoginPath) {
      ASSERT_TRUE(Json::Reader().parse(r.request.body, body));
    }
  EXPECT_EQ(body["password"].asString(), kDemoDigest);

  driver.Run([&] {
    LoginForm* form = driver.Open<LoginForm>();
    ASSERT_NE(form, nullptr);
    auto* phone = driver.FindAs<ui::RichEdit>(form, "rich_phone");
    auto* password = driver.FindAs<ui::RichEdit>(form, "rich_password");
    // Deleting another account leaves the fields.
    phone->SetText(utf8ToWide(saved[0].mobilePhone));
    password->SetText(L"typed");
    driver.Click(driver.Find(form, "btn_list"));
    driver.RunPending();
    ASSERT_NE(OpenMenu(), nullptr);
    // Every row has a control named btn_delete, so the search starts from the row and not from the
    // whole popup.
    driver.Click(OpenMenu()->FindSubControlByName(driver.Find(OpenMenu(), "menu_1"), L"btn_delete"));
    driver.RunPending();
    // A deletion closes the popup, so it has to be opened again before the next row can be
    // reached.
    EXPECT_TRUE(ui::TestDriver::FindWindows(L"MenuBox").empty());
    EXPECT_EQ(driver.Text(phone), saved[0].mobilePhone);
    EXPECT_EQ(driver.Text(password), "typed");
    // Deleting the account in the phone field empties both fields.
    driver.Click(driver.Find(form, "btn_list"));
    driver.RunPending();
    ASSERT_NE(OpenMenu(), nullptr);
    EXPECT_TRUE(driver.Visible(driver.Find(OpenMenu(), "menu_9")));  // the eleventh moved up
    driver.Click(OpenMenu()->FindSubControlByName(driver.Find(OpenMenu(), "menu_0"), L"btn_delete"));
    driver.RunPending();
    EXPECT_EQ(driver.Text(phone), "");
    EXPECT_EQ(driver.Text(password), "");
  });
  std::vector<UserInfo> left;
  ASSERT_TRUE(UserDB::getInstance().queryUsers(left));
  // 11 stored less 2 deleted. With fewer than ten left, the query now returns every account there
  // is.
  ASSERT_EQ(left.size(), 9u);
  for (const UserInfo& u : left) {
    EXPECT_NE(u.mobilePhone, saved[0].mobilePhone);
    EXPECT_NE(u.mobilePhone, saved[1].mobilePhone);
  }
}

// Drags the slider from its left end to the value, then lets go.
void DragSlider(ui::TestDriver& driver, ui::Window* window, ui::Slider* slider, double value) {
  // Assumes that the slider stands at its minimum, where the press at the left edge meets the
  // handle, and that its maximum is above its minimum, since the range is a divisor.
  ui::UiRect rc = slider->GetPos();
  int y = (rc.top + rc.bottom) / 2;
  double range = slider->GetMaxValue() - slider->GetMinValue();
  // The mouse carries the handle's centre; the handle travels the track's
  // width less its own.
  const int thumb = slider->GetThumbSize().cx;
  // The value is scaled to the track, and adding 0.5 rounds to the nearest pixel. For a 280-pixel
  // track, a 42-pixel handle and a range of 0 to 238, one unit is one pixel, so the value 100
  // gives left + 21 + 100.
  int x = rc.left + thumb / 2 +
          static_cast<int>((value - slider->GetMinValue()) * (rc.GetWidth() - thumb) / range + 0.5);
  driver.MouseDown(window, {rc.left, y});
  driver.MouseMove(window, {(rc.left + x) / 2, y});
  driver.MouseMove(window, {x, y});
  driver.MouseUp(window, {x, y});
}

TEST_F(SignInTest, SmsCodeBehindTheSliderCaptcha) {
  driver.Run([&] {
    // Registers the calling thread under this id before the form opens, so that tasks posted to
    // kThreadMisc have a thread to go to.
    ASSERT_TRUE(nbase::ThreadManager::RegisterThread(kThreadMisc));
    LoginForm* form = driver.Open<LoginForm>();
    ASSERT_NE(form, nullptr);
    driver.Type(driver.Find(form, "rich_phone"), "13800000000");
    auto* send = driver.FindAs<ui::Button>(form, "btn_send");
    driver.Click(send);
    // The button is locked as soon as it is clicked, before the puzzle is solved, so a second
    // click cannot open a second captcha.
    EXPECT_EQ(driver.Text(send), "验证中...");
    EXPECT_FALSE(send->IsEnabled());
    auto forms = ui::TestDriver::FindWindows(L"HumanVerifyForm");
    ASSERT_EQ(forms.size(), 1u);
    auto* verify = dynamic_cast<HumanVerifyForm*>(forms[0]);
    ASSERT_NE(verify, nullptr);
    // The captcha is modal: the sign-in window stays disabled until it closes.
    EXPECT_FALSE(form->IsWindowEnabled());
    auto* slider = driver.FindAs<ui::Slider>(verify, "slider_verify");
    // The slider is enabled only once a puzzle has arrived, so its state serves as the signal that
    // the captcha is ready.
    ASSERT_TRUE(PumpUntil([&] { return slider->IsEnabled(); }));
    EXPECT_EQ(driver.Text(driver.Find(verify, "label_status")), "拖动滑块完成拼图");
    // A 310-pixel picture in a 280-pixel box; the piece is 47 pixels wide.
    EXPECT_NEAR(verify->scale(), 280.0 / 310.0, 1e-9);
    EXPECT_EQ(verify->pieceWidth(), 42);  // 47 * 0.903 = 42.45
    // The value is the left edge of the piece, so it ends at 238, where the piece touches the
    // right edge of the box.
    EXPECT_EQ(slider->GetMaxValue(), 280 - 42);
    const std::string clientUid = verify->clientUid();
    // rfind with position 0 looks only at the start of the string, so this is a test for the
    // prefix.
    EXPECT_EQ(clientUid.rfind("slider-", 0), 0u);

    // Dragged far from the gap: refused, a new puzzle for the same client.
    vxtest::FakeService::Captcha first = service.LastCaptcha();
    // 119 is half of 238. A gap beyond it is answered with 10, more than 109 pixels away, and any
    // other with 200, at least 81 pixels away, so the drag misses wherever the fake puts the gap.
    double wrong = first.gapX * verify->scale() > 119 ? 10 : 200;
    DragSlider(driver, verify, slider, wrong);
    // Both conditions are needed: the fake counts the load when it serves it, while the slider
    // comes back only when the form has taken in the new puzzle.
    ASSERT_TRUE(PumpUntil([&] { return service.CaptchaLoads() == 2 && slider->IsEnabled(); }));
    EXPECT_EQ(service.LastCaptcha().clientUid, clientUid);
    EXPECT_NE(service.LastCaptcha().token, first.token);
    EXPECT_EQ(ToastTexts(), std::vector<std::wstring>{L"验证失败"});

    // Dragged onto the gap: passed.
    vxtest::FakeService::Captcha puzzle = service.LastCaptcha();
    // gapX counts pixels of the full picture, so it is scaled to the box first: 200 would become
    // about 180.6.
    DragSlider(driver, verify, slider, puzzle.gapX * verify->scale());
    ASSERT_TRUE(PumpUntil([&] { return service.RequestCount("/vantorix/api/sms/smsSend") == 1; }));
    driver.RunPending();
    EXPECT_TRUE(ui::TestDriver::FindWindows(L"HumanVerifyForm").empty());
    EXPECT_TRUE(form->IsWindowEnabled());
    EXPECT_EQ(driver.Text(send), "重新发送(60s)");
    EXPECT_FALSE(send->IsEnabled());
    // Lets the worker threads finish and then runs what they posted, so that a late toast would
    // already be there when the toasts are counted.
    ASSERT_TRUE(backend_test::Drain(2) && backend_test::Drain(3) && backend_test::Drain(4) &&
                backend_test::Drain(6) && backend_test::Drain(7));
    driver.RunPending();
    EXPECT_TRUE(ToastTexts().size() <= 1u);  // "success" adds none
    // 59 steps take the label from 60s down to 1s with the button still locked. The step after the
    // loop is the sixtieth, which brings back the plain label and enables the button. Pending
    // tasks run after each step so that every tick is handled.
    for (int second = 1; second < 60; ++second) {
      driver.AdvanceTime(1000);
      driver.RunPending();
    }
    EXPECT_EQ(driver.Text(send), "重新发送(1s)");
    EXPECT_FALSE(send->IsEnabled());
    driver.AdvanceTime(1000);
    driver.RunPending();
    EXPECT_EQ(driver.Text(send), "发送验证码");
    EXPECT_TRUE(send->IsEnabled());
  });
  // The checks went enciphered; the send carried the passed check's token.
  std::vector<Json::Value> checks;
  Json::Value sms;
  for (const auto& r : service.Records()) {
    Json::Value body;
    if (r.request.path == "/vantorix/api/captcha/check" && Json::Reader().parse(r.request.body, body))
      checks.push_back(body);
    if (r.request.path == "/vantorix/api/sms/smsSend") {
      ASSERT_TRUE(Json::Reader().parse(r.request.body, sms));
      EXPECT_EQ(r.rejected, "");
    }
  }
  // One check from the drag that missed and one from the drag that hit. A body that did not parse
  // is not collected and would show up here as a missing check.
  ASSERT_EQ(checks.size(), 2u);
  for (const Json::Value& check : checks) {
    EXPECT_EQ(check["captchaType"].asString(), "blockPuzzle");
    EXPECT_NE(check["pointJson"].asString().find_first_of("{"), 0u);
    // The point text has 17 to 19 characters for an x of one to three digits, so padding brings it
    // to 32 bytes, and Base64 turns 32 bytes into 44 characters.
    EXPECT_EQ(check["pointJson"].asString().size(), 44u);  // two 16-byte blocks in Base64
  }
  EXPECT_EQ(sms["mobilePhone"].asString(), "13800000000");
  EXPECT_EQ(sms["smsType"].asInt(), 2);
  EXPECT_EQ(sms["captchaToken"].asString().rfind("passed-", 0), 0u);
}

TEST_F(SignInTest, CaptchaPointAndItsCipher) {
  // 100 display pixels at 280 / 310: 100 / 0.9032 = 110.7, sent as 111.
  EXPECT_EQ(HumanVerifyForm::BuildPointJson(111), "{\"x\":111.0,\"y\":5.0}");
  driver.Run([&] {
    auto* verify = new HumanVerifyForm(L"请完成安全验证", 520, 420, nullptr, nullptr);
    ASSERT_TRUE(verify->Create(nullptr, L"HumanVerifyForm", WS_CAPTION, 0, false));
    auto* slider = driver.FindAs<ui::Slider>(verify, "slider_verify");
    ASSERT_TRUE(PumpUntil([&] { return slider->IsEnabled(); }));
    // Read after the slider is enabled, when the latest puzzle at the fake is the one this form
    // holds. Each puzzle brings the key for its own check.
    const std::string key = service.LastCaptcha().secretKey;
    // Places the piece and starts the check directly, without the mouse, so the position is
    // exactly 100 and not subject to the rounding of a drag.
    verify->PlacePiece(100);
    verify->CheckCaptcha();
    ASSERT_TRUE(PumpUntil([&] { return service.RequestCount("/vantorix/api/captcha/check") == 1; }));
    Json::Value body;
    for (const auto& r : service.Records())
      if (r.request.path == "/vantorix/api/captcha/check") {
        ASSERT_TRUE(Json::Reader().parse(r.request.body, body));
      }
    // ECB uses no random start value, so the same text and key give the same result and the two
    // can be compared directly.
    EXPECT_EQ(body["pointJson"].asString(), EncryptEcbBase64("{\"x\":111.0,\"y\":5.0}", key));
    verify->Close();
    driver.RunPending();
  });
  // A key of another length, or none: the text itself.
  EXPECT_EQ(HumanVerifyForm::EncryptPoint("{\"x\":1.0,\"y\":5.0}", ""), "{\"x\":1.0,\"y\":5.0}");
  EXPECT_EQ(HumanVerifyForm::EncryptPoint("{\"x\":1.0,\"y\":5.0}", "short"), "{\"x\":1.0,\"y\":5.0}");
  // Server texts: UTF-8, else GBK ("验证" is D1E9 D6A4 there).
  EXPECT_EQ(HumanVerifyForm::decodeServerText("\xE9\xAA\x8C\xE8\xAF\x81"), L"验证");
  // D1 opens a two-byte UTF-8 sequence, but E9 is no continuation byte, so these bytes are not
  // valid UTF-8 and the GBK reading applies.
  EXPECT_EQ(HumanVerifyForm::decodeServerText("\xD1\xE9\xD6\xA4"), L"验证");
  EXPECT_EQ(HumanVerifyForm::decodeServerText(""), L"");
}

TEST_F(SignInTest, ClosingTheCaptchaAnyWayReleasesTheSendButtonAndDeletesItsPictures) {
  driver.Run([&] {
    LoginForm* form = driver.Open<LoginForm>();
    ASSERT_NE(form, nullptr);
    driver.Type(driver.Find(form, "rich_phone"), "13800000000");
    auto* send = driver.FindAs<ui::Button>(form, "btn_send");
    // Both rounds use the same form, so the second can start only if the first has released the
    // button.
    for (bool byButton : {true, false}) {
      driver.Click(send);
      auto forms = ui::TestDriver::FindWindows(L"HumanVerifyForm");
      ASSERT_EQ(forms.size(), 1u);
      // Waits until the puzzle is shown, because before that its picture files may not all be in
      // the cache directory.
      ASSERT_TRUE(PumpUntil([&] { return driver.FindAs<ui::Slider>(forms[0], "slider_verify")->IsEnabled(); }));
      size_t pictures = 0;
      std::string cache = wideToUtf8(AppConfig::getInstance().getCacheDir());
      for (const auto& e : std::filesystem::directory_iterator(cache))
        if (e.path().filename().string().rfind("captcha_", 0) == 0) ++pictures;
      EXPECT_EQ(pictures, 2u);
      if (byButton) driver.Click(driver.Find(forms[0], "closebtn"));
      else forms[0]->Close();  // as the window manager does
      // Gives the closing captcha the chance to report back to the sign-in form and remove its
      // files before either is checked.
      driver.RunPending();
      EXPECT_EQ(driver.Text(send), "发送验证码");
      EXPECT_TRUE(send->IsEnabled());
      pictures = 0;
      for (const auto& e : std::filesystem::directory_iterator(cache))
        if (e.path().filename().string().rfind("captcha_", 0) == 0) ++pictures;
      EXPECT_EQ(pictures, 0u);
    }
  });
  // Closing the captcha must not count as passing it, so no code was requested in either round.
  EXPECT_EQ(service.RequestCount("/vantorix/api/sms/smsSend"), 0u);
}

}  // namespace
