// The page bridge's two functions and the web window on the headless kit:
// who gets the token and in what form, which addresses are opened, the
// window's size, title and its bridge after a load end.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/core/tests/test_home.h"
#include "app/core/user_manager.h"
#include "app/ui/page_bridge.h"
#include "app/ui/tests/recording_opener.h"
#include "app/ui/tests/ui_test_env.h"
#include "app/ui/web_view_form.h"
#include "app/ui/window_class_names.h"
#include "platform/kit/ui/test_driver.h"
#include "platform/web/cef_control.h"
#include "platform/win/process.h"

namespace {

// The port is not a default one, so the cases below can vary scheme, host and port one at a time
// and each must count as another origin. SetUp configures it as the service, and the tests pass it
// as the calling page's origin.
constexpr char kService[] = "https://h5.vexa.test:8443";
constexpr char kSuccess[] = "{ \"message\": \"Success.\" }";
// Ends in a newline, unlike kSuccess; the answers are compared byte for byte, so both forms must
// stay as they are.
constexpr char kNoUser[] = "{\"code\":-1,\"msg\":\"用户信息不存在\"}\n";

// Signs a user in (or out, with id 0) for the length of a test.
class SignedIn {
 public:
  // The destructor resets to id 0 and no token rather than to the earlier values, so two of these
  // must not be nested.
  SignedIn(int64_t userId, const std::string& token) { Set(userId, token); }
  ~SignedIn() { Set(0, ""); }

 private:
  // Id and token are written under one lock, so code that takes the same lock never reads one
  // user's id with another's token.
  static void Set(int64_t userId, const std::string& token) {
    auto& users = UserManager::getInstance();
    auto lock = users.lock();
    users.getUserInfo().userId = userId;
    users.getUserInfo().token = token;
  }
};

class PageBridgeTest : public ::testing::Test {
 protected:
  // The last argument 1 replaces a value already in the environment; TearDown removes the variable
  // and does not bring that value back.
  void SetUp() override { setenv("VANTORIX_H5_URL", kService, 1); }
  void TearDown() override { unsetenv("VANTORIX_H5_URL"); }
};

TEST_F(PageBridgeTest, TheTokenGoesOnlyToServicePagesOfASignedInUser) {
  // The whole text is compared, so the keys' alphabetical order, the unquoted numbers and the
  // final newline are all part of what is expected.
  const std::string record7 =
      "{\"channel\":\"pc\",\"clientType\":\"pc\",\"pcVersion\":100300018,\"supplierType\":0,"
      "\"terminalType\":\"win\",\"token\":\"t-1\",\"userId\":7}\n";
  struct Case {
    const char* origin;
    // 64 bits wide, as one case needs it: 8589934593 is 2^33 + 1, and cut to 32 bits it would come
    // back as 1.
    int64_t userId;
    const char* token;
    // Handed to getToken and expected back in the record letter for letter, unlike the origin,
    // whose case does not matter.
    const char* terminalType;
    bool ok;
    std::string text;
  } cases[] = {
      {kService, 7, "t-1", "win", true, record7},
      // Scheme and host compare without regard to case.
      {"HTTPS://H5.Vexa.Test:8443", 7, "t-1", "win", true, record7},
      // The cloud-space view says "Win".
      {kService, 7, "t-1", "Win",  true,
       "{\"channel\":\"pc\",\"clientType\":\"pc\",\"pcVersion\":100300018,\"supplierType\":0,"
       "\"terminalType\":\"Win\",\"token\":\"t-1\",\"userId\":7}\n"},
      // Ids beyond 32 bits stay whole.
      {kService, 8589934593LL, "t-2", "win", true,
       "{\"channel\":\"pc\",\"clientType\":\"pc\",\"pcVersion\":100300018,\"supplierType\":0,"
       "\"terminalType\":\"win\",\"token\":\"t-2\",\"userId\":8589934593}\n"},
      // Another origin: host, port or scheme differ, or no origin at all.
      {"https://evil.test:8443", 7, "t-1", "win", false, kNoUser},
      {"https://h5.vexa.test", 7, "t-1", "win", false, kNoUser},
      {"https://h5.vexa.test:8444", 7, "t-1", "win", false, kNoUser},
      {"http://h5.vexa.test:8443", 7, "t-1", "win", false, kNoUser},
      {"https://h5.vexa.test.evil.test:8443", 7, "t-1", "win", false, kNoUser},
      {"", 7, "t-1", "win", false, kNoUser},
      // Nobody signed in: no id, a negative id, or no token.
      {kService, 0, "t-1", "win", false, kNoUser},
      {kService, -5, "t-1", "win", false, kNoUser},
      {kService, 7, "", "win", false, kNoUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " user " + std::to_string(c.userId) + " token " + c.token);
    // Lives for one pass of the loop, so each case starts from a signed-out state and must sign in
    // before it asks.
    SignedIn user(c.userId, c.token);
    // The page's argument is well-formed but has no effect: the expected text is the same record
    // whatever it holds.
    page_bridge::Answer a = page_bridge::getToken(c.origin, "{\"ignored\":true}", c.terminalType);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.text, c.text);
  }
}

