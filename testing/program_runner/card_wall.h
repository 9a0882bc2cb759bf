// Where the main window's card list puts its big portrait cards, for
// end-to-end tests and benchmarks that read the cards' pictures: the
// columns share the list's width (the skin's "tabbox_result"), each card in
// the middle of its cell, rows a margin apart; a card's picture fills it
// inside its 1-pixel border, above the 48 pixels of name and remaining
// time.
#pragma once

#include <algorithm>
#include <vector>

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

}  // namespace vxtest
