/*
 * Drives a program under test through its sign-in, its message boxes and its exit by clicking
 * where the skin files place the controls, and supplies a private X display and a watch on mouse
 * presses. The step functions turn a control name into window coordinates, then send clicks and
 * text through the ProgramRunner they are given, stopping at the first step that fails. OwnDisplay
 * starts an X server, learns its number through a pipe and, unless a bare desktop is asked for,
 * starts a window manager on it. PressWatch collects the server's time stamps of left presses,
 * which MakeDoubleClick uses to tell whether two clicks came close enough together.
 */
#include "testing/program_runner/sign_in_steps.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "testing/program_runner/skin_points.h"

extern char** environ;

namespace vxtest {

// All six places are looked up before the first click, so a missing control leaves the window
// untouched. True means that the clicks and keys were sent, not that the sign-in was accepted; the
// caller has to wait for the next window.
bool SignInWithPassword(ProgramRunner& run, unsigned long loginWindow, const std::string& resourceRoot,
                        const std::string& phone, const std::string& password, bool autoLogin) {
  const char* skin = "vexa/login_form.xml";
  struct At {
    int x = 0, y = 0;
  } field, secret, toPassword, autoBox, agreement, login;
  // The password field takes the code field's place on the other page.
  if (!ControlCentre(resourceRoot, skin, "rich_phone", &field.x, &field.y) ||
      !ControlCentre(resourceRoot, skin, "rich_code", &secret.x, &secret.y) ||
      !ControlCentre(resourceRoot, skin, "btn_password", &toPassword.x, &toPassword.y) ||
      !ControlCentre(resourceRoot, skin, "chk_auto", &autoBox.x, &autoBox.y) ||
      !ControlCentre(resourceRoot, skin, "chk_agreement", &agreement.x, &agreement.y) ||
      !ControlCentre(resourceRoot, skin, "btn_login", &login.x, &login.y))
    return false;
  // The phone number goes in before the switch to the password page, and the password after it,
  // because the password is typed at the place the code field has on the first page.
  if (!run.Click(loginWindow, field.x, field.y) || !run.Type(phone)) return false;
  if (!run.Click(loginWindow, toPassword.x, toPassword.y)) return false;
  if (!run.Click(loginWindow, secret.x, secret.y) || !run.Type(password)) return false;
  // Clicked only on request; otherwise the box keeps whatever state the window opened with.
  if (autoLogin && !run.Click(loginWindow, autoBox.x, autoBox.y)) return false;
  return run.Click(loginWindow, agreement.x, agreement.y) && run.Click(loginWindow, login.x, login.y);
}

// Returns the main window, or 0 when any step fails. The timeout applies to each of the two waits,
// so 20 s can become about 40 s in all.
unsigned long SignInToMainWindow(ProgramRunner& run, const std::string& resourceRoot, const std::string& phone,
                                 const std::string& password, bool autoLogin, std::chrono::milliseconds timeout) {
  const unsigned long login = run.WaitForWindow("LoginForm", timeout);
  if (login == 0 || !SignInWithPassword(run, login, resourceRoot, phone, password, autoLogin)) return 0;
  return run.WaitForWindow("MainForm", timeout);
}

// Clicks a button by its skin rectangle, shifted by how much the real box differs in size from the
// skin's root. For example, with a root 300 wide, a box 360 wide and a button from 200 to 280, x
// is 240 + 360 - 300 = 300.
bool ClickMsgBoxButton(ProgramRunner& run, unsigned long box, const std::string& resourceRoot,
                       const std::string& button) {
  SkinRect boxRoot, rect;
  if (!ControlRect(resourceRoot, "msgbox/msgbox.xml", "msgbox_root", &boxRoot) ||
      !ControlRect(resourceRoot, "msgbox/msgbox.xml", button, &rect))
    return false;
  int boxWidth = 0, boxHeight = 0;
  if (!run.Size(box, &boxWidth, &boxHeight)) return false;
  // The buttons keep their place at the bottom right when the box takes its
  // text's size.
  const int x = (rect.left + rect.right) / 2 + boxWidth - (boxRoot.right - boxRoot.left);
  const int y = (rect.top + rect.bottom) / 2 + boxHeight - (boxRoot.bottom - boxRoot.top);
  return run.Click(box, x, y);
}

// The highest number of boxes seen at one moment, not a total: two boxes shown one after the other
// give 1. It samples about every 100 ms, so a box that comes and goes between two samples is
// missed.
size_t MostMsgBoxesDuring(ProgramRunner& run, std::chrono::milliseconds watch) {
  size_t most = 0;
  const auto until = std::chrono::steady_clock::now() + watch;
  while (std::chrono::steady_clock::now() < until) {
    most = std::max(most, run.CountWindows("MsgBox"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return most;
}

// The last wait goes by role, not by window, so a second box that opens at once keeps it waiting.
// Each of the two waits may use the full timeout.
bool AnswerMsgBox(ProgramRunner& run, const std::string& resourceRoot, const std::string& button,
                  std::chrono::milliseconds timeout) {
  const unsigned long box = run.WaitForWindow("MsgBox", timeout);
  return box != 0 && ClickMsgBoxButton(run, box, resourceRoot, button) && run.WaitForWindowGone("MsgBox", timeout);
}

// Presses the close button until a message box appears, then answers it with btn_no. True means
// the answer was clicked; the end of the process is for the caller to await.
bool ExitThroughCloseBox(ProgramRunner& run, unsigned long mainWindow, const std::string& resourceRoot,
                         std::chrono::milliseconds timeout) {
  int closeX = 0, closeY = 0;
  if (!ControlCentre(resourceRoot, "vexa/main_form.xml", "btn_main_close", &closeX, &closeY)) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  unsigned long box = 0;
  while (box == 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!run.Click(mainWindow, closeX, closeY)) return false;
    // Each click gets at most 4 s to bring up the box before the next one. With a 10 s timeout the
    // waits are 4 s, 4 s and the roughly 2 s that remain.
    box = run.WaitForWindow("MsgBox", std::min(left, std::chrono::milliseconds(4000)));
  }
  return ClickMsgBoxButton(run, box, resourceRoot, "btn_no");
}

namespace {

// Does a window manager hold the screen's selection on the display?
bool Managed(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  // WM_S0 belongs to screen 0, the only screen the server is started with.
  const Atom selection = XInternAtom(d, "WM_S0", False);
  const bool owned = XGetSelectionOwner(d, selection) != None;
  XCloseDisplay(d);
  return owned;
}

}  // namespace

OwnDisplay::~OwnDisplay() {
  // The window manager first, while its server still answers.
  wm_.Stop();
  server_.Stop();
  // Set only for the tiling desktop. The files go first because rmdir removes only an empty
  // folder.
  if (!wm_dir_.empty()) {
    unlink((wm_dir_ + "/config").c_str());
    unlink(wm_log_.c_str());
    unlink((wm_dir_ + "/ipc").c_str());
    rmdir(wm_dir_.c_str());
  }
}

// One deadline covers both the server and the window manager. When a later step fails, the server
// already started stays up until the destructor stops it, and another Start is refused while it
// has a pid.
bool OwnDisplay::Start(int width, int height, std::chrono::milliseconds timeout, Desktop desktop) {
  if (server_.pid() > 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  // The server writes its display number to descriptor 3 once it listens.
  std::vector<std::string> argv = {"/usr/bin/Xvfb",  "-displayfd", "3", "-screen", "0",
                                   std::to_string(width) + "x" + std::to_string(height) + "x24",
                                   "-nolisten", "tcp", "-noreset"};
  ChildProcess::Options serverOptions;
  serverOptions.pass_fd = fds[1];
  const bool started = server_.Start(argv, serverOptions);
  // With this process's copy of the write end closed, a server that ends early gives end of file
  // on the read below instead of a wait until the deadline.
  close(fds[1]);
  if (!started) {
    close(fds[0]);
    return false;
  }
  std::string number;
  // Reads byte by byte up to the newline, since the number may arrive in pieces. A poll that times
  // out or is interrupted goes back to the deadline check.
  while (number.empty() || number.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    if (read(fds[0], &c, 1) != 1) break;
    number.push_back(c);
  }
  close(fds[0]);
  // A lone newline or a number cut short is refused; "99\n" becomes the display name ":99".
  if (number.size() < 2 || number.back() != '\n') return false;
  number.pop_back();
  name_ = ":" + number;
  if (desktop == Desktop::kBare) return true;

  // openbox with its own settings, on this server only; or i3 with an empty
  // configuration (no bar), logging what it is asked.
  std::vector<std::string> wmArgv = {"/usr/bin/openbox", "--sm-disable"};
  if (desktop == Desktop::kTiling) {
    char dir[] = "/tmp/vx-i3-XXXXXX";
    if (!mkdtemp(dir)) return false;
    wm_dir_ = dir;
    wm_log_ = wm_dir_ + "/i3.log";
    // The first line keeps i3 from taking the file for an old format. The
    // keyboard moves on clicks only, as many set it: a pointer that merely
    // passes over a window gives it nothing, and the click does.
    std::ofstream(wm_dir_ + "/config") << "# i3 config file (v4)\nipc-socket " << wm_dir_
                                       << "/ipc\nfocus_follows_mouse no\n";
    wmArgv = {"/usr/bin/i3", "-c", wm_dir_ + "/config", "-V", "-d", "all", "--shmlog-size", "0"};
  }
  ChildProcess::Options wmOptions;
  // The inherited DISPLAY is left out so that the window manager finds just one, naming the new
  // server.
  for (char** e = environ; *e; ++e) {
    if (strncmp(*e, "DISPLAY=", 8) != 0) wmOptions.environment.emplace_back(*e);
  }
  wmOptions.environment.push_back("DISPLAY=" + name_);
  wmOptions.output = wm_log_;
  if (!wm_.Start(wmArgv, wmOptions)) return false;
  // Ready once it holds the screen's window-manager selection.
  while (!Managed(name_)) {
    if (!wm_.Running()) {
      wm_.Stop();
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// On any failure display_ stays null, and the other methods test for that, so the watch then
// simply sees no presses.
PressWatch::PressWatch() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  // Raw events as XInput 2.2 gives them: to every client that asked, also
  // while another holds the pointer (the window manager moving a window,
  // the window under the press). A 2.0 client gets none during a grab, and
  // a press on a busy desktop went unseen.
  int event = 0, error = 0, major = 2, minor = 2;
  if (!XQueryExtension(d, "XInputExtension", &opcode_, &event, &error) ||
      XIQueryVersion(d, &major, &minor) != Success) {
    XCloseDisplay(d);
    return;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawButtonPress);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
  // The round trip makes sure the server has taken the request before the constructor returns; a
  // press made right afterwards is then reported.
  XSync(d, False);
  display_ = d;
}

PressWatch::~PressWatch() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

// Takes what has already arrived without blocking. Callers check display_ first. Event data
// fetched with XGetEventData has to be freed again, whatever the event's type.
void PressWatch::Read() {
  auto* d = static_cast<Display*>(display_);
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    XGenericEventCookie* cookie = &ev.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != opcode_ || !XGetEventData(d, cookie)) continue;
    if (cookie->evtype == XI_RawButtonPress) {
      const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
      // Button 1 is the left one; the time is the server's, in milliseconds, so delays in this
      // process do not distort the gaps.
      if (raw->detail == 1) times_.push_back(raw->time);
    }
    XFreeEventData(d, cookie);
  }
}

// Syncs before reading so that presses the server has already handled are dropped too, rather than
// turning up in the next Wait.
void PressWatch::Clear() {
  if (!display_) return;
  XSync(static_cast<Display*>(display_), False);
  Read();
  times_.clear();
}

// May return fewer stamps than asked for at the deadline, or more when extra presses came in. The
// stamps stay until Clear, so a second Wait gives them again.
std::vector<unsigned long> PressWatch::Wait(size_t count, std::chrono::milliseconds timeout) {
  if (!display_) return {};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    XSync(static_cast<Display*>(display_), False);
    Read();
    if (times_.size() >= count || std::chrono::steady_clock::now() >= deadline) return times_;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Repeats the click command until its first two presses lie within doubleClickMs. Only too wide a
// gap leads to another try; missing presses or a failed command end it at once. With a limit of
// 400, gaps of 650 and then 120 give true on the second try and leave "650 ms, 120 ms" in stamps.
bool MakeDoubleClick(PressWatch& watch, const std::function<bool(const std::vector<std::string>&)>& run,
                     const std::vector<std::string>& click, int doubleClickMs, int tries, std::string* stamps) {
  if (stamps) stamps->clear();
  for (int attempt = 0; attempt < tries; ++attempt) {
    // Waits longer than the double-click time, 500 ms for a limit of 400, so that the last press
    // of one try cannot pair with the first of the next.
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(doubleClickMs + 100));
    watch.Clear();
    const bool ran = run(click);
    // After a successful run the presses may still be slow to arrive, hence 30 s; after a failed
    // one a second is enough to note what was seen.
    const std::vector<unsigned long> times = watch.Wait(2, std::chrono::seconds(ran ? 30 : 1));
    if (times.size() < 2) {
      if (stamps)
        *stamps += (stamps->empty() ? "" : ", ") + std::string(ran ? "" : "the click's run failed, ") +
                   std::to_string(times.size()) + " of 2 presses seen";
      return false;
    }
    const unsigned long gap = times[1] - times[0];
    if (stamps) *stamps += (stamps->empty() ? "" : ", ") + std::to_string(gap) + " ms";
    if (!ran) return false;
    if (gap <= static_cast<unsigned long>(doubleClickMs)) return true;
  }
  return false;
}

}  // namespace vxtest
