// The painting seam over Cairo and Pango: colours, outlines, images loaded
// with gdk-pixbuf (skin paths resolve below the theme folder), plain text
// (never markup) in the host's font with the kit's alignment flags, and
// 32-bit pictures.
#pragma once

#include <string>
#include <vector>

#include "platform/kit/ui/render.h"

typedef struct _cairo cairo_t;

namespace ui {

// Called on the painting thread (the default main context's) when a large
// picture that a paint had to go without is ready: `area`, in the target's
// device coordinates, is to be painted again.
using PictureReady = void (*)(const void* owner, const UiRect& area);

class CairoRenderContext : public IRenderContext {
 public:
  // With `ready`, a large picture (a downloaded one) not yet decoded at the
  // size drawn is decoded on a thread of its own and left out of this paint
  // (another size of it is drawn meanwhile, if one is kept); `ready` is told
  // with `owner` where it lands. Without, it is decoded here, before the
  // call returns.
  explicit CairoRenderContext(cairo_t* cr, const void* owner = nullptr, PictureReady ready = nullptr);
  ~CairoRenderContext() override;

  void FillRect(const UiRect& rc, uint32_t argb) override;
  void DrawRect(const UiRect& rc, uint32_t argb, int width) override;
  void DrawImage(const std::wstring& image, const UiRect& dest) override;
  void DrawText(const std::wstring& text, const UiRect& rc, uint32_t argb, int fontSize, unsigned style) override;
  void DrawBitmap(const uint8_t* bgra, int width, int height, int stride, const UiRect& dest,
                  bool halftone) override;
  void PushClip(const UiRect& rc) override;
  void PopClip() override;
  void PushRoundClip(const UiRect& rc, int cx, int cy) override;
  void DrawRoundRect(const UiRect& rc, int cx, int cy, uint32_t argb, int width) override;
  void Translate(int dx, int dy) override;
  void SetFont(const FontInfo* font) override;

 private:
  cairo_t* cr_;
  const void* owner_;
  PictureReady ready_;
  int depth_ = 0;
  std::string family_;  // empty: the host's font
  bool bold_ = false;
  bool italic_ = false;
  bool underline_ = false;
};

// The Pango family list for a skin font name: the host's family for the
// platform's generic and absent names ("system", "宋体", "微软雅黑", ...),
// else the name with the host's family as fallback.
std::string FontFamilyFor(const std::wstring& skinName);

// The font family the host draws with (a CJK-capable sans by default).
void SetHostFontFamily(const std::string& family);
std::string GetHostFontFamily();

// Real text metrics for the kit's layout (installed by the host).
UiSize PangoMeasureText(const std::wstring& text, int font, bool multiLine, int width);

// How many characters of the text have no glyph in the host's font (0 when
// every character can be shown).
int CountMissingGlyphs(const std::wstring& text, int font);

// Forgets the loaded images (they are reloaded when their file changes
// anyway).
void ClearImageCache();

}  // namespace ui
