// Helpers of the GTK host tests: the host installed once per process (or
// skipped without a display), a UI thread 0 over the GLib loop, waiting on a
// condition with a deadline while the loop runs, external X tools, and
// reading pixels back from the screen.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/kit/ui/base_types.h"
#include "platform/kit/ui/window.h"

namespace ui {
class Button;
}  // namespace ui

namespace ui {
namespace gtk_test {

// Installs the GTK host once; false when there is no display.
bool HostAvailable();

// Runs body as thread 0 inside the GLib main loop and returns when it ends.
void RunOnUiThread(const std::function<void()>& body);

// Runs body as thread 0 inside the GLib main loop; the loop goes on after
// the body until something quits it (the program's own quit, as when its
// last window closes). False when nothing did within timeout_ms after the
// body returned (the loop is then ended here).
bool RunOnUiThreadUntilQuit(const std::function<void()>& body, int timeout_ms);

// Runs the loop until done() holds or timeout_ms passed; done()'s last value.
bool PumpUntil(const std::function<bool()>& done, int timeout_ms = 5000);

// Runs a program (absolute path) and waits for it (at most 10 s); true when
// it exited with 0.
bool Run(const std::vector<std::string>& argv);

// Runs a program on another thread while the loop keeps running here (for
// tools that talk to this process through the X server, like xclip reading
// our clipboard); its standard output goes to *output when given.
bool RunPumping(const std::vector<std::string>& argv, std::string* output = nullptr);

// The screen's pixel at (x, y) as 0xRRGGBB; -1 when it cannot be read.
long ScreenPixel(int x, int y);

// Where a window of width x height goes on the screen the test got: at
// (*left, *top) when it lies inside the work area there, else moved back
// inside it. False (nothing changed) when the work area is too small for
// the window: a test that reads the window's pixels then has nothing to
// read. UI thread.
bool PlaceOnScreen(int width, int height, int* left, int* top);

// Writes a PNG of one colour (0xRRGGBB).
bool WriteSolidPng(const std::string& path, int w, int h, uint32_t rgb);

// A rectangle as "x,y wxh", for failure messages.
std::string Text(const UiRect& rc);

// A new empty folder below the temporary folder.
std::string MakeTempDir();

// Clicks the left button at a screen point with xdotool. The pointer moves
// off first: a synchronised move to where the pointer already is would
// wait for a motion that never comes.
bool ClickAt(int x, int y);

// The display's top-level windows as the X server saw them, read on a
// connection of its own: the server reports creating, configuring and
// mapping a window in the order it carried them out, whenever the client
// sent them, so the geometry a window had at its mapping is known exactly.
class MapWatch {
 public:
  MapWatch();
  ~MapWatch();
  MapWatch(const MapWatch&) = delete;
  MapWatch& operator=(const MapWatch&) = delete;
  // The place and size (screen) the X window had when the server first
  // mapped it; false while it has not been mapped since the watch began.
  bool GeometryAtFirstMap(unsigned long xid, UiRect* rc);

 private:
  struct State;
  State* state_;
};

// Lets the keyboard follow the pointer, as a desktop without a window
// manager does once the window that had it is gone (the X focus on
// PointerRoot), from a connection of its own. False without a display.
bool FocusFollowsPointer();

// The X window that has the keyboard now (0 when it follows the pointer or
// goes nowhere).
unsigned long FocusedXWindow();

// An owner for dialogs under test: a plain window of kOwnerColour at
// 100,100 .. 900,700 with one yellow 80x40 button at its top left that
// counts its clicks. The test owns it (it is not deleted at its end).
class OwnerWindow : public ui::Window {
 public:
  static constexpr long kOwnerColour = 0x20A040;
  OwnerWindow();
  void OnFinalMessage(HWND) override {}
  ui::Button* button = nullptr;
  int clicks = 0;
};

}  // namespace gtk_test
}  // namespace ui
