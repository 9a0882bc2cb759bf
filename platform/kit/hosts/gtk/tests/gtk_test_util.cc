/*
 * Turns the calling thread into UI thread 0 for the length of a test body and gives that body ways
 * to act on the real display and read it back. HostAvailable comes first: it takes the display's
 * lock and installs the host. Inside a body, PumpUntil is what keeps GTK and posted tasks moving,
 * while Run blocks the loop until its program ends. The X helpers open their own connections, so
 * they see what the server holds rather than what GTK believes.
 */
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"

#include <gtk/gtk.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/kit/hosts/gtk/gtk_host.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/widgets.h"
#include "platform/win/process.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>

#include <map>

namespace ui {
namespace gtk_test {

namespace {

class TestUiThread : public nbase::FrameworkThread {
 public:
  explicit TestUiThread(std::function<void()> body, bool quitAfterBody = true)
      : FrameworkThread("ui_test"), body_(std::move(body)), quit_after_body_(quitAfterBody) {}
  ~TestUiThread() override { Stop(); }

 protected:
  // The body is posted, not called here, so it runs as a task once the loop is turning. Quit then
  // has a current loop to end, and PumpUntil inside the body nests within it.
  void Init() override {
    nbase::ThreadManager::RegisterThread(0);
    nbase::ThreadManager::PostTask(0, [this] {
      body_();
      if (!quit_after_body_) return;
      if (auto* loop = nbase::MessageLoop::current()) loop->Quit();
    });
  }
  void Cleanup() override { nbase::ThreadManager::UnregisterThread(); }

