// The presses a test makes are seen whoever holds the pointer: a window
// manager moving a window, or the window a press landed on, holds it while
// the next press of a double click comes.
#include <gtest/gtest.h>

#include <chrono>

#include "testing/child_process/child_process.h"
#include "testing/program_runner/sign_in_steps.h"

// Last: its macros (None) clash with the test framework's names.
#include <X11/Xlib.h>

namespace {

TEST(PressWatch, SeesPressesWhileAnotherClientHoldsThePointer) {
  vxtest::OwnDisplay display;
  ASSERT_TRUE(display.Start(640, 480, std::chrono::seconds(60), vxtest::OwnDisplay::Desktop::kBare));
  vxtest::UseDisplay use(display.name());
  Display* holder = XOpenDisplay(display.name().c_str());
  ASSERT_NE(holder, nullptr);
  const Window root = DefaultRootWindow(holder);
  vxtest::PressWatch presses;
  ASSERT_TRUE(presses.ok());
  for (bool held : {false, true}) {
    if (held) {
      ASSERT_EQ(XGrabPointer(holder, root, False, ButtonPressMask | ButtonReleaseMask, GrabModeAsync, GrabModeAsync,
                             None, None, CurrentTime),
                GrabSuccess);
      XSync(holder, False);
    }
    presses.Clear();
    vxtest::ChildProcess click;
    ASSERT_TRUE(click.Start({"/usr/bin/xdotool", "mousemove", "20", "20", "click", "--repeat", "2", "1"}));
    int status = -1;
    ASSERT_TRUE(click.WaitForExit(std::chrono::seconds(60), &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(presses.Wait(2, std::chrono::seconds(30)).size(), 2u) << (held ? "with" : "without") << " a grab";
  }
  XUngrabPointer(holder, CurrentTime);
  XCloseDisplay(holder);
}

}  // namespace
