/*
 * Integer pixel arithmetic that turns a row into a scroll offset and a scroll position back into a
 * row, under one shared upper limit.
 */
#include "app/files/wheel_math.h"

#include <algorithm>

namespace files {

int64_t wheelMaxOffset(int h, int H, int n) {
  const int64_t max = static_cast<int64_t>(n) * h - H;
  return max < 0 ? 0 : max;
}

int64_t wheelOffsetForRow(int i, int h, int H, int n) {
  const int64_t max = wheelMaxOffset(h, H, n);
  int64_t offset = static_cast<int64_t>(i) * h - (H - h) / 2;
  offset = std::clamp<int64_t>(offset, 0, max);
  const int64_t r = offset % h;
  // With h=30, H=160, n=16, row 5 gives 150-65=85; the remainder 25 is at least 15, so 85 becomes
  // 90.
  if (r != 0) {
    offset = r < h / 2 ? offset - r : offset - r + h;
    if (offset > max) offset = max;
  }
  return offset;
}

WheelSnap wheelSnap(int64_t p, int h, int H, int n) {
  const int64_t half = (H - h) / 2;
  int64_t i = (half + p + h / 2) / h;
  if (i < 2) i = 2;
  if (i >= n - 2) i = n - 3;
  WheelSnap snap;
  snap.row = static_cast<int>(i);
  snap.offset = std::clamp<int64_t>(i * h - half, 0, wheelMaxOffset(h, H, n));
  return snap;
}

}  // namespace files
