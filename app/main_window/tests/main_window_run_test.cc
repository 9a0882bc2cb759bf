// The real program on virtual screens of its own against the loopback
// service: sign-in opens the main window, which fits the screen, asks for
// the object-storage token with the signed-in session, and ends the program
// through its close choice; a page the desktop cannot open is told in a box
// whose copy button puts the address on the clipboard.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "testing/fake_service/fake_service.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/sign_in_steps.h"
#include "testing/program_runner/skin_points.h"

namespace {

using namespace std::chrono_literals;
using vxtest::FakeService;
using vxtest::ProgramRunner;

const std::string kRoot = VX_SOURCE_DIR "/resources/";

TEST(MainWindowRun, SignInOpensTheFittedMainWindowAndItsExitChoiceEndsTheProgram) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  FakeService service;
  ASSERT_TRUE(service.Start());

  // 1920 x 1080 at 100 %: centred at the skin's size.
  vxtest::OwnDisplay wide;
  ASSERT_TRUE(wide.Start(1920, 1080));
  ProgramRunner first(VX_PROGRAM_PATH);
  {
    vxtest::UseDisplay use(wide.name());
    first.SetEnv("VANTORIX_API_URL", service.BaseUrl());
    first.SetEnv("VANTORIX_CA_FILE", service.ca_file());
    ASSERT_TRUE(first.Start());
    unsigned long login = first.WaitForWindow("LoginForm", 30s);
    ASSERT_NE(login, 0u) << first.Output();
    ASSERT_TRUE(vxtest::SignInWithPassword(first, login, kRoot, FakeService::kDemoMobile, FakeService::kDemoPassword,
                                           true));
    unsigned long main = first.WaitForWindow("MainForm", 30s);
    ASSERT_NE(main, 0u) << first.ReadLog();
    EXPECT_EQ(first.Title(main), "Vantorix");
    int width = 0, height = 0, x = 0, y = 0;
    ASSERT_TRUE(first.Size(main, &width, &height));
    ASSERT_TRUE(first.Position(main, &x, &y));
    EXPECT_EQ(width, 1540);
    EXPECT_EQ(height, 900);
    EXPECT_EQ(x, (1920 - 1540) / 2);
    EXPECT_EQ(y, (1080 - 900) / 2);

    ASSERT_TRUE(service.WaitForRequests(1, 20s, "/vantorix/api/padManage/getStsToken")) << first.ReadLog();
    for (const auto& record : service.Records()) {
      if (record.request.path != "/vantorix/api/padManage/getStsToken") continue;
      EXPECT_EQ(record.rejected, "");
      EXPECT_EQ(record.request.query, "supplierType=5");
      EXPECT_EQ(service.SessionUser(record.request.Header("token")), FakeService::kDemoUserId);
    }

    // The close button asks; "退出程序" ends the program.
    ASSERT_TRUE(vxtest::ExitThroughCloseBox(first, main, kRoot)) << first.ReadLog();
    ASSERT_TRUE(first.WaitForExit(20s)) << first.ReadLog();
    EXPECT_EQ(first.ExitCode(), 0);
  }

  // 1280 x 1024: the window fills the work area (the whole screen without a
  // desktop's panels). Automatic sign-in was ticked.
  vxtest::OwnDisplay small;
  ASSERT_TRUE(small.Start(1280, 1024));
  ProgramRunner second(VX_PROGRAM_PATH);
  {
    vxtest::UseDisplay use(small.name());
    second.ShareFoldersWith(first);
    second.SetEnv("VANTORIX_API_URL", service.BaseUrl());
    second.SetEnv("VANTORIX_CA_FILE", service.ca_file());
    ASSERT_TRUE(second.Start());
    unsigned long main = second.WaitForWindow("MainForm", 30s);
    ASSERT_NE(main, 0u) << second.ReadLog();
    int width = 0, height = 0, x = -1, y = -1;
    ASSERT_TRUE(second.Size(main, &width, &height));
    ASSERT_TRUE(second.Position(main, &x, &y));
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 1024);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    ASSERT_TRUE(second.CloseWindow(main));
    ASSERT_TRUE(second.WaitForExit(20s)) << second.Output();
    EXPECT_EQ(second.ExitCode(), 0);
  }
}

