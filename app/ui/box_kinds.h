// At most one message box of a kind per window at a time. A window asks
// before it shows a box of a kind (tryOpen) and gives the kind back from the
// box's answer (closed); a notice that repeats while its box is still up
// (a stream that keeps failing, a poll that keeps failing) then adds no
// second box on top of the first. A box that went without an answer (closed
// by the window manager) leaves no stale mark: when the window has no box
// open at all, every kind counts as closed again.
//
// Threads: the window's thread (thread 0) only.
#pragma once

#include <set>

#include "app/ui/msgbox.h"
#include "platform/kit/ui/window.h"

namespace ui {

class BoxKinds {
 public:
  // True when no box of this kind is open over `owner`; it then counts as
  // open until closed(kind).
  bool tryOpen(int kind, HWND owner) {
    if (!open_.empty() && !hasBox(owner)) open_.clear();
    return open_.insert(kind).second;
  }
  void closed(int kind) { open_.erase(kind); }

 private:
  static bool hasBox(HWND owner) {
    for (Window* w : Window::GetAllWindows())
      if (dynamic_cast<nim_comp::MsgBox*>(w) && w->GetParentHWND() == owner) return true;
    return false;
  }
  std::set<int> open_;
};

}  // namespace ui
