// The real program against the loopback service when the service answers
// as it does in the field: refusals and session expiry under 4xx statuses
// with their own envelope, a framework's JSON error page on sign-in, a
// gateway answering every start-up request with an HTML error page, a
// forced update without "md5", an update package at an address that refuses
// the connection, and an account with 20,000 phones.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "testing/fake_service/fake_service.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/sign_in_steps.h"
#include "testing/program_runner/skin_points.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vxtest::FakeService;
using vxtest::HttpReply;
using vxtest::CountIn;
using vxtest::ProgramRunner;
using vxtest::WaitUntil;

const std::string kRoot = VX_SOURCE_DIR "/resources/";
constexpr auto kLong = 60s;
constexpr char kListPath[] = "/vantorix/api/userEquipment/list";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A loopback port on which nothing listens.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class ServiceRepliesRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    ASSERT_TRUE(service_.Start());
    ASSERT_TRUE(display_.Start(1920, 1080));
    use_ = std::make_unique<vxtest::UseDisplay>(display_.name());
    run_ = std::make_unique<ProgramRunner>(VX_PROGRAM_PATH);
    run_->SetEnv("VANTORIX_API_URL", service_.BaseUrl());
    run_->SetEnv("VANTORIX_CA_FILE", service_.ca_file());
    run_->SetEnv("SDL_AUDIODRIVER", "dummy");
  }
  void TearDown() override {
    if (!run_) return;
    // Whatever happened, nothing started here outlives the test.
    for (pid_t pid : run_->Copies()) kill(pid, SIGKILL);
    if (run_->Running()) {
      run_->Signal(SIGTERM);
      if (!run_->WaitForExit(kLong)) run_->Signal(SIGKILL);
    }
  }
  unsigned long SignIn() {
    return vxtest::SignInToMainWindow(*run_, kRoot, FakeService::kDemoMobile, FakeService::kDemoPassword, false, kLong);
  }
  // Starts the program, signs in on its sign-in window and waits for a
  // message box.
  void SignInUntilABox() {
    ASSERT_TRUE(run_->Start());
    const unsigned long login = run_->WaitForWindow("LoginForm", kLong);
    ASSERT_NE(login, 0u) << run_->ReadLog();
    ASSERT_TRUE(vxtest::SignInWithPassword(*run_, login, kRoot, FakeService::kDemoMobile, FakeService::kDemoPassword,
                                           false));
    ASSERT_NE(run_->WaitForWindow("MsgBox", kLong), 0u) << run_->ReadLog();
  }
  // Starts the program, signs in and starts the download of the update
  // window the version check opens.
  void StartTheUpdate() {
    ASSERT_TRUE(run_->Start());
    ASSERT_NE(SignIn(), 0u) << run_->ReadLog();
    const unsigned long window = run_->WaitForWindow("UpgradeForm", kLong);
    ASSERT_NE(window, 0u) << run_->ReadLog();
    int x = 0, y = 0;
    ASSERT_TRUE(vxtest::ControlCentre(kRoot, "vexa/upgrade_form.xml", "btn_download", &x, &y));
    // Clicked until the download starts (the window lays out first).
    ASSERT_TRUE(WaitUntil(
        [&] {
          run_->Click(window, x, y);
          return WaitUntil([&] { return Has(run_->ReadLog(), "UpgradeForm: downloading"); }, 1s);
        },
        kLong))
        << run_->ReadLog();
  }
  void Quit() {
    ASSERT_TRUE(run_->Signal(SIGTERM));
    ASSERT_TRUE(run_->WaitForExit(kLong)) << run_->ReadLog();
    EXPECT_EQ(run_->ExitCode(), 0) << "signal " << run_->TermSignal();
  }

  FakeService service_;
  vxtest::OwnDisplay display_;
  std::unique_ptr<vxtest::UseDisplay> use_;
  std::unique_ptr<ProgramRunner> run_;
};

