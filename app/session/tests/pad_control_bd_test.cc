// PadControlBD over the real player against the supplier-"1" node (wss,
// x264 streams) and the service's single-token route on loopback.
#include "app/session/pad_control_bd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/backend/http_manager.h"
#include "app/core/storage_manager.h"
#include "app/core/user_manager.h"
#include "app/session/pad_control.h"
#include "app/session/tests/session_test_env.h"
#include "app/session/video_box_bd.h"
#include "platform/kit/ui/control.h"
#include "platform/sw/wire.h"
#include "testing/fake_service/fake_service.h"
#include "testing/session_doubles/session_doubles.h"
#include "testing/sw_node/sw_node.h"
#include "testing/test_ca/test_ca.h"

namespace {

using namespace std::chrono_literals;
using vxtest::RecordingCard;
using vxtest::RecordingPadForm;

constexpr int32_t kId = 501;
constexpr char kPad[] = "BD501";

// A display that counts its pictures and keeps the size of the newest.
struct CountingDisplay : VideoDisplayWinBase {
  void onFrameReady() override {
    lockFrameBuffer();
    const int w = getFrameWidth(), h = getFrameHeight();
    unlockFrameBuffer();
    {
      std::lock_guard<std::mutex> lock(mu);
      ++frames;
      width = w;
      height = h;
    }
    cv.notify_all();
  }
  bool WaitFrames(int n, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, timeout, [&] { return frames >= n; });
  }
  int Frames() {
    std::lock_guard<std::mutex> lock(mu);
    return frames;
  }
  std::mutex mu;
  std::condition_variable cv;
  int frames = 0, width = 0, height = 0;
};

// The card's box: a control that is a player display.
struct CardBox : ui::Control, CountingDisplay {};

class PadControlBDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::once_flag once;
    std::call_once(once, [] {
      SWRuntime::getInstance()->setCaFile(vxtest::GetTestCa().ca_file.c_str());
      SWRuntime::getInstance()->init(1, "/tmp");
    });
    ASSERT_TRUE(SWRuntime::getInstance()->ensureRunning());
    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(node.Start());
    setenv("VANTORIX_API_URL", service.BaseUrl().c_str(), 1);
    setenv("VANTORIX_CA_FILE", service.ca_file().c_str(), 1);
    HttpManager::GetInstance()->resetForTesting();
    service.SetSwNode(node.ip(), node.port(), [this](const std::string& pad) { return node.IssueSession(pad); });
    StorageManager::getInstance().setIntegerForKey("setting_cloud_keyboard", 0);
    pad = std::make_shared<PadInfo>();
    pad->equipmentId = kId;
    pad->padCode = kPad;
    pad->userId = sessiontest::kUserId;
    pad->status = 1;
    pad->cvmStatus = 100;
    pad->supplierType = "1";
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getUserInfo().token = service.SignIn(sessiontest::kUserId);
      UserManager::getInstance().getPadInfoMap()[kId] = pad;
      UserManager::getInstance().getPadCodeMap()[kPad] = kId;
    }
    card.displayBox = &box;
    window.videoDisplay = &windowDisplay;
    control = MakeControl(pad);
  }
  void TearDown() override {
    control.reset();
    EXPECT_TRUE(ControlsGone());
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getPadInfoMap().clear();
    UserManager::getInstance().getPadCodeMap().clear();
    unsetenv("VANTORIX_API_URL");
  }

  // A controller whose destruction ControlsGone waits for.
  std::shared_ptr<PadControlBD> MakeControl(std::shared_ptr<PadInfo> info) {
    {
      std::lock_guard<std::mutex> lock(lives->mu);
      ++lives->count;
    }
    return std::shared_ptr<PadControlBD>(new PadControlBD(std::move(info)), [lives = lives](PadControlBD* c) {
      delete c;
      {
        std::lock_guard<std::mutex> lock(lives->mu);
        --lives->count;
      }
      lives->cv.notify_all();
    });
  }
  // Whether every controller made is destroyed, its players stopped and
  // joined. A task of the controller that runs on another thread when the
  // test lets it go holds it and destroys it there; a display must outlive
  // that, since a player closes its connection before it waits for the
  // picture it is still drawing.
  bool ControlsGone() {
    std::unique_lock<std::mutex> lock(lives->mu);
    return lives->cv.wait_for(lock, 30s, [&] { return lives->count == 0; });
  }

  // Writes a session of the node into the record, as the token reply does.
  void GiveSession() {
    const std::string session = node.IssueSession(kPad);
    auto lock = UserManager::getInstance().lock();
    pad->sessionId = session;
    pad->controlIp = pad->screenIp = node.ip();
    pad->controlPort = pad->screenPort = node.port();
  }
  // The n-th login's connection (1-based), once it has logged in.
  int Login(size_t n) {
    EXPECT_TRUE(node.WaitFor([&] { return node.LoggedIn().size() >= n; }));
    auto all = node.LoggedIn();
    return all.size() >= n ? all[n - 1] : -1;
  }
  std::vector<int> ScreenCasts(int conn) {
    std::vector<int> modes;
    for (auto& r : node.Received("screenCast"))
      if (r.connection == conn) modes.push_back(static_cast<int>(r.message.I("mode")));
    return modes;
  }
  swwire::Login LoginOf(int conn) {
    swwire::Login login;
    for (auto& r : node.Received("login"))
      if (r.connection == conn) swwire::ReadLogin(r.message, &login);
    return login;
  }
  // Starts the preview on the card and waits for it to connect.
  void StartPreview() {
    control->setPadCardItem(&card);
    GiveSession();
    control->resumeVideo();
    ASSERT_TRUE(node.WaitFor([&] { return control->isRunning(); }));
  }

  struct Lives {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
  };
  // Shared with the deleters, which may run on another thread.
  std::shared_ptr<Lives> lives = std::make_shared<Lives>();
  vxtest::FakeService service;
  vxtest::SwNode node;
  std::shared_ptr<PadInfo> pad;
  CardBox box;
  CountingDisplay windowDisplay;
  CountingDisplay other;  // outlives the controller, like every display here
  RecordingCard card;
  RecordingPadForm window;
  std::shared_ptr<PadControlBD> control;
};

TEST_F(PadControlBDTest, SingleTokenReplyFillsTheRecordAndStartsAResumedCardPreview) {
  const std::string issued = node.IssueSession(kPad);
  const std::string port = std::to_string(node.port());
  Json::Value reply;
  const std::string text =
      R"({"code":200,"msg":"ok","data":[)"
      R"({"padCode":"NOPE","sessionId":"x","controlList":[{"controlInfoList":[{"controlIp":"1.1.1.1","controlPort":1}]}]},)"
      R"({"padCode":"BD501","sessionId":")" + issued + R"(",)"
      R"("controlList":[{"controlInfoList":[{"controlIp":"10.0.0.1","controlPort":1},{"controlIp":"127.0.0.1","controlPort":)" + port + R"(}]}],)"
      R"("screenList":[{"screenInfoList":[{"screenIp":"10.0.0.2","screenPort":2}]},{"screenInfoList":[{"screenIp":"127.0.0.1","screenPort":)" + port + R"(}]}]}]})";
  service.SetReply("/vexacloud/api/pcPadManage/getSingleToken", vxtest::HttpReply(200, text));

  control->setPadCardItem(&card);
  control->resumeVideo();  // no session yet: nothing starts
  EXPECT_EQ(card.count("SetFadeVisible"), 1u);
  control->requestSingleToken();
  ASSERT_TRUE(service.WaitForRequests(1, 10s, "/vexacloud/api/pcPadManage/getSingleToken"));
  EXPECT_EQ(service.Requests().back().body, "{\"grantControl\":\"CONTROL\",\"instanceCodeList\":[\"BD501\"]}\n");

  const int conn = Login(1);
  {
    auto lock = UserManager::getInstance().lock();
    EXPECT_EQ(pad->sessionId, issued);
    EXPECT_EQ(pad->controlIp, "127.0.0.1");
    EXPECT_EQ(pad->controlPort, node.port());
    EXPECT_EQ(pad->screenIp, "127.0.0.1");
    EXPECT_EQ(pad->screenPort, node.port());
    EXPECT_EQ(UserManager::getInstance().getPadCodeMap().count("NOPE"), 0u);
  }
  const swwire::Login login = LoginOf(conn);
  EXPECT_EQ(login.play, (std::vector<int>{-1, 288, 512, 10, 10, 512, 40, -1, -1, 0, 2, 0}));
  EXPECT_EQ(login.userId, sessiontest::kUserId);
  EXPECT_EQ(login.keyboardValue, 1);
  EXPECT_TRUE(login.reconnectable);
  ASSERT_TRUE(box.WaitFrames(2));
  std::lock_guard<std::mutex> lock(box.mu);
  EXPECT_EQ(box.width, 288);
  EXPECT_EQ(box.height, 512);
}

