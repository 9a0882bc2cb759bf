#include "platform/kit/hosts/gtk/cairo_render.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <pango/pangocairo.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/kit/ui/global.h"

namespace ui {
namespace {

std::mutex& FontMutex() {
  static std::mutex m;
  return m;
}
std::string& FontFamily() {
  static std::string family = "Noto Sans CJK SC, Noto Sans, DejaVu Sans, Sans";
  return family;
}

void SetSource(cairo_t* cr, uint32_t argb) {
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                        ((argb >> 24) & 0xFF) / 255.0);
}

PangoFontDescription* MakeFont(int size, const std::string& family = std::string(), bool bold = false,
                               bool italic = false) {
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, family.empty() ? GetHostFontFamily().c_str() : family.c_str());
  pango_font_description_set_absolute_size(desc, (size > 0 ? size : 12) * PANGO_SCALE);
  if (bold) pango_font_description_set_weight(desc, PANGO_WEIGHT_BOLD);
  if (italic) pango_font_description_set_style(desc, PANGO_STYLE_ITALIC);
  return desc;
}

// A layout for measuring outside a paint (its own small context).
PangoLayout* MeasureLayout() {
  static PangoContext* context = [] {
    PangoFontMap* map = pango_cairo_font_map_get_default();
    PangoContext* c = pango_font_map_create_context(map);
    pango_cairo_context_set_resolution(c, 96.0);
    return c;
  }();
  return pango_layout_new(context);
}