// The service's pages in the real program: the purchase option loads its
// page into the purchase view, whose page gets the user's token.
// A sign-in answered under status 200 as a success that opens no session:
// no user id, no token, no envelope at all. Each time the sign-in window
// stays, with one message box; the service's proper answer then signs in.
TEST(MainWindowRun, ASignInSuccessWithoutAUserIdOrTokenKeepsTheSignInWindowWithOneBox) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  const std::string loginPath = "/vantorix/api/user/login";
  FakeService service;
  ASSERT_TRUE(service.Start());
  int loginX = 0, loginY = 0;
  ASSERT_TRUE(vxtest::ControlCentre(kRoot, "vexa/login_form.xml", "btn_login", &loginX, &loginY));
  ProgramRunner run(VX_PROGRAM_PATH);
  run.SetEnv("VANTORIX_API_URL", service.BaseUrl());
  run.SetEnv("VANTORIX_CA_FILE", service.ca_file());
  ASSERT_TRUE(run.Start());
  const unsigned long login = run.WaitForWindow("LoginForm", 30s);
  ASSERT_NE(login, 0u) << run.Output();

  const char* replies[] = {
      R"({"code":200,"msg":"success","data":{"token":"t-1","mobilePhone":"13800000000"}})",
      R"({"code":200,"msg":"success","data":{"userId":10001,"mobilePhone":"13800000000"}})",
      R"({"code":200,"msg":"success","data":{"userId":10001,"token":""}})",
      R"({"code":200,"msg":"success","data":null})",
      R"({"msg":"success"})",
  };
  size_t refused = 0;
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    service.SetReply(loginPath, vxtest::HttpReply(200, reply));
    const size_t sent = service.RequestCount(loginPath);
    // The inputs stay after a refusal: later tries only click 登录.
    if (sent == 0) {
      ASSERT_TRUE(vxtest::SignInWithPassword(run, login, kRoot, FakeService::kDemoMobile, FakeService::kDemoPassword,
                                             false));
    } else {
      ASSERT_TRUE(run.Click(login, loginX, loginY));
    }
    ASSERT_TRUE(service.WaitForRequests(sent + 1, 20s, loginPath)) << run.ReadLog();
    const unsigned long box = run.WaitForWindow("MsgBox", 20s);
    ASSERT_NE(box, 0u) << run.ReadLog();
    ++refused;
    EXPECT_EQ(vxtest::MostMsgBoxesDuring(run, 2s), 1u);
    EXPECT_EQ(run.CountWindows("LoginForm"), 1u);
    EXPECT_EQ(run.CountWindows("MainForm"), 0u);
    EXPECT_EQ(vxtest::CountIn(run.ReadLog(), "LoginForm::OnLoginError code=-2"), refused) << run.ReadLog();
    ASSERT_TRUE(vxtest::ClickMsgBoxButton(run, box, kRoot, "btn_yes"));
    ASSERT_TRUE(run.WaitForWindowGone("MsgBox", 20s));
  }

  service.ClearReply(loginPath);
  ASSERT_TRUE(run.Click(login, loginX, loginY));
  const unsigned long main = run.WaitForWindow("MainForm", 30s);
  ASSERT_NE(main, 0u) << run.ReadLog();
  ASSERT_TRUE(vxtest::ExitThroughCloseBox(run, main, kRoot)) << run.ReadLog();
  ASSERT_TRUE(run.WaitForExit(20s)) << run.ReadLog();
  EXPECT_EQ(run.ExitCode(), 0);
}

