/*
 * Sets up a frame's geometry over pixels it either allocates or borrows, and on destruction frees
 * only those it allocated.
 */
#include "app/session/video_frame.h"

VideoFrame::VideoFrame(uint32_t width, uint32_t height, uint32_t stride)
    : width_(width), height_(height), stride_(stride == 0 ? width * 4 : stride), rotation_(width < height ? 0 : 270) {
  // For 1280 x 720 with stride 0: 5120 x 720 = 3686400 bytes.
  size_ = stride_ * height_;
  // With a zero width or height and stride 0, data_ stays null.
  if (size_ > 0) data_ = new uint8_t[size_];
}

VideoFrame::VideoFrame(uint32_t width, uint32_t height, uint32_t stride, const uint8_t* borrowed)
    : width_(width),
      height_(height),
      data_(const_cast<uint8_t*>(borrowed)),
      stride_(stride == 0 ? width * 4 : stride),
      rotation_(width < height ? 0 : 270),
      owned_(false) {
  size_ = stride_ * height_;
}

VideoFrame::~VideoFrame() {
  if (owned_ && data_ && size_) delete[] data_;
}
