// The real program under a window manager (openbox) on a virtual screen of
// its own, against the demo account's stand-in cloud, as a new user of the
// demo drives it: synchronised operation over phones of both supplier types
// goes through the filter dialog to the phones of the chosen type, and the
// close choice that keeps the program on a desktop without a status area
// (no session bus, or one without a status-notifier host) minimises the
// window.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/kit/hosts/gtk/cairo_render.h"
#include "testing/fake_cloud/demo_cloud.h"
#include "testing/fake_cloud/demo_cloud_run.h"
#include "testing/program_runner/card_wall.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/sign_in_steps.h"
#include "testing/program_runner/signed_in_run.h"
#include "testing/program_runner/skin_points.h"
#include "testing/program_runner/window_layout.h"
#include "testing/streams/streams.h"
#include "testing/child_process/child_process.h"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using vxtest::DemoCloud;
using vxtest::PixelRegion;
using vxtest::CountIn;
using vxtest::ProgramRunner;
using vxtest::WaitUntil;

const std::string kRoot = VX_SOURCE_DIR "/resources/";
constexpr char kMain[] = "vexa/main_form.xml";
// Generous: the machine may be loaded.
constexpr auto kLong = 60s;
// The demo phones' portrait pictures.
constexpr int kPictureWidth = 360;
constexpr int kPictureHeight = 640;

// Waits until the region of the window shows the picture of phone `number`;
// the last number read goes to `seen`.
bool ShowsNumber(ProgramRunner& run, unsigned long window, const PixelRegion& r, int number, int* seen) {
  return WaitUntil(
      [&] {
        *seen = streams::ReadPictureNumber(run.Pixels(window, r.left, r.top, r.width, r.height), r.width, r.height,
                                           kPictureWidth, kPictureHeight);
        return *seen == number;
      },
      kLong);
}

class MainWindowDemoRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    ASSERT_TRUE(cloud_.Start());
    ASSERT_TRUE(screen_.Start());
    ASSERT_TRUE(screen_.display().HasWindowManager());
    vxtest::PointAtDemoCloud(run_, cloud_);
    // No session bus (or one without a status-notifier host): no status
    // area takes a tray icon.
    run_.SetEnv("DBUS_SESSION_BUS_ADDRESS", busAddress_);
    run_.SetEnv("NO_AT_BRIDGE", "1");
    main_ = vxtest::StartSignedIn(run_, kRoot, kLong);
    ASSERT_NE(main_, 0u) << run_.ReadLog();
  }
  void TearDown() override {
    if (run_.Running()) {
      run_.Signal(SIGTERM);
      run_.WaitForExit(kLong);
    }
  }

  // Closes the main window with its close box, chooses the choice that
  // keeps the program, and checks that the window is minimised: iconic,
  // still in the window manager's list, and back when the desktop
  // activates it (as its task bar does).
  void ExpectTheTrayChoiceMinimises();

  DemoCloud cloud_;
  vxtest::OwnScreen screen_;
  ProgramRunner run_{VX_PROGRAM_PATH};
  unsigned long main_ = 0;
  std::string busAddress_;
};

// The same on a desktop with a session bus where nothing hosts status
// icons (GNOME's default).
class MainWindowDemoRunOnABus : public MainWindowDemoRun {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    const std::string socket = run_.home() + "/bus";
    // Streams and a process group of its own: the services it starts
    // (accessibility) would otherwise hold ctest's pipe past the test.
    ASSERT_TRUE(bus_.Start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                            "--address=unix:path=" + socket}));
    ASSERT_TRUE(WaitUntil([&] { return access(socket.c_str(), F_OK) == 0; }, kLong));
    busAddress_ = "unix:path=" + socket;
    MainWindowDemoRun::SetUp();
  }
  void TearDown() override {
    MainWindowDemoRun::TearDown();
    bus_.Stop();
  }
  vxtest::ChildProcess bus_;
};

