// The sizes the host asked the desktop for a window, lately. The desktop's
// answer to a size request comes as a configure event, and the UI thread
// may take it up only after the host has already asked for another size
// (the window turned twice in a row while the thread was busy). Such a late
// answer names an older request's size: it is no size the user dragged, and
// the answer to the newest request still follows.
#pragma once

#include <cstdint>
#include <deque>

#include "platform/kit/ui/base_types.h"

namespace ui {
namespace gtk_geometry {

class SizeRequests {
 public:
  // How long a request's answer may still come after a newer request
  // replaced it. That the request itself is older does not matter: the
  // size a window has held for minutes is what a desktop fits into new
  // limits when a new size comes with them.
  static constexpr int64_t kKeepUs = 5 * 1000 * 1000;

  // A size asked for at `nowUs` (monotonic microseconds).
  void Add(UiSize size, int64_t nowUs);
  // Whether `size` answers a request older than the newest one still kept
  // at `nowUs`, and differs from the newest. A desktop told new size limits
  // together with a new size may first fit the window's old size into the
  // limits (a maximised window restored: its full size cut to the new
  // largest width): an older request's size fitted into `minSize` ..
  // `maxSize` (0: no limit that way) is such an answer too.
  bool IsLateAnswer(UiSize size, int64_t nowUs, UiSize minSize = UiSize{0, 0}, UiSize maxSize = UiSize{0, 0}) const;

 private:
  struct Request {
    UiSize size;
    int64_t atUs = 0;
  };
  std::deque<Request> requests_;
};

}  // namespace gtk_geometry
}  // namespace ui
