// The side-bar editor of the settings page, headless: the preview row, a
// drag with the whole-screen mouse (the ghost's hook ends it), the drop and
// the saved order, the reset and the display modes.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "app/core/app_db.h"
#include "app/device_ops/app_item_ui.h"
#include "app/device_ops/app_window.h"
#include "app/core/text_util.h"
#include "app/main_window/tests/main_window_fixture.h"
#include "platform/win/ini.h"

namespace main_window_test {
namespace {

class SideBarEditorTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    ini = std::filesystem::temp_directory_path() / ("vx_app_pos_" + std::to_string(getpid()) + ".ini");
    std::filesystem::copy_file(std::string(VX_SOURCE_DIR) + "/resources/themes/default/app_pos.ini", ini,
                               std::filesystem::copy_options::overwrite_existing);
    AppDb::setIniPathForTesting(utf8ToWide(ini));
  }
  void TearDown() override {
    AppDb::setIniPathForTesting(L"");
    std::filesystem::remove(ini);
    MainWindowTest::TearDown();
  }

  MainForm* OpenOnSettings() {
    MainForm* form = OpenMainForm();
    if (form) {
      form->tabbox_main->SelectItem(4);
      form->ProcessLayout();
    }
    return form;
  }
  // The ids of the row's previews, in row order, as "1 2 3 ...".
  static std::string Row(MainForm* form) {
    std::string out;
    for (int i = 0; i < form->frequentAppBox->GetCount(); ++i) {
      auto* item = dynamic_cast<AppItemUi*>(form->frequentAppBox->GetItemAt(i));
      if (!item) return "not a preview";
      if (item->GetCellIndex() != i) return "preview " + item->GetEntry().id + " in cell " + std::to_string(item->GetCellIndex());
      out += (out.empty() ? "" : " ") + item->GetEntry().id;
    }
    return out;
  }
  // The ids by stored position ("col"), as "1 2 3 ...".
  std::string Stored() const {
    win::IniFile file;
    EXPECT_TRUE(file.Load(ini));
    std::map<int, std::string> byCol;
    for (int id = 1; id <= 10; ++id)
      byCol[std::stoi(file.Get(std::to_string(id), "col").value_or("0"))] = std::to_string(id);
    std::string out;
    for (const auto& [col, id] : byCol) out += (out.empty() ? "" : " ") + std::to_string(col) + ":" + id;
    return out;
  }
  std::string IniBytes() const {
    std::ifstream in(ini);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A point of the window's client area on the screen.
  static ui::UiPoint Screen(MainForm* form, ui::UiPoint client) {
    POINT p{client.x, client.y};
    ui::ClientToScreen(form->GetHWND(), &p);
    return ui::UiPoint{p.x, p.y};
  }
  static ui::UiPoint CentreOf(MainForm* form, int index) {
    const ui::UiRect rc = form->frequentAppBox->GetItemAt(index)->GetVisualPos();
    return Screen(form, ui::UiPoint{(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2});
  }
  // Presses on a preview and moves by (dx, dy): the drag starts or not.
  void PressAndMove(MainForm* form, int index, int dx, int dy) {
    const ui::UiPoint at = CentreOf(form, index);
    driver.ScreenMouse(WM_LBUTTONDOWN, at);
    driver.ScreenMouse(WM_MOUSEMOVE, ui::UiPoint{at.x + dx, at.y + dy});
  }
  void Release(ui::UiPoint screen) {
    driver.ScreenMouse(WM_LBUTTONUP, screen);
    driver.RunPending();
  }

  std::string ini;
  static constexpr const char* kDefault = "1 2 3 4 5 6 7 8 9 10";
  static constexpr const char* kDefaultStored = "1:1 2:2 3:3 4:4 5:5 6:6 7:7 8:8 9:9 10:10";
};

TEST_F(SideBarEditorTest, APressWithoutAMoveOfMoreThanOnePixelStartsNoDrag) {
  Run([&] {
    MainForm* form = OpenOnSettings();
    ASSERT_NE(form, nullptr);
    ASSERT_EQ(Row(form), kDefault);
    const std::string before = IniBytes();
    struct Case {
      int dx, dy;
    } cases[] = {{0, 0}, {1, 0}, {0, -1}, {1, 1}, {-1, 1}};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy));
      PressAndMove(form, 2, c.dx, c.dy);
      EXPECT_EQ(AppWindow::GetCurrent(), nullptr);
      EXPECT_EQ(form->dragItem, nullptr);
      Release(CentreOf(form, 2));
      EXPECT_FALSE(form->dragPressed);
      EXPECT_EQ(Row(form), kDefault);
    }
    // A move with the button up does not start one either.
    const ui::UiPoint at = CentreOf(form, 2);
    driver.ScreenMouse(WM_MOUSEMOVE, ui::UiPoint{at.x + 20, at.y});
    EXPECT_EQ(AppWindow::GetCurrent(), nullptr);
    EXPECT_EQ(IniBytes(), before);
    form->Close();
  });
}

