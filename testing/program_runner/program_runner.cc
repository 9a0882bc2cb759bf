/*
 * Runs a program in a temporary home of its own and drives it as a user would. Start builds the
 * environment and spawns the process; Running reaps it and stores the status that ExitCode and
 * TermSignal read. Windows are found and read through Xlib, on a connection that WaitForWindow,
 * WaitForWindowExcept or CountWindows opens, so one of these has to come before the pixel, size
 * and title calls, which otherwise return their failure value. Mouse, keyboard and clipboard input
 * goes through external tools run by RunTool. Output, logs and lookups are read back from files
 * below root_.
 */
#include "testing/program_runner/program_runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "testing/child_process/child_process.h"

// Xlib last: its macros clash with names used above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace vxtest {

namespace {

// Whether a process's environment holds the entry `entry` ("NAME=value").
bool EnvironHas(pid_t pid, const std::string& entry) {
  // The entries in this file end in NUL bytes, so NUL serves as the line separator. Whole entries
  // are compared: "HOME=/a" does not match "HOME=/a/b". A process that has gone or may not be read
  // gives false.
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string item; std::getline(in, item, '\0');)
    if (item == entry) return true;
  return false;
}

}  // namespace

// Binds to port 0 so that the kernel picks a free port, then closes the socket without ever
// listening. Connections to the port are refused until some other process takes it. If a call
// fails, the result is 9.
int ClosedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 9;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// Tests the condition before the clock, so even a zero timeout gives it one try. The wait can
// overrun by one 50 ms pause plus the time `ready` takes.
bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

namespace {

namespace fs = std::filesystem;

// Windows come and go while we walk the tree; their errors are expected.
int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

Display* D(void* p) { return static_cast<Display*>(p); }

// Accepts any property type, so both STRING and UTF-8 values can be read. The length 1024 counts
// 32-bit units, which cuts the text at 4096 bytes. A missing property or one not made of bytes
// gives an empty string.
std::string TextProperty(Display* d, Window w, Atom property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, property, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    if (format == 8) out.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return out;
}

// Returns -1 when the property is missing or is not a single 32-bit cardinal.
long CardinalProperty(Display* d, Window w, Atom property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long out = -1;
  if (XGetWindowProperty(d, w, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    // Xlib hands out 32-bit items as longs, which take 8 bytes each on 64-bit Linux, hence the
    // cast to long.
    if (format == 32 && count == 1) out = *reinterpret_cast<long*>(data);
    XFree(data);
  }
  return out;
}

// Lists w and everything below it, parents before children. A window destroyed during the walk
// stays in the list without children, and later queries on it simply fail. IgnoreXErrors must be
// installed by then, as Xlib's default handler ends the process.
void Collect(Display* d, Window w, std::vector<Window>* out) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  out->push_back(w);
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
  for (unsigned int i = 0; i < n; ++i) Collect(d, children[i], out);
  if (children) XFree(children);
}

}  // namespace

ProgramRunner::ProgramRunner(std::string program) : program_(std::move(program)) {
  char pattern[] = "/tmp/vx_program_XXXXXX";
  // mkdtemp writes the chosen name into pattern. If it fails, root_ stays empty and Start refuses
  // to run.
  if (mkdtemp(pattern)) root_ = pattern;
  home_ = root_ + "/home";
  std::error_code ec;
  fs::create_directories(home_, ec);
  fs::create_directories(root_ + "/run", ec);
  // XDG_RUNTIME_DIR has to be accessible to its owner alone.
  fs::permissions(root_ + "/run", fs::perms::owner_all, ec);
}

ProgramRunner::~ProgramRunner() {
  // A process already reaped must not be signalled, as its pid may belong to another by now.
  // Waiting after the kill makes sure it no longer writes into the folder removed below.
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  if (display_) XCloseDisplay(D(display_));
  std::error_code ec;
  if (owns_root_ && !root_.empty()) fs::remove_all(root_, ec);
}

// Takes effect in Start, so it must be called before. An empty value removes the variable from the
// program's environment.
void ProgramRunner::SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }

// Gives up this runner's own folder and borrows the other's, for two programs working on the same
// data. Call it before Start, which passes home_ on, and keep the folder's owner alive as long as
// this runner, since the owner's destructor deletes it.
void ProgramRunner::ShareFoldersWith(const ProgramRunner& other) {
  std::error_code ec;
  if (owns_root_ && !root_.empty()) fs::remove_all(root_, ec);
  root_ = other.root_;
  home_ = other.home_;
  owns_root_ = false;
}

