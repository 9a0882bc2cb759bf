// Card previews whose start fails or is given up, over the real session
// facade against the fake platform and fake phone nodes on loopback: every
// way a start can end without a picture must give back what it made, read
// where a person would see it, in the process's threads and descriptors;
// and a phone whose kept session names a node that no longer serves it
// plays again, in its card and in its window.
//
// A program of its own: it lowers the process's descriptor limit before the
// first session, so that the facade's control connections have a small limit
// that a few sessions reach.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/storage_manager.h"
#include "app/core/user_manager.h"
#include "app/session/pad_control.h"
#include "app/session/tests/session_test_env.h"
#include "platform/kit/ui/control.h"
#include "sdk/channel_interface/frame.h"
#include "sdk/kd_data_interface/data_env.h"
#include "testing/fake_node/fake_node.h"
#include "testing/fake_platform/fake_platform.h"
#include "testing/http_server/held_port.h"
#include "testing/http_server/http_server.h"
#include "testing/session_doubles/session_doubles.h"
#include "testing/streams/streams.h"
#include "testing/test_ca/test_ca.h"

namespace {

using namespace std::chrono_literals;

// Connections the facade holds at once in this program.
constexpr unsigned kChannelLimit = 16;

size_t entriesIn(const char* folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}
size_t threadCount() { return entriesIn("/proc/self/task"); }
// What each descriptor is open on ("socket:[n]", a path), for the message
// of a failure.
std::string descriptorTargets() {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out += e.path().filename().string() + "=" + std::filesystem::read_symlink(e.path(), ec).string() + " ";
  }
  return out;
}
size_t descriptorCount() { return entriesIn("/proc/self/fd"); }

