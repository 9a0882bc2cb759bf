// The video box of a supplier-"5" card (and of that phone window's
// "video_view"): a kit box that is also a VideoRenderSink. The controller
// hands it decoded pictures; the box turns each one to the phone's screen
// mode at its own size and shows the newest one at the next painting pass.
//
// The box asks for pictures at its own size (wantedSize), so that the
// decoder converts and scales them in one pass; a picture of that size is
// only copied (or turned) into one of the box's buffers, any other size is
// scaled here first. A picture that arrives while the one before has not
// been painted yet takes its place: painting never falls behind the
// stream, it shows fewer pictures instead.
//
// Threads: onFrame runs on the controller's frame thread. Scaling and turning
// happen there, into a buffer of a picture shown before (kept for that, so a
// steady stream allocates nothing); only taking that buffer and handing over
// the result take the box's lock. The size onFrame uses is the one the layout
// last gave the box (SetPos on the UI thread), kept in atomics so the frame
// thread never reads the kit's rectangle. setOrientation may be called from
// any thread; a conversion already running uses the value it read. Paint
// hands the painter the picture as it lies; the box itself copies nothing
// on the UI thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/session/video_frame.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/render.h"

namespace ui {

class VideoBoxNew : public Box, public VideoRenderSink {
 public:
  VideoBoxNew();
  ~VideoBoxNew() override;

  std::wstring GetType() const override { return L"VideoBoxNew"; }
  // Where the picture lies in the box's rectangle (window coordinates);
  // the rest of the box shows its background. Without it (a card) the
  // picture fills the box. Set on the UI thread before the box is laid
  // out; pictures are then made and painted at that area's size.
  using PictureArea = std::function<UiRect(const UiRect&)>;
  void setPictureArea(PictureArea area) { m_pictureArea = std::move(area); }
  void SetPos(UiRect rc) override;
  // The kit's own painting, then the newest picture in the picture area
  // (1:1 when it has the area's size, else stretched smoothly), then the
  // children over it. The
  // first paint of a pass takes the picture that arrived since the last
  // pass; the pass's other dirty rectangles show that same one. Once a
  // picture is shown the child "box_default" (the card's placeholder) fades
  // out.
  void Paint(IRenderContext* ctx, const UiRect& rcPaint) override;

  // The phone's screen mode for the following pictures: 1 portrait, 0
  // landscape (0 until set). No repaint is asked for.
  void setOrientation(int orientation) { m_orientation.store(orientation); }
  int getOrientation() const { return m_orientation.load(); }

  // ---- VideoRenderSink ----
  void onFrame(const std::shared_ptr<VideoFrame>& frame) override;
  // The box reads a picture only while converting it inside onFrame.
  bool keepsFrames() const override { return false; }
  // The picture area's size in the picture's shape (the shorter side
  // across a portrait picture, along a landscape one); 0 x 0 before the
  // layout has sized the box.
  void wantedSize(int frameWidth, int frameHeight, int* width, int* height) const override;

  // The newest picture as the box shows it, converted, shown or still
  // waiting (empty before the first one).
  std::shared_ptr<VideoFrame> currentFrame();

 private:
  std::atomic<int> m_orientation{0};
  // The picture area's size, for the frame thread.
  std::atomic<int> m_width{0};
  std::atomic<int> m_height{0};
  PictureArea m_pictureArea;  // UI thread
  UiRect m_area;              // UI thread: where Paint puts the picture
  // Asks for a repaint; from a frame thread it reaches the UI thread
  // together with the other boxes' requests of the same few milliseconds.
  void askRepaint();
  // Keeps a shown or dropped picture's buffer for a later conversion.
  void recycle(std::shared_ptr<VideoFrame> frame);

  std::mutex m_lock;
  std::shared_ptr<VideoFrame> m_frame;                  // shown by the last pass
  std::shared_ptr<VideoFrame> m_next;                   // arrived since, not painted yet
  std::vector<std::shared_ptr<VideoFrame>> m_spares;    // conversions write into these
  uint64_t m_pass = 0;                                  // the last pass painted
};

// Paints a top-down BGRA picture into the box's rectangle: 1:1 when the
// picture has the rectangle's size, else stretched with smooth scaling.
void drawPicture(IRenderContext* ctx, const UiRect& pos, const uint8_t* bgra, int width, int height, int stride);

}  // namespace ui
