#include "app/phone_window/render_geometry.h"

namespace render {

namespace {
float aspect(int screenMode) { return screenMode != 0 ? 0.5625f : 1.7777778f; }
}  // namespace

Viewport pictureViewport(int64_t viewWidth, int64_t viewHeight, int screenMode) {
  Viewport vp;
  vp.width = static_cast<int64_t>(static_cast<float>(viewHeight) * aspect(screenMode));
  vp.height = viewHeight;
  if (vp.width > viewWidth) {
    // Too wide for the view (a landscape picture in a tall view): as wide as
    // the view, with black above and below.
    vp.width = viewWidth;
    vp.height = static_cast<int64_t>(static_cast<float>(viewWidth) / aspect(screenMode));
  }
  vp.x = (viewWidth - vp.width) / 2;
  vp.y = (viewHeight - vp.height) / 2;
  return vp;
}

int frameRotation(int64_t frameWidth, int64_t frameHeight) { return frameHeight > frameWidth ? 0 : 270; }

const QuadTable kUprightQuad = {
    {-1, -1, 0, 0, 1},
    {-1, 1, 0, 0, 0},
    {1, -1, 0, 1, 1},
    {1, 1, 0, 1, 0},
};
const QuadTable kTurnedQuad = {
    {-1, -1, 0, 0, 0},
    {-1, 1, 0, 1, 0},
    {1, -1, 0, 0, 1},
    {1, 1, 0, 1, 1},
};

bool useUprightQuad(int64_t frameWidth, int64_t frameHeight, int64_t rotation) {
  return frameRotation(frameWidth, frameHeight) == rotation;
}

}  // namespace render
