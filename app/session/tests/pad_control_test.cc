// PadControl over the scripted facade phone: what it hands the facade, the
// starts it refuses, and what its callbacks reach.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/core/storage_manager.h"
#include "app/core/user_manager.h"
#include "app/session/pad_control.h"
#include "app/session/tests/session_test_env.h"
#include "platform/kit/ui/control.h"
#include "testing/session_doubles/session_doubles.h"

namespace {

using sessiontest::LogCapture;
using vxtest::FakePhone;
using vxtest::FakePhoneFactory;
using vxtest::RecordingCard;
using vxtest::RecordingPadForm;
using vxtest::RecordingSink;

// Reaches the recovery state, which credential recovery drives.
struct TestPadControl : PadControl {
  using PadControl::PadControl;
  using PadControl::recoveryState;
};

// A card's display box: a control that takes frames.
struct SinkBox : ui::Control, RecordingSink {};

class PadControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pad = makePadInfo();
    pad->equipmentId = 12;  // video thread 14 + 12 % 5 = 16
    pad->padCode = "AC32010";
    pad->status = 1;
    pad->cvmStatus = 100;
    pad->accessKey = "ak-12";
    pad->accessSecretKey = "sk-0012";
    StorageManager::getInstance().setIntegerForKey("setting_cloud_keyboard", 0);
    StorageManager::getInstance().setIntegerForKey("quality_level", 1);
    setenv("VANTORIX_SDK_URL", "https://sdk.test.invalid/", 1);
  }
  void TearDown() override { unsetenv("VANTORIX_SDK_URL"); }

  std::shared_ptr<TestPadControl> make() {
    auto c = std::make_shared<TestPadControl>(pad);
    return c;
  }
  // A preview session that plays 720x1280 into a sink.
  std::shared_ptr<FakePhone> playing(const std::shared_ptr<TestPadControl>& c, VideoRenderSink* sink) {
    c->start2();
    auto phone = factory.last();
    EXPECT_TRUE(phone);
    EXPECT_TRUE(phone->play(720, 1280));
    c->setVideoRenderSink(sink);
    return phone;
  }

  LogCapture log;
  FakePhoneFactory factory;
  std::shared_ptr<PadInfo> pad;
};