TEST_F(PadControlBDTest, PlayControlSendsTheScreenCastModes) {
  StartPreview();
  const int preview = Login(1);
  // The connect reaction sends (paused false, preview true): the preview gets 1.
  ASSERT_TRUE(node.WaitFor([&] { return ScreenCasts(preview).size() == 1; }));
  control->SendPlayControlReq(false, false);
  ASSERT_TRUE(node.WaitFor([&] { return ScreenCasts(preview).size() == 2; }));
  EXPECT_EQ(ScreenCasts(preview), (std::vector<int>{1, 1}));

  // The large stream, first without a window (on the card's box).
  control->switchToLargeFlow();
  const int large = Login(2);
  EXPECT_TRUE(node.WaitFor([&] { return !node.IsOpen(preview); }));
  ASSERT_TRUE(node.WaitFor([&] { return control->isRunning() && ScreenCasts(large).size() == 1; }));
  const struct {
    bool pause, preview, window;
    int mode;
  } cases[] = {{true, false, false, 0}, {false, true, false, 1}, {false, false, false, 3}, {true, true, true, 3}};
  size_t n = 1;
  for (const auto& c : cases) {
    control->setPadForm(c.window ? &window : nullptr);
    control->SendPlayControlReq(c.pause, c.preview);
    ++n;
    ASSERT_TRUE(node.WaitFor([&] { return ScreenCasts(large).size() == n; }));
    EXPECT_EQ(ScreenCasts(large).back(), c.mode) << c.pause << c.preview << c.window;
  }
  control->setPadForm(nullptr);
}

TEST_F(PadControlBDTest, SwitchToLargeFlowMovesToTheWindowsDisplay) {
  StartPreview();
  const int preview = Login(1);
  ASSERT_TRUE(box.WaitFrames(1));
  control->setPadForm(&window);
  control->setVideoLevel(3);
  control->switchToLargeFlow();
  const int large = Login(2);
  ASSERT_TRUE(windowDisplay.WaitFrames(2));
  EXPECT_TRUE(node.WaitFor([&] { return !node.IsOpen(preview); }));
  const swwire::Login login = LoginOf(large);
  EXPECT_EQ(login.play, (std::vector<int>{-1, 0, 0, 0, 0, 0, 0, -1, -1, 0, 2, 0}));
  EXPECT_EQ(login.level, (std::vector<int>{2, 0, 288, 512, 0, 512, 15}));
  ASSERT_TRUE(window.waitFor("onStreamConnected"));
  const int shown = box.Frames();
  ASSERT_TRUE(windowDisplay.WaitFrames(windowDisplay.Frames() + 3));
  EXPECT_EQ(box.Frames(), shown);
  control->setPadForm(nullptr);
}

