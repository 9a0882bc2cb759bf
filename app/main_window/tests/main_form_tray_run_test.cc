// The real program on a display of its own: Alt+X pressed on the desktop
// takes the main window to the tray and back, and texts copied by other
// programs reach the clipboard history and its file, unless a password
// manager marked them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_service/fake_service.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/sign_in_steps.h"
#include "testing/child_process/child_process.h"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using vxtest::FakeService;
using vxtest::CountIn;
using vxtest::ProgramRunner;
using vxtest::WaitUntil;

const std::string kRoot = VX_SOURCE_DIR "/resources/";

// A helper process of the test: streams and a process group of its own,
// ended whole with the scope (a bus's services would otherwise hold
// ctest's pipe past the test).
using Helper = vxtest::ChildProcess;

// A session bus of the test's own: where there is one, the tray takes the
// window out of sight (on a bare display it could only be minimised, and
// with no window manager a minimised window stays on the screen).
class SessionBus {
 public:
  bool Start(const std::string& folder) {
    socket_ = folder + "/bus";
    if (!daemon_.Start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                        "--address=unix:path=" + socket_}))
      return false;
    // A loaded machine may take a while to bring it up.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(socket_)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  std::string address() const { return "unix:path=" + socket_; }

 private:
  std::string socket_;
  Helper daemon_;
};

// An XEmbed tray of the test's own: owns the screen's system-tray selection
// and notes the icon windows asked to be docked (it embeds none).
class XEmbedTray {
 public:
  ~XEmbedTray() {
    if (display_) XCloseDisplay(display_);
  }
  bool Start(const std::string& name) {
    display_ = XOpenDisplay(name.c_str());
    if (!display_) return false;
    const int screen = DefaultScreen(display_);
    const Window root = RootWindow(display_, screen);
    window_ = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
    const Atom selection = XInternAtom(display_, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
    opcode_ = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
    XSetSelectionOwner(display_, selection, window_, CurrentTime);
    if (XGetSelectionOwner(display_, selection) != window_) return false;
    // Announced as a tray manager does.
    XClientMessageEvent manager{};
    manager.type = ClientMessage;
    manager.window = root;
    manager.message_type = XInternAtom(display_, "MANAGER", False);
    manager.format = 32;
    manager.data.l[0] = CurrentTime;
    manager.data.l[1] = static_cast<long>(selection);
    manager.data.l[2] = static_cast<long>(window_);
    XSendEvent(display_, root, False, StructureNotifyMask, reinterpret_cast<XEvent*>(&manager));
    XFlush(display_);
    return true;
  }
  // The icon window of the first dock request (0 when none came in time).
  unsigned long WaitForDockRequest(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(display_) > 0) {
        XEvent e;
        XNextEvent(display_, &e);
        // SYSTEM_TRAY_REQUEST_DOCK is opcode 0.
        if (e.type == ClientMessage && e.xclient.message_type == opcode_ && e.xclient.data.l[1] == 0)
          return static_cast<unsigned long>(e.xclient.data.l[2]);
      }
      std::this_thread::sleep_for(20ms);
    }
    return 0;
  }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  Atom opcode_ = 0;
};

// Waits until the program's log holds `part` at least n times.
bool WaitForLog(ProgramRunner& run, const std::string& part, size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (CountIn(run.ReadLog(), part) < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The program on a display of its own under a window manager, with a
// session bus of its own; started and signed in by SignIn.
class MainWindowTrayRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(display.Start(1920, 1080));
    ASSERT_TRUE(display.HasWindowManager());
    use = std::make_unique<vxtest::UseDisplay>(display.name());
    ASSERT_TRUE(bus.Start(run.home()));
    run.SetEnv("VANTORIX_API_URL", service.BaseUrl());
    run.SetEnv("VANTORIX_CA_FILE", service.ca_file());
    run.SetEnv("DBUS_SESSION_BUS_ADDRESS", bus.address());
    // No accessibility bus: nothing here needs it.
    run.SetEnv("NO_AT_BRIDGE", "1");
  }
  void KeyboardStaysWithTheProgramInUse();
  // The main window, 0 when the program did not get there.
  unsigned long SignIn() {
    if (!run.Start()) return 0;
    return vxtest::SignInToMainWindow(run, kRoot, FakeService::kDemoMobile, FakeService::kDemoPassword, false);
  }

  FakeService service;
  vxtest::OwnDisplay display;
  std::unique_ptr<vxtest::UseDisplay> use;
  ProgramRunner run{VX_PROGRAM_PATH};
  SessionBus bus;
};

