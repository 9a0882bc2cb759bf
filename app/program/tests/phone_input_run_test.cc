// The keyboard of the real program's phone windows against the demo
// account's stand-in cloud, on a virtual screen with a window manager, for
// both suppliers ("5": phone 1 and 2, "1": phone 23 and 24, the only cards
// of the list here, in that order):
// - a key given its letter in the key-map editor by a click and a typed
//   letter is saved under that letter and, pressed while playing, touches
//   the phone where it was put; nothing typed in the editor reaches the
//   phone;
// - Chinese typed into a window leading synchronised control arrives whole
//   at its phone and at the follower;
// - the captions of the main window and of both phone windows move their
//   window only while the button is held, and a double click on one
//   maximises its window and the next restores it;
// - a phone window moved by the window manager while the program is held
//   up stays where it was put;
// - under a tiling desktop, which places and sizes every window itself,
//   the windows stop asking for another place or size once refused, and
//   ask again when maximised, restored or turned; a phone turned to
//   landscape in a tile taller than its picture shows all of its screen,
//   black above and below, and a click touches where the picture shows;
// - a phone window opened by a double click on its card comes on top of
//   the stacking order with the keyboard, for both suppliers, also when the
//   clipboard changes and the main window is clicked between the opens; the
//   second click of that double click does nothing in the new window;
// - the quality menu closes with its phone window;
// - without a window manager, a click on the search box gives it the
//   keyboard.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/kit/hosts/gtk/cairo_render.h"
#include "sdk/channel_interface/frame.h"
#include "testing/fake_cloud/demo_cloud.h"
#include "testing/fake_cloud/demo_cloud_run.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/signed_in_run.h"
#include "testing/program_runner/skin_points.h"
#include "testing/program_runner/window_layout.h"
#include "testing/streams/streams.h"
// Xlib's macros clash with names above: last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using vxtest::DemoCloud;
using vxtest::FakeService;
using vxtest::PixelRegion;
using vxtest::ProgramRunner;
using vxtest::WaitUntil;

const std::string kRoot = VX_SOURCE_DIR "/resources/";
constexpr auto kLong = 60s;
// The phones of the list, in card order.
const std::vector<int> kPhones = {1, 2, 23, 24};
// Both windows: the picture below the 40-pixel title row, the bars taking
// 80 in all, the 42-pixel tool strip on the right (the editor's 300-pixel
// panel in its place while it is open).
constexpr int kTitleRow = 40, kChrome = 80, kToolStrip = 42, kEditorPanel = 300;
// A new key: 42 x 42 at the overlay's top-left corner (client (0, 40)).
constexpr int kKey = 42;

// What differs between the two windows for these tests.
struct WindowKind {
  std::string role;
  std::string skin;
  // The side bar: where the first tool's middle lies and the distance
  // between two tools; the key-map editor ("keyboard") is the seventh.
  int firstToolMiddle = 0, toolPitch = 0;
};
const WindowKind kPadForm{"PadForm", "vexa/control_form_01.xml", kTitleRow + 22 + 25, 50};
const WindowKind kPadFormBD{"PadFormBD", "vexa/control_form.xml", kTitleRow + 25, 58};
constexpr int kKeyboardTool = 6;

// The demo list cut down to the four phones above (the default group).
Json::Value FourPhones() {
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

// Where a window is and its size, as "x,y wxh", for failure messages.
std::string Geometry(ProgramRunner& run, unsigned long window) {
  int x = 0, y = 0, w = 0, h = 0;
  run.Position(window, &x, &y);
  run.Size(window, &w, &h);
  return std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" + std::to_string(h);
}

// What the window manager says on the root window, and a window's user
// time, read on a connection of the test's own. A window gone meanwhile
// reads as nothing.
class Desk {
 public:
  Desk() : display_(XOpenDisplay(nullptr)), old_handler_(XSetErrorHandler([](Display*, XErrorEvent*) { return 0; })) {}
  ~Desk() {
    if (display_) XCloseDisplay(display_);
    XSetErrorHandler(old_handler_);
  }
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;
  bool ok() const { return display_ != nullptr; }

  // The window with the keyboard (_NET_ACTIVE_WINDOW), 0 for none.
  unsigned long Active() {
    const auto v = Cardinals(DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW");
    return v.empty() ? 0 : v.front();
  }
  // The topmost managed window (_NET_CLIENT_LIST_STACKING lists them from
  // the bottom).
  unsigned long Top() {
    const auto v = Cardinals(DefaultRootWindow(display_), "_NET_CLIENT_LIST_STACKING");
    return v.empty() ? 0 : v.back();
  }
  // The window the X server sends the keys to.
  unsigned long Focus() {
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    return focus;
  }
  bool Managed(unsigned long window) {
    const auto v = Cardinals(DefaultRootWindow(display_), "_NET_CLIENT_LIST");
    return std::find(v.begin(), v.end(), window) != v.end();
  }
  // _NET_WM_USER_TIME, on the window itself or on the one its
  // _NET_WM_USER_TIME_WINDOW names; 0 when unset.
  unsigned long UserTime(unsigned long window) {
    auto v = Cardinals(window, "_NET_WM_USER_TIME");
    if (v.empty()) {
      const auto holder = Cardinals(window, "_NET_WM_USER_TIME_WINDOW");
      if (!holder.empty()) v = Cardinals(holder.front(), "_NET_WM_USER_TIME");
    }
    return v.empty() ? 0 : v.front();
  }
  // For failure messages: who has the keyboard, who is on top, and the
  // user times of `window` and of the main window.
  std::string Describe(unsigned long window, unsigned long main) {
    char text[200];
    std::snprintf(text, sizeof text, "active 0x%lx, top 0x%lx, window 0x%lx user time %lu, main 0x%lx user time %lu",
                  Active(), Top(), window, UserTime(window), main, UserTime(main));
    return text;
  }

  // A plain top-level window of the test's own, stamped with a user time,
  // mapped: 0 when it could not be made. Destroy ends it.
  unsigned long MapStamped(unsigned long userTime) {
    const ::Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 100, 100, 300, 200, 0, 0, 0xFFFFFF);
    const unsigned long stamp[] = {userTime};
    XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_USER_TIME", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(stamp), 1);
    XMapWindow(display_, w);
    XSync(display_, False);
    return w;
  }
  void Destroy(unsigned long window) {
    XDestroyWindow(display_, window);
    XSync(display_, False);
  }

 private:
  std::vector<unsigned long> Cardinals(unsigned long window, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 4096, False, AnyPropertyType,
                           &type, &format, &count, &after, &data) == Success &&
        data && format == 32) {
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      out.assign(values, values + count);
    }
    if (data) XFree(data);
    return out;
  }
  Display* display_;
  XErrorHandler old_handler_;
};

// ------------------------------------------------------------------ what the phones received

// A touch as a phone received it: its action and points (phone pixels).
struct Touch {
  int action = -1;
  std::vector<std::pair<int, int>> points;
};

// One phone's records, read the same way for both kinds of node. Marks are
// record counts: what came after one is what a step caused.
struct PhoneRecords {
  std::function<size_t()> mark;
  // Key events and texts after a mark.
  std::function<size_t(size_t from)> keysAndTexts;
  // Touches after a mark, each with the phone's picture size it is in.
  std::function<std::vector<Touch>(size_t from, int* width, int* height)> touches;
  // The texts after a mark, joined.
  std::function<std::string(size_t from)> text;
};

PhoneRecords RecordsOf(vxtest::FakeNode& node) {
  PhoneRecords r;
  r.mark = [&node] { return node.Received().size(); };
  auto after = [&node](size_t from) {
    auto all = node.Received();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())));
    return all;
  };
  r.keysAndTexts = [after](size_t from) {
    size_t n = 0;
    for (const auto& m : after(from))
      n += m.type == channel_interface::kKeyboardReq || m.type == channel_interface::kInputStringReq;
    return n;
  };
  r.touches = [&node, after](size_t from, int* width, int* height) {
    // The session's picture size: what the program last asked for.
    for (const auto& m : node.Received()) {
      if (m.type != channel_interface::kPlayReq && m.type != channel_interface::kSetVideoParamReq) continue;
      *width = static_cast<int>(m.I("width"));
      *height = static_cast<int>(m.I("height"));
    }
    std::vector<Touch> out;
    for (const auto& m : after(from))
      if (m.type == channel_interface::kTouchReq) out.push_back(Touch{static_cast<int>(m.I("action")), m.points});
    return out;
  };
  r.text = [after](size_t from) {
    std::string joined;
    for (const auto& m : after(from))
      if (m.type == channel_interface::kInputStringReq) joined += m.S("text");
    return joined;
  };
  return r;
}

PhoneRecords RecordsOf(vxtest::SwNode& node, const std::string& padCode) {
  PhoneRecords r;
  r.mark = [&node] { return node.Received().size(); };
  auto after = [&node, padCode](size_t from, const std::set<std::string>& types) {
    std::vector<vxtest::SwNode::Record> out;
    const auto all = node.Received();
    for (size_t i = from; i < all.size(); ++i)
      if (types.count(all[i].message.type) && node.Stream(all[i].connection).pad_code == padCode)
        out.push_back(all[i]);
    return out;
  };
  r.keysAndTexts = [after](size_t from) { return after(from, {"key", "text"}).size(); };
  r.touches = [&node, after](size_t from, int* width, int* height) {
    std::vector<Touch> out;
    for (const auto& rec : after(from, {"touch"})) {
      // The picture size of the stream the touch came on.
      const vxtest::SwNode::StreamState stream = node.Stream(rec.connection);
      *width = stream.width;
      *height = stream.height;
      Touch t{static_cast<int>(rec.message.I("action")), {}};
      for (const auto& p : rec.message.points) t.points.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));
      out.push_back(t);
    }
    return out;
  };
  r.text = [after](size_t from) {
    std::string joined;
    for (const auto& rec : after(from, {"text"})) joined += rec.message.S("text");
    return joined;
  };
  return r;
}

