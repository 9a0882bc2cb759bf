#include "app/ui/ui_tables.h"

#include <algorithm>

namespace ui_tables {

namespace {
constexpr const wchar_t* kQualityLabels[kQualityLevelCount] = {L"超清", L"高清", L"普通", L"流畅"};
// One table per card orientation; both hold the same values.
constexpr int kCardSpacing[2][4] = {{10, 10, 6, 6}, {10, 10, 6, 6}};
}  // namespace

const wchar_t* qualityLabel(int level) { return kQualityLabels[std::clamp(level, 0, kQualityLevelCount - 1)]; }

int cardSpacing(int cardScale, int cardDirection) {
  return kCardSpacing[cardDirection == 0 ? 0 : 1][std::clamp(cardScale, 0, 3)];
}

}  // namespace ui_tables
