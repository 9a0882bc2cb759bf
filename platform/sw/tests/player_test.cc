// The player end to end against the loopback node: pictures into a
// recording display, input to the node, notices back, disconnects and
// reconnects, display swaps while pictures flow, many streams at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sw/sw.h"
#include "platform/sw/wire.h"
#include "testing/sw_node/sw_node.h"
#include "testing/test_ca/test_ca.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The CA file and init run once per process, the file before init, while ensureRunning is asked on
// each call. Every test opens with this, so that one following a failed start or a deinit does not
// build on an engine that is gone.
bool EnsureRuntime() {
  static std::once_flag once;
  std::call_once(once, [] {
    SWRuntime::getInstance()->setCaFile(vxtest::GetTestCa().ca_file.c_str());
    SWRuntime::getInstance()->init(1, "/tmp");
  });
  // A busy machine may have let the first engine start fail.
  return SWRuntime::getInstance()->ensureRunning();
}

// The predicate runs with m held, so it must read the fields directly: calling Frames() or Count()
// in it would lock the same non-recursive mutex twice. On timeout the result is the predicate's
// last value, so the time is only an upper bound and a fulfilled wait returns early.
template <typename Pred>
bool WaitUntil(std::mutex& m, std::condition_variable& cv, Pred pred, std::chrono::milliseconds timeout = 10s) {
  std::unique_lock<std::mutex> lock(m);
  return cv.wait_for(lock, timeout, pred);
}

// Keeps a copy of every picture's buffer (the newest) and counts them.
class RecordingDisplay : public VideoDisplayWinBase {
 public:
  // The pixels are copied under the frame buffer's lock, which is released before mu is taken, so
  // the two locks are never held together here. A 288x512 picture copies 288 * 512 * 4 = 589824
  // bytes.
  void onFrameReady() override {
    lockFrameBuffer();
    const int w = getFrameWidth(), h = getFrameHeight();
    std::vector<uint8_t> copy(getFrameBuffer(), getFrameBuffer() + static_cast<size_t>(w) * h * 4);
    unlockFrameBuffer();
    {
      std::lock_guard<std::mutex> lock(mu);
      width = w;
      height = h;
      // Only a move happens under mu, so a test that is waiting or reading is not held up by the
      // copying.
      last = std::move(copy);
      ++frames;
    }
    cv.notify_all();
  }
  void onScreenRotation(int rotation) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      rotations.push_back(rotation);
    }
    cv.notify_all();
  }
  // The count runs from the display's creation, not from this call. To wait for new pictures a
  // test reads Frames() first and asks for that number plus n.
  bool WaitFrames(int n, std::chrono::milliseconds timeout = 10s) {
    return WaitUntil(mu, cv, [&] { return frames >= n; }, timeout);
  }
  // Takes mu itself, so it must not be called by a test that already holds the display's lock.
  int Frames() {
    std::lock_guard<std::mutex> lock(mu);
    return frames;
  }

  std::mutex mu;
  std::condition_variable cv;
  int frames = 0, width = 0, height = 0;
  std::vector<uint8_t> last;
  std::vector<int> rotations;
};

// Each callback stores its detail under mu first and adds the event's name afterwards. A test
// woken by the name therefore finds the matching code, size or text already there. Add locks mu
// again, so the callbacks must have released it by then, hence the inner blocks.
class RecordingListener : public SWDataSourceListener {
 public:
  void onConnected() override { Add("connected"); }
  void onDisconnected(int code) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      codes.push_back(code);
    }
    Add("disconnected");
  }
  void onReconnecting(int attempt) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      attempts.push_back(attempt);
      // The time is taken together with the attempt number, so the two vectors stay in step and
      // the gaps between attempts can be checked by index.
      attempt_times.push_back(Clock::now());
    }
    Add("reconnecting");
  }
  void onNetworkDelay(const char* json) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      delays.push_back(json);
    }
    Add("delay");
  }
  void onControlVideo(int w, int h) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      sizes.push_back({w, h});
    }
    Add("video");
  }
  void onCopyFromRemote(const char* json, int length) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      // Built from the given length, so a wrong length shows up as a cut or overlong text in the
      // comparison.
      clips.emplace_back(json, static_cast<size_t>(length));
    }
    Add("clipboard");
  }

  void Add(const std::string& event) {
    {
      std::lock_guard<std::mutex> lock(mu);
      events.push_back(event);
    }
    cv.notify_all();
  }
  int Count(const std::string& event) {
    std::lock_guard<std::mutex> lock(mu);
    return static_cast<int>(std::count(events.begin(), events.end(), event));
  }
  // Counts all events of that name since the listener was made: Wait("connected", 2) means the
  // second login, not two more. The count is done in place because WaitUntil already holds mu,
  // which Count() would lock again.
  bool Wait(const std::string& event, int n = 1, std::chrono::milliseconds timeout = 10s) {
    return WaitUntil(mu, cv, [&] { return std::count(events.begin(), events.end(), event) >= n; }, timeout);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::vector<int> codes, attempts;
  std::vector<Clock::time_point> attempt_times;
  std::vector<std::string> delays, clips;
  std::vector<std::pair<int, int>> sizes;
};

