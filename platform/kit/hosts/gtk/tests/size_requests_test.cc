#include "platform/kit/hosts/gtk/size_requests.h"

#include <gtest/gtest.h>

namespace {

using ui::UiSize;
using ui::gtk_geometry::SizeRequests;

constexpr int64_t kSecond = 1000 * 1000;
const UiSize kPortrait{362, 648}, kLandscape{610, 400}, kDragged{500, 700};

// A window turned to landscape and back: the landscape answer, taken up
// after the second request, is late; the newest size and a size nobody
// asked for are not; an old request's size is forgotten after a while.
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
      {kLandscape, kSecond + SizeRequests::kKeepUs + 1, false},  // too old to be an answer
  };
  for (const Case& c : cases)
    EXPECT_EQ(requests.IsLateAnswer(c.size, c.atUs), c.late) << c.size.cx << "x" << c.size.cy << " at " << c.atUs;
  // Asked for again, the landscape size is the newest: its answer is not late.
  requests.Add(kLandscape, 3 * kSecond);
  EXPECT_FALSE(requests.IsLateAnswer(kLandscape, 3 * kSecond));
  EXPECT_TRUE(requests.IsLateAnswer(kPortrait, 3 * kSecond));
}

}  // namespace