// Whether the window manager lists the window among its clients
// (_NET_CLIENT_LIST, what task bars show).
bool ListedByTheWindowManager(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool listed = false;
  if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_CLIENT_LIST", False), 0,
                         4096, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    const auto* windows = reinterpret_cast<const Window*>(data);
    for (unsigned long i = 0; i < count && !listed; ++i) listed = windows[i] == window;
  }
  if (data) XFree(data);
  XCloseDisplay(display);
  return listed;
}

TEST_F(MainWindowDemoRun, ChoosingOneSupplierTypeInTheSyncFilterKeepsItsPhonesAndSyncStarts) {
  vxtest::SkinRect tiles, search;
  ASSERT_TRUE(vxtest::ControlRect(kRoot, kMain, "tabbox_result", &tiles));
  ASSERT_TRUE(vxtest::ControlRect(kRoot, kMain, "box_search", &search));
  const std::vector<PixelRegion> row = vxtest::CardRowPictures(tiles, 0);
  const std::vector<PixelRegion> row2 = vxtest::CardRowPictures(tiles, 1);
  ASSERT_GE(row.size(), 6u);
  ASSERT_GE(row2.size(), 4u);
  int seen = -1;
  ASSERT_TRUE(ShowsNumber(run_, main_, row[0], 1, &seen)) << "the first card shows " << seen << "\n"
                                                          << run_.ReadLog();

  // Phones 05 and 12 (supplier "5") and 23 (supplier "1"), each found by
  // its code and ticked on its own card; the search then emptied.
  const std::vector<int> ticked = {5, 12, 23};
  ASSERT_EQ(DemoCloud::PhoneByNumber(5).supplierType, "5");
  ASSERT_EQ(DemoCloud::PhoneByNumber(12).supplierType, "5");
  ASSERT_EQ(DemoCloud::PhoneByNumber(23).supplierType, "1");
  auto typeSearch = [&](const std::string& text) {
    return run_.Focus(main_) && run_.Click(main_, search.left + 40, (search.top + search.bottom) / 2) &&
           run_.Key("ctrl+a") && run_.Key("BackSpace") && (text.empty() || run_.Type(text));
  };
  for (int number : ticked) {
    ASSERT_TRUE(typeSearch(DemoCloud::PhoneByNumber(number).padCode));
    ASSERT_TRUE(ShowsNumber(run_, main_, row[0], number, &seen)) << "searched " << number << ", shows " << seen;
    ASSERT_TRUE(TickCard(run_, main_, row[0])) << "phone " << number;
  }
  ASSERT_TRUE(typeSearch(""));
  ASSERT_TRUE(ShowsNumber(run_, main_, row[0], 1, &seen)) << "the whole wall is back: " << seen;

  // "同步操作": the ticked phones are of two supplier types, so the filter
  // dialog offers each type with its count; "安卓12 高配版 (2台)" is chosen.
  // Its text fits its line with the real text metrics.
  vxtest::WindowState bothTypes;
  bothTypes.shown = {"btn_10B", "btn_10H"};
  vxtest::WindowLayout dialog;
  ASSERT_TRUE(vxtest::LayOut(kRoot, "vexa/sync_filter_form.xml", bothTypes, ui::PangoMeasureText, &dialog));
  EXPECT_EQ(vxtest::OverflowingTexts(dialog), std::vector<std::string>{});
  EXPECT_EQ(vxtest::Overlaps(dialog), std::vector<std::string>{});
  int syncX = 0, syncY = 0;
  ASSERT_TRUE(vxtest::ControlCentre(kRoot, kMain, "chk_sync", &syncX, &syncY));
  ASSERT_TRUE(run_.Click(main_, syncX, syncY));
  const unsigned long filter = run_.WaitForWindow("SyncFilterForm", kLong);
  ASSERT_NE(filter, 0u) << run_.ReadLog();
  int typeX = 0, typeY = 0;
  ASSERT_TRUE(vxtest::ControlCentre(kRoot, "vexa/sync_filter_form.xml", "btn_10H", &typeX, &typeY,
                                    {"btn_10B", "btn_10H"}));
  ASSERT_TRUE(run_.Click(filter, typeX, typeY));
  ASSERT_TRUE(run_.WaitForWindowGone("SyncFilterForm", kLong));

  // The wall keeps every supplier-"5" phone (the first card phone 01's),
  // the two ticked ones among them at their places (05 the fifth card,
  // whose picture the expiry reminder covers, and 12 the twelfth), still
  // ticked.
  const PixelRegion card5 = row[4];
  const PixelRegion card12 = row.size() > 11 ? row[11] : row2[11 - row.size()];
  EXPECT_TRUE(ShowsNumber(run_, main_, row[0], 1, &seen)) << "the first card shows " << seen << "\n"
                                                          << run_.ReadLog();
  EXPECT_TRUE(ShowsNumber(run_, main_, card12, 12, &seen)) << "the twelfth card shows " << seen;
  EXPECT_TRUE(WaitUntil(
      [&] { return vxtest::CardTicked(run_, main_, card5) && vxtest::CardTicked(run_, main_, card12); }, kLong));

  // "同步操作" again: two phones of one type, so the program asks, and
  // "确定" starts synchronised operation.
  const size_t startsBefore = CountIn(run_.ReadLog(), "MainForm startSync");
  ASSERT_TRUE(run_.Click(main_, syncX, syncY));
  const unsigned long question = run_.WaitForWindow("MsgBox", kLong);
  ASSERT_NE(question, 0u) << run_.ReadLog();
  ASSERT_TRUE(vxtest::ClickMsgBoxButton(run_, question, kRoot, "btn_yes"));
  EXPECT_TRUE(WaitUntil([&] { return CountIn(run_.ReadLog(), "MainForm startSync") > startsBefore; }, kLong))
      << run_.ReadLog();
}