TEST_F(PadControlTest, PreviewAndLargeFlowsHandTheFacadeTheirRecords) {
  RecordingCard card;
  SinkBox box;
  card.displayBox = &box;
  auto c = make();
  c->setPadCardItem(&card);
  c->start2();
  ASSERT_EQ(factory.count(), 1u);
  auto phone = factory.last();
  EXPECT_EQ(phone->names(), (std::vector<std::string>{"Init", "Start"}));
  auto data = phone->data();
  EXPECT_STREQ(data.baseUrl, "https://sdk.test.invalid");
  EXPECT_STREQ(data.userId, "pc_10001");
  EXPECT_STREQ(data.accessKey, "ak-12");
  EXPECT_STREQ(data.secretKey, "sk-0012");
  EXPECT_STREQ(data.padCode, "AC32010");
  EXPECT_EQ(data.playMode, 0);
  EXPECT_EQ(data.inputMode, 1);  // "setting_cloud_keyboard" 0: local input
  auto video = phone->video();
  EXPECT_EQ(video.format, 264);
  EXPECT_EQ(video.width, 182);  // level 4
  EXPECT_EQ(video.height, 323);
  EXPECT_EQ(video.fps, 1);
  EXPECT_EQ(video.bitrate, 1024);
  auto sys = phone->sys();
  EXPECT_EQ(std::vector<int>({sys.autoReconnect, sys.wsConnectTimeout, sys.reconnectInterval, sys.useWss,
                              sys.httpConnectTimeOut, sys.httpReqTimeOut, sys.autoChangeIsp, sys.mouseDpi}),
            std::vector<int>({1, 5000, 3000, 1, 5000, 5000, 1, 10}));
  auto out = phone->out();
  EXPECT_FALSE(out.renderInWindow);
  EXPECT_EQ(out.decodeMode, 0);
  EXPECT_EQ(out.outPixelFormat, 1);
  EXPECT_TRUE(out.sdkPlaysAudio);
  EXPECT_TRUE(out.audioOff);  // a preview is silent
  EXPECT_TRUE(c->isRunning());
  EXPECT_EQ(c->getStatus(), 1);
  EXPECT_EQ(card.count("getDisplayBox"), 1u);
  EXPECT_TRUE(log.contains("01 credential evidence stage=sdk-start padCode=AC32010 flow=preview-small "
                           "connectionGeneration=1 recoverySequence=0 akFp=" +
                           PadControl::credentialFingerprint("access-key", "ak-12") +
                           " skFp=" + PadControl::credentialFingerprint("access-secret-key", "sk-0012")));

  // Frames go to the card's box.
  std::string pixels(720 * 1280 * 4, '\x5a');
  ASSERT_TRUE(phone->callBackAndWait([&](auto& n) { n.OnVideoNotic(720, 1280, pixels.data(), int(pixels.size())); }));
  ASSERT_EQ(box.count(), 1u);
  auto f = box.last();
  EXPECT_EQ(f->getStride(), 2880u);
  EXPECT_EQ(f->getSize(), 720u * 1280 * 4);
  EXPECT_EQ(f->getRotation(), 0);
  EXPECT_EQ(std::memcmp(f->getData(), pixels.data(), pixels.size()), 0);

  // The large flow from a window, with the cloud keyboard and level 2.
  c->stop2();
  EXPECT_EQ(phone->count("Uninit"), 1u);
  EXPECT_FALSE(c->isRunning());
  StorageManager::getInstance().setIntegerForKey("setting_cloud_keyboard", 1);
  StorageManager::getInstance().setIntegerForKey("quality_level", 2);
  RecordingPadForm window;
  RecordingSink renderer;
  window.display = &renderer;
  c->setPadForm(&window);
  c->start();
  ASSERT_EQ(factory.count(), 2u);
  phone = factory.last();
  EXPECT_EQ(phone->data().inputMode, 2);
  video = phone->video();
  EXPECT_EQ(std::vector<int>({video.width, video.height, video.fps, video.bitrate}),
            std::vector<int>({360, 640, 15, 614400}));
  EXPECT_FALSE(phone->out().audioOff);
  EXPECT_TRUE(phone->out().sdkPlaysAudio);
  EXPECT_EQ(window.count("getDisplay"), 1u);
  EXPECT_EQ(window.count("onStreamConnected"), 1u);
  EXPECT_EQ(card.count("getDisplayBox"), 1u);  // the window's display comes first
  ASSERT_TRUE(phone->callBackAndWait([&](auto& n) { n.OnVideoNotic(720, 1280, pixels.data(), int(pixels.size())); }));
  EXPECT_EQ(renderer.count(), 1u);
  EXPECT_EQ(box.count(), 1u);
  EXPECT_TRUE(log.contains("flow=large connectionGeneration=3"));

  // The window takes the session's sound and gives it back.
  c->setWindowPlayback(true);
  c->setWindowPlayback(false);
  auto plays = phone->calls("SendPlayControl");
  ASSERT_EQ(plays.size(), 2u);
  EXPECT_EQ(plays[0].args, "1,1");
  EXPECT_EQ(plays[1].args, "1,0");
  c->setPadForm(nullptr);
}