// A port goes only where it is the default of its own scheme: 443 is dropped from https but kept
// on http. Path, query and fragment are cut and the host is lowered. An address without a host
// gives an empty origin, which getToken refuses.
TEST_F(PageBridgeTest, OriginsDropTheDefaultPorts) {
  struct Case {
    const char* address;
    const char* origin;
  } cases[] = {
      {"https://Web.Vexa.Test:443/pc-web/x?y#z", "https://web.vexa.test"},
      {"http://127.0.0.1:80", "http://127.0.0.1"},
      {"http://web.vexa.test:443/", "http://web.vexa.test:443"},
      {"https://web.vexa.test:8443", "https://web.vexa.test:8443"},
      {"about:blank", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(page_bridge::originOf(c.address), c.origin) << c.address;

  // A service configured with its default port written out still knows its
  // pages, whose addresses never carry it.
  setenv("VANTORIX_H5_URL", "https://h5.vexa.test:443/", 1);
  // With a user signed in, the origin alone decides the two answers below.
  SignedIn user(7, "t-1");
  EXPECT_TRUE(page_bridge::getToken("https://h5.vexa.test", "", "win").ok);
  // 8443 is foreign here, although it is kService's port, because the variable was replaced above:
  // dropping the default port does not make other ports match.
  EXPECT_FALSE(page_bridge::getToken("https://h5.vexa.test:8443", "", "win").ok);
}

using uitest::RecordingOpener;

// The answer cannot show whether an address was opened, as every call from a service page reports
// success. What was opened is therefore read from the opener's record. Nobody is signed in here;
// openUrl goes by the origin alone.
TEST_F(PageBridgeTest, OpenUrlOpensOnlyWebAddressesForServicePages) {
  // Must exist before the first openUrl call, since its constructor installs the recording script,
  // and must outlive the last read, since its destructor deletes the record.
  RecordingOpener opener;
  const char* arguments[] = {
      "{\"url\":\"https://example.test/a\"}",
      "{\"url\":\"file:///etc/passwd\"}",
      "{\"url\":\"javascript:alert(1)\"}",
      "{\"url\":\"/usr/bin/xterm\"}",
      "{\"url\":\"https://example.test/has blank\"}",
      "{\"url\":5}",
      "{}",
      "null",
      "[\"https://example.test/in-a-list\"]",
      "\"https://example.test/a-text\"",
      "not json",
      "",
      // Last: its arrival says every earlier call has had its chance.
      "{\"url\":\"http://example.test/end\"}",
  };
  // Pages of another origin are refused before anything is read.
  for (const char* origin : {"https://evil.test", "http://h5.vexa.test:8443", ""}) {
    SCOPED_TRACE(origin);
    // The address itself could be opened, so only the origin can cause the refusal; the full
    // comparison at the end also shows that it was not.
    page_bridge::Answer a = page_bridge::openUrl(origin, "{\"url\":\"https://example.test/foreign\"}");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "{\"code\":-1}\n");
  }
  for (const char* argument : arguments) {
    SCOPED_TRACE(argument);
    page_bridge::Answer a = page_bridge::openUrl(kService, argument);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, kSuccess);
  }
  ASSERT_TRUE(opener.WaitFor("http://example.test/end"));
  // A second wait is needed because the last call's handler may note its address before the first
  // call's does.
  ASSERT_TRUE(opener.WaitFor("https://example.test/a"));
  // Each address once; the handlers run side by side, in any order.
  std::vector<std::string> opened;
  std::istringstream lines(opener.Opened());
  for (std::string line; std::getline(lines, line);) opened.push_back(line);
  // Gives the unordered arrivals one fixed order: "http:" sorts before "https:" because the colon
  // (58) is below the letter s (115).
  std::sort(opened.begin(), opened.end());
  // Comparing the whole list also catches an address opened twice or one that should have been
  // refused.
  EXPECT_EQ(opened, (std::vector<std::string>{"http://example.test/end", "https://example.test/a"}));
}

