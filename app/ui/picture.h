// Pictures decoded for the program's own image controls: 32-bit BGRx rows,
// top-down, ready for IRenderContext::DrawBitmap.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ui {

struct BgrxPicture {
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes a row
  std::vector<uint8_t> pixels;
};

// Decodes a PNG, JPEG or any picture the image loaders know; null when the
// file cannot be read or decoded. Any thread.
std::shared_ptr<BgrxPicture> DecodePicture(const std::wstring& path);

// The picture turned a quarter: counter-clockwise (the right edge comes to
// the top) or clockwise.
std::shared_ptr<BgrxPicture> TurnQuarter(const BgrxPicture& picture, bool counterClockwise);

}  // namespace ui
