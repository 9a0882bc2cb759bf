/*
 * Turns painting calls into lines of text for comparison, and reads the pixel size of a picture
 * from its header without decoding it. Translate writes no line: it moves the origin kept in dx_
 * and dy_, which Rect adds to the rectangles written after it. Contexts take their pass numbers
 * from one counter shared by the whole process.
 */
#include "platform/kit/ui/render.h"

#include <atomic>
#include <cstdio>
#include <fstream>

namespace ui {

uint64_t IRenderContext::NextPassId() {
  // Contexts may be made on several threads, so the counter is atomic; relaxed order is enough
  // because the number only has to be unique.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {
std::string Hex(uint32_t argb) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "#%08X", argb);
  return buf;
}
}  // namespace

// With the origin moved to 10,20 the rectangle 0,0,5,5 is written as "10,20,15,25".
std::string RecordingRenderContext::Rect(const UiRect& rc) const {
  return std::to_string(rc.left + dx_) + "," + std::to_string(rc.top + dy_) + "," + std::to_string(rc.right + dx_) +
         "," + std::to_string(rc.bottom + dy_);
}

void RecordingRenderContext::FillRect(const UiRect& rc, uint32_t argb) {
  ops.push_back("fill " + Rect(rc) + " " + Hex(argb));
}
void RecordingRenderContext::DrawRect(const UiRect& rc, uint32_t argb, int width) {
  ops.push_back("rect " + Rect(rc) + " " + Hex(argb) + " " + std::to_string(width));
}
void RecordingRenderContext::DrawImage(const std::wstring& image, const UiRect& dest) {
  ops.push_back("image " + Rect(dest) + " " + WideToUtf8(image));
}
void RecordingRenderContext::DrawText(const std::wstring& text, const UiRect& rc, uint32_t argb, int fontSize,
                                      unsigned style) {
  ops.push_back("text " + Rect(rc) + " " + Hex(argb) + " " + std::to_string(fontSize) + " " + std::to_string(style) +
                " '" + WideToUtf8(text) + "'");
}
void RecordingRenderContext::DrawBitmap(const uint8_t*, int width, int height, int, const UiRect& dest,
                                        bool halftone) {
  ops.push_back("bitmap " + std::to_string(width) + "x" + std::to_string(height) + " " + Rect(dest) +
                (halftone ? " halftone" : ""));
}
void RecordingRenderContext::PushClip(const UiRect& rc) { ops.push_back("clip " + Rect(rc)); }
void RecordingRenderContext::PopClip() { ops.push_back("unclip"); }
void RecordingRenderContext::PushRoundClip(const UiRect& rc, int cx, int cy) {
  ops.push_back("roundclip " + Rect(rc) + " " + std::to_string(cx) + "," + std::to_string(cy));
}
void RecordingRenderContext::DrawRoundRect(const UiRect& rc, int cx, int cy, uint32_t argb, int width) {
  ops.push_back("roundrect " + Rect(rc) + " " + std::to_string(cx) + "," + std::to_string(cy) + " " + Hex(argb) + " " +
                std::to_string(width));
}
// Moves add up, so a caller undoes Translate(5, 0) with Translate(-5, 0).
void RecordingRenderContext::Translate(int dx, int dy) {
  dx_ += dx;
  dy_ += dy;
}

// Writes size only when it returns true.
bool GetImageSize(const std::wstring& path, UiSize* size) {
  std::wstring p = path;
  for (auto& c : p) {
    if (c == L'\\') c = L'/';
  }
  std::ifstream in(WideToUtf8(p), std::ios::binary);
  if (!in) return false;
  unsigned char head[24] = {};
  in.read(reinterpret_cast<char*>(head), sizeof(head));
  // A PNG starts with its signature and the IHDR chunk, whose width and height are big-endian at
  // bytes 16 and 20.
  if (in.gcount() == 24 && head[0] == 0x89 && head[1] == 'P' && head[2] == 'N' && head[3] == 'G' && head[12] == 'I' &&
      head[13] == 'H' && head[14] == 'D' && head[15] == 'R') {
    auto be32 = [&](int o) {
      return static_cast<int>((head[o] << 24) | (head[o + 1] << 16) | (head[o + 2] << 8) | head[o + 3]);
    };
    *size = UiSize{be32(16), be32(20)};
    return true;
  }
  if (in.gcount() >= 4 && head[0] == 0xFF && head[1] == 0xD8) {
    // Walk the JPEG segments up to a start-of-frame marker.
    in.clear();
    in.seekg(2);
    for (int guard = 0; guard < 1000; ++guard) {
      unsigned char m[4];
      if (!in.read(reinterpret_cast<char*>(m), 4) || m[0] != 0xFF) return false;
      int len = (m[2] << 8) | m[3];
      unsigned char marker = m[1];
      // C4, C8 and CC lie in the same range but do not start a frame.
      bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
      if (sof) {
        // The sample precision comes first, then height before width: 08 01 E0 02 80 means 640 by
        // 480.
        unsigned char f[5];
        if (!in.read(reinterpret_cast<char*>(f), 5)) return false;
        *size = UiSize{(f[3] << 8) | f[4], (f[1] << 8) | f[2]};
        return true;
      }
      // The length counts its own two bytes, so 16 skips 14 more, and a value below 2 would seek
      // backwards.
      if (len < 2) return false;
      in.seekg(len - 2, std::ios::cur);
    }
  }
  return false;
}

}  // namespace ui