TEST_F(PadControlTest, RefusedStartsAndStops) {
  struct Case {
    const char* name;
    std::function<void(TestPadControl&)> setup;
    std::function<void(TestPadControl&)> act;
    size_t phones;       // session objects made
    int status;          // m_status afterwards
    const char* line;    // a log line that must appear ("" for none)
    int64_t generation;  // connectionGeneration afterwards
  };
  const std::string longCode(256, 'P');
  Case cases[] = {
      {"recovery fetching", [](auto& c) { c.recoveryState = 1; }, [](auto& c) { c.start2(); }, 0, 0,
       "PadControl::start2 blocked by credential recovery state=1 padCode=AC32010", 0},
      {"recovery failed", [](auto& c) { c.recoveryState = 3; }, [](auto& c) { c.start2(); }, 0, 0,
       "PadControl::start2 blocked by credential recovery state=3 padCode=AC32010", 0},
      {"large start while fetching", [](auto& c) { c.recoveryState = 1; }, [](auto& c) { c.start(); }, 0, 0,
       "PadControl::start deferred while credential recovery is fetching padCode=AC32010", 0},
      {"cvmStatus 102", [&](auto&) { pad->cvmStatus = 102; }, [](auto& c) { c.start2(); }, 0, 0,
       "m_padInfo->status=1  m_padInfo->cvmStatus102", 0},
      {"billing stopped", [&](auto&) { pad->status = 2; }, [](auto& c) { c.start(); }, 0, 0,
       "m_padInfo->status=2  m_padInfo->cvmStatus100", 0},
      {"empty access key", [](auto& c) { c.setCredentials("", "sk-0012"); }, [](auto& c) { c.start2(); }, 0, 0,
       "PadControl::start2 credential missing accessKeyLength=0 accessSecretKeyLength=7", 0},
      {"second start2", nullptr,
       [](auto& c) {
         c.start2();
         c.start2();
       },
       1, 1, "", 1},
      {"large start during the preview", nullptr,
       [](auto& c) {
         c.start2();
         c.start();
       },
       1, 1, "PadControl::start: m_isRunning=true", 1},
      {"stop without pad code", [&](auto&) { pad->padCode.clear(); }, [](auto& c) { c.stop2(); }, 0, 0, "", 0},
      {"Init fails", [&](auto&) { factory.prepare = [](FakePhone& p) { p.initResult = -1; }; },
       [](auto& c) { c.start2(); }, 1, 0, "PadControl::start2()-> sdk init nRet -1", 1},
      {"Start fails", [&](auto&) { factory.prepare = [](FakePhone& p) { p.startResult = -1; }; },
       [](auto& c) { c.start(); }, 1, 0, "PadControl::start()-> sdk Start nRet -1", 1},
      {"no session object", [&](auto&) { factory.refuse = true; }, [](auto& c) { c.start2(); }, 0, 0,
       "PadControl::start2 failed to create connection client", 1},
      {"pad code of 256 bytes", [&](auto&) { pad->padCode = longCode; }, [](auto& c) { c.start2(); }, 1, 0,
       "accessKeyLength=5 accessSecretKeyLength=7 padCodeLength=256", 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SetUp();
    factory.prepare = nullptr;
    factory.refuse = false;
    LogCapture caseLog;
    const size_t before = factory.count();
    auto c = make();
    if (k.setup) k.setup(*c);
    k.act(*c);
    EXPECT_EQ(factory.count() - before, k.phones);
    EXPECT_EQ(c->getStatus(), k.status);
    EXPECT_EQ(c->getConnectionGeneration(), k.generation);
    if (*k.line) {
      EXPECT_TRUE(caseLog.contains(k.line)) << k.line;
    }
    if (k.phones == 1) {
      auto phone = factory.last();
      if (k.status == 0) {
        // A failed start lets the object go (the factory holds the last
        // reference); one that was initialised is ended first.
        EXPECT_EQ(phone.use_count(), 2);  // the factory's and this one
        EXPECT_FALSE(c->isRunning());
        EXPECT_EQ(phone->count("Uninit"), phone->count("Start"));
        EXPECT_EQ(phone->initCalled(), std::string(k.name) != "pad code of 256 bytes");
      }
    }
    if (std::string(k.name) == "stop without pad code") {
      EXPECT_FALSE(caseLog.contains("PadControl::stop2"));
    }
  }
  // No key, secret or clipboard text in any line: checked on the whole log.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("ak-12"), std::string::npos) << line;
    EXPECT_EQ(line.find("sk-0012"), std::string::npos) << line;
  }
}