TEST_F(PadControlBDTest, SetDisplaySwapsWhilePicturesFlow) {
  control->setPadForm(&window);
  GiveSession();
  control->setVideoLevel(3);  // 15 pictures a second
  control->switchToLargeFlow();
  ASSERT_TRUE(windowDisplay.WaitFrames(1));
  for (int i = 0; i < 20; ++i) {
    auto passing = std::make_unique<CountingDisplay>();
    EXPECT_EQ(control->setDisplay(passing.get()), 0);
    passing->WaitFrames(1, 200ms);
    EXPECT_EQ(control->setDisplay(i % 2 ? &windowDisplay : nullptr), 0);
    passing.reset();  // a delivery still running into it would be a use after free
  }
  ASSERT_EQ(control->setDisplay(&other), 0);
  const int before = windowDisplay.Frames();
  ASSERT_TRUE(other.WaitFrames(3));
  EXPECT_EQ(windowDisplay.Frames(), before);
  control->setPadForm(nullptr);
}

TEST_F(PadControlBDTest, LostConnectionClearsTheSessionAsksAgainAndRestarts) {
  StartPreview();
  const int first = Login(1);
  const std::string old = LoginOf(first).sessionId;
  ASSERT_TRUE(node.Disconnect(first, 0x3000d));
  ASSERT_TRUE(service.WaitForRequests(1, 10s, "/vexacloud/api/pcPadManage/getSingleToken"));
  const int second = Login(2);
  EXPECT_NE(LoginOf(second).sessionId, old);
  EXPECT_EQ(LoginOf(second).sessionId, "sw-BD501-2");
  ASSERT_TRUE(box.WaitFrames(box.Frames() + 2));
}

// A node that stays unreachable: every cycle of the player ends in a lost
// connection. The first is renewed at once, as a single loss always was;
// the following renewals wait 2, 4, 8, 16, 32 s and then a minute, the
// streak writes its line once, and a connect starts the schedule over.
TEST_F(PadControlBDTest, RenewalsOfAConnectionLostAgainAndAgainBackOffUntilItConnects) {
  constexpr char kToken[] = "/vexacloud/api/pcPadManage/getSingleToken";
  service.SetReply(kToken, vxtest::FakeService::Reply(500, "node down"));
  // Shared with the poster: a thread that took it before the test unsets it
  // may still call it after the test.
  struct Held {
    std::mutex mu;
    std::vector<std::pair<int64_t, std::function<void()>>> tasks;  // (delay, task), the clock stands still
  };
  auto held = std::make_shared<Held>();
  PadControl::setPoster([held](int, int64_t delay, std::function<void()> task) {
    std::lock_guard<std::mutex> lock(held->mu);
    held->tasks.emplace_back(delay, std::move(task));
    return true;
  });
  struct Unset {
    ~Unset() { PadControl::setPoster(nullptr); }
  } unset;
  auto delays = [&] {
    std::lock_guard<std::mutex> lock(held->mu);
    std::vector<int64_t> out;
    for (auto& h : held->tasks)
      if (h.first > 0) out.push_back(h.first);
    return out;
  };
  auto tokenRequests = [&] {
    size_t n = 0;
    for (const auto& r : service.Requests())
      if (r.path == kToken) ++n;
    return n;
  };
  sessiontest::LogCapture log;
  control->SendPlayControlReq(false, true);  // the card is in view; no session yet
  GiveSession();
  for (int i = 0; i < 7; ++i) control->onDisconnected(0x3000d, "connection lost");
  ASSERT_TRUE(service.WaitForRequests(1, 10s, kToken));
  EXPECT_EQ(delays(), (std::vector<int64_t>{2000, 4000, 8000, 16000, 32000, 60000}));
  {
    auto lock = UserManager::getInstance().lock();
    EXPECT_TRUE(pad->sessionId.empty());
  }
  // Each waiting renewal asks once when its time comes.
  std::vector<std::function<void()>> due;
  {
    std::lock_guard<std::mutex> lock(held->mu);
    for (auto& h : held->tasks)
      if (h.first > 0) due.push_back(h.second);
    held->tasks.clear();
  }
  EXPECT_EQ(tokenRequests(), 1u);
  for (auto& task : due) task();
  ASSERT_TRUE(service.WaitForRequests(7, 10s, kToken));
  EXPECT_EQ(log.matching("PadControlBD automatic reconnect BD501 failing").size(), 1u);

  control->onConnected();
  EXPECT_TRUE(log.contains("PadControlBD automatic reconnect BD501 succeeded again after 7 failures"));
  control->onDisconnected(0x3000d);
  ASSERT_TRUE(service.WaitForRequests(8, 10s, kToken));
  EXPECT_TRUE(delays().empty());
  // Another code than the two retried ones is only passed on.
  control->onDisconnected(0x30012);
  EXPECT_TRUE(delays().empty());
}

