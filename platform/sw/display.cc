// Displays: the frame buffer that pictures are converted into.
extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/sw/sw_internal.h"
#include "sdk/base/base.h"

VideoDisplay::~VideoDisplay() = default;
void VideoDisplay::setLogId(unsigned) {}
void VideoDisplay::onScreenRotation(int) {}
void VideoDisplay::onFrameReady() {}

struct VideoDisplayWinBase::State {
  // The format asked for; its own lock, so that it may change inside onFrameReady.
  std::mutex format_mutex;
  int bound_width = 0, bound_height = 0;
  bool bottom_up = false;

  std::mutex frame_mutex;  // the frame buffer lock
  std::vector<uint8_t> buffer;
  std::vector<uint8_t> scratch;  // conversions of rows that need room past their end
  int width = 0, height = 0;
  std::atomic<bool> have_pic{false};
  SwsContext* sws = nullptr;
  std::atomic<unsigned> log_id{0};
};

VideoDisplayWinBase::VideoDisplayWinBase() : state_(std::make_unique<State>()) {}

VideoDisplayWinBase::~VideoDisplayWinBase() { sws_freeContext(state_->sws); }

void VideoDisplayWinBase::setLogId(unsigned id) { state_->log_id = id; }
void VideoDisplayWinBase::onScreenRotation(int) {}
void VideoDisplayWinBase::onFrameReady() {}

int VideoDisplayWinBase::setDstFormat(int format, int width, int height, int flag) {
  if (format != -1 || width < 0 || height < 0) return -1;
  std::lock_guard<std::mutex> lock(state_->format_mutex);
  state_->bound_width = width;
  state_->bound_height = height;
  state_->bottom_up = flag == 1;
  return 0;
}

int VideoDisplayWinBase::render(const SWPicture& picture) {
  if (picture.width <= 0 || picture.height <= 0 || picture.data[0] == nullptr) return -1;
  int bw, bh;
  bool bottom_up;
  {
    std::lock_guard<std::mutex> lock(state_->format_mutex);
    bw = state_->bound_width;
    bh = state_->bound_height;
    bottom_up = state_->bottom_up;
  }
  // A landscape picture is bounded by the turned box.
  if (picture.width > picture.height) std::swap(bw, bh);
  int ow = picture.width, oh = picture.height;
  if (bw > 0 && bh > 0 && (ow > bw || oh > bh)) {
    const double scale = std::min(static_cast<double>(bw) / ow, static_cast<double>(bh) / oh);
    ow = std::max(1, static_cast<int>(std::lround(ow * scale)));
    oh = std::max(1, static_cast<int>(std::lround(oh * scale)));
  }

  std::lock_guard<std::mutex> lock(state_->frame_mutex);
  state_->sws = sws_getCachedContext(state_->sws, picture.width, picture.height,
                                     static_cast<AVPixelFormat>(picture.format), ow, oh, AV_PIX_FMT_BGRA,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (state_->sws == nullptr) {
    sw_internal::Log(base::LOG_LEVEL_ERROR, "display of player %u: no conversion from format %d %dx%d",
                     state_->log_id.load(), picture.format, picture.width, picture.height);
    return -1;
  }
  const size_t stride = static_cast<size_t>(ow) * 4;
  state_->buffer.resize(stride * oh);
  // The converters write whole blocks of pixels: a row whose bytes are no
  // multiple of 64 may get up to 32 bytes past its end, beyond the buffer
  // (top-down) or over the start of the next row (bottom-up). Such pictures
  // are converted into a scratch buffer with room to spare and copied.
  const size_t padded = (stride + 63) & ~size_t{63};
  const bool direct = padded == stride;
  if (!direct) state_->scratch.resize(padded * oh + 64);
  uint8_t* base = direct ? state_->buffer.data() : state_->scratch.data();
  const size_t pitch = direct ? stride : padded;
  uint8_t* dst[4] = {base, nullptr, nullptr, nullptr};
  int dst_stride[4] = {static_cast<int>(pitch), 0, 0, 0};
  if (bottom_up && direct) {
    // The first row of the buffer is the bottom row of the picture.
    dst[0] = base + stride * (oh - 1);
    dst_stride[0] = -static_cast<int>(stride);
  }
  const int rows = sws_scale(state_->sws, picture.data, picture.linesize, 0, picture.height, dst, dst_stride);
  if (rows <= 0) return -1;
  if (!direct) {
    for (int r = 0; r < oh; ++r) {
      const size_t to = static_cast<size_t>(bottom_up ? oh - 1 - r : r);
      std::memcpy(state_->buffer.data() + to * stride, base + static_cast<size_t>(r) * pitch, stride);
    }
  }
  state_->width = ow;
  state_->height = oh;
  state_->have_pic = true;
  return 0;
}

bool VideoDisplayWinBase::havePic() const { return state_->have_pic; }
void VideoDisplayWinBase::lockFrameBuffer() { state_->frame_mutex.lock(); }
void VideoDisplayWinBase::unlockFrameBuffer() { state_->frame_mutex.unlock(); }
uint8_t* VideoDisplayWinBase::getFrameBuffer() {
  return state_->buffer.empty() ? nullptr : state_->buffer.data();
}
int VideoDisplayWinBase::getFrameWidth() const { return state_->width; }
int VideoDisplayWinBase::getFrameHeight() const { return state_->height; }
