// The phone windows of the real program floated on a tiling desktop (i3),
// which honours a floating window's own moves and sizes and moves nothing
// back onto the screen by itself. Sized there by the user with the
// desktop's own command, a window grows in height as much as its picture's
// shape needs; it stays wholly on the screen, in that shape, moved up where
// the shape does not fit below its place. Both suppliers ("5": phone 1,
// "1": phone 23, the only cards of the list here, in that order).
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "testing/fake_cloud/demo_cloud.h"
#include "testing/fake_cloud/demo_cloud_run.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/signed_in_run.h"
// Xlib's macros clash with names above: last.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using vxtest::DemoCloud;
using vxtest::FakeService;
using vxtest::ProgramRunner;
using vxtest::WaitUntil;

constexpr auto kLong = 60s;
// The screen SignedInRun gives the program; the desktop has no bar.
constexpr int kScreenWidth = 1920, kScreenHeight = 1080;
// Both windows: the title row and the bar take 80 in height, the tool
// strip 42 in width, around a 9:16 picture.
constexpr int kChrome = 80, kToolStrip = 42;
const std::vector<int> kPhones = {1, 23};

// The demo list cut down to the phones above (the default group).
Json::Value TwoPhones() {
  Json::Value groups = DemoCloud::PadList(FakeService::kDemoUserId);
  Json::Value group = groups[0];
  Json::Value pads(Json::arrayValue);
  for (const Json::Value& pad : group["userPads"])
    for (int n : kPhones)
      if (pad["padCode"].asString() == DemoCloud::PhoneByNumber(n).padCode) pads.append(pad);
  group["userPads"] = pads;
  group["groupPadCount"] = static_cast<int>(pads.size());
  Json::Value list(Json::arrayValue);
  list.append(group);
  return list;
}

struct Frame {
  int x = 0, y = 0, width = 0, height = 0;
  std::string text() const {
    return std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(width) + "x" + std::to_string(height);
  }
};

// The desktop's frame around `window` (the root's child that holds it) as
// the X server has it, on a connection of the test's own; false when the
// window is gone.
bool FrameOf(unsigned long window, Frame* frame) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  auto old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  bool ok = false;
  ::Window w = window;
  for (int depth = 0; depth < 16; ++depth) {  // a frame lies a few levels up at most
    ::Window root = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) break;
    if (kids) XFree(kids);
    if (parent == root) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, w, &a)) {
        *frame = Frame{a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
        ok = true;
      }
      break;
    }
    w = parent;
  }
  XSync(d, False);
  XSetErrorHandler(old);
  XCloseDisplay(d);
  return ok;
}

bool OnScreen(const Frame& f) {
  return f.x >= 0 && f.y >= 0 && f.x + f.width <= kScreenWidth && f.y + f.height <= kScreenHeight;
}

class FloatingPhoneWindowRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    ASSERT_TRUE(cloud_.Start());
    cloud_.service().SetDemoPadList(TwoPhones());
    vxtest::PointAtDemoCloud(program_.run(), cloud_);
    ASSERT_TRUE(program_.Start(kLong, vxtest::OwnDisplay::Desktop::kTiling))
        << program_.run().Output() << program_.run().ReadLog();
    ASSERT_GE(program_.cards().size(), kPhones.size());
  }
  void TearDown() override { EXPECT_TRUE(program_.End(kLong)); }

  // A command to the desktop about `window` (i3-msg on its socket, next to
  // its log).
  bool Desktop(unsigned long window, const std::string& command) {
    const std::string log = program_.display().wm_log();
    const std::string socket = log.substr(0, log.rfind('/')) + "/ipc";
    return ProgramRunner::RunTool(
        {"/usr/bin/i3-msg", "-q", "-s", socket, "[id=" + std::to_string(window) + "] " + command});
  }

  // How many places and sizes `window` has asked of the desktop so far, as
  // the desktop logged them.
  size_t Requests(unsigned long window) {
    char head[64];
    std::snprintf(head, sizeof head, "window 0x%08lx wants to be at ", window);
    size_t n = 0;
    std::ifstream log(program_.display().wm_log());
    for (std::string line; std::getline(log, line);)
      if (line.find(head) != std::string::npos) ++n;
    return n;
  }
  // Waits (at most a minute) until `window` has asked nothing for longer
  // than the host waits before it asks a refused size again (up to 5.5 s
  // on a silent desktop): the window has taken what the desktop gave, as a
  // user sees it before acting on it. False when it never settled.
  bool Settled(unsigned long window) {
    const auto end = std::chrono::steady_clock::now() + kLong;
    while (std::chrono::steady_clock::now() < end) {
      const size_t n = Requests(window);
      if (!WaitUntil([&] { return Requests(window) != n; }, 7s)) return true;
    }
    return false;
  }

  DemoCloud cloud_;
  vxtest::SignedInRun program_;
};

