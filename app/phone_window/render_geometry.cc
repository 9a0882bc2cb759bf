#include "app/phone_window/render_geometry.h"

namespace render {

namespace {
float aspect(int screenMode) { return screenMode != 0 ? 0.5625f : 1.7777778f; }
}  // namespace

Viewport pictureViewport(int64_t viewWidth, int64_t viewHeight, int screenMode) {
  Viewport vp;
  vp.width = static_cast<int64_t>(static_cast<float>(viewHeight) * aspect(screenMode));
  vp.x = static_cast<int64_t>(static_cast<double>(viewWidth - vp.width) / 2.0);
  vp.height = viewHeight;
  return vp;
}

Viewport gdiTarget(int64_t viewWidth, int64_t viewHeight, int screenMode) {
  Viewport vp;
  vp.width = static_cast<int64_t>(static_cast<float>(viewHeight) * aspect(screenMode));
  vp.x = (viewWidth - vp.width) / 2;
  vp.height = viewHeight;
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