TEST(MainWindowRun, PurchaseOptionShowsTheServicePageWithTheToken) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  FakeService service;
  ASSERT_TRUE(service.Start());
  int addX = 0, addY = 0;
  ASSERT_TRUE(vxtest::ControlCentre(kRoot, "vexa/main_form.xml", "btn_add", &addX, &addY));
  // The report of a page's token request, null until it came.
  auto tokenReport = [&](const std::string& page) {
    for (const Json::Value& report : service.PageReports()) {
      if (report["page"].asString() == page && report["function"].asString() == "getToken") return report;
    }
    return Json::Value();
  };
  // Clicks until the page reported (the start-up's busy cover may take the
  // first clicks), at most 40 s.
  auto clickUntilReported = [&](ProgramRunner& run, unsigned long window, int x, int y, const std::string& page) {
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (tokenReport(page).isNull() && std::chrono::steady_clock::now() < deadline) {
      if (!run.Click(window, x, y)) return false;
      service.WaitForRequests(service.RequestCount(FakeService::kPageReportPath) + 1, 3s, FakeService::kPageReportPath);
    }
    return !tokenReport(page).isNull();
  };

  vxtest::OwnDisplay wide;
  ASSERT_TRUE(wide.Start(1920, 1080));
  ProgramRunner run(VX_PROGRAM_PATH);
  vxtest::UseDisplay use(wide.name());
  run.SetEnv("VANTORIX_API_URL", service.BaseUrl());
  run.SetEnv("VANTORIX_H5_URL", service.BaseUrl());
  run.SetEnv("VANTORIX_CA_FILE", service.ca_file());
  run.SetEnv("VANTORIX_ANALYTICS_URL", service.Url(FakeService::kAnalyticsPath));
  ASSERT_TRUE(run.Start());
  unsigned long main =
      vxtest::SignInToMainWindow(run, kRoot, FakeService::kDemoMobile, FakeService::kDemoPassword, false);
  ASSERT_NE(main, 0u) << run.ReadLog();

  ASSERT_TRUE(clickUntilReported(run, main, addX, addY, "goods/index")) << run.ReadLog();
  Json::Value purchase = tokenReport("goods/index");
  EXPECT_EQ(purchase["ok"], Json::Value(true));
  Json::Value record;
  std::istringstream text(purchase["result"].asString());
  Json::CharReaderBuilder builder;
  std::string errors;
  ASSERT_TRUE(Json::parseFromStream(builder, text, &record, &errors)) << purchase["result"].asString();
  EXPECT_EQ(record["userId"].asInt64(), FakeService::kDemoUserId);
  EXPECT_EQ(service.SessionUser(record["token"].asString()), FakeService::kDemoUserId);
  EXPECT_EQ(record["terminalType"].asString(), "win");
  bool purchaseAddress = false;
  for (const auto& r : service.Requests()) {
    if (r.path == FakeService::kNavigationPagePath && r.query == "parameterUrl=goods/index&tab=1&parameter=")
      purchaseAddress = true;
  }
  EXPECT_TRUE(purchaseAddress);

  ASSERT_TRUE(vxtest::ExitThroughCloseBox(run, main, kRoot)) << run.ReadLog();
  ASSERT_TRUE(run.WaitForExit(20s)) << run.ReadLog();
  EXPECT_EQ(run.ExitCode(), 0);
}

// The offer the service pushes at start-up in the real program: its popup
// shows the service's picture over the main window, which it keeps
// disabled until its close button closes it.
TEST(MainWindowRun, TheServicesOfferOpensOverTheMainWindowUntilClosed) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  FakeService service;
  ASSERT_TRUE(service.Start());
  Json::Value offer(Json::objectValue);
  offer["name"] = "限时优惠";
  offer["popImgUrl"] = service.Url("/files/offer.png");
  offer["floatBtnImgUrl"] = service.Url("/files/green.png");
  offer["activityCode"] = "BIG-1";
  Json::Value popups(Json::arrayValue);
  popups.append(offer);
  service.SetReply("/vantorix/api/vpopDialog/getUserVpopDialog", FakeService::Ok(popups));
  vxtest::SkinRect picture;
  // The picture fills its button box (the layout without the program's
  // controls knows the box, not the picture control).
  ASSERT_TRUE(vxtest::ControlRect(kRoot, "vexa/activity_form.xml", "btnbox_image", &picture));
  int closeX = 0, closeY = 0;
  ASSERT_TRUE(vxtest::ControlCentre(kRoot, "vexa/activity_form.xml", "btn_close", &closeX, &closeY));

  vxtest::OwnDisplay wide;
  ASSERT_TRUE(wide.Start(1920, 1080));
  ProgramRunner run(VX_PROGRAM_PATH);
  vxtest::UseDisplay use(wide.name());
  run.SetEnv("VANTORIX_API_URL", service.BaseUrl());
  run.SetEnv("VANTORIX_CA_FILE", service.ca_file());
  ASSERT_TRUE(run.Start());
  unsigned long main =
      vxtest::SignInToMainWindow(run, kRoot, FakeService::kDemoMobile, FakeService::kDemoPassword, false);
  ASSERT_NE(main, 0u) << run.ReadLog();
  unsigned long popup = run.WaitForWindow("ActivityForm", 30s);
  ASSERT_NE(popup, 0u) << run.ReadLog();
  EXPECT_EQ(run.WaitForWindow("NoticeForm", 1s), 0u);

  // The picture: blue fading to white from the left, 0x2F red at its left
  // edge (the placeholder behind it is light grey).
  ASSERT_TRUE(service.WaitForRequests(1, 20s, "/files/offer.png")) << run.ReadLog();
  const int px = picture.left + 4;
  const int py = (picture.top + picture.bottom) / 2;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  uint32_t pixel = run.Pixel(popup, px, py);
  while (!((pixel >> 16 & 0xFF) < 0x50 && (pixel & 0xFF) > 0xF0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    pixel = run.Pixel(popup, px, py);
  }
  EXPECT_LT(pixel >> 16 & 0xFF, 0x50u) << std::hex << pixel;
  EXPECT_GT(pixel & 0xFF, 0xF0u) << std::hex << pixel;

  ASSERT_TRUE(run.Click(popup, closeX, closeY));
  ASSERT_TRUE(run.WaitForWindowGone("ActivityForm", 20s)) << run.ReadLog();
  // The main window takes the mouse again: its close choice ends the program.
  ASSERT_TRUE(vxtest::ExitThroughCloseBox(run, main, kRoot)) << run.ReadLog();
  ASSERT_TRUE(run.WaitForExit(20s)) << run.ReadLog();
  EXPECT_EQ(run.ExitCode(), 0);
}

