/*
 * Runs a local platform and a streaming node for the display tests, and compares screen colours
 * with frame pixels. Start brings up the platform, points the facade at it through environment
 * variables, starts the node and then tells the platform where the node listens. The phone exists
 * from construction but gets its access keys only at the end of a successful Start.
 */
#include "app/phone_window/tests/live_stream.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "app/core/storage_manager.h"
#include "testing/streams/streams.h"
#include "testing/test_ca/test_ca.h"

namespace pwtest {

LiveFacadeStream::LiveFacadeStream(int64_t equipmentId) : pad_(makePadInfo()) {
  pad_->equipmentId = equipmentId;
  // Unique per run: the platform keys sessions by pad code.
  pad_->padCode = "S" + std::to_string(equipmentId) + "-" + std::to_string(getpid()) + "-" +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  pad_->status = 1;
  pad_->cvmStatus = 101;
}

LiveFacadeStream::~LiveFacadeStream() {
  unsetenv("VANTORIX_SDK_URL");
  unsetenv("VANTORIX_STATS_URL");
}

bool LiveFacadeStream::Start() {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  setenv("VANTORIX_CA_FILE", vxtest::GetTestCa().ca_file.c_str(), 1);
  if (!platform_.Start()) return false;
  setenv("VANTORIX_SDK_URL", platform_.BaseUrl().c_str(), 1);
  setenv("VANTORIX_STATS_URL", platform_.BaseUrl().c_str(), 1);
  vxtest::FakeNode::Options o;
  o.tls = true;
  streams::VideoSpec v;
  v.width = kWidth;
  v.height = kHeight;
  v.frames = 30;
  v.gop = 30;
  o.video = v;
  o.max_stream_ms = 60000;
  o.stream_every_connection = true;
  node_ = std::make_unique<vxtest::FakeNode>(o);
  // The facade's addresses are already set when this fails; the destructor unsets them in that
  // case too.
  if (!node_->Start()) return false;
  // The port is asked for only after the node has started.
  platform_.SetStreamAddress("127.0.0.1", node_->port());
  StorageManager::getInstance().setIntegerForKey("setting_cloud_keyboard", 0);
  pad_->accessKey = platform_.access_key();
  pad_->accessSecretKey = platform_.secret_key();
  return true;
}

bool MatchesFramePoint(long screen, const uint8_t* bgra, int width, int height, int stride, int fx, int fy,
                       int tolerance) {
  if (screen < 0) return false;
  for (int shift : {16, 8, 0}) {
    const int idx = shift == 16 ? 2 : shift == 8 ? 1 : 0;  // R, G, B within a B, G, R, x pixel
    // Starting reversed lets the first pixel set both bounds. If the point lies so far outside the
    // frame that no pixel is visited, they stay 255 and 0, and at the default tolerance no colour
    // can match.
    int lo = 255, hi = 0;
    // The window is clipped at the frame's edges: for fy = 0 it covers rows 0 to 2.
    for (int y = std::max(0, fy - 2); y <= std::min(height - 1, fy + 2); ++y) {
      for (int x = std::max(0, fx - 2); x <= std::min(width - 1, fx + 2); ++x) {
        const int v = bgra[static_cast<size_t>(y) * static_cast<size_t>(stride) + static_cast<size_t>(x) * 4 + idx];
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    }
    const int s = static_cast<int>((screen >> shift) & 0xFF);
    // Each channel is judged by its own range, so the colour need not equal a single pixel's. With
    // neighbours from 100 to 120 and tolerance 12, 88 to 132 passes.
    if (s < lo - tolerance || s > hi + tolerance) return false;
  }
  return true;
}

}  // namespace pwtest
