// The painting seam: controls paint themselves through IRenderContext. A
// GTK host implements it over Cairo and Pango; RecordingRenderContext writes
// one line per call, which is what headless tests look at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kit/ui/base_types.h"

namespace ui {

struct FontInfo;

class IRenderContext {
 public:
  virtual ~IRenderContext() = default;
  virtual void FillRect(const UiRect& rc, uint32_t argb) = 0;
  // An outline of `width` pixels inside rc.
  virtual void DrawRect(const UiRect& rc, uint32_t argb, int width) = 0;
  // An image given as a skin path or an image attribute list, into dest.
  virtual void DrawImage(const std::wstring& image, const UiRect& dest) = 0;
  // Plain text: a host never reads it as markup (service texts go here).
  virtual void DrawText(const std::wstring& text, const UiRect& rc, uint32_t argb, int fontSize, unsigned style) = 0;
  // The skin font of the control being painted (family, weight, slant,
  // underline; DrawText still gives the size), set before each control
  // paints; null for the default. Hosts that draw real fonts use it.
  virtual void SetFont(const FontInfo* font) { (void)font; }
  // A 32-bit BGRx picture (rows of stride bytes, top-down) stretched into
  // dest; halftone asks for smooth scaling.
  virtual void DrawBitmap(const uint8_t* bgra, int width, int height, int stride, const UiRect& dest,
                          bool halftone) = 0;
  // Clipping and origin, nested.
  virtual void PushClip(const UiRect& rc) = 0;
  virtual void PopClip() = 0;
  // Rounded rectangles: each corner is a quarter of an ellipse cx wide and
  // cy high (at most the rectangle's size). A clip pushed here is popped
  // with PopClip. Hosts that cannot draw curves use the square forms.
  virtual void PushRoundClip(const UiRect& rc, int cx, int cy) {
    (void)cx;
    (void)cy;
    PushClip(rc);
  }
  virtual void DrawRoundRect(const UiRect& rc, int cx, int cy, uint32_t argb, int width) {
    (void)cx;
    (void)cy;
    DrawRect(rc, argb, width);
  }
  // Moves the origin by (dx, dy) for what follows until moved back.
  virtual void Translate(int dx, int dy) = 0;

  // A context serves one painting pass (hosts make one per pass): a control
  // painted in several pieces within one pass reads the same number each
  // time, and another pass reads another.
  uint64_t GetPassId() const { return pass_id_; }

 private:
  static uint64_t NextPassId();
  uint64_t pass_id_ = NextPassId();
};

// Records calls as text lines ("fill 0,0,10,10 #FF00FF00", "text 'OK' ...").
class RecordingRenderContext : public IRenderContext {
 public:
  void FillRect(const UiRect& rc, uint32_t argb) override;
  void DrawRect(const UiRect& rc, uint32_t argb, int width) override;
  void DrawImage(const std::wstring& image, const UiRect& dest) override;
  void DrawText(const std::wstring& text, const UiRect& rc, uint32_t argb, int fontSize, unsigned style) override;
  void DrawBitmap(const uint8_t* bgra, int width, int height, int stride, const UiRect& dest, bool halftone) override;
  void PushClip(const UiRect& rc) override;
  void PopClip() override;
  void PushRoundClip(const UiRect& rc, int cx, int cy) override;
  void DrawRoundRect(const UiRect& rc, int cx, int cy, uint32_t argb, int width) override;
  void Translate(int dx, int dy) override;

  // Rectangles are written in window coordinates (the origin applied).
  std::vector<std::string> ops;

 private:
  std::string Rect(const UiRect& rc) const;
  int dx_ = 0;
  int dy_ = 0;
};

// The pixel size of a PNG or JPEG file; false when it is neither or
// cannot be read.
bool GetImageSize(const std::wstring& path, UiSize* size);

}  // namespace ui
