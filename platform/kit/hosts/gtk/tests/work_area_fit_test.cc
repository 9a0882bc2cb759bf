#include "platform/kit/hosts/gtk/work_area_fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using ui::UiRect;
using ui::gtk_geometry::KeepOnWorkArea;

// A work area 1000 x 770 below a 30-pixel bar.
const UiRect kWorkArea{0, 30, 1000, 800};

// The shapes of the cases: a picture twice as high as wide (portrait) or
// twice as wide as high (landscape), a 40-pixel strip on its right and 80
// pixels of bars above and below it; or none (the window takes any size).
enum class Shape { kPortrait, kLandscape, kNone };

// What such a window makes of a rectangle dragged at `edge`: the right edge
// sets the picture's width and the height follows; the bottom edge sets its
// height and the width follows (truncated). `leastHeight` is the window's
// least height (0: none).
UiRect Shaped(Shape shape, const UiRect& rc, WPARAM edge, int leastHeight) {
  UiRect r = rc;
  if (shape == Shape::kPortrait) {
    if (edge == WMSZ_RIGHT)
      r.bottom = r.top + 2 * (r.GetWidth() - 40) + 80;
    else
      r.right = r.left + (r.GetHeight() - 80) / 2 + 40;
  } else if (shape == Shape::kLandscape) {
    if (edge == WMSZ_RIGHT)
      r.bottom = r.top + (r.GetWidth() - 40) / 2 + 80;
    else
      r.right = r.left + 2 * (r.GetHeight() - 80) + 40;
  }
  r.bottom = r.top + std::max(r.GetHeight(), leastHeight);
  return r;
}

std::string Text(const UiRect& r) {
  std::string text = "(";
  text += std::to_string(r.left) + ", " + std::to_string(r.top) + ", " + std::to_string(r.right) + ", " +
          std::to_string(r.bottom) + ")";
  return text;
}

// The desktop sized the window to `given` at `edge`; the window answered
// with its shape there. Worked out by hand from the shapes above.
TEST(KeepOnWorkArea, TheShapeAWindowGrewIntoStaysOnTheWorkArea) {
  struct Case {
    const char* what;
    Shape shape;
    UiRect given;
    WPARAM edge;
    int leastHeight;
    UiRect expected;
    std::vector<WPARAM> askedAgain;
  } cases[] = {
      // 300 wide: a 260 x 520 picture, 600 high; room enough below.
      {"fits", Shape::kPortrait, {100, 100, 400, 500}, WMSZ_RIGHT, 0, {100, 100, 400, 700}, {}},
      // The same 600 at 300 would end at 900: moved up by 100.
      {"off the bottom", Shape::kPortrait, {100, 300, 400, 700}, WMSZ_RIGHT, 0, {100, 200, 400, 800}, {}},
      // 500 high: a 210 x 420 picture, 250 wide; at 800 it would end at
      // 1050: moved left by 50.
      {"off the right", Shape::kPortrait, {800, 100, 1000, 600}, WMSZ_BOTTOM, 0, {750, 100, 1000, 600}, {}},
      // 500 wide makes it 1000 high; at the work area's 770 the picture is
      // 345 x 690 and the window 385 wide; then moved up by 70.
      {"higher than the work area", Shape::kPortrait, {100, 100, 600, 400}, WMSZ_RIGHT, 0, {100, 30, 485, 800},
       {WMSZ_BOTTOM}},
      // 600 high makes it 1080 wide; at the work area's 1000 the picture is
      // 960 x 480 and the window 560 high; then moved left by 100.
      {"wider than the work area", Shape::kLandscape, {100, 100, 300, 700}, WMSZ_BOTTOM, 0, {0, 100, 1000, 660},
       {WMSZ_RIGHT}},
      // The user put the window 100 past the work area's bottom: it may
      // reach as far, not further (up by 300).
      {"put partly off the screen", Shape::kPortrait, {100, 600, 400, 900}, WMSZ_RIGHT, 0, {100, 300, 400, 900},
       {}},
      // A window that keeps no shape stays where the desktop put it.
      {"no shape", Shape::kNone, {700, 600, 1200, 900}, WMSZ_RIGHT, 0, {700, 600, 1200, 900}, {}},
      // Its least height (900) keeps it higher than the work area after the
      // 770 asked: 385 x 900, its top at the work area's.
      {"kept higher by its least size", Shape::kPortrait, {100, 100, 600, 400}, WMSZ_RIGHT, 900, {100, 30, 485, 930},
       {WMSZ_BOTTOM}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<WPARAM> asked;
    const auto shapeOf = [&](const UiRect& proposed, WPARAM edge) {
      asked.push_back(edge);
      return Shaped(c.shape, proposed, edge, c.leastHeight);
    };
    const UiRect shaped = Shaped(c.shape, c.given, c.edge, c.leastHeight);
    const UiRect kept = KeepOnWorkArea(c.given, shaped, kWorkArea, shapeOf);
    EXPECT_EQ(kept, c.expected) << Text(kept);
    EXPECT_EQ(asked, c.askedAgain);
  }
}

// A size asked again where the desktop now holds the window, on a
// 1920 x 1080 screen without a bar.
TEST(KeepOnWorkArea, ASizeAskedAgainIsAskedWhereItStaysOnTheWorkArea) {
  using ui::gtk_geometry::MoveOntoWorkArea;
  const UiRect screen{0, 0, 1920, 1080};
  struct Case {
    const char* what;
    UiRect asked, given, expected;
  } cases[] = {
      // 604 x 1080 where the desktop floated a 560 x 648 window (216 from
      // the top): at the top instead.
      {"floated", {779, 216, 1383, 1296}, {779, 216, 1339, 864}, {779, 0, 1383, 1080}},
      // Its tile's place keeps it on the screen: asked there.
      {"in a tile", {960, 0, 1564, 1080}, {960, 0, 1920, 1080}, {960, 0, 1564, 1080}},
      // 1200 wide at the right-hand tile would pass the right edge by 240.
      {"wider than its tile", {960, 0, 2160, 1080}, {960, 0, 1920, 1080}, {720, 0, 1920, 1080}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const UiRect asked = MoveOntoWorkArea(c.asked, c.given, screen);
    EXPECT_EQ(asked, c.expected) << Text(asked);
  }
}

}  // namespace