// While a renewal waits out the back-off, resuming the card (the wall's
// visibility pass resends every card's state) starts nothing, even when the
// record holds a session again (the main window's refresh fills it); once
// the renewal has run, a resume starts the preview again.
TEST_F(PadControlBDTest, AResumeWhileARenewalWaitsOutTheBackOffStartsNothing) {
  constexpr char kToken[] = "/vexacloud/api/pcPadManage/getSingleToken";
  service.SetReply(kToken, vxtest::FakeService::Reply(500, "node down"));
  // Shared with the poster, as above.
  struct Delayed {
    std::mutex mu;
    std::vector<std::function<void()>> tasks;
  };
  auto delayed = std::make_shared<Delayed>();
  PadControl::setPoster([delayed](int, int64_t delay, std::function<void()> task) {
    std::lock_guard<std::mutex> lock(delayed->mu);
    if (delay > 0) delayed->tasks.push_back(std::move(task));
    return true;
  });
  struct Unset {
    ~Unset() { PadControl::setPoster(nullptr); }
  } unset;
  control->setPadCardItem(&card);
  control->SendPlayControlReq(false, true);  // the card is in view; no session yet
  GiveSession();
  control->onDisconnected(0x3000d);  // renewed at once
  control->onDisconnected(0x3000d);  // renewed in 2 s
  ASSERT_TRUE(service.WaitForRequests(1, 10s, kToken));
  GiveSession();
  control->SendPlayControlReq(false, true);
  EXPECT_EQ(control->previewSource(), nullptr) << "started while the renewal waits";

  std::vector<std::function<void()>> due;
  {
    std::lock_guard<std::mutex> lock(delayed->mu);
    due.swap(delayed->tasks);
  }
  ASSERT_EQ(due.size(), 1u);
  due[0]();
  ASSERT_TRUE(service.WaitForRequests(2, 10s, kToken));
  control->SendPlayControlReq(false, true);
  EXPECT_NE(control->previewSource(), nullptr);
}