// The service ends the session and says so with a 401 and its envelope:
// the session-expired box, and after it the sign-in window of a new copy.
TEST_F(ServiceRepliesRun, ASessionExpiryUnder401OnThePhoneListReturnsToSignIn) {
  service_.SetReply(kListPath, HttpReply(401, R"({"code":2017,"msg":"token失效"})"));
  run_->FollowCopies(true);
  ASSERT_TRUE(run_->Start());
  const unsigned long main = SignIn();
  ASSERT_NE(main, 0u) << run_->ReadLog();
  ASSERT_TRUE(service_.WaitForRequests(1, kLong, kListPath));
  const unsigned long box = run_->WaitForWindow("MsgBox", kLong);
  ASSERT_NE(box, 0u) << run_->ReadLog();
  EXPECT_FALSE(Has(run_->ReadLog(), "reqPadInfoAllList failed")) << run_->ReadLog();
  ASSERT_TRUE(vxtest::ClickMsgBoxButton(*run_, box, kRoot, "btn_yes"));
  // The first copy ends, a new one opens at the sign-in window.
  ASSERT_TRUE(run_->WaitForExit(kLong)) << run_->ReadLog();
  ASSERT_NE(run_->WaitForWindow("LoginForm", kLong), 0u) << run_->ReadLog();
  ASSERT_FALSE(run_->Copies().empty());
  EXPECT_TRUE(Has(run_->ReadLog(), "MainForm::restartProcess")) << run_->ReadLog();
}

// A refused sign-in under a 400 status: the service's own message, not the
// format error.
TEST_F(ServiceRepliesRun, ARefusalUnder400OnSignInShowsItsOwnMessage) {
  service_.SetReply("/vantorix/api/user/login", HttpReply(400, R"({"code":40001,"msg":"验证码错误"})"));
  ASSERT_NO_FATAL_FAILURE(SignInUntilABox());
  const std::string log = run_->ReadLog();
  EXPECT_TRUE(Has(log, "LoginForm::OnLoginError code=40001")) << log;
  EXPECT_TRUE(Has(log, "msg=验证码错误")) << log;
  EXPECT_FALSE(Has(log, "code=-2")) << log;
  EXPECT_EQ(run_->CountWindows("MainForm"), 0u);
  Quit();
}

// The service's web framework fails the sign-in and answers with its own
// error page, a 500 whose JSON has no "code": no one is signed in; the
// sign-in window stays and says the reply could not be read.
TEST_F(ServiceRepliesRun, AFrameworkErrorPageOnSignInStaysOnTheSignInWindowWithABox) {
  service_.SetReply("/vantorix/api/user/login",
                    FakeService::FrameworkError(500, "Internal Server Error", "/vantorix/api/user/login"));
  ASSERT_NO_FATAL_FAILURE(SignInUntilABox());
  const std::string log = run_->ReadLog();
  EXPECT_TRUE(Has(log, "LoginForm::OnLoginError code=-2")) << log;
  EXPECT_EQ(run_->CountWindows("MainForm"), 0u);
  EXPECT_EQ(run_->CountWindows("LoginForm"), 1u);
  EXPECT_EQ(service_.RequestCount(kListPath), 0u);
  Quit();
}