TEST_F(SideBarEditorTest, ADragMovesThePreviewAlongTheRowAndSavesTheOrder) {
  Run([&] {
    MainForm* form = OpenOnSettings();
    ASSERT_NE(form, nullptr);
    const ui::UiRect row = form->frequentAppBox->GetVisualPos();

    // Two pixels: the drag starts, the preview leaves the row and the rest
    // close up; the ghost follows the held button.
    PressAndMove(form, 0, 2, 0);
    ASSERT_NE(AppWindow::GetCurrent(), nullptr);
    EXPECT_EQ(form->dragItem != nullptr, true);
    EXPECT_EQ(Row(form), "2 3 4 5 6 7 8 9 10");
    EXPECT_FALSE(form->dragPressed);
    // Dropped right of the last preview (still over the row): it goes last.
    const ui::UiPoint end = Screen(form, ui::UiPoint{row.left + 9 * 90 + 40, (row.top + row.bottom) / 2});
    driver.ScreenMouse(WM_MOUSEMOVE, end);
    Release(end);
    EXPECT_EQ(AppWindow::GetCurrent(), nullptr);
    EXPECT_EQ(form->dragItem, nullptr);
    EXPECT_EQ(Row(form), "2 3 4 5 6 7 8 9 10 1");
    EXPECT_EQ(Stored(), "1:2 2:3 3:4 4:5 5:6 6:7 7:8 8:9 9:10 10:1");

    // Onto the second preview, from below the row: it takes that place.
    PressAndMove(form, 5, 0, 3);  // "7"
    ASSERT_EQ(Row(form), "2 3 4 5 6 8 9 10 1");
    Release(Screen(form, ui::UiPoint{row.left + 90 + 40, row.bottom + 60}));
    EXPECT_EQ(Row(form), "2 7 3 4 5 6 8 9 10 1");
    EXPECT_EQ(Stored(), "1:2 2:7 3:3 4:4 5:5 6:6 7:8 8:9 9:10 10:1");
    // The moved preview shows its own name again.
    EXPECT_EQ(dynamic_cast<ui::Box*>(form->frequentAppBox->GetItemAt(1))->FindSubControl(L"app_name")->GetText(), L"键盘");
    form->Close();
  });
}

TEST_F(SideBarEditorTest, ADropLeftOrRightOfTheRowPutsThePreviewBackAndSavesNothing) {
  Run([&] {
    MainForm* form = OpenOnSettings();
    ASSERT_NE(form, nullptr);
    const ui::UiRect row = form->frequentAppBox->GetVisualPos();
    const std::string before = IniBytes();
    for (int x : {row.left - 5, row.right + 5}) {
      SCOPED_TRACE(x);
      PressAndMove(form, 3, -4, 0);
      ASSERT_EQ(Row(form), "1 2 3 5 6 7 8 9 10");
      Release(Screen(form, ui::UiPoint{x, (row.top + row.bottom) / 2}));
      EXPECT_EQ(Row(form), kDefault);
      EXPECT_EQ(form->dragItem, nullptr);
      EXPECT_EQ(IniBytes(), before);
    }
    form->Close();
  });
}

TEST_F(SideBarEditorTest, TheResetStoresTheDefaultOrderAndAModeChangeKeepsTheStoredOne) {
  {
    win::IniFile file;
    ASSERT_TRUE(file.Load(ini));
    for (int id = 1; id <= 10; ++id) file.Set(std::to_string(id), "col", std::to_string(11 - id));
    ASSERT_TRUE(file.Save(ini));
  }
  Run([&] {
    MainForm* form = OpenOnSettings();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(Row(form), "10 9 8 7 6 5 4 3 2 1");
    EXPECT_TRUE(driver.FindAs<ui::Option>(form, "option_icon_and_text")->IsSelected());

    // Icon only, then text only: the stored order, each preview in its mode.
    struct Case {
      const char* option;
      int mode;
      AppItemUi::DisplayMode shown;
    } cases[] = {{"option_icon", 1, AppItemUi::kIconOnly},
                 {"option_text", 2, AppItemUi::kNameOnly},
                 {"option_icon_and_text", 0, AppItemUi::kIconAndName}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.option);
      ASSERT_TRUE(driver.FindAs<ui::Option>(form, c.option)->Activate());
      driver.RunPending();
      EXPECT_EQ(Settings().getIntegerForKey("set_sidebar", -1), c.mode);
      EXPECT_EQ(Row(form), "10 9 8 7 6 5 4 3 2 1");
      for (int i = 0; i < form->frequentAppBox->GetCount(); ++i)
        EXPECT_EQ(dynamic_cast<AppItemUi*>(form->frequentAppBox->GetItemAt(i))->GetDisplayMode(), c.shown);
    }

    driver.Click(driver.Find(form, "btn_restore_default"));
    EXPECT_EQ(Stored(), kDefaultStored);
    EXPECT_EQ(Row(form), kDefault);
    // The names and pictures stay in the file.
    win::IniFile file;
    ASSERT_TRUE(file.Load(ini));
    EXPECT_EQ(file.Get("3", "name").value_or(""), "旋转");
    EXPECT_EQ(file.Get("3", "icon").value_or(""), "pad2/pad_rotate.png");
    form->Close();
  });
}

}  // namespace
}  // namespace main_window_test
