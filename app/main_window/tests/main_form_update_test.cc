// The update check against the loopback service: what each version reply
// leads to, at start-up and when the user asks; and the phone app's
// download link as a QR picture in the cache folder.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/backend/analytics_reporter.h"
#include "app/core/app_config.h"
#include "app/core/text_util.h"
#include "app/main_window/tests/main_window_fixture.h"
#include "app/ui/window_class_names.h"
#include "platform/win/process.h"

namespace main_window_test {
namespace {

using vxtest::FakeService;

constexpr char kPcPath[] = "/vantorix/api/pcVersion/pcCheckForceUpdateInfo";
constexpr char kAppPath[] = "/vantorix/api/appVersion/checkUpdateInfo";
// The running version's code. The replies below are offsets from it, and the query expected in the
// first test spells out the same number, so the two must change together.
constexpr int kLocal = 100300018;

class UpdateCheckTest : public MainWindowTest {
 protected:
  // The cache folder outlives a test, so it is emptied here: a picture left behind would be found
  // by the next test as already made. A failed removal lands in ec and is ignored.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(CacheDir(), ec);
    MainWindowTest::TearDown();
  }

  static std::string CacheDir() { return wideToUtf8(AppConfig::getInstance().getCacheDir()); }

  // Runs until the replies of requests made so far have been handled.
  void Settle(const char* path, size_t count) {
    // The service counts a request when it arrives, which is before the program has handled the
    // reply. So the six HTTP threads are drained next, and then whatever they handed to the
    // window's thread is run. In another order the caller could look too early.
    EXPECT_TRUE(PumpUntil([&] { return service.RequestCount(path) >= count; }));
    for (int thread : {kThreadHttp1, kThreadHttp2, kThreadHttp3, kThreadHttp4, kThreadHttp5, kThreadHttp6})
      EXPECT_TRUE(DrainThread(thread));
    driver.RunPending();
  }

  // What the window shows after a check: "box <text> <title>", "upgrade" or "".
  std::string Outcome() {
    std::string out;
    // Everything found is joined into one string and closed, so an unexpected second window fails
    // the comparison and the next case starts with none open.
    for (ui::Window* box : MessageBoxes()) {
      out += "box " + driver.Text(driver.Find(box, "content")) + " " + driver.Text(driver.Find(box, "title"));
      box->Close();
    }
    for (ui::Window* upgrade : ui::TestDriver::FindWindows(window_class::kUpgradeForm)) {
      out += "upgrade";
      upgrade->Close();
    }
    driver.RunPending();
    return out;
  }

  static std::vector<std::string> CacheFiles() {
    std::vector<std::string> names;
    // With ec given, a missing folder yields an empty list instead of an exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(CacheDir(), ec))
      names.push_back(entry.path().filename().string());
    return names;
  }
};

TEST_F(UpdateCheckTest, EachVersionReplyLeadsToItsOutcome) {
  struct Case {
    const char* name;
    vxtest::HttpReply reply;
    bool manual;
    const char* outcome;
  };
  // Both flags are overwritten in the demo reply, so a case depends on its own arguments and not
  // on the demo defaults.
  auto version = [&](int code, bool force, bool renew) {
    Json::Value data = service.DemoPcVersion(code);
    data["forceUpdate"] = force;
    data["isRenew"] = renew;
    return FakeService::Ok(data);
  };
  const std::string upToDate = "box 当前已是最新版本 提示";
  // The version is what counts first: kLocal with both flags set is still up to date, and kLocal +
  // 1 without a flag shows nothing even when asked. Asking by hand brings the up-to-date box; a
  // refusal shows at start as well.
  const Case cases[] = {
      {"same, asked", version(kLocal, false, false), true, upToDate.c_str()},
      {"same, at start", version(kLocal, false, false), false, ""},
      {"same with flags, asked", version(kLocal, true, true), true, upToDate.c_str()},
      {"older, asked", version(kLocal - 1, false, false), true, upToDate.c_str()},
      {"newer, no flag, asked", version(kLocal + 1, false, false), true, ""},
      {"newer, renew", version(kLocal + 1, false, true), false, "upgrade"},
      {"newer, forced, asked", version(kLocal + 1, true, false), true, "upgrade"},
      {"no data, asked", FakeService::Ok(), true, upToDate.c_str()},
      {"no data, at start", FakeService::Ok(), false, ""},
      {"refused, at start", FakeService::Reply(500, "服务繁忙"), false, "box 服务繁忙 系统提示"},
      {"refused, asked", FakeService::Reply(500, "服务繁忙"), true, "box 服务繁忙 系统提示"},
  };
  Run([&] {
    MainForm* form = OpenMainForm();
    // ASSERT leaves only this lambda, which is enough to keep a null form from being used.
    ASSERT_NE(form, nullptr);
    // The check at start-up found the running version: nothing to show.
    Settle(kPcPath, 1);
    EXPECT_EQ(Outcome(), "");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      service.SetReply(kPcPath, c.reply);
      // Requests add up over the cases. The start-up check was the first, so the first case waits
      // for a count of 2.
      const size_t before = service.RequestCount(kPcPath);
      form->reqCheckForceUpdate(c.manual);
      Settle(kPcPath, before + 1);
      EXPECT_EQ(Outcome(), c.outcome);
    }
    // The request names the channel and the running version.
    std::string query;
    // Each match overwrites the one before, leaving the query of the last check.
    for (const auto& request : service.Requests())
      if (request.path == kPcPath) query = request.query;
    EXPECT_EQ(query, "channelName=pc&versionCode=100300018");
    form->Close();
  });
}