// What a task bar asks the window manager when the user clicks a window's
// entry: _NET_ACTIVE_WINDOW, from a pager (source 2).
bool ActivateAsATaskBarDoes(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;
  e.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(display, DefaultRootWindow(display), False,
                               SubstructureRedirectMask | SubstructureNotifyMask, &e) != 0;
  XFlush(display);
  XCloseDisplay(display);
  return sent;
}

void MainWindowDemoRun::ExpectTheTrayChoiceMinimises() {
  int closeX = 0, closeY = 0;
  ASSERT_TRUE(vxtest::ControlCentre(kRoot, kMain, "btn_main_close", &closeX, &closeY));
  // The busy cover of the start-up refresh takes the mouse until the list
  // is in: the close button is clicked again until the question shows.
  unsigned long box = 0;
  for (int attempt = 0; attempt < 10 && box == 0; ++attempt) {
    ASSERT_TRUE(run_.Click(main_, closeX, closeY));
    box = run_.WaitForWindow("MsgBox", 4s);
  }
  ASSERT_NE(box, 0u) << run_.ReadLog();
  EXPECT_FALSE(run_.Iconic(main_));
  ASSERT_TRUE(vxtest::ClickMsgBoxButton(run_, box, kRoot, "btn_yes"));
  ASSERT_TRUE(run_.WaitForWindowGone("MsgBox", kLong));
  EXPECT_TRUE(WaitUntil([&] { return run_.Iconic(main_); }, kLong)) << run_.ReadLog();
  // It stays so: nothing brings it back by itself.
  EXPECT_FALSE(WaitUntil([&] { return !run_.Iconic(main_); }, 3s)) << run_.ReadLog();
  EXPECT_NE(run_.ReadLog().find("no status area: the window is minimised"), std::string::npos);
  EXPECT_TRUE(ListedByTheWindowManager(main_));
  EXPECT_TRUE(run_.Running());
  // The task bar brings it back.
  ASSERT_TRUE(ActivateAsATaskBarDoes(main_));
  EXPECT_TRUE(WaitUntil([&] { return !run_.Iconic(main_); }, kLong)) << run_.ReadLog();
}

TEST_F(MainWindowDemoRun, TheTrayChoiceWithoutAStatusAreaLeavesTheWindowIconic) {
  ExpectTheTrayChoiceMinimises();
}

TEST_F(MainWindowDemoRunOnABus, TheTrayChoiceWithABusButNoStatusNotifierHostLeavesTheWindowIconic) {
  ExpectTheTrayChoiceMinimises();
}

}  // namespace