// Whether the window manager lists the window as one of its clients and
// holds it in the normal state (shown, not minimised).
bool ManagedAndNormal(unsigned long window) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  bool listed = false;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), 0, 4096, False,
                         XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data) {
    const auto* clients = reinterpret_cast<const Window*>(data);
    for (unsigned long i = 0; i < count; ++i) listed = listed || clients[i] == window;
    XFree(data);
  }
  data = nullptr;
  long state = -1;
  const Atom wmState = XInternAtom(d, "WM_STATE", False);
  if (XGetWindowProperty(d, window, wmState, 0, 2, False, wmState, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    if (count > 0) state = reinterpret_cast<const long*>(data)[0];
    XFree(data);
  }
  XCloseDisplay(d);
  return listed && state == NormalState;
}

// How many lines of a file start with `prefix`.
size_t LinesStartingWith(const std::string& path, const std::string& prefix) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// With a panel's status area (a status-notifier host on the session bus)
// Alt+X hides the window with an icon there. The panel quits: the window
// is back in view within 2 s, where the window manager lists it. A panel
// that starts again gets the icon back, and the window can go to it again.
TEST_F(MainWindowTrayRun, AWindowHiddenInAStatusNotifierTrayIsShownWhenThePanelQuits) {
  const std::string notes = run.home() + "/status_area";
  auto startPanel = [&](size_t readyBefore) {
    auto panel = std::make_unique<Helper>();
    if (!panel->Start({VX_STATUS_NOTIFIER_HOST_PATH, bus.address(), notes})) return std::unique_ptr<Helper>();
    if (!WaitUntil([&] { return LinesStartingWith(notes, "ready") > readyBefore; }, 20s))
      return std::unique_ptr<Helper>();
    return panel;
  };
  std::unique_ptr<Helper> panel = startPanel(0);
  ASSERT_TRUE(panel);
  unsigned long main = SignIn();
  ASSERT_NE(main, 0u) << run.ReadLog();

  ASSERT_TRUE(run.Key("alt+x"));
  ASSERT_TRUE(run.WaitForWindowGone("MainForm", 30s)) << run.ReadLog();
  ASSERT_TRUE(WaitUntil([&] { return LinesStartingWith(notes, "item") == 1; }, 30s)) << run.ReadLog();
  EXPECT_FALSE(run.Iconic(main));

  // The panel quits.
  panel.reset();
  const auto quit = std::chrono::steady_clock::now();
  auto sinceQuit = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quit);
  };
  const unsigned long shown = run.WaitForWindow("MainForm", 2s);
  RecordProperty("shown_after_ms", static_cast<int>(sinceQuit().count()));
  EXPECT_NE(shown, 0u) << "not shown within 2 s\n" << run.ReadLog();
  if (shown == 0) {
    ASSERT_NE(run.WaitForWindow("MainForm", 30s), 0u) << run.ReadLog();
  }
  main = run.WaitForWindow("MainForm", 1s);
  EXPECT_TRUE(WaitUntil([&] { return ManagedAndNormal(main); }, std::max(2000ms - sinceQuit(), 0ms)))
      << "not listed by the window manager within 2 s";

  // It starts again: the icon comes back, the window stays in view.
  panel = startPanel(1);
  ASSERT_TRUE(panel);
  EXPECT_TRUE(WaitUntil([&] { return LinesStartingWith(notes, "item") == 2; }, 30s)) << run.ReadLog();
  EXPECT_EQ(run.WaitForWindow("MainForm", 1s), main);
  // The hot key takes the window in view to the tray, and back.
  ASSERT_TRUE(run.Key("alt+x"));
  EXPECT_TRUE(run.WaitForWindowGone("MainForm", 30s)) << run.ReadLog();
  ASSERT_TRUE(run.Key("alt+x"));
  main = run.WaitForWindow("MainForm", 30s);
  ASSERT_NE(main, 0u) << run.ReadLog();

  ASSERT_TRUE(vxtest::ExitThroughCloseBox(run, main, kRoot)) << run.ReadLog();
  ASSERT_TRUE(run.WaitForExit(30s)) << run.ReadLog();
  EXPECT_EQ(run.ExitCode(), 0);
}

