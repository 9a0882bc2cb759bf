// PadControl's operations on the scripted facade phone, and credential
// recovery driven step by step on a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/storage_manager.h"
#include "app/core/thread_ids.h"
#include "app/core/user_manager.h"
#include "app/session/pad_control.h"
#include "app/session/tests/session_test_env.h"
#include "app/session/video_box_new.h"
#include "testing/fake_service/fake_service.h"
#include "testing/session_doubles/session_doubles.h"

namespace {

using sessiontest::LogCapture;
using vxtest::FakePhone;
using vxtest::FakePhoneFactory;
using vxtest::RecordingPadForm;
using vxtest::RecordingSink;

struct OpsPadControl : PadControl {
  using PadControl::PadControl;
  using PadControl::m_VideoHeight;
  using PadControl::m_VideoWidth;
};

// Every controller post lands here; the test moves the clock and runs what
// is due on its own thread, in due order.
class ManualClock {
 public:
  struct Post {
    int64_t due;
    uint64_t order;
    int thread;
    std::function<void()> task;
  };
  ManualClock() {
    PadControl::setPoster([this](int thread, int64_t delay, std::function<void()> task) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (refuse || (refuseIf && refuseIf(thread, delay))) return false;
        posts_.push_back({now_ + std::max<int64_t>(delay, 0), next_++, thread, std::move(task)});
        posted_.push_back({thread, delay});
      }
      cv_.notify_all();
      return true;
    });
  }
  ~ManualClock() { PadControl::setPoster(nullptr); }

  // Moves the clock on by ms, running everything that becomes due.
  void advance(int64_t ms) {
    int64_t target;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      target = now_ + ms;
    }
    for (int guard = 0; guard < 1000; ++guard) {
      Post p;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::min_element(posts_.begin(), posts_.end(), [](const Post& a, const Post& b) {
          return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
        if (it == posts_.end() || it->due > target) {
          now_ = target;
          return;
        }
        now_ = std::max(now_, it->due);
        p = std::move(*it);
        posts_.erase(it);
      }
      p.task();
    }
    ADD_FAILURE() << "posts keep coming";
  }
  // Waits (with a deadline) until n posts were made in all.
  bool waitPosted(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return posted_.size() >= n; });
  }
  size_t pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return posts_.size();
  }
  std::vector<std::pair<int, int64_t>> posted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return posted_;
  }
  // Posts refused (not delivered): all, or those the predicate names.
  void refuseWhen(std::function<bool(int thread, int64_t delay)> predicate) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuseIf = std::move(predicate);
  }
  bool refuse = false;

 private:
  std::function<bool(int, int64_t)> refuseIf;
  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t now_ = 0;
  uint64_t next_ = 0;
  std::vector<Post> posts_;
  std::vector<std::pair<int, int64_t>> posted_;
};

class PadControlOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pad = makePadInfo();
    pad->equipmentId = 12;
    pad->padCode = "AC32010";
    pad->status = 1;
    pad->cvmStatus = 100;
    pad->accessKey = "ak-12";
    pad->accessSecretKey = "sk-0012";
    StorageManager::getInstance().setIntegerForKey("setting_cloud_keyboard", 0);
    StorageManager::getInstance().setIntegerForKey("quality_level", 1);
  }
  std::shared_ptr<OpsPadControl> make() { return std::make_shared<OpsPadControl>(pad); }
  // A preview session that played 720x1280.
  std::shared_ptr<FakePhone> playing(const std::shared_ptr<OpsPadControl>& c) {
    c->start2();
    auto phone = factory.last();
    EXPECT_TRUE(phone && phone->play(720, 1280));
    return phone;
  }
  std::vector<std::string> args(const std::shared_ptr<FakePhone>& phone, const std::string& name) {
    std::vector<std::string> out;
    for (auto& call : phone->calls(name)) out.push_back(call.args);
    return out;
  }

  ManualClock clock;
  LogCapture log;
  FakePhoneFactory factory;
  std::shared_ptr<PadInfo> pad;
};

// A window opened on a card's preview asks for its own size; a click made
// while that change is under way lands on the stream in force, and once the
// node answers, on the new one.
TEST_F(PadControlOpsTest, ATouchDuringAStreamSizeChangeMapsToTheSizeInForce) {
  auto c = make();
  c->start2();
  auto phone = factory.last();
  ASSERT_TRUE(phone);
  ASSERT_TRUE(phone->play(182, 323));
  c->setVideoLevel(1);
  // The centre of a 320x568 view: 160/320 x 182 = 91, 284/568 x 323 = 161.5.
  c->sendTouchEvent(0, 160, 284, 320, 568);
  c->sendTouchEvent(1, 160, 284, 320, 568);
  phone->notic()->OnSetVideoParamRes(0, "", 20, 2048, 540, 960);
  // Now 160/320 x 540 = 270, 284/568 x 960 = 480.
  c->sendTouchEvent(0, 160, 284, 320, 568);
  c->sendTouchEvent(1, 160, 284, 320, 568);
  EXPECT_EQ(args(phone, "SendTouchMulti"),
            (std::vector<std::string>{"0,1,91,161", "1,1,91,161", "0,1,270,480", "1,1,270,480"}));
}