void SetupLayout(PangoLayout* layout, const std::wstring& text, int font, bool multiLine, int width) {
  std::string utf8 = WideToUtf8(text);
  PangoFontDescription* desc = MakeFont(font);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  pango_layout_set_single_paragraph_mode(layout, !multiLine);
  if (multiLine && width > 0) {
    pango_layout_set_width(layout, width * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  } else {
    pango_layout_set_width(layout, -1);
  }
  pango_layout_set_text(layout, utf8.c_str(), static_cast<int>(utf8.size()));
}

struct CachedImage {
  GdkPixbuf* pixbuf = nullptr;
  int64_t mtime = 0;
  int64_t size = 0;
};

std::mutex& ImageMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, CachedImage>& Images() {
  static auto* images = new std::map<std::string, CachedImage>();
  return *images;
}

// The picture of an image file, loaded once and again when the file
// changes; null when it cannot be read. The caller owns the reference.
GdkPixbuf* LoadImage(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return nullptr;
  std::lock_guard<std::mutex> lock(ImageMutex());
  auto& images = Images();
  auto it = images.find(path);
  if (it != images.end() && it->second.mtime == st.st_mtime && it->second.size == st.st_size) {
    return it->second.pixbuf ? GDK_PIXBUF(g_object_ref(it->second.pixbuf)) : nullptr;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  if (it != images.end() && it->second.pixbuf) g_object_unref(it->second.pixbuf);
  if (images.size() > 512) {
    for (auto& [p, img] : images) {
      if (img.pixbuf) g_object_unref(img.pixbuf);
    }
    images.clear();
  }
  images[path] = CachedImage{pixbuf, static_cast<int64_t>(st.st_mtime), static_cast<int64_t>(st.st_size)};
  return pixbuf ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr;
}

}  // namespace

std::string FontFamilyFor(const std::wstring& skinName) {
  // Names of the original platform's fonts, which are not installed here.
  static const wchar_t* const kGeneric[] = {L"system", L"宋体", L"微软雅黑", L"新宋体", L"黑体",
                                            L"Microsoft YaHei", L"SimSun", L"SimHei", L"Segoe UI", L"Tahoma"};
  if (skinName.empty()) return std::string();
  for (const wchar_t* g : kGeneric) {
    if (skinName == g) return std::string();
  }
  return WideToUtf8(skinName) + ", " + GetHostFontFamily();
}

void SetHostFontFamily(const std::string& family) {
  std::lock_guard<std::mutex> lock(FontMutex());
  FontFamily() = family;
}

std::string GetHostFontFamily() {
  std::lock_guard<std::mutex> lock(FontMutex());
  return FontFamily();
}

UiSize PangoMeasureText(const std::wstring& text, int font, bool multiLine, int width) {
  PangoLayout* layout = MeasureLayout();
  // An empty text is one line high and nothing wide.
  SetupLayout(layout, text.empty() ? std::wstring(L" ") : text, font, multiLine, width);
  int w = 0;
  int h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  g_object_unref(layout);
  if (text.empty()) w = 0;
  return UiSize{w, h};
}

int CountMissingGlyphs(const std::wstring& text, int font) {
  PangoLayout* layout = MeasureLayout();
  SetupLayout(layout, text, font, true, 0);
  int n = pango_layout_get_unknown_glyphs_count(layout);
  g_object_unref(layout);
  return n;
}

void ClearImageCache() {
  std::lock_guard<std::mutex> lock(ImageMutex());
  for (auto& [p, img] : Images()) {
    if (img.pixbuf) g_object_unref(img.pixbuf);
  }
  Images().clear();
}

CairoRenderContext::CairoRenderContext(cairo_t* cr) : cr_(cr) { cairo_save(cr_); }

CairoRenderContext::~CairoRenderContext() {
  while (depth_ > 0) PopClip();
  cairo_restore(cr_);
}

namespace {

// A rectangle path whose corners are quarters of an ellipse rx by ry.
void RoundRectPath(cairo_t* cr, double x, double y, double w, double h, double rx, double ry) {
  rx = std::min(rx, w / 2);
  ry = std::min(ry, h / 2);
  if (rx <= 0 || ry <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  auto corner = [cr, rx, ry](double cx, double cy, double from, double to) {
    cairo_save(cr);  // the path is not part of the saved state
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, from, to);
    cairo_restore(cr);
  };
  cairo_new_sub_path(cr);
  corner(x + w - rx, y + ry, -M_PI / 2, 0);
  corner(x + w - rx, y + h - ry, 0, M_PI / 2);
  corner(x + rx, y + h - ry, M_PI / 2, M_PI);
  corner(x + rx, y + ry, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

}  // namespace

void CairoRenderContext::FillRect(const UiRect& rc, uint32_t argb) {
  if (rc.IsRectEmpty()) return;
  SetSource(cr_, argb);
  cairo_rectangle(cr_, rc.left, rc.top, rc.GetWidth(), rc.GetHeight());
  cairo_fill(cr_);
}

void CairoRenderContext::DrawRect(const UiRect& rc, uint32_t argb, int width) {
  if (rc.IsRectEmpty() || width <= 0) return;
  SetSource(cr_, argb);
  cairo_set_line_width(cr_, width);
  double half = width / 2.0;
  cairo_rectangle(cr_, rc.left + half, rc.top + half, rc.GetWidth() - width, rc.GetHeight() - width);
  cairo_stroke(cr_);
}

void CairoRenderContext::DrawImage(const std::wstring& image, const UiRect& dest) {
  if (dest.IsRectEmpty()) return;
  ImageAttribute attr = ImageAttribute::Parse(image);
  if (attr.file.empty()) return;
  std::string path = WideToUtf8(GlobalManager::GetResFullPath(attr.file));
  GdkPixbuf* pixbuf = LoadImage(path);
  if (!pixbuf) return;
  int pw = gdk_pixbuf_get_width(pixbuf);
  int ph = gdk_pixbuf_get_height(pixbuf);
  if (pw > 0 && ph > 0) {
    cairo_save(cr_);
    cairo_rectangle(cr_, dest.left, dest.top, dest.GetWidth(), dest.GetHeight());
    cairo_clip(cr_);
    cairo_translate(cr_, dest.left, dest.top);
    cairo_scale(cr_, static_cast<double>(dest.GetWidth()) / pw, static_cast<double>(dest.GetHeight()) / ph);
    gdk_cairo_set_source_pixbuf(cr_, pixbuf, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_GOOD);
    cairo_paint(cr_);
    cairo_restore(cr_);
  }
  g_object_unref(pixbuf);
}

void CairoRenderContext::DrawText(const std::wstring& text, const UiRect& rc, uint32_t argb, int fontSize,
                                  unsigned style) {
  if (text.empty() || rc.IsRectEmpty()) return;
  PangoLayout* layout = pango_cairo_create_layout(cr_);
  bool single = (style & DT_SINGLELINE) != 0;
  SetupLayout(layout, text, fontSize, !single, rc.GetWidth());
  if (!family_.empty() || bold_ || italic_) {
    PangoFontDescription* desc = MakeFont(fontSize, family_, bold_, italic_);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
  }
  if (underline_) {
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
  }
  bool ellipsis = (style & DT_END_ELLIPSIS) != 0;
  if (!single || ellipsis) {
    // Multi-line text wraps at the width; an ellipsis needs it too.
    pango_layout_set_width(layout, rc.GetWidth() * PANGO_SCALE);
    if (ellipsis) pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    pango_layout_set_alignment(layout, (style & DT_CENTER)  ? PANGO_ALIGN_CENTER
                                       : (style & DT_RIGHT) ? PANGO_ALIGN_RIGHT
                                                            : PANGO_ALIGN_LEFT);
  }
  int w = 0;
  int h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  int x = rc.left;
  if (single && !ellipsis) {
    // One line that never wraps: placed by hand, cut by the clip.
    if (style & DT_CENTER) x = rc.left + (rc.GetWidth() - w) / 2;
    else if (style & DT_RIGHT) x = rc.right - w;
  }
  int y = rc.top;
  if (style & DT_VCENTER) {
    y = rc.top + (rc.GetHeight() - h) / 2;
  } else if (style & DT_BOTTOM) {
    y = rc.bottom - h;
  }
  cairo_save(cr_);
  cairo_rectangle(cr_, rc.left, rc.top, rc.GetWidth(), rc.GetHeight());
  cairo_clip(cr_);
  SetSource(cr_, argb);
  cairo_move_to(cr_, x, y);
  pango_cairo_show_layout(cr_, layout);
  cairo_restore(cr_);
  g_object_unref(layout);
}

void CairoRenderContext::DrawBitmap(const uint8_t* bgra, int width, int height, int stride, const UiRect& dest,
                                    bool halftone) {
  if (!bgra || width <= 0 || height <= 0 || stride < width * 4 || dest.IsRectEmpty()) return;
  int cstride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, width);
  std::vector<uint8_t> copy;
  const uint8_t* data = bgra;
  if (cstride != stride) {
    copy.resize(static_cast<size_t>(cstride) * height);
    for (int y = 0; y < height; ++y) {
      std::memcpy(&copy[static_cast<size_t>(y) * cstride], bgra + static_cast<size_t>(y) * stride,
                  static_cast<size_t>(width) * 4);
    }
    data = copy.data();
  }
  cairo_surface_t* surface = cairo_image_surface_create_for_data(const_cast<uint8_t*>(data), CAIRO_FORMAT_RGB24,
                                                                 width, height, cstride);
  cairo_save(cr_);
  cairo_rectangle(cr_, dest.left, dest.top, dest.GetWidth(), dest.GetHeight());
  cairo_clip(cr_);
  cairo_translate(cr_, dest.left, dest.top);
  cairo_scale(cr_, static_cast<double>(dest.GetWidth()) / width, static_cast<double>(dest.GetHeight()) / height);
  cairo_set_source_surface(cr_, surface, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr_), halftone ? CAIRO_FILTER_GOOD : CAIRO_FILTER_FAST);
  cairo_paint(cr_);
  cairo_restore(cr_);
  cairo_surface_destroy(surface);
}

void CairoRenderContext::PushClip(const UiRect& rc) {
  cairo_save(cr_);
  ++depth_;
  cairo_rectangle(cr_, rc.left, rc.top, rc.GetWidth() > 0 ? rc.GetWidth() : 0, rc.GetHeight() > 0 ? rc.GetHeight() : 0);
  cairo_clip(cr_);
}

void CairoRenderContext::PushRoundClip(const UiRect& rc, int cx, int cy) {
  cairo_save(cr_);
  ++depth_;
  RoundRectPath(cr_, rc.left, rc.top, std::max(rc.GetWidth(), 0), std::max(rc.GetHeight(), 0), cx / 2.0, cy / 2.0);
  cairo_clip(cr_);
}

void CairoRenderContext::DrawRoundRect(const UiRect& rc, int cx, int cy, uint32_t argb, int width) {
  if (rc.IsRectEmpty() || width <= 0) return;
  SetSource(cr_, argb);
  cairo_set_line_width(cr_, width);
  // The stroke's middle runs half a width inside, so that the outline stays
  // inside the rectangle like the square one.
  double half = width / 2.0;
  RoundRectPath(cr_, rc.left + half, rc.top + half, rc.GetWidth() - width, rc.GetHeight() - width,
                std::max(cx / 2.0 - half, 0.0), std::max(cy / 2.0 - half, 0.0));
  cairo_stroke(cr_);
}

void CairoRenderContext::PopClip() {
  if (depth_ == 0) return;
  --depth_;
  cairo_restore(cr_);
}

void CairoRenderContext::Translate(int dx, int dy) { cairo_translate(cr_, dx, dy); }

void CairoRenderContext::SetFont(const FontInfo* font) {
  family_ = font ? FontFamilyFor(font->name) : std::string();
  bold_ = font && font->bold;
  italic_ = font && font->italic;
  underline_ = font && font->underline;
}

}  // namespace ui
