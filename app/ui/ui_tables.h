// Small tables several windows read: the labels of the video quality
// levels, the phone window's picture sizes and the spacing of the phone
// cards. Constants; any thread.
#pragma once

#include <string>

namespace ui_tables {

// "超清", "高清", "普通", "流畅" for the quality levels 0 to 3. A stored
// level outside that range shows the label of the nearer end.
const wchar_t* qualityLabel(int level);
inline constexpr int kQualityLevelCount = 4;

// The phone window's picture sizes in logical pixels (portrait), by the
// setting "window_size" 0, 1 and 2; 3 means the custom width, which the
// phone window computes itself.
struct PictureSize {
  int width;
  int height;
};
inline constexpr PictureSize kPadWindowSizes[3] = {{160, 284}, {320, 568}, {480, 853}};

// The gap between the phone cards (the card container's "childmargin") for
// a card size ("card_scale" 0 to 3) and card orientation ("card_dirction":
// 0 or anything else). Sizes outside 0 to 3 take the nearer end.
int cardSpacing(int cardScale, int cardDirection);

}  // namespace ui_tables
