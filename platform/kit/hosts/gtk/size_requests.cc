/*
 * Keeps recent size requests, oldest first, and tells whether a reported size belongs to one since
 * replaced. Only Add drops entries, so IsLateAnswer checks their ages again itself.
 */
#include "platform/kit/hosts/gtk/size_requests.h"

#include <algorithm>

namespace ui {
namespace gtk_geometry {

namespace {
constexpr size_t kMaxKept = 8;
}  // namespace

void SizeRequests::Add(UiSize size, int64_t nowUs) {
  if (!requests_.empty() && requests_.back().size == size) {
    // The new time also extends the life of the request before it: A at 0 s, B at 1 s and B again
    // at 4 s let A match until 9 s.
    requests_.back().atUs = nowUs;
  } else {
    requests_.push_back(Request{size, nowUs});
  }
  // The oldest goes once the one after it replaced it too long ago.
  while (requests_.size() > kMaxKept || (requests_.size() > 1 && nowUs - requests_[1].atUs > kKeepUs))
    requests_.pop_front();
}

namespace {
int Fit(int value, int least, int most) {
  if (most > 0) value = std::min(value, most);
  // Applied last, so the minimum wins when limits conflict: 500 with least 600 and most 400 gives
  // 600.
  if (least > 0) value = std::max(value, least);
  return value;
}
}  // namespace

bool SizeRequests::IsLateAnswer(UiSize size, int64_t nowUs, UiSize minSize, UiSize maxSize) const {
  if (requests_.empty() || requests_.back().size == size) return false;
  for (size_t i = 0; i + 1 < requests_.size(); ++i) {
    if (nowUs - requests_[i + 1].atUs > kKeepUs) continue;
    const UiSize asked = requests_[i].size;
    const UiSize fitted{Fit(asked.cx, minSize.cx, maxSize.cx), Fit(asked.cy, minSize.cy, maxSize.cy)};
    if (asked == size || fitted == size) return true;
  }
  return false;
}

}  // namespace gtk_geometry
}  // namespace ui
