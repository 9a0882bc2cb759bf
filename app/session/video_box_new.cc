#include "app/session/video_box_new.h"

#include <libyuv/planar_functions.h>
#include <libyuv/rotate_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/kit/nbase/framework_thread.h"

namespace ui {

VideoBoxNew::VideoBoxNew() = default;

VideoBoxNew::~VideoBoxNew() = default;

void VideoBoxNew::SetPos(UiRect rc) {
  Box::SetPos(rc);
  const UiRect pos = GetPos();
  m_area = m_pictureArea ? m_pictureArea(pos) : pos;
  m_width.store(m_area.GetWidth());
  m_height.store(m_area.GetHeight());
}

namespace {

// The box's size in the picture's own shape: upright for a portrait
// picture, lying for a landscape one (and a square one).
void TargetSize(int boxWidth, int boxHeight, bool landscapeFrame, int* tw, int* th) {
  *tw = std::min(boxWidth, boxHeight);
  *th = std::max(boxWidth, boxHeight);
  if (landscapeFrame) std::swap(*tw, *th);
}

// Repaints asked for by pictures that arrive on frame threads reach the UI
// thread together, a few milliseconds after the first of them: a wall of
// live cards delivers close to a thousand pictures a second, and handing
// each over on its own wakes the UI thread (and switches threads) once per
// picture. The wait is well inside a picture's interval, and the window
// paints at its own frame rate anyway.
class RepaintBatch {
 public:
  static RepaintBatch& Get() {
    static auto* batch = new RepaintBatch();  // frame threads may outlive static destruction
    return *batch;
  }

  // False when the UI thread takes no tasks; the caller asks on its own.
  bool Add(nbase::StdClosure repaint) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // A hand-over the UI thread dropped (its loop ended) is not waited for.
    if (scheduled_ && now - scheduledAt_ < std::chrono::seconds(1)) {
      pending_.push_back(std::move(repaint));
      return true;
    }
    if (!nbase::ThreadManager::PostDelayedTask(0, [] { Get().Run(); }, kWaitMs)) return false;
    scheduled_ = true;
    scheduledAt_ = now;
    pending_.push_back(std::move(repaint));
    return true;
  }

 private:
  static constexpr int64_t kWaitMs = 4;

  void Run() {
    std::vector<nbase::StdClosure> run;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      run.swap(pending_);
      scheduled_ = false;
    }
    for (auto& repaint : run)
      if (repaint) repaint();
  }

  std::mutex mutex_;
  std::vector<nbase::StdClosure> pending_;
  bool scheduled_ = false;
  std::chrono::steady_clock::time_point scheduledAt_;
};

}  // namespace

void VideoBoxNew::askRepaint() {
  if (nbase::ThreadManager::QueryThreadId() != 0 && RepaintBatch::Get().Add(ToWeakCallback([this] { Invalidate(); })))
    return;
  Invalidate();
}

void VideoBoxNew::wantedSize(int frameWidth, int frameHeight, int* width, int* height) const {
  const int boxWidth = m_width.load(), boxHeight = m_height.load();
  if (boxWidth <= 0 || boxHeight <= 0 || frameWidth <= 0 || frameHeight <= 0) {
    *width = *height = 0;
    return;
  }
  TargetSize(boxWidth, boxHeight, frameWidth >= frameHeight, width, height);
}