// Given to Startup as the maker of custom controls; without it the form would have no browser
// control for these tests to reach.
ui::Control* MakeControl(const std::wstring& cls) {
  return cls == L"CefControl" ? new nim_comp::CefNativeControl() : nullptr;
}

// A plain window that owns the web window.
class Owner : public ui::Window {
 public:
  Owner() {
    Create(nullptr, L"Owner", WS_OVERLAPPEDWINDOW, 0, false, ui::UiRect(0, 0, 1600, 1000));
    AttachDialog(new ui::VBox());
    ShowWindow(true, true);
  }
  // The window deletes itself with its final message, so it must be made with new and ended
  // through DestroyWindow, not delete.
  void OnFinalMessage(HWND) override { delete this; }
};

TEST_F(PageBridgeTest, WebWindowSizeFollowsTheScaleWithItsShadowAndShowsTheTitle) {
  // The skin's shadow margins are 6 pixels a side at 100 %.
  struct Case {
    int scale;
    int width;   // without the shadow
    int height;
    int shadow;  // each side
  } cases[] = {
      {100, 800, 600, 6},
      {150, 1200, 900, 9},
  };
  // The scale is fixed at Startup, so each case needs a driver of its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    ui::TestDriver driver;
    ASSERT_TRUE(driver.Startup(uitest::ResourceRoot(), MakeControl, c.scale));
    driver.Run([&] {
      Owner* owner = new Owner();
      const std::string url = std::string(kService) + "/pc-web/navigationPage?parameterUrl=message/";
      // The same 800 x 600 is passed at both scales: Open takes the size at 100 % and scales it
      // itself.
      WebViewForm* form = WebViewForm::Open(owner->GetHWND(), url, L"消息中心", 800, 600);
      // A failed ASSERT leaves only this lambda, so the loop still goes on to the next scale.
      ASSERT_NE(form, nullptr);
      driver.RunPending();
      ui::UiRect rc = form->GetWindowRect();
      // At 150 % this is 1200 + 2 * 9 = 1218, and the height 900 + 18 = 918.
      EXPECT_EQ(rc.GetWidth(), c.width + 2 * c.shadow);
      EXPECT_EQ(rc.GetHeight(), c.height + 2 * c.shadow);
      // With false the shadow is left out, which gives the plain scaled size.
      EXPECT_EQ(form->GetWindowRect(false).GetWidth(), c.width);
      EXPECT_EQ(form->GetWindowRect(false).GetHeight(), c.height);
      EXPECT_EQ(driver.Text(driver.Find(form, "label_window_title")), "消息中心");
      EXPECT_EQ(form->GetText(), L"消息中心");
      EXPECT_EQ(form->GetIcon(), 108u);
      EXPECT_EQ(form->GetWindowClassName(), window_class::kWebViewForm);
      EXPECT_EQ(form->GetStyle(), 0xCE0000u);
      EXPECT_FALSE(form->IsLayeredWindow());
      ASSERT_NE(form->browser(), nullptr);
      EXPECT_EQ(form->browser()->GetURL(), url);
      // Modal to its owner until it closes.
      EXPECT_FALSE(owner->IsWindowEnabled());
      driver.Click(driver.Find(form, "closebtn"));
      driver.RunPending();
      // Looked up by class name, because the form pointer must not be used once the window has
      // closed.
      EXPECT_TRUE(ui::TestDriver::FindWindows(window_class::kWebViewForm).empty());
      EXPECT_TRUE(owner->IsWindowEnabled());
      owner->DestroyWindow();
    });
  }
}

