// The arithmetic of the time wheels of the scheduled reboot form, apart
// from any control so that it can be checked by hand: h is the height of
// one row, H the list's height and n its number of rows. Every wheel has
// two blank rows at each end, so the value rows are 2 .. n - 3.
#pragma once

#include <cstdint>

namespace files {

// The largest scroll offset: n·h − H, or 0 when the rows do not fill the list.
int64_t wheelMaxOffset(int h, int H, int n);

// The offset that puts row i in the middle, rounded to a whole row and
// clamped to the list. h must be positive.
int64_t wheelOffsetForRow(int i, int h, int H, int n);

struct WheelSnap {
  int row = 2;         // the row nearest the middle, kept to the value rows
  int64_t offset = 0;  // the offset that centres it, clamped to the list
};
// The row that stands nearest the middle at scroll position p. h must be
// positive.
WheelSnap wheelSnap(int64_t p, int h, int H, int n);

}  // namespace files
