#include "app/session/video_box_bd.h"

extern "C" {
#include <libswscale/swscale.h>
}
#include <libyuv/rotate_argb.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include "app/core/debug_log.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/core/utils.h"
#include "app/session/pad_base.h"
#include "app/session/pad_form_base.h"
#include "app/session/video_box_new.h"
#include "platform/kit/ui/window.h"

namespace ui {

namespace {

int64_t systemMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t pixelOf(const std::vector<uint8_t>& bitmap, int width, int height, int x, int y) {
  if (bitmap.empty() || x < 0 || y < 0 || x >= width || y >= height) return -1;
  const uint8_t* p = &bitmap[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4];
  return (int64_t{p[2]} << 16) | (int64_t{p[1]} << 8) | p[0];
}

}  // namespace

// ---- VideoBoxBD ----

// The conversion buffer is made by the first conversion, at the box's size:
// a card wall makes and drops these boxes by the dozen as it scrolls, most
// of them for phones that never send a picture while they are in view.
VideoBoxBD::VideoBoxBD() : m_bitmapBuf(std::make_shared<BitmapBuf>()), m_clock(systemMicros) {
  setDstFormat(-1, 288, 512, 1);
}

VideoBoxBD::~VideoBoxBD() { LogInfo("{} ~VideoBoxBD", static_cast<const void*>(this)); }

void VideoBoxBD::SetPos(UiRect rc) {
  Box::SetPos(rc);
  const UiRect pos = GetPos();
  m_area = m_pictureArea ? m_pictureArea(pos) : pos;
  m_boxWidth.store(m_area.GetWidth());
  m_boxHeight.store(m_area.GetHeight());
}

void VideoBoxBD::onFrameReady() {
  const int64_t now = m_clock();
  if (m_pulled.load() && now - m_lastPullTime.load() < 950000) return;
  m_pulled.store(true);
  m_lastPullTime.store(now);
  pullFrame();
}

void VideoBoxBD::pullFrame() {
  if (!havePic()) return;
  convert(*m_bitmapBuf, m_lock, m_orientation.load(), [](BitmapBuf& buf, int w, int h) {
    buf.capacityWidth = w;
    buf.capacityHeight = h;
    buf.pixels.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0);
  });
}