// Waits until pred holds, at most `limit`.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class StartFailures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Before the facade makes its connection manager, which sizes itself
    // by the limit it finds (and raises the soft one up to the hard one).
    const rlimit low{kd_data_interface::kReservedDescriptors + kChannelLimit * kd_data_interface::kDescriptorsPerSession,
                     kd_data_interface::kReservedDescriptors + kChannelLimit * kd_data_interface::kDescriptorsPerSession};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  }

  void SetUp() override {
    setenv("VANTORIX_CA_FILE", vxtest::GetTestCa().ca_file.c_str(), 1);
    ASSERT_TRUE(platform.Start());
    setenv("VANTORIX_SDK_URL", platform.BaseUrl().c_str(), 1);
    setenv("VANTORIX_STATS_URL", platform.BaseUrl().c_str(), 1);
    StorageManager::getInstance().setIntegerForKey("setting_cloud_keyboard", 0);
    // A node that takes the connection and never answers the handshake.
    silent = startNode([](vxtest::FakeNode::Options& o) { o.reply_delay_ms = 3600 * 1000; });
    // A node that refuses every session it is shown.
    refusing = startNode([](vxtest::FakeNode::Options& o) { o.accept_session = [](const std::string&) { return false; }; });
    // A node that refuses the connections themselves.
    closedDoor = startNode([](vxtest::FakeNode::Options&) {});
    closedDoor->SetAcceptConnections(false);
    ASSERT_TRUE(silent && refusing && closedDoor);
  }
  void TearDown() override { unsetenv("VANTORIX_SDK_URL"); }

  static std::unique_ptr<vxtest::FakeNode> startNode(const std::function<void(vxtest::FakeNode::Options&)>& set) {
    vxtest::FakeNode::Options o;
    o.tls = true;
    set(o);
    auto n = std::make_unique<vxtest::FakeNode>(o);
    if (!n->Start()) return nullptr;
    return n;
  }

  // A card's controller for a phone of its own pad code (no cached session
  // of an earlier run applies), served by `node`.
  std::shared_ptr<PadControl> makeControl(vxtest::FakeNode& node) {
    const int id = ++lastId;
    auto pad = makePadInfo();
    pad->equipmentId = id;
    pad->padCode = "F16-" + std::to_string(getpid()) + "-" + std::to_string(id) + "-" +
                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    pad->status = 1;
    pad->cvmStatus = 101;
    pad->accessKey = platform.access_key();
    pad->accessSecretKey = platform.secret_key();
    platform.SetStreamAddress(pad->padCode, "127.0.0.1", node.port());
    return std::make_shared<PadControl>(pad);
  }

  // The card comes into view: its preview starts, as the video thread
  // starts it.
  static void show(const std::shared_ptr<PadControl>& c) { c->SendPlayControlReq(false, true); }
  static void hide(const std::shared_ptr<PadControl>& c) { c->SendPlayControlReq(true, true); }

  // One round of every way a start fails or is given up; `each` sessions a
  // way (the connection limit's way adds its own on top of the limit).
  // Returns the controllers, all of them with nothing running.
  std::vector<std::shared_ptr<PadControl>> failEveryWay(int each) {
    std::vector<std::shared_ptr<PadControl>> all;
    auto batch = [&](vxtest::FakeNode& node, int n) {
      std::vector<std::shared_ptr<PadControl>> made;
      for (int i = 0; i < n; ++i) {
        made.push_back(makeControl(node));
        show(made.back());
      }
      all.insert(all.end(), made.begin(), made.end());
      return made;
    };
    auto settled = [&](const std::vector<std::shared_ptr<PadControl>>& made) {
      return waitUntil(
          [&] {
            for (auto& c : made)
              if (c->getStatus() != 0 || c->isRunning()) return false;
            return true;
          },
          60s);
    };
    // The node refuses the connection: the start ends by itself.
    const int doorRefused = closedDoor->RefusedCount();
    EXPECT_TRUE(settled(batch(*closedDoor, each))) << "refused connections";
    EXPECT_TRUE(waitUntil([&] { return closedDoor->RefusedCount() >= doorRefused + each; }, 30s));
    // The node refuses the session (the facade asks the platform once more
    // for a fresh one, which the node refuses too).
    const size_t refusals = refusing->Count(channel_interface::kAuthReq);
    EXPECT_TRUE(settled(batch(*refusing, each))) << "refused sessions";
    EXPECT_TRUE(refusing->WaitForCount(channel_interface::kAuthReq, refusals + size_t(each), 30s));
    // The platform refuses the session.
    const size_t asked = platform.Requests("/sdk/instance/phone-connect").size();
    platform.SetReply("/sdk/instance/phone-connect", vxtest::HttpReply(500, "{}"));
    EXPECT_TRUE(settled(batch(*silent, each))) << "platform refused";
    EXPECT_GE(platform.Requests("/sdk/instance/phone-connect").size(), asked + size_t(each));
    // The platform is slow and the card leaves the view meanwhile.
    platform.SetReply("/sdk/instance/phone-connect", vxtest::HttpReply(500, "{}").Delay(1500));
    for (auto& c : batch(*silent, each)) hide(c);
    platform.ResetReply("/sdk/instance/phone-connect");
    // The node never answers: the cards leave the view, or the program
    // stops them, while they wait. The first ones hold every connection
    // the facade allows; those started meanwhile find none left.
    const size_t before = silent->ConnectionCount();
    auto waiting = batch(*silent, int(kChannelLimit));
    EXPECT_TRUE(silent->WaitForConnections(before + kChannelLimit, 30s));
    EXPECT_TRUE(settled(batch(*silent, each))) << "connection limit";
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (i % 2)
        hide(waiting[i]);
      else
        waiting[i]->stop2();
    }
    // A node that takes the connections and closes them during the
    // handshake.
    auto closing = startNode([](vxtest::FakeNode::Options& o) { o.reply_delay_ms = 3600 * 1000; });
    EXPECT_TRUE(closing);
    if (closing) {
      const size_t n = std::min<size_t>(size_t(each), kChannelLimit);
      auto made = batch(*closing, int(n));
      EXPECT_TRUE(closing->WaitForConnections(n, 30s));
      closing->Stop();
      EXPECT_TRUE(settled(made)) << "node closed";
    }
    // Stopped or hidden at once, before the start got anywhere.
    for (auto& c : batch(*silent, each)) c->stop2();
    for (auto& c : batch(*silent, each)) hide(c);
    EXPECT_TRUE(settled(all)) << "everything";
    return all;
  }

  vxtest::FakePlatform platform;
  std::unique_ptr<vxtest::FakeNode> silent, refusing, closedDoor;
  int lastId = 0;
};

