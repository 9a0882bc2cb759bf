// What the display tests of the phone window share: a supplier-5 phone that
// streams live through the session facade (the fake platform names a fake
// node streaming 720 x 1280 H.264 over TLS to every connection), and the
// comparison of a screen colour with the frame point a view point shows.
#pragma once

#include <memory>

#include "app/core/user_manager.h"
#include "app/session/video_frame.h"
#include "testing/fake_node/fake_node.h"
#include "testing/fake_platform/fake_platform.h"

namespace pwtest {

class LiveFacadeStream {
 public:
  static constexpr int kWidth = 720, kHeight = 1280;

  // equipmentId names the phone (and, with the process id, its pad code).
  explicit LiveFacadeStream(int64_t equipmentId);
  ~LiveFacadeStream();  // the facade's addresses are unset again
  LiveFacadeStream(const LiveFacadeStream&) = delete;
  LiveFacadeStream& operator=(const LiveFacadeStream&) = delete;

  // Starts platform and node and points the facade at them; false when
  // either does not start.
  bool Start();
  // The phone a PadControl plays (running, its keys from the platform).
  std::shared_ptr<PadInfo> pad() const { return pad_; }
  // What the node received (after Start).
  vxtest::FakeNode& node() { return *node_; }

 private:
  vxtest::FakePlatform platform_;
  std::unique_ptr<vxtest::FakeNode> node_;
  std::shared_ptr<PadInfo> pad_;
};

// Whether a screen colour (0xRRGGBB) lies within `tolerance` a channel of the
// frame's colours around frame point (fx, fy), two frame pixels each way:
// scaling mixes neighbours. The frame is top-down BGRA.
bool MatchesFramePoint(long screen, const uint8_t* bgra, int width, int height, int stride, int fx, int fy,
                       int tolerance = 12);
inline bool MatchesFramePoint(long screen, const VideoFrame& f, int fx, int fy, int tolerance = 12) {
  return MatchesFramePoint(screen, f.getData(), static_cast<int>(f.getWidth()), static_cast<int>(f.getHeight()),
                           static_cast<int>(f.getStride()), fx, fy, tolerance);
}

}  // namespace pwtest
