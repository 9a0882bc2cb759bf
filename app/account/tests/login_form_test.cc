/*
 * Checks the sign-in window headlessly: that its skin holds the named controls, and what closing
 * it ends before and after a sign-in. The quit mark and the browser manager are shared by the
 * whole process, so the fixture resets both around each test, and it replaces the manager's quit
 * action with one that records the exit code. Each test works inside driver.Run().
 */
#include "app/account/login_form.h"

#include <gtest/gtest.h>

#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/test_driver.h"
#include "platform/kit/ui/win_api.h"
#include "platform/web/cef_manager.h"

namespace {

// A registered window standing in for any other form that is open.
class OtherForm : public nim_comp::WindowEx {
 public:
  std::wstring GetSkinFolder() override { return L"vexa"; }
  // The skin is borrowed, as the tests need only an open window here and not its contents.
  std::wstring GetSkinFile() override { return L"login_form.xml"; }
  std::wstring GetWindowClassName() const override { return L"OtherForm"; }
  std::wstring GetWindowId() const override { return L"1"; }
};

class LoginFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::ResetQuitForTesting();
    nim_comp::CefManager::GetInstance()->ResetForTesting();
    nim_comp::CefManager::GetInstance()->SetQuitAction([this](int code) { cefQuitCode = code; });
    ASSERT_TRUE(driver.Startup(ui::Utf8ToWide(VX_SOURCE_DIR "/resources/")));
  }
  void TearDown() override {
    nim_comp::CefManager::GetInstance()->ResetForTesting();
    ui::ResetQuitForTesting();
  }
  ui::TestDriver driver;
  // Tells a quit action that never ran (-1) from one that ran with exit code 0.
  int cefQuitCode = -1;
};

TEST_F(LoginFormTest, SkinHoldsTheSignInControls) {
  driver.Run([&] {
    LoginForm* form = driver.Open<LoginForm>();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->GetText(), L"Vantorix");
    EXPECT_EQ(form->GetIcon(), 108u);
    for (const char* name : {"tabbox_type", "rich_phone", "rich_code", "rich_password", "btn_send", "chk_show",
                             "chk_auto", "chk_agreement", "btn_agreement", "btn_privacy", "btn_login", "btn_code",
                             "btn_password", "btn_list"}) {
      EXPECT_NE(driver.Find(form, name), nullptr) << name;
    }
    form->DestroyWindow();
  });
}

TEST_F(LoginFormTest, ClosingBeforeASignInEndsTheProgram) {
  driver.Run([&] {
    LoginForm* form = driver.Open<LoginForm>();
    ASSERT_NE(form, nullptr);
    OtherForm* other = driver.Open<OtherForm>();
    ASSERT_NE(other, nullptr);
    // Two windows are open but the manager counts one, since the sign-in window is not registered
    // there. The later fall to 0 therefore shows that the other form was closed too.
    ASSERT_EQ(nim_comp::WindowsManager::GetInstance()->GetWindowCount(), 1);
    driver.Click(driver.Find(form, "closebtn"));
    driver.RunPending();
    EXPECT_TRUE(ui::IsQuitPosted());
    EXPECT_EQ(ui::GetQuitExitCode(), 0);
    EXPECT_EQ(nim_comp::WindowsManager::GetInstance()->GetWindowCount(), 0);
    EXPECT_EQ(cefQuitCode, 0);
    EXPECT_EQ(ui::FindWindow(L"LoginForm", L""), nullptr);
  });
}

// After a sign-in the window closes itself and nothing else ends.
class SignedInForm : public LoginForm {
 public:
  // Sets the state directly, so the test needs no service to sign in to.
  SignedInForm() { quitOnClose_ = false; }
};

TEST_F(LoginFormTest, ClosingAfterASignInEndsNothing) {
  driver.Run([&] {
    SignedInForm* form = driver.Open<SignedInForm>();
    ASSERT_NE(form, nullptr);
    form->Close(1);
    driver.RunPending();
    EXPECT_FALSE(ui::IsQuitPosted());
    // Still the starting value, so the browser manager was not told to quit.
    EXPECT_EQ(cefQuitCode, -1);
    EXPECT_EQ(ui::FindWindow(L"LoginForm", L""), nullptr);
  });
}

}  // namespace
