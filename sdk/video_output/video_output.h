// Public interface of the video output library: draws decoded video into a
// window that the caller owns, either through the Direct3D 9 style output
// (a software device here) or through SDL2's software renderer.
//
// The caller calls Start, ShowFrame and Stop of one output from one thread
// (the facade's decode thread); the output has no thread of its own. The
// caller stretches nothing itself: the picture fills the target rectangle.
// The destructor releases nothing: call Stop before dropping the output.
#pragma once

#include <cstdint>
#include <memory>

#define VIDEO_OUTPUT_API __attribute__((visibility("default")))

namespace video_output_interface {

// The native window: an X11 window id carried in a pointer.
using HWND = void*;

struct RECT {
  long left;
  long top;
  long right;
  long bottom;
};

enum ENUM_VIDEO_OUTPUT_TYPE {
  VIDEO_OUTPUT_TYPE_D3D9 = 0,
  VIDEO_OUTPUT_TYPE_SDL = 1,
};

// Frame types given to Start:
//   0 YUV420P in planes[0] (Y, U, V planes packed, rows without padding)
//   1 RGB24 in planes[0]        2 BGRA in planes[0]
//   3 YUV420P as FFmpeg delivers it (planes[0..2] with linesizes)
//   4 NV12 as FFmpeg delivers it (planes[0..1] with linesizes)
//   5 treated as RGB24          6 a hardware decoder surface in planes[3]
class VIDEO_OUTPUT_API IVideoOutputInterface {
 public:
  IVideoOutputInterface() = default;
  IVideoOutputInterface(const IVideoOutputInterface&) = default;
  IVideoOutputInterface& operator=(const IVideoOutputInterface&) = default;

  // 0, or -1 on failure or when the output is not idle.
  virtual int Start(int frame_type, HWND window, int width, int height) = 0;
  virtual int Stop() = 0;
  // 0 when the frame was presented in `target` turned by `rotation` quarter
  // turns, -1 otherwise. A frame of another size than started is refused by
  // the Direct3D 9 output; the SDL output follows the new size.
  virtual int ShowFrame(uint8_t* planes[4], int linesizes[4], int count, int width, int height, const RECT* target,
                        int rotation) = 0;
  virtual ~IVideoOutputInterface() = default;

  // Which output this machine supports; probed once per process with the
  // first caller's window.
  static ENUM_VIDEO_OUTPUT_TYPE GetPlayerType(HWND window);
  // Empty for a type other than 0 and 1.
  static std::shared_ptr<IVideoOutputInterface> CreateVideoOutput(ENUM_VIDEO_OUTPUT_TYPE type);
};

}  // namespace video_output_interface