// One player with its source, set up as the large stream of a phone.
// A small portrait phone: quick to encode on a busy machine.
vxtest::SwNode::Options Portrait() {
  vxtest::SwNode::Options o;
  o.width = 288;
  o.height = 512;
  return o;
}

// The constructor does everything short of starting: the source needs the player's id, and
// session, play and keyboard settings are in place before Start. Display and listener are raw
// pointers owned by the test, which declares them before the Stream so that they are destroyed
// after it.
struct Stream {
  Stream(vxtest::SwNode& node, const std::string& pad, VideoDisplay* display, SWDataSourceListener* listener,
         bool preview = false, bool issue = true) {
    player = std::make_shared<SWPlayer>();
    player->setDisplay(display);
    source = std::make_shared<SWDataSource>(player->getId(), listener);
    player->setDataSource(source);
    // With issue false the node has never handed out this session, so it refuses the login.
    // IssueSession gives text such as "sw-AC003-1" for the first session of pad AC003.
    const std::string session = issue ? node.IssueSession(pad) : "never-issued";
    source->setLoginParams(node.ip().c_str(), static_cast<unsigned short>(node.port()), 10001, session.c_str(),
                           pad.c_str(), 0);
    if (preview) {
      // The twelve numbers after the leading string travel to the node in this order and come out
      // as login.play, which the login test compares one by one. A changed order or value here has
      // to be changed there too.
      source->setPlayParams("", -1, 288, 512, 10, 10, 512, 40, -1, -1, 0, 2, 0);
    } else {
      source->setPlayParams("", -1, 0, 0, 0, 0, 0, 0, -1, -1, 0, 2, 0);
    }
    source->setBusinessType(0);
    source->setReconnectable(true);
    source->setAutoControlVideoQuality(0);
    // These two arrive in the login as keyboardMode 4 and keyboardValue 1.
    source->setKeyboardParams(4, 1);
  }
  // Returns 0 once the start is accepted, which does not yet mean connected: a refused login or a
  // failed connection arrives later through the listener. Without an engine, or after stop, the
  // result is -1.
  int Start() {
    player->enableHWaccel();
    return player->start();
  }
  std::shared_ptr<SWPlayer> player;
  std::shared_ptr<SWDataSource> source;
};

// Both corners are inclusive, so the width is x1 - x0 + 1. The defaults, with x1 and y1 at -1,
// stand for an empty box.
struct Box {
  int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
  bool found() const { return x1 >= x0 && y1 >= y0; }
};

// The bright square of the synthetic picture in a BGRA buffer, rows top-down.
Box FindSquare(const std::vector<uint8_t>& bgra, int w, int h, bool bottom_up) {
  // Counts the bright pixels of each row and column. The square's edges are then the first and
  // last row and column with enough of them, so a few stray bright pixels left by the video coding
  // do not stretch the box.
  std::vector<int> rows(h), cols(w);
  for (int r = 0; r < h; ++r) {
    // Turns a bottom-up buffer over while reading, so the box is in top-down rows either way: with
    // h 512, row 0 is read from buffer row 511.
    const int src = bottom_up ? h - 1 - r : r;
    for (int c = 0; c < w; ++c) {
      const uint8_t* p = &bgra[(static_cast<size_t>(src) * w + c) * 4];
      // Integer BT.601 luma in video range, from bytes in blue, green, red order. White gives (220
      // * 255 + 128) / 256 + 16 = 235. The limit of 222 is reached by a grey of 240, while 239
      // gives 221 and is left out.
      const int luma = (66 * p[2] + 129 * p[1] + 25 * p[0] + 128) / 256 + 16;
      if (luma >= 222) {
        ++rows[r];
        ++cols[c];
      }
    }
  }
  Box b;
  // A fortieth of the shorter side, but at least 3: 7 pixels for a 288x512 buffer, 18 for
  // 720x1280.
  const int enough = std::max(3, std::min(w, h) / 40);
  // If no row has enough, y0 becomes h here and y1 becomes h - 1 - h = -1 below, so found() is
  // false without a separate check.
  b.y0 = static_cast<int>(std::find_if(rows.begin(), rows.end(), [&](int n) { return n >= enough; }) - rows.begin());
  b.y1 = h - 1 - static_cast<int>(std::find_if(rows.rbegin(), rows.rend(), [&](int n) { return n >= enough; }) - rows.rbegin());
  b.x0 = static_cast<int>(std::find_if(cols.begin(), cols.end(), [&](int n) { return n >= enough; }) - cols.begin());
  b.x1 = w - 1 - static_cast<int>(std::find_if(cols.rbegin(), cols.rend(), [&](int n) { return n >= enough; }) - cols.rbegin());
  return b;
}