// A gateway in front of the service answers every request the main window
// sends at start with its HTML error page: each fails with the same format
// error, and the window shows it once, also after the next list refresh.
TEST_F(ServiceRepliesRun, StartUpRoutesAnsweringAnHtml502LeaveOneBox) {
  const HttpReply page(502,
                       "<html><head><title>502 Bad Gateway</title></head><body><center><h1>502 Bad "
                       "Gateway</h1></center></body></html>\n",
                       "text/html");
  const char* startUp[] = {"/vantorix/api/user/getUserInfo",
                           "/vantorix/api/configure/getCommonConfig",
                           "/vantorix/api/padManage/getStsToken",
                           "/vantorix/api/configure/getSystemConfig",
                           "/vantorix/api/oss/getOssInfo",
                           "/vantorix/api/oss/getsts",
                           "/vantorix/api/pcVersion/pcCheckForceUpdateInfo",
                           "/vantorix/api/vpopDialog/getUserVpopDialog",
                           kListPath,
                           "/vantorix/api/cvmStatusConfig/list"};
  for (const char* path : startUp) service_.SetReply(path, page);
  ASSERT_TRUE(run_->Start());
  const unsigned long main = SignIn();
  ASSERT_NE(main, 0u) << run_->ReadLog();
  // Start-up, then the 30 s refresh of the list.
  ASSERT_TRUE(service_.WaitForRequests(2, 90s, kListPath)) << run_->ReadLog();
  const auto second = Clock::now();
  size_t mostBoxes = 0;
  while (Clock::now() - second < 5s) {
    mostBoxes = std::max(mostBoxes, run_->CountWindows("MsgBox"));
    std::this_thread::sleep_for(100ms);
  }
  const std::string log = run_->ReadLog();
  // Every start-up request failed with the format error.
  for (const char* path : startUp) EXPECT_GE(service_.RequestCount(path), 1u) << path;
  EXPECT_GE(CountIn(log, "ShowMsgBox: the same notice is open already"), 10u) << log;
  EXPECT_EQ(mostBoxes, 1u) << log;
  EXPECT_EQ(run_->CountWindows("MsgBox"), 1u);
  Quit();
}

// A forced update whose package address refuses the connection: the update
// window says why as soon as the download is started, not when its
// 31-second watchdog gives up.
TEST_F(ServiceRepliesRun, AForcedUpdateFromARefusedAddressSaysWhyAtOnce) {
  Json::Value update(Json::objectValue);
  update["versionCode"] = 999999999;
  update["versionName"] = "9.9.9";
  update["forceUpdate"] = true;
  update["updateContent"] = "必须更新";
  update["downloadUrl"] = "https://127.0.0.1:" + std::to_string(ClosedPort()) + "/files/update/vantorix.deb";
  update["md5"] = FakeService::UpdatePackageMd5();
  service_.SetReply("/vantorix/api/pcVersion/pcCheckForceUpdateInfo", FakeService::Ok(update));
  ASSERT_NO_FATAL_FAILURE(StartTheUpdate());
  const auto started = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return Has(run_->ReadLog(), "UpgradeForm: download failed"); }, 40s))
      << run_->ReadLog();
  EXPECT_LT(Clock::now() - started, 15s) << "under half of the watchdog's 31 s";
  const std::string log = run_->ReadLog();
  EXPECT_TRUE(Has(log, "UpgradeForm: download failed -1 网络好像出问题了，请重试")) << log;
  EXPECT_FALSE(Has(log, "no progress for")) << log;
  Quit();
}

// A forced update as the service describes it with the record's own keys
// and no "md5": the package comes over the verified connection, its size is
// checked against versionSize, the launcher gets it and the program ends.
TEST_F(ServiceRepliesRun, AForcedUpdateWithoutMd5DownloadsAndRunsTheLauncher) {
  char dir[] = "/tmp/vx-launcher-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string record = std::string(dir) + "/record";
  const std::string launcher = std::string(dir) + "/launcher";
  {
    std::ofstream script(launcher);
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" > " << record << ".part\nwc -c < \"$1\" >> " << record
           << ".part\nmv " << record << ".part " << record << "\n";
  }
  ASSERT_EQ(chmod(launcher.c_str(), 0755), 0);
  Json::Value update = service_.DemoPcVersion(999999999);
  update.removeMember("md5");
  update["forceUpdate"] = true;
  service_.SetReply("/vantorix/api/pcVersion/pcCheckForceUpdateInfo", FakeService::Ok(update));
  run_->SetEnv("VANTORIX_UPDATE_LAUNCHER", launcher);
  ASSERT_NO_FATAL_FAILURE(StartTheUpdate());
  ASSERT_TRUE(run_->WaitForExit(kLong)) << run_->ReadLog();
  EXPECT_EQ(run_->ExitCode(), 0) << "signal " << run_->TermSignal();
  std::ifstream in(record);
  std::string path, size;
  ASSERT_TRUE(std::getline(in, path)) << run_->ReadLog();
  std::getline(in, size);
  EXPECT_NE(path.find("/vantorix-update-999999999.deb"), std::string::npos) << path;
  EXPECT_EQ(size, std::to_string(FakeService::kUpdatePackageSize));
  EXPECT_EQ(service_.RequestCount(std::string(FakeService::kUpdatePath) + "vantorix.deb"), 1u);
  std::filesystem::remove_all(dir);
}

