// The update window against the loopback package downloads, with a
// recording stand-in for the installer and the driver's clock for the
// watchdog and progress times.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/backend/curl_request.h"
#include "app/backend/http_manager.h"
#include "app/backend/tests/backend_test_util.h"
#include "app/core/app_config.h"
#include "app/core/event_bus.h"
#include "app/core/text_util.h"
#include "app/core/thread_ids.h"
#include "app/files/tests/files_test_env.h"
#include "app/files/install_rights.h"
#include "app/files/upgrade_form.h"
#include "app/ui/window_class_names.h"
#include "platform/kit/ui/test_driver.h"
#include "testing/fake_service/fake_service.h"
#include "testing/child_process/child_process.h"

extern char** environ;

namespace {

std::string toUpper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

using vxtest::FakeService;
using vxtest::HttpReply;

constexpr char kTimedOut[] = "下载超时，请检查网络后重试下载";

class UpgradeFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(filestest::StartService(service));
    ASSERT_TRUE(driver.Startup(filestest::ResourceRoot(), filestest::CreateControl));
    exitId = EventBus<>::getInstance().addEvent(EVENT_APP_EXIT, [this] { ++exits; });
    std::error_code ec;
    std::filesystem::remove_all(wideToUtf8(AppConfig::getInstance().getCacheDir()), ec);
  }
  void TearDown() override {
    EventBus<>::getInstance().removeEvent(EVENT_APP_EXIT, exitId);
    UpgradeForm::setClock(nullptr);
    service.ReleaseStalled();
    HttpManager::GetInstance()->resetForTesting();
  }

  VersionInfo Version(const std::string& file, const std::string& md5 = FakeService::UpdatePackageMd5()) {
    VersionInfo v;
    v.versionCode = 100300019;
    v.versionName = "1.3.19";
    v.updateContent = "修复了若干问题";
    v.downloadUrl = service.Url(std::string(FakeService::kUpdatePath) + file);
    v.md5 = md5;
    return v;
  }
  UpgradeForm* Open(const VersionInfo& v) {
    UpgradeForm::setClock([this] { return driver.NowMs(); });
    return driver.Open<UpgradeForm>(v);
  }
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return filestest::WaitUntil(done, [&] { driver.RunPending(); }, timeout);
  }
  static bool Closed() { return ui::TestDriver::FindWindows(window_class::kUpgradeForm).empty(); }
  std::string Content(UpgradeForm* form) { return driver.Text(driver.Find(form, "rich_content")); }
  // Why no download is offered; empty when it is not shown.
  std::string Reason(UpgradeForm* form) {
    ui::Control* reason = driver.Find(form, "rich_reason");
    return driver.Visible(reason) ? driver.Text(reason) : std::string();
  }
  // The reason is drawn whole inside the window, between the notes and the
  // buttons.
  void ExpectReasonInView(UpgradeForm* form) {
    form->ProcessLayout();
    auto* reason = driver.FindAs<ui::RichEdit>(form, "rich_reason");
    ASSERT_NE(reason, nullptr);
    const ui::UiRect rc = reason->GetPos();
    EXPECT_GE(rc.GetHeight(), reason->GetNaturalSize(rc.GetWidth(), 0).cy);
    EXPECT_GE(rc.top, driver.Find(form, "scroll_content")->GetPos().bottom);
    EXPECT_LE(rc.bottom, driver.Find(form, "btn_download")->GetPos().top);
  }
  // The notes and reasons are drawn on lines of their own, and the edit is
  // as high as all of its lines at its width (what the window cannot hold
  // scrolls).
  void ExpectShownWhole(UpgradeForm* form) {
    form->ProcessLayout();
    auto* rich = driver.FindAs<ui::RichEdit>(form, "rich_content");
    auto* scroll = driver.FindAs<ui::ScrollableBox>(form, "scroll_content");
    ASSERT_NE(rich, nullptr);
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(rich->GetTextStyle() & ui::DT_SINGLELINE, 0u);
    const ui::UiRect rc = rich->GetPos();
    EXPECT_GE(rc.GetHeight(), rich->GetNaturalSize(rc.GetWidth(), 0).cy) << Content(form);
    EXPECT_GE(scroll->GetPos().bottom + scroll->GetScrollRange().cy, rc.bottom) << Content(form);
  }
  bool DownloadEnabled(UpgradeForm* form) { return driver.Find(form, "btn_download")->IsEnabled(); }
  // Both download threads have finished what they were given, and thread
  // 0 has run what they posted.
  void Settle() {
    ASSERT_TRUE(backend_test::Drain(kThreadDownload1));
    ASSERT_TRUE(backend_test::Drain(kThreadDownload2));
    driver.RunPending();
  }

  // The whole package reached the installer once, and the program ends.
  void ExpectInstalled(const filestest::LauncherStub& launcher) {
    const std::string path = wideToUtf8(AppConfig::getInstance().getCacheDir()) + "vantorix-update-100300019.deb";
    EXPECT_EQ(launcher.Runs(), std::vector<std::string>{path});
    EXPECT_EQ(exits, 1);
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, FakeService::UpdatePackageBytes(0, FakeService::kUpdatePackageSize));
  }

  FakeService service;
  ui::TestDriver driver;
  int exitId = 0;
  int exits = 0;
};

