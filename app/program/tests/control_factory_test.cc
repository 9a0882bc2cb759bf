/*
 * Checks which control CreateCustomControl builds for a name, by the concrete class made and, for
 * containers, by type and layout names. The browser manager is a singleton and is initialised
 * first, because the CefControl case depends on its rendering mode. Each result goes into a
 * unique_ptr, as the caller owns what the factory returns. Names that match no row exactly must
 * give null.
 */
#include "app/program/control_factory.h"

#include <gtest/gtest.h>

#include <memory>

#include "app/backend/http_image.h"
#include "app/ui/key_markers.h"
#include "app/ui/tile_box_list.h"
#include "app/ui/video_image.h"
#include "platform/kit/ui/box.h"
#include "platform/web/cef_control.h"
#include "platform/web/cef_manager.h"

namespace {

TEST(ControlFactory, RowsMatchTheWholeNameInItsCase) {
  // Clears whatever an earlier test in this process left in the singleton; a failed ASSERT below
  // returns before the closing reset.
  nim_comp::CefManager::GetInstance()->ResetForTesting();
  nim_comp::CefSettings settings;
  ASSERT_TRUE(nim_comp::CefManager::GetInstance()->Initialize(
      ui::Utf8ToWide(::testing::TempDir() + "factory_cef/"), settings, false));

  std::unique_ptr<ui::Control> scroll(CreateCustomControl(L"ScrollBox"));
  // The cast gives null both for a missing control and for one of another class, so one check
  // covers both.
  auto* box = dynamic_cast<ui::ScrollableBox*>(scroll.get());
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->GetLayout()->GetType(), L"VLayout");

  // Off-screen rendering is off, so the windowed browser control is made.
  std::unique_ptr<ui::Control> browser(CreateCustomControl(L"CefControl"));
  EXPECT_NE(dynamic_cast<nim_comp::CefNativeControl*>(browser.get()), nullptr);

  std::unique_ptr<ui::Control> httpImage(CreateCustomControl(L"HttpImage"));
  EXPECT_NE(dynamic_cast<ui::HttpImage*>(httpImage.get()), nullptr);
  std::unique_ptr<ui::Control> videoImage(CreateCustomControl(L"VideoImage"));
  EXPECT_NE(dynamic_cast<ui::VideoImage*>(videoImage.get()), nullptr);

  // The program's own containers, each with its own layout.
  struct Row {
    const wchar_t* name;
    const wchar_t* type;
    const wchar_t* layout;
  } rows[] = {{L"TileBoxList", L"TileBoxList", L"MyTileLayout"},
              {L"MyTileBox", L"MyTileBox", L"TileLayout"},
              {L"MyBox", L"MyBox", L"MyLayout"},
              {L"VideoBoxBD", L"VideoBoxBD", L"Layout"},
              {L"VideoBoxBDEx", L"VideoBoxBDEx", L"Layout"},
              {L"VideoBoxNew", L"VideoBoxNew", L"Layout"}};
  for (const Row& row : rows) {
    std::unique_ptr<ui::Control> made(CreateCustomControl(row.name));
    auto* container = dynamic_cast<ui::Box*>(made.get());
    ASSERT_NE(container, nullptr) << ui::WideToUtf8(row.name);
    EXPECT_EQ(container->GetType(), row.type);
    EXPECT_EQ(container->GetLayout()->GetType(), row.layout);
  }

  // Near misses: other case, a trailing blank ("MyBox "), and beginnings of real names ("VideoBox"
  // of "VideoBoxBD", "Scroll" of "ScrollBox"), so neither trimming nor prefix matching would pass.
  for (const wchar_t* name : {L"httpimage", L"Videoimage", L"tileboxlist", L"MyBox ", L"videoboxnew", L"VideoBoxBd", L"VideoBox", L"scrollbox", L"cefcontrol", L"CefControl ", L"Scroll", L"", L"Button", L"Unknown"})
    EXPECT_EQ(CreateCustomControl(name), nullptr) << ui::WideToUtf8(name);
  nim_comp::CefManager::GetInstance()->ResetForTesting();
}

}  // namespace