// A forced update whose installer program is not on the machine: after the
// download the window names the missing program, and the way out stays.
TEST_F(ServiceRepliesRun, AForcedUpdateWithoutItsInstallerNamesTheMissingProgram) {
  const std::string missing = run_->home() + "/no-such-folder/pkexec";
  Json::Value update = service_.DemoPcVersion(999999999);
  update["forceUpdate"] = true;
  service_.SetReply("/vantorix/api/pcVersion/pcCheckForceUpdateInfo", FakeService::Ok(update));
  run_->SetEnv("VANTORIX_UPDATE_LAUNCHER", missing);
  ASSERT_NO_FATAL_FAILURE(StartTheUpdate());
  ASSERT_TRUE(WaitUntil([&] { return Has(run_->ReadLog(), "UpgradeForm: the installer could not be started"); }, kLong))
      << run_->ReadLog();
  const std::string log = run_->ReadLog();
  EXPECT_TRUE(Has(log, "UpgradeForm: the installer could not be started: 找不到安装程序：" + missing + "，请安装后重试"))
      << log;
  EXPECT_FALSE(Has(log, "错误码：-1")) << log;
  EXPECT_EQ(run_->CountWindows("UpgradeForm"), 1u);
  Quit();
}

// A forced update with long notes (13 lines, one of 300 characters) from a
// refused address, read off the screen: the reason is drawn in its colour
// between the notes and the buttons at once, and a scroll bar beside the
// notes moves down as the wheel turns over them.
TEST_F(ServiceRepliesRun, LongUpdateNotesScrollUnderABarAndTheRefusalStaysInView) {
  std::string notes;
  for (int i = 1; i <= 13; ++i) {
    notes += std::to_string(i) + ". " + (i == 7 ? std::string(300, 'w') : std::string("修复了若干问题"));
    if (i < 13) notes += "\n";
  }
  Json::Value update(Json::objectValue);
  update["versionCode"] = 999999999;
  update["versionName"] = "9.9.9";
  update["forceUpdate"] = true;
  update["updateContent"] = notes;
  update["versionSize"] = 262144;
  update["downloadUrl"] = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/files/update/vantorix.deb";
  service_.SetReply("/vantorix/api/pcVersion/pcCheckForceUpdateInfo", FakeService::Ok(update));
  ASSERT_TRUE(run_->Start());
  ASSERT_NE(SignIn(), 0u) << run_->ReadLog();
  const unsigned long window = run_->WaitForWindow("UpgradeForm", kLong);
  ASSERT_NE(window, 0u) << run_->ReadLog();
  int width = 0, height = 0;
  ASSERT_TRUE(run_->Size(window, &width, &height));
  // The skin's colours: the reason's text and the scroll bar's thumb.
  auto reddish = [](uint32_t p) { return (p >> 16) > 0xB0 && ((p >> 8) & 0xFF) < 0x70 && (p & 0xFF) < 0x70; };
  constexpr uint32_t kThumb = 0xB4BCC8;
  int redTop = 0, redBottom = 0, thumbTop = -1, redCount = 0;
  auto read = [&] {
    const std::vector<uint32_t> px = run_->Pixels(window, 0, 0, width, height);
    if (px.size() != static_cast<size_t>(width) * height) return false;
    redCount = 0;
    redTop = height;
    redBottom = -1;
    thumbTop = -1;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const uint32_t p = px[static_cast<size_t>(y) * width + x];
        if (reddish(p)) {
          ++redCount;
          redTop = std::min(redTop, y);
          redBottom = std::max(redBottom, y);
        }
        if (p == kThumb && x >= width * 3 / 4 && thumbTop < 0) thumbTop = y;
      }
    }
    return redCount > 30 && thumbTop >= 0;
  };
  ASSERT_TRUE(WaitUntil(read, kLong)) << "reason pixels " << redCount << ", thumb at " << thumbTop << "\n"
                                      << run_->ReadLog();
  // Under the caption (56 pixels), above the buttons' row (76).
  EXPECT_GT(redTop, 56);
  EXPECT_LT(redBottom, height - 76);
  const int firstThumb = thumbTop;
  ASSERT_TRUE(run_->Wheel(window, width / 3, 120, 3));
  EXPECT_TRUE(WaitUntil([&] { return read() && thumbTop > firstThumb; }, kLong))
      << "thumb at " << thumbTop << " first " << firstThumb;
  EXPECT_LT(redBottom, height - 76);
  Quit();
}