// Floated where the desktop centres its normal 362 x 648, each window is
// made 560 x 648, then 900 x 300, by the desktop. The window answers with
// its shape: the width less the strip, over 9 by 16, plus 80 (560: a
// 518 x 920 picture, 1000 high). It is at most 604 wide, the width of
// (1080 - 80) x 9 / 16 = 562 plus the strip, so 900 gives 604 (a 562 x 999
// picture, 1079 high). Left where the desktop put the 648-pixel window
// (216 from the top), either would end below the 1080-pixel screen.
TEST_F(FloatingPhoneWindowRun, AWindowWidenedByTheUserStaysWhollyOnTheScreenInItsShape) {
  ProgramRunner& run = program_.run();
  const std::string roles[] = {"PadForm", "PadFormBD"};
  for (size_t column = 0; column < kPhones.size(); ++column) {
    SCOPED_TRACE(roles[column]);
    // Its picture is not looked for: in its tile the window is not of the
    // picture's shape.
    const vxtest::PixelRegion& card = program_.cards()[column];
    ASSERT_TRUE(WaitUntil([&] { return vxtest::CardNumber(run, program_.main(), card) == kPhones[column]; }, kLong));
    const unsigned long window = vxtest::OpenFromCard(run, program_.main(), card, roles[column], kLong);
    ASSERT_NE(window, 0u) << run.ReadLog();
    ASSERT_TRUE(Settled(window));
    ASSERT_TRUE(Desktop(window, "floating enable"));
    ASSERT_TRUE(Settled(window));
    struct Size {
      int width, height;  // what the desktop is told
      int kept;           // the width the window keeps
    } const sizes[] = {{560, 648, 560}, {900, 300, 604}};
    for (const Size& s : sizes) {
      SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
      ASSERT_TRUE(Desktop(window, "resize set " + std::to_string(s.width) + " " + std::to_string(s.height)));
      // The window's answer: its width, and a picture of 9:16 (within the
      // truncations) below the title row.
      Frame frame;
      int w = 0, h = 0;
      auto shaped = [&] {
        return run.Size(window, &w, &h) && FrameOf(window, &frame) && w == s.kept &&
               std::abs(h - ((w - kToolStrip) * 16 / 9 + kChrome)) <= 2;
      };
      ASSERT_TRUE(WaitUntil(shaped, kLong)) << "window " << w << "x" << h << ", frame " << frame.text() << "\n"
                                            << run.ReadLog();
      // Wholly on the screen, once the desktop has taken the window's place
      // too, and it stays there.
      EXPECT_TRUE(WaitUntil([&] { return shaped() && OnScreen(frame); }, 20s)) << "frame " << frame.text();
      EXPECT_FALSE(WaitUntil([&] { return !FrameOf(window, &frame) || !OnScreen(frame); }, 3s))
          << "frame " << frame.text();
    }
    ASSERT_TRUE(run.CloseWindow(window));
    ASSERT_TRUE(run.WaitForWindowGone(roles[column], kLong));
  }
}

}  // namespace