// Checks that the square sits where picture i of a source_w x source_h
// stream puts it (scaled to the buffer), for the i its column gives.
void ExpectSquareInPlace(const RecordingDisplay& d, int source_w, int source_h, int frames, bool bottom_up) {
  // Reads the display's fields without locking, so the caller must hold d.mu. The ASSERTs leave
  // only this function, not the test that called it.
  const Box b = FindSquare(d.last, d.width, d.height, bottom_up);
  ASSERT_TRUE(b.found());
  // One factor serves both directions because the display keeps the picture's shape: 720 / 1080
  // and 1280 / 1920 are both two thirds.
  const double s = static_cast<double>(d.width) / source_w;
  // A sixth of the shorter side: 48 for a 288x512 stream, 180 for 1080x1920, which is 120 after
  // scaling to 720 wide.
  const int side = std::max(4, std::min(source_w, source_h) / 6);
  EXPECT_NEAR(b.x1 - b.x0 + 1, side * s, 3);
  EXPECT_NEAR(b.y1 - b.y0 + 1, side * s, 3);
  int best = -1;
  for (int i = 0; i < frames; ++i) {
    // Picture i has its square at column i * 7 and row i * 5, each wrapped at the source size less
    // the side. For 288x512, picture 10 is at column 70, row 50, and picture 35 wraps to column
    // 245 % 240 = 5. The column picks the picture and the row is then checked against it, which
    // catches a wrong row order.
    if (std::abs(b.x0 - ((i * 7) % (source_w - side)) * s) <= 2.5) best = i;
  }
  ASSERT_GE(best, 0) << "square at column " << b.x0;
  EXPECT_NEAR(b.y0, ((best * 5) % (source_h - side)) * s, 2.5) << "picture " << best;
}

// The bounds of 720x1280 are larger than the stream, so the picture has to keep its 288x512 and
// only the row order differs between the two rounds.
TEST(SwPlayer, StreamArrivesAtItsSizeWithTheSquareInPlaceInBothRowOrders) {
  ASSERT_TRUE(EnsureRuntime());
  vxtest::SwNode::Options o = Portrait();
  o.fps = 20;
  vxtest::SwNode node(o);
  ASSERT_TRUE(node.Start());
  for (int flag : {0, 1}) {
    RecordingDisplay display;
    display.setDstFormat(-1, 720, 1280, flag);
    RecordingListener listener;
    Stream s(node, "AC001", &display, &listener);
    ASSERT_EQ(s.Start(), 0);
    ASSERT_TRUE(listener.Wait("connected"));
    ASSERT_TRUE(display.WaitFrames(3));
    // Held while the square is checked, so a picture arriving meanwhile waits in onFrameReady and
    // cannot replace the buffer. Declared last, it is released before the Stream is destroyed.
    std::lock_guard<std::mutex> lock(display.mu);
    EXPECT_EQ(display.width, 288);
    EXPECT_EQ(display.height, 512);
    ExpectSquareInPlace(display, 288, 512, o.frames, flag == 1);
  }
}

TEST(SwPlayer, LargerStreamIsScaledIntoTheBounds) {
  ASSERT_TRUE(EnsureRuntime());
  vxtest::SwNode::Options o;
  o.width = 1080;
  o.height = 1920;
  o.fps = 10;
  o.frames = 10;
  vxtest::SwNode node(o);
  ASSERT_TRUE(node.Start());
  RecordingDisplay display;
  display.setDstFormat(-1, 720, 1280, 1);
  RecordingListener listener;
  Stream s(node, "AC002", &display, &listener);
  ASSERT_EQ(s.Start(), 0);
  ASSERT_TRUE(display.WaitFrames(2, 60s));  // x264 encodes 1080x1920 first: slow on a loaded machine
  std::lock_guard<std::mutex> lock(display.mu);
  EXPECT_EQ(display.width, 720);
  EXPECT_EQ(display.height, 1280);
  ExpectSquareInPlace(display, 1080, 1920, o.frames, true);
}