// One phone with every field the list carries, filled as the service fills
// them (about 1.5 KB of JSON).
// Its addresses are the loopback service's.
Json::Value FullPhone(const FakeService& service, int i, int64_t userId) {
  const std::string n = std::to_string(i);
  const std::string code = "AC3201" + std::string(10 - std::min<size_t>(10, n.size()), '0') + n;
  Json::Value p(Json::objectValue);
  p["padCode"] = code;
  p["cvmStatus"] = 102;  // not running: no session is made for it
  p["deviceIp"] = "10.12." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250);
  p["padIp"] = "172.16." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250);
  p["screenshotLink"] = service.Url("/files/screenshot.png?pad=" + code +
                                    "&Expires=1767225600&OSSAccessKeyId=LTAI5tFakeKeyId00&Signature=q%2Bx9Zk3vYw8Lr2Tn");
  p["equipmentId"] = 100000 + i;
  p["userId"] = static_cast<Json::Int64>(userId);
  p["status"] = 1;
  p["padName"] = "云手机-工作室-" + n;
  p["bootTime"] = static_cast<Json::Int64>(1767000000000LL + i);
  p["cumulativeUseTime"] = static_cast<Json::Int64>(86400000LL * 37 + i);
  p["fileId"] = 70000 + i % 1000;
  p["lastBackupTime"] = "2026-12-01 03:00:00";
  p["taskId"] = static_cast<Json::Int64>(9000000000LL + i);
  p["taskType"] = 3;
  p["taskStatus"] = 2;
  p["taskContent"] = "定时重启（每天 03:00:00）";
  p["taskResult"] = "执行成功";
  p["maintainContent"] = "机房例行维护，预计 30 分钟";
  p["goodId"] = 51;
  p["goodName"] = "安卓12 高配版 8核8G";
  p["startupTime"] = static_cast<Json::Int64>(1767000000000LL + 2 * i);
  p["startupErrorMsg"] = "";
  p["signExpirationTime"] = "2027-06-30 23:59:59";
  p["signExpirationTimeTamp"] = static_cast<Json::Int64>(1814457599000LL);
  p["supplierType"] = "5";
  p["androidVersionAvatar"] = service.Url("/files/red.png?avatar=android12");
  p["goodMonthName"] = "安卓12 高配版 月卡";
  p["goodConfigName"] = "8核 8G 64G 1080P";
  p["androidVersionAvatar2"] = service.Url("/files/green.png?avatar=android12-2");
  p["androidVersionAvatar3"] = service.Url("/files/green.png?avatar=android12-3");
  p["sort"] = i;
  p["configId"] = 3;
  p["configCode"] = "cfg-a12-8c8g";
  p["androidVersion"] = "12";
  p["authorizedUserId"] = "";
  p["authorizedExpirationTime"] = "";
  p["authorizedExpirationTimeTamp"] = 0;
  p["dcName"] = "华东一区-上海";
  p["monthTransferSwitch"] = true;
  p["changeConfig"] = 1;
  p["createTime"] = "2026-01-05 09:30:00";
  p["waitMaintenance"] = false;
  p["hasScheduledRebootTask"] = true;
  p["authorizeType"] = 1;
  return p;
}

