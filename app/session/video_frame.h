// One decoded picture as a controller hands it on, and the receiver of such
// pictures.
//
// A VideoFrame owns its pixel buffer: 4 bytes a pixel (blue, green, red and a
// fourth byte nobody reads), rows top down, `stride` bytes apart. Frames
// travel as shared pointers made with std::make_shared; once handed to a
// sink they are not changed again, so a sink may keep one and read it on
// another thread.
//
// A VideoRenderSink (the phone window's renderer, the cards' video boxes)
// receives frames through onFrame on the thread that decoded them; the
// caller keeps its own reference for the duration of the call. A sink that
// reads a frame only inside onFrame says so (keepsFrames false); it may then
// be handed a view of the decoder's own pixels, good for that call only,
// which saves copying every picture.
#pragma once

#include <cstdint>
#include <memory>

class VideoFrame {
 public:
  // stride 0 means width x 4. The buffer (stride x height bytes) is not
  // cleared: the producer fills it.
  VideoFrame(uint32_t width, uint32_t height, uint32_t stride = 0);
  // A view of stride x height bytes that someone else owns and frees; the
  // frame never writes them.
  VideoFrame(uint32_t width, uint32_t height, uint32_t stride, const uint8_t* borrowed);
  virtual ~VideoFrame();
  VideoFrame(const VideoFrame&) = delete;
  VideoFrame& operator=(const VideoFrame&) = delete;

  uint32_t getWidth() const { return width_; }
  uint32_t getHeight() const { return height_; }
  uint8_t* getData() const { return data_; }
  uint32_t getSize() const { return size_; }
  uint32_t getStride() const { return stride_; }
  // 0 for a portrait picture (width < height), 270 otherwise (landscape,
  // and a square picture too).
  int getRotation() const { return rotation_; }

 private:
  uint32_t width_;
  uint32_t height_;
  uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t stride_;
  int rotation_;
  bool owned_ = true;
};

class VideoRenderSink {
 public:
  virtual ~VideoRenderSink() = default;
  virtual void onFrame(const std::shared_ptr<VideoFrame>& frame) = 0;
  // False when no reference to a frame outlives the onFrame call that got
  // it.
  virtual bool keepsFrames() const { return true; }
  // The size at which this sink would rather receive a picture of
  // frameWidth x frameHeight, so that the decoder's own scaler makes it in
  // the same pass as the conversion (0 x 0: as decoded). Asked on the frame
  // thread after each onFrame; the decoder keeps the picture's aspect, so
  // what comes may differ from the request by a pixel or so.
  virtual void wantedSize(int frameWidth, int frameHeight, int* width, int* height) const {
    (void)frameWidth;
    (void)frameHeight;
    *width = 0;
    *height = 0;
  }
};
