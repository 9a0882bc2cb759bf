/*
 * Pins the values the tables hand out: quality labels, card spacing, window sizes and window class
 * names. Both lookup functions also get inputs outside 0 to 3, which must give the same answer as
 * the nearer end. No test leaves state for another.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/ui/ui_tables.h"
#include "app/ui/window_class_names.h"

namespace {

TEST(UiTables, QualityLabelsWithOutOfRangeLevelsAtTheNearerEnd) {
  struct Case {
    int level;
    const wchar_t* label;
  } cases[] = {{0, L"超清"}, {1, L"高清"}, {2, L"普通"}, {3, L"流畅"},
               {-1, L"超清"}, {4, L"流畅"}, {-2147483647 - 1, L"超清"}, {2147483647, L"流畅"}};
  for (const Case& c : cases) EXPECT_STREQ(ui_tables::qualityLabel(c.level), c.label) << c.level;
}

TEST(UiTables, CardSpacingBySizeForEitherOrientation) {
  for (int direction : {0, 1, 7}) {
    EXPECT_EQ(ui_tables::cardSpacing(0, direction), 10);
    EXPECT_EQ(ui_tables::cardSpacing(1, direction), 10);
    EXPECT_EQ(ui_tables::cardSpacing(2, direction), 6);
    EXPECT_EQ(ui_tables::cardSpacing(3, direction), 6);
    EXPECT_EQ(ui_tables::cardSpacing(-1, direction), 10);
    EXPECT_EQ(ui_tables::cardSpacing(9, direction), 6);
  }
}

// Each height is the width times 16/9 with the fraction cut off, not rounded: 320 gives 568.9 and
// so 568.
TEST(UiTables, PictureSizes) {
  EXPECT_EQ(ui_tables::kPadWindowSizes[0].width, 160);
  EXPECT_EQ(ui_tables::kPadWindowSizes[0].height, 284);
  EXPECT_EQ(ui_tables::kPadWindowSizes[1].width, 320);
  EXPECT_EQ(ui_tables::kPadWindowSizes[1].height, 568);
  EXPECT_EQ(ui_tables::kPadWindowSizes[2].width, 480);
  EXPECT_EQ(ui_tables::kPadWindowSizes[2].height, 853);
}

TEST(UiTables, ClassNamesAreDistinct) {
  // A set drops duplicates, so equal sizes prove that no name is listed twice.
  std::set<std::wstring> names(std::begin(window_class::kAll), std::end(window_class::kAll));
  EXPECT_EQ(names.size(), std::size(window_class::kAll));
  EXPECT_EQ(names.size(), 33u);  // 32 windows and the message box
  EXPECT_TRUE(names.count(L"MsgBox"));
  EXPECT_TRUE(names.count(L"ChangeMachineResultFrom"));
}

}  // namespace