TEST_F(StartFailures, EveryWayAStartFailsGivesBackItsThreadsAndDescriptors) {
  // The process-wide parts (the connection engine, the platform client,
  // the numbered threads) come with the first sessions: one round first.
  { auto warm = failEveryWay(1); }
  // What the round leaves once it has settled: the same counts a second
  // apart.
  size_t threadsBefore = 0, descriptorsBefore = 0;
  std::string targetsBefore;
  ASSERT_TRUE(waitUntil(
      [&] {
        const size_t t = threadCount(), d = descriptorCount();
        std::this_thread::sleep_for(1s);
        threadsBefore = threadCount();
        descriptorsBefore = descriptorCount();
        targetsBefore = descriptorTargets();
        return t == threadsBefore && d == descriptorsBefore;
      },
      60s));

  // 200 sessions and more: 25 each way, on top of the connection limit's.
  std::vector<std::shared_ptr<PadControl>> all = failEveryWay(25);
  EXPECT_GE(all.size(), 200u);
  // Nothing of any of them is left, with every controller still alive (the
  // cards are still there, only out of view or failed).
  size_t threads = 0, descriptors = 0;
  const bool back = waitUntil(
      [&] {
        threads = threadCount();
        descriptors = descriptorCount();
        // Threads exactly; descriptors but for one kept-alive connection of
        // the process-wide platform clients (both its ends are in this
        // process, the platform being a fixture of it), which an idle
        // timeout may have closed or not when the first count was taken. A
        // session left behind holds several, and 200 of them hundreds.
        return threads <= threadsBefore && descriptors <= descriptorsBefore + 2;
      },
      60s);
  EXPECT_TRUE(back) << "threads " << threadsBefore << " -> " << threads << ", descriptors " << descriptorsBefore
                    << " -> " << descriptors << "\nbefore: " << targetsBefore << "\nafter:  " << descriptorTargets();
  all.clear();
}

// A card's display box: a control that takes frames.
struct SinkBox : ui::Control, vxtest::RecordingSink {};

// A phone played once in its card and once in a window (each session kept
// for the next start); then its node goes, another program or nobody has
// its port, and the platform, at the same address, names the phone's new
// node. Shown again, the card plays through a new session from the
// platform, and so does a window of such a phone: the kept session is
// dialled once and given up, not dialled again and not shown to the user
// as a failure.
TEST_F(StartFailures, APhoneWhoseNodeMovedPlaysAgainThroughANewSession) {
  vxtest::FakeNode::Options streaming;
  streaming.tls = true;
  streams::VideoSpec video;
  video.width = 240;
  video.height = 320;
  video.fps = 30;
  video.frames = 30;
  video.gop = 30;
  streaming.video = video;
  streaming.max_stream_ms = 60000;
  streaming.stream_every_connection = true;
  vxtest::FakeNode moved(streaming);
  ASSERT_TRUE(moved.Start());

  const struct {
    const char* name;
    vxtest::HeldPort::Mode mode;
  } cases[] = {
      {"nothing listens on the old port", vxtest::HeldPort::kNothing},
      {"the old port accepts and closes", vxtest::HeldPort::kAcceptAndClose},
      {"the old port accepts and says nothing", vxtest::HeldPort::kAcceptAndSilent},
  };
  const std::string connectPath = "/sdk/instance/phone-connect";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto old = std::make_unique<vxtest::FakeNode>(streaming);
    ASSERT_TRUE(old->Start());
    auto cardPhone = makeControl(*old);
    auto windowPhone = makeControl(*old);
    const std::string cardPad = cardPhone->getPadInfo()->padCode;
    const std::string windowPad = windowPhone->getPadInfo()->padCode;
    auto asked = [&](const std::string& pad) {
      size_t n = 0;
      for (const auto& r : platform.Requests(connectPath)) n += r.http.body.find(pad) != std::string::npos;
      return n;
    };

    vxtest::RecordingCard card;
    SinkBox box;
    card.displayBox = &box;
    cardPhone->setPadCardItem(&card);
    show(cardPhone);
    ASSERT_TRUE(box.waitForFrames(1, 60s)) << "the card's first preview";
    cardPhone->stop2();
    vxtest::RecordingPadForm window;
    vxtest::RecordingSink renderer;
    window.display = &renderer;
    windowPhone->setPadForm(&window);
    windowPhone->start();
    ASSERT_TRUE(renderer.waitForFrames(1, 60s)) << "the window's first picture";
    windowPhone->stop2();
    ASSERT_EQ(asked(cardPad), 1u);
    ASSERT_EQ(asked(windowPad), 1u);

    // The node goes; the platform names the phones' new node.
    const int oldPort = old->port();
    old->Stop();
    old.reset();
    vxtest::HeldPort holder(oldPort, c.mode);
    ASSERT_TRUE(holder.ok()) << "port " << oldPort;
    platform.SetStreamAddress(cardPad, "127.0.0.1", moved.port());
    platform.SetStreamAddress(windowPad, "127.0.0.1", moved.port());
    window.clear();

    const size_t cardFrames = box.count();
    const auto shown = std::chrono::steady_clock::now();
    hide(cardPhone);
    show(cardPhone);
    EXPECT_TRUE(box.waitForFrames(cardFrames + 1, 60s)) << "the card shown again";
    const auto cardPlayed = std::chrono::steady_clock::now();
    const size_t windowFrames = renderer.count();
    windowPhone->start();
    EXPECT_TRUE(renderer.waitForFrames(windowFrames + 1, 60s)) << "the window opened again";
    const auto windowPlayed = std::chrono::steady_clock::now();
    std::printf("[ %s ] card %lld ms, window %lld ms\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(cardPlayed - shown).count()),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(windowPlayed - cardPlayed).count()));

    // Each through one new session from the platform; the old port was
    // dialled once a phone.
    EXPECT_EQ(asked(cardPad), 2u);
    EXPECT_EQ(asked(windowPad), 2u);
    if (c.mode != vxtest::HeldPort::kNothing) {
      EXPECT_EQ(holder.accepted(), 2);
    }
    // The window's start came through: nothing to tell the user.
    EXPECT_EQ(window.count("onError"), 0u);
    EXPECT_EQ(window.count("onErrorCb"), 0u);
    cardPhone->stop2();
    windowPhone->stop2();
    windowPhone->setPadForm(nullptr);
    cardPhone->setPadCardItem(nullptr);
  }
}