// The program signed in to the demo cloud, its cards showing their phones.
class PhoneInputRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    ASSERT_TRUE(cloud_.Start());
    cloud_.service().SetDemoPadList(FourPhones());
    vxtest::PointAtDemoCloud(*run_, cloud_);
    ASSERT_TRUE(program_.Start(kLong, desktop_)) << run_->Output() << run_->ReadLog();
    main_ = program_.main();
    cards_ = program_.cards();
    ASSERT_GE(cards_.size(), kPhones.size());
    for (size_t i = 0; i < kPhones.size(); ++i) {
      const PixelRegion& r = cards_[i];
      ASSERT_TRUE(WaitUntil([&] { return vxtest::CardNumber(*run_, main_, r) == kPhones[i]; }, kLong))
          << "card " << i << "\n"
          << run_->ReadLog();
    }
  }
  void TearDown() override { EXPECT_TRUE(program_.End(kLong)); }

  // Opens the window of the card in column `column`; it is shown once its
  // picture reads the phone's number. The window, 0 when it did not come.
  unsigned long OpenFromCard(size_t column, const WindowKind& kind) {
    return vxtest::OpenPhoneWindowFromCard(*run_, main_, cards_[column], kind.role, kPhones[column], kLong);
  }

  // Clicks a control of a phone window's right-hand strip (`strip`: the
  // tool strip, or the editor's panel in its place) where the skin puts it
  // at the window's present size, `state` saying what is shown. The strip
  // lies at the window's right edge; the picture left of it is drawn by
  // boxes the skin probe leaves out, so places are taken from the strip.
  bool ClickInStrip(unsigned long window, const WindowKind& kind, vxtest::WindowState state,
                    const std::string& strip, const std::string& name) {
    if (!run_->Size(window, &state.width, &state.height)) return false;
    vxtest::WindowLayout layout;
    if (!vxtest::LayOut(kRoot, kind.skin, state, ui::PangoMeasureText, &layout)) return false;
    const vxtest::LaidOutControl* box = layout.Find(strip);
    const vxtest::LaidOutControl* control = layout.Find(name);
    if (!box || !control) return false;
    const int stripLeft = state.width - (box->rect.right - box->rect.left);
    return run_->Click(window, stripLeft + (control->rect.left + control->rect.right) / 2 - box->rect.left,
                       (control->rect.top + control->rect.bottom) / 2);
  }

  // Opens the key-map editor with its side-bar tool: true once the window
  // has grown by the editor's panel. The side bar is built again while the
  // window settles, so a click that found no button is made again.
  bool OpenKeyEditor(unsigned long window, const WindowKind& kind) {
    int w = 0, h = 0;
    if (!run_->Size(window, &w, &h)) return false;
    const int normalWidth = w;
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (!run_->Click(window, w - kToolStrip / 2, kind.firstToolMiddle + kind.toolPitch * kKeyboardTool))
        return false;
      if (WaitUntil([&] { return run_->Size(window, &w, &h) && w == normalWidth - kToolStrip + kEditorPanel; },
                    5s))
        return true;
    }
    return false;
  }

  // Synchronised control over the ticked cards of `columns`, from the main
  // window's "同步操作" and the box's "确定".
  bool StartSync(const std::vector<size_t>& columns) {
    for (size_t column : columns)
      if (!vxtest::TickCard(*run_, main_, cards_[column])) return false;
    int x = 0, y = 0;
    return vxtest::ControlCentre(kRoot, "vexa/main_form.xml", "chk_sync", &x, &y) && run_->Click(main_, x, y) &&
           vxtest::AnswerMsgBox(*run_, kRoot, "btn_yes", kLong);
  }
  // Ends it (the leading window closes) and unticks the cards ("取消选择").
  bool StopSync(const WindowKind& kind) {
    int x = 0, y = 0, cancelX = 0, cancelY = 0;
    return vxtest::ControlCentre(kRoot, "vexa/main_form.xml", "chk_sync", &x, &y) && run_->Click(main_, x, y) &&
           vxtest::AnswerMsgBox(*run_, kRoot, "btn_yes", kLong) && run_->WaitForWindowGone(kind.role, kLong) &&
           vxtest::ControlCentre(kRoot, "vexa/main_form.xml", "btn_cancel", &cancelX, &cancelY) &&
           run_->Click(main_, cancelX, cancelY) && WaitUntil([&] {
             for (const PixelRegion& card : cards_)
               if (vxtest::CardTicked(*run_, main_, card)) return false;
             return true;
           }, kLong);
  }

  // The whole round in the window of the card in `column`: the key map
  // switched on, the editor opened, a new key dragged by its letter to
  // (dx, dy) from the overlay's corner, its letter clicked, Backspace, Ctrl
  // and "k" typed, saved; then "k" pressed while playing.
  void KeyGivenItsLetter(size_t column, const WindowKind& kind, const PhoneRecords& phone) {
    ProgramRunner& run = *run_;
    constexpr int dx = 150, dy = 200;
    const vxtest::WindowState editor{{"tabbox_extra", "box_mask"}, {"box_tool"}, {}, 0, 0};
    const unsigned long window = OpenFromCard(column, kind);
    ASSERT_NE(window, 0u) << run.ReadLog();
    int w = 0, h = 0;
    ASSERT_TRUE(run.Size(window, &w, &h));
    const int normalWidth = w;
    // The key map's switch: at the tool strip's foot in one window, in the
    // editor's panel in the other.
    const bool switchInStrip = kind.role == kPadForm.role;
    if (switchInStrip) {
      ASSERT_TRUE(ClickInStrip(window, kind, {}, "box_tool", "chk_open_keyboard"));
    }
    ASSERT_TRUE(OpenKeyEditor(window, kind)) << run.ReadLog();
    ASSERT_TRUE(run.Size(window, &w, &h));
    const int overlayWidth = w - kEditorPanel, overlayHeight = h - kChrome;
    auto click = [&](const std::string& name) {
      return ClickInStrip(window, kind, editor, "tabbox_extra", name);
    };
    if (!switchInStrip) {
      ASSERT_TRUE(click("chk_open_keyboard"));
    }
    ASSERT_TRUE(run.Focus(window));
    const size_t editing = phone.mark();

    // A new key: its white frame at the overlay's corner.
    ASSERT_TRUE(click("btn_add_onekey"));
    auto frameAt = [&](int left, int top) {
      const std::vector<uint32_t> column = run.Pixels(window, left, top, 1, kKey);
      return !column.empty() && std::all_of(column.begin(), column.end(), [](uint32_t p) { return p == 0xFFFFFF; });
    };
    ASSERT_TRUE(WaitUntil([&] { return frameAt(0, kTitleRow); }, kLong)) << run.ReadLog();
    // Dragged by its letter, then its letter clicked and typed over.
    const int letterX = kKey / 2, letterY = kTitleRow + kKey / 2;
    ASSERT_TRUE(run.Press(window, letterX, letterY));
    ASSERT_TRUE(run.MoveTo(window, letterX + dx / 2, letterY + dy / 2));
    ASSERT_TRUE(run.MoveTo(window, letterX + dx, letterY + dy));
    ASSERT_TRUE(run.Release());
    ASSERT_TRUE(WaitUntil([&] { return frameAt(dx, kTitleRow + dy); }, kLong)) << "the key did not follow its letter";
    ASSERT_TRUE(run.Click(window, letterX + dx, letterY + dy));
    ASSERT_TRUE(run.Key("BackSpace"));
    ASSERT_TRUE(run.Key("ctrl"));
    ASSERT_TRUE(run.Key("k"));
    ASSERT_TRUE(click("btn_save"));
    ASSERT_TRUE(WaitUntil([&] { return run.Size(window, &w, &h) && w == normalWidth; }, kLong)) << run.ReadLog();
    // Nothing typed in the editor reached the phone.
    EXPECT_EQ(phone.keysAndTexts(editing), 0u) << run.ReadLog();

    // K pressed while playing: a touch goes down where the key was put (its
    // middle, as a share of the overlay, in the phone's picture). Pressed
    // again while the window still settles after the editor.
    ASSERT_TRUE(run.Focus(window));
    const size_t playing = phone.mark();
    int phoneWidth = 0, phoneHeight = 0;
    std::vector<Touch> touches;
    for (int attempt = 0; attempt < 5 && touches.empty(); ++attempt) {
      ASSERT_TRUE(run.Key("k"));
      WaitUntil([&] { return !(touches = phone.touches(playing, &phoneWidth, &phoneHeight)).empty(); }, 5s);
    }
    ASSERT_FALSE(touches.empty()) << run.ReadLog();
    EXPECT_EQ(touches.front().action, 0);
    ASSERT_EQ(touches.front().points.size(), 1u);
    const double fx = (dx + kKey / 2.0) / overlayWidth, fy = (dy + kKey / 2.0) / overlayHeight;
    const auto [x, y] = touches.front().points.front();
    // Within a few pixels of the truncations on the way.
    EXPECT_NEAR(x, fx * phoneWidth, 4) << phoneWidth << "x" << phoneHeight;
    EXPECT_NEAR(y, fy * phoneHeight, 4) << phoneWidth << "x" << phoneHeight;
  }

  void CaptionsMoveOnlyWhileHeldAndDoubleClicksMaximiseAndRestore();

  vxtest::OwnDisplay::Desktop desktop_ = vxtest::OwnDisplay::Desktop::kWindowManager;
  DemoCloud cloud_;
  vxtest::SignedInRun program_;
  ProgramRunner* run_ = &program_.run();
  unsigned long main_ = 0;
  std::vector<PixelRegion> cards_;
};

