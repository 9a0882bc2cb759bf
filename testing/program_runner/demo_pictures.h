// The numbers the demo's phones show in the real program, read from the
// screen: each phone's 360 x 640 portrait picture carries its number, on
// its card and in its phone window. Header only; the test links `streams`.
#pragma once

#include "testing/program_runner/card_wall.h"
#include "testing/program_runner/program_runner.h"
#include "testing/streams/streams.h"

namespace vxtest {

inline constexpr int kDemoPictureWidth = 360, kDemoPictureHeight = 640;
// Both phone windows: the 40-pixel title row above the picture, 80 pixels of
// bars in all, the 42-pixel tool strip on the right.
inline constexpr int kPhoneWindowTitleRow = 40, kPhoneWindowChrome = 80, kPhoneWindowToolStrip = 42;

// The number a card's picture shows; -1 when none.
inline int CardNumber(ProgramRunner& run, unsigned long main, const PixelRegion& card) {
  return streams::ReadPictureNumber(run.Pixels(main, card.left, card.top, card.width, card.height), card.width,
                                    card.height, kDemoPictureWidth, kDemoPictureHeight);
}

// The number a phone window's picture shows; -1 when none.
inline int PhoneWindowNumber(ProgramRunner& run, unsigned long window) {
  int w = 0, h = 0;
  if (!run.Size(window, &w, &h) || w <= kPhoneWindowToolStrip || h <= kPhoneWindowChrome) return -1;
  const int pw = w - kPhoneWindowToolStrip, ph = h - kPhoneWindowChrome;
  return streams::ReadPictureNumber(run.Pixels(window, 0, kPhoneWindowTitleRow, pw, ph), pw, ph, kDemoPictureWidth,
                                    kDemoPictureHeight);
}

}  // namespace vxtest
