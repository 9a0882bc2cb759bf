// Monitor geometry, standing in for the Windows monitor calls. Reads GDK's
// monitors, so it must run on the UI thread once the window host has opened
// the display; without a display every size is 0.
#pragma once

namespace win {

struct MonitorSize {
  int width = 0;
  int height = 0;
};

// The whole rectangle (not the work area) of the monitor nearest to the
// window (a GdkWindow*); the primary monitor's when the window is null or
// its monitor cannot be found; {0, 0} without a display.
MonitorSize GetMonitorSize(void* native_window);

// The primary monitor's work area height (without panels); 0 without a
// display.
int GetPrimaryWorkAreaHeight();

}  // namespace win
