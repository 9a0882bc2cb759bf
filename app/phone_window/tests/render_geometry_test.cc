// The picture area and quad choice of the renderers, worked out by hand.
#include "app/phone_window/render_geometry.h"

#include <gtest/gtest.h>

namespace {

TEST(RenderGeometry, PictureAreaIsTheLargestOfItsShapeThatFitsCentred) {
  struct Case {
    int64_t w, h;
    int mode;
    int64_t x, y, width, height;
  } cases[] = {
      {1000, 800, 1, 275, 0, 450, 800},    // 800 x 0.5625 = 450, (1000 - 450) / 2
      {1001, 800, 1, 275, 0, 450, 800},    // 275.5 truncated
      {500, 200, 1, 194, 0, 112, 200},     // 200 x 0.5625 = 112.5
      {1920, 1080, 0, 0, 0, 1920, 1080},   // 1080 x 1.7777778 = 1920.00002
      {405, 720, 1, 0, 0, 405, 720},
      // Too wide at the view's height: as wide as the view, black above
      // and below.
      {1000, 800, 0, 0, 119, 1000, 562},   // 1000 / 1.7777778 = 562.49999, (800 - 562) / 2
      {598, 1000, 0, 0, 332, 598, 336},    // a landscape phone in a 640-pixel tile: 336.37
      {598, 1000, 1, 18, 0, 562, 1000},    // the same tile upright: 1000 x 0.5625 = 562.5
      {300, 1000, 1, 0, 233, 300, 533},    // 300 / 0.5625 = 533.3, 233.5 truncated
      {300, 0, 1, 150, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " mode " << c.mode);
    EXPECT_EQ(render::pictureViewport(c.w, c.h, c.mode), (render::Viewport{c.x, c.y, c.width, c.height}));
  }
}

TEST(RenderGeometry, PictureRectMovesWithTheViewAndFollowsTheScreenMode) {
  // A 660 x 960 view at (0, 40): upright 540 wide at (660 - 540) / 2 = 60;
  // turned 660 x trunc(660 / 1.7777778) = 371 at (960 - 371) / 2 = 294.
  const ui::UiRect view(0, 40, 660, 1000);
  EXPECT_EQ(render::pictureRect(view, 1), ui::UiRect(60, 40, 600, 1000));
  EXPECT_EQ(render::pictureRect(view, 0), ui::UiRect(0, 334, 660, 705));
  // The same view elsewhere: the picture moves with it.
  EXPECT_EQ(render::pictureRect(ui::UiRect(100, 50, 760, 1010), 1), ui::UiRect(160, 50, 700, 1010));
  int mode = 1;
  const auto follow = render::pictureRectFollowing([&mode] { return mode; });
  EXPECT_EQ(follow(view), ui::UiRect(60, 40, 600, 1000));
  mode = 0;
  EXPECT_EQ(follow(view), ui::UiRect(0, 334, 660, 705));
}

TEST(RenderGeometry, APointOfATurnedPictureIsThePhonesPointTurnedBack) {
  struct Case {
    int64_t x, y, w, h;
    int mode;
    render::ScreenPoint expected;
  } cases[] = {
      {135, 768, 540, 960, 1, {135, 768, 540, 960}},  // upright: as it is
      // Turned 960 x 540: (540 - 400, 100) in 540 x 960; the picture's
      // top-left corner is the phone's top-right, its bottom-left the
      // phone's top-left.
      {100, 400, 960, 540, 0, {140, 100, 540, 960}},
      {0, 0, 960, 540, 0, {540, 0, 540, 960}},
      {0, 540, 960, 540, 0, {0, 0, 540, 960}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(render::toPhoneScreen(c.x, c.y, c.w, c.h, c.mode), c.expected)
        << c.x << "," << c.y << " in " << c.w << "x" << c.h << " mode " << c.mode;
}

TEST(RenderGeometry, QuadIsUprightWhenTheFrameHasTheRequestedOrientation) {
  struct Case {
    int64_t fw, fh, rotation;
    bool upright;
  } cases[] = {
      {720, 1280, 0, true},    // portrait frame, portrait window
      {720, 1280, 270, false}, // portrait frame, landscape window: turned
      {1280, 720, 270, true},  // landscape frame, landscape window
      {1280, 720, 0, false},
      {720, 720, 270, true},   // a square counts as landscape
  };
  for (const auto& c : cases)
    EXPECT_EQ(render::useUprightQuad(c.fw, c.fh, c.rotation), c.upright) << c.fw << "x" << c.fh << " " << c.rotation;
}

}  // namespace