TEST_F(PadControlOpsTest, InputReachesTheFacadeTranslated) {
  auto c = make();
  c->start2();
  auto phone = factory.last();
  ASSERT_TRUE(phone);
  // Before the play notice the video size is 0: touches are dropped.
  c->sendTouchEvent(0, 200, 400, 400, 800);
  const float half[] = {0.5f};
  c->sendTouchEventMulti(0, 1, half, half);
  EXPECT_EQ(phone->count("SendTouchMulti"), 0u);
  ASSERT_TRUE(phone->play(720, 1280));

  for (int key : {3, 4, 187, 24}) c->sendKeyCode(key);
  EXPECT_EQ(args(phone, "SendControlKey"), (std::vector<std::string>{"0", "1", "2"}));

  c->sendTouchEvent(0, 200, 400, 400, 800);
  c->sendTouchEvent(2, 399, 799, 400, 800);  // truncated toward zero
  c->sendTouchEvent(3, 1, 1, 400, 800);      // no such action
  c->sendTouchEvent(0, 1, 1, 0, 800);        // no view
  const float xs[] = {1.3f, 0.5f};
  const float ys[] = {-0.2f, 0.5f};
  c->sendTouchEventMulti(1, 2, xs, ys);
  c->sendTouchEventMulti(1, 0, xs, ys);
  c->sendTouchEventMulti(1, 1, nullptr, ys);
  EXPECT_EQ(args(phone, "SendTouchMulti"),
            (std::vector<std::string>{"0,1,360,640", "2,1,718,1278", "1,2,720,0,360,640"}));

  c->sendKeyEvent(1, 0x41);
  c->sendKeyEvent(0, 0x41);
  EXPECT_EQ(args(phone, "SendKey"), (std::vector<std::string>{"1,65", "0,65"}));
  c->sendInputString("héllo", true);
  EXPECT_EQ(args(phone, "SendInputString"), (std::vector<std::string>{"héllo"}));
  c->sendMouseWheel(true);
  c->sendMouseWheel(false);
  EXPECT_EQ(args(phone, "SendMouseWheel"), (std::vector<std::string>{"0", "1"}));
  c->volumeDown();
  c->volumeUp();
  EXPECT_EQ(args(phone, "SendVolume"), (std::vector<std::string>{"0", "1"}));

  // Level rows: fps, bit rate, width, height; outside 0..4 the nearest row.
  for (int level : {0, 1, 2, 3, 4, 7, -1}) c->setVideoLevel(level);
  EXPECT_EQ(args(phone, "SetVideoParam"),
            (std::vector<std::string>{"30,2097152,720,1280", "20,1048576,540,960", "15,614400,360,640",
                                      "15,15360,288,512", "1,1024,182,323", "1,1024,182,323",
                                      "30,2097152,720,1280"}));
  EXPECT_EQ(c->getVideoLevel(), -1);
  c->setScreenMode(0);
  EXPECT_EQ(c->getScreenMode(), 0);

  // Without a session nothing is sent and nothing fails.
  c->stop2();
  const size_t posts = clock.posted().size();
  c->sendKeyCode(3);
  c->volumeUp();
  c->setVideoLevel(2);
  c->shake();
  EXPECT_EQ(phone->count("SendControlKey"), 3u);
  EXPECT_EQ(phone->count("SendVolume"), 2u);
  EXPECT_EQ(phone->count("SetVideoParam"), 7u);
  EXPECT_EQ(clock.posted().size(), posts);
}

// A card that leaves the view before its session plays: the pause cannot
// reach the session, which would stream on unseen; it ends instead, and the
// card back in view starts a new one.
TEST_F(PadControlOpsTest, APauseTheSessionCannotTakeEndsIt) {
  auto c = make();
  c->SendPlayControlReq(false, true);
  ASSERT_EQ(factory.count(), 1u);
  auto phone = factory.last();
  phone->otherResult = -1;  // the channel is not ready yet
  c->SendPlayControlReq(true, true);
  EXPECT_EQ(phone->count("SendPlayControl"), 1u);
  EXPECT_EQ(phone->count("Uninit"), 1u);
  EXPECT_FALSE(c->isRunning());
  c->SendPlayControlReq(false, true);
  EXPECT_EQ(factory.count(), 2u);
}

TEST_F(PadControlOpsTest, PlayControlPausesOnlyACardSession) {
  auto c = make();
  // Not running, no window: a resume starts the preview; a pause does not.
  c->SendPlayControlReq(true, true);
  EXPECT_EQ(factory.count(), 0u);
  c->SendPlayControlReq(false, true);
  ASSERT_EQ(factory.count(), 1u);
  auto phone = factory.last();
  ASSERT_TRUE(phone->play(720, 1280));
  // Running, card only: play control with enable = !pause.
  c->SendPlayControlReq(true, true);
  c->SendPlayControlReq(false, false);
  EXPECT_EQ(args(phone, "SendPlayControl"), (std::vector<std::string>{"0,0", "1,0"}));
  EXPECT_TRUE(log.contains("SendPlayControlReq enable=true"));
  // Told again (every arrangement tells the cards in view): sent, not logged.
  c->SendPlayControlReq(false, true);
  EXPECT_EQ(phone->count("SendPlayControl"), 3u);
  EXPECT_EQ(log.matching("SendPlayControlReq enable=false").size(), 1u);
  // A window's session is never paused this way; the card's state is kept
  // for the window to give the session back in.
  RecordingPadForm window;
  c->setPadForm(&window);
  c->SendPlayControlReq(true, true);
  EXPECT_EQ(phone->count("SendPlayControl"), 3u);
  EXPECT_TRUE(c->cardPaused());
  c->stop2();
  c->SendPlayControlReq(false, true);  // not running, window set: nothing
  EXPECT_EQ(factory.count(), 1u);
  c->setPadForm(nullptr);
  // A phone that is not ready is left alone.
  pad->cvmStatus = 102;
  c->SendPlayControlReq(false, true);
  EXPECT_EQ(factory.count(), 1u);
}