TEST(SwPlayer, LoginAndInputReachTheNodeIntact) {
  ASSERT_TRUE(EnsureRuntime());
  vxtest::SwNode node(Portrait());
  ASSERT_TRUE(node.Start());
  RecordingDisplay display;
  RecordingListener listener;
  Stream s(node, "AC003", &display, &listener);
  // Set before Start, this level goes out inside the login and is read back as login.level. The
  // one set after connecting is a message of its own.
  s.source->setVideoLevel(2, 0, 288, 512, 0, 512, 15);
  ASSERT_EQ(s.Start(), 0);
  ASSERT_TRUE(listener.Wait("connected"));

  const auto logins = node.Received("login");
  ASSERT_EQ(logins.size(), 1u);
  swwire::Login login;
  ASSERT_TRUE(swwire::ReadLogin(logins[0].message, &login));
  EXPECT_EQ(login.userId, 10001);
  EXPECT_EQ(login.padCode, "AC003");
  EXPECT_EQ(login.sessionId, "sw-AC003-1");
  EXPECT_EQ(login.play, (std::vector<int>{-1, 0, 0, 0, 0, 0, 0, -1, -1, 0, 2, 0}));
  EXPECT_EQ(login.level, (std::vector<int>{2, 0, 288, 512, 0, 512, 15}));
  EXPECT_TRUE(login.reconnectable);
  EXPECT_EQ(login.keyboardMode, 4);
  EXPECT_EQ(login.keyboardValue, 1);

  int xs[] = {360}, ys[] = {640};
  float pressures[] = {0.5f};
  // Two Chinese characters in UTF-8, quotes and a newline: 16 bytes that must survive JSON
  // escaping. The length passed is in bytes, not characters.
  const std::string text = "\xe4\xbd\xa0\xe5\xa5\xbd \"quoted\"\n";
  EXPECT_EQ(s.source->sendKeyEvent(3, 115), 0);
  EXPECT_EQ(s.source->sendTouchEvent(0, 1, xs, ys, pressures), 0);
  EXPECT_EQ(s.source->sendInputString(text.data(), static_cast<int>(text.size())), 0);
  EXPECT_EQ(s.source->copyToRemote("clip", 4, false), 0);
  EXPECT_EQ(s.source->sendActiveKeyboard(4, 0), 0);
  EXPECT_EQ(s.source->screenCast(3), 0);
  EXPECT_EQ(s.source->setVideoLevel(2, 0, 432, 768, 0, 1024, 15), 0);
  EXPECT_EQ(s.source->sendAudio(1, "pcm", 3), 0);
  // The data begins with zero bytes, so the length has to be given here and again in the expected
  // string, which would otherwise end up empty.
  EXPECT_EQ(s.source->sendVideo(2, "\0\0\0\1", 4), 0);
  // Refused without sending: no points, too many, a negative length.
  EXPECT_EQ(s.source->sendTouchEvent(0, 0, xs, ys, pressures), -1);
  // The arrays hold one point, so a count of 11 has to be refused before any of them is read.
  EXPECT_EQ(s.source->sendTouchEvent(0, 11, xs, ys, pressures), -1);
  EXPECT_EQ(s.source->sendInputString("x", -1), -1);

  // The level is the last text message sent and the media follow it. Once they are in, the earlier
  // messages are looked up without further waiting, which relies on the node receiving them in
  // sending order.
  ASSERT_TRUE(node.WaitFor([&] { return node.Received("level").size() == 1 && node.Media().size() == 2; }));
  const auto key = node.Received("key");
  ASSERT_EQ(key.size(), 1u);
  EXPECT_EQ(key[0].text, R"({"type":"key","action":3,"code":115})");
  const auto touch = node.Received("touch");
  ASSERT_EQ(touch.size(), 1u);
  EXPECT_EQ(touch[0].text, R"({"type":"touch","action":0,"points":[{"x":360,"y":640,"pressure":0.5}]})");
  const auto typed = node.Received("text");
  ASSERT_EQ(typed.size(), 1u);
  EXPECT_EQ(typed[0].message.S("text"), text);
  const auto copy = node.Received("copy");
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy[0].text, R"({"type":"copy","text":"clip","flag":false})");
  const auto keyboard = node.Received("keyboard");
  ASSERT_EQ(keyboard.size(), 1u);
  EXPECT_EQ(keyboard[0].text, R"({"type":"keyboard","mode":4,"value":0})");
  const auto cast = node.Received("screenCast");
  ASSERT_EQ(cast.size(), 1u);
  EXPECT_EQ(cast[0].message.I("mode"), 3);
  EXPECT_EQ(node.Received("level")[0].message.A("level"), (std::vector<int>{2, 0, 432, 768, 0, 1024, 15}));
  const auto media = node.Media();
  EXPECT_EQ(media[0].tag, swwire::kTagRedirectAudio);
  EXPECT_EQ(media[0].kind, 1u);
  EXPECT_EQ(media[0].data, "pcm");
  EXPECT_EQ(media[1].tag, swwire::kTagRedirectVideo);
  EXPECT_EQ(media[1].kind, 2u);
  EXPECT_EQ(media[1].data, std::string("\0\0\0\1", 4));

  // The new level's stream follows, announced with its size.
  ASSERT_TRUE(WaitUntil(listener.mu, listener.cv, [&] {
    // Compares the newest size only, since the first stream has already been announced as 288x512.
    return !listener.sizes.empty() && listener.sizes.back() == std::make_pair(432, 768);
  }));
  VideoLevel level{2, 432, 768, 20, 15, 1024, 45, 3, 3, 0, 0};
  // Cleared first, so that the 432 and 768 checked below can only have been filled in by the call.
  level.width = level.height = 0;
  EXPECT_EQ(s.source->getVideoLevelResult(level), 0);
  EXPECT_EQ(level.width, 432);
  EXPECT_EQ(level.height, 768);
  EXPECT_EQ(level.mode, 2);
  // The node encodes the new size's pictures first: seconds on a loaded machine.
  ASSERT_TRUE(WaitUntil(display.mu, display.cv, [&] { return display.width == 432 && display.height == 768; }, 30s));
}

