// The card list's rubber band and a key marker on a real X display (Xvfb,
// GTK host), driven with xdotool. Skipped without a display.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/core/storage_manager.h"
#include "app/core/user_manager.h"
#include "app/ui/key_markers.h"
#include "app/ui/tests/ui_test_env.h"
#include "app/ui/tile_box_list.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/ui/ui.h"

namespace {

using ui::gtk_test::PumpUntil;
using ui::gtk_test::ScreenPixel;

constexpr int kLeft = 100;  // the window's place on the screen
constexpr int kTop = 100;
constexpr long kCardColour = 0x808080;
constexpr long kBandColour = 0x0000FF;

class PlainWindow : public ui::Window {
 public:
  PlainWindow(ui::Box* root, int width, int height) {
    Create(nullptr, L"Controls", WS_POPUP, 0, false);
    root->SetBkColor(L"#FF20A040");
    AttachDialog(root);
    SetPos(ui::UiRect(kLeft, kTop, kLeft + width, kTop + height), false, SWP_NOZORDER);
    ShowWindow(true, true);
  }
  void OnFinalMessage(HWND) override {}  // the test owns it
};

bool Xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/xdotool");
  return ui::gtk_test::Run(args);
}

// Moves the pointer off first: a synchronised move to where the pointer
// already is would wait for a motion that never comes.
bool MoveTo(int x, int y) {
  return Xdo({"mousemove", "--sync", std::to_string(kLeft + x), std::to_string(kTop + y)});
}

class ControlsGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ui::gtk_test::HostAvailable()) GTEST_SKIP() << "no display";
    ASSERT_TRUE(ui::GlobalManager::Startup(uitest::ResourceRoot(), nullptr, false));
    uitest::ResetUserState();
    ASSERT_TRUE(Xdo({"mousemove", "0", "0"}));
  }
  void TearDown() override {
    uitest::ResetUserState();
    if (ui::GlobalManager::IsStarted()) ui::GlobalManager::Shutdown();
  }
};

TEST_F(ControlsGuiTest, RubberBandIsDrawnOverTheCardsAndTicksThem) {
  ui::gtk_test::RunOnUiThread([&] {
    // Cards 300 x 200, 10 apart, three a row: 2 at x 310..610, 5 below it.
    auto* list = new ui::TileBoxList();
    list->SetAttribute(std::string("itemsize"), std::string("300,200"));
    list->SetAttribute(std::string("childmargin"), std::string("10"));
    for (int id = 1; id <= 6; ++id) {
      auto* card = new ui::Box();
      card->SetUTF8DataID(std::to_string(id));
      card->SetBkColor(L"#FF808080");
      list->Add(card);
      auto info = makePadInfo();
      info->equipmentId = id;
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getPadInfoMap()[id] = info;
    }
    PlainWindow window(list, 920, 500);
    // Inside card 2, on the band's top edge once it is drawn.
    const int ex = kLeft + 450, ey = kTop + 100;
    ASSERT_TRUE(PumpUntil([&] { return ScreenPixel(ex, ey) == kCardColour; })) << std::hex << ScreenPixel(ex, ey);

    ASSERT_TRUE(MoveTo(305, 100));
    ASSERT_TRUE(Xdo({"mousedown", "1"}));
    ASSERT_TRUE(MoveTo(460, 200));
    ASSERT_TRUE(MoveTo(615, 300));
    ASSERT_TRUE(PumpUntil([&] { return list->GetDragRect() == ui::UiRect(305, 100, 615, 300); }));
    // The outline lies over card 2: blue on its top edge, grey inside.
    EXPECT_TRUE(PumpUntil([&] { return ScreenPixel(ex, ey) == kBandColour; })) << std::hex << ScreenPixel(ex, ey);
    EXPECT_EQ(ScreenPixel(ex, ey + 1), kBandColour);
    EXPECT_EQ(ScreenPixel(ex, ey + 20), kCardColour);

    ASSERT_TRUE(Xdo({"mouseup", "1"}));
    ASSERT_TRUE(PumpUntil([&] { return !list->IsDragging(); }));
    EXPECT_TRUE(PumpUntil([&] { return ScreenPixel(ex, ey) == kCardColour; })) << std::hex << ScreenPixel(ex, ey);
    auto lock = UserManager::getInstance().lock();
    auto& pads = UserManager::getInstance().getPadInfoMap();
    for (int id = 1; id <= 6; ++id) EXPECT_EQ(pads[id]->selected, id == 2 || id == 5) << id;
    window.DestroyWindow();
  });
}

TEST_F(ControlsGuiTest, DroppedMarkerStaysAfterSaveAndRebuild) {
  ui::gtk_test::RunOnUiThread([&] {
    // A 40-pixel band, then the overlay's parent (400 x 700), which the
    // overlay fills: the overlay lies at client (0, 40).
    auto* root = new ui::VBox();
    auto* band = new ui::Control();
    band->SetFixedHeight(40);
    root->Add(band);
    auto* parent = new ui::Box();
    root->Add(parent);
    auto* overlay = new ui::MyBox();
    overlay->SetBkColor(L"#FF000000");
    parent->Add(overlay);
    auto* key = new ui::KeyButton();
    key->SetFloat(true);
    overlay->Add(key);
    PlainWindow window(root, 400, 740);
    // A new key sits at the overlay's top-left corner, its border white.
    ASSERT_TRUE(PumpUntil([&] { return ScreenPixel(kLeft, kTop + 60) == 0xFFFFFF; }))
        << std::hex << ScreenPixel(kLeft, kTop + 60);

    // Pressed on its border, dropped 150 right and 300 down.
    ASSERT_TRUE(MoveTo(2, 42));
    ASSERT_TRUE(Xdo({"mousedown", "1"}));
    ASSERT_TRUE(MoveTo(80, 200));
    ASSERT_TRUE(MoveTo(152, 342));
    ASSERT_TRUE(Xdo({"mouseup", "1"}));
    const ui::UiRect dropped(150, 340, 192, 382);
    ASSERT_TRUE(PumpUntil([&] { return key->getPlaced() == 1; }));
    EXPECT_EQ(key->GetPos(), dropped);
    // Moved away, it leaves no trace at its old place.
    EXPECT_TRUE(PumpUntil([&] { return ScreenPixel(kLeft, kTop + 60) == 0; })) << std::hex << ScreenPixel(kLeft, kTop + 60);

    overlay->saveKeyConfig();
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getPadWindowList() =
          ui::parseKeyConfig(StorageManager::getInstance().getStringForKey("key_config"));
    }
    overlay->buildKeys();
    ASSERT_EQ(overlay->GetCount(), 1);
    ui::Control* rebuilt = overlay->GetItemAt(0);
    EXPECT_TRUE(PumpUntil([&] { return ScreenPixel(kLeft + 150, kTop + 360) == 0xFFFFFF; }))
        << std::hex << ScreenPixel(kLeft + 150, kTop + 360);
    EXPECT_EQ(rebuilt->GetPos(), dropped);
    window.DestroyWindow();
  });
}

}  // namespace