// A page the desktop cannot open (xdg-open finds no browser and says so),
// here the user agreement of the sign-in window: one box tells the user to
// open the address by hand, and its copy button, the first of its buttons
// row, puts exactly the address on the clipboard.
TEST(MainWindowRun, TheBoxOfAPageTheDesktopCannotOpenCopiesItsAddress) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  FakeService service;
  ASSERT_TRUE(service.Start());
  int linkX = 0, linkY = 0;
  ASSERT_TRUE(vxtest::ControlCentre(kRoot, "vexa/login_form.xml", "btn_agreement", &linkX, &linkY));
  const std::string address = service.BaseUrl() + "/tos/user.html";

  vxtest::OwnDisplay wide;
  ASSERT_TRUE(wide.Start(1920, 1080));
  ProgramRunner run(VX_PROGRAM_PATH);
  vxtest::UseDisplay use(wide.name());
  run.SetEnv("VANTORIX_API_URL", service.BaseUrl());
  run.SetEnv("VANTORIX_H5_URL", service.BaseUrl());
  run.SetEnv("VANTORIX_CA_FILE", service.ca_file());
  // The only browser xdg-open may try is one that is not there.
  run.SetEnv("BROWSER", "vantorix-test-no-such-browser");
  ASSERT_TRUE(run.Start());
  const unsigned long login = run.WaitForWindow("LoginForm", 30s);
  ASSERT_NE(login, 0u) << run.Output();
  unsigned long box = 0;
  for (int attempt = 0; attempt < 5 && box == 0; ++attempt) {
    ASSERT_TRUE(run.Click(login, linkX, linkY));
    box = run.WaitForWindow("MsgBox", 10s);
  }
  ASSERT_NE(box, 0u) << run.ReadLog();
  EXPECT_EQ(run.CountWindows("MsgBox"), 1u);
  // Something else on the clipboard first.
  ASSERT_TRUE(run.CopyWithXclip("before the copy"));
  // The copy button: 88 x 32, the first of the buttons row, which keeps 20
  // from the box's left and 23 from its bottom.
  int w = 0, h = 0;
  ASSERT_TRUE(run.Size(box, &w, &h));
  ASSERT_TRUE(run.Click(box, 20 + 44, h - 23 - 16));
  auto clipboard = [] {
    std::string text;
    if (FILE* out = popen("xclip -o -selection clipboard 2>/dev/null", "r")) {
      char chunk[512];
      for (size_t n; (n = fread(chunk, 1, sizeof chunk, out)) > 0;) text.append(chunk, n);
      pclose(out);
    }
    return text;
  };
  EXPECT_TRUE(vxtest::WaitUntil([&] { return clipboard() == address; }, 10s))
      << "the clipboard holds \"" << clipboard() << "\"\n" << run.ReadLog();
  // The box stays for its own answer.
  EXPECT_EQ(run.CountWindows("MsgBox"), 1u);

  ASSERT_TRUE(run.CloseWindow(box));
  ASSERT_TRUE(run.WaitForWindowGone("MsgBox", 20s));
  ASSERT_TRUE(run.CloseWindow(login));
  ASSERT_TRUE(run.WaitForExit(20s)) << run.ReadLog();
  EXPECT_EQ(run.ExitCode(), 0);
}

}  // namespace
