// What the supplier-5 window's tests and benchmark share besides the live
// stream (live_stream.h): the card area's controller previewing a phone
// into a card's video box, and a record of the StreamEvent analytics
// reports. No test framework: the benchmark uses it too.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/user_manager.h"
#include "app/session/pad_control.h"
#include "app/session/video_box_new.h"
#include "testing/session_doubles/session_doubles.h"

namespace pwtest {

// Every "StreamEvent" reported while it lives, in order (through the
// reporter's recording hook, so nothing is sent).
class StreamEventLog {
 public:
  using Record = std::map<std::string, std::string>;
  StreamEventLog();
  ~StreamEventLog();
  std::vector<Record> records() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// The card area's controller of a phone: entered in the user state's maps,
// with a card whose 180 x 320 box takes the preview (level 4) once
// startPreview runs (the card area telling the card it is in view). The
// destructor stops the session and takes the controller out of the map. UI
// thread.
struct CardPreview {
  explicit CardPreview(std::shared_ptr<PadInfo> pad);
  ~CardPreview();
  void startPreview() { control->SendPlayControlReq(false, true); }

  std::shared_ptr<PadControl> control;
  vxtest::RecordingCard card;
  ui::VideoBoxNew box;
  int equipmentId = 0;
};

}  // namespace pwtest