 private:
  std::function<void()> body_;
  bool quit_after_body_;
};

}  // namespace

namespace {

// Tests on one display share the pointer, the keyboard focus, the
// clipboard and the screen's pixels: test processes that run at the same
// time (ctest -j) take turns, one process at a time, for as long as the
// process lives.
void LockDisplay() {
  // Each character that is not an ASCII letter or digit becomes an underscore, so the name cannot
  // add a path separator: ":99.0" gives "vantorix-gui-tests-_99_0.lock". Processes that spell the
  // display the same way therefore meet at one file.
  const char* display = g_getenv("DISPLAY");
  std::string name = display ? display : "none";
  for (char& c : name) {
    if (!g_ascii_isalnum(c)) c = '_';
  }
  std::string path = std::string(g_get_tmp_dir()) + "/vantorix-gui-tests-" + name + ".lock";
  // Close-on-exec matters because a flock belongs to the open file, which a child would share: a
  // tool outliving the test would otherwise keep the display locked. If the file cannot be opened,
  // the test goes on without taking turns.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) flock(fd, LOCK_EX);  // kept open (and locked) until the process ends
}

}  // namespace

bool HostAvailable() {
  // The static keeps the first answer, failure included, for the whole process. The lock comes
  // before Install, so a waiting process does not start its host until its turn.
  static bool available = [] {
    if (!g_getenv("DISPLAY")) return false;
    LockDisplay();
    // Widgets such as the file chooser save their settings: keep them in
    // memory rather than in the desktop's settings store.
    g_setenv("GSETTINGS_BACKEND", "memory", FALSE);
    return GtkHost::Install(false);
  }();
  return available;
}

void RunOnUiThread(const std::function<void()>& body) {
  TestUiThread thread(body);
  thread.RunOnCurrentThreadWithLoop(nbase::MessageLoop::kUIMessageLoop);
}

bool RunOnUiThreadUntilQuit(const std::function<void()>& body, int timeout_ms) {
  bool timedOut = false;
  TestUiThread thread(
      [&] {
        body();
        nbase::ThreadManager::PostDelayedTask(
            0,
            [&] {
              timedOut = true;
              if (auto* loop = nbase::MessageLoop::current()) loop->Quit();
            },
            timeout_ms);
      },
      false);
  // Only the deadline task sets timedOut, so a quit from anywhere else returns true. The lambdas
  // may refer to locals here because this call does not return before the loop has ended.
  thread.RunOnCurrentThreadWithLoop(nbase::MessageLoop::kUIMessageLoop);
  return !timedOut;
}

// The condition is tested before the clock, so one that already holds returns true without running
// the loop. At the deadline it is asked once more, so done must bear repeated calls. The clock is
// read only between iterations: a slow handler can overrun the limit.
bool PumpUntil(const std::function<bool()>& done, int timeout_ms) {
  gint64 end = g_get_monotonic_time() + static_cast<gint64>(timeout_ms) * 1000;
  while (!done()) {
    if (g_get_monotonic_time() > end) return done();
    // Wake at least every 10 ms to look at the condition again.
    GSource* tick = g_timeout_source_new(10);
    g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    // Another source may have ended the iteration before the tick fired. Destroying it keeps
    // unused ticks from piling up in the context; the unref gives back the reference from its
    // creation.
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  return true;
}

bool Run(const std::vector<std::string>& argv) {
  win::ProcessResult r = win::RunProcess(argv, 10000);
  return r.status == win::ProcessResult::kExited && r.exit_code == 0;
}

bool RunPumping(const std::vector<std::string>& argv, std::string* output) {
  std::atomic<bool> done{false};
  win::ProcessResult result;
  std::thread worker([&] {
    result = win::RunProcess(argv, 10000);
    done = true;
  });
  // The 15 s here exceed the program's own 10 s limit, so the worker normally finishes first. The
  // join is needed even after a timeout, because the worker writes to locals of this function.
  PumpUntil([&] { return done.load(); }, 15000);
  worker.join();
  if (output) *output = result.output;
  return result.status == win::ProcessResult::kExited && result.exit_code == 0;
}

bool PlaceOnScreen(int width, int height, int* left, int* top) {
  const UiRect work = GetWindowHost()->GetWorkArea(UiRect(*left, *top, *left + width, *top + height));
  // With the size checked first, the two clamps below cannot conflict. In a work area from 0 to
  // 1280, a window 400 wide asked for at 1000 moves to 880.
  if (width > work.GetWidth() || height > work.GetHeight()) return false;
  *left = std::max(work.left, std::min(*left, work.right - width));
  *top = std::max(work.top, std::min(*top, work.bottom - height));
  return true;
}

long ScreenPixel(int x, int y) {
  GdkWindow* root = gdk_get_default_root_window();
  if (!root) return -1;
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, x, y, 1, 1);
  if (!pb) return -1;
  const guchar* p = gdk_pixbuf_read_pixels(pb);
  long rgb = (static_cast<long>(p[0]) << 16) | (static_cast<long>(p[1]) << 8) | p[2];
  g_object_unref(pb);
  return rgb;
}

bool WriteSolidPng(const std::string& path, int w, int h, uint32_t rgb) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
  // The fill colour is RGBA, so the colour moves up one byte and gets full alpha: 0xFF0000 becomes
  // 0xFF0000FF.
  gdk_pixbuf_fill(pb, (rgb << 8) | 0xFFu);
  gboolean ok = gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  return ok;
}

std::string Text(const UiRect& rc) {
  return std::to_string(rc.left) + "," + std::to_string(rc.top) + " " + std::to_string(rc.GetWidth()) + "x" +
         std::to_string(rc.GetHeight());
}

std::string MakeTempDir() {
  std::string tmpl = std::string(g_get_tmp_dir()) + "/kit_gtk_XXXXXX";
  // mkdtemp writes the final name over the X's, hence the writable buffer. Failure gives an empty
  // string, which callers must check.
  char* made = mkdtemp(tmpl.data());
  return made ? std::string(made) : std::string();
}

bool ClickAt(int x, int y) {
  return Run({"/usr/bin/xdotool", "mousemove", "0", "0"}) &&
         Run({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
}

// now follows each window's latest reported geometry; at_map keeps the copy taken at its first
// mapping.
struct MapWatch::State {
  Display* display = nullptr;
  std::map<unsigned long, UiRect> now;
  std::map<unsigned long, UiRect> at_map;
};

MapWatch::MapWatch() : state_(new State) {
  state_->display = XOpenDisplay(nullptr);
  if (!state_->display) return;
  XSelectInput(state_->display, DefaultRootWindow(state_->display), SubstructureNotifyMask);
  // The round trip puts the event selection in force before the constructor returns, so a window
  // created right afterwards is not missed.
  XSync(state_->display, False);
}

MapWatch::~MapWatch() {
  if (state_->display) XCloseDisplay(state_->display);
  delete state_;
}

// Replays the queued events in server order. A window created at 0,0 200x200, configured to
// 200,100 360x640, mapped and then moved yields 200,100 360x640. Events are consumed, but both
// maps persist, so later calls can ask about other windows.
bool MapWatch::GeometryAtFirstMap(unsigned long xid, UiRect* rc) {
  Display* d = state_->display;
  if (!d) return false;
  // Every event the server made before this round trip is here after it.
  XSync(d, False);
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == CreateNotify) {
      const XCreateWindowEvent& e = ev.xcreatewindow;
      state_->now[e.window] = UiRect(e.x, e.y, e.x + e.width, e.y + e.height);
    } else if (ev.type == ConfigureNotify) {
      const XConfigureEvent& e = ev.xconfigure;
      state_->now[e.window] = UiRect(e.x, e.y, e.x + e.width, e.y + e.height);
    } else if (ev.type == MapNotify) {
      const ::Window w = ev.xmap.window;
      if (!state_->at_map.count(w)) state_->at_map[w] = state_->now[w];
    }
  }
  auto it = state_->at_map.find(xid);
  if (it == state_->at_map.end()) return false;
  *rc = it->second;
  return true;
}

bool FocusFollowsPointer() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

unsigned long FocusedXWindow() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  XCloseDisplay(d);
  // PointerRoot and None are special focus values, not window ids, so both become 0, as does a
  // failed connection.
  return focus == PointerRoot || focus == None ? 0 : focus;
}

OwnerWindow::OwnerWindow() {
  Create(nullptr, L"Owner", WS_POPUP, 0, false);
  auto* root = new ui::VBox();
  root->SetBkColor(L"#FF20A040");
  button = new ui::Button();
  button->SetName(L"owner_btn");
  button->SetFixedWidth(80);
  button->SetFixedHeight(40);
  button->SetBkColor(L"#FFFFFF00");
  // The handler holds this, so the object must outlive any click on the button.
  button->AttachClick([this](ui::EventArgs*) {
    ++clicks;
    return true;
  });
  root->Add(button);
  AttachDialog(root);
  SetPos(ui::UiRect(100, 100, 900, 700), false, SWP_NOZORDER);
  ShowWindow(true, true);
}

}  // namespace gtk_test
}  // namespace ui
