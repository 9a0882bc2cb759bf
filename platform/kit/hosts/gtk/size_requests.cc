#include "platform/kit/hosts/gtk/size_requests.h"

namespace ui {
namespace gtk_geometry {

namespace {
constexpr size_t kMaxKept = 8;
}  // namespace

void SizeRequests::Add(UiSize size, int64_t nowUs) {
  if (!requests_.empty() && requests_.back().size == size) {
    requests_.back().atUs = nowUs;
  } else {
    requests_.push_back(Request{size, nowUs});
  }
  while (requests_.size() > kMaxKept || (!requests_.empty() && nowUs - requests_.front().atUs > kKeepUs))
    requests_.pop_front();
}

bool SizeRequests::IsLateAnswer(UiSize size, int64_t nowUs) const {
  if (requests_.empty() || requests_.back().size == size) return false;
  for (size_t i = 0; i + 1 < requests_.size(); ++i)
    if (requests_[i].size == size && nowUs - requests_[i].atUs <= kKeepUs) return true;
  return false;
}

}  // namespace gtk_geometry
}  // namespace ui
