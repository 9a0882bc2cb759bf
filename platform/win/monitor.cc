/*
 * Answers monitor size queries from GDK's current state on each call, going from the default
 * display to a monitor to its rectangle, and giving zeros when either is missing.
 */
#include "platform/win/monitor.h"

#include <gdk/gdk.h>

namespace win {

namespace {

GdkMonitor* PrimaryMonitor(GdkDisplay* display) {
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // GDK may report no primary monitor, as on Wayland; the first one then stands in, and null
  // remains only when there are no monitors.
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

}  // namespace

MonitorSize GetMonitorSize(void* native_window) {
  MonitorSize size;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return size;
  GdkMonitor* monitor = nullptr;
  if (native_window) monitor = gdk_display_get_monitor_at_window(display, static_cast<GdkWindow*>(native_window));
  if (!monitor) monitor = PrimaryMonitor(display);
  if (!monitor) return size;
  GdkRectangle rect;
  gdk_monitor_get_geometry(monitor, &rect);
  size.width = rect.width;
  size.height = rect.height;
  return size;
}

int GetPrimaryWorkAreaHeight() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return 0;
  GdkMonitor* monitor = PrimaryMonitor(display);
  if (!monitor) return 0;
  GdkRectangle rect;
  gdk_monitor_get_workarea(monitor, &rect);
  return rect.height;
}

}  // namespace win