// ------------------------------------------------------------------ the key-map editor

TEST_F(PhoneInputRun, AKeyGivenItsLetterInTheEditorTouchesItsPlaceWhilePlaying) {
  KeyGivenItsLetter(0, kPadForm, RecordsOf(*cloud_.node(1)));
}

TEST_F(PhoneInputRun, AKeyGivenItsLetterInTheSupplierOneEditorTouchesItsPlaceWhilePlaying) {
  KeyGivenItsLetter(2, kPadFormBD, RecordsOf(cloud_.sw_node(), DemoCloud::PhoneByNumber(23).padCode));
}

// ------------------------------------------------------------------ typing

TEST_F(PhoneInputRun, ChineseTypedInALeadingWindowArrivesWholeAtItsPhoneAndTheFollower) {
  const std::string typed = "你好，世界";
  ASSERT_TRUE(run_->MapKeysFor(typed));
  struct Round {
    const WindowKind* kind;
    size_t leader, follower;  // card columns
    PhoneRecords leaderPhone, followerPhone;
  };
  const std::string code23 = DemoCloud::PhoneByNumber(23).padCode, code24 = DemoCloud::PhoneByNumber(24).padCode;
  const Round rounds[] = {
      {&kPadForm, 0, 1, RecordsOf(*cloud_.node(1)), RecordsOf(*cloud_.node(2))},
      {&kPadFormBD, 2, 3, RecordsOf(cloud_.sw_node(), code23), RecordsOf(cloud_.sw_node(), code24)},
  };
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.kind->role);
    ASSERT_TRUE(StartSync({r.leader, r.follower})) << run_->ReadLog();
    const unsigned long window = OpenFromCard(r.leader, *r.kind);
    ASSERT_NE(window, 0u) << run_->ReadLog();
    const size_t leaderFrom = r.leaderPhone.mark(), followerFrom = r.followerPhone.mark();
    ASSERT_TRUE(run_->Focus(window));
    ASSERT_TRUE(run_->Type(typed));
    EXPECT_TRUE(WaitUntil(
        [&] { return r.leaderPhone.text(leaderFrom) == typed && r.followerPhone.text(followerFrom) == typed; },
        kLong))
        << run_->ReadLog();
    EXPECT_EQ(r.leaderPhone.text(leaderFrom), typed);
    EXPECT_EQ(r.followerPhone.text(followerFrom), typed);
    ASSERT_TRUE(StopSync(*r.kind)) << run_->ReadLog();
  }
}

// ------------------------------------------------------------------ the captions

// The caption of the main window and of both phone windows: a click whose
// release comes with its press (a tap on a touch pad), then a move of the
// pointer, leaves the window where it was; a double click maximises it and
// the next one brings it back to its place, as a person makes it (presses
// held, a pause between the clicks, the pointer drifting a pixel or two)
// and with presses of no length, at once too.
void PhoneInputRun::CaptionsMoveOnlyWhileHeldAndDoubleClicksMaximiseAndRestore() {
  ProgramRunner& run = *run_;
  // How long each press is held and how long from the first release to the
  // second press, in milliseconds, each within the desktop's double-click
  // time of 400 ms; a press held 0 is a click of no length, and a pause of
  // 0 then sends all four events at once.
  struct Pace {
    int hold, gap;
  };
  const Pace kPaces[] = {{80, 150}, {0, 5},   {120, 200}, {0, 120}, {50, 100},  {0, 0},   {80, 250},
                         {0, 250},  {100, 200}, {0, 300}, {60, 280}, {0, 180}, {120, 120}, {0, 0},
                         {90, 220}, {0, 100},  {80, 180}, {0, 220}, {50, 250}, {0, 150}};
  // A person's hand drifts a pixel or two while a press is held and
  // between the clicks. The virtual server may stamp the two presses
  // further apart than the double-click time when it is loaded: then no
  // double click reached the screen, and it is made again.
  vxtest::PressWatch presses;
  ASSERT_TRUE(presses.ok());
  std::string stamps;
  auto doubleClick = [&](int x, int y, const Pace& pace) {
    const bool made =
        vxtest::MakeDoubleClick(presses, ProgramRunner::RunTool,
                                pace.hold > 0 ? vxtest::PersonDoubleClickArgs(x, y, pace.hold, pace.gap, 2)
                                              : vxtest::DoubleClickArgs(x, y, std::to_string(pace.gap)),
                                400, 5, &stamps);
    if (made && stamps.find(',') != std::string::npos)
      std::printf("a double click made again: presses stamped %s apart\n", stamps.c_str());
    return made;
  };
  // A point of each caption away from its controls (client coordinates).
  struct Caption {
    const char* name;
    unsigned long window;
    int x, y;
  };
  auto check = [&](const Caption& c) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run.Focus(c.window));
    int x0 = 0, y0 = 0, w0 = 0, h0 = 0;
    ASSERT_TRUE(run.Position(c.window, &x0, &y0) && run.Size(c.window, &w0, &h0));
    auto at = [&](int x, int y, int w, int h) {
      int px = 0, py = 0, pw = 0, ph = 0;
      return run.Position(c.window, &px, &py) && run.Size(c.window, &pw, &ph) && px == x && py == y && pw == w &&
             ph == h;
    };
    auto where = [&] { return Geometry(run, c.window); };
    for (int round = 0; round < 10; ++round) {
      // One xdotool run: press and release with no time between them, then
      // the move, reach the program at once.
      ASSERT_TRUE(ProgramRunner::RunTool({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(x0 + c.x),
                                          std::to_string(y0 + c.y), "mousedown", "1", "mouseup", "1",
                                          "mousemove_relative", "--sync", "120", "90"}));
      ASSERT_TRUE(ProgramRunner::RunTool({"/usr/bin/xdotool", "mousemove_relative", "--sync", "40", "30"}));
      EXPECT_FALSE(WaitUntil([&] { return !at(x0, y0, w0, h0); }, 1s)) << "round " << round << ": " << where();
      if (::testing::Test::HasFailure()) {
        ProgramRunner::RunTool({"/usr/bin/xdotool", "click", "1"});  // lets a stuck desktop go
        return;
      }
    }
    // Maximised: the whole screen (the display has no panel); or, for a
    // window that began maximised, smaller.
    const bool beganMaximised = w0 == 1920 && h0 == 1080;
    for (const Pace& pace : kPaces) {
      const std::string paced =
          "presses held " + std::to_string(pace.hold) + " ms, " + std::to_string(pace.gap) + " ms between";
      ASSERT_TRUE(doubleClick(x0 + c.x, y0 + c.y, pace)) << paced << ": presses stamped " << stamps << " apart";
      int x1 = 0, y1 = 0;
      EXPECT_TRUE(WaitUntil(
          [&] {
            int w = 0, h = 0;
            return run.Size(c.window, &w, &h) && run.Position(c.window, &x1, &y1) &&
                   (beganMaximised ? w < w0 : w == 1920 && h == 1080);
          },
          10s))
          << paced << ": not " << (beganMaximised ? "restored" : "maximised") << ", " << where() << " (presses "
          << stamps << " apart)";
      // The double-click time over, so the next double click starts afresh.
      WaitUntil([] { return false; }, 600ms);
      ASSERT_TRUE(doubleClick(x1 + c.x, y1 + c.y, pace)) << paced << ": presses stamped " << stamps << " apart";
      EXPECT_TRUE(WaitUntil([&] { return at(x0, y0, w0, h0); }, 10s))
          << paced << ": not back at its place, " << where() << " instead of " << x0 << "," << y0 << " " << w0 << "x"
          << h0 << " (presses " << stamps << " apart)";
      WaitUntil([] { return false; }, 600ms);
      if (::testing::Test::HasFailure()) return;
    }
  };
  check({"main window", main_, 10, 10});
  if (::testing::Test::HasFatalFailure()) return;
  // Each phone window on its own, closed again so the next card stays free.
  const std::pair<size_t, const WindowKind*> phones[] = {{0, &kPadForm}, {2, &kPadFormBD}};
  for (const auto& [column, kind] : phones) {
    const unsigned long window = OpenFromCard(column, *kind);
    ASSERT_NE(window, 0u) << kind->role << "\n" << run.ReadLog();
    check({kind->role.c_str(), window, 4, 20});
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(run.CloseWindow(window));
    ASSERT_TRUE(run.WaitForWindowGone(kind->role, kLong));
  }
}

TEST_F(PhoneInputRun, ACaptionMovesOnlyWhileHeldAndDoubleClicksMaximiseAndRestore) {
  CaptionsMoveOnlyWhileHeldAndDoubleClicksMaximiseAndRestore();
}