TEST_F(PadControlTest, CallbacksFromThePhonesThread) {
  auto c = make();
  RecordingPadForm window;
  c->setPadForm(&window);
  RecordingSink sink;
  auto phone = playing(c, &sink);
  EXPECT_EQ(phone->count("StartOut"), 1u);
  EXPECT_TRUE(c->isRunning());

  // Orientation: 3 is landscape (270, mode 0), 2 portrait (0, mode 1).
  ASSERT_TRUE(phone->callBackAndWait([](auto& n) { n.OnScreenNotic(720, 1280, 1024, 30, 3); }));
  EXPECT_EQ(c->getRemoteScreenMode(), 0);
  ASSERT_TRUE(phone->callBackAndWait([](auto& n) { n.OnScreenNotic(720, 1280, 1024, 30, 2); }));
  EXPECT_EQ(c->getRemoteScreenMode(), 1);
  auto turns = window.calls("onScreenRotation");
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].args, "270");
  EXPECT_EQ(turns[1].args, "0");
  EXPECT_EQ(turns[0].thread, -1);  // the phone's own thread, not a numbered one

  int chosen = 0;
  const int offered[] = {265, 264};
  ASSERT_TRUE(phone->callBackAndWait([&](auto& n) { chosen = n.OnChooseVideoFormat(offered, 2); }));
  EXPECT_EQ(chosen, 264);

  ASSERT_TRUE(phone->callBackAndWait([](auto& n) { n.OnDelayNotic(37); }));
  EXPECT_EQ(window.calls("onDelay").at(0).args, "37");

  // A connection notice (0) changes nothing; an error ends the flags and
  // reaches the window with its text.
  ASSERT_TRUE(phone->callBackAndWait([](auto& n) { n.OnError(0, "success"); }));
  EXPECT_TRUE(c->isRunning());
  EXPECT_EQ(window.count("onError"), 0u);
  ASSERT_TRUE(phone->callBackAndWait([](auto& n) { n.OnError(60101001, "云机连接失败"); }));
  EXPECT_FALSE(c->isRunning());
  EXPECT_EQ(c->getStatus(), 0);
  EXPECT_EQ(window.calls("onError").at(0).args, "60101001,云机连接失败,1");
  EXPECT_EQ(phone->count("Uninit"), 0u);  // the object is kept

  // A malformed picture never reaches the sink.
  std::string bytes(100 * 4 * 10, '\0');
  ASSERT_TRUE(phone->callBackAndWait([&](auto& n) {
    n.OnVideoNotic(100, 0, bytes.data(), int(bytes.size()));       // no rows
    n.OnVideoNotic(100, 10, bytes.data(), int(bytes.size()) - 4);  // not whole rows
    n.OnVideoNotic(120, 10, bytes.data(), int(bytes.size()));      // rows too short
    n.OnVideoNotic(100, 10, bytes.data(), int(bytes.size()));      // fine
  }));
  EXPECT_EQ(sink.count(), 1u);
  EXPECT_EQ(log.matching("malformed frame").size(), 1u);  // logged at the 1st, 101st, ...

  window.clear();
  c->setPadForm(nullptr);
  ASSERT_TRUE(phone->callBackAndWait([](auto& n) { n.OnDelayNotic(40); }));
  EXPECT_EQ(window.count("onDelay"), 0u);

  // Play control 0 stops the session on the phone's video thread.
  ASSERT_TRUE(phone->callBack([](auto& n) { n.OnPlayControlRes(0, ""); }));
  ASSERT_TRUE(phone->waitFor("Uninit"));
  EXPECT_EQ(phone->calls("Uninit").at(0).thread, 16);
  EXPECT_FALSE(c->isRunning());
}

TEST_F(PadControlTest, ASessionThatFailsWhileStartingIsNotMarkedRunning) {
  // The session reports its failure on its own thread before Start returns.
  factory.prepare = [](FakePhone& phone) {
    phone.duringStart = [](FakePhone& p) {
      EXPECT_TRUE(p.callBackAndWait([](auto& n) { n.OnError(60101001, "connect failed"); }));
    };
  };
  auto c = make();
  RecordingPadForm window;
  c->setPadForm(&window);
  c->start();
  EXPECT_FALSE(c->isRunning());
  EXPECT_EQ(c->getStatus(), 0);
  EXPECT_EQ(window.count("onError"), 1u);
  EXPECT_EQ(window.count("onStreamConnected"), 0u);
  c->setPadForm(nullptr);
  // So the card's resume starts it afresh.
  factory.prepare = nullptr;
  c->SendPlayControlReq(false, true);
  ASSERT_EQ(factory.count(), 2u);
  EXPECT_TRUE(c->isRunning());
  c->stop2();
}

