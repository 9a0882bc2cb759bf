// Where the main window's card list puts its big portrait cards, for
// end-to-end tests and benchmarks that read the cards' pictures: the
// columns share the list's width (the skin's "tabbox_result"), each card in
// the middle of its cell, rows a margin apart; a card's picture fills it
// inside its 1-pixel border, above the 48 pixels of name and remaining
// time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/skin_points.h"

namespace vxtest {

struct PixelRegion {
  int left = 0, top = 0, width = 0, height = 0;
};

inline constexpr int kBigCardWidth = 180;
inline constexpr int kBigCardHeight = 368;
inline constexpr int kCardMargin = 10;
inline constexpr int kCardPictureWidth = kBigCardWidth - 2;
inline constexpr int kCardPictureHeight = kBigCardHeight - 2 - 48;

// The picture areas of a row of cards (0 the first), in window
// coordinates, one per column.
inline std::vector<PixelRegion> CardRowPictures(const SkinRect& list, int row) {
  const int width = list.right - list.left;
  const int columns = std::max(1, (width - kBigCardWidth) / (kBigCardWidth + kCardMargin) + 1);
  const int total = width - kCardMargin * (columns - 1);
  const int top = list.top + 1 + row * (kBigCardHeight + kCardMargin);
  std::vector<PixelRegion> out;
  int x = list.left;
  for (int column = 0; column < columns; ++column) {
    const int cell = total / columns + (column < total % columns ? 1 : 0);
    out.push_back(PixelRegion{x + (cell - kBigCardWidth) / 2 + 1, top, kCardPictureWidth, kCardPictureHeight});
    x += cell + kCardMargin;
  }
  return out;
}

// A card's tick box: in the 30-pixel row at the card's foot (inside its
// 1-pixel padding), 8 in from the left, its 16-pixel image 8 below the
// row's top. Ticked, the image is a blue box with a blue tick; unticked, a
// grey box.
struct CardTickBox {
  int left = 0, top = 0;
};
inline CardTickBox CardTickBoxOf(const PixelRegion& picture) {
  const int cardTop = picture.top - 1;
  return CardTickBox{picture.left + 8, cardTop + kBigCardHeight - 1 - 30 + 8};
}

inline bool CardTicked(ProgramRunner& run, unsigned long main, const PixelRegion& picture) {
  const CardTickBox box = CardTickBoxOf(picture);
  int blue = 0;
  for (uint32_t p : run.Pixels(main, box.left, box.top, 16, 16)) {
    const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    if (b > r + 60 && b > g + 30) ++blue;
  }
  return blue >= 16;
}

// Ticks a card's box; a click the card list drops while it refreshes (each
// tick refreshes it) is made again, as a person would.
inline bool TickCard(ProgramRunner& run, unsigned long main, const PixelRegion& picture) {
  const CardTickBox box = CardTickBoxOf(picture);
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (CardTicked(run, main, picture)) return true;
    if (!run.Click(main, box.left + 8, box.top + 8)) return false;
    if (WaitUntil([&] { return CardTicked(run, main, picture); }, std::chrono::seconds(5))) return true;
  }
  return false;
}

}  // namespace vxtest
