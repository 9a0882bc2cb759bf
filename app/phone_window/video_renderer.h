// The renderers of a phone window's large stream, drawing into its PadView.
//
// VideoRenderer takes decoded frames from a supplier-"5" controller (a
// VideoRenderSink, on the frame thread); D3dRenderer is the display of the
// closed streaming SDK's large stream (onFrameReady on the SDK's thread).
// Both draw the frame as one textured quad into the picture area (9:16 in
// portrait, 16:9 in landscape, the largest that fits in the view, centred,
// black beside it), turned on the
// device when the frame's orientation is not the window's. The window's
// size handling and screen-mode change only store pending values; the
// drawing thread rebuilds with the next picture.
//
// VideoRenderer draws through PadView::drawFrame when no device can be made
// at its first picture (for good) or at a rebuild (that picture; the next
// starts over). D3dRenderer without device or texture skips the picture and
// starts over with the next.
//
// The owner window destroys a renderer only after its controller has
// stopped handing it pictures, and before the PadView goes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "app/phone_window/quad_device.h"
#include "app/session/video_frame.h"
#include "platform/sw/sw.h"

class VideoRenderer : public VideoRenderSink {
 public:
  VideoRenderer(::HWND padView, PadFormBase* window);
  ~VideoRenderer() override;

  void onFrame(const std::shared_ptr<VideoFrame>& frame) override;
  // Each picture is uploaded (or drawn) inside onFrame and not kept, so the
  // decoder's own buffer is handed over uncopied.
  bool keepsFrames() const override { return false; }
  // The picture area's size in the frame's own orientation (its sides
  // swapped when the quad turns the picture), so that the decoder shrinks
  // the picture while it converts and the quad draws it 1:1; 0 x 0 (as
  // decoded) when the area is larger than the frame, until a device is
  // made, and through the GDI path. Frame thread.
  void wantedSize(int frameWidth, int frameHeight, int* width, int* height) const override;
  // UI thread: the picture area's size and the rotation (0 portrait, 270
  // landscape) for the next picture.
  void setViewSize(int64_t width, int64_t height) { device_.setViewSize(width, height); }
  void setScreenMode(int64_t rotation) { device_.setScreenMode(rotation); }

  bool usesGdi() const { return useGdiFallback_; }
  const render::QuadDevice& device() const { return device_; }

 private:
  bool initialise(const VideoFrame& frame);
  void drawWithGdi(const VideoFrame& frame);

  render::QuadDevice device_;
  bool useGdiFallback_ = false;
  std::vector<uint8_t> rotateBuffer_;
  // The last size wantedSize asked for (frame thread).
  mutable int64_t askedWidth_ = 0, askedHeight_ = 0;
};

class D3dRenderer : public VideoDisplayWinBase {
 public:
  D3dRenderer(::HWND padView, PadFormBase* window);
  ~D3dRenderer() override;

  void onScreenRotation(int rotation) override;
  void onFrameReady() override;
  void setViewSize(int64_t width, int64_t height) { device_.setViewSize(width, height); }
  void setScreenMode(int64_t rotation) { device_.setScreenMode(rotation); }

  const render::QuadDevice& device() const { return device_; }

 private:
  bool initialise();

  render::QuadDevice device_;
  bool skipLogged_ = false;
};