TEST_F(PadControlTest, ACardTakenAwayGetsNoFramesButAWindowKeepsThem) {
  // The main window takes its cards away (and destroys them) at its close
  // and when a phone leaves the list: from then on no frame may go into a
  // card's box, even from a session started meanwhile.
  RecordingCard card;
  SinkBox box;
  card.displayBox = &box;
  auto c = make();
  c->setPadCardItem(&card);
  c->start2();
  auto phone = factory.last();
  ASSERT_TRUE(phone);
  ASSERT_TRUE(phone->play(4, 2));
  std::string bytes(4 * 4 * 2, '\0');
  auto frame = [&] {
    return phone->callBackAndWait([&](auto& n) { n.OnVideoNotic(4, 2, bytes.data(), int(bytes.size())); });
  };
  ASSERT_TRUE(frame());
  EXPECT_EQ(box.count(), 1u);
  c->setPadCardItem(nullptr);
  ASSERT_TRUE(frame());
  EXPECT_EQ(box.count(), 1u);
  // A start without a card attaches nothing.
  c->stop2();
  c->start2();
  auto second = factory.last();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->play(4, 2));
  ASSERT_TRUE(second->callBackAndWait([&](auto& n) { n.OnVideoNotic(4, 2, bytes.data(), int(bytes.size())); }));
  EXPECT_EQ(box.count(), 1u);
  // A window's sink is the window's: it stays when the card goes.
  RecordingSink windowSink;
  c->setPadCardItem(&card);
  c->setVideoRenderSink(&windowSink);
  c->setPadCardItem(nullptr);
  ASSERT_TRUE(second->callBackAndWait([&](auto& n) { n.OnVideoNotic(4, 2, bytes.data(), int(bytes.size())); }));
  EXPECT_EQ(windowSink.count(), 1u);
  EXPECT_EQ(box.count(), 1u);
  c->setVideoRenderSink(nullptr);
  c->stop2();
}

// A sink that shows pictures at 90 x 160 in their own shape.
struct SizedSink : RecordingSink {
  void wantedSize(int frameWidth, int frameHeight, int* width, int* height) const override {
    *width = frameWidth < frameHeight ? 90 : 160;
    *height = frameWidth < frameHeight ? 160 : 90;
  }
};

TEST_F(PadControlTest, TheSessionIsAskedForFramesAtTheSizeTheSinkShowsThem) {
  SizedSink card;
  auto c = make();
  auto phone = playing(c, &card);
  auto frame = [](FakePhone& p, int w, int h) {
    std::string bytes(size_t(w) * size_t(h) * 4, '\0');
    return p.callBackAndWait([&](auto& n) { n.OnVideoNotic(w, h, bytes.data(), int(bytes.size())); });
  };
  auto sizes = [](FakePhone& p) {
    std::vector<std::string> out;
    for (const auto& call : p.calls("SetOutSize")) out.push_back(call.args);
    return out;
  };
  // Asked once at the first frame; the smaller frames that follow match
  // the wish and ask nothing more.
  ASSERT_TRUE(frame(*phone, 720, 1280));
  ASSERT_TRUE(frame(*phone, 90, 160));
  ASSERT_TRUE(frame(*phone, 90, 160));
  EXPECT_EQ(sizes(*phone), (std::vector<std::string>{"90,160"}));
  // The phone turns: a landscape frame wishes for a landscape size.
  ASSERT_TRUE(frame(*phone, 160, 90));
  ASSERT_TRUE(frame(*phone, 160, 90));
  EXPECT_EQ(sizes(*phone), (std::vector<std::string>{"90,160", "160,90"}));
  // A sink with no wish of its own (a phone window's renderer) gets the
  // stream's size back.
  RecordingSink window;
  c->setVideoRenderSink(&window);
  ASSERT_TRUE(frame(*phone, 90, 160));
  EXPECT_EQ(sizes(*phone), (std::vector<std::string>{"90,160", "160,90", "0,0"}));
  // A new session starts at the stream's size: it is asked again.
  c->stop2();
  auto second = playing(c, &card);
  ASSERT_TRUE(frame(*second, 720, 1280));
  EXPECT_EQ(sizes(*second), (std::vector<std::string>{"90,160"}));
  c->setVideoRenderSink(nullptr);
  c->stop2();
}