// The same on a desktop without a window manager, where GTK moves the
// window itself and nothing else sees the presses.
class BareDesktopRun : public PhoneInputRun {
 protected:
  BareDesktopRun() { desktop_ = vxtest::OwnDisplay::Desktop::kBare; }
};

TEST_F(BareDesktopRun, ACaptionMovesOnlyWhileHeldAndDoubleClicksMaximiseAndRestore) {
  CaptionsMoveOnlyWhileHeldAndDoubleClicksMaximiseAndRestore();
}

// ------------------------------------------------------------------ opened on top

// Phone windows opened one after another by a double click on their cards,
// five from each card of both suppliers, as a person makes the double
// click (presses held, the hand drifting, paces of their own). A card
// opens its phone on the first click; the second press still lands on the
// main window wherever the new window leaves the card uncovered, and the
// desktop hands the window clicked the keyboard and raises it. Before each
// open another program changes the clipboard and the main window is
// clicked. Each window comes on top of the stacking order with the
// keyboard, and stays there, until the user clicks the main window again;
// closed again, it leaves its card free.
TEST_F(PhoneInputRun, PhoneWindowsOpenedByDoubleClicksOnCardsComeOnTopWithTheKeyboard) {
  ProgramRunner& run = *run_;
  Desk desk;
  ASSERT_TRUE(desk.ok());
  // The desktop reads the windows' user times: a window stamped 0 (shown
  // with no user action behind it) is put up without the keyboard.
  ASSERT_TRUE(run.Click(main_, 10, 10));
  ASSERT_TRUE(WaitUntil([&] { return desk.Active() == main_; }, kLong)) << desk.Describe(0, main_);
  const unsigned long unasked = desk.MapStamped(0);
  ASSERT_TRUE(WaitUntil([&] { return desk.Managed(unasked); }, kLong));
  EXPECT_FALSE(WaitUntil([&] { return desk.Active() == unasked; }, 1s)) << "the desktop ignores the user time";
  desk.Destroy(unasked);

  struct Pace {
    int hold, gap;  // milliseconds each press is held, and between the clicks
  };
  const Pace kPaces[] = {{80, 120}, {60, 60}, {100, 200}, {40, 150}, {120, 80}};
  const std::pair<size_t, const WindowKind*> kCards[] = {
      {0, &kPadForm}, {2, &kPadFormBD}, {1, &kPadForm}, {3, &kPadFormBD}};
  constexpr int kOpens = 20;
  vxtest::PressWatch presses;
  ASSERT_TRUE(presses.ok());
  std::vector<std::string> missed;
  for (int open = 0; open < kOpens; ++open) {
    const auto& [column, kind] = kCards[open % 4];
    const Pace& pace = kPaces[open % 5];
    const std::string which = "open " + std::to_string(open + 1) + " (" + kind->role + ", card " +
                              std::to_string(column + 1) + ", held " + std::to_string(pace.hold) + " ms, " +
                              std::to_string(pace.gap) + " ms between)";
    SCOPED_TRACE(which);
    ASSERT_TRUE(run.CopyWithXclip("copied before open " + std::to_string(open + 1)));
    ASSERT_TRUE(run.Click(main_, 10, 10));
    ASSERT_TRUE(WaitUntil([&] { return desk.Active() == main_ && desk.Top() == main_; }, kLong))
        << desk.Describe(0, main_);
    int left = 0, top = 0;
    ASSERT_TRUE(run.Position(main_, &left, &top));
    const PixelRegion& card = cards_[column];
    std::string stamps;
    ASSERT_TRUE(vxtest::MakeDoubleClick(presses, ProgramRunner::RunTool,
                                        vxtest::PersonDoubleClickArgs(left + card.left + card.width / 2,
                                                                      top + card.top + card.height / 2, pace.hold,
                                                                      pace.gap),
                                        400, 5, &stamps))
        << "presses stamped " << stamps << " apart";
    const unsigned long window = run.WaitForWindow(kind->role, kLong);
    ASSERT_NE(window, 0u) << run.ReadLog();
    auto onTop = [&] { return desk.Active() == window && desk.Top() == window; };
    if (!WaitUntil(onTop, 5s) || WaitUntil([&] { return !onTop(); }, 500ms))
      missed.push_back(which + ": " + desk.Describe(window, main_));
    // A click on the main window after the double click is the user's own
    // move: the main window comes up with the keyboard.
    if (open < 4) {
      ASSERT_TRUE(run.Click(main_, 10, 10));
      EXPECT_TRUE(WaitUntil([&] { return desk.Active() == main_ && desk.Top() == main_; }, 5s))
          << desk.Describe(window, main_);
    }
    ASSERT_TRUE(run.CloseWindow(window));
    ASSERT_TRUE(run.WaitForWindowGone(kind->role, kLong));
  }
  std::string list;
  for (const std::string& m : missed) list += "\n " + m;
  EXPECT_EQ(missed.size(), 0u) << "of " << kOpens << " windows, these were not on top with the keyboard:" << list;
}

// A double click on a card that the new window comes up over: the card's
// first click opens the phone's window, and the second press and release
// land on that window, on whatever lies there: the bottom bar's back key,
// the quality button, a tool of the side bar. They belong to the double
// click that opened the window and do nothing there, for both suppliers:
// the window is on top with the keyboard, the phone gets no key and no
// touch, no menu opens and no tool acts. A click of the user's own on the
// back key a moment later sends the phone its key.
TEST_F(PhoneInputRun, TheSecondClickOfADoubleClickOnACardDoesNothingInTheWindowItOpened) {
  ProgramRunner& run = *run_;
  Desk desk;
  ASSERT_TRUE(desk.ok());
  vxtest::PressWatch presses;
  ASSERT_TRUE(presses.ok());
  struct Phone {
    size_t column;
    const WindowKind* kind;
    PhoneRecords records;
  };
  const Phone phones[] = {{0, &kPadForm, RecordsOf(*cloud_.node(1))},
                          {2, &kPadFormBD, RecordsOf(cloud_.sw_node(), DemoCloud::PhoneByNumber(23).padCode)}};
  for (const Phone& phone : phones) {
    SCOPED_TRACE(phone.kind->role);
    // Where the window opens (centred on the screen, as any click opens it)
    // and how large: opened once, then closed again.
    int wx = 0, wy = 0, ww = 0, wh = 0;
    {
      const unsigned long window = OpenFromCard(phone.column, *phone.kind);
      ASSERT_NE(window, 0u) << run.ReadLog();
      ASSERT_TRUE(run.Position(window, &wx, &wy) && run.Size(window, &ww, &wh));
      ASSERT_TRUE(run.CloseWindow(window));
      ASSERT_TRUE(run.WaitForWindowGone(phone.kind->role, kLong));
    }
    vxtest::WindowState state;
    state.width = ww;
    state.height = wh;
    vxtest::WindowLayout layout;
    ASSERT_TRUE(vxtest::LayOut(kRoot, phone.kind->skin, state, ui::PangoMeasureText, &layout));
    auto centre = [&](const std::string& name) {
      const vxtest::LaidOutControl* c = layout.Find(name);
      return c ? std::pair<int, int>((c->rect.left + c->rect.right) / 2, (c->rect.top + c->rect.bottom) / 2)
               : std::pair<int, int>(-1, -1);
    };
    struct Spot {
      const char* what;
      std::pair<int, int> at;  // window coordinates
    };
    const Spot spots[] = {
        {"the back key", centre("btn_back")},
        {"the quality button", centre("btn_quality")},
        {"the key-map tool of the side bar",
         {ww - kToolStrip / 2, phone.kind->firstToolMiddle + phone.kind->toolPitch * kKeyboardTool}},
    };
    for (const Spot& spot : spots) {
      SCOPED_TRACE(spot.what);
      ASSERT_GE(spot.at.first, 0);
      const int x = wx + spot.at.first, y = wy + spot.at.second;  // on the screen
      // The main window moved so that the middle of the card lies there.
      const PixelRegion& card = cards_[phone.column];
      const int mainX = x - (card.left + card.width / 2), mainY = y - (card.top + card.height / 2);
      ASSERT_TRUE(ProgramRunner::RunTool({"/usr/bin/xdotool", "windowmove", "--sync", std::to_string(main_),
                                          std::to_string(mainX), std::to_string(mainY)}));
      ASSERT_TRUE(WaitUntil(
          [&] {
            int mx = 0, my = 0;
            return run.Position(main_, &mx, &my) && mx == mainX && my == mainY;
          },
          10s))
          << "the main window is at " << Geometry(run, main_) << ", not " << mainX << "," << mainY;
      ASSERT_TRUE(WaitUntil([&] { return vxtest::CardNumber(run, main_, card) == kPhones[phone.column]; }, kLong));
      // The presses 150 ms apart; one the loaded virtual server stamps
      // further apart than the double-click time is no double click, and
      // the round is made again.
      unsigned long window = 0;
      size_t from = 0, logFrom = 0;
      bool made = false;
      for (int attempt = 0; attempt < 5 && !made; ++attempt) {
        ASSERT_TRUE(run.Click(main_, 10, 10));
        ASSERT_TRUE(WaitUntil([&] { return desk.Active() == main_ && desk.Top() == main_; }, kLong))
            << desk.Describe(0, main_);
        from = phone.records.mark();
        logFrom = run.ReadLog().size();
        presses.Clear();
        ASSERT_TRUE(ProgramRunner::RunTool(vxtest::HeldDoubleClickArgs(x, y, 50, 100)));
        const std::vector<unsigned long> stamps = presses.Wait(2, 10s);
        ASSERT_EQ(stamps.size(), 2u);
        window = run.WaitForWindow(phone.kind->role, kLong);
        ASSERT_NE(window, 0u) << run.ReadLog();
        made = stamps[1] - stamps[0] <= 400;
        if (made) break;
        std::printf("a double click made again: presses stamped %lu ms apart\n", stamps[1] - stamps[0]);
        ASSERT_TRUE(run.CloseWindow(window));
        ASSERT_TRUE(run.WaitForWindowGone(phone.kind->role, kLong));
      }
      ASSERT_TRUE(made) << "no double click reached the screen";
      auto onTop = [&] { return desk.Active() == window && desk.Top() == window; };
      EXPECT_TRUE(WaitUntil(onTop, 10s)) << desk.Describe(window, main_);
      // Nothing comes of the second click, for a while.
      auto acted = [&]() -> std::string {
        int tw = 0, th = 0;
        if (phone.records.keysAndTexts(from) > 0) return "the phone got a key";
        if (!phone.records.touches(from, &tw, &th).empty()) return "the phone got a touch";
        if (run.CountWindows("MenuWnd") > 0) return "a menu opened";
        const std::string log = run.ReadLog();
        if (log.find(phone.kind->role + "::OnClick ", logFrom) != std::string::npos) return "a tool acted";
        int w = 0, h = 0;
        if (run.Size(window, &w, &h) && w != ww) return "the window changed its width to " + std::to_string(w);
        if (!onTop()) return "the window lost the top or the keyboard: " + desk.Describe(window, main_);
        return "";
      };
      std::string what;
      EXPECT_FALSE(WaitUntil([&] { return !(what = acted()).empty(); }, 3s)) << what << "\n" << run.ReadLog();
      // The user's own click on the back key works as ever.
      if (std::string(spot.what) == "the back key") {
        const size_t before = phone.records.mark();
        ASSERT_TRUE(run.Click(window, spot.at.first, spot.at.second));
        EXPECT_TRUE(WaitUntil([&] { return phone.records.keysAndTexts(before) > 0; }, kLong))
            << "a click on the back key sent nothing\n" << run.ReadLog();
      }
      if (run.CountWindows("MenuWnd") > 0) {
        ASSERT_TRUE(run.Key("Escape"));
      }
      ASSERT_TRUE(run.CloseWindow(window));
      ASSERT_TRUE(run.WaitForWindowGone(phone.kind->role, kLong));
      WaitUntil([] { return false; }, 600ms);  // the double-click time over
    }
  }
}

