// Runs the real program `vantorix` for end-to-end tests: with fresh HOME and
// XDG folders of its own, the fakes' VANTORIX_* addresses (analytics, pages,
// file host, platform and statistics go to a closed loopback port unless
// set), its standard output and error kept in a file; every lookup of a host
// name outside loopback noted (ForeignLookups) and refused, so nothing of a
// run leaves this machine and a test can tell; finds its windows on the X server by
// their role (= the form's class name), reads their pixels, closes them the
// way a window manager does, sends signals, waits for the exit with a
// deadline and reads the daily log.
//
//   vxtest::ProgramRunner run(VX_PROGRAM_PATH);
//   run.SetEnv("VANTORIX_API_URL", service.BaseUrl());
//   run.SetEnv("VANTORIX_CA_FILE", service.ca_file());
//   ASSERT_TRUE(run.Start());
//   unsigned long login = run.WaitForWindow("LoginForm", std::chrono::seconds(20));
//   ASSERT_NE(login, 0u);
//   run.CloseWindow(login);
//   ASSERT_TRUE(run.WaitForExit(std::chrono::seconds(10)));
//   EXPECT_EQ(run.ExitCode(), 0);
//
// Needs a display (xvfb-run) for the window functions. The destructor kills
// a program still running and removes the folders.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vxtest {

// A loopback port where nothing listens (bound for a moment, then let go):
// for a service a run must find unreachable at once.
int ClosedLoopbackPort();

// Polls `ready` (what the program shows, writes or sends) until it holds;
// false when it still does not at the deadline.
bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

class ProgramRunner {
 public:
  explicit ProgramRunner(std::string program);
  ~ProgramRunner();
  ProgramRunner(const ProgramRunner&) = delete;
  ProgramRunner& operator=(const ProgramRunner&) = delete;

  // An environment variable for the program (set before Start); an empty
  // value removes an inherited one.
  void SetEnv(const std::string& name, const std::string& value);
  // Set before Start: the folder the program starts in (else this
  // process's). A program given by a bare name is found, as a shell finds
  // it, through the PATH it is given, and started under that bare name.
  void SetWorkingFolder(const std::string& folder) { working_folder_ = folder; }
  // Another run sharing this run's folders (a second copy of the same user).
  void ShareFoldersWith(const ProgramRunner& other);
  // Set before Start: windows of every process started with this run's
  // folders count as this run's, not only those of the process it started
  // (a script that starts the program; the copy a program starts of itself
  // when it restarts). Not for runs that share their folders with another
  // running one.
  void FollowCopies(bool follow) { follow_copies_ = follow; }
  // With FollowCopies: the processes (but the one started here) whose
  // environment names this run's HOME.
  std::vector<pid_t> Copies() const;

  // Starts the program with an argument vector (no shell). False when it
  // could not be started.
  bool Start();
  pid_t pid() const { return pid_; }
  bool Running();

  // The fresh folders: HOME, and the program's data folder
  // ("<HOME>/.local/share/vantorix/").
  const std::string& home() const { return home_; }
  std::string dataDir() const { return home_ + "/.local/share/vantorix/"; }