TEST_F(UpgradeFormTest, InitShowsTheVersionAndHidesCancelForAForcedUpdate) {
  driver.Run([&] {
    for (bool forced : {false, true}) {
      VersionInfo v = Version("vantorix.deb");
      v.forceUpdate = forced;
      UpgradeForm* form = Open(v);
      ASSERT_NE(form, nullptr);
      EXPECT_EQ(driver.Text(driver.Find(form, "label_title")), "检测到有新版本： 1.3.19");
      EXPECT_EQ(Content(form), "修复了若干问题");
      EXPECT_EQ(driver.Visible(driver.Find(form, "btn_cancel")), !forced) << forced;
      EXPECT_TRUE(driver.Visible(driver.Find(form, "btn_download")));
      EXPECT_TRUE(DownloadEnabled(form));
      EXPECT_FALSE(driver.Visible(driver.Find(form, "box_progress")));
      if (!forced) {
        driver.Click(driver.Find(form, "btn_cancel"));
        EXPECT_TRUE(Closed());
      } else {
        form->Close(1);
        driver.RunPending();
      }
      // Closing, forced or not, ends nothing.
      EXPECT_EQ(exits, 0);
      EXPECT_FALSE(ui::IsQuitPosted());
    }
  });
}

// A forced update that cannot proceed says why and lets the user close the
// program: at once with nothing to check the package against, after the
// failure of a download.
TEST_F(UpgradeFormTest, AForcedUpdateThatCannotProceedSaysWhyAndOffersTheWayOut) {
  filestest::LauncherStub launcher(0);
  driver.Run([&] {
    VersionInfo v = Version("vantorix.deb", "");
    v.forceUpdate = true;
    UpgradeForm* form = Open(v);
    ASSERT_NE(form, nullptr);
    EXPECT_FALSE(DownloadEnabled(form));
    EXPECT_EQ(Content(form), "修复了若干问题");
    EXPECT_EQ(Reason(form), "更新信息缺少安装包大小，无法安全下载更新，请稍后重试或联系客服");
    ui::Control* cancel = driver.Find(form, "btn_cancel");
    ASSERT_TRUE(driver.Visible(cancel));
    EXPECT_EQ(driver.Text(cancel), "退出程序");
    driver.Click(cancel);
    EXPECT_TRUE(Closed());
    EXPECT_EQ(exits, 1);

    // A forced download that fails: the same way out next to the retry.
    v = Version("missing.deb");
    v.forceUpdate = true;
    form = Open(v);
    ASSERT_NE(form, nullptr);
    EXPECT_FALSE(driver.Visible(driver.Find(form, "btn_cancel")));
    driver.Click(driver.Find(form, "btn_download"));
    ASSERT_TRUE(Pump([&] { return DownloadEnabled(form); }));
    EXPECT_EQ(Content(form), "下载失败：HTTP 404");
    cancel = driver.Find(form, "btn_cancel");
    ASSERT_TRUE(driver.Visible(cancel));
    EXPECT_EQ(driver.Text(cancel), "退出程序");
    Settle();
    driver.Click(cancel);
    EXPECT_TRUE(Closed());
    EXPECT_EQ(exits, 2);
  });
  EXPECT_TRUE(launcher.Runs().empty());
}

TEST_F(UpgradeFormTest, TheCheckedPackageReachesTheInstallerAndTheProgramExits) {
  filestest::LauncherStub launcher(0);
  driver.Run([&] {
    // The digest matches in either case.
    UpgradeForm* form = Open(Version("vantorix.deb", toUpper(FakeService::UpdatePackageMd5())));
    ASSERT_NE(form, nullptr);
    driver.Click(driver.Find(form, "btn_download"));
    EXPECT_FALSE(DownloadEnabled(form));
    EXPECT_TRUE(driver.Visible(driver.Find(form, "box_progress")));
    ASSERT_TRUE(Pump([] { return Closed(); }));
  });
  ExpectInstalled(launcher);
}