// The quality menu of either phone window, open when the window is closed,
// closes with it: no menu window is left on the screen.
TEST_F(PhoneInputRun, TheQualityMenuClosesWithItsPhoneWindow) {
  ProgramRunner& run = *run_;
  const std::pair<size_t, const WindowKind*> phones[] = {{0, &kPadForm}, {2, &kPadFormBD}};
  for (const auto& [column, kind] : phones) {
    SCOPED_TRACE(kind->role);
    const unsigned long window = OpenFromCard(column, *kind);
    ASSERT_NE(window, 0u) << run.ReadLog();
    vxtest::WindowState state;
    ASSERT_TRUE(run.Size(window, &state.width, &state.height));
    vxtest::WindowLayout layout;
    ASSERT_TRUE(vxtest::LayOut(kRoot, kind->skin, state, ui::PangoMeasureText, &layout));
    const vxtest::LaidOutControl* quality = layout.Find("btn_quality");
    ASSERT_TRUE(quality);
    unsigned long menu = 0;
    for (int attempt = 0; attempt < 3 && menu == 0; ++attempt) {
      ASSERT_TRUE(run.Click(window, (quality->rect.left + quality->rect.right) / 2,
                            (quality->rect.top + quality->rect.bottom) / 2));
      menu = run.WaitForWindow("MenuWnd", 5s);
    }
    ASSERT_NE(menu, 0u) << "the quality button opened no menu\n" << run.ReadLog();
    ASSERT_TRUE(run.CloseWindow(window));
    ASSERT_TRUE(run.WaitForWindowGone(kind->role, kLong));
    EXPECT_TRUE(run.WaitForWindowGone("MenuWnd", 10s)) << "the menu outlived its window";
    EXPECT_FALSE(WaitUntil([&] { return run.CountWindows("MenuWnd") > 0; }, 1s));
    if (run.CountWindows("MenuWnd") > 0) {
      ASSERT_TRUE(run.Key("Escape"));
      ASSERT_TRUE(run.WaitForWindowGone("MenuWnd", kLong));
    }
  }
}

// Without a window manager nobody hands a window the keyboard: with a
// phone window open and holding it, a click on the main window's search
// box takes it for the main window, and what is typed then lands in the
// box (the wall shows only the phone searched for) and not at the phone.
TEST_F(BareDesktopRun, AClickOnTheSearchBoxGivesItTheKeyboard) {
  ProgramRunner& run = *run_;
  const PhoneRecords phone = RecordsOf(*cloud_.node(1));
  const unsigned long window = OpenFromCard(0, kPadForm);
  ASSERT_NE(window, 0u) << run.ReadLog();
  int x = 0, y = 0, left = 0, top = 0;
  ASSERT_TRUE(vxtest::ControlCentre(kRoot, "vexa/main_form.xml", "rich_search_name", &x, &y));
  ASSERT_TRUE(run.Position(main_, &left, &top));
  // The phone window aside, clear of the box and of the first card.
  ASSERT_TRUE(ProgramRunner::RunTool({"/usr/bin/xdotool", "windowmove", "--sync", std::to_string(window), "1500", "300"}));
  ASSERT_TRUE(run.Focus(window));
  const size_t from = phone.mark();
  ASSERT_TRUE(run.Click(main_, x, y));
  // Typed once the keyboard has come, as a person types once the caret
  // shows.
  Desk desk;
  ASSERT_TRUE(desk.ok());
  EXPECT_TRUE(WaitUntil([&] { return desk.Focus() == main_; }, 10s)) << "the keyboard is at 0x" << std::hex
                                                                      << desk.Focus();
  ASSERT_TRUE(run.Type("23"));
  EXPECT_TRUE(WaitUntil([&] { return vxtest::CardNumber(run, main_, cards_[0]) == 23; }, kLong))
      << "the first card shows " << vxtest::CardNumber(run, main_, cards_[0]) << "\n"
      << run.ReadLog();
  EXPECT_EQ(phone.keysAndTexts(from), 0u);
}

// ------------------------------------------------------------------ moved from outside

// While the program is held up (stopped), the key-editor tool of a phone
// window is clicked and the window manager moves the window elsewhere, as a
// user's drag or a tiling tool does. Once the program goes on, the window
// grows by the editor's panel where it was put, and stays there.
TEST_F(PhoneInputRun, AWindowMovedWhileTheProgramIsHeldUpStaysWhereItWasPut) {
  ProgramRunner& run = *run_;
  const std::pair<size_t, const WindowKind*> phones[] = {{0, &kPadForm}, {2, &kPadFormBD}};
  for (const auto& [column, kind] : phones) {
    SCOPED_TRACE(kind->role);
    const unsigned long window = OpenFromCard(column, *kind);
    ASSERT_NE(window, 0u) << run.ReadLog();
    int x0 = 0, y0 = 0, w = 0, h = 0;
    ASSERT_TRUE(run.Position(window, &x0, &y0) && run.Size(window, &w, &h));
    const int grownWidth = w - kToolStrip + kEditorPanel;
    // Elsewhere, with room for the panel.
    const int x1 = x0 > 400 ? 100 : 800, y1 = 60;
    auto at = [&](int x, int y) {
      int px = 0, py = 0;
      return run.Position(window, &px, &py) && px == x && py == y;
    };
    auto where = [&] { return Geometry(run, window); };
    ASSERT_TRUE(run.Signal(SIGSTOP));
    const bool clicked = run.Click(window, w - kToolStrip / 2, kind->firstToolMiddle + kind->toolPitch * kKeyboardTool);
    const bool moved =
        ProgramRunner::RunTool({"/usr/bin/xdotool", "windowmove", std::to_string(window), std::to_string(x1),
                                std::to_string(y1)}) &&
        WaitUntil([&] { return at(x1, y1); }, 10s);
    ASSERT_TRUE(run.Signal(SIGCONT));
    ASSERT_TRUE(clicked);
    ASSERT_TRUE(moved) << where();
    ASSERT_TRUE(WaitUntil([&] { return run.Size(window, &w, &h) && w == grownWidth; }, kLong))
        << "the editor did not open: " << where() << "\n" << run.ReadLog();
    EXPECT_FALSE(WaitUntil([&] { return !at(x1, y1); }, 3s)) << "put back at " << where();
    ASSERT_TRUE(run.CloseWindow(window));
    ASSERT_TRUE(run.WaitForWindowGone(kind->role, kLong));
  }
}


// ------------------------------------------------------------------ a tiling desktop

// i3 lays the windows side by side and gives each its tile whatever it
// asks; it logs each request.
class TilingDesktopRun : public PhoneInputRun {
 protected:
  TilingDesktopRun() { desktop_ = vxtest::OwnDisplay::Desktop::kTiling; }