// The window with the keyboard as the window manager says
// (_NET_ACTIVE_WINDOW), 0 for none.
unsigned long ActiveWindow() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  unsigned long active = 0;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                         XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data && count == 1)
    active = reinterpret_cast<const Window*>(data)[0];
  if (data) XFree(data);
  XCloseDisplay(d);
  return active;
}

// Another program's window, the test's own: mapped for its scope.
class OtherProgramWindow {
 public:
  ~OtherProgramWindow() {
    if (display_) XCloseDisplay(display_);
  }
  unsigned long Map() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return 0;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 200, 200, 400, 300, 0, 0, 0x336699);
    XStoreName(display_, window_, "another program");
    XMapWindow(display_, window_);
    XSync(display_, False);
    return window_;
  }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
};

// The user sends the window to the panel's status area and works in
// another program. The panel quits: the window is back in view, but the
// keyboard stays with the other program (the window asked nobody for it).
// Twice: the second time the window had been shown so before, and the user
// had worked in it since. On the fixture's desktop (openbox, which weighs
// the user times), or on a tiling one (i3, which focuses every new window
// but one stamped "no user action"). The run here shares the fixture's
// folders and is its own, so that its connection to the display ends
// before the display does.
void MainWindowTrayRun::KeyboardStaysWithTheProgramInUse() {
  const std::string notes = run.home() + "/status_area";
  ProgramRunner program(VX_PROGRAM_PATH);
  program.ShareFoldersWith(run);
  program.SetEnv("VANTORIX_API_URL", service.BaseUrl());
  program.SetEnv("VANTORIX_CA_FILE", service.ca_file());
  program.SetEnv("DBUS_SESSION_BUS_ADDRESS", bus.address());
  program.SetEnv("NO_AT_BRIDGE", "1");
  OtherProgramWindow other;
  unsigned long main = 0, mine = 0;
  for (size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto panel = std::make_unique<Helper>();
    ASSERT_TRUE(panel->Start({VX_STATUS_NOTIFIER_HOST_PATH, bus.address(), notes}));
    ASSERT_TRUE(WaitUntil([&] { return LinesStartingWith(notes, "ready") >= round; }, 20s));
    if (round == 1) {
      ASSERT_TRUE(program.Start());
      main = vxtest::SignInToMainWindow(program, kRoot, FakeService::kDemoMobile, FakeService::kDemoPassword, false);
      ASSERT_NE(main, 0u) << program.ReadLog();
    } else {
      // The icon is back in the new panel; the user works in the program
      // again.
      ASSERT_TRUE(WaitUntil([&] { return LinesStartingWith(notes, "item") == round; }, 30s)) << program.ReadLog();
      ASSERT_TRUE(program.Click(main, 10, 10));
      ASSERT_TRUE(WaitUntil([&] { return ActiveWindow() == main; }, 20s)) << ActiveWindow();
    }
    ASSERT_TRUE(program.Key("alt+x"));
    ASSERT_TRUE(program.WaitForWindowGone("MainForm", 30s)) << program.ReadLog();
    ASSERT_TRUE(WaitUntil([&] { return LinesStartingWith(notes, "item") == round; }, 30s)) << program.ReadLog();

    // The user clicks into the other program.
    if (mine == 0) mine = other.Map();
    ASSERT_NE(mine, 0u);
    ASSERT_TRUE(WaitUntil([&] { return ManagedAndNormal(mine); }, 20s));
    ASSERT_TRUE(program.Click(mine, 100, 100));
    ASSERT_TRUE(WaitUntil([&] { return ActiveWindow() == mine; }, 20s)) << ActiveWindow();

    panel.reset();
    main = program.WaitForWindow("MainForm", 30s);
    ASSERT_NE(main, 0u) << program.ReadLog();
    EXPECT_TRUE(WaitUntil([&] { return ManagedAndNormal(main); }, 10s)) << "not back in view";
    EXPECT_FALSE(WaitUntil([&] { return ActiveWindow() != mine; }, 3s))
        << "the keyboard went to 0x" << std::hex << ActiveWindow() << " (main window 0x" << main << ")";
  }
  ASSERT_TRUE(program.Signal(SIGTERM));
  EXPECT_TRUE(program.WaitForExit(30s));
}