TEST_F(UpgradeFormTest, AnUncheckedOrFailedPackageNeverRuns) {
  filestest::LauncherStub launcher(0);
  struct Case {
    const char* file;
    std::string md5;
    const char* shown;  // rich_content afterwards; null: no download offered
  } cases[] = {
      {"wrong.deb", FakeService::UpdatePackageMd5(), "下载失败：安装包校验失败"},
      {"missing.deb", FakeService::UpdatePackageMd5(), "下载失败：HTTP 404"},
      // A well-formed digest of other bytes.
      {"vantorix.deb", "0123456789ABCDEF0123456789ABCDEF", "下载失败：安装包校验失败"},
      {"vantorix.deb", "", nullptr},
      {"vantorix.deb", FakeService::UpdatePackageMd5().substr(1), nullptr},
      {"vantorix.deb", "z" + FakeService::UpdatePackageMd5().substr(1), nullptr},
  };
  driver.Run([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.file) + " " + c.md5);
      service.ClearRequests();
      UpgradeForm* form = Open(Version(c.file, c.md5));
      ASSERT_NE(form, nullptr);
      driver.Click(driver.Find(form, "btn_download"));
      if (!c.shown) {
        EXPECT_FALSE(DownloadEnabled(form));
        EXPECT_FALSE(driver.Visible(driver.Find(form, "box_progress")));
      } else {
        ASSERT_TRUE(Pump([&] { return DownloadEnabled(form); }));
        EXPECT_EQ(Content(form), c.shown);
        EXPECT_FALSE(driver.Visible(driver.Find(form, "box_progress")));
        // The failure stays: no time-out replaces it later.
        driver.AdvanceTime(60000);
        EXPECT_EQ(Content(form), c.shown);
      }
      Settle();
      EXPECT_FALSE(Closed());
      form->Close(1);
      driver.RunPending();
      EXPECT_EQ(service.RequestCount(std::string(FakeService::kUpdatePath) + c.file), c.shown ? 1u : 0u);
      // Nothing is kept in the cache folder.
      EXPECT_FALSE(std::filesystem::exists(wideToUtf8(UpgradeForm::packagePath(Version(c.file)))));
    }
  });
  EXPECT_TRUE(launcher.Runs().empty());
  EXPECT_EQ(exits, 0);
}

// A reply that gives the record's own keys and no "md5": the package comes
// over the verified connection, is checked against versionSize and runs.
// Forced, the window offers no way around it and needs none.
TEST_F(UpgradeFormTest, AForcedUpdateWithoutMd5DownloadsChecksItsSizeAndRuns) {
  filestest::LauncherStub launcher(0);
  Json::Value data = service.DemoPcVersion(100300019);
  data.removeMember("md5");
  data["forceUpdate"] = true;
  data["updateContent"] = "1. 修复已知问题\n2. 性能优化";
  const VersionInfo v = readVersionInfo(data);
  ASSERT_TRUE(v.md5.empty());
  ASSERT_EQ(v.versionSize, FakeService::kUpdatePackageSize);
  driver.Run([&] {
    UpgradeForm* form = Open(v);
    ASSERT_NE(form, nullptr);
    EXPECT_FALSE(driver.Visible(driver.Find(form, "btn_cancel")));
    ASSERT_TRUE(DownloadEnabled(form));
    // Two lines of the 13-pixel font (17 high each) and the padding of 10
    // above and below.
    EXPECT_EQ(Content(form), "1. 修复已知问题\r2. 性能优化");
    ExpectShownWhole(form);
    EXPECT_EQ(driver.Find(form, "rich_content")->GetPos().GetHeight(), 2 * 17 + 20);
    driver.Click(driver.Find(form, "btn_download"));
    ASSERT_TRUE(Pump([] { return Closed(); }));
  });
  ExpectInstalled(launcher);
}

// A package longer or shorter than the record's versionSize never runs,
// with or without an "md5" (here one of the bytes sent, so only the size is
// wrong); the reason shows whole and a forced update keeps its way out.
TEST_F(UpgradeFormTest, APackageOfAnotherSizeIsRefusedWithItsReasonShownWhole) {
  filestest::LauncherStub launcher(0);
  const int64_t size = FakeService::kUpdatePackageSize;
  struct Case {
    std::string file;
    std::string md5;
  } cases[] = {
      {"vantorix.deb?size=" + std::to_string(size + 1), ""},
      {"vantorix.deb?size=" + std::to_string(size - 1), ""},
      {"chunked.deb?size=" + std::to_string(size + 65536), ""},
      {"vantorix.deb?size=" + std::to_string(size - 1), FakeService::UpdatePackageMd5(size - 1)},
  };
  driver.Run([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.file + " md5 " + c.md5);
      VersionInfo v = Version(c.file, c.md5);
      v.versionSize = static_cast<int>(size);
      v.forceUpdate = true;
      UpgradeForm* form = Open(v);
      ASSERT_NE(form, nullptr);
      ASSERT_TRUE(DownloadEnabled(form));
      driver.Click(driver.Find(form, "btn_download"));
      ASSERT_TRUE(Pump([&] { return DownloadEnabled(form); }));
      EXPECT_EQ(Content(form), "下载失败：安装包大小与更新信息不符");
      ExpectShownWhole(form);
      EXPECT_EQ(driver.Text(driver.Find(form, "btn_cancel")), "退出程序");
      Settle();
      EXPECT_FALSE(std::filesystem::exists(wideToUtf8(UpgradeForm::packagePath(v))));
      form->Close(1);
      driver.RunPending();
    }
  });
  EXPECT_TRUE(launcher.Runs().empty());
  EXPECT_EQ(exits, 0);
}

