// The camera reader behind CameraCapture lives in a module of its own
// (libcamera_source.so), loaded at the first CameraCapture::init: OpenCV's
// video reader brings FFmpeg's device and format libraries, GStreamer and
// some eighty more shared libraries with it, which the program should not
// load before anyone turns camera redirection on. This header is the one
// joint between the two.
#pragma once

#include <cstdint>
#include <string>

// A frame of 8-bit pixels, rows `stride` bytes apart. Empty when `data` is
// null or a side is 0.
struct CameraFrame {
  enum class Layout { kOther, kBgr, kBgra };

  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  Layout layout = Layout::kOther;

  bool empty() const { return data == nullptr || width <= 0 || height <= 0; }
};

// One camera (or video file) and the buffers of its frames. Nothing thrown
// inside leaves a call: failures come back as false, with the text of what
// was thrown where a call takes `error`.
class CameraSource {
 public:
  struct Settings {
    int width = 0;
    int height = 0;
    int fps = 0;
  };

  virtual ~CameraSource() = default;

  // Opens the file (or other source the reader understands) at `path`, or the
  // camera `index` when `path` is empty, with any back end; closes what was
  // open. False when nothing opened; `error` is then set only when the
  // reader threw.
  virtual bool open(int index, const std::string& path, std::string* error) noexcept = 0;
  virtual bool isOpened() const noexcept = 0;
  // Asks the source for `wanted` and reads back what it settled on (each
  // truncated to a whole number). False only when the reader threw.
  virtual bool apply(const Settings& wanted, Settings* got, std::string* error) noexcept = 0;
  // The next frame, valid until the next read or release. Called by one
  // thread at a time.
  virtual bool read(CameraFrame* frame) noexcept = 0;
  // `frame` scaled to width x height (area averaging) into a buffer of the
  // source's, valid until the next fit or release. Only for BGR or BGRA
  // frames.
  virtual bool fit(const CameraFrame& frame, int width, int height, CameraFrame* out) noexcept = 0;
  virtual void release() noexcept = 0;
};

// The module's one exported function, found with dlsym by this name. A plain
// C name keeps the lookup independent of the compiler's name mangling.
// Returns a new source (deleted by the caller), or null when out of memory.
#define VX_CAMERA_SOURCE_ENTRY "vx_camera_source_create"
extern "C" {
using VxCameraSourceCreateFn = CameraSource* (*)();
}