  // The places and sizes `window` has asked of the desktop so far, as the
  // desktop logged them ("0x0 with 1920x1080"), oldest first.
  std::vector<std::string> Requests(unsigned long window) {
    char head[64];
    std::snprintf(head, sizeof head, "window 0x%08lx wants to be at ", window);
    std::vector<std::string> out;
    std::ifstream log(program_.display().wm_log());
    for (std::string line; std::getline(log, line);)
      if (auto at = line.find(head); at != std::string::npos) out.push_back(line.substr(at + std::strlen(head)));
    return out;
  }
  size_t Count(const std::vector<unsigned long>& windows) {
    size_t n = 0;
    for (unsigned long w : windows) n += Requests(w).size();
    return n;
  }
  std::string Asked(const std::vector<unsigned long>& windows) {
    std::string text;
    for (unsigned long w : windows) {
      text += "\n window " + std::to_string(w) + ":";
      for (const std::string& r : Requests(w)) text += "\n  " + r;
    }
    return text;
  }

  // The windows settle within a minute, then ask nothing for the watch.
  // Settled means quiet for longer than the host waits before it asks a
  // refused size again: half a second when the desktop answers, up to 5.5 s
  // when a busy desktop says nothing (with room for a late timer). A
  // shorter quiet took a window still waiting on a silent desktop for one
  // that had settled.
  void SettleAndStayQuiet(const std::vector<unsigned long>& windows, std::chrono::milliseconds watch = 5s) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    bool settled = false;
    while (!settled && std::chrono::steady_clock::now() < end) {
      const size_t n = Count(windows);
      settled = !WaitUntil([&] { return Count(windows) != n; }, 8s);
    }
    ASSERT_TRUE(settled) << "still asking:" << Asked(windows);
    const size_t n = Count(windows);
    EXPECT_FALSE(WaitUntil([&] { return Count(windows) != n; }, watch)) << "asked again:" << Asked(windows);
  }

  // Double clicks on the caption of `window` (at client point x, y)
  // maximise it and restore it, `rounds` in all. Maximised, it asks for the
  // whole screen (the display has no bar); restored, for its own size or
  // nothing (its normal size became its tile's), so only a window restored
  // asks for the whole screen when maximised again. After each, all settle
  // again.
  void MaximiseAndRestore(unsigned long window, int x, int y, int rounds, const std::vector<unsigned long>& all) {
    auto whole = [](const std::string& r) { return r.find(" with 1920x1080") != std::string::npos; };
    for (int round = 0; round < rounds; ++round) {
      const bool maximise = round % 2 == 0;
      SCOPED_TRACE(maximise ? "maximised" : "restored");
      const size_t n = Requests(window).size();
      int left = 0, top = 0;
      ASSERT_TRUE(run_->Position(window, &left, &top));
      ASSERT_TRUE(ProgramRunner::RunTool(vxtest::HeldDoubleClickArgs(left + x, top + y, 80, 150)));
      if (maximise) {
        ASSERT_TRUE(WaitUntil([&] { return Requests(window).size() > n && whole(Requests(window).back()); }, 10s))
            << "not asked:" << Asked(all);
      }
      SettleAndStayQuiet(all, 3s);
      if (::testing::Test::HasFatalFailure()) return;
      if (!maximise) {
        const auto r = Requests(window);
        EXPECT_TRUE(std::none_of(r.begin() + static_cast<std::ptrdiff_t>(n), r.end(), whole)) << Asked(all);
      }
      WaitUntil([] { return false; }, 600ms);  // the double-click time over
    }
  }

  // The size of a request as the desktop logged it ("0x0 with 604x1080").
  static bool AskedSize(const std::string& request, int* w, int* h) {
    const size_t with = request.find(" with ");
    return with != std::string::npos && std::sscanf(request.c_str() + with + 6, "%dx%d", w, h) == 2;
  }

  // Turns the phone window `window` to landscape with its side bar's
  // rotation tool, then back. Each turn asks the desktop once for the
  // turned shape (wider than high, then higher than wide); the desktop
  // keeps the window in its tile, and all settle again. The tool lies in
  // the strip at the window's right edge: the window fills its tile, so at
  // the tile's right edge.
  // Clicks the rotation tool of the phone window `window`, `width` wide:
  // the third of the bar, in the strip at the window's right edge. A click
  // while the bar is built again finds nothing, and is made again.
  void ClickRotationTool(unsigned long window, const WindowKind& kind, int width) {
    const std::string mark = kind.role + "::OnClick rotation\n";
    auto clicks = [&] {
      const std::string log = run_->ReadLog();
      size_t n = 0;
      for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++n;
      return n;
    };
    const size_t before = clicks();
    for (int attempt = 0; attempt < 3 && clicks() == before; ++attempt) {
      ASSERT_TRUE(run_->Click(window, width - kToolStrip / 2, kind.firstToolMiddle + kind.toolPitch * 2));
      WaitUntil([&] { return clicks() > before; }, 5s);
    }
    ASSERT_GT(clicks(), before) << "the rotation tool was not clicked\n" << run_->ReadLog();
  }

  void TurnAndBack(unsigned long window, const WindowKind& kind, const std::vector<unsigned long>& all) {
    int tileX = 0, tileY = 0, tileW = 0, tileH = 0;
    ASSERT_TRUE(run_->Position(window, &tileX, &tileY) && run_->Size(window, &tileW, &tileH));
    for (bool landscape : {true, false}) {
      SCOPED_TRACE(landscape ? "turned" : "turned back");
      const size_t n = Requests(window).size();
      ClickRotationTool(window, kind, tileW);
      if (::testing::Test::HasFatalFailure()) return;
      auto turned = [&](const std::string& r) {
        int w = 0, h = 0;
        return AskedSize(r, &w, &h) && (landscape ? w > h : w < h);
      };
      ASSERT_TRUE(WaitUntil(
          [&] {
            const auto r = Requests(window);
            return std::any_of(r.begin() + static_cast<std::ptrdiff_t>(std::min(n, r.size())), r.end(), turned);
          },
          10s))
          << "the turned shape not asked:" << Asked(all);
      SettleAndStayQuiet(all, 3s);
      if (::testing::Test::HasFatalFailure()) return;
      int x = 0, y = 0, w = 0, h = 0;
      EXPECT_TRUE(run_->Position(window, &x, &y) && run_->Size(window, &w, &h) && x == tileX && y == tileY &&
                  w == tileW && h == tileH)
          << "out of its tile: " << Geometry(*run_, window);
    }
  }
};

// Each phone window beside the main window: both stop asking once refused,
// and ask again when maximised or restored, as the main window does; a
// phone window turned and turned back stops asking again too.
TEST_F(TilingDesktopRun, WindowsTheDesktopRefusesStopAskingUntilMaximisedOrRestored) {
  const std::pair<size_t, const WindowKind*> phones[] = {{0, &kPadForm}, {2, &kPadFormBD}};
  bool mainToggled = false;
  for (const auto& [column, kind] : phones) {
    SCOPED_TRACE(kind->role);
    // Its picture is not looked for: the desktop's tile is not the window's
    // shape.
    const unsigned long window = vxtest::OpenFromCard(*run_, main_, cards_[column], kind->role, kLong);
    ASSERT_NE(window, 0u) << run_->ReadLog();
    const std::vector<unsigned long> both = {main_, window};
    SettleAndStayQuiet(both);
    if (::testing::Test::HasFatalFailure()) return;
    MaximiseAndRestore(window, 4, 20, 2, both);
    if (::testing::Test::HasFatalFailure()) return;
    TurnAndBack(window, *kind, both);
    if (::testing::Test::HasFatalFailure()) return;
    if (!mainToggled) {
      SCOPED_TRACE("main window");
      MaximiseAndRestore(main_, 10, 10, 4, both);
      if (::testing::Test::HasFatalFailure()) return;
      mainToggled = true;
    }
    ASSERT_TRUE(run_->CloseWindow(window));
    ASSERT_TRUE(run_->WaitForWindowGone(kind->role, kLong));
  }
}

// Columns of a screen rectangle (root-window pixels, rows top-down) that
// are white from top to bottom: what a window leaves blank of its tile.
std::vector<int> BlankColumns(const std::vector<uint32_t>& pixels, int width, int height) {
  std::vector<int> blank;
  for (int x = 0; x < width; ++x) {
    bool white = true;
    for (int y = 0; y < height && white; ++y) white = pixels[static_cast<size_t>(y) * width + x] == 0xFFFFFF;
    if (white) blank.push_back(x);
  }
  return blank;
}

