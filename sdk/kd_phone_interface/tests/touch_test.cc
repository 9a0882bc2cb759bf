// Touches: the window-to-phone mapping, the press/move/lift rules and the
// mouse scale.
#include <gtest/gtest.h>

#include "sdk/kd_phone_interface/tests/test_support.h"

namespace kdtest {
namespace {

using kd_phone_interface::MapTouchPoints;

// Checks how touches travel from window to phone, first through MapTouchPoints alone, then through
// a session whose recorded "Touch" calls are compared. Action 0 is a press, 1 a lift and 2 a move.
// Presses and moves are scaled and turned into phone coordinates, while lifts become -1 pairs. The
// session tests start with Play and usually clear the recorded calls, so that the reset touch does
// not count.
TEST(TouchMapping, RectangleAndRotations) {
  const int rect[4] = {100, 50, 460, 690};
  // Point (190,130) lies 90 of 360 across and 80 of 640 down, so rotation 0 gives 720/4 = 180 and
  // 1280/8 = 160. Rotation 1 swaps the axes: x = 720 - 720/8 = 630, y = 1280/4 = 320. The centre
  // stays put under each rotation, and the bottom right corner still counts as inside.
  struct Case {
    int x, y, rotation, px, py;
  } cases[] = {
      {190, 130, 0, 180, 160},  {190, 130, 1, 630, 320}, {190, 130, 2, 540, 1120},
      {190, 130, 3, 90, 960},   {280, 370, 0, 360, 640}, {280, 370, 1, 360, 640},
      {280, 370, 2, 360, 640},  {280, 370, 3, 360, 640}, {100, 50, 0, 0, 0},
      {460, 690, 0, 720, 1280},
  };
  for (const auto& c : cases) {
    int ox[1], oy[1];
    ASSERT_EQ(MapTouchPoints(0, &c.x, &c.y, 1, rect, c.rotation, 720, 1280, ox, oy), 1);
    EXPECT_EQ(ox[0], c.px) << c.x << "," << c.y << " r" << c.rotation;
    EXPECT_EQ(oy[0], c.py) << c.x << "," << c.y << " r" << c.rotation;
  }
}

TEST(TouchMapping, OutsidePointsDropAndLiftsBecomeMinusOne) {
  const int rect[4] = {100, 50, 460, 690};
  int xs[3] = {99, 190, 461}, ys[3] = {130, 130, 130};
  int ox[3], oy[3];
  // 99 and 461 are one pixel beyond the edges; the surviving middle point moves up to index 0.
  ASSERT_EQ(MapTouchPoints(2, xs, ys, 3, rect, 0, 720, 1280, ox, oy), 1);
  EXPECT_EQ(ox[0], 180);
  ASSERT_EQ(MapTouchPoints(1, xs, ys, 3, rect, 0, 720, 1280, ox, oy), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(std::make_pair(ox[i], oy[i]), std::make_pair(-1, -1));
}

TEST(TouchMapping, EmptyRectangleMapsNothing) {
  // The point (100,50) lies on the edge of the first two rectangles, so a bounds test alone would
  // accept it and the scaling would divide by zero.
  const int flat[4] = {100, 50, 100, 690}, low[4] = {100, 50, 460, 50}, inverted[4] = {460, 50, 100, 690};
  int x = 100, y = 50, ox[1], oy[1];
  EXPECT_EQ(MapTouchPoints(0, &x, &y, 1, flat, 1, 720, 1280, ox, oy), 0);
  EXPECT_EQ(MapTouchPoints(0, &x, &y, 1, low, 0, 720, 1280, ox, oy), 0);
  EXPECT_EQ(MapTouchPoints(0, &x, &y, 1, inverted, 0, 720, 1280, ox, oy), 0);
  // Lifts need no rectangle.
  EXPECT_EQ(MapTouchPoints(1, &x, &y, 1, flat, 0, 720, 1280, ox, oy), 1);
}

class Touches : public SessionTest {
 protected:
  // Each entry is the action, the point count, then the x,y pairs, in sending order.
  std::vector<std::vector<int>> Sent() {
    std::vector<std::vector<int>> out;
    for (const auto& c : layer().Calls("Touch")) out.push_back(c.ints);
    return out;
  }
};

TEST_F(Touches, PhoneCoordinatesPressMoveLift) {
  Play();
  // The play result sent the reset touch.
  ASSERT_EQ(Sent(), (std::vector<std::vector<int>>{{3, 1, 0, 0}}));
  layer().ClearCalls();
  int x = 10, y = 20;
  EXPECT_EQ(session->SendTouchMulti(2, &x, &y, 1), 0);  // move before a press: dropped
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(session->SendTouchMulti(0, &x, &y, 1), 0);
  x = 11;
  EXPECT_EQ(session->SendTouchMulti(2, &x, &y, 1), 0);
  int xs[2] = {11, 30}, ys[2] = {20, 40};
  EXPECT_EQ(session->SendTouchMulti(1, xs, ys, 2), 0);
  // In phone mode a lift overwrites the caller's own arrays with -1.
  EXPECT_EQ(xs[0], -1);
  EXPECT_EQ(ys[1], -1);
  EXPECT_EQ(session->SendTouchMulti(2, &x, &y, 1), 0);  // after the lift: dropped again
  // A press needs a positive count, but a lift with no points is accepted and sent as {1, 0}.
  EXPECT_EQ(session->SendTouchMulti(0, &x, &y, -1), -1);
  EXPECT_EQ(session->SendTouchMulti(0, nullptr, nullptr, 0), -1);
  EXPECT_EQ(session->SendTouchMulti(1, nullptr, nullptr, 0), 0);
  EXPECT_EQ(Sent(), (std::vector<std::vector<int>>{
                        {0, 1, 10, 20}, {2, 1, 11, 20}, {1, 2, -1, -1, -1, -1}, {1, 0}}));
}

TEST_F(Touches, WindowCoordinatesAreMapped) {
  out.renderInWindow = true;
  Play();
  const int rect[4] = {100, 50, 460, 690};
  ASSERT_EQ(session->StartShow(nullptr, rect, 1), 0);  // no window: only rectangle and rotation
  layer().ClearCalls();
  int xs[2] = {190, 20}, ys[2] = {130, 20};
  // Only (190,130) is inside, so the press goes out with one point, turned by rotation 1 to
  // (630,320).
  EXPECT_EQ(session->SendTouchMulti(0, xs, ys, 2), 0);
  int ox = 20, oy = 20;
  EXPECT_EQ(session->SendTouchMulti(2, &ox, &oy, 1), 0);  // outside: nothing sent
  // The lift keeps both points, although only one was pressed, because lifts are not filtered by
  // the rectangle.
  EXPECT_EQ(session->SendTouchMulti(1, xs, ys, 2), 0);
  EXPECT_EQ(Sent(), (std::vector<std::vector<int>>{{0, 1, 630, 320}, {1, 2, -1, -1, -1, -1}}));
  // The caller's arrays are left as they were.
  EXPECT_EQ(xs[0], 190);

  int cx[2] = {280, 0}, cy[2] = {370, 0}, count = 2;
  // Conversion works in place: (0,0) is outside, so count drops from 2 to 1.
  session->ConvertTouchPoints(0, cx, cy, &count);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(std::make_pair(cx[0], cy[0]), std::make_pair(360, 640));
}

TEST_F(Touches, EmptyDisplayRectangleIsRefused) {
  out.renderInWindow = true;
  Play();
  const int rect[4] = {100, 50, 100, 50};
  // StartShow accepts the empty rectangle; the refusal comes with the press.
  ASSERT_EQ(session->StartShow(nullptr, rect, 0), 0);
  layer().ClearCalls();
  int x = 100, y = 50;
  EXPECT_EQ(session->SendTouchMulti(0, &x, &y, 1), -1);
  EXPECT_EQ(session->SendTouchMulti(1, &x, &y, 1), 0);  // a lift still goes out
  EXPECT_EQ(Sent(), (std::vector<std::vector<int>>{{1, 1, -1, -1}}));
}

TEST_F(Touches, ConvertInPhoneModeOnlyClearsLifts) {
  Play();
  int xs[2] = {5, 6}, ys[2] = {7, 8}, count = 2;
  session->ConvertTouchPoints(0, xs, ys, &count);
  EXPECT_EQ(xs[1], 6);
  session->ConvertTouchPoints(1, xs, ys, &count);
  EXPECT_EQ(std::make_pair(xs[1], ys[1]), std::make_pair(-1, -1));
  EXPECT_EQ(count, 2);
}

TEST_F(Touches, MouseMoveFollowsTheDpiScale) {
  sys.mouseDpi = 15;
  Play();
  // 7 * 15 / 10 is 10.5 and is sent as 10; -7 gives -10, so the fraction is cut towards zero on
  // both sides.
  EXPECT_EQ(session->SendMouseMove(7, -7), 0);
  EXPECT_EQ(layer().Calls("MouseMove").back().ints, (std::vector<int>{10, -10}));
  session->Uninit();
  sys.mouseDpi = 10;
  Make();
  Play();
  EXPECT_EQ(session->SendMouseMove(7, -7), 0);
  EXPECT_EQ(layer().Calls("MouseMove").back().ints, (std::vector<int>{7, -7}));
}

TEST_F(Touches, SendTouchForwardsWithoutMapping) {
  out.renderInWindow = true;
  Play();
  layer().ClearCalls();
  int x = 5000, y = 5000;
  // Even without mapping, a move before the press is dropped, and the lift below still turns into
  // -1.
  EXPECT_EQ(session->SendTouch(2, &x, &y, 1), 0);
  EXPECT_EQ(session->SendTouch(0, &x, &y, 1), 0);
  EXPECT_EQ(session->SendTouch(1, &x, &y, 1), 0);
  EXPECT_EQ(Sent(), (std::vector<std::vector<int>>{{0, 1, 5000, 5000}, {1, 1, -1, -1}}));
}

}  // namespace
}  // namespace kdtest