  // --- windows (X11) ---
  // The first mapped top-level window of this program whose WM_WINDOW_ROLE
  // is `role`; 0 when none appeared in time, or once the program has ended
  // (with FollowCopies: once it and every copy have ended).
  unsigned long WaitForWindow(const std::string& role, std::chrono::milliseconds timeout);
  // The same, passing over the windows in `except` (one that is closing
  // while another of its role opens).
  unsigned long WaitForWindowExcept(const std::string& role, const std::vector<unsigned long>& except,
                                    std::chrono::milliseconds timeout);
  // How many mapped top-level windows of this program have the role now.
  size_t CountWindows(const std::string& role);
  // 0xRRGGBB of a window's pixel (window coordinates); 0xDEADBEEF when it
  // cannot be read.
  uint32_t Pixel(unsigned long window, int x, int y);
  // The pixels (0xRRGGBB, rows top-down) of a rectangle of the window read
  // at once, so a moving picture comes from one moment; empty on failure.
  std::vector<uint32_t> Pixels(unsigned long window, int x, int y, int width, int height);
  // The screen's root window: its pixels are what the screen shows, a
  // window's picture and whatever lies over it.
  unsigned long Root();
  // Width and height of a window; false when it is gone.
  bool Size(unsigned long window, int* width, int* height);
  // Where a window's top-left corner lies on the screen; false when it is
  // gone.
  bool Position(unsigned long window, int* x, int* y);
  // A window's title (_NET_WM_NAME, else WM_NAME), UTF-8; empty when none.
  std::string Title(unsigned long window);
  // Whether the window manager holds the window iconified (its WM_STATE
  // says IconicState): minimised, not hidden and not shown.
  bool Iconic(unsigned long window);
  // A left click at (x, y) in window coordinates (xdotool; see
  // skin_points.h for a control's place).
  bool Click(unsigned long window, int x, int y);
  // The same with the right button (a context menu).
  bool RightClick(unsigned long window, int x, int y);
  // The left button pressed at (x, y), the pointer moved to another point
  // with the button held, and released there: a drag in steps (window
  // coordinates, xdotool).
  bool Press(unsigned long window, int x, int y);
  bool MoveTo(unsigned long window, int x, int y);
  bool Release();
  // Types text into whatever has the keyboard (click a field first).
  bool Type(const std::string& text);
  // Presses keys as xdotool names them ("alt+x") on the display.
  bool Key(const std::string& keys);
  // Copies text to the display's clipboard with xclip, which serves it
  // until another program takes the clipboard (or the display ends).
  bool CopyWithXclip(const std::string& text);
  // Puts every character of a UTF-8 text that the keyboard has no key for
  // on a spare key of its own (as a keyboard layout of that script would),
  // so that Type presses real keys for it instead of remapping keys on the
  // fly (which the program may read after the mapping has gone). False
  // when the display has too few spare keys.
  bool MapKeysFor(const std::string& text);
  // Gives a window the keyboard (raised first); true once the X server
  // says it has it.
  bool Focus(unsigned long window);
  // Turns the mouse wheel over a point of the window (client coordinates):
  // `steps` notches down, or up when negative.
  bool Wheel(unsigned long window, int x, int y, int steps);
  // True once no mapped window of this program has the role (it closed or
  // hid); false when one is still shown at the deadline.
  bool WaitForWindowGone(const std::string& role, std::chrono::milliseconds timeout);
  // What a window manager sends when the user closes the window
  // (WM_PROTOCOLS / WM_DELETE_WINDOW).
  bool CloseWindow(unsigned long window);

  // --- process ---
  bool Signal(int sig);
  // Waits for the program to end; false when it still runs at the deadline.
  bool WaitForExit(std::chrono::milliseconds timeout);
  // After WaitForExit: the exit code, or -1 when a signal ended it.
  int ExitCode() const;
  // The signal that ended it, or 0.
  int TermSignal() const;

  // Waits until the launch state ("logs/launch_state.ini") holds the line
  // "status=<status>": "ready" once the sign-in window has shown and the
  // start-up's files are written. False at the deadline.
  bool WaitForLaunchStatus(const std::string& status, std::chrono::milliseconds timeout);

  // Standard output and error so far.
  std::string Output() const;
  // The host names outside loopback the program (and the processes it
  // started) tried to look up so far, in order; each was answered "no such
  // name". Empty for a run that stayed on loopback.
  std::vector<std::string> ForeignLookups() const;
  // The daily log files of the logs folder, oldest name first, joined.
  std::string ReadLog() const;
  // Files in a folder below the data folder ("logs"), names only.
  std::vector<std::string> Files(const std::string& subfolder) const;

  // Runs a tool (xdotool, xclip ...) with an argument vector on this
  // process's display and waits for it; true on exit 0.
  static bool RunTool(std::vector<std::string> args);

 private:
  std::vector<std::string> PointerMove(unsigned long window, int x, int y);
  std::string program_;
  std::string working_folder_;
  std::string root_;  // removed at the end when we made it
  std::string home_;
  bool owns_root_ = true;
  bool follow_copies_ = false;
  std::map<std::string, std::string> env_;
  std::string output_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  void* display_ = nullptr;  // Display*
};

// How often `part` stands in `text`, matches not overlapping (log lines
// counted in a program's log).
inline size_t CountIn(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace vxtest