// A card that leaves the view stops its preview and drops its waiting
// retries; a pause told again stops nothing more and writes no line. Back in
// view it starts at once, after a new session when the old one was lost
// meanwhile.
TEST_F(PadControlBDTest, APreviewOutOfViewStopsWithItsRetriesAndStartsAgainInView) {
  constexpr char kToken[] = "/vexacloud/api/pcPadManage/getSingleToken";
  sessiontest::LogCapture log;
  StartPreview();
  const int first = Login(1);
  control->SendPlayControlReq(true, true);
  EXPECT_TRUE(node.WaitFor([&] { return !node.IsOpen(first); }));
  EXPECT_EQ(control->previewSource(), nullptr);
  EXPECT_FALSE(control->isRunning());
  control->SendPlayControlReq(true, true);
  EXPECT_EQ(log.matching("PadControlBD stop2()").size(), 1u);

  // From here every task waits in `held` (the clock stands still). Shared
  // with the poster: a player thread may still post after the test.
  struct Held {
    std::mutex mu;
    std::vector<std::function<void()>> tasks;
  };
  auto held = std::make_shared<Held>();
  PadControl::setPoster([held](int, int64_t, std::function<void()> task) {
    std::lock_guard<std::mutex> lock(held->mu);
    held->tasks.push_back(std::move(task));
    return true;
  });
  struct Unset {
    ~Unset() { PadControl::setPoster(nullptr); }
  } unset;
  auto runHeld = [&] {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard<std::mutex> lock(held->mu);
      due.swap(held->tasks);
    }
    for (auto& task : due) task();
  };
  // In view, the node idles twice: a restart at once, then one in 2 s;
  // meanwhile the card leaves the view, and neither restart runs.
  control->SendPlayControlReq(false, true);
  const int second = Login(2);
  control->onDisconnected(0x30006);
  control->onDisconnected(0x30006);
  control->SendPlayControlReq(true, true);
  EXPECT_TRUE(node.WaitFor([&] { return !node.IsOpen(second); }));
  runHeld();
  EXPECT_EQ(control->previewSource(), nullptr);
  // Back in view: no waiting retry holds the start back.
  control->SendPlayControlReq(false, true);
  const int third = Login(3);
  ASSERT_TRUE(node.WaitFor([&] { return control->isRunning(); }));

  // Lost while out of view: no renewal until the card is back, then one.
  control->SendPlayControlReq(true, true);
  EXPECT_TRUE(node.WaitFor([&] { return !node.IsOpen(third); }));
  control->onDisconnected(0x3000d);
  {
    auto lock = UserManager::getInstance().lock();
    EXPECT_TRUE(pad->sessionId.empty());
  }
  runHeld();
  control->SendPlayControlReq(false, true);
  ASSERT_TRUE(service.WaitForRequests(1, 10s, kToken));
  ASSERT_TRUE(node.WaitFor([&] {
    runHeld();  // the reply's start
    return node.LoggedIn().size() >= 4;
  }));
  EXPECT_EQ(LoginOf(Login(4)).sessionId, "sw-BD501-2");
  size_t renewals = 0;
  for (const auto& r : service.Requests())
    if (r.path == kToken) ++renewals;
  EXPECT_EQ(renewals, 1u);
  EXPECT_EQ(node.LoggedIn().size(), 4u);
  // Every stream ends before the log capture goes: a player thread logging
  // while the capture is taken down would write into a freed logger.
  control.reset();
  EXPECT_TRUE(ControlsGone());
}

TEST_F(PadControlBDTest, IdleTimeOutRestartsWithoutWindowAndReachesTheWindowOtherwise) {
  StartPreview();
  ASSERT_TRUE(node.Disconnect(Login(1), 0x30006));
  const int again = Login(2);
  EXPECT_EQ(LoginOf(again).play[1], 288);
  ASSERT_TRUE(node.WaitFor([&] { return control->isRunning(); }));

  control->setPadForm(&window);
  control->switchToLargeFlow();
  const int large = Login(3);
  ASSERT_TRUE(window.waitFor("onStreamConnected"));
  ASSERT_TRUE(node.Disconnect(large, 0x30012));
  ASSERT_TRUE(window.waitFor("onErrorCb"));
  EXPECT_EQ(window.calls("onErrorCb").back().args, std::to_string(0x30012));
  EXPECT_FALSE(control->isRunning());
  control->setPadForm(nullptr);
}