TEST_F(PadControlOpsTest, KeyboardReapplyAndShakeRunOnTheirThreadsLater) {
  auto c = make();
  auto phone = playing(c);
  // The play notice applied the mode once and queued one re-apply.
  EXPECT_EQ(args(phone, "SetInputMode"), (std::vector<std::string>{"1"}));
  c->refreshKeyboardSetting();
  clock.advance(200);
  StorageManager::getInstance().setIntegerForKey("setting_cloud_keyboard", 1);
  c->refreshKeyboardSetting();
  EXPECT_EQ(phone->count("SetInputMode"), 3u);
  clock.advance(299);
  EXPECT_EQ(phone->count("SetInputMode"), 3u);
  clock.advance(1000);
  // One delayed re-apply, with the setting current then.
  EXPECT_EQ(args(phone, "SetInputMode"), (std::vector<std::string>{"1", "1", "2", "2"}));
  for (auto& [thread, delay] : clock.posted()) {
    EXPECT_EQ(thread, kThreadUI);
    EXPECT_EQ(delay, 300);
  }

  c->shake();
  clock.advance(0);
  EXPECT_EQ(phone->count("SendSensor"), 1u);  // the rest follow 100 ms apart
  clock.advance(1100);
  const std::vector<std::string> pass = {"7,18.1404076,-13.0187263,14.3840733", "7,-18.2266006,12.6749039,0.493712008",
                                         "7,-18.2266006,14.3008575,14.3862724", "7,13.8038635,-12.2254028,13.7585411"};
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), pass.begin(), pass.end());
  EXPECT_EQ(args(phone, "SendSensor"), expected);
  auto posts = clock.posted();
  ASSERT_EQ(posts.size(), 3u + 12u);
  for (size_t i = 3; i < posts.size(); ++i) {
    EXPECT_EQ(posts[i].first, 16);  // video thread 14 + 12 % 5
    EXPECT_EQ(posts[i].second, i == 3 ? 0 : 100);
  }
  clock.advance(1000);
  EXPECT_EQ(phone->count("SendSensor"), 12u);
}

TEST_F(PadControlOpsTest, ScreenModeTurnsTheCardsPreview) {
  auto c = make();
  c->setScreenMode(1);  // no card yet: only kept
  EXPECT_EQ(c->getScreenMode(), 1);
  vxtest::RecordingCard card;
  auto box = sessiontest::makeOnUiThread<ui::VideoBoxNew>();
  box->SetPos(ui::UiRect(0, 0, 400, 300));
  card.displayBox = box.get();
  c->setPadCardItem(&card);
  auto phone = playing(c);
  // Pictures whose top-left quarter is red, the rest blue (BGRA).
  auto picture = [](int w, int h) {
    std::vector<uint8_t> p(size_t(w) * size_t(h) * 4);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* px = &p[(size_t(y) * size_t(w) + size_t(x)) * 4];
        const bool red = x < w / 2 && y < h / 2;
        px[0] = red ? 0 : 255;
        px[2] = red ? 255 : 0;
        px[3] = 255;
      }
    return p;
  };
  struct Case {
    int mode;
    int frameW, frameH;
    uint32_t shownW, shownH;
    int redX, redY;  // a point well inside the red quarter as shown
  };
  // The 400x300 box takes a portrait picture as 300x400 and a landscape one
  // as 400x300; a portrait picture on a landscape screen turns a quarter
  // counter-clockwise (its top-left corner goes to the bottom-left), a
  // landscape one on a portrait screen a quarter clockwise (to the top-right).
  const Case cases[] = {
      {1, 720, 1280, 300, 400, 10, 10},
      {0, 720, 1280, 400, 300, 10, 290},
      {0, 1280, 720, 400, 300, 10, 10},
      {1, 1280, 720, 300, 400, 290, 10},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << tc.mode << " picture " << tc.frameW << "x" << tc.frameH);
    c->setScreenMode(tc.mode);
    EXPECT_EQ(box->getOrientation(), tc.mode);
    const auto bytes = picture(tc.frameW, tc.frameH);
    ASSERT_TRUE(phone->callBackAndWait([&](auto& n) {
      n.OnVideoNotic(tc.frameW, tc.frameH, reinterpret_cast<const char*>(bytes.data()), int(bytes.size()));
    }));
    auto shown = box->currentFrame();
    ASSERT_TRUE(shown);
    ASSERT_EQ(std::make_pair(shown->getWidth(), shown->getHeight()), std::make_pair(tc.shownW, tc.shownH));
    auto redAt = [&](int x, int y) {
      const uint8_t* px = shown->getData() + size_t(y) * shown->getStride() + size_t(x) * 4;
      return px[2] > 200 && px[0] < 50;
    };
    EXPECT_TRUE(redAt(tc.redX, tc.redY));
    // The opposite corner and the two others are blue.
    EXPECT_FALSE(redAt(int(tc.shownW) - 1 - tc.redX, int(tc.shownH) - 1 - tc.redY));
    EXPECT_FALSE(redAt(int(tc.shownW) - 1 - tc.redX, tc.redY));
    EXPECT_FALSE(redAt(tc.redX, int(tc.shownH) - 1 - tc.redY));
  }
  c->setPadCardItem(nullptr);
  c->setScreenMode(0);  // the card gone: only kept
  EXPECT_EQ(box->getOrientation(), 1);
  c->stop2();
}

TEST(PadControlFormat, FormatsWithoutCutting) {
  EXPECT_EQ(PadControl::formatString("%s/%d", "/api/x", 42), "/api/x/42");
  const std::string longText(1000, 'x');
  EXPECT_EQ(PadControl::formatString("<%s>", longText.c_str()), "<" + longText + ">");
  EXPECT_EQ(PadControl::formatString("%s", ""), "");
}

}  // namespace

// ---------------------------------------------------------------- against the loopback service