TEST_F(PageBridgeTest, WebWindowAnswersThroughTheBridgeAfterEveryLoadEnd) {
  ui::TestDriver driver;
  ASSERT_TRUE(driver.Startup(uitest::ResourceRoot(), MakeControl, 100));
  SignedIn user(7, "t-1");
  // Declared outside Run, so the script and its record are still there for the checks after the
  // loop ends.
  RecordingOpener opener;
  driver.Run([&] {
    WebViewForm* form = WebViewForm::Open(nullptr, std::string(kService) + "/pc-web/x", L"优惠券", 984, 661);
    ASSERT_NE(form, nullptr);
    nim_comp::CefControlBase* browser = form->browser();
    std::vector<std::pair<bool, std::string>> answers;
    auto record = [&](bool ok, const std::string& text) { answers.emplace_back(ok, text); };

    // Nothing is registered before the page's load has ended.
    EXPECT_FALSE(browser->CallCppFuncForTesting(L"getToken", "", record, kService));
    // Drops whatever the unregistered call may have reported, so that the count and the indexes
    // below cover registered calls only.
    answers.clear();

    browser->LoadEndForTesting(200);
    EXPECT_TRUE(browser->CallCppFuncForTesting(L"getToken", "", record, kService));
    // True here means only that the function was found; the bridge's refusal arrives through the
    // callback as answers[1].
    EXPECT_TRUE(browser->CallCppFuncForTesting(L"getToken", "", record, "https://evil.test"));
    EXPECT_TRUE(browser->CallCppFuncForTesting(L"openUrl", "{\"url\":\"https://example.test/b\"}", record,
                                               kService));
    EXPECT_TRUE(browser->CallCppFuncForTesting(L"openUrl", "{\"url\":\"https://example.test/evil\"}", record,
                                               "https://evil.test"));
    // A failed load ends too, and registers again.
    browser->LoadEndForTesting(0);
    EXPECT_TRUE(browser->CallCppFuncForTesting(L"getToken", "", record, kService));
    // Fatal, since the indexes below rely on it. No pending work is run between the calls and this
    // check, so each callback must have come during its own call.
    ASSERT_EQ(answers.size(), 5u);
    const std::string record7 =
        "{\"channel\":\"pc\",\"clientType\":\"pc\",\"pcVersion\":100300018,\"supplierType\":0,"
        "\"terminalType\":\"win\",\"token\":\"t-1\",\"userId\":7}\n";
    EXPECT_EQ(answers[0], std::make_pair(true, record7));
    EXPECT_EQ(answers[1], std::make_pair(false, std::string(kNoUser)));
    EXPECT_EQ(answers[2], std::make_pair(true, std::string(kSuccess)));
    EXPECT_EQ(answers[3], std::make_pair(false, std::string("{\"code\":-1}\n")));
    EXPECT_EQ(answers[4], std::make_pair(true, record7));
    form->DestroyWindow();
  });
  // The handler is a separate process, so its note may arrive after the call has already answered
  // with success.
  EXPECT_TRUE(opener.WaitFor("https://example.test/b"));
  EXPECT_EQ(opener.Opened(), "https://example.test/b\n");
}

}  // namespace