TEST_F(PadControlTest, SoundThatCannotPlayLeavesTheSessionRunningAndTheWindowUntold) {
  // A machine without a sound device: the session says so while the window
  // starts it, and again each time sound is switched on.
  factory.prepare = [](FakePhone& phone) {
    phone.duringStart = [](FakePhone& p) {
      EXPECT_TRUE(p.callBackAndWait([](auto& n) { n.OnError(60706001, "Start Audio Play failed"); }));
    };
  };
  auto c = make();
  RecordingPadForm window;
  c->setPadForm(&window);
  c->start();
  EXPECT_TRUE(c->isRunning());
  EXPECT_EQ(window.count("onStreamConnected"), 1u);
  auto phone = factory.last();
  ASSERT_TRUE(phone);
  ASSERT_TRUE(phone->callBackAndWait([](auto& n) {
    n.OnError(60706001, "Start Audio Play failed");
    n.OnError(60705002, "Audio decode init failed");
  }));
  EXPECT_TRUE(c->isRunning());
  EXPECT_EQ(window.count("onError"), 0u);
  EXPECT_EQ(log.matching("playing without sound").size(), 1u);
  // The picture still reaches the window's sink.
  RecordingSink sink;
  c->setVideoRenderSink(&sink);
  std::string bytes(4 * 4 * 2, '\0');
  ASSERT_TRUE(phone->callBackAndWait([&](auto& n) { n.OnVideoNotic(4, 2, bytes.data(), int(bytes.size())); }));
  EXPECT_EQ(sink.count(), 1u);
  // Other errors still end the session as before.
  ASSERT_TRUE(phone->callBackAndWait([](auto& n) { n.OnError(60101001, "connect failed"); }));
  EXPECT_FALSE(c->isRunning());
  EXPECT_EQ(window.count("onError"), 1u);
  c->setVideoRenderSink(nullptr);
  c->setPadForm(nullptr);
  c->stop2();
}

TEST_F(PadControlTest, FramesWithoutASinkAreCountedAndLoggedEveryHundred) {
  auto c = make();
  auto phone = playing(c, nullptr);
  std::string pixels(16 * 16 * 4, '\0');
  ASSERT_TRUE(phone->callBackAndWait([&](auto& n) {
    for (int i = 0; i < 250; ++i) n.OnVideoNotic(16, 16, pixels.data(), int(pixels.size()));
  }));
  auto lines = log.matching("videoRenderSink is null");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "PadControl::OnVideoNotic equipmentId=12 videoRenderSink is null, dropped 1 frames");
  EXPECT_EQ(lines[1], "PadControl::OnVideoNotic equipmentId=12 videoRenderSink is null, dropped 101 frames");
  EXPECT_EQ(lines[2], "PadControl::OnVideoNotic equipmentId=12 videoRenderSink is null, dropped 201 frames");
  auto first = log.matching("FIRST FRAME");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], "PadControl::OnVideoNotic FIRST FRAME equipmentId=12 16x16 len=1024 renderer=0x0");
}

TEST_F(PadControlTest, SinksSwappedWhileFramesFlowAreNeverUsedAfterTheSwap) {
  // Every frame carries its number; each sink notes where frames landed.
  struct Landing {
    int sink;
    uint32_t number;
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Landing> landed;
  struct NumberSink : VideoRenderSink {
    NumberSink(int i, std::mutex* m, std::condition_variable* c, std::vector<Landing>* l)
        : id(i), mutex(m), cv(c), landed(l) {}
    int id;
    std::mutex* mutex;
    std::condition_variable* cv;
    std::vector<Landing>* landed;
    void onFrame(const std::shared_ptr<VideoFrame>& f) override {
      uint32_t number;
      std::memcpy(&number, f->getData(), sizeof number);
      {
        std::lock_guard<std::mutex> lock(*mutex);
        landed->push_back({id, number});
      }
      cv->notify_all();
    }
  };
  auto landedIn = [&](int id) {
    size_t n = 0;
    for (auto& l : landed) n += l.sink == id;
    return n;
  };

  auto c = make();
  auto phone = playing(c, nullptr);
  std::atomic<bool> stop{false};
  ASSERT_TRUE(phone->callBack([&](auto& n) {
    std::string pixels(32 * 32 * 4, '\0');
    for (uint32_t i = 0; i < 2000000 && !stop.load(); ++i) {
      std::memcpy(pixels.data(), &i, sizeof i);
      n.OnVideoNotic(32, 32, pixels.data(), int(pixels.size()));
    }
  }));
  // The UI thread swaps in three sinks in turn and deletes each old one as
  // soon as the swap returns.
  NumberSink* current = nullptr;
  for (int id = 1; id <= 4; ++id) {
    NumberSink* next = id <= 3 ? new NumberSink(id, &mutex, &cv, &landed) : nullptr;
    sessiontest::runOn(0, [&] {
      c->setVideoRenderSink(next);
      delete current;
      current = next;
    });
    if (!next) break;
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return landedIn(id) >= 200; }));
  }
  stop = true;
  ASSERT_TRUE(phone->callBackAndWait([](auto&) {}));

  // Frames landed in order, each in the sink set at its time: sink numbers
  // never go back, frame numbers only grow.
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_GE(landed.size(), 600u);
  for (size_t i = 1; i < landed.size(); ++i) {
    ASSERT_LE(landed[i - 1].sink, landed[i].sink) << i;
    ASSERT_LT(landed[i - 1].number, landed[i].number) << i;
  }
  EXPECT_GE(landedIn(3), 200u);
}