// A record whose package could not be checked offers no download: its
// reason follows the notes, whole.
TEST_F(UpgradeFormTest, ARecordWhosePackageCannotBeCheckedSaysWhy) {
  struct Case {
    std::string md5;
    int size;
    bool https;
    const char* reason;
  } cases[] = {
      {"", 0, true, "更新信息缺少安装包大小，无法安全下载更新，请稍后重试或联系客服"},
      {"", 262144, false, "更新地址不是安全连接，无法安全下载更新，请稍后重试或联系客服"},
      {FakeService::UpdatePackageMd5().substr(1), 262144, true,
       "更新信息中的安装包校验值无效，无法安全下载更新，请稍后重试或联系客服"},
  };
  driver.Run([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.reason);
      VersionInfo v = Version("vantorix.deb", c.md5);
      v.versionSize = c.size;
      v.updateContent = "1. 修复已知问题\n2. 性能优化";
      if (!c.https) v.downloadUrl = "http://127.0.0.1:9/files/update/vantorix.deb";
      UpgradeForm* form = Open(v);
      ASSERT_NE(form, nullptr);
      EXPECT_FALSE(DownloadEnabled(form));
      // The rich edit keeps its line breaks as carriage returns.
      EXPECT_EQ(Content(form), "1. 修复已知问题\r2. 性能优化");
      EXPECT_EQ(Reason(form), c.reason);
      ExpectShownWhole(form);
      ExpectReasonInView(form);
      form->Close(1);
      driver.RunPending();
    }
  });
  EXPECT_EQ(service.RequestCount(std::string(FakeService::kUpdatePath) + "vantorix.deb"), 0u);
}

// Notes longer than their box (13 lines, one of 300 characters) scroll
// under a scroll bar whose thumb follows the wheel, while the reason of a
// refusal stays in view above the buttons.
TEST_F(UpgradeFormTest, LongNotesScrollWithABarAndTheReasonStaysInView) {
  std::string notes;
  for (int i = 1; i <= 13; ++i) {
    notes += std::to_string(i) + ". ";
    notes += i == 7 ? std::string(300, 'w') : "修复了若干问题";
    if (i < 13) notes += "\n";
  }
  driver.Run([&] {
    VersionInfo v = Version("vantorix.deb", "");
    v.versionSize = 262144;
    v.downloadUrl = "http://127.0.0.1:9/files/update/vantorix.deb";
    v.updateContent = notes;
    v.forceUpdate = true;
    UpgradeForm* form = Open(v);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(Reason(form), "更新地址不是安全连接，无法安全下载更新，请稍后重试或联系客服");
    ExpectShownWhole(form);
    ExpectReasonInView(form);
    auto* scroll = driver.FindAs<ui::ScrollableBox>(form, "scroll_content");
    ui::Control* mark = driver.Find(form, "scroll_mark");
    ASSERT_NE(mark, nullptr);
    EXPECT_GT(scroll->GetScrollRange().cy, 0);
    // The bar stands right of the box, as high as it.
    EXPECT_GE(mark->GetPos().left, scroll->GetPos().right);
    EXPECT_GT(mark->GetPos().GetWidth(), 0);
    EXPECT_EQ(mark->GetPos().top, scroll->GetPos().top);
    EXPECT_EQ(mark->GetPos().bottom, scroll->GetPos().bottom);
    // Scrolled to the end, the box still ends above the reason.
    scroll->EndDown();
    ExpectReasonInView(form);

    // Short notes fit: nothing to scroll; no reason for a good record.
    form->Close(1);
    driver.RunPending();
    form = Open(Version("vantorix.deb"));
    ASSERT_NE(form, nullptr);
    form->ProcessLayout();
    EXPECT_EQ(driver.FindAs<ui::ScrollableBox>(form, "scroll_content")->GetScrollRange().cy, 0);
    EXPECT_EQ(Reason(form), "");
    form->Close(1);
    driver.RunPending();
  });
}