namespace {

// A window's session that failed without a picture (its start could not
// reach the platform in an outage) is started again when the keys refresh
// brings fresh keys, that is once the service answers again, on the video
// thread and with the new keys. A session that played and reconnects by
// itself is left to its reconnection and only takes the keys; once it plays
// again it counts as running and the window is told.
TEST_F(PadControlOpsTest, AWindowWithoutPictureStartsAgainWithTheRefreshedKeys) {
  auto c = make();
  RecordingPadForm window;
  c->setPadForm(&window);
  c->start();
  ASSERT_EQ(factory.count(), 1u);
  auto first = factory.last();
  ASSERT_TRUE(first->callBackAndWait([](auto& n) { n.OnError(60702001, "platform unreachable"); }));
  EXPECT_FALSE(c->isRunning());
  c->updateAccessKey("ak-new", "sk-new");
  EXPECT_EQ(factory.count(), 1u) << "not on the caller's thread";
  EXPECT_EQ(first->count("UpdateAccessKey"), 0u);
  clock.advance(0);
  ASSERT_EQ(factory.count(), 2u);
  EXPECT_EQ(first->count("Uninit"), 1u);
  auto second = factory.last();
  EXPECT_EQ(second->count("Start"), 1u);
  EXPECT_EQ(c->getSessionFingerprints().first, PadControl::credentialFingerprint("access-key", "ak-new"));
  ASSERT_TRUE(second->play(720, 1280));
  EXPECT_EQ(window.count("onSessionPlaying"), 1u);

  // A session that played reconnects by itself: whichever of its own codes
  // came last (reconnecting, a redial that failed, a question to the
  // platform that got no answer), a refresh only hands it the keys.
  size_t handed = 0;
  for (const int code : {60701003, 60701002, 60702001}) {
    SCOPED_TRACE(code);
    ASSERT_TRUE(second->callBackAndWait([code](auto& n) { n.OnError(code, "reconnecting"); }));
    EXPECT_FALSE(c->isRunning());
    c->updateAccessKey("ak-3", "sk-3");
    clock.advance(0);
    EXPECT_EQ(factory.count(), 2u);
    EXPECT_EQ(second->count("UpdateAccessKey"), ++handed);
  }
  ASSERT_TRUE(second->callBackAndWait([](auto& n) { n.OnError(0, "success"); }));
  EXPECT_TRUE(c->isRunning());
  EXPECT_EQ(window.count("onSessionPlaying"), 2u);
  // Running again: a later refresh leaves it alone.
  c->updateAccessKey("ak-4", "sk-4");
  clock.advance(0);
  EXPECT_EQ(factory.count(), 2u);
  // The platform refuses the phone with a code of its own: nothing brings
  // that session back, so the refresh starts the window again.
  ASSERT_TRUE(second->callBackAndWait([](auto& n) { n.OnError(60109001, "refused"); }));
  c->updateAccessKey("ak-5", "sk-5");
  clock.advance(0);
  EXPECT_EQ(factory.count(), 3u);
  c->setPadForm(nullptr);
  c->stop2();
}

class PadControlServiceTest : public PadControlOpsTest {
 protected:
  void SetUp() override {
    PadControlOpsTest::SetUp();
    ASSERT_TRUE(service.Start());
    sessiontest::useService(service);
  }
  void TearDown() override { sessiontest::leaveService(); }
  std::vector<vxtest::HttpRequestRecord> requests(const std::string& path) {
    std::vector<vxtest::HttpRequestRecord> out;
    for (auto& r : service.Records())
      if (r.request.path == path) {
        EXPECT_EQ(r.rejected, "") << path;
        out.push_back(r.request);
      }
    return out;
  }

  vxtest::FakeService service;
};

constexpr char kAssign[] = "/vantorix/api/halvex/halvexVcPadManage/padAssignToUser";
constexpr char kToken[] = "/vantorix/api/padManage/getSecurityToken";

TEST_F(PadControlServiceTest, ReassignmentStartsOnSuccessAndHappensOncePerRun) {
  auto c = make();
  c->padAssignToUser(false);  // synchronous
  auto sent = requests(kAssign);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, "{\"padCode\":\"AC32010\"}\n");
  ASSERT_EQ(factory.count(), 1u);  // the preview started
  auto phone = factory.last();
  ASSERT_TRUE(phone->play(720, 1280));

  // A refusal is only logged.
  service.SetReply(kAssign, vxtest::FakeService::Reply(500, "busy"));
  c->padAssignToUser(true);
  EXPECT_TRUE(log.contains(" PadControl::resetInstance()  fail code =500 msg=busy"));
  service.ClearReply(kAssign);

  // 60103002 twice: the first reassigns on the video thread, the second
  // reaches the window.
  PadControl::resetReassignmentForTesting();
  RecordingPadForm window;
  c->setPadForm(&window);
  ASSERT_TRUE(phone->callBackAndWait([](auto& n) { n.OnError(60103002, "unassigned"); }));
  EXPECT_EQ(window.count("onError"), 0u);
  auto posts = clock.posted();
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts.back(), std::make_pair(16, int64_t{0}));
  c->setPadForm(nullptr);  // the reassignment's start takes the preview flow
  clock.advance(0);
  EXPECT_EQ(requests(kAssign).size(), 3u);
  ASSERT_EQ(factory.count(), 2u);
  c->setPadForm(&window);
  phone = factory.last();
  ASSERT_TRUE(phone->callBackAndWait([](auto& n) { n.OnError(60103002, "unassigned"); }));
  ASSERT_EQ(window.count("onError"), 1u);
  EXPECT_EQ(window.calls("onError")[0].args.substr(0, 8), "60103002");
  clock.advance(1000);
  EXPECT_EQ(requests(kAssign).size(), 3u);
  c->setPadForm(nullptr);
  c->stop2();
}

