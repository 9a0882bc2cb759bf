// A plain X11 window for tests that draw into a native window and read its
// pixels back from the X server (run under xvfb-run). Header only: the test
// links libX11 itself. Include it after other headers: Xlib's macros (None,
// Status, Bool ...) clash with names used elsewhere.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace vxtest {

class X11TestWindow {
 public:
  X11TestWindow(int width, int height) {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    const int screen = DefaultScreen(display_);
    window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, width, height, 0,
                                  BlackPixel(display_, screen), BlackPixel(display_, screen));
    // Tests run side by side on one display, and their windows overlap. The
    // server keeps what is drawn into a covered part (backing store), so a
    // read returns the drawing rather than the background uncovered by a
    // raise; no window manager moves the window, and it is raised before each
    // read.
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
  // draw can still see the old contents on a loaded machine.
  template <typename Pred>
  uint32_t PixelWhen(int x, int y, Pred settled, int ms = 3000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (int round = 0;; ++round) {
      const uint32_t v = Pixel(x, y);
      if (settled(v) || std::chrono::steady_clock::now() >= deadline || round >= 1000) return v;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  bool mapped_ = false;
};

}  // namespace vxtest