TEST_F(UpgradeFormTest, APackageThatCannotBeWrittenIsAFailure) {
  filestest::LauncherStub launcher(0);
  // A file where the cache folder should be: nothing can be written there.
  std::string cache = wideToUtf8(AppConfig::getInstance().getCacheDir());
  cache.pop_back();
  std::filesystem::create_directories(std::filesystem::path(cache).parent_path());
  std::ofstream(cache) << "not a folder";
  driver.Run([&] {
    UpgradeForm* form = Open(Version("vantorix.deb"));
    ASSERT_NE(form, nullptr);
    driver.Click(driver.Find(form, "btn_download"));
    ASSERT_TRUE(Pump([&] { return DownloadEnabled(form); }));
    EXPECT_EQ(Content(form), "下载失败：写入文件失败");
    form->Close(1);
    driver.RunPending();
  });
  std::filesystem::remove(cache);
  EXPECT_TRUE(launcher.Runs().empty());
}

TEST_F(UpgradeFormTest, OnlyGrowingPercentagesMoveTheBar) {
  // A download that sends nothing: only the steps below report progress.
  service.SetReply("/files/update/hold.deb", HttpReply(200, "").Stall());
  driver.Run([&] {
    UpgradeForm* form = Open(Version("hold.deb"));
    ASSERT_NE(form, nullptr);
    driver.Click(driver.Find(form, "btn_download"));
    auto d = form->currentDownload();
    ASSERT_NE(d, nullptr);
    auto* bar = driver.FindAs<ui::Progress>(form, "progress");
    struct Step {
      int percent;
      int64_t received;
      double bar;
    } steps[] = {{5, 100, 5}, {5, 110, 5}, {4, 120, 5}, {7, 200, 7}};
    for (const Step& s : steps) {
      UpgradeForm::OnDownloadProgress(d, s.percent, s.received);
      driver.RunPending();
      EXPECT_EQ(bar->GetValue(), s.bar) << s.percent;
    }
    form->Close(1);
    driver.RunPending();
  });
}

// A stalled transfer times out on the watchdog's clock: checks every 5 s,
// the first at 31 s or more after the last progress (35 s) gives up.
// Closing the window instead ends the transfer just the same. Either way
// the server sees the connection close, and a release afterwards runs
// nothing.
TEST_F(UpgradeFormTest, AStalledDownloadTimesOutOrClosesAndNothingRunsAfterwards) {
  filestest::LauncherStub launcher(0);
  driver.Run([&] {
    for (bool close : {false, true}) {
      SCOPED_TRACE(close ? "closed" : "timed out");
      const size_t closedBefore = service.DownloadsClosedByPeer();
      UpgradeForm* form = Open(Version("stalled.deb"));
      ASSERT_NE(form, nullptr);
      driver.Click(driver.Find(form, "btn_download"));
      auto d = form->currentDownload();
      auto* bar = driver.FindAs<ui::Progress>(form, "progress");
      // The byte count moves on the transfer's thread; the bar follows once
      // the posted progress has run here.
      ASSERT_TRUE(Pump([&] { return d->received.load() >= FakeService::kUpdatePackageSize / 2 && bar->GetValue() >= 50; }));
      EXPECT_EQ(bar->GetValue(), 50);
      if (close) {
        form->Close(1);
        driver.RunPending();
      } else {
        driver.AdvanceTime(30000);
        EXPECT_NE(Content(form), kTimedOut);
        EXPECT_FALSE(DownloadEnabled(form));
        driver.AdvanceTime(5000);
        EXPECT_EQ(Content(form), kTimedOut);
        EXPECT_TRUE(DownloadEnabled(form));
        EXPECT_FALSE(driver.Visible(driver.Find(form, "box_progress")));
        EXPECT_EQ(bar->GetValue(), 0);
      }
      ASSERT_TRUE(service.WaitForDownloadClosed(closedBefore + 1, std::chrono::seconds(10)));
      service.ReleaseStalled();
      Settle();
      driver.AdvanceTime(60000);
      if (!close) {
        EXPECT_EQ(Content(form), kTimedOut);
        EXPECT_FALSE(Closed());
        form->Close(1);
        driver.RunPending();
      }
    }
  });
  EXPECT_TRUE(launcher.Runs().empty());
  EXPECT_EQ(exits, 0);
  EXPECT_FALSE(std::filesystem::exists(wideToUtf8(UpgradeForm::packagePath(Version("stalled.deb")))));
}

// Data that keeps coming never times out, with or without a length, even
// when the whole download takes far longer than the stall limit.
TEST_F(UpgradeFormTest, AFlowingDownloadNeverTimesOut) {
  filestest::LauncherStub launcher(0);
  driver.Run([&] {
    for (const char* file : {"slow.deb", "slow.deb?chunked=1"}) {
      SCOPED_TRACE(file);
      const int runsBefore = static_cast<int>(launcher.Runs().size());
      UpgradeForm* form = Open(Version(file));
      ASSERT_NE(form, nullptr);
      driver.Click(driver.Find(form, "btn_download"));
      auto d = form->currentDownload();
      int64_t seen = 0;
      int pieces = 0;
      while (!Closed() && pieces < 400) {
        // Each new piece: 25 s of the watchdog's clock pass.
        ASSERT_TRUE(Pump([&] { return Closed() || d->received.load() > seen; }));
        if (Closed()) break;
        seen = d->received.load();
        ++pieces;
        driver.AdvanceTime(25000);
        ASSERT_NE(Content(form), kTimedOut) << "after " << seen << " bytes";
      }
      EXPECT_GE(pieces, 10);
      ASSERT_TRUE(Pump([] { return Closed(); }));
      EXPECT_EQ(static_cast<int>(launcher.Runs().size()), runsBefore + 1);
    }
  });
  EXPECT_EQ(exits, 2);
}