bool ProgramRunner::Start() {
  // pid_ keeps its value after the program ends, so a runner starts its program once. After a
  // failed spawn pid_ is -1 and another try is possible.
  if (root_.empty() || pid_ > 0) return false;
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    // Splits at the first '=', as values may contain more of them.
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    std::string name(*e, eq - *e);
    // Nothing of the caller's own program settings leaks in.
    if (name.rfind("VANTORIX_", 0) == 0) continue;
    vars[name] = eq + 1;
  }
  // Besides keeping the program out of the real home, this entry is the mark by which Copies and
  // WaitForWindowExcept recognise processes that belong to this runner.
  vars["HOME"] = home_;
  vars["XDG_DATA_HOME"] = home_ + "/.local/share";
  vars["XDG_CONFIG_HOME"] = home_ + "/.config";
  vars["XDG_CACHE_HOME"] = home_ + "/.cache";
  vars["XDG_RUNTIME_DIR"] = root_ + "/run";
  vars["NO_AT_BRIDGE"] = "1";
  // Makes GTK use X11 even in a Wayland session, since windows are looked up through Xlib.
  vars["GDK_BACKEND"] = "x11";
  // Analytics stay on this machine unless a test points them at its fake: a
  // loopback port nothing listens on.
  vars["VANTORIX_ANALYTICS_URL"] = "https://127.0.0.1:1/open/event/analysisLog";
  // So do the service's web pages that the main window loads, the file host,
  // the platform API and its statistics.
  vars["VANTORIX_H5_URL"] = "https://127.0.0.1:1";
  vars["VANTORIX_FILE_HOST_URL"] = "https://127.0.0.1:1";
  vars["VANTORIX_SDK_URL"] = "https://127.0.0.1:1";
  vars["VANTORIX_STATS_URL"] = "https://127.0.0.1:1";
  // Lookups of names outside loopback are noted and refused.
#ifdef VX_LOOKUP_GUARD
  vars["LD_PRELOAD"] = VX_LOOKUP_GUARD;
  vars["VX_LOOKUP_LOG"] = root_ + "/lookups.txt";
#endif
  // Applied last, so a test's settings win over all the defaults above.
  for (const auto& [k, v] : env_) {
    if (v.empty())
      vars.erase(k);
    else
      vars[k] = v;
  }
  std::vector<std::string> texts;
  for (const auto& [k, v] : vars) texts.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp points into the strings of `texts`, so that vector must be complete before the first
  // pointer is taken and stay unchanged until the spawn.
  for (auto& t : texts) envp.push_back(t.data());
  envp.push_back(nullptr);

  static int serial = 0;
  // The counter separates starts within one test process, the pid separates test processes that
  // share a folder. The second start in process 4321 writes output-2-4321.txt.
  const std::string output = root_ + "/output-" + std::to_string(++serial) + "-" + std::to_string(getpid()) + ".txt";
  output_ = output;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the opening of descriptor 1. Both streams then share one file offset and do not
  // overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The child changes folder before it executes the program, so a relative program_ with a slash
  // in it is resolved from working_folder_.
  if (!working_folder_.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_folder_.c_str());
  std::string program = program_;
  std::string file = program_;
  // A bare name is looked up in the PATH the program will get, which SetEnv may have changed, not
  // in the caller's.
  if (program_.find('/') == std::string::npos) {
    file.clear();
    std::string path = vars.count("PATH") ? vars["PATH"] : std::string();
    for (size_t at = 0; at <= path.size() && file.empty();) {
      const size_t end = std::min(path.find(':', at), path.size());
      const std::string candidate = path.substr(at, end - at) + "/" + program_;
      // Empty and relative PATH entries are skipped. In "/a::/b" the middle entry has at = end = 3
      // and would give "/name", which looks absolute, so end > at is tested as well.
      if (end > at && candidate[0] == '/' && access(candidate.c_str(), X_OK) == 0) file = candidate;
      at = end + 1;
    }
    if (file.empty()) {
      posix_spawn_file_actions_destroy(&actions);
      return false;
    }
  }
  // The program sees the name it was given as argv[0], even when `file` is a path found through
  // PATH.
  char* argv[] = {program.data(), nullptr};
  int rc = posix_spawn(&pid_, file.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, and pid_ has no defined value after a failure, so
  // it is reset.
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  exited_ = false;
  return true;
}

