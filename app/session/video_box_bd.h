// The video boxes fed by the closed streaming SDK: kit boxes that are at the
// same time its displays. The SDK writes each picture into the display's
// frame buffer (bottom-up rows, as asked at construction) and calls
// onFrameReady; the box converts the buffer to its own size (turned to the
// phone's screen mode) into a top-down BGRA bitmap of its own and paints
// it.
//
// VideoBoxBD (a supplier-"1" card's preview) converts on the SDK's thread,
// at most once every 950 ms. VideoBoxBDEx (the supplier-"1" window's
// "video_view") converts on a worker of its own, one conversion waiting at a
// time: a picture that comes while one waits is taken by it (the newest is
// converted), so a stream faster than the worker drops pictures instead of
// queueing them.
//
// Threads: onFrameReady and onScreenRotation on the SDK's thread, Paint on
// the UI thread; the box's lock guards the bitmap. The box size the
// conversion uses is the one its layout last gave it (kept in atomics).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/core/task_queue.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/render.h"
#include "platform/sw/sw.h"

namespace ui {

class VideoBoxBD : public Box, public VideoDisplayWinBase {
 public:
  VideoBoxBD();
  ~VideoBoxBD() override;

  std::wstring GetType() const override { return L"VideoBoxBD"; }
  // Where the picture lies in the box's rectangle (window coordinates);
  // the rest of the box shows its background. Without it (a card) the
  // picture fills the box. Set on the UI thread before the box is laid
  // out; conversions then make pictures of that area's size.
  using PictureArea = std::function<UiRect(const UiRect&)>;
  void setPictureArea(PictureArea area) { m_pictureArea = std::move(area); }
  void SetPos(UiRect rc) override;
  // The kit's own painting, the bitmap in the picture area (1:1 when the
  // area still has the size it was made for, else stretched smoothly),
  // then the children.
  void Paint(IRenderContext* ctx, const UiRect& rcPaint) override;

  // The phone's screen mode for the following conversions: 1 portrait (the
  // default), 0 landscape. No repaint.
  void setOrientation(int orientation) { m_orientation.store(orientation); }
  int getOrientation() const { return m_orientation.load(); }

  // ---- the SDK's display ----
  void onScreenRotation(int rotation) override;
  void onFrameReady() override;
  virtual void pullFrame();

  // The clock of the 950 ms throttle (microseconds); tests step it.
  using Clock = std::function<int64_t()>;
  void setClock(Clock clock) { m_clock = std::move(clock); }

  // What Paint shows (for tests): the bitmap's size and a pixel as 0xRRGGBB
  // (-1 outside it or before the first picture).
  UiSize bitmapSize();
  int64_t bitmapPixel(int x, int y);

 protected:
  struct BitmapBuf {
    int paintWidth = 0, paintHeight = 0;          // the box's size when made
    int capacityWidth = 0, capacityHeight = 0;  // what `pixels` is allocated for
    std::vector<uint8_t> pixels;                // the conversion's output
    std::vector<uint8_t> bitmap;                // what Paint draws, top-down
    int bitmapWidth = 0, bitmapHeight = 0;
  };
  // Grows the capacity for a w x h conversion.
  using CapacityRule = std::function<void(BitmapBuf&, int w, int h)>;
  // The conversion itself, under `lock`, into `buf`.
  void convert(BitmapBuf& buf, std::mutex& lock, int orientation, const CapacityRule& grow);
  void paintBitmap(IRenderContext* ctx, BitmapBuf& buf, std::mutex& lock);
  // Sets the phone's controller to the rotation when the data id names one.
  void rotateController(int rotation);

  // The picture area's size, for the converting thread.
  std::atomic<int> m_boxWidth{0}, m_boxHeight{0};
  PictureArea m_pictureArea;  // UI thread
  UiRect m_area;              // UI thread: where the bitmap is painted

 private:
  std::shared_ptr<BitmapBuf> m_bitmapBuf;
  std::mutex m_lock;
  std::atomic<int> m_orientation{1};
  std::atomic<int64_t> m_lastPullTime{0};
  std::atomic<bool> m_pulled{false};  // the first picture converts at once
  Clock m_clock;
};

class VideoBoxBDEx : public VideoBoxBD {
 public:
  VideoBoxBDEx();
  ~VideoBoxBDEx() override;

  std::wstring GetType() const override { return L"VideoBoxBDEx"; }
  void Paint(IRenderContext* ctx, const UiRect& rcPaint) override;
  void setDisplayFlag(int orientation) { m_orientation.store(orientation); }

  void onScreenRotation(int rotation) override;
  void onFrameReady() override;
  void pullFrame() override;

  // For tests: the bitmap as Paint shows it.
  UiSize exBitmapSize();
  int64_t exBitmapPixel(int x, int y);
  int exCapacityWidth();
  int exCapacityHeight();

 private:
  void convertFrame();

  std::shared_ptr<BitmapBuf> m_bitmapBuf;
  std::mutex m_lock;
  std::atomic<int> m_orientation{1};
  int m_screenWidth = 0, m_screenHeight = 0;  // read once, on the UI thread
  // A conversion is waiting on the worker: pictures meanwhile only make it
  // take the newest, they queue no task of their own.
  std::atomic<bool> m_convertPending{false};
  // Paint told the log it had no picture, and has had none since (UI thread).
  bool m_toldEmpty = false;
  std::unique_ptr<TaskQueue> m_taskQueue;
};

}  // namespace ui