TEST_F(PadControlTest, ASinkThatKeepsNoFramesReadsTheDecodersPixelsAndAKeepingOneItsOwnCopy) {
  // What a sink saw inside onFrame, and whether its frame outlived the call.
  struct Seen {
    const uint8_t* data = nullptr;
    uint32_t stride = 0;
    uint8_t first = 0, last = 0;
  };
  struct ViewSink : VideoRenderSink {
    bool keeps = false;
    std::vector<Seen> seen;
    std::vector<std::shared_ptr<VideoFrame>> kept;
    void onFrame(const std::shared_ptr<VideoFrame>& f) override {
      seen.push_back({f->getData(), f->getStride(), f->getData()[0], f->getData()[f->getSize() - 1]});
      if (keeps) kept.push_back(f);
    }
    bool keepsFrames() const override { return keeps; }
  };
  for (const bool keeps : {false, true}) {
    SCOPED_TRACE(keeps ? "keeping sink" : "viewing sink");
    ViewSink sink;
    sink.keeps = keeps;
    auto c = make();
    auto phone = playing(c, &sink);
    // The decoder's buffer, rows padded to 48 bytes, written again for
    // the second picture as the decoder does.
    std::string buffer(48 * 6, '\x11');
    ASSERT_TRUE(phone->callBackAndWait([&](auto& n) { n.OnVideoNotic(10, 6, buffer.data(), int(buffer.size())); }));
    std::fill(buffer.begin(), buffer.end(), '\x22');
    ASSERT_TRUE(phone->callBackAndWait([&](auto& n) { n.OnVideoNotic(10, 6, buffer.data(), int(buffer.size())); }));
    ASSERT_EQ(sink.seen.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(sink.seen[i].stride, 48u);
      EXPECT_EQ(sink.seen[i].first, i == 0 ? 0x11 : 0x22);
      EXPECT_EQ(sink.seen[i].last, i == 0 ? 0x11 : 0x22);
      // Only a sink that keeps frames costs a copy.
      EXPECT_EQ(sink.seen[i].data == reinterpret_cast<const uint8_t*>(buffer.data()), !keeps);
    }
    if (keeps) {
      // The kept first picture is its own: the decoder's next one left it.
      ASSERT_EQ(sink.kept.size(), 2u);
      EXPECT_EQ(sink.kept[0]->getData()[0], 0x11);
      EXPECT_EQ(sink.kept[0]->getData()[sink.kept[0]->getSize() - 1], 0x11);
    }
    c->setVideoRenderSink(nullptr);
    c->stop2();
  }
  EXPECT_FALSE(log.contains("kept one"));
}

TEST_F(PadControlTest, DroppingTheLastReferenceEndsTheSession) {
  auto c = make();
  auto phone = playing(c, nullptr);
  std::weak_ptr<PadControl> weak = c;
  c.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(phone->count("Uninit"), 1u);
  // The facade's callback object no longer reaches a controller.
  EXPECT_FALSE(phone->notic());
}

}  // namespace
