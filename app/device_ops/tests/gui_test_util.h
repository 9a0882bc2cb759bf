// What the device-operation tests on a real X display share: the X window
// of a form, xdotool clicks on a control, and counting screen pixels.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/kit/hosts/gtk/gtk_host.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/ui/test_driver.h"
#include "platform/kit/ui/ui.h"

// The X window of a GDK window; declared here because the X11 headers'
// macros clash with the test framework's names.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace device_ops_test {

inline bool Xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/xdotool");
  return ui::gtk_test::Run(args);
}

inline GdkWindow* GdkOf(ui::Window* window) {
  GtkWidget* top = ui::GtkHost::Get()->GetToplevel(window);
  return top ? gtk_widget_get_window(top) : nullptr;
}

inline unsigned long XidOf(ui::Window* window) {
  GdkWindow* gdk = GdkOf(window);
  return gdk ? gdk_x11_window_get_xid(gdk) : 0;
}

// Raises the window and clicks at a control's centre. The pointer leaves
// first: a synchronised move to where it already is would wait for a motion
// that never comes.
inline bool ClickIn(ui::Window* window, ui::Control* control) {
  const ui::UiRect rc = window->GetWindowRect();
  const ui::UiPoint p = ui::TestDriver::CenterOf(control);
  return Xdo({"windowraise", std::to_string(XidOf(window))}) && Xdo({"mousemove", "0", "0"}) &&
         Xdo({"mousemove", "--sync", std::to_string(rc.left + p.x), std::to_string(rc.top + p.y), "click", "1"});
}

// The pixels of a screen rectangle whose colour passes keep(r, g, b), read
// in one go; -1 when the screen cannot be read.
inline int CountPixels(int left, int top, int width, int height, const std::function<bool(int, int, int)>& keep) {
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), left, top, width, height);
  if (!pb) return -1;
  const int stride = gdk_pixbuf_get_rowstride(pb);
  const int channels = gdk_pixbuf_get_n_channels(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  int n = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const guchar* p = px + y * stride + x * channels;
      if (keep(p[0], p[1], p[2])) ++n;
    }
  g_object_unref(pb);
  return n;
}

}  // namespace device_ops_test