// Each phone window kind beside the main window, not maximised: the
// desktop keeps it in its tile (half the screen, wider than the window's
// largest normal width), and the window fills the tile: on the screen no
// column of the tile is left blank, its title row and bars run across the
// whole of it.
TEST_F(TilingDesktopRun, APhoneWindowInItsTileFillsIt) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const unsigned long root = DefaultRootWindow(d);
  XCloseDisplay(d);
  const std::pair<size_t, const WindowKind*> phones[] = {{0, &kPadForm}, {2, &kPadFormBD}};
  for (const auto& [column, kind] : phones) {
    SCOPED_TRACE(kind->role);
    const unsigned long window = vxtest::OpenFromCard(*run_, main_, cards_[column], kind->role, kLong);
    ASSERT_NE(window, 0u) << run_->ReadLog();
    const std::vector<unsigned long> both = {main_, window};
    SettleAndStayQuiet(both, 1s);
    if (::testing::Test::HasFatalFailure()) return;
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_TRUE(run_->Position(window, &x, &y) && run_->Size(window, &w, &h));
    // Half of 1920 less the desktop's borders; the window's largest normal
    // width on a 1080-pixel screen is (1080 - 80) x 9 / 16 + 42 = 604.
    ASSERT_GT(w, 900) << "not tiled beside the main window: " << Geometry(*run_, window);
    std::vector<int> blank;
    auto filled = [&] {
      const std::vector<uint32_t> pixels = run_->Pixels(root, x, y, w, h);
      if (pixels.size() != static_cast<size_t>(w) * h) return false;
      blank = BlankColumns(pixels, w, h);
      return blank.empty();
    };
    auto describe = [&] {
      return std::to_string(blank.size()) + " blank columns" +
             (blank.empty() ? std::string()
                            : " from " + std::to_string(blank.front()) + " to " + std::to_string(blank.back())) +
             " in the tile " + Geometry(*run_, window);
    };
    EXPECT_TRUE(WaitUntil(filled, 10s)) << describe() << "\n" << run_->ReadLog();
    EXPECT_FALSE(WaitUntil([&] { return !filled(); }, 2s)) << describe();
    ASSERT_TRUE(run_->CloseWindow(window));
    ASSERT_TRUE(run_->WaitForWindowGone(kind->role, kLong));
  }
}

// One click on the main window's settings button while a phone window has
// the keyboard: the desktop hands the main window the keyboard on that
// press, and the click opens the menu too, for both phone window kinds.
TEST_F(TilingDesktopRun, OneClickOnSettingsWhileAPhoneWindowHasTheKeyboardOpensTheMenu) {
  Desk desk;
  ASSERT_TRUE(desk.ok());
  const std::pair<size_t, const WindowKind*> phones[] = {{0, &kPadForm}, {2, &kPadFormBD}};
  for (const auto& [column, kind] : phones) {
    SCOPED_TRACE(kind->role);
    const unsigned long window = vxtest::OpenFromCard(*run_, main_, cards_[column], kind->role, kLong);
    ASSERT_NE(window, 0u) << run_->ReadLog();
    const std::vector<unsigned long> both = {main_, window};
    SettleAndStayQuiet(both, 1s);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(run_->Click(window, 10, 10));
    ASSERT_TRUE(WaitUntil([&] { return desk.Active() == window; }, kLong)) << desk.Describe(window, main_);
    vxtest::WindowState state;
    ASSERT_TRUE(run_->Size(main_, &state.width, &state.height));
    vxtest::WindowLayout layout;
    ASSERT_TRUE(vxtest::LayOut(kRoot, "vexa/main_form.xml", state, ui::PangoMeasureText, &layout));
    const vxtest::LaidOutControl* gear = layout.Find("btn_setting");
    ASSERT_TRUE(gear);
    ASSERT_TRUE(run_->Click(main_, (gear->rect.left + gear->rect.right) / 2, (gear->rect.top + gear->rect.bottom) / 2));
    const unsigned long menu = run_->WaitForWindow("MenuWnd", 5s);
    EXPECT_NE(menu, 0u) << "one click gave no menu: " << desk.Describe(window, main_) << "\n" << run_->ReadLog();
    if (menu != 0) {
      ASSERT_TRUE(run_->CloseWindow(menu));
      ASSERT_TRUE(run_->WaitForWindowGone("MenuWnd", kLong));
    }
    ASSERT_TRUE(run_->CloseWindow(window));
    ASSERT_TRUE(run_->WaitForWindowGone(kind->role, kLong));
  }
}

// The sign-in window (a window of fixed size) on a tiling desktop: floated
// at its skin's size (400 x 520 at 96 DPI), not stretched over the screen.
TEST(TilingDesktopSignIn, TheSignInWindowFloatsAtItsSize) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  vxtest::OwnScreen screen;
  ASSERT_TRUE(screen.Start(1920, 1080, vxtest::OwnDisplay::Desktop::kTiling));
  ProgramRunner run(VX_PROGRAM_PATH);
  run.SetEnv("VANTORIX_API_URL", "https://127.0.0.1:" + std::to_string(vxtest::ClosedLoopbackPort()));
  ASSERT_TRUE(run.Start());
  const unsigned long login = run.WaitForWindow("LoginForm", kLong);
  ASSERT_NE(login, 0u) << run.Output() << run.ReadLog();
  auto atItsSize = [&] {
    int w = 0, h = 0;
    return run.Size(login, &w, &h) && w == 400 && h == 520;
  };
  EXPECT_TRUE(WaitUntil(atItsSize, 10s)) << Geometry(run, login);
  EXPECT_FALSE(WaitUntil([&] { return !atItsSize(); }, 2s)) << Geometry(run, login);
  ASSERT_TRUE(run.Signal(SIGTERM));
  EXPECT_TRUE(run.WaitForExit(kLong));
}

// Where a maximised phone window's picture lies in a client area of w x h
// (portrait, the demo's pictures): in the room of the screen (1920 x 1080,
// no panel) or of the client area where that is less, (H - 80) high at
// 9:16, narrowed at that shape to what the tool strip leaves, centred left
// of the strip below the title row.
PixelRegion MaximisedPicture(int w, int h) {
  const int roomW = std::min(w, 1920), roomH = std::min(h, 1080);
  int ph = roomH - kChrome, pw = static_cast<int>(static_cast<float>(ph) * 0.5625f);
  if (pw > roomW - kToolStrip) {
    pw = roomW - kToolStrip;
    ph = static_cast<int>(static_cast<float>(pw) / 0.5625f);
  }
  return PixelRegion{(roomW - kToolStrip - pw) / 2, kTitleRow, pw, ph};
}

// Each phone window kind maximised beside the main window: the desktop
// keeps it in its tile, and its picture shows whole in the video area the
// tile leaves it, for as long as it stays maximised.
TEST_F(TilingDesktopRun, AMaximisedPhoneWindowKeptInItsTileShowsItsPicture) {
  const std::pair<size_t, const WindowKind*> phones[] = {{0, &kPadForm}, {2, &kPadFormBD}};
  for (const auto& [column, kind] : phones) {
    SCOPED_TRACE(kind->role);
    const unsigned long window = vxtest::OpenFromCard(*run_, main_, cards_[column], kind->role, kLong);
    ASSERT_NE(window, 0u) << run_->ReadLog();
    const std::vector<unsigned long> both = {main_, window};
    SettleAndStayQuiet(both, 1s);
    if (::testing::Test::HasFatalFailure()) return;
    // A double click on its caption maximises it; one the loaded virtual
    // server stamps too far apart is made again.
    auto whole = [&] {
      const auto r = Requests(window);
      return !r.empty() && r.back().find(" with 1920x1080") != std::string::npos;
    };
    for (int attempt = 0; attempt < 3 && !whole(); ++attempt) {
      int left = 0, top = 0;
      ASSERT_TRUE(run_->Position(window, &left, &top));
      ASSERT_TRUE(ProgramRunner::RunTool(vxtest::HeldDoubleClickArgs(left + 4, top + 20, 80, 150)));
      WaitUntil(whole, 8s);
    }
    ASSERT_TRUE(whole()) << "not maximised:" << Asked(both);
    SettleAndStayQuiet(both, 1s);
    if (::testing::Test::HasFatalFailure()) return;
    int w = 0, h = 0;
    ASSERT_TRUE(run_->Size(window, &w, &h));
    ASSERT_LT(w, 1920) << "the desktop gave the whole screen: " << Geometry(*run_, window);
    const PixelRegion picture = MaximisedPicture(w, h);
    auto number = [&] {
      return streams::ReadPictureNumber(run_->Pixels(window, picture.left, picture.top, picture.width, picture.height),
                                        picture.width, picture.height, vxtest::kDemoPictureWidth,
                                        vxtest::kDemoPictureHeight);
    };
    EXPECT_TRUE(WaitUntil([&] { return number() == kPhones[column]; }, 10s))
        << "no picture at " << picture.left << "," << picture.top << " " << picture.width << "x" << picture.height
        << " in " << Geometry(*run_, window) << " (read " << number() << ")\n"
        << run_->ReadLog();
    // Still there a while later: the picture stays while the window does.
    EXPECT_FALSE(WaitUntil([&] { return number() != kPhones[column]; }, 3s)) << Geometry(*run_, window);
    ASSERT_TRUE(run_->CloseWindow(window));
    ASSERT_TRUE(run_->WaitForWindowGone(kind->role, kLong));
  }
}

// Where a landscape picture lies in a phone window of w x h whose view is
// taller than 16:9 (a tall tile): as wide as the view (the window less the
// tool strip), 9/16 of that high (truncated), centred in the view's height
// below the title row; black above and below.
PixelRegion LetterboxedPicture(int w, int h) {
  const int vw = w - kToolStrip, vh = h - kChrome;
  const int ph = static_cast<int>(static_cast<float>(vw) / 1.7777778f);
  return PixelRegion{0, kTitleRow + (vh - ph) / 2, vw, ph};
}

