// The picture area and quad choice of the renderers, worked out by hand.
#include "app/phone_window/render_geometry.h"

#include <gtest/gtest.h>

namespace {

TEST(RenderGeometry, PictureAreaIsAsHighAsTheViewAndCentred) {
  struct Case {
    int64_t w, h;
    int mode;
    int64_t x, width;
  } cases[] = {
      {1000, 800, 1, 275, 450},     // 800 x 0.5625 = 450, (1000 - 450) / 2
      {1000, 800, 0, -211, 1422},   // 800 x 1.7777778 = 1422.2, (1000 - 1422) / 2
      {1001, 800, 1, 275, 450},     // 275.5 truncated
      {1001, 800, 0, -210, 1422},   // -210.5 truncated towards zero
      {1920, 1080, 0, 0, 1920},     // 1080 x 1.7777778 = 1920.00002
      {405, 720, 1, 0, 405},
      {300, 0, 1, 150, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " mode " << c.mode);
    const render::Viewport vp = render::pictureViewport(c.w, c.h, c.mode);
    EXPECT_EQ(vp, (render::Viewport{c.x, c.width, c.h}));
    EXPECT_EQ(render::gdiTarget(c.w, c.h, c.mode), vp);
  }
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