// waitpid returns 0 while the program runs and its pid once, when it has ended. That one call
// stores status_ and reaps the process, and exited_ prevents waiting for it again.
bool ProgramRunner::Running() {
  if (pid_ <= 0 || exited_) return false;
  if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
  return !exited_;
}

unsigned long ProgramRunner::WaitForWindow(const std::string& role, std::chrono::milliseconds timeout) {
  return WaitForWindowExcept(role, {}, timeout);
}

// Scans the whole window tree every 20 ms for a viewable window with this role that is not in
// `except`. Returns 0 on timeout, without a display, or once the program has ended with no
// followed copy alive.
unsigned long ProgramRunner::WaitForWindowExcept(const std::string& role, const std::vector<unsigned long>& except,
                                                 std::chrono::milliseconds timeout) {
  if (!display_) {
    // The handler applies to the whole test process, not just to this connection.
    XSetErrorHandler(IgnoreXErrors);
    display_ = XOpenDisplay(nullptr);
    if (!display_) return 0;
  }
  Display* d = D(display_);
  const Atom roleAtom = XInternAtom(d, "WM_WINDOW_ROLE", False);
  const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::vector<Window> all;
    Collect(d, DefaultRootWindow(d), &all);
    for (Window w : all) {
      if (TextProperty(d, w, roleAtom) != role) continue;
      if (std::find(except.begin(), except.end(), w) != except.end()) continue;
      long owner = CardinalProperty(d, w, pidAtom);
      // A window that states no pid (-1) is accepted on its role alone. One of another process
      // counts if copies are followed and that process has this runner's HOME.
      if (owner != -1 && owner != pid_ &&
          !(follow_copies_ && EnvironHas(static_cast<pid_t>(owner), "HOME=" + home_)))
        continue;
      XWindowAttributes attributes;
      // IsViewable means that the window and all its ancestors are mapped, so hidden windows are
      // passed over.
      if (XGetWindowAttributes(d, w, &attributes) && attributes.map_state == IsViewable) return w;
    }
    // Checked after a scan, so a timeout of 0 still looks once; WaitForWindowGone relies on that.
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    // A program that restarted itself goes on in its copy.
    if (!Running() && !(follow_copies_ && !Copies().empty())) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Counts the viewable windows at this moment, without waiting. Unlike WaitForWindowExcept it
// leaves out the windows of copies, even when they are followed.
size_t ProgramRunner::CountWindows(const std::string& role) {
  if (!display_) {
    XSetErrorHandler(IgnoreXErrors);
    display_ = XOpenDisplay(nullptr);
    if (!display_) return 0;
  }
  Display* d = D(display_);
  const Atom roleAtom = XInternAtom(d, "WM_WINDOW_ROLE", False);
  const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
  std::vector<Window> all;
  Collect(d, DefaultRootWindow(d), &all);
  size_t n = 0;
  for (Window w : all) {
    if (TextProperty(d, w, roleAtom) != role) continue;
    long owner = CardinalProperty(d, w, pidAtom);
    if (owner != -1 && owner != pid_) continue;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(d, w, &attributes) && attributes.map_state == IsViewable) ++n;
  }
  return n;
}

// Colours are masked to 24 bits, so 0xDEADBEEF cannot be a real pixel and marks a failure.
uint32_t ProgramRunner::Pixel(unsigned long window, int x, int y) {
  if (!display_) return 0xDEADBEEF;
  Display* d = D(display_);
  // Lets the server work through the requests already sent on this connection before the picture
  // is taken.
  XSync(d, False);
  XImage* image = XGetImage(d, window, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return 0xDEADBEEF;
  uint32_t value = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF;
  XDestroyImage(image);
  return value;
}

// Reads the area in one request and returns it row by row: the pixel at column c and row r is
// element r * width + c. XGetImage fails for an area reaching outside the window or a window not
// viewable, and the result is then empty, so check the size before indexing.
std::vector<uint32_t> ProgramRunner::Pixels(unsigned long window, int x, int y, int width, int height) {
  std::vector<uint32_t> out;
  if (!display_ || width <= 0 || height <= 0) return out;
  Display* d = D(display_);
  XSync(d, False);
  XImage* image = XGetImage(d, window, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes,
                            ZPixmap);
  if (!image) return out;
  out.reserve(static_cast<size_t>(width) * height);
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col)
      out.push_back(static_cast<uint32_t>(XGetPixel(image, col, row)) & 0xFFFFFF);
  XDestroyImage(image);
  return out;
}