void VideoBoxBD::convert(BitmapBuf& buf, std::mutex& lock, int orientation, const CapacityRule& grow) {
  std::lock_guard<std::mutex> guard(lock);
  const int boxWidth = m_boxWidth.load(), boxHeight = m_boxHeight.load();
  // A landscape screen converts upright into (height x width) and turns the
  // result back to the box's shape.
  const int w = orientation != 0 ? boxWidth : boxHeight;
  const int h = orientation != 0 ? boxHeight : boxWidth;
  if (w <= 0 || h <= 0) {
    LogDebug("DuiVideoView::dst_width is 0");
    return;
  }
  lockFrameBuffer();
  const int fw = getFrameWidth(), fh = getFrameHeight();
  const uint8_t* frame = getFrameBuffer();
  SwsContext* sws = frame != nullptr && fw > 0 && fh > 0
                        ? sws_getContext(fw, fh, AV_PIX_FMT_BGRA, w, h, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr,
                                         nullptr, nullptr)
                        : nullptr;
  if (sws == nullptr) {
    unlockFrameBuffer();
    LogDebug("DuiVideoView::sws_getContext error");
    return;
  }
  if (static_cast<int64_t>(buf.capacityWidth) * buf.capacityHeight < static_cast<int64_t>(w) * h) grow(buf, w, h);
  std::fill(buf.pixels.begin(), buf.pixels.end(), 0);
  buf.paintWidth = boxWidth;
  buf.paintHeight = boxHeight;
  // The SDK's rows are bottom-up: starting at the last row with a negative
  // stride gives a top-down result.
  const uint8_t* src[4] = {frame + static_cast<size_t>(fh - 1) * static_cast<size_t>(fw) * 4, nullptr, nullptr,
                           nullptr};
  const int srcStride[4] = {-fw * 4, 0, 0, 0};
  uint8_t* dst[4] = {buf.pixels.data(), nullptr, nullptr, nullptr};
  const int dstStride[4] = {w * 4, 0, 0, 0};
  const int rows = sws_scale(sws, src, srcStride, 0, fh, dst, dstStride);
  unlockFrameBuffer();
  sws_freeContext(sws);
  if (rows <= 0) {
    LogDebug("DuiVideoView::sws_scale error");
    return;
  }
  if (orientation == 0) {
    // A quarter turn counter-clockwise: w x h becomes h x w, the box's shape.
    std::vector<uint8_t> turned(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    libyuv::ARGBRotate(buf.pixels.data(), w * 4, turned.data(), h * 4, w, h, libyuv::kRotate270);
    buf.bitmap = std::move(turned);
    buf.bitmapWidth = h;
    buf.bitmapHeight = w;
  } else {
    buf.bitmap.assign(buf.pixels.begin(), buf.pixels.begin() + static_cast<ptrdiff_t>(w) * h * 4);
    buf.bitmapWidth = w;
    buf.bitmapHeight = h;
  }
  Invalidate();
}

void VideoBoxBD::paintBitmap(IRenderContext* ctx, BitmapBuf& buf, std::mutex& lock) {
  std::lock_guard<std::mutex> guard(lock);
  if (buf.bitmap.empty()) return;
  const UiRect pos = m_area;
  // Made for the area's current size: 1:1; otherwise stretched until the
  // next conversion.
  if (pos.GetWidth() == buf.paintWidth && pos.GetHeight() == buf.paintHeight)
    ctx->DrawBitmap(buf.bitmap.data(), buf.bitmapWidth, buf.bitmapHeight, buf.bitmapWidth * 4,
                    UiRect(pos.left, pos.top, pos.left + buf.bitmapWidth, pos.top + buf.bitmapHeight), false);
  else
    ctx->DrawBitmap(buf.bitmap.data(), buf.bitmapWidth, buf.bitmapHeight, buf.bitmapWidth * 4, pos, true);
}

void VideoBoxBD::Paint(IRenderContext* ctx, const UiRect& rcPaint) {
  if (!GetPos().Intersect(rcPaint)) return;
  Control::Paint(ctx, rcPaint);
  paintBitmap(ctx, *m_bitmapBuf, m_lock);
  PaintChild(ctx, rcPaint);
}

void VideoBoxBD::onScreenRotation(int rotation) {
  LogDebug("DuiVideoView onScreenRotation {}", rotation);
  rotateController(rotation);
}

void VideoBoxBD::rotateController(int rotation) {
  const std::string text = wideToUtf8(GetDataID());
  if (text.empty()) return;
  int32_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return;  // no decimal id: no controller
  std::shared_ptr<PadBase> controller;
  {
    auto lock = UserManager::getInstance().lock();
    auto& map = UserManager::getInstance().getPadControlMap();
    auto it = map.find(id);
    if (it != map.end()) controller = it->second;
  }
  if (controller) controller->setRemoteScreenMode(rotation == 1 ? 0 : 1);
}

UiSize VideoBoxBD::bitmapSize() {
  std::lock_guard<std::mutex> guard(m_lock);
  return UiSize{m_bitmapBuf->bitmapWidth, m_bitmapBuf->bitmapHeight};
}

int64_t VideoBoxBD::bitmapPixel(int x, int y) {
  std::lock_guard<std::mutex> guard(m_lock);
  return pixelOf(m_bitmapBuf->bitmap, m_bitmapBuf->bitmapWidth, m_bitmapBuf->bitmapHeight, x, y);
}

// ---- VideoBoxBDEx ----

VideoBoxBDEx::VideoBoxBDEx()
    : m_bitmapBuf(std::make_shared<BitmapBuf>()),
      m_screenWidth(getMonitorWidth()),
      m_screenHeight(getMonitorHeight()),
      m_taskQueue(std::make_unique<TaskQueue>()) {
  m_bitmapBuf->capacityWidth = 720;
  m_bitmapBuf->capacityHeight = 1080;
  m_bitmapBuf->pixels.assign(720u * 1080u * 4u, 0);
  setDstFormat(-1, 720, 1280, 1);
}

VideoBoxBDEx::~VideoBoxBDEx() {
  // No conversion may run on a half-destroyed box: the running one ends,
  // waiting ones are dropped.
  m_taskQueue->Stop();
  m_taskQueue->Join();
}

void VideoBoxBDEx::onFrameReady() { pullFrame(); }

void VideoBoxBDEx::pullFrame() {
  if (!havePic()) return;
  if (m_convertPending.exchange(true)) return;
  m_taskQueue->PostTask([this] {
    // Cleared first: a picture that comes during this conversion gets one
    // of its own.
    m_convertPending.store(false);
    convertFrame();
  });
}

void VideoBoxBDEx::convertFrame() {
  const int screenWidth = m_screenWidth, screenHeight = m_screenHeight;
  convert(*m_bitmapBuf, m_lock, m_orientation.load(), [screenWidth, screenHeight](BitmapBuf& buf, int w, int h) {
    // Head room for a growing window, bounded by the screen.
    buf.capacityWidth = 2 * w < screenWidth ? 2 * w : w;
    buf.capacityHeight = 2 * h < screenHeight ? 2 * h : h;
    buf.pixels.assign(static_cast<size_t>(buf.capacityWidth) * static_cast<size_t>(buf.capacityHeight) * 4, 0);
  });
}

void VideoBoxBDEx::Paint(IRenderContext* ctx, const UiRect& rcPaint) {
  if (!GetPos().Intersect(rcPaint)) return;
  Control::Paint(ctx, rcPaint);
  bool empty;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    empty = m_bitmapBuf->bitmap.empty();
  }
  // Told once each time the picture goes missing, not at every paint: a
  // window without a picture yet repaints many times a second.
  if (empty && !m_toldEmpty) LogDebug("DuiVideoView::Paint hbitmap not valid");
  m_toldEmpty = empty;
  if (!empty) paintBitmap(ctx, *m_bitmapBuf, m_lock);
  PaintChild(ctx, rcPaint);
}

void VideoBoxBDEx::onScreenRotation(int rotation) {
  LogDebug("DuiVideoView onScreenRotation {}", rotation);
  auto* form = dynamic_cast<PadFormBase*>(GetWindow());
  if (form != nullptr && form->GetWindowClassName() == L"PadFormBD") {
    form->onScreenRotation(rotation);
    return;
  }
  rotateController(rotation);
}

UiSize VideoBoxBDEx::exBitmapSize() {
  std::lock_guard<std::mutex> guard(m_lock);
  return UiSize{m_bitmapBuf->bitmapWidth, m_bitmapBuf->bitmapHeight};
}

int64_t VideoBoxBDEx::exBitmapPixel(int x, int y) {
  std::lock_guard<std::mutex> guard(m_lock);
  return pixelOf(m_bitmapBuf->bitmap, m_bitmapBuf->bitmapWidth, m_bitmapBuf->bitmapHeight, x, y);
}

int VideoBoxBDEx::exCapacityWidth() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_bitmapBuf->capacityWidth;
}

int VideoBoxBDEx::exCapacityHeight() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_bitmapBuf->capacityHeight;
}

}  // namespace ui