void VideoBoxNew::onFrame(const std::shared_ptr<VideoFrame>& frame) {
  if (!frame || frame->getWidth() == 0 || frame->getHeight() == 0) return;
  const int boxWidth = m_width.load();
  const int boxHeight = m_height.load();
  if (boxWidth <= 0 || boxHeight <= 0) return;  // nothing to show it in yet
  const bool landscapeFrame = frame->getRotation() == 270;
  int tw = 0, th = 0;
  TargetSize(boxWidth, boxHeight, landscapeFrame, &tw, &th);
  // Then it is turned to the phone's screen mode; a picture that keeps its
  // shape is scaled (or copied) straight into the one shown.
  const int orientation = m_orientation.load();
  const bool turn = (!landscapeFrame && orientation == 0) || (landscapeFrame && orientation == 1);
  const uint32_t shownWidth = static_cast<uint32_t>(turn ? th : tw), shownHeight = static_cast<uint32_t>(turn ? tw : th);
  // A buffer of a picture shown before is written again unless someone
  // else still holds it; so a steady stream allocates nothing.
  std::shared_ptr<VideoFrame> shown;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_spares.empty()) {
      shown = std::move(m_spares.back());
      m_spares.pop_back();
    }
  }
  if (!shown || shown.use_count() != 1 || shown->getWidth() != shownWidth || shown->getHeight() != shownHeight)
    shown = std::make_shared<VideoFrame>(shownWidth, shownHeight);
  else
    std::atomic_thread_fence(std::memory_order_acquire);  // after the last other holder's reads
  // The decoder usually delivers the box's size already (wantedSize); only
  // another size is scaled here.
  const bool sized = static_cast<int>(frame->getWidth()) == tw && static_cast<int>(frame->getHeight()) == th;
  const uint8_t* upright = frame->getData();
  int uprightStride = static_cast<int>(frame->getStride());
  if (!sized) {
    // Scaled straight into the picture shown, or into a copy for the turn to
    // read: one per frame thread, reused by every box that thread feeds,
    // stays warm in the cache.
    uint8_t* scaled = shown->getData();
    int scaledStride = static_cast<int>(shown->getStride());
    if (turn) {
      thread_local std::vector<uint8_t> scratch;
      scratch.resize(static_cast<size_t>(tw) * static_cast<size_t>(th) * 4);
      scaled = scratch.data();
      scaledStride = tw * 4;
    }
    const int fw = static_cast<int>(frame->getWidth()), fh = static_cast<int>(frame->getHeight());
    const int fs = static_cast<int>(frame->getStride());
    if (fw == tw) {
      // The decoder keeps the stream's aspect when it scales, so a picture
      // for a box of another shape comes as wide as the box but shorter or
      // taller. The linear scale filters along the rows only and takes the
      // nearest source row for each output row; with the width already
      // right that is whole rows copied, no dearer than a sized picture's
      // copy.
      const size_t rowBytes = static_cast<size_t>(tw) * 4;
      for (int i = 0; i < th; ++i) {
        const int64_t sy = std::min<int64_t>(fh - 1, (2 * int64_t{i} + 1) * fh / (2 * int64_t{th}));
        std::memcpy(scaled + static_cast<ptrdiff_t>(i) * scaledStride, frame->getData() + sy * fs, rowBytes);
      }
    } else if (libyuv::ARGBScale(frame->getData(), fs, fw, fh, scaled, scaledStride, tw, th, libyuv::kFilterLinear) !=
               0) {
      return;
    }
    upright = scaled;
    uprightStride = scaledStride;
  }
  if (turn) {
    if (libyuv::ARGBRotate(upright, uprightStride, shown->getData(), static_cast<int>(shown->getStride()), tw, th,
                           landscapeFrame ? libyuv::kRotate90 : libyuv::kRotate270) != 0)
      return;
  } else if (sized) {
    // The frame is the decoder's own buffer, good for this call only.
    if (libyuv::ARGBCopy(upright, uprightStride, shown->getData(), static_cast<int>(shown->getStride()), tw, th) != 0)
      return;
  }
  bool painted = true;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // A picture not painted yet is never shown: the newest takes its place.
    painted = !m_next;
    if (m_next) recycle(std::move(m_next));
    m_next = std::move(shown);
  }
  // One repaint asked for per picture painted; a replaced picture's repaint
  // is still to come.
  if (painted) askRepaint();
}

void VideoBoxNew::recycle(std::shared_ptr<VideoFrame> frame) {
  // With the shown picture and the one waiting, one spare is enough for
  // the conversion under way.
  constexpr size_t kSpares = 1;
  if (frame && m_spares.size() < kSpares) m_spares.push_back(std::move(frame));
}

void VideoBoxNew::Paint(IRenderContext* ctx, const UiRect& rcPaint) {
  const UiRect pos = GetPos();
  if (!pos.Intersect(rcPaint)) return;
  Control::Paint(ctx, rcPaint);
  bool shown = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    const bool newPass = ctx->GetPassId() != m_pass;
    m_pass = ctx->GetPassId();
    // The first picture is shown at once, even in a pass begun without it.
    if (m_next && (newPass || !m_frame)) {
      recycle(std::move(m_frame));
      m_frame = std::move(m_next);
    }
    if (m_frame) {
      drawPicture(ctx, m_area, m_frame->getData(), static_cast<int>(m_frame->getWidth()),
                  static_cast<int>(m_frame->getHeight()), static_cast<int>(m_frame->getStride()));
      shown = true;
    }
  }
  if (shown) {
    auto* placeholder = dynamic_cast<Box*>(FindSubControl(L"box_default"));
    if (placeholder != nullptr && placeholder->IsVisible()) placeholder->SetFadeVisible(false);
  }
  PaintChild(ctx, rcPaint);
}

void drawPicture(IRenderContext* ctx, const UiRect& pos, const uint8_t* bgra, int width, int height, int stride) {
  if (bgra == nullptr || width <= 0 || height <= 0) return;
  if (pos.GetWidth() == width && pos.GetHeight() == height)
    ctx->DrawBitmap(bgra, width, height, stride, pos, false);
  else
    ctx->DrawBitmap(bgra, width, height, stride, pos, true);
}

std::shared_ptr<VideoFrame> VideoBoxNew::currentFrame() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_next ? m_next : m_frame;
}

}  // namespace ui