TEST_F(UpdateCheckTest, TheCheckButtonReportsAndAsksAndAnOfferedVersionOpensModal) {
  std::vector<std::string> events;
  // Set before the window opens, so the comparison below also proves that opening it and changing
  // the tab report nothing.
  AnalyticsReporter::setRecordingHook(
      [&](const std::string& id, const AnalyticsReporter::Params&) { events.push_back(id); });
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    Settle(kPcPath, 1);
    form->tabbox_main->SelectItem(4);
    form->ProcessLayout();
    Json::Value data = service.DemoPcVersion(kLocal + 10);
    data["isRenew"] = true;
    // Replaced only after the start-up check has settled; otherwise that check would already offer
    // the upgrade, before the click.
    service.SetReply(kPcPath, FakeService::Ok(data));
    driver.Click(driver.Find(form, "btn_check_update"));
    Settle(kPcPath, 2);
    EXPECT_EQ(events, std::vector<std::string>{"PC_CLICK_SETTINGS_VERSION_CHECK_UPDATE"});
    const auto upgrades = ui::TestDriver::FindWindows(window_class::kUpgradeForm);
    ASSERT_EQ(upgrades.size(), 1u);
    // Modal means two things here: the main window is the parent, and it takes no input until the
    // upgrade window has closed.
    EXPECT_EQ(ui::GetParent(upgrades[0]->GetHWND()), form->GetHWND());
    EXPECT_FALSE(ui::IsWindowEnabled(form->GetHWND()));
    upgrades[0]->Close();
    driver.RunPending();
    EXPECT_TRUE(ui::IsWindowEnabled(form->GetHWND()));
    form->Close();
  });
  // The hook refers to the local events, so it has to go before this function returns; TearDown
  // would clear it too late.
  AnalyticsReporter::setRecordingHook(nullptr);
}

TEST_F(UpdateCheckTest, TheDownloadLinkBecomesAQrPictureOncePerDigest) {
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    ui::Control* qr = driver.Find(form, "ctrl_download_qr");
    // The avatar leads to the settings page and asks for the link.
    driver.Click(driver.Find(form, "btnbox_avatar"));
    Settle(kAppPath, 1);
    // The file is named by the bare digest, without an extension.
    const std::string path = CacheDir() + FakeService::kDemoAppMd5;
    ASSERT_TRUE(std::filesystem::is_regular_file(path));
    EXPECT_EQ(qr->GetBkImage(), utf8ToWide(path));
    // A separate program reads the picture back. It prints the bare text and a line break, hence
    // the "\n" in the comparison.
    const auto decoded = win::RunProcess({"/usr/bin/zbarimg", "--raw", "-q", path}, 30000);
    EXPECT_EQ(decoded.output, service.Url(FakeService::kAppDownloadPath) + "\n");

    // The picture of a digest is made once: a later visit reads the cache.
    { std::ofstream(path, std::ios::trunc) << "cached"; }
    // Cleared so that the path found afterwards must have been set by the second visit. The file's
    // text "cached" would be gone if the picture had been drawn again.
    qr->SetBkImage(L"");
    driver.Click(driver.Find(form, "btnbox_avatar"));
    Settle(kAppPath, 2);
    EXPECT_EQ(qr->GetBkImage(), utf8ToWide(path));
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "cached");

    // A digest that is not 32 hex digits names no file.
    const auto before = CacheFiles();
    // Near misses: a step out of the folder, 31 digits, 33 characters with such a step, and 32
    // characters ending in a "z".
    for (const char* md5 : {"../x", "3f2b9c4e8a1d7f6065b4c3d2e1f0a9b", "../3f2b9c4e8a1d7f6065b4c3d2e1f0a9",
                            "3f2b9c4e8a1d7f6065b4c3d2e1f0a9bz", ""}) {
      SCOPED_TRACE(md5);
      Json::Value data = service.DemoAppVersion();
      data["md5"] = md5;
      service.SetReply(kAppPath, FakeService::Ok(data));
      // A marker: it stays only if the reply leaves the shown picture alone.
      qr->SetBkImage(L"kept.png");
      const size_t asked = service.RequestCount(kAppPath);
      form->reqCheckUpdateInfo();
      Settle(kAppPath, asked + 1);
      EXPECT_EQ(qr->GetBkImage(), L"kept.png");
      EXPECT_EQ(CacheFiles(), before);
    }
    // For a cache folder "/d/cache/" the first parent_path only drops the final slash and the
    // second gives "/d", so this looks for "/d/x", where "../x" would have landed.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(CacheDir()).parent_path().parent_path() / "x"));
    form->Close();
  });
}

}  // namespace
}  // namespace main_window_test
