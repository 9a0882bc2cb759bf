#include "platform/kit/hosts/gtk/size_requests.h"

#include <gtest/gtest.h>

namespace {

using ui::UiSize;
using ui::gtk_geometry::SizeRequests;

constexpr int64_t kSecond = 1000 * 1000;
const UiSize kPortrait{362, 648}, kLandscape{610, 400}, kDragged{500, 700};

// A window turned to landscape and back: the landscape answer, taken up
// after the second request, is late; the newest size and a size nobody
// asked for are not; an old request's size is forgotten a while after a
// newer one replaced it.
TEST(SizeRequests, OnlyAnAnswerToAnOlderRequestIsLate) {
  SizeRequests requests;
  EXPECT_FALSE(requests.IsLateAnswer(kPortrait, 0));
  requests.Add(kPortrait, 0);
  EXPECT_FALSE(requests.IsLateAnswer(kPortrait, 0));
  EXPECT_FALSE(requests.IsLateAnswer(kDragged, 0));
  requests.Add(kLandscape, kSecond);
  requests.Add(kPortrait, 2 * kSecond);
  struct Case {
    UiSize size;
    int64_t atUs;
    bool late;
  } cases[] = {
      {kLandscape, 2 * kSecond + 600 * 1000, true},      // the turn's answer, late
      {kPortrait, 2 * kSecond + 600 * 1000, false},      // the newest request's answer
      {kDragged, 2 * kSecond + 600 * 1000, false},       // the user's own size
      {kLandscape, kSecond + SizeRequests::kKeepUs + 1, true},       // replaced less than that long ago
      {kLandscape, 2 * kSecond + SizeRequests::kKeepUs + 1, false},  // replaced too long ago to be answered
  };
  for (const Case& c : cases)
    EXPECT_EQ(requests.IsLateAnswer(c.size, c.atUs), c.late) << c.size.cx << "x" << c.size.cy << " at " << c.atUs;
  // Asked for again, the landscape size is the newest: its answer is not late.
  requests.Add(kLandscape, 3 * kSecond);
  EXPECT_FALSE(requests.IsLateAnswer(kLandscape, 3 * kSecond));
  EXPECT_TRUE(requests.IsLateAnswer(kPortrait, 3 * kSecond));
}

// A maximised window restored: the desktop is told the largest normal size
// (604 x 1080) and the normal size (362 x 648) at once, and answers first
// with the full size cut to the new limits. That answer is late; a size the
// user dragged within the limits is not, nor the cut size without limits.
TEST(SizeRequests, AnOlderRequestFittedIntoNewLimitsIsLate) {
  const UiSize full{1920, 1080}, normal{362, 648}, cut{604, 1080}, least{191, 344}, most{604, 1080};
  SizeRequests requests;
  requests.Add(full, 0);
  requests.Add(normal, kSecond);
  const int64_t at = kSecond + 200 * 1000;
  EXPECT_TRUE(requests.IsLateAnswer(cut, at, least, most));
  EXPECT_FALSE(requests.IsLateAnswer(cut, at));
  EXPECT_FALSE(requests.IsLateAnswer(UiSize{500, 900}, at, least, most));
  EXPECT_FALSE(requests.IsLateAnswer(normal, at, least, most));
  // The size a window has held for a long time counts the same way: the
  // desktop fits it into limits that come with the next request however
  // old it is, and a busy desktop answers seconds later.
  SizeRequests held;
  held.Add(normal, 0);
  const UiSize editing{620, 648}, editingLeast{460, 364}, heldFitted{460, 648};
  held.Add(editing, 60 * kSecond);
  EXPECT_TRUE(held.IsLateAnswer(heldFitted, 62 * kSecond, editingLeast, UiSize{0, 0}));
  EXPECT_FALSE(held.IsLateAnswer(editing, 62 * kSecond, editingLeast, UiSize{0, 0}));
  // A request raised to the smallest size counts the same way.
  requests.Add(UiSize{100, 100}, 2 * kSecond);
  requests.Add(normal, 3 * kSecond);
  EXPECT_TRUE(requests.IsLateAnswer(least, 3 * kSecond, least, most));
}

}  // namespace