// The list reply of an account whose `phones` phones (FullPhone 0 on) are
// all in its default group.
std::string OneGroupReply(const FakeService& service, int phones) {
  Json::Value pads(Json::arrayValue);
  for (int i = 0; i < phones; ++i) pads.append(FullPhone(service, i, FakeService::kDemoUserId));
  Json::Value group(Json::objectValue);
  group["groupId"] = 1;
  group["groupName"] = "默认分组";
  group["groupPadCount"] = phones;
  group["defaultFlag"] = true;
  group["notEnoughFlag"] = false;
  group["userPads"] = pads;
  Json::Value groups(Json::arrayValue);
  groups.append(group);
  return FakeService::Envelope(200, "success", groups);
}

// An account with 20,000 phones in one list reply of several tens of
// megabytes: the reply is read whole, and the next refresh follows once the
// list is handled.
TEST_F(ServiceRepliesRun, ATwentyThousandPhoneListLoads) {
  constexpr int kPhones = 20000;
  const std::string body = OneGroupReply(service_, kPhones);
  std::printf("list reply %zu bytes\n", body.size());
  ASSERT_GT(body.size(), size_t(20000) * 1400);
  service_.SetReply(kListPath, HttpReply(200, body));

  ASSERT_TRUE(run_->Start());
  ASSERT_NE(SignIn(), 0u) << run_->ReadLog();
  ASSERT_TRUE(service_.WaitForRequests(1, kLong, kListPath));
  // Handled whole: the last phone is in, and the refresh gate opened again
  // for the 30 s refresh.
  EXPECT_TRUE(WaitUntil([&] { return Has(run_->ReadLog(), "reqPadInfoAllList - 20000 phones, 20000 new"); }, 120s));
  EXPECT_TRUE(service_.WaitForRequests(2, 240s, kListPath)) << "no refresh after the first list";
  const std::string log = run_->ReadLog();
  EXPECT_FALSE(Has(log, "reqPadInfoAllList failed"));
  EXPECT_FALSE(Has(log, "JSON 解析失败"));
  EXPECT_EQ(run_->CountWindows("MsgBox"), 0u);
  EXPECT_TRUE(run_->Running());
  EXPECT_TRUE(run_->ForeignLookups().empty());
  // Ending a wall of 20,000 cards is not what this test is about; the
  // program is ended outright.
  run_->Signal(SIGKILL);
  run_->WaitForExit(kLong);
}

}  // namespace

namespace {

// A refresh that changes nothing tells the daily log a few lines, whatever
// the number of phones: a 1,000-phone account refreshing every 30 s.
TEST_F(ServiceRepliesRun, AThousandPhoneAccountLogsAFewLinesARefresh) {
  service_.SetReply(kListPath, HttpReply(200, OneGroupReply(service_, 1000)));

  ASSERT_TRUE(run_->Start());
  ASSERT_NE(SignIn(), 0u) << run_->ReadLog();
  // From the second list request to the third: one whole 30-s period with
  // its refresh and card rebuild, after the first list's cards were made.
  ASSERT_TRUE(service_.WaitForRequests(2, 120s, kListPath)) << run_->ReadLog();
  const std::string before = run_->ReadLog();
  ASSERT_TRUE(service_.WaitForRequests(3, 120s, kListPath)) << run_->ReadLog();
  const std::string after = run_->ReadLog();
  ASSERT_GE(after.size(), before.size());
  const std::string period = after.substr(before.size());
  const auto added = std::count(period.begin(), period.end(), '\n');
  EXPECT_LE(added, 20) << period.substr(0, 4000);
  Quit();
}

}  // namespace