TEST_F(MainWindowTrayRun, AWindowShownWhenThePanelQuitsLeavesTheKeyboardWithTheProgramInUse) {
  KeyboardStaysWithTheProgramInUse();
}

TEST_F(MainWindowTrayRun, AWindowShownWhenThePanelQuitsLeavesTheKeyboardWithTheProgramInUseOnATilingDesktop) {
  vxtest::OwnDisplay tiling;
  ASSERT_TRUE(tiling.Start(1920, 1080, 20s, vxtest::OwnDisplay::Desktop::kTiling));
  vxtest::UseDisplay onTiling(tiling.name());
  KeyboardStaysWithTheProgramInUse();
}

TEST_F(MainWindowTrayRun, AltXHidesAndShowsTheWindowAndCopiesReachTheHistoryFile) {
  // The bus has no status-notifier host; the tray is an XEmbed one.
  XEmbedTray tray;
  ASSERT_TRUE(tray.Start(display.name()));
  unsigned long main = SignIn();
  ASSERT_NE(main, 0u) << run.ReadLog();

  // Alt+X anywhere on the desktop: out of sight with an icon in the tray
  // (not minimised), then back.
  ASSERT_TRUE(run.Key("alt+x"));
  EXPECT_TRUE(run.WaitForWindowGone("MainForm", 30s)) << run.ReadLog();
  EXPECT_NE(tray.WaitForDockRequest(30s), 0u) << run.ReadLog();
  EXPECT_FALSE(run.Iconic(main));
  ASSERT_TRUE(run.Key("alt+x"));
  main = run.WaitForWindow("MainForm", 30s);
  ASSERT_NE(main, 0u) << run.ReadLog();

  // A copy by another program enters the history (the log counts it).
  const std::string added = "剪切板 ";
  const size_t before = CountIn(run.ReadLog(), added);
  ASSERT_TRUE(run.CopyWithXclip("第一段 copied\r\ntext"));
  ASSERT_TRUE(WaitForLog(run, added, before + 1, 10s)) << run.ReadLog();

  // A password manager's copy is passed over, text and all.
  Helper secret;
  ASSERT_TRUE(secret.Start({VX_CLIPBOARD_OFFER_PATH, "--password-hint", "hunter2-secret"}));
  ASSERT_TRUE(WaitForLog(run, "剪切板 skipped: marked as a password", 1, 10s)) << run.ReadLog();
  ASSERT_TRUE(run.CopyWithXclip("after the secret"));
  ASSERT_TRUE(WaitForLog(run, added, before + 3, 10s)) << run.ReadLog();

  ASSERT_TRUE(vxtest::ExitThroughCloseBox(run, main, kRoot)) << run.ReadLog();
  ASSERT_TRUE(run.WaitForExit(30s)) << run.ReadLog();
  EXPECT_EQ(run.ExitCode(), 0);
  const std::string file = ReadFile(run.dataDir() + "record.json");
  EXPECT_NE(file.find(R"({"content":"第一段 copied  text","isLock":false})"), std::string::npos) << file;
  EXPECT_NE(file.find(R"({"content":"after the secret","isLock":false})"), std::string::npos) << file;
  EXPECT_EQ(file.find("hunter2"), std::string::npos) << file;
  EXPECT_EQ(run.ReadLog().find("hunter2"), std::string::npos);
}

}  // namespace
