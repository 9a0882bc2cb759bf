// What the tests of the program's own controls share: a private home (the
// settings file goes there), the kit driver as thread 0 with the numbered
// workers, and a plain window to hold controls.
#pragma once

#include <functional>
#include <string>

#include "platform/kit/ui/test_driver.h"

namespace uitest {

// The repository's resources folder.
std::wstring ResourceRoot();

// Runs body as thread 0 with the eighteen workers running; they stop after
// the body (closures still queued are dropped).
void RunWithWorkers(ui::TestDriver& driver, const std::function<void()>& body);

// Waits until every closure posted to the video threads 14 to 18 before
// this call has run (fails the test after 10 s).
void DrainVideoThreads();

// Empties the user state's phone and controller maps, the key map and the
// sync flag.
void ResetUserState();

// A plain window whose client area is width x height, with `root` as its
// root box, shown and laid out.
class HostWindow : public ui::Window {
 public:
  HostWindow(ui::Box* root, int width, int height);
  void OnFinalMessage(HWND) override { delete this; }
};

}  // namespace uitest