TEST_F(PadControlBDTest, LevelRowsAndKeyboardValuesReachTheNode) {
  StorageManager::getInstance().setIntegerForKey("setting_cloud_keyboard", 1);
  control->setPadForm(&window);
  GiveSession();
  control->switchToLargeFlow();
  const int large = Login(1);
  EXPECT_EQ(LoginOf(large).keyboardValue, 0);
  ASSERT_TRUE(window.waitFor("onStreamConnected"));
  for (int level = -1; level <= 5; ++level) control->setVideoLevel(level);
  ASSERT_TRUE(node.WaitFor([&] { return node.Received("level").size() >= 7; }));
  std::vector<std::vector<int>> rows;
  for (auto& r : node.Received("level")) rows.push_back(r.message.A("level"));
  const std::vector<std::vector<int>> expected = {
      {2, 0, 720, 1280, 0, 4096, 20}, {2, 0, 720, 1280, 0, 4096, 20}, {2, 0, 576, 1024, 0, 2048, 15},
      {2, 0, 432, 768, 0, 1024, 15},  {2, 0, 288, 512, 0, 512, 15},   {2, 0, 288, 512, 0, 512, 1},
      {2, 0, 288, 512, 0, 512, 1}};
  EXPECT_EQ(rows, expected);

  // The connect reaction applied the setting at once and 300 ms later.
  ASSERT_TRUE(node.WaitFor([&] { return node.Received("keyboard").size() >= 2; }));
  StorageManager::getInstance().setIntegerForKey("setting_cloud_keyboard", 0);
  control->refreshKeyboardSetting();
  ASSERT_TRUE(node.WaitFor([&] { return node.Received("keyboard").size() >= 4; }));
  std::vector<int> values;
  for (auto& r : node.Received("keyboard")) values.push_back(static_cast<int>(r.message.I("value")));
  EXPECT_EQ(values, (std::vector<int>{0, 0, 1, 1}));
  control->setPadForm(nullptr);
}

TEST_F(PadControlBDTest, TouchesArePixelsOfTheVideoSize) {
  control->setPadForm(&window);
  GiveSession();
  control->setVideoLevel(0);  // the 720 x 1280 row
  control->switchToLargeFlow();
  ASSERT_TRUE(window.waitFor("onStreamConnected"));
  ASSERT_TRUE(node.WaitFor([&] { return control->getVideoWidth() != 0; }));
  EXPECT_EQ(control->getVideoWidth(), 720);
  EXPECT_EQ(control->getVideoHeight(), 1280);
  control->OnTouchEvent(0, 2, 0.5f, 0.5f);
  control->OnTouchEvent(2, 1, 0.25f, 0.75f);
  control->OnTouchEvent(1, 1, 0.5f, 0.5f);
  ASSERT_TRUE(node.WaitFor([&] { return node.Received("touch").size() == 3; }));
  const auto touches = node.Received("touch");
  EXPECT_EQ(touches[0].text, R"({"type":"touch","action":0,"points":[{"x":360,"y":640,"pressure":0}]})");
  EXPECT_EQ(touches[1].text, R"({"type":"touch","action":2,"points":[{"x":180,"y":960,"pressure":0}]})");
  EXPECT_EQ(touches[2].text, R"({"type":"touch","action":1,"points":[{"x":-1,"y":-1,"pressure":0}]})");
  control->setPadForm(nullptr);
}

TEST_F(PadControlBDTest, StartAfterStopOfANeverConnectedStreamWaitsForASwitch) {
  RecordingPadForm blind;  // a window without a display: the large start stops short
  control->setPadForm(&blind);
  GiveSession();
  control->switchToLargeFlow();
  EXPECT_EQ(control->getStatus(), 1);
  EXPECT_TRUE(control->hasLargePlayer());
  control->stop2();
  control->setPadForm(nullptr);
  control->setPadCardItem(&card);
  control->SendPlayControlReq(false, true);  // the card in view: still "starting", nothing
  control->start2();
  control->switchToPreview();
  const int conn = Login(1);
  EXPECT_EQ(LoginOf(conn).play[1], 288);
  ASSERT_TRUE(box.WaitFrames(1));
  EXPECT_EQ(node.LoggedIn().size(), 1u);
}

TEST_F(PadControlBDTest, ScreenModeTurnsTheCardsPreviewBox) {
  // The card box of a supplier-1 phone converts its previews for the card
  // layout's orientation: 1 portrait, 0 landscape.
  auto preview = sessiontest::makeOnUiThread<ui::VideoBoxBD>();
  RecordingCard previewCard;
  previewCard.displayBox = preview.get();
  control->setScreenMode(0);  // no card yet: only kept
  EXPECT_EQ(preview->getOrientation(), 1);
  control->setPadCardItem(&previewCard);
  for (int mode : {0, 1, 0}) {
    control->setScreenMode(mode);
    EXPECT_EQ(preview->getOrientation(), mode) << mode;
  }
  // A box that is no VideoBoxBD is left alone; the card gone, only kept.
  control->setPadCardItem(&card);
  control->setScreenMode(1);
  control->setPadCardItem(nullptr);
  control->setScreenMode(1);
  EXPECT_EQ(preview->getOrientation(), 0);
}