// A landscape picture (rows top-down) turned back upright: the window
// shows a portrait phone's screen a quarter turn counter-clockwise, its top
// at the picture's left edge. Upright pixel (column c, row r) is the
// picture's (r, height - 1 - c).
std::vector<uint32_t> TurnedUpright(const std::vector<uint32_t>& pixels, int width, int height) {
  std::vector<uint32_t> upright(pixels.size());
  for (int r = 0; r < width; ++r)
    for (int c = 0; c < height; ++c)
      upright[static_cast<size_t>(r) * height + c] = pixels[static_cast<size_t>(height - 1 - c) * width + r];
  return upright;
}

// Both phone windows beside the main window, three tiles of a third of the
// screen each, turned to landscape: the tile is taller than the turned
// picture, which shows whole, as wide as the view and centred in its
// height with black above and below (the phone's number, which it draws at
// the top of its screen, reads at the picture's left edge, at the scale of
// the whole picture). A click at a point of the picture touches the phone
// at that point of its screen.
TEST_F(TilingDesktopRun, ATurnedPhoneInATallTileShowsItsWholeScreenAndTouchesWhereClicked) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const unsigned long root = DefaultRootWindow(d);
  XCloseDisplay(d);
  struct Phone {
    size_t column;
    const WindowKind* kind;
    PhoneRecords records;
    unsigned long window = 0;
  };
  std::vector<Phone> phones = {
      {0, &kPadForm, RecordsOf(*cloud_.node(kPhones[0]))},
      {2, &kPadFormBD, RecordsOf(cloud_.sw_node(), DemoCloud::PhoneByNumber(kPhones[2]).padCode)},
  };
  std::vector<unsigned long> windows = {main_};
  for (Phone& phone : phones) {
    phone.window = vxtest::OpenFromCard(*run_, main_, cards_[phone.column], phone.kind->role, kLong);
    ASSERT_NE(phone.window, 0u) << run_->ReadLog();
    windows.push_back(phone.window);
    SettleAndStayQuiet(windows, 1s);
    if (::testing::Test::HasFatalFailure()) return;
  }
  for (Phone& phone : phones) {
    SCOPED_TRACE(phone.kind->role);
    const unsigned long window = phone.window;
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_TRUE(run_->Position(window, &x, &y) && run_->Size(window, &w, &h));
    // A third of 1920 less the desktop's borders, the whole height.
    ASSERT_LT(w, 700) << "not in a third of the screen: " << Geometry(*run_, window);
    ASSERT_GT(h, 1000) << Geometry(*run_, window);
    ClickRotationTool(window, *phone.kind, w);
    if (::testing::Test::HasFatalFailure()) return;
    SettleAndStayQuiet(windows, 1s);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(run_->Position(window, &x, &y) && run_->Size(window, &w, &h));
    const PixelRegion picture = LetterboxedPicture(w, h);
    // On the root window: the picture read upright, and the rows of the
    // view above and below it (2 pixels off its edges) black.
    int number = -1;
    size_t litAbove = 0, litBelow = 0;
    auto whole = [&] {
      const std::vector<uint32_t> view = run_->Pixels(root, x, y + kTitleRow, w - kToolStrip, h - kChrome);
      const int vw = w - kToolStrip, vh = h - kChrome;
      if (view.size() != static_cast<size_t>(vw) * vh) return false;
      const int top = picture.top - kTitleRow, bottom = top + picture.height;
      std::vector<uint32_t> shown;
      for (int row = top; row < bottom; ++row)
        shown.insert(shown.end(), view.begin() + static_cast<std::ptrdiff_t>(row) * vw,
                     view.begin() + static_cast<std::ptrdiff_t>(row + 1) * vw);
      number = streams::ReadPictureNumber(TurnedUpright(shown, vw, picture.height), picture.height, vw,
                                          vxtest::kDemoPictureWidth, vxtest::kDemoPictureHeight);
      litAbove = litBelow = 0;
      for (int row = 0; row < vh; ++row) {
        if (row > top - 3 && row < bottom + 2) continue;
        for (int col = 0; col < vw; ++col)
          if (view[static_cast<size_t>(row) * vw + col] != 0) ++(row < top ? litAbove : litBelow);
      }
      return number == kPhones[phone.column] && litAbove == 0 && litBelow == 0;
    };
    auto describe = [&] {
      return "read " + std::to_string(number) + ", " + std::to_string(litAbove) + " lit pixels above and " +
             std::to_string(litBelow) + " below the picture at " + std::to_string(picture.left) + "," +
             std::to_string(picture.top) + " " + std::to_string(picture.width) + "x" + std::to_string(picture.height) +
             " in " + Geometry(*run_, window);
    };
    EXPECT_TRUE(WaitUntil(whole, 30s)) << describe() << "\n" << run_->ReadLog();
    EXPECT_FALSE(WaitUntil([&] { return !whole(); }, 2s)) << describe();

    // A click a quarter into the picture from its left and from its top:
    // on the phone's upright screen a quarter down from its top and a
    // quarter in from its right.
    const size_t from = phone.records.mark();
    const int cx = picture.left + picture.width / 4, cy = picture.top + picture.height / 4;
    ASSERT_TRUE(run_->Click(window, cx, cy));
    int phoneWidth = 0, phoneHeight = 0;
    std::vector<Touch> touches;
    ASSERT_TRUE(WaitUntil([&] {
      touches = phone.records.touches(from, &phoneWidth, &phoneHeight);
      return touches.size() >= 2;
    }, kLong)) << touches.size() << " touches\n" << run_->ReadLog();
    // The phone's screen upright, whatever size the session names first.
    const int upW = std::min(phoneWidth, phoneHeight), upH = std::max(phoneWidth, phoneHeight);
    const double fx = (cx - picture.left + 0.5) / picture.width, fy = (cy - picture.top + 0.5) / picture.height;
    EXPECT_EQ(touches.front().action, 0);
    ASSERT_EQ(touches.front().points.size(), 1u);
    const auto [tx, ty] = touches.front().points.front();
    // Within 2 % of the side: a screen pixel is about two of the phone's.
    EXPECT_NEAR(tx, (1.0 - fy) * upW, upW * 0.02) << phoneWidth << "x" << phoneHeight;
    EXPECT_NEAR(ty, fx * upH, upH * 0.02) << phoneWidth << "x" << phoneHeight;
  }
}

// The main window in a tile narrower than its skin, beside one phone
// window (half the screen), then two (a third): its settings button and its
// close box lie inside the tile where its skin puts them at that width, and
// answer there; nothing of the skin laid out at that width overlaps.
TEST_F(TilingDesktopRun, TheMainWindowInANarrowTileKeepsItsSettingsAndCloseBoxInView) {
  const std::pair<size_t, const WindowKind*> phones[] = {{0, &kPadForm}, {2, &kPadFormBD}};
  std::vector<unsigned long> windows = {main_};
  for (const auto& [column, kind] : phones) {
    SCOPED_TRACE(kind->role + " opened");
    const unsigned long window = vxtest::OpenFromCard(*run_, main_, cards_[column], kind->role, kLong);
    ASSERT_NE(window, 0u) << run_->ReadLog();
    windows.push_back(window);
    SettleAndStayQuiet(windows, 1s);
    if (::testing::Test::HasFatalFailure()) return;
    vxtest::WindowState state;
    ASSERT_TRUE(run_->Size(main_, &state.width, &state.height));
    ASSERT_LT(state.width, 1200) << "not narrower than the skin's least width";
    vxtest::WindowLayout layout;
    ASSERT_TRUE(vxtest::LayOut(kRoot, "vexa/main_form.xml", state, ui::PangoMeasureText, &layout));
    EXPECT_EQ(vxtest::Overlaps(layout), std::vector<std::string>{}) << state.width << "x" << state.height;
    const vxtest::LaidOutControl* gear = layout.Find("btn_setting");
    const vxtest::LaidOutControl* close = layout.Find("btn_main_close");
    ASSERT_TRUE(gear && close);
    for (const vxtest::LaidOutControl* c : {gear, close}) {
      EXPECT_GE(c->rect.left, 0) << c->name;
      EXPECT_LE(c->rect.right, state.width) << c->name << " beyond the tile's " << state.width;
    }
    // The settings button opens its menu.
    unsigned long menu = 0;
    for (int attempt = 0; attempt < 3 && menu == 0; ++attempt) {
      ASSERT_TRUE(run_->Click(main_, (gear->rect.left + gear->rect.right) / 2, (gear->rect.top + gear->rect.bottom) / 2));
      menu = run_->WaitForWindow("MenuWnd", 4s);
    }
    EXPECT_NE(menu, 0u) << "no menu from the settings button at " << state.width << " wide\n" << run_->ReadLog();
    if (menu != 0) {
      ASSERT_TRUE(run_->CloseWindow(menu));
      ASSERT_TRUE(run_->WaitForWindowGone("MenuWnd", kLong));
    }
    // The close box asks whether to leave; closing the question keeps the
    // program.
    ASSERT_TRUE(run_->Click(main_, (close->rect.left + close->rect.right) / 2, (close->rect.top + close->rect.bottom) / 2));
    const unsigned long box = run_->WaitForWindow("MsgBox", 5s);
    EXPECT_NE(box, 0u) << "no question from the close box at " << state.width << " wide\n" << run_->ReadLog();
    if (box != 0) {
      ASSERT_TRUE(run_->CloseWindow(box));
      ASSERT_TRUE(run_->WaitForWindowGone("MsgBox", kLong));
    }
  }
}

}  // namespace
