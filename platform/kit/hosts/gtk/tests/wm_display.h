// The display of the window-manager tests: one Xvfb with openbox for the
// whole test process, since the GTK host stays on the display it was
// installed on. Started at the first use; DISPLAY then names it.
#pragma once

#include <stdlib.h>

#include "testing/program_runner/sign_in_steps.h"

namespace ui {
namespace gtk_test {

inline vxtest::OwnDisplay& WmDisplay() {
  static vxtest::OwnDisplay display;  // ended when the process ends
  static const bool started = [] {
    if (!display.Start(1280, 1024)) return false;
    setenv("DISPLAY", display.name().c_str(), 1);
    return true;
  }();
  (void)started;
  return display;
}

}  // namespace gtk_test
}  // namespace ui
