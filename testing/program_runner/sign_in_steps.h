// What a person does on the real program's screens, for end-to-end tests:
// signing in on the sign-in window, and a display of a chosen size to do it
// on.
#pragma once

#include <cstdlib>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "testing/child_process/child_process.h"
#include "testing/program_runner/program_runner.h"

namespace vxtest {

// The xdotool arguments of a double click of the left button at screen
// point (x, y), `pace` milliseconds between its two clicks; "0" sends all
// four button events at once, as a tap-to-click pad may.
inline std::vector<std::string> DoubleClickArgs(int x, int y, const std::string& pace) {
  std::vector<std::string> argv = {"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)};
  if (pace == "0") {
    for (const char* a : {"mousedown", "1", "mouseup", "1", "mousedown", "1", "mouseup", "1"}) argv.push_back(a);
  } else {
    for (const char* a : {"click", "--repeat", "2", "--delay"}) argv.push_back(a);
    argv.push_back(pace);
    argv.push_back("1");
  }
  return argv;
}

// A double click as a person makes it: each press held `holdMs`, `gapMs`
// from the first release to the second press, the pauses real (the X
// server stamps each event when xdotool sends it).
inline std::vector<std::string> HeldDoubleClickArgs(int x, int y, int holdMs, int gapMs) {
  auto seconds = [](int ms) { return std::to_string(ms / 1000.0); };
  return {"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y),
          "mousedown", "1", "sleep", seconds(holdMs), "mouseup", "1", "sleep", seconds(gapMs),
          "mousedown", "1", "sleep", seconds(holdMs), "mouseup", "1"};
}

// A double click as a person's hand makes it: as above, and the pointer
// drifts while each press is held and between the clicks, a pixel or two
// each time (`drift`, in all less than the desktop's double-click distance
// of 5 from the first press), as a hand on a mouse does.
inline std::vector<std::string> PersonDoubleClickArgs(int x, int y, int holdMs, int gapMs, int drift = 1) {
  auto seconds = [](int ms) { return std::to_string(ms / 1000.0); };
  const std::string d = std::to_string(drift);
  std::vector<std::string> argv = {"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)};
  for (int click = 0; click < 2; ++click) {
    for (const std::string& a : {std::string("mousedown"), std::string("1"), std::string("sleep"),
                                 seconds(holdMs / 2), std::string("mousemove_relative"), std::string("--"), d,
                                 click ? "-" + d : d, std::string("sleep"), seconds(holdMs - holdMs / 2),
                                 std::string("mouseup"), std::string("1")})
      argv.push_back(a);
    if (click == 0)
      for (const std::string& a : {std::string("sleep"), seconds(gapMs / 2), std::string("mousemove_relative"),
                                   std::string("--"), "-" + d, d, std::string("sleep"), seconds(gapMs - gapMs / 2)})
        argv.push_back(a);
  }
  return argv;
}

// The X server's own times of the presses of the left button on the
// display of this process (DISPLAY), as every client gets them. A virtual
// server stamps a faked press only when it gets round to it: under load,
// two presses sent 100 ms apart may be stamped seconds apart, and then no
// program on it sees a double click, only two clicks.
class PressWatch {
 public:
  PressWatch();
  ~PressWatch();
  PressWatch(const PressWatch&) = delete;
  PressWatch& operator=(const PressWatch&) = delete;
  bool ok() const { return display_ != nullptr; }
  // Forgets the presses seen so far.
  void Clear();
  // The times of the presses seen since Clear, once there are `count` of
  // them or `timeout` is over (then fewer).
  std::vector<unsigned long> Wait(size_t count, std::chrono::milliseconds timeout);

 private:
  void Read();
  void* display_ = nullptr;
  int opcode_ = 0;
  std::vector<unsigned long> times_;
};

// A double click made by `click` (an xdotool run, through `run`), made
// again, up to `tries` times in all, while the server stamped its two
// presses further apart than `doubleClickMs`: that was no double click on
// the screen, whatever the program does. Between tries the double-click
// time runs out, so a try never pairs with the one before. True once the
// presses were stamped within the time (`stamps` then tells each try's
// gap); false when a run failed, a press never arrived or no try was a
// double click.
bool MakeDoubleClick(PressWatch& watch, const std::function<bool(const std::vector<std::string>&)>& run,
                     const std::vector<std::string>& click, int doubleClickMs = 400, int tries = 5,
                     std::string* stamps = nullptr);

// Types the phone number and password into the sign-in window (password
// page), ticks automatic sign-in when asked, ticks the agreement and clicks
// the sign-in button, at the places the skin gives. False when a step fails.
bool SignInWithPassword(ProgramRunner& run, unsigned long loginWindow, const std::string& resourceRoot,
                        const std::string& phone, const std::string& password, bool autoLogin);

// The started program's sign-in window (waited for), signed in with a
// password as above, then its main window (waited for): the main window's
// X window, 0 when a step failed. Each wait lasts at most `timeout`.
unsigned long SignInToMainWindow(ProgramRunner& run, const std::string& resourceRoot, const std::string& phone,
                                 const std::string& password, bool autoLogin,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Clicks a button ("btn_yes", "btn_no") of the open message box `box` at
// the place the skin gives it. False when a step fails.
bool ClickMsgBoxButton(ProgramRunner& run, unsigned long box, const std::string& resourceRoot,
                       const std::string& button);

// The most message boxes open at once during `watch`: one failure, however
// many requests fail meanwhile, must show one box.
size_t MostMsgBoxesDuring(ProgramRunner& run, std::chrono::milliseconds watch);

// Waits for a message box (at most `timeout` for it, and again for it to
// go), clicks its button and waits until it has gone. False when a step
// fails.
bool AnswerMsgBox(ProgramRunner& run, const std::string& resourceRoot, const std::string& button,
                  std::chrono::milliseconds timeout);

// Ends the program as a person does from the main window: its close button,
// then "退出程序" in the box that asks. The busy cover of the start-up
// phone-list refresh takes the mouse until the list is in, so the close
// button is clicked again (a few times, within `timeout`) until the box
// shows. Returns false when a step fails; the caller waits for the exit.
bool ExitThroughCloseBox(ProgramRunner& run, unsigned long mainWindow, const std::string& resourceRoot,
                         std::chrono::milliseconds timeout = std::chrono::seconds(40));

// A virtual X server of its own (Xvfb) with one screen of the given size,
// 24 bits deep, for a test that needs a screen size other than the
// display's. Users have a desktop with a window manager, so the server gets
// one (openbox) unless asked for a bare one or a tiling one (i3, which
// places and sizes every window itself and writes each request it refuses
// to its log). Ended by the destructor.
class OwnDisplay {
 public:
  enum class Desktop { kWindowManager, kBare, kTiling };

  OwnDisplay() = default;
  ~OwnDisplay();
  OwnDisplay(const OwnDisplay&) = delete;
  OwnDisplay& operator=(const OwnDisplay&) = delete;

  // Starts the server and waits (at most `timeout`) until it accepts
  // clients and, with a window manager, until that manages the screen.
  // False when either could not start.
  bool Start(int width, int height, std::chrono::milliseconds timeout = std::chrono::seconds(20),
             Desktop desktop = Desktop::kWindowManager);
  // ":<n>", the DISPLAY of its clients.
  const std::string& name() const { return name_; }
  bool HasWindowManager() const { return wm_.pid() > 0; }
  // The window manager's process (to hold it up as a busy desktop is), or
  // -1 without one.
  pid_t window_manager() const { return wm_.pid(); }
  // The X server's process.
  pid_t server() const { return server_.pid(); }
  // The tiling desktop's log (empty for the others): each place or size a
  // window asks of it is a line "window 0x... wants to be at XxY with WxH".
  const std::string& wm_log() const { return wm_log_; }

 private:
  // Each with streams and a process group of its own, ended whole.
  ChildProcess server_;
  ChildProcess wm_;
  std::string name_;
  std::string wm_dir_;
  std::string wm_log_;
};

// Which desktop a test runs on, for tests that run on both.
inline const char* DesktopName(OwnDisplay::Desktop desktop) {
  return desktop == OwnDisplay::Desktop::kWindowManager ? "WindowManager"
         : desktop == OwnDisplay::Desktop::kTiling      ? "Tiling"
                                                        : "Bare";
}

// Points this process (its X calls and xdotool) at a display for a scope.
class UseDisplay {
 public:
  explicit UseDisplay(const std::string& name) {
    if (const char* old = getenv("DISPLAY")) old_ = old;
    setenv("DISPLAY", name.c_str(), 1);
  }
  ~UseDisplay() {
    if (old_.empty())
      unsetenv("DISPLAY");
    else
      setenv("DISPLAY", old_.c_str(), 1);
  }
  UseDisplay(const UseDisplay&) = delete;
  UseDisplay& operator=(const UseDisplay&) = delete;

 private:
  std::string old_;
};

}  // namespace vxtest