// The reassignment of a phone whose window is open restarts the window's
// own flow: the user's quality level, with sound, into the window.
TEST_F(PadControlServiceTest, ReassignmentWithTheWindowOpenRestartsTheWindowsFlow) {
  StorageManager::getInstance().setIntegerForKey("quality_level", 0);
  PadControl::resetReassignmentForTesting();
  auto c = make();
  RecordingPadForm window;
  RecordingSink renderer;
  window.display = &renderer;
  {
    auto lock = UserManager::getInstance().lock();
    pad->windowOpen = true;
  }
  c->setPadForm(&window);
  c->start();
  auto phone = factory.last();
  ASSERT_TRUE(phone && phone->play(720, 1280));
  ASSERT_TRUE(phone->callBackAndWait([](auto& n) { n.OnError(60103002, "unassigned"); }));
  clock.advance(0);
  ASSERT_EQ(requests(kAssign).size(), 1u);
  ASSERT_EQ(factory.count(), 2u);
  auto again = factory.last();
  EXPECT_FALSE(again->out().audioOff);
  EXPECT_EQ(again->video().width, 720);  // level 0
  EXPECT_EQ(again->video().height, 1280);
  EXPECT_EQ(window.count("onError"), 0u);
  ASSERT_TRUE(again->play(720, 1280));
  const std::vector<uint8_t> bytes(720 * 1280 * 4, 0x7f);
  ASSERT_TRUE(again->callBackAndWait([&](auto& n) {
    n.OnVideoNotic(720, 1280, reinterpret_cast<const char*>(bytes.data()), int(bytes.size()));
  }));
  EXPECT_EQ(renderer.count(), 1u);
  c->setPadForm(nullptr);
  c->stop2();
  {
    auto lock = UserManager::getInstance().lock();
    pad->windowOpen = false;
  }
  StorageManager::getInstance().setIntegerForKey("quality_level", 1);
}

// Collects the outcomes a screenshot reports, from whichever worker.
class ScreenshotOutcomes {
 public:
  std::function<void(bool)> sink() {
    return [this](bool ok) {
      std::lock_guard<std::mutex> hold(m_);
      seen_.push_back(ok);
      cv_.notify_all();
    };
  }
  // The n-th outcome (1-based), waited for up to 10 s; "none" when it did
  // not come.
  std::string nth(size_t n) {
    std::unique_lock<std::mutex> hold(m_);
    if (!cv_.wait_for(hold, std::chrono::seconds(10), [&] { return seen_.size() >= n; })) return "none";
    return seen_[n - 1] ? "ok" : "failed";
  }
  size_t count() {
    std::lock_guard<std::mutex> hold(m_);
    return seen_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<bool> seen_;
};

TEST_F(PadControlServiceTest, ScreenshotsGoToTheFolderOrTheAlbum) {
  ScreenshotOutcomes outcomes;
  auto c = make();
  c->padScreenshots(true, outcomes.sink());  // no session: nothing, not even an outcome
  auto phone = playing(c);
  {
    auto lock = UserManager::getInstance().lock();
    pad->screenshotLink = service.Url("/files/screenshot.png");
  }
  const std::wstring dir = AppConfig::getInstance().getScreenshotDir();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  c->padScreenshots(true, outcomes.sink());
  ASSERT_EQ(outcomes.nth(1), "ok");  // reported only once the picture is written
  auto posted = requests("/vantorix/api/padManage/padScreenshots");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].method, "POST");
  EXPECT_EQ(posted[0].query, "versionCode=100300018");
  EXPECT_EQ(posted[0].body, "{\"padCodes\":[\"AC32010\"]}\n");
  // The served picture lands under a time-stamp name.
  std::vector<std::filesystem::path> files;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".png") files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0], std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, vxtest::FakeService::PngBytes(9, 16, [](int, int y) {
              return y < 8 ? vxtest::FakeService::kFileGreen : vxtest::FakeService::kFileBlue;
            }));

  // Every way of failing is reported as a failure, and leaves no file.
  const std::string kShot = "/vantorix/api/padManage/padScreenshots";
  const std::string kAlbum = "/vantorix/api/padManage/saveScreenshotToLocal/AC32010";
  struct Case {
    const char* what;
    bool toComputer;
    std::string link;         // the phone's screenshot link
    std::string refusedPath;  // answered with an error envelope
    const char* expected;
  } cases[] = {
      {"a link answered with 404", true, service.Url("/files/missing.png"), "", "failed"},
      {"an empty link", true, "", "", "failed"},
      {"the request refused", true, service.Url("/files/screenshot.png"), kShot, "failed"},
      {"the album request refused", false, "", kAlbum, "failed"},
      {"the album request accepted", false, "", "", "ok"},
  };
  size_t n = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    {
      auto lock = UserManager::getInstance().lock();
      pad->screenshotLink = k.link;
    }
    if (!k.refusedPath.empty()) service.SetReply(k.refusedPath, vxtest::FakeService::Reply(500, "busy"));
    c->padScreenshots(k.toComputer, outcomes.sink());
    EXPECT_EQ(outcomes.nth(++n), k.expected);
    if (!k.refusedPath.empty()) service.ClearReply(k.refusedPath);
  }
  EXPECT_EQ(outcomes.count(), n);
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(e.path(), files[0]);
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
  auto album = requests(kAlbum);
  ASSERT_EQ(album.size(), 2u);
  EXPECT_EQ(album[0].method, "GET");
  c->stop2();
}

}  // namespace

// ---------------------------------------------------------------- credential recovery