TEST(SwPlayer, NoticesReachListenerAndDisplay) {
  ASSERT_TRUE(EnsureRuntime());
  vxtest::SwNode node(Portrait());
  ASSERT_TRUE(node.Start());
  RecordingDisplay display;
  RecordingListener listener;
  Stream s(node, "AC004", &display, &listener);
  VideoLevel before{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Before the start there is no stream to report on, and the call says so with -1.
  EXPECT_EQ(s.source->getVideoLevelResult(before), -1);
  ASSERT_EQ(s.Start(), 0);
  ASSERT_TRUE(listener.Wait("video"));
  const int conn = node.LoggedIn().at(0);
  ASSERT_TRUE(node.SendDelay(conn, 35));
  // The quote in the text must come back escaped in the listener's JSON, while the UTF-8
  // characters pass through as they are.
  ASSERT_TRUE(node.SendClipboard(conn, "\xe4\xbd\xa0\xe5\xa5\xbd\"x"));
  ASSERT_TRUE(node.SendRotation(conn, 1));
  ASSERT_TRUE(listener.Wait("clipboard"));
  ASSERT_TRUE(WaitUntil(display.mu, display.cv, [&] { return !display.rotations.empty(); }));
  // A ping's echo gives a measured delay as well.
  ASSERT_TRUE(listener.Wait("delay", 2));
  // Holding this lock and the display's together cannot deadlock with the recorders, whose
  // callbacks take only their own mutex.
  std::lock_guard<std::mutex> lock(listener.mu);
  EXPECT_EQ(listener.sizes.front(), std::make_pair(288, 512));
  // Searched for anywhere in the list, because the measured delay may arrive before or after the
  // one sent by hand.
  EXPECT_NE(std::find(listener.delays.begin(), listener.delays.end(), "{\"delayTime\":35}"), listener.delays.end());
  ASSERT_EQ(listener.clips.size(), 1u);
  EXPECT_EQ(listener.clips[0], "{\"content\":\"\xe4\xbd\xa0\xe5\xa5\xbd\\\"x\"}");
  std::lock_guard<std::mutex> dlock(display.mu);
  EXPECT_EQ(display.rotations, std::vector<int>{1});
}

TEST(SwPlayer, ScreenCastZeroStopsTheVideoUntilResumed) {
  ASSERT_TRUE(EnsureRuntime());
  vxtest::SwNode node(Portrait());
  ASSERT_TRUE(node.Start());
  RecordingDisplay display;
  RecordingListener listener;
  Stream s(node, "AC005", &display, &listener);
  ASSERT_EQ(s.Start(), 0);
  ASSERT_TRUE(display.WaitFrames(2));
  const int conn = node.LoggedIn().at(0);
  ASSERT_EQ(s.source->screenCast(0), 0);
  // units_sent is read only after the node reports the pause. Read earlier, it could miss a unit
  // sent before the request arrived.
  ASSERT_TRUE(node.WaitFor([&] { return node.Stream(conn).paused; }));
  const int sent = node.Stream(conn).units_sent;
  // Two ping round trips later nothing more has been sent.
  const size_t pings = node.Received("ping").size();
  ASSERT_TRUE(node.WaitFor([&] { return node.Received("ping").size() >= pings + 2; }, 5s));
  EXPECT_EQ(node.Stream(conn).units_sent, sent);
  const int shown = display.Frames();
  ASSERT_EQ(s.source->screenCast(1), 0);
  EXPECT_TRUE(display.WaitFrames(shown + 3));
}

TEST(SwPlayer, NodeCodesEndTheSessionAtOnce) {
  ASSERT_TRUE(EnsureRuntime());
  vxtest::SwNode node(Portrait());
  ASSERT_TRUE(node.Start());
  {
    // A disconnect notice.
    RecordingDisplay display;
    RecordingListener listener;
    Stream s(node, "AC006", &display, &listener);
    ASSERT_EQ(s.Start(), 0);
    ASSERT_TRUE(listener.Wait("connected"));
    // The code reaches the listener unchanged and ends the session with no attempt to reconnect,
    // although the Stream is set reconnectable.
    ASSERT_TRUE(node.Disconnect(node.LoggedIn().back(), 0x30006));
    ASSERT_TRUE(listener.Wait("disconnected"));
    std::lock_guard<std::mutex> lock(listener.mu);
    EXPECT_EQ(listener.codes, std::vector<int>{0x30006});
    EXPECT_TRUE(listener.attempts.empty());
    EXPECT_EQ(s.source->sendKeyEvent(1, 30), -1);
  }
  {
    // A session never issued for the pad.
    RecordingDisplay display;
    RecordingListener listener;
    Stream s(node, "AC007", &display, &listener, false, false);
    // The start itself succeeds. The refusal comes afterwards as a disconnect with 0x30005, and
    // "connected" is never reported.
    ASSERT_EQ(s.Start(), 0);
    ASSERT_TRUE(listener.Wait("disconnected"));
    std::lock_guard<std::mutex> lock(listener.mu);
    EXPECT_EQ(listener.codes, std::vector<int>{0x30005});
    EXPECT_EQ(std::count(listener.events.begin(), listener.events.end(), "connected"), 0);
  }
  EXPECT_EQ(node.RefusedLogins(), 1);
}

TEST(SwPlayer, DroppedConnectionRetriesThreeTimesThenReportsLost) {
  ASSERT_TRUE(EnsureRuntime());
  vxtest::SwNode node(Portrait());
  ASSERT_TRUE(node.Start());
  RecordingDisplay display;
  RecordingListener listener;
  Stream s(node, "AC008", &display, &listener);
  ASSERT_EQ(s.Start(), 0);
  ASSERT_TRUE(listener.Wait("connected"));
  // Has to come before the drop, or the first retry could find the node still accepting.
  node.SetAcceptConnections(false);
  ASSERT_TRUE(node.Drop(node.LoggedIn().back()));
  ASSERT_TRUE(listener.Wait("disconnected", 1, 15s));
  std::lock_guard<std::mutex> lock(listener.mu);
  EXPECT_EQ(listener.attempts, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(listener.codes, std::vector<int>{0x3000d});
  ASSERT_EQ(listener.attempt_times.size(), 3u);
  // Only the lower bound of the gaps is checked, as a busy machine may stretch them.
  for (size_t i = 1; i < 3; ++i) EXPECT_GE(listener.attempt_times[i] - listener.attempt_times[i - 1], 900ms);
  EXPECT_EQ(listener.events.back(), "disconnected");
}

TEST(SwPlayer, NodeWithACertificateForAnotherHostIsRefused) {
  ASSERT_TRUE(EnsureRuntime());
  vxtest::SwNode::Options o = Portrait();
  o.cert_file = vxtest::GetTestCa().other_cert;
  o.key_file = vxtest::GetTestCa().other_key;
  vxtest::SwNode node(o);
  ASSERT_TRUE(node.Start());
  RecordingDisplay display;
  RecordingListener listener;
  Stream s(node, "AC013", &display, &listener);
  ASSERT_EQ(s.Start(), 0);
  ASSERT_TRUE(listener.Wait("disconnected", 1, 15s));
  std::lock_guard<std::mutex> lock(listener.mu);
  // The same code as after a lost connection, but the node has seen no login: the client gives up
  // before sending one.
  EXPECT_EQ(listener.codes, std::vector<int>{0x3000d});
  EXPECT_EQ(std::count(listener.events.begin(), listener.events.end(), "connected"), 0);
  EXPECT_TRUE(node.LoggedIn().empty());
}

TEST(SwPlayer, DroppedConnectionComesBackWhenTheNodeAccepts) {
  ASSERT_TRUE(EnsureRuntime());
  vxtest::SwNode node(Portrait());
  ASSERT_TRUE(node.Start());
  RecordingDisplay display;
  RecordingListener listener;
  Stream s(node, "AC009", &display, &listener);
  ASSERT_EQ(s.Start(), 0);
  ASSERT_TRUE(display.WaitFrames(1));
  ASSERT_TRUE(node.Drop(node.LoggedIn().back()));
  ASSERT_TRUE(listener.Wait("connected", 2));
  const int shown = display.Frames();
  EXPECT_TRUE(display.WaitFrames(shown + 2));
  std::lock_guard<std::mutex> lock(listener.mu);
  // One attempt was enough and codes stays empty: a drop that is mended is reported as
  // reconnecting, never as disconnected. LoggedIn keeps the dropped connection as well, hence 2
  // below.
  EXPECT_EQ(listener.attempts, std::vector<int>{1});
  EXPECT_TRUE(listener.codes.empty());
  EXPECT_EQ(node.LoggedIn().size(), 2u);
}

TEST(SwPlayer, DisplaySwapsWhilePicturesFlowLeaveTheOldDisplayAlone) {
  ASSERT_TRUE(EnsureRuntime());
  vxtest::SwNode::Options o = Portrait();
  o.fps = 30;
  vxtest::SwNode node(o);
  ASSERT_TRUE(node.Start());
  RecordingDisplay a, b;
  RecordingListener listener;
  Stream s(node, "AC010", &a, &listener);
  ASSERT_EQ(s.Start(), 0);
  ASSERT_TRUE(a.WaitFrames(1));
  for (int i = 0; i < 30; ++i) {
    // A display made and dropped right after it is detached: a delivery
    // still running into it would be a use after free.
    auto passing = std::make_unique<RecordingDisplay>();
    EXPECT_EQ(s.player->changeDisplay(passing.get()), 0);
    // The result is ignored on purpose. The wait only gives a picture the chance to be on its way
    // when the display is taken off again.
    passing->WaitFrames(1, 200ms);
    // Even rounds detach entirely, odd ones go back to a. The last round, 29, is odd, so a is
    // attached when b replaces it and the later check on a's count means something.
    EXPECT_EQ(s.player->changeDisplay(i % 2 ? &a : nullptr), 0);
    passing.reset();
  }
  ASSERT_EQ(s.player->changeDisplay(&b), 0);
  // Read after changeDisplay has returned, from which point a must receive nothing more, not even
  // a picture that was already being delivered.
  const int a_frames = a.Frames();
  ASSERT_TRUE(b.WaitFrames(3));
  EXPECT_EQ(a.Frames(), a_frames);
}

TEST(SwPlayer, StopInsideACallbackEndsEverything) {
  ASSERT_TRUE(EnsureRuntime());
  vxtest::SwNode node(Portrait());
  ASSERT_TRUE(node.Start());
  // Calls stop from within the player's own callback. "stopped" is added only after stop returns,
  // so a stop that waited for its own callback to finish would show as a timeout.
  struct Stopper : RecordingListener {
    void onConnected() override {
      RecordingListener::onConnected();
      if (auto p = player.lock()) p->stop();
      Add("stopped");
    }
    // Weak, so the listener does not keep the player alive. It is set before Start, because
    // onConnected may come at any moment after that.
    std::weak_ptr<SWPlayer> player;
  } listener;
  RecordingDisplay display;
  Stream s(node, "AC011", &display, &listener);
  listener.player = s.player;
  ASSERT_EQ(s.Start(), 0);
  ASSERT_TRUE(listener.Wait("stopped"));
  const int conn = node.LoggedIn().at(0);
  ASSERT_TRUE(node.WaitFor([&] { return !node.IsOpen(conn); }));
  EXPECT_EQ(s.source->sendKeyEvent(1, 30), -1);
  // A stopped player cannot be started again. A new one is needed.
  EXPECT_EQ(s.player->start(), -1);
  EXPECT_EQ(listener.Count("connected"), 1);
}

TEST(SwPlayer, DeinitEndsConnectionsQuietlyAndInitStartsAgain) {
  ASSERT_TRUE(EnsureRuntime());
  vxtest::SwNode node(Portrait());
  ASSERT_TRUE(node.Start());
  RecordingDisplay display;
  RecordingListener listener;
  Stream s(node, "AC012", &display, &listener);
  ASSERT_EQ(s.Start(), 0);
  ASSERT_TRUE(listener.Wait("connected"));
  const int conn = node.LoggedIn().at(0);
  // The engine's loop has ended when deinit returns: every last event is in.
  ASSERT_EQ(SWRuntime::getInstance()->deinit(), 0);
  EXPECT_FALSE(SWRuntime::getInstance()->isRunning());
  EXPECT_TRUE(node.WaitFor([&] { return !node.IsOpen(conn); }));
  // No waiting is needed to prove that nothing came, since no callback can follow once the loop
  // has ended.
  EXPECT_EQ(listener.Count("disconnected") + listener.Count("reconnecting"), 0);
  {
    RecordingListener idle;
    Stream refused(node, "AC012", &display, &idle);
    EXPECT_EQ(refused.Start(), -1);  // no engine
  }

  // The CA file is not set again, so this start relies on the setting from EnsureRuntime
  // outlasting deinit. The engine is also left running for whatever test comes next.
  ASSERT_EQ(SWRuntime::getInstance()->init(1, "/tmp"), 0);
  RecordingDisplay again;
  RecordingListener listener2;
  Stream s2(node, "AC012", &again, &listener2);
  ASSERT_EQ(s2.Start(), 0);
  EXPECT_TRUE(again.WaitFrames(2));
}

// init leaves the engine's start running on a thread of its own: a deinit
// right after it still ends with no engine, whichever comes first, and a
// player started right after init finds the engine up.
TEST(SwPlayer, DeinitRightAfterInitLeavesNoEngineAndAStartRightAfterInitHasOne) {
  ASSERT_TRUE(EnsureRuntime());
  // In the first round init meets an engine that is already running and must still return 0. The
  // later rounds begin with none.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(SWRuntime::getInstance()->init(1, "/tmp"), 0);
    ASSERT_EQ(SWRuntime::getInstance()->deinit(), 0);
    EXPECT_FALSE(SWRuntime::getInstance()->isRunning());
  }
  std::this_thread::sleep_for(100ms);  // no start left over comes up late
  EXPECT_FALSE(SWRuntime::getInstance()->isRunning());

  vxtest::SwNode node(Portrait());
  ASSERT_TRUE(node.Start());
  ASSERT_EQ(SWRuntime::getInstance()->init(1, "/tmp"), 0);
  RecordingDisplay display;
  RecordingListener listener;
  Stream s(node, "AC012", &display, &listener);
  // Start has to wait for the engine that init is still bringing up. That is why isRunning can be
  // checked straight after it without a wait.
  ASSERT_EQ(s.Start(), 0);
  EXPECT_TRUE(SWRuntime::getInstance()->isRunning());
  EXPECT_TRUE(display.WaitFrames(2));
}

TEST(SwPlayer, FortyStreamsRunInOneProcess) {
  ASSERT_TRUE(EnsureRuntime());
  vxtest::SwNode::Options o = Portrait();
  o.fps = 10;
  vxtest::SwNode node(o);
  ASSERT_TRUE(node.Start());
  // Kept on the heap because the recorders hold mutexes and cannot be moved, and the stream keeps
  // their addresses. The stream is the last member, so it is destroyed before the display and
  // listener it points to.
  struct One {
    RecordingDisplay display;
    RecordingListener listener;
    std::unique_ptr<Stream> stream;
  };
  std::vector<std::unique_ptr<One>> all;
  for (int i = 0; i < 40; ++i) {
    auto one = std::make_unique<One>();
    // Streams 0 to 31 are large and 32 to 39 are previews, which also get smaller bounds and
    // bottom-up rows.
    const bool preview = i >= 32;
    one->display.setDstFormat(-1, preview ? 288 : 720, preview ? 512 : 1280, preview ? 1 : 0);
    one->stream = std::make_unique<Stream>(node, "PAD" + std::to_string(i), &one->display, &one->listener, preview);
    if (!preview) one->stream->source->setVideoLevel(2, 0, 288, 512, 0, 512, 15);
    ASSERT_EQ(one->stream->Start(), 0);
    all.push_back(std::move(one));
  }
  // The streams run side by side while one is waited for, so the 20 seconds are a limit for each
  // wait rather than a time that adds up.
  for (auto& one : all) EXPECT_TRUE(one->display.WaitFrames(3, 20s));
  EXPECT_EQ(node.LoggedIn().size(), 40u);
  // All are stopped before the vector destroys the first, so the rest do not keep delivering while
  // it is taken down one by one.
  for (auto& one : all) one->stream->player->stop();
}

}  // namespace
