// A plain X11 window for tests that draw into a native window and read its
// pixels back from the X server. Header only: the test links libX11 itself.
// Include it after other headers: Xlib's macros (None, Status, Bool ...)
// clash with names used elsewhere.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace vxtest {

// The first call starts an X server of this process's own (Xvfb, when it is
// installed) and points DISPLAY at it; it ends with the process. Windows of
// tests running side by side on a shared display cover one another, and a
// covered window's pixels read back as its background, so a pixel test must
// not share its display. Without Xvfb the inherited DISPLAY stays.
inline void UsePrivateDisplay() {
  static const bool started = [] {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const std::string fd = std::to_string(fds[1]);  // nothing that allocates after the fork
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      // The server goes with the test process, however that ends.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      close(fds[0]);
      // Streams of its own: the test's output pipe must close with the test.
      const int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
      }
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // The server writes its display number once it accepts clients; a read
    // that ends without one means it did not start.
    std::string number;
    char c = 0;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 10000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return false;
    }
    setenv("DISPLAY", (":" + number).c_str(), 1);
    static pid_t server = pid;
    std::atexit([] {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
    });
    return true;
  }();
  (void)started;
}

class X11TestWindow {
 public:
  X11TestWindow(int width, int height) {
    UsePrivateDisplay();
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    const int screen = DefaultScreen(display_);
    window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, width, height, 0,
                                  BlackPixel(display_, screen), BlackPixel(display_, screen));
    // Should the display be shared after all, the server is asked to keep
    // what is drawn into a covered part (backing store), no window manager
    // moves the window, and it is raised before each read.
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.backing_store = Always;
    XChangeWindowAttributes(display_, window_, CWOverrideRedirect | CWBackingStore, &attrs);
    XSelectInput(display_, window_, StructureNotifyMask | ExposureMask);
    XMapWindow(display_, window_);
    XFlush(display_);
    // Wait for the map, bounded in time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline && !mapped_) {
      while (XPending(display_) > 0) {
        XEvent ev;
        XNextEvent(display_, &ev);
        if (ev.type == MapNotify) mapped_ = true;
      }
      if (!mapped_) XSync(display_, False);
    }
  }
  ~X11TestWindow() {
    if (display_ != nullptr) {
      XDestroyWindow(display_, window_);
      XCloseDisplay(display_);
    }
  }
  X11TestWindow(const X11TestWindow&) = delete;
  X11TestWindow& operator=(const X11TestWindow&) = delete;

  // False without a display or when the window was not mapped in time.
  bool ok() const { return display_ != nullptr && mapped_; }
  // The window id, as the outputs take it in their window-handle pointer.
  template <typename Handle>
  Handle handle() const {
    return reinterpret_cast<Handle>(static_cast<uintptr_t>(window_));
  }
  // 0xRRGGBB of the window's pixel; 0xDEADBEEF when it cannot be read.
  uint32_t Pixel(int x, int y) {
    XRaiseWindow(display_, window_);
    XSync(display_, False);
    XImage* img = XGetImage(display_, window_, x, y, 1, 1, AllPlanes, ZPixmap);
    if (img == nullptr) return 0xDEADBEEF;
    const uint32_t v = static_cast<uint32_t>(XGetPixel(img, 0, 0)) & 0xFFFFFF;
    XDestroyImage(img);
    return v;
  }
  // The pixel once `settled(value)` holds, or its last value after `ms`
  // milliseconds. Other clients (the outputs draw through their own X
  // connection) reach the server in their own time, so a read right after a
  // draw can still see the old contents on a loaded machine. `redraw`, when
  // given, is called every 100 ms while the pixel is not settled, as a video
  // keeps drawing its frames.
  template <typename Pred>
  uint32_t PixelWhen(int x, int y, Pred settled, const std::function<void()>& redraw = {}, int ms = 3000) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(ms);
    auto next_redraw = start + std::chrono::milliseconds(100);
    for (int round = 0;; ++round) {
      const uint32_t v = Pixel(x, y);
      const auto now = std::chrono::steady_clock::now();
      if (settled(v) || now >= deadline || round >= std::max(1000, ms / 5)) return v;
      if (redraw && now >= next_redraw) {
        redraw();
        next_redraw = now + std::chrono::milliseconds(100);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  bool mapped_ = false;
};

}  // namespace vxtest