TEST_F(UpgradeFormTest, AnInstallerThatFailsLeavesTheWindowOpen) {
  filestest::LauncherStub launcher(100);  // apt-get's answer when the package cannot be installed
  driver.Run([&] {
    UpgradeForm* form = Open(Version("vantorix.deb"));
    ASSERT_NE(form, nullptr);
    driver.Click(driver.Find(form, "btn_download"));
    ASSERT_TRUE(Pump([&] { return Content(form) == "安装包执行失败，错误码：100"; })) << Content(form);
    EXPECT_EQ(Reason(form), "");
    EXPECT_TRUE(DownloadEnabled(form));
    EXPECT_FALSE(Closed());
    EXPECT_EQ(launcher.Runs().size(), 1u);
    form->Close(1);
    driver.RunPending();
  });
  EXPECT_EQ(exits, 0);
}

// A message bus of the test's own (dbus-daemon with the session bus's
// set-up) standing in for the system bus; `Claim` lets the test's own
// connection take a name on it, which then answers pings.
class StandInBus {
 public:
  explicit StandInBus(const std::string& dir) : socket_(dir + "/bus") {
    // Streams and a process group of its own: the services it starts would
    // otherwise hold ctest's pipe past the test.
    bus_.Start({"/usr/bin/dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork",
                "--address=unix:path=" + socket_});
    filestest::WaitUntil([&] { return std::filesystem::exists(socket_); }, [] {}, std::chrono::seconds(60));
  }
  ~StandInBus() {
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    bus_.Stop();
  }
  std::string address() const { return "unix:path=" + socket_; }
  bool Claim(const char* name) {
    connection_ = g_dbus_connection_new_for_address_sync(
        address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection_) return false;
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 0u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return false;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == 1;  // the primary owner
  }

 private:
  std::string socket_;
  vxtest::ChildProcess bus_;
  GDBusConnection* connection_ = nullptr;
};

