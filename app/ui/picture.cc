/*
 * Loads image files into four-byte pixels in blue, green, red order and turns such pictures by a
 * quarter. Both functions write into a newly allocated picture with tightly packed rows, so the
 * result of a decode can be passed straight to a turn and the source stays unchanged.
 */
#include "app/ui/picture.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "app/core/text_util.h"

namespace ui {

std::shared_ptr<BgrxPicture> DecodePicture(const std::wstring& path) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(wideToUtf8(path).c_str(), &error);
  if (!pixbuf) {
    if (error) g_error_free(error);
    return nullptr;
  }
  int w = gdk_pixbuf_get_width(pixbuf);
  int h = gdk_pixbuf_get_height(pixbuf);
  int channels = gdk_pixbuf_get_n_channels(pixbuf);
  int rowstride = gdk_pixbuf_get_rowstride(pixbuf);
  std::shared_ptr<BgrxPicture> out;
  // The copy below reads one byte per channel in RGB or RGBA order; for other layouts the result
  // stays null, yet the pixbuf is still released.
  if (w > 0 && h > 0 && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 && (channels == 3 || channels == 4)) {
    out = std::make_shared<BgrxPicture>();
    out->width = w;
    out->height = h;
    out->stride = w * 4;
    out->pixels.resize(static_cast<size_t>(out->stride) * h);
    const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < h; ++y) {
      // Source rows may end in padding, so each row start comes from rowstride, not from width
      // times channels.
      const guchar* s = src + static_cast<size_t>(y) * rowstride;
      uint8_t* d = &out->pixels[static_cast<size_t>(y) * out->stride];
      for (int x = 0; x < w; ++x, s += channels, d += 4) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        // Source alpha is dropped, not blended: a transparent pixel keeps its stored colour.
        d[3] = 0xFF;
      }
    }
  }
  g_object_unref(pixbuf);
  return out;
}

std::shared_ptr<BgrxPicture> TurnQuarter(const BgrxPicture& picture, bool counterClockwise) {
  auto out = std::make_shared<BgrxPicture>();
  const int w = picture.width;
  const int h = picture.height;
  out->width = h;
  out->height = w;
  out->stride = h * 4;
  out->pixels.resize(static_cast<size_t>(out->stride) * w);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Counter-clockwise: (x, y) goes to (y, w - 1 - x); clockwise to
      // (h - 1 - y, x).
      int nx = counterClockwise ? y : h - 1 - y;
      // In a 3 x 2 picture, (2, 0) goes to (0, 0) counter-clockwise and to (1, 2) clockwise.
      int ny = counterClockwise ? w - 1 - x : x;
      const uint8_t* s = &picture.pixels[static_cast<size_t>(y) * picture.stride + static_cast<size_t>(x) * 4];
      uint8_t* d = &out->pixels[static_cast<size_t>(ny) * out->stride + static_cast<size_t>(nx) * 4];
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      d[3] = s[3];
    }
  }
  return out;
}

}  // namespace ui