unsigned long ProgramRunner::Root() { return display_ ? DefaultRootWindow(D(display_)) : 0; }

bool ProgramRunner::Size(unsigned long window, int* width, int* height) {
  if (!display_) return false;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(D(display_), window, &attributes)) return false;
  *width = attributes.width;
  *height = attributes.height;
  return true;
}

// Translates the window's own origin to root coordinates, so a frame drawn by the window manager
// is not included.
bool ProgramRunner::Position(unsigned long window, int* x, int* y) {
  if (!display_) return false;
  Display* d = D(display_);
  Window child = 0;
  return XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, x, y, &child) != 0;
}

std::string ProgramRunner::Title(unsigned long window) {
  if (!display_) return std::string();
  Display* d = D(display_);
  // The UTF-8 title comes first; the older WM_NAME is used when it is missing or empty.
  std::string title = TextProperty(d, window, XInternAtom(d, "_NET_WM_NAME", False));
  if (title.empty()) title = TextProperty(d, window, XA_WM_NAME);
  return title;
}

// The window manager keeps WM_STATE, a property whose type is WM_STATE too and whose first item is
// the state. Without the property the window counts as not iconic.
bool ProgramRunner::Iconic(unsigned long window) {
  if (!display_) return false;
  Display* d = D(display_);
  const Atom wmState = XInternAtom(d, "WM_STATE", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool iconic = false;
  if (XGetWindowProperty(d, window, wmState, 0, 2, False, wmState, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    if (type == wmState && format == 32 && count >= 1) iconic = reinterpret_cast<long*>(data)[0] == IconicState;
    XFree(data);
  }
  return iconic;
}

// Asks the program to close the window, as a title bar's close button does. The program may ignore
// this or ask the user first, so true means that the request was sent, not that the window is
// gone.
bool ProgramRunner::CloseWindow(unsigned long window) {
  if (!display_) return false;
  Display* d = D(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  Status sent = XSendEvent(d, window, False, NoEventMask, &event);
  // Xlib buffers requests; without the flush the event could stay in this process.
  XFlush(d);
  return sent != 0;
}

// xdotool's "mousemove --sync" waits until the pointer has left where it
// stood, giving up only after about 15 s, and for a place given in window
// coordinates it waits so even when the pointer already stands there (a
// second click on the same spot). The arguments that put the pointer at
// (x, y) of the window: none when it is there already.
std::vector<std::string> ProgramRunner::PointerMove(unsigned long window, int x, int y) {
  if (display_) {
    Display* d = D(display_);
    Window child = 0, root = 0;
    int targetX = 0, targetY = 0, rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned int mask = 0;
    // Both places are compared in root coordinates. Without a display, or if a query fails, the
    // move is made anyway.
    if (XTranslateCoordinates(d, window, DefaultRootWindow(d), x, y, &targetX, &targetY, &child) &&
        XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rootX, &rootY, &winX, &winY, &mask) &&
        rootX == targetX && rootY == targetY) {
      return {};
    }
  }
  return {"mousemove", "--sync", "--window", std::to_string(window), std::to_string(x), std::to_string(y)};
}

// Move and click are passed to one xdotool run, which carries them out in order. With the pointer
// already in place the command is just "click 1".
bool ProgramRunner::Click(unsigned long window, int x, int y) {
  std::vector<std::string> args = {"/usr/bin/xdotool"};
  for (std::string& a : PointerMove(window, x, y)) args.push_back(std::move(a));
  args.insert(args.end(), {"click", "1"});
  return RunTool(args);
}

bool ProgramRunner::RightClick(unsigned long window, int x, int y) {
  std::vector<std::string> args = {"/usr/bin/xdotool"};
  for (std::string& a : PointerMove(window, x, y)) args.push_back(std::move(a));
  args.insert(args.end(), {"click", "3"});
  return RunTool(args);
}

// Leaves the left button down until Release, so that MoveTo calls in between make a drag.
bool ProgramRunner::Press(unsigned long window, int x, int y) {
  return MoveTo(window, x, y) && RunTool({"/usr/bin/xdotool", "mousedown", "1"});
}

bool ProgramRunner::MoveTo(unsigned long window, int x, int y) {
  std::vector<std::string> move = PointerMove(window, x, y);
  // No arguments means the pointer is there already, which counts as success without running the
  // tool.
  if (move.empty()) return true;
  move.insert(move.begin(), "/usr/bin/xdotool");
  return RunTool(move);
}

bool ProgramRunner::Release() { return RunTool({"/usr/bin/xdotool", "mouseup", "1"}); }

// X reports the wheel as buttons, 4 for up and 5 for down. Steps of -3 become three clicks of
// button 4, steps of 2 two clicks of button 5.
bool ProgramRunner::Wheel(unsigned long window, int x, int y, int steps) {
  std::vector<std::string> args = {"/usr/bin/xdotool"};
  for (std::string& a : PointerMove(window, x, y)) args.push_back(std::move(a));
  args.insert(args.end(), {"click", "--repeat", std::to_string(steps < 0 ? -steps : steps), "--delay", "50",
                           steps < 0 ? "4" : "5"});
  return RunTool(args);
}

// Runs a tool to its end, for at most two minutes. True requires a normal exit with code 0; a
// signal, a timeout or a failed start gives false.
bool ProgramRunner::RunTool(std::vector<std::string> args) {
  // Streams and a group of its own: what a tool leaves behind (xclip's
  // server) must not hold ctest's pipe, and ends with the test process.
  auto tool = std::make_unique<ChildProcess>();
  if (!tool->Start(args)) return false;
  int status = 0;
  const bool ended = tool->WaitForExit(std::chrono::minutes(2), &status);
  // The tool has ended but others of its group still run, so its object is kept instead of being
  // destroyed on return.
  if (ended && !tool->GroupMembers().empty()) {
    // Mutex and list are allocated and not destroyed, so they remain usable whatever the order in
    // which statics are torn down at exit.
    static std::mutex* mutex = new std::mutex;
    static auto* left = new std::vector<std::unique_ptr<ChildProcess>>;
    std::lock_guard<std::mutex> lock(*mutex);
    // The list is empty just before its first entry, so the exit handler is registered once.
    if (left->empty()) std::atexit([] { left->clear(); });
    left->push_back(std::move(tool));
  }
  return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool ProgramRunner::Type(const std::string& text) {
  // The "--" keeps a text that begins with a dash from being read as an option.
  std::vector<std::string> args = {"/usr/bin/xdotool", "type", "--delay", "30", "--", text};
  return RunTool(args);
}

bool ProgramRunner::Key(const std::string& keys) { return RunTool({"/usr/bin/xdotool", "key", "--", keys}); }

bool ProgramRunner::CopyWithXclip(const std::string& text) {
  const std::string file = root_ + "/xclip-input.txt";
  {
    // The inner block closes the stream, so the text is completely written before xclip opens the
    // file.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  // xclip leaves its server behind and returns once it owns the clipboard.
  return RunTool({"/usr/bin/xclip", "-selection", "clipboard", "-i", file});
}

// Gives each non-ASCII character of the text that no key has yet an unused key, so that it can be
// typed. It opens a connection of its own and so works before any window was waited for. False
// means no display, no keyboard map or too few unused keys; characters mapped before that keep
// their keys.
bool ProgramRunner::MapKeysFor(const std::string& text) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  int low = 0, high = 0, per = 0;
  XDisplayKeycodes(d, &low, &high);
  // The map has `per` keysyms for each keycode, and those of keycode k begin at (k - low) * per.
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(low), high - low + 1, &per);
  bool ok = map != nullptr;
  auto has = [&](KeySym sym) {
    for (int i = 0; i < (high - low + 1) * per; ++i)
      if (map[i] == sym) return true;
    return false;
  };
  int spare = high;
  // UTF-8 to code points; each one a keysym of the Unicode range.
  for (size_t i = 0; ok && i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const int length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // The mask keeps the payload bits of the first byte, and each following byte adds six. For E4
    // B8 AD, length is 3 and the mask 0x0F, so 4 grows to 0x138 and then to 0x4E2D, giving the
    // keysym 0x1004E2D.
    uint32_t cp = length == 1 ? c : c & (0x3F >> (length - 1));
    for (int k = 1; k < length && i + k < text.size(); ++k) cp = cp << 6 | (text[i + k] & 0x3F);
    i += static_cast<size_t>(length);
    if (cp < 0x80) continue;
    const KeySym sym = 0x1000000 | cp;
    // Also true for a character that occurred earlier in the text, as the local map is updated
    // below.
    if (has(sym)) continue;
    // The highest key without any symbol.
    while (spare >= low) {
      bool empty = true;
      for (int j = 0; j < per; ++j) empty = empty && map[(spare - low) * per + j] == NoSymbol;
      if (empty) break;
      --spare;
    }
    if (spare < low) {
      ok = false;
      break;
    }
    // The same symbol with and without Shift, so the state of Shift does not matter.
    KeySym both[2] = {sym, sym};
    XChangeKeyboardMapping(d, spare, 2, both, 1);
    // Keeps the local copy in step with the server, for `has` and the search for empty keys.
    for (int j = 0; j < per; ++j) map[(spare - low) * per + j] = j < 2 ? sym : NoSymbol;
    --spare;
  }
  if (map) XFree(map);
  // Waits until the server has handled the changes before the connection closes.
  XSync(d, False);
  XCloseDisplay(d);
  return ok;
}

bool ProgramRunner::Focus(unsigned long window) {
  const std::string id = std::to_string(window);
  // The window is raised first, and --sync makes xdotool wait until it has the focus, so keys sent
  // afterwards reach it.
  return RunTool({"/usr/bin/xdotool", "windowraise", id}) && RunTool({"/usr/bin/xdotool", "windowfocus", "--sync", id});
}

// Each round is a single scan. Windows that are merely hidden count as gone, since the scan finds
// viewable ones alone.
bool ProgramRunner::WaitForWindowGone(const std::string& role, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (WaitForWindow(role, std::chrono::milliseconds(0)) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Once the process is reaped its pid may be reused, so nothing is sent after that.
bool ProgramRunner::Signal(int sig) { return pid_ > 0 && !exited_ && kill(pid_, sig) == 0; }

bool ProgramRunner::WaitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Not simply true: for a program that was never started Running is false at once, and the answer
  // must then be false.
  return exited_;
}

// -1 stands for still running as well as for death by a signal; TermSignal tells them apart. Both
// know of the end only after Running or WaitForExit has noticed it.
int ProgramRunner::ExitCode() const { return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

int ProgramRunner::TermSignal() const { return exited_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

// Reads the file afresh, so it also works while the program runs and then gives what has been
// written so far.
std::string ProgramRunner::Output() const {
  if (output_.empty()) return "";
  std::ifstream in(output_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Finds the other processes that were started with this runner's HOME, including helpers that
// inherited it and the program of a runner sharing the folders. Empty unless copies are followed.
std::vector<pid_t> ProgramRunner::Copies() const {
  std::vector<pid_t> out;
  if (!follow_copies_) return out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Folders in /proc with purely numeric names are processes; the test also keeps stol from
    // throwing on other names.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid != pid_ && EnvironHas(pid, "HOME=" + home_)) out.push_back(pid);
  }
  return out;
}

// Returns the names the lookup guard wrote down, in order and with repeats. Without a log file the
// list is empty.
std::vector<std::string> ProgramRunner::ForeignLookups() const {
  std::vector<std::string> out;
  std::ifstream in(root_ + "/lookups.txt");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Sorted, because a directory is read in no particular order. A missing folder gives an empty
// list.
std::vector<std::string> ProgramRunner::Files(const std::string& subfolder) const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dataDir() + subfolder, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool ProgramRunner::WaitForLaunchStatus(const std::string& status, std::chrono::milliseconds timeout) {
  // The line end is part of the search, so waiting for "run" is not satisfied by "status=running".
  const std::string want = "status=" + status + "\n";
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Read again in each round; a file that does not exist yet counts as empty. The loop does not
    // watch the process, so after a crash it lasts the full timeout.
    std::ifstream in(dataDir() + "logs/launch_state.ini", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.find(want) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Joins the matching log files in the order of their names, which Files has sorted. Other files in
// the folder are skipped.
std::string ProgramRunner::ReadLog() const {
  std::string text;
  for (const std::string& name : Files("logs")) {
    if (name.rfind("vantorix-", 0) != 0 || name.size() < 4 || name.substr(name.size() - 4) != ".log") continue;
    std::ifstream in(dataDir() + "logs/" + name);
    std::stringstream s;
    s << in.rdbuf();
    text += s.str();
  }
  return text;
}

}  // namespace vxtest