// A forced update whose installer gets no rights, as pkexec exits at once
// without a polkit authority (127) or when the user dismisses its dialog
// (126): the notes stay, and the window says in words what is missing,
// where the downloaded package is and how to install it by hand; the
// download can be tried again and the program left.
TEST_F(UpgradeFormTest, AnInstallerWithoutItsRightsSaysWhatIsMissingAndWhereThePackageIs) {
  const std::string dir = std::filesystem::temp_directory_path() / ("vx-rights-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir + "/bare");
  std::filesystem::create_directories(dir + "/polkit");
  StandInBus bare(dir + "/bare");
  StandInBus withAuthority(dir + "/polkit");
  ASSERT_TRUE(withAuthority.Claim("org.freedesktop.PolicyKit1"));
  const std::string package = wideToUtf8(AppConfig::getInstance().getCacheDir()) + "vantorix-update-100300019.deb";
  const std::string byHand = "\n安装包已下载到：" + package + "\n可在终端以管理员身份手动安装：sudo apt-get install " + package;
  struct Case {
    const char* name;
    int exitCode;
    std::string bus;  // the system bus's address
    std::string shown;
  };
  std::vector<Case> cases = {
      {"no system bus", 127, "unix:path=" + dir + "/no-bus",
       "无法取得安装更新所需的管理员权限：系统没有运行 D-Bus 系统总线，无法向 polkit 请求授权。" + byHand},
      {"a bus without polkit", 127, bare.address(),
       "无法取得安装更新所需的管理员权限：系统没有 polkit 授权服务（polkitd）。" + byHand},
      {"polkit without an agent", 127, withAuthority.address(),
       "无法取得安装更新所需的管理员权限：桌面没有运行 polkit 身份验证代理，或当前用户无权安装软件。" + byHand},
      {"the dialog dismissed", 126, withAuthority.address(), "管理员授权窗口已关闭，未取得安装更新所需的权限。" + byHand},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    filestest::LauncherStub launcher(c.exitCode);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", c.bus.c_str(), 1);
    driver.Run([&] {
      VersionInfo v = Version("vantorix.deb");
      v.forceUpdate = true;
      UpgradeForm* form = Open(v);
      ASSERT_NE(form, nullptr);
      driver.Click(driver.Find(form, "btn_download"));
      ASSERT_TRUE(Pump([&] { return !Reason(form).empty(); })) << Content(form);
      // The edit keeps its line breaks as carriage returns.
      std::string shown = Reason(form);
      std::replace(shown.begin(), shown.end(), '\r', '\n');
      EXPECT_EQ(shown, c.shown);
      EXPECT_EQ(Content(form), "修复了若干问题");
      ExpectReasonInView(form);
      EXPECT_TRUE(std::filesystem::exists(package));
      EXPECT_TRUE(DownloadEnabled(form));
      EXPECT_FALSE(driver.Visible(driver.Find(form, "box_progress")));
      EXPECT_TRUE(driver.Visible(driver.Find(form, "btn_cancel")));
      EXPECT_EQ(driver.Text(driver.Find(form, "btn_cancel")), "退出程序");
      EXPECT_EQ(launcher.Runs(), std::vector<std::string>{package});
      // Trying again hides the reason while the download runs.
      driver.Click(driver.Find(form, "btn_download"));
      EXPECT_EQ(Reason(form), "");
      ASSERT_TRUE(Pump([&] { return !Reason(form).empty(); }));
      EXPECT_EQ(launcher.Runs().size(), 2u);
      EXPECT_FALSE(Closed());
      form->Close(1);
      driver.RunPending();
    });
  }
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(exits, 0);
}

// The path of the package and the command of an install by hand, which
// the window's text shows but the mouse cannot select there, go to the
// clipboard from their buttons; the buttons show only with that text.
TEST_F(UpgradeFormTest, ThePackagePathAndTheInstallCommandCanBeCopied) {
  const std::string package = wideToUtf8(AppConfig::getInstance().getCacheDir()) + "vantorix-update-100300019.deb";
  filestest::LauncherStub launcher(126);  // the user dismissed the authentication dialog
  driver.Run([&] {
    UpgradeForm* form = Open(Version("vantorix.deb"));
    ASSERT_NE(form, nullptr);
    ui::Control* copies = driver.Find(form, "box_copy");
    ASSERT_NE(copies, nullptr);
    EXPECT_FALSE(driver.Visible(copies));
    driver.Click(driver.Find(form, "btn_download"));
    ASSERT_TRUE(Pump([&] { return !Reason(form).empty(); })) << Content(form);
    ASSERT_TRUE(driver.Visible(copies));
    form->ProcessLayout();
    EXPECT_LE(copies->GetPos().bottom, driver.Find(form, "btn_download")->GetPos().top);
    driver.Click(driver.Find(form, "btn_copy_path"));
    EXPECT_EQ(wideToUtf8(ui::GetWindowHost()->GetClipboardText()), package);
    driver.Click(driver.Find(form, "btn_copy_command"));
    EXPECT_EQ(wideToUtf8(ui::GetWindowHost()->GetClipboardText()), "sudo apt-get install " + package);
    // Both are in the text the window shows.
    std::string shown = Reason(form);
    std::replace(shown.begin(), shown.end(), '\r', '\n');
    EXPECT_NE(shown.find("\n安装包已下载到：" + package + "\n"), std::string::npos) << shown;
    EXPECT_TRUE(shown.ends_with("sudo apt-get install " + package)) << shown;
    // Trying again hides them with the reason.
    driver.Click(driver.Find(form, "btn_download"));
    EXPECT_FALSE(driver.Visible(copies));
    ASSERT_TRUE(Pump([&] { return !Reason(form).empty(); }));
    form->Close(1);
    driver.RunPending();
  });
}

// The command for an install by hand survives blanks and quotes in the
// package's path.
TEST(InstallRightsTest, ThePackagePathIsOneShellWord) {
  const std::wstring text = install_rights::Describe(install_rights::Missing::kAgent, "/home/a b/it's.deb");
  EXPECT_NE(text.find(L"安装包已下载到：/home/a b/it's.deb\n"), std::wstring::npos);
  EXPECT_TRUE(text.ends_with(L"sudo apt-get install '/home/a b/it'\\''s.deb'")) << wideToUtf8(text);
  EXPECT_EQ(install_rights::Describe(install_rights::Missing::kNone, "/x.deb"), L"");
}

// An installer that cannot be started at all: the window names the program
// instead of giving a code, and the download can be tried again.
TEST_F(UpgradeFormTest, AnInstallerThatCannotStartIsNamed) {
  const std::string dir = std::filesystem::temp_directory_path() / ("vx-no-launcher-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string plain = dir + "/not-executable";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const struct {
    std::string launcher;
    std::string shown;
  } cases[] = {
      {dir + "/missing/pkexec", "找不到安装程序：" + dir + "/missing/pkexec，请安装后重试"},
      {plain, "无法运行安装程序：" + plain},
  };
  for (const auto& c : cases) {
    setenv("VANTORIX_UPDATE_LAUNCHER", c.launcher.c_str(), 1);
    driver.Run([&] {
      UpgradeForm* form = Open(Version("vantorix.deb"));
      ASSERT_NE(form, nullptr);
      driver.Click(driver.Find(form, "btn_download"));
      ASSERT_TRUE(Pump([&] { return Content(form) == c.shown; })) << Content(form);
      EXPECT_TRUE(DownloadEnabled(form));
      EXPECT_FALSE(Closed());
      form->Close(1);
      driver.RunPending();
    });
  }
  unsetenv("VANTORIX_UPDATE_LAUNCHER");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(exits, 0);
}

TEST_F(UpgradeFormTest, ThePackageIsNamedForTheInstallerWhateverTheAddress) {
  // The installer takes a path as a package only when it ends in ".deb".
  struct Case {
    const char* url;
    const char* name;
  } cases[] = {
      {"https://cdn.example.invalid/pkg/vantorix_1.3.19_amd64.deb", "vantorix-update-100300019.deb"},
      {"https://cdn.example.invalid/pkg/setup.DEB?sig=1#x", "vantorix-update-100300019.deb"},
      {"https://cdn.example.invalid/pkg/a.deb?name=../../x.sh", "vantorix-update-100300019.deb"},
      {"https://cdn.example.invalid/pkg/", "vantorix-update-100300019.deb"},
      {"https://cdn.example.invalid", "vantorix-update-100300019.deb"},
      {"https://cdn.example.invalid/..%2F..%2Fx.de-b", "vantorix-update-100300019.deb"},
      {"https://cdn.example.invalid/download?id=7", "vantorix-update-100300019.deb"},
      {"https://cdn.example.invalid/x.exe", "vantorix-update-100300019.deb"},
      {"https://cdn.example.invalid/x.tar.gz", "vantorix-update-100300019.deb"},
      {"", "vantorix-update-100300019.deb"},
  };
  const std::string cache = wideToUtf8(AppConfig::getInstance().getCacheDir());
  for (const Case& c : cases) {
    VersionInfo v;
    v.versionCode = 100300019;
    v.downloadUrl = c.url;
    EXPECT_EQ(wideToUtf8(UpgradeForm::packagePath(v)), cache + c.name) << c.url;
  }
}

TEST_F(UpgradeFormTest, TheLauncherIsPkexecAptUnlessOneIsConfigured) {
  unsetenv("VANTORIX_UPDATE_LAUNCHER");
  EXPECT_EQ(UpgradeForm::launcherArgv("/c/p.deb"),
            (std::vector<std::string>{"/usr/bin/pkexec", "/usr/bin/apt-get", "install", "--yes", "/c/p.deb"}));
  filestest::LauncherStub stub(0);
  auto argv = UpgradeForm::launcherArgv("/c/p.deb");
  ASSERT_EQ(argv.size(), 2u);
  EXPECT_EQ(argv[0], getenv("VANTORIX_UPDATE_LAUNCHER"));
  EXPECT_EQ(argv[1], "/c/p.deb");
}

TEST(VersionInfoTest, ReadsTheReplyKeysAndDefaultsTheRest) {
  Json::Value data;
  data["id"] = "v19";
  data["versionCode"] = 100300019;
  data["versionName"] = "1.3.19";
  data["downloadUrl"] = "https://x.invalid/p.deb";
  data["status"] = 1;
  data["versionSize"] = 12;
  data["updateContent"] = "说明";
  data["forceUpdate"] = true;
  data["channel"] = "pc";
  data["isRenew"] = false;
  data["md5"] = "0123456789abcdef0123456789abcdef";
  data["createBy"] = 7;  // of another type: read as empty
  VersionInfo v = readVersionInfo(data);
  EXPECT_EQ(v.id, "v19");
  EXPECT_EQ(v.versionCode, 100300019);
  EXPECT_EQ(v.versionName, "1.3.19");
  EXPECT_EQ(v.downloadUrl, "https://x.invalid/p.deb");
  EXPECT_EQ(v.createBy, "");
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(v.versionSize, 12);
  EXPECT_EQ(v.updateContent, "说明");
  EXPECT_TRUE(v.forceUpdate);
  EXPECT_EQ(v.channel, "pc");
  EXPECT_FALSE(v.isRenew);
  EXPECT_EQ(v.md5, "0123456789abcdef0123456789abcdef");
  const Json::Value& constData = data;
  EXPECT_FALSE(constData.isMember("updateBy"));
  VersionInfo none = readVersionInfo(Json::Value());
  EXPECT_EQ(none.versionCode, 0);
  EXPECT_FALSE(none.forceUpdate);
  EXPECT_EQ(none.md5, "");
}

}  // namespace
