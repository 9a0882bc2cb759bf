/*
 * Fits the phone's picture into a view and maps its points and texture corners, keeping no state
 * between calls. pictureViewport does the fitting; pictureRect shifts its result by the view's
 * corner, and pictureRectFollowing wraps that so the mode is read anew at each call. Screen mode
 * and frame rotation are separate inputs: the first shapes the area and maps points, the second
 * picks the quad.
 */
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
    // A landscape picture in a 360 x 640 view would be 1137 wide, so the width becomes 360, the
    // height trunc(360 / 1.7777778) = 202 and y (640 - 202) / 2 = 219.
    vp.height = static_cast<int64_t>(static_cast<float>(viewWidth) / aspect(screenMode));
  }
  vp.x = (viewWidth - vp.width) / 2;
  vp.y = (viewHeight - vp.height) / 2;
  return vp;
}

ui::UiRect pictureRect(const ui::UiRect& view, int screenMode) {
  const Viewport vp = pictureViewport(view.GetWidth(), view.GetHeight(), screenMode);
  const int left = view.left + static_cast<int>(vp.x);
  const int top = view.top + static_cast<int>(vp.y);
  return ui::UiRect(left, top, left + static_cast<int>(vp.width), top + static_cast<int>(vp.height));
}

std::function<ui::UiRect(const ui::UiRect&)> pictureRectFollowing(std::function<int()> screenMode) {
  return [screenMode = std::move(screenMode)](const ui::UiRect& view) {
    // An empty function counts as portrait.
    return pictureRect(view, screenMode ? screenMode() : 1);
  };
}

ScreenPoint toPhoneScreen(int64_t x, int64_t y, int64_t width, int64_t height, int screenMode) {
  if (screenMode != 0) return ScreenPoint{x, y, width, height};
  // The bottom-left point (0, 360) of a 640 x 360 picture becomes (0, 0) on the 360 x 640 screen.
  return ScreenPoint{height - y, x, height, width};
}

// A square frame counts as landscape.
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