// A phone plays in its card and in its window; then its node goes (its port
// refuses connections, or another program accepts them and closes them, or
// keeps them without a word) and the platform, at the same address, names
// the phone's new node. Card and window play again by themselves, each
// within 15 s of the loss, through the session's own question to the
// platform; the old port is dialled a few times meanwhile and not once they
// play. The same when the platform says nothing for the first 60 s, or
// drops every connection for the first 60 s: both play within 15 s of its
// return. The three ports are held at once, one card and one window on
// each.
TEST_F(StartFailures, APlayingPhoneWhoseNodeGoesPlaysAgainWhereThePlatformNowSays) {
  vxtest::FakeNode::Options streaming;
  streaming.tls = true;
  streams::VideoSpec video;
  video.width = 240;
  video.height = 320;
  video.fps = 30;
  video.frames = 30;
  video.gop = 30;
  streaming.video = video;
  streaming.max_stream_ms = 600000;
  streaming.stream_every_connection = true;
  vxtest::FakeNode moved(streaming);
  ASSERT_TRUE(moved.Start());

  const std::string connectPath = "/sdk/instance/phone-connect";
  const struct {
    const char* name;
    vxtest::HeldPort::Mode mode;
  } ports[] = {
      {"nothing listens on the old port", vxtest::HeldPort::kNothing},
      {"the old port accepts and closes", vxtest::HeldPort::kAcceptAndClose},
      {"the old port accepts and says nothing", vxtest::HeldPort::kAcceptAndSilent},
  };
  struct Phone {
    std::unique_ptr<vxtest::FakeNode> old;
    std::unique_ptr<vxtest::HeldPort> holder;
    std::shared_ptr<PadControl> cardPhone, windowPhone;
    vxtest::RecordingCard card;
    SinkBox box;
    vxtest::RecordingPadForm window;
    vxtest::RecordingSink renderer;
  };
  auto codesOf = [](vxtest::RecordingPadForm& window) {
    std::vector<int> codes;
    for (const auto& call : window.calls("onError")) codes.push_back(std::atoi(call.args.c_str()));
    return codes;
  };
  using Clock = std::chrono::steady_clock;
  auto left = [](Clock::time_point until) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
  };

  enum Platform { kAnswers, kSilentFirst, kDroppingFirst };
  for (const Platform how : {kAnswers, kSilentFirst, kDroppingFirst}) {
    const bool silentFirst = how == kSilentFirst;
    const bool awayFirst = how != kAnswers;
    SCOPED_TRACE(how == kAnswers       ? "the platform answers"
                 : how == kSilentFirst ? "the platform silent for 60 s first"
                                       : "the platform dropping connections for 60 s first");
    std::vector<std::unique_ptr<Phone>> phones;
    for (size_t i = 0; i < std::size(ports); ++i) {
      auto p = std::make_unique<Phone>();
      p->old = std::make_unique<vxtest::FakeNode>(streaming);
      ASSERT_TRUE(p->old->Start());
      p->cardPhone = makeControl(*p->old);
      p->windowPhone = makeControl(*p->old);
      p->card.displayBox = &p->box;
      p->cardPhone->setPadCardItem(&p->card);
      show(p->cardPhone);
      p->window.display = &p->renderer;
      p->windowPhone->setPadForm(&p->window);
      p->windowPhone->start();
      phones.push_back(std::move(p));
    }
    for (auto& p : phones) {
      ASSERT_TRUE(p->box.waitForFrames(1, 60s)) << "the card's first preview";
      ASSERT_TRUE(p->renderer.waitForFrames(1, 60s)) << "the window's first picture";
      platform.SetStreamAddress(p->cardPhone->getPadInfo()->padCode, "127.0.0.1", moved.port());
      platform.SetStreamAddress(p->windowPhone->getPadInfo()->padCode, "127.0.0.1", moved.port());
      p->window.clear();
    }
    // A silent platform keeps what it is asked and answers it when it is
    // back (as a stopped process would), naming the new node.
    if (silentFirst)
      platform.SetReply(connectPath,
                        vxtest::HttpReply(200, "{\"code\":0,\"msg\":\"success\",\"data\":{\"sessionId\":\"fake-session-0001\","
                                               "\"sessionSignExpireTime\":\"4102444800000\",\"sessionExpireTime\":\"4102444800000\","
                                               "\"streamInfo\":{\"webSocketDomain\":\"127.0.0.1\",\"webSocketPort\":" +
                                               std::to_string(moved.port()) + "},\"subStreamInfoList\":[]}}")
                            .Stall());
    // One that drops every connection: each question fails at once.
    if (how == kDroppingFirst) platform.SetReply(connectPath, vxtest::HttpReply(200, "{}").Drop());

    // The nodes go.
    std::vector<size_t> cardFrames, windowFrames;
    const auto lost = Clock::now();
    for (size_t i = 0; i < phones.size(); ++i) {
      auto& p = *phones[i];
      const int oldPort = p.old->port();
      cardFrames.push_back(p.box.count());
      windowFrames.push_back(p.renderer.count());
      p.old->Stop();
      p.old.reset();
      p.holder = std::make_unique<vxtest::HeldPort>(oldPort, ports[i].mode);
      ASSERT_TRUE(p.holder->ok()) << "port " << oldPort;
    }
    auto from = lost;
    if (awayFirst) {
      // What the user would do meanwhile: nothing.
      std::this_thread::sleep_for(60s);
      platform.ResetReply(connectPath);
      platform.http().ReleaseStalled();
      from = Clock::now();
    }

    for (size_t i = 0; i < phones.size(); ++i) {
      SCOPED_TRACE(ports[i].name);
      auto& p = *phones[i];
      EXPECT_TRUE(p.box.waitForFrames(cardFrames[i] + 1, left(from + 15s))) << "the card plays again";
      EXPECT_TRUE(p.renderer.waitForFrames(windowFrames[i] + 1, left(from + 15s))) << "the window plays again";
    }
    const auto played = Clock::now();
    std::printf("[ %s ] all played %lld ms after the %s\n",
                how == kAnswers ? "answering" : silentFirst ? "silent first" : "dropping first",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(played - from).count()),
                awayFirst ? "platform's return" : "loss");

    // The old ports: each phone redialled its old node every 3 s (one dial
    // then lasting 5 s when the port says nothing) until it played.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(played - lost).count();
    std::vector<int> dials;
    for (auto& p : phones) {
      dials.push_back(p->holder->accepted());
      EXPECT_LE(p->holder->accepted(), 2 * (seconds / 3 + 2));
    }
    // Once they play, the old node is not dialled any more (a redial would
    // have come within 3 s).
    std::this_thread::sleep_for(4s);
    for (size_t i = 0; i < phones.size(); ++i) {
      SCOPED_TRACE(ports[i].name);
      auto& p = *phones[i];
      EXPECT_EQ(p.holder->accepted(), dials[i]);
      // The window heard that its session was reconnecting, and when the
      // platform did not answer, that; nothing else (it plays).
      const auto codes = codesOf(p.window);
      EXPECT_FALSE(codes.empty());
      int unanswered = 0;
      for (const int code : codes) {
        unanswered += code == 60702001;
        EXPECT_TRUE(code == 60701002 || code == 60701003 || (awayFirst && code == 60702001)) << code;
      }
      if (awayFirst) {
        EXPECT_GE(unanswered, 1);
      }
      p.cardPhone->stop2();
      p.windowPhone->stop2();
      p.windowPhone->setPadForm(nullptr);
      p.cardPhone->setPadCardItem(nullptr);
    }
  }
}

}  // namespace