namespace {

struct RecoveryPadControl : PadControl {
  using PadControl::PadControl;
  using PadControl::recoveryState;
};

class PadControlRecoveryTest : public PadControlServiceTest {
 protected:
  std::shared_ptr<RecoveryPadControl> controller(const std::string& code, int id) {
    auto info = makePadInfo();
    info->equipmentId = id;
    info->padCode = code;
    info->status = 1;
    info->cvmStatus = 100;
    info->accessKey = "old-ak-" + code;
    info->accessSecretKey = "old-sk-" + code;
    auto c = std::make_shared<RecoveryPadControl>(info);
    c->SendPlayControlReq(false, true);  // its card comes into view
    EXPECT_TRUE(factory.last() && factory.last()->play(720, 1280));
    return c;
  }
  static bool expire(const std::shared_ptr<FakePhone>& phone) {
    return phone->callBackAndWait([](auto& n) {
      char ak[64] = "x", sk[64] = "y";
      n.OnCredentialNotic(ak, sizeof ak, sk, sizeof sk);
    });
  }
  // Runs the steps up to the reply: stop-expired, then the batch sender;
  // waits for the reply's posts (or failures) to arrive.
  void throughRequest(size_t requests) {
    clock.advance(100);
    clock.advance(50);
    ASSERT_TRUE(service.WaitForRequests(requests, std::chrono::seconds(10), kToken));
  }
};

TEST_F(PadControlRecoveryTest, OneBatchRequestRebuildsThreeSessions) {
  std::vector<std::shared_ptr<RecoveryPadControl>> controls;
  std::vector<std::shared_ptr<FakePhone>> phones;
  for (int i = 0; i < 3; ++i) {
    const std::string code = "AC9000" + std::to_string(i);
    service.SetPadKeys(code, "new-ak-" + code, "new-sk-" + code);
    controls.push_back(controller(code, 20 + i));
    phones.push_back(factory.last());
  }
  const size_t postsBefore = clock.posted().size();
  for (auto& phone : phones) ASSERT_TRUE(expire(phone));
  for (auto& c : controls) EXPECT_EQ(c->getRecoveryState(), 1);
  ASSERT_TRUE(expire(phones[0]));  // a duplicate notice only counts
  throughRequest(1);
  ASSERT_TRUE(clock.waitPosted(postsBefore + 3 + 1 + 3));  // stop steps, sender, apply steps
  clock.advance(0);
  auto sent = requests(kToken);
  ASSERT_EQ(sent.size(), 1u);
  Json::Value body;
  ASSERT_TRUE(Json::Reader().parse(sent[0].body, body));
  EXPECT_EQ(body["padList"].size(), 3u);
  EXPECT_EQ(body["userId"].asString(), "pc_10001");
  EXPECT_TRUE(log.contains("01 credential recovery batch stage=backend-request requestCount=3 uniquePadCount=3"));
  ASSERT_EQ(factory.count(), 6u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(controls[i]->getRecoveryState(), 2);
    EXPECT_EQ(controls[i]->getCredentials().first, "new-ak-AC9000" + std::to_string(i));
  }
  auto phones2 = factory.phones();
  for (size_t i = 3; i < 6; ++i) ASSERT_TRUE(phones2[i]->play(720, 1280));
  for (auto& c : controls) EXPECT_EQ(c->getRecoveryState(), 0);
  EXPECT_EQ(log.matching("stage=sdk-ready-after-rebuild").size(), 3u);
  EXPECT_EQ(log.matching("changedFromExpiredSession=true duplicateCallbacks=1").size(), 1u);
  for (auto& c : controls) c->stop2();
}

TEST_F(PadControlRecoveryTest, SamePadQueuedTwiceIsAskedForOnceAndBothAreAnswered) {
  std::atomic<int> answered{0};
  for (int i = 0; i < 2; ++i) {
    PadControl::KdCredentialRecoveryBatchEntry entry;
    entry.clientId = "pc_10001";
    entry.padCode = "AC32010";
    entry.onSuccess = [&](const Json::Value& reply) {
      if (reply["data"].size() == 1u) ++answered;
    };
    entry.onFailure = [](int, const std::wstring&) { ADD_FAILURE(); };
    PadControl::queueRecoveryEntry(std::move(entry));
  }
  EXPECT_EQ(clock.posted().size(), 1u);  // one sender, 50 ms later
  EXPECT_EQ(clock.posted()[0], std::make_pair(int(kThreadMisc), int64_t{50}));
  clock.advance(50);
  ASSERT_TRUE(service.WaitForRequests(1, std::chrono::seconds(10), kToken));
  ASSERT_TRUE(log.waitFor("stage=backend-response result=success requestCount=2 returnedCount=1"));
  // The callbacks follow the line on the HTTP worker.
  for (int i = 0; i < 1000 && answered.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(answered.load(), 2);
  EXPECT_EQ(requests(kToken)[0].body, "{\"expire\":3600,\"padList\":[\"AC32010\"],\"userId\":\"pc_10001\"}\n");
  EXPECT_TRUE(log.contains("requestCount=2 uniquePadCount=1"));
}

TEST_F(PadControlRecoveryTest, RepliesEndTheAttemptInTheRightState) {
  auto entry = [](const std::string& code, const std::string& ak) {
    Json::Value v(Json::objectValue);
    v["padCode"] = code;
    v["accessKey"] = ak;
    v["accessSecretKey"] = "sk-" + ak;
    return v;
  };
  Json::Value twice(Json::arrayValue);
  twice.append(entry("AC32010", "first"));
  twice.append(entry("AC32010", "second"));
  Json::Value other(Json::arrayValue);
  other.append(entry("AC99999", "other"));
  struct Case {
    const char* name;
    vxtest::HttpReply reply;
    int state;           // after the reply (2: restarted)
    std::string ak;      // credentials afterwards
    const char* line;    // a log line part
  };
  const Case cases[] = {
      {"duplicate entry", vxtest::FakeService::Ok(twice), 2, "first", "classification=backend-issued-different-credential"},
      {"single object", vxtest::FakeService::Ok(entry("AC32010", "single")), 2, "single", "returnedCount=1"},
      {"null data", vxtest::FakeService::Ok(), 3, "old-ak-AC32010", "stage=backend-response-missing-credential"},
      {"missing pad", vxtest::FakeService::Ok(other), 3, "old-ak-AC32010", "stage=backend-response-missing-credential"},
      {"error code", vxtest::FakeService::Reply(5001, "no keys"), 3, "old-ak-AC32010",
       "stage=backend-response result=failed padCode=AC32010"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture lines;
    service.SetReply(kToken, tc.reply);
    service.ClearRequests();
    auto c = controller("AC32010", 31);
    const size_t phonesBefore = factory.count();
    const size_t postsBefore = clock.posted().size();
    ASSERT_TRUE(expire(factory.last()));
    throughRequest(1);
    if (tc.state == 2) {
      ASSERT_TRUE(clock.waitPosted(postsBefore + 3));
      clock.advance(0);
    } else {
      ASSERT_TRUE(lines.waitFor(tc.line));
    }
    EXPECT_EQ(c->getRecoveryState(), tc.state);
    EXPECT_EQ(c->getCredentials().first, tc.ak);
    EXPECT_TRUE(lines.contains(tc.line));
    EXPECT_EQ(factory.count(), phonesBefore + (tc.state == 2 ? 1 : 0));
    if (tc.state == 3) {
      // Refused until a large start or a stop resets it.
      c->start2();
      EXPECT_EQ(factory.count(), phonesBefore);
      c->stop2();
      EXPECT_EQ(c->getRecoveryState(), 0);
      c->start2();
      EXPECT_EQ(factory.count(), phonesBefore + 1);
    }
    c->stop2();
  }
}

// The keys request of a recovery gets no answer at all (the connection
// closes without a reply, as in an outage): the attempt ends as failed
// instead of waiting for good, nothing is restarted by it, and the card
// goes on as after any failed start: back in view, it starts its preview.
TEST_F(PadControlRecoveryTest, AKeysRequestThatFailsInTransportEndsTheAttemptFailed) {
  service.SetReply(kToken, vxtest::HttpReply(200, "{}").Drop());
  auto c = controller("AC32010", 31);
  const size_t phonesBefore = factory.count();
  ASSERT_TRUE(expire(factory.last()));
  EXPECT_EQ(c->getRecoveryState(), 1);
  throughRequest(1);
  ASSERT_TRUE(log.waitFor("stage=backend-transfer result=failed padCode=AC32010"));
  EXPECT_EQ(log.matching("stage=backend-transfer result=failed padCode=").size(), 1u);
  EXPECT_EQ(log.matching("batch stage=backend-transfer result=failed requestCount=1 ").size(), 1u);
  EXPECT_EQ(c->getRecoveryState(), 0);
  EXPECT_EQ(factory.count(), phonesBefore);  // the recovery restarted nothing
  clock.advance(1000);
  EXPECT_EQ(factory.count(), phonesBefore);
  // The card comes into view again: a preview as after any failed start.
  c->SendPlayControlReq(true, true);
  c->SendPlayControlReq(false, true);
  EXPECT_EQ(factory.count(), phonesBefore + 1);
  service.ClearReply(kToken);
  c->stop2();
}

// The card leaves the view while the new credentials are fetched: the
// recovery starts no preview out of sight and ends; the card, back in view,
// starts one with the new credentials.
TEST_F(PadControlRecoveryTest, ACardThatLeftTheViewMeanwhileGetsNoPreviewFromTheRecovery) {
  service.SetPadKeys("AC32010", "new-ak", "new-sk");
  auto c = controller("AC32010", 33);
  const size_t phonesBefore = factory.count();
  const size_t postsBefore = clock.posted().size();
  ASSERT_TRUE(expire(factory.last()));
  throughRequest(1);  // the expired session stopped, the credentials asked for
  c->SendPlayControlReq(true, true);
  ASSERT_TRUE(clock.waitPosted(postsBefore + 3));
  clock.advance(0);
  EXPECT_EQ(factory.count(), phonesBefore);
  EXPECT_EQ(c->getRecoveryState(), 0);
  EXPECT_EQ(c->getCredentials().first, "new-ak");
  EXPECT_TRUE(log.contains("reason=card-out-of-view"));
  c->SendPlayControlReq(false, true);
  ASSERT_EQ(factory.count(), phonesBefore + 1);
  EXPECT_EQ(c->getSessionFingerprints().first, PadControl::credentialFingerprint("access-key", "new-ak"));
  c->stop2();
}

TEST_F(PadControlRecoveryTest, RenewalReachesTheSessionOrIsOnlyStaged) {
  auto c = controller("AC32010", 31);
  auto phone = factory.last();
  c->updateAccessKey("fresh-ak", "fresh-sk");
  EXPECT_EQ(args(phone, "UpdateAccessKey").size(), 1u);
  EXPECT_EQ(c->getSessionFingerprints().first, PadControl::credentialFingerprint("access-key", "fresh-ak"));
  EXPECT_TRUE(log.contains("stage=sdk-proactive-update padCode=AC32010"));
  ASSERT_TRUE(expire(phone));
  c->updateAccessKey("staged-ak", "staged-sk");
  EXPECT_EQ(phone->count("UpdateAccessKey"), 1u);
  EXPECT_EQ(c->getCredentials(), std::make_pair(std::string("staged-ak"), std::string("staged-sk")));
  EXPECT_TRUE(log.contains("stage=background-token-staged padCode=AC32010"));
  EXPECT_TRUE(log.contains("updateAkSkCalled=false"));
  c->clearCredentials();
  EXPECT_EQ(c->getCredentials(), std::make_pair(std::string(), std::string()));
  c->stop2();
  // No key or secret in the log, only fingerprints.
  for (auto& line : log.lines())
    for (const char* secret : {"fresh-ak", "fresh-sk", "staged-ak", "staged-sk", "old-sk-AC32010"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(PadControlRecoveryTest, AnAttemptThatFailsAtAnyStepEndsFailedAndIsNotRetried) {
  const int video = kThreadVideo1 + 31 % 5;
  struct Case {
    const char* name;
    int thread;  // the post refused (-1: none)
    int64_t delay;
    bool noUser;        // nobody signed in when the request is due
    bool restartFails;  // no session object for the restart
    const char* line;
    size_t tokenRequests;
  };
  const Case cases[] = {
      {"stop step not dispatched", video, 100, false, false,
       "stage=dispatch-failed padCode=AC32010 recoverySequence=", 0},
      {"nobody signed in", -1, 0, true, false, "stage=request-user-missing result=failed padCode=AC32010", 0},
      {"batch sender not dispatched", kThreadMisc, 50, false, false,
       "stage=backend-response result=failed padCode=AC32010 recoverySequence=", 0},
      {"apply step not dispatched", video, 0, false, false,
       "stage=backend-response-dispatch result=failed padCode=AC32010", 1},
      {"restart fails", -1, 0, false, true, "stage=sdk-rebuild-start result=failed padCode=AC32010", 1},
  };
  auto setUser = [](int64_t id) {
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getUserInfo().userId = id;
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture lines;
    service.ClearRequests();
    auto c = controller("AC32010", 31);
    auto phone = factory.last();
    const size_t phonesBefore = factory.count();
    const size_t postsBefore = clock.posted().size();
    clock.refuseWhen([&tc](int thread, int64_t delay) { return thread == tc.thread && delay == tc.delay; });
    if (tc.noUser) setUser(0);
    factory.refuse = tc.restartFails;
    ASSERT_TRUE(expire(phone));
    clock.advance(100);
    clock.advance(50);
    if (tc.restartFails) {
      ASSERT_TRUE(clock.waitPosted(postsBefore + 3));  // stop step, sender, apply step
      clock.advance(0);
    }
    ASSERT_TRUE(lines.waitFor(tc.line));
    clock.refuseWhen(nullptr);
    setUser(sessiontest::kUserId);
    factory.refuse = false;
    EXPECT_EQ(c->getRecoveryState(), 3);
    EXPECT_EQ(requests(kToken).size(), tc.tokenRequests);
    EXPECT_EQ(factory.count(), phonesBefore);  // nothing restarted
    EXPECT_EQ(lines.matching(tc.line).size(), 1u);
    if (tc.thread == kThreadMisc) {
      EXPECT_TRUE(lines.contains("code=-1 messageLength=41 duplicateCallbacks=0"));
    }
    // Later notices of the refused session only count; a stop resets.
    if (phone->notic()) {
      ASSERT_TRUE(expire(phone));
      EXPECT_EQ(c->getRecoveryState(), 3);
    }
    clock.advance(1000);
    EXPECT_EQ(factory.count(), phonesBefore);
    c->stop2();
    EXPECT_EQ(c->getRecoveryState(), 0);
  }
  EXPECT_EQ(clock.pending(), 0u);
}

TEST_F(PadControlRecoveryTest, ARebuiltSessionThatExpiresAgainIsStoppedOnceAndNotRebuilt) {
  service.SetPadKeys("AC32010", "new-ak", "new-sk");
  auto rebuilt = [&](const std::shared_ptr<RecoveryPadControl>& c) {
    const size_t posts = clock.posted().size();
    EXPECT_TRUE(expire(factory.last()));
    throughRequest(1);
    EXPECT_TRUE(clock.waitPosted(posts + 3));  // stop step, sender, apply step
    clock.advance(0);
    EXPECT_EQ(c->getRecoveryState(), 2);
    service.ClearRequests();
    return factory.last();
  };
  {
    auto c = controller("AC32010", 31);
    auto second = rebuilt(c);
    ASSERT_EQ(factory.count(), 2u);
    ASSERT_TRUE(expire(second));
    EXPECT_EQ(c->getRecoveryState(), 3);
    EXPECT_TRUE(log.contains(
        "changedFromOriginalExpired=true classification=sdk-expired-backend-issued-different-credential "
        "duplicateCallbacks=0 automaticRetry=false"));
    ASSERT_TRUE(expire(second));  // a duplicate, written in the stop line
    clock.advance(99);
    EXPECT_EQ(second->count("Uninit"), 0u);
    clock.advance(1);
    EXPECT_EQ(second->count("Uninit"), 1u);
    EXPECT_TRUE(log.contains("reason=credential-rebuild-expired"));
    EXPECT_TRUE(log.contains("stage=stop-rejected-rebuild padCode=AC32010"));
    EXPECT_NE(log.matching("stage=stop-rejected-rebuild padCode=AC32010")[0].find("duplicateCallbacks=1"),
              std::string::npos);
    clock.advance(1000);
    EXPECT_EQ(factory.count(), 2u);
    EXPECT_EQ(c->getRecoveryState(), 3);
    EXPECT_TRUE(requests(kToken).empty());
    c->stop2();
  }
  {
    // The user opens the phone before the stop step: the large start resets
    // the attempt, and the pending step leaves the new session alone.
    auto c = controller("AC32010", 32);
    auto second = rebuilt(c);
    ASSERT_TRUE(expire(second));
    ASSERT_TRUE(second->callBackAndWait([](auto& n) { n.OnError(60102029, "access key expired"); }));
    c->start();
    EXPECT_EQ(c->getRecoveryState(), 0);
    EXPECT_TRUE(log.contains("reason=manual-large-start previousState=3"));
    auto third = factory.last();
    ASSERT_NE(third, second);
    clock.advance(1000);
    EXPECT_EQ(third->count("Uninit"), 0u);
    EXPECT_TRUE(c->isRunning());
    c->stop2();
  }
  {
    // The stop step cannot be dispatched: logged, the state stays failed.
    auto c = controller("AC32010", 33);
    auto second = rebuilt(c);
    clock.refuseWhen([](int thread, int64_t delay) { return thread == kThreadVideo1 + 33 % 5 && delay == 100; });
    ASSERT_TRUE(expire(second));
    clock.refuseWhen(nullptr);
    EXPECT_EQ(c->getRecoveryState(), 3);
    EXPECT_TRUE(log.contains("stage=stop-rejected-rebuild-dispatch result=failed padCode=AC32010"));
    clock.advance(1000);
    EXPECT_EQ(second->count("Uninit"), 0u);
    EXPECT_EQ(factory.last(), second);
    c->stop2();
  }
}

}  // namespace