TEST_F(PadControlBDTest, ACardTakenAwayIsDrawnIntoNoMore) {
  // The main window takes its cards away (and destroys them) at its close
  // and when a phone leaves the list: from then on nothing is drawn into
  // a card's box, though the stream goes on.
  StartPreview();
  const int conn = Login(1);
  ASSERT_TRUE(box.WaitFrames(1));
  control->setPadCardItem(nullptr);
  const int shown = box.Frames();
  const int sent = node.Stream(conn).units_sent;
  ASSERT_TRUE(node.WaitFor([&] { return node.Stream(conn).units_sent >= sent + 30; }));
  EXPECT_EQ(box.Frames(), shown);
  // Nor by a preview started without the card.
  control->switchToPreview();
  ASSERT_TRUE(node.WaitFor([&] { return node.LoggedIn().size() >= 2; }));
  const int again = Login(2);
  ASSERT_TRUE(node.WaitFor([&] { return node.Stream(again).units_sent >= 30; }));
  EXPECT_EQ(box.Frames(), shown);
}

TEST_F(PadControlBDTest, DestroyingTheControllerEndsItsStreams) {
  StartPreview();
  const int conn = Login(1);
  control.reset();
  EXPECT_TRUE(node.WaitFor([&] { return !node.IsOpen(conn); }));
}

TEST_F(PadControlBDTest, FortyControllersStreamInOneProcess) {
  struct Phone {
    std::shared_ptr<PadInfo> pad = std::make_shared<PadInfo>();
    CardBox box;
    CountingDisplay display;
    RecordingCard card;
    RecordingPadForm window;
    std::shared_ptr<PadControlBD> control;  // goes first
  };
  std::vector<std::unique_ptr<Phone>> phones;
  for (int i = 0; i < 40; ++i) {
    auto p = std::make_unique<Phone>();
    p->pad->equipmentId = 600 + i;
    p->pad->padCode = "BD" + std::to_string(600 + i);
    p->pad->userId = sessiontest::kUserId;
    p->pad->status = 1;
    p->pad->cvmStatus = 101;
    p->pad->sessionId = node.IssueSession(p->pad->padCode);
    p->pad->controlIp = p->pad->screenIp = node.ip();
    p->pad->controlPort = p->pad->screenPort = node.port();
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getPadInfoMap()[p->pad->equipmentId] = p->pad;
      UserManager::getInstance().getPadCodeMap()[p->pad->padCode] = p->pad->equipmentId;
    }
    p->control = MakeControl(p->pad);
    if (i < 32) {
      p->window.videoDisplay = &p->display;
      p->control->setPadForm(&p->window);
      p->control->setVideoLevel(3);
      p->control->switchToLargeFlow();
    } else {
      p->card.displayBox = &p->box;
      p->control->setPadCardItem(&p->card);
      p->control->resumeVideo();
    }
    phones.push_back(std::move(p));
  }
  for (int i = 0; i < 40; ++i) {
    CountingDisplay& shown = i < 32 ? phones[i]->display : static_cast<CountingDisplay&>(phones[i]->box);
    EXPECT_TRUE(shown.WaitFrames(2, 30s)) << i;
  }
  EXPECT_EQ(node.LoggedIn().size(), 40u);
  for (auto& p : phones) p->control->setPadForm(nullptr);
  // The displays go after their controllers are destroyed, on whichever
  // thread that happens (the fixture's, unused here, goes too).
  for (auto& p : phones) p->control.reset();
  control.reset();
  EXPECT_TRUE(ControlsGone());
}

}  // namespace
