#include "app/ui/menu_box.h"

#include <gtest/gtest.h>

namespace {

TEST(MenuBoxFit, FlipsAndClampsOnTheMonitor) {
  const ui::UiRect monitor(0, 0, 1920, 1080);
  const ui::UiRect second(1920, 0, 3840, 1080);
  struct Case {
    ui::UiPoint anchor;
    int align;
    ui::UiRect on;
    ui::UiRect want;
    int anchorY;  // the anchor's y afterwards
  } cases[] = {
      {{100, 100}, 0, monitor, {100, 100, 400, 300}, 100},        // fits below
      {{100, 950}, 0, monitor, {100, 750, 400, 950}, 750},        // 950 + 200 > 1080: above
      {{100, 880}, 0, monitor, {100, 880, 400, 1080}, 880},       // ends on the bottom edge: stays
      {{1800, 100}, 0, monitor, {1620, 100, 1920, 300}, 100},     // right edge met
      {{-50, 100}, 0, monitor, {0, 100, 300, 300}, 100},          // left of the monitor
      {{100, -30}, 0, monitor, {100, 0, 400, 200}, -30},          // top raised, anchor kept
      {{100, 500}, 1, monitor, {100, 300, 400, 500}, 300},        // room above
      {{100, 200}, 1, monitor, {100, 0, 400, 200}, 0},            // exactly room above
      {{100, 150}, 1, monitor, {100, 150, 400, 350}, 150},        // no room above: below
      {{3700, 1000}, 0, second, {3540, 800, 3840, 1000}, 800},    // second monitor
      {{1900, 100}, 0, second, {1920, 100, 2220, 300}, 100},      // left of the second monitor
  };
  for (const Case& c : cases) {
    ui::UiPoint anchor = c.anchor;
    ui::UiRect got = ui::MenuBox::fitToMonitor(anchor, c.align, 300, 200, c.on);
    EXPECT_EQ(got.left, c.want.left) << c.anchor.x << "," << c.anchor.y;
    EXPECT_EQ(got.top, c.want.top) << c.anchor.x << "," << c.anchor.y;
    EXPECT_EQ(got.right, c.want.right) << c.anchor.x << "," << c.anchor.y;
    EXPECT_EQ(got.bottom, c.want.bottom) << c.anchor.x << "," << c.anchor.y;
    EXPECT_EQ(anchor.y, c.anchorY) << c.anchor.x << "," << c.anchor.y;
  }
}

}  // namespace
