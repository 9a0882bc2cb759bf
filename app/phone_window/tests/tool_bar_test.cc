// The side tool bar shared by both phone windows: the layout file, the
// split between bar and pop-up, the buttons, and the pop-up window.
#include "app/phone_window/tool_bar.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/core/app_db.h"
#include "app/core/storage_manager.h"
#include "app/core/tests/test_home.h"
#include "app/phone_window/tests/phone_window_test_env.h"
#include "app/phone_window/toolbar_form.h"
#include "platform/kit/ui/ui.h"

namespace {

using vxtest::RecordingPadForm;

// Reduces items to their marks, so an order can be compared as a short list of strings.
std::vector<std::string> Marks(const std::vector<ToolItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.mark);
  return out;
}

// Builds n items with icons i1, i2 ... and marks m1, m2 ...; the titles are the same, so the
// number tells them apart. Zero gives an empty list.
std::vector<ToolItem> Numbered(int n) {
  std::vector<ToolItem> out;
  for (int i = 1; i <= n; ++i) {
    ToolItem item{"i", "", "t", "m"};
    item.icon += std::to_string(i);
    item.mark += std::to_string(i);
    out.push_back(item);
  }
  return out;
}

// The stream is a temporary that is destroyed at the end of its statement, so the text is flushed
// and the file closed before the caller reads the path. Binary mode keeps the line ends as given.
std::string WriteFile(const std::string& name, const std::string& text) {
  const std::string path = TestHome() + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(ToolBarLayout, TheShippedFileHoldsTheTenToolsInOrder) {
  auto items = tool_bar::readToolItems(pwtest::ShippedAppPos());
  EXPECT_EQ(Marks(items), (std::vector<std::string>{"volume_up", "volume_down", "rotation", "upper", "below",
                                                      "screenshot", "keyboard", "clipboard", "upload", "shake"}));
  // One item is compared whole, so that the image, selected image, title and mark are each checked
  // to land in their own field.
  EXPECT_EQ(items[6], (ToolItem{"pad2/pad_keyboard.png", "pad2/pad_keyboard_selected.png", "键盘", "keyboard"}));
  EXPECT_EQ(items[0].title, "音量+");
}

TEST(ToolBarLayout, SortedByColumnKeepingSectionOrderOnTies) {
  // Sections 1..10; "col": 5, 2, x (0), 2, absent (0), 9, 1, 2, -3, 7.
  const std::string text =
      "[1]\nmark=a\ncol=5\n[2]\nmark=b\ncol=2\n[3]\nmark=c\ncol=x\n[4]\nmark=d\ncol=2\n[5]\nmark=e\n"
      "[6]\nmark=f\ncol=9\n[7]\nmark=g\ncol=1\n[8]\nmark=h\ncol=2\n[9]\nmark=i\ncol=-3\n[10]\nmark=j\ncol=7\n"
      "[11]\nmark=k\ncol=0\n";
  auto items = tool_bar::readToolItems(ui::Utf8ToWide(WriteFile("app_pos_sort.ini", text)));
  // By value: i (-3), c and e (0), g (1), b, d and h (2), a (5), j (7), f (9). Section 11 has col
  // 0 and would follow e if it were read, so its absence shows that reading stops at ten.
  EXPECT_EQ(Marks(items), (std::vector<std::string>{"i", "c", "e", "g", "b", "d", "h", "a", "j", "f"}));

  // Without a file: ten items with empty texts, still listed.
  auto empty = tool_bar::readToolItems(ui::Utf8ToWide(TestHome() + "no_such_app_pos.ini"));
  ASSERT_EQ(empty.size(), 10u);
  for (const auto& item : empty) EXPECT_EQ(item, ToolItem{});

  // A value is kept to 256 characters (not bytes).
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "键";
  auto cut = tool_bar::readToolItems(ui::Utf8ToWide(WriteFile("app_pos_long.ini", "[1]\nname=" + wide + "\n")));
  std::string expected;
  for (int i = 0; i < 256; ++i) expected += "键";
  // The character takes three bytes in UTF-8, so 256 of them are 768 bytes; a limit counted in
  // bytes would cut far earlier. Section 1 stays at index 0 because the sections without a col tie
  // with it.
  EXPECT_EQ(cut[0].title, expected);
}

TEST(ToolBarLayout, SlotsAndTheSplitBetweenBarAndPopUp) {
  // (h - 80) / 58 - 1, never below 0.
  EXPECT_EQ(tool_bar::slotCount(660), 9);  // 580 / 58 = 10
  EXPECT_EQ(tool_bar::slotCount(370), 4);  // 290 / 58 = 5
  EXPECT_EQ(tool_bar::slotCount(195), 0);  // 115 / 58 = 1
  EXPECT_EQ(tool_bar::slotCount(100), 0);  // 20 / 58 = 0, -1 clamped
  // The division truncates toward zero: -80 / 58 is -1, less one is -2, which is clamped like the
  // case above.
  EXPECT_EQ(tool_bar::slotCount(0), 0);

  struct Case {
    int items, slots;
    size_t bar;  // items shown before "more"
    bool more;
    size_t overflow;
  } cases[] = {
      {9, 9, 9, false, 0},   // exactly as many as fit
      {10, 9, 8, true, 2},   // one place kept for "more"
      {8, 9, 8, false, 0},   // fewer than fit
      {3, 0, 0, true, 3},    // no room at all: "more" alone
      {3, 1, 0, true, 3},    // one slot goes to "more"
      {1, 1, 1, false, 0},
      {0, 0, 0, false, 0},
      {3, 4, 3, false, 0},
  };
  for (const auto& c : cases) {
    auto items = Numbered(c.items);
    // With 10 items and 9 slots the bar gets m1 to m8 and then "more", nine entries in total,
    // while m9 and m10 go to the overflow.
    auto split = tool_bar::splitItems(items, c.slots);
    SCOPED_TRACE(std::to_string(c.items) + " items, " + std::to_string(c.slots) + " slots");
    ASSERT_EQ(split.bar.size(), c.bar + (c.more ? 1 : 0));
    for (size_t i = 0; i < c.bar; ++i) EXPECT_EQ(split.bar[i], items[i]);
    if (c.more) {
      EXPECT_EQ(split.bar.back(), (ToolItem{"pad2/pad_more.png", "", "更多", "more"}));
    }
    ASSERT_EQ(split.overflow.size(), c.overflow);
    // The overflow starts at the item after the last one in the bar, so no item is lost or shown
    // twice.
    for (size_t i = 0; i < c.overflow; ++i) EXPECT_EQ(split.overflow[i], items[c.bar + i]);
  }
}

// The input mixes tools that stay with tools that go, in an order unlike the shipped file's, to
// show that the filter keeps the order it is given.
TEST(ToolBarLayout, AViewOnlySharedPhoneKeepsRotationPreviousAndNext) {
  std::vector<ToolItem> items;
  for (const char* m : {"volume_up", "below", "rotation", "keyboard", "upper", "shake"})
    items.push_back(ToolItem{"", "", "", m});
  struct Case {
    int authorizeType;
    std::string authorizedUserId;
    bool filtered;
  } cases[] = {
      {2, "10001", true},
      {1, "10001", false},     // shared, but not for viewing only
      {2, "10002", false},     // another user
      {2, "", false},
      {2, "10001x", false},    // not a whole number
      {2, " 10001", false},
      {2, "010001", true},     // base 10, leading zero
      {0, "", false},
  };
  for (const auto& c : cases) {
    PadInfo pad;
    pad.authorizeType = c.authorizeType;
    pad.authorizedUserId = c.authorizedUserId;
    // The viewer's id is 10001. Filtering needs both type 2 and an authorised id that reads as
    // exactly that number; failing either leaves the list untouched.
    auto kept = tool_bar::keepForViewer(items, pad, 10001);
    SCOPED_TRACE(c.authorizedUserId + " type " + std::to_string(c.authorizeType));
    if (c.filtered) {
      EXPECT_EQ(Marks(kept), (std::vector<std::string>{"below", "rotation", "upper"}));
    } else {
      EXPECT_EQ(kept, items);
    }
  }
}

// The settings that the tool box reads live in a singleton shared between tests, so SetUp gives
// them known values and TearDown deletes them again.
class ToolBarWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(driver.Startup(pwtest::ResourceRoot()));
    auto& s = StorageManager::getInstance();
    s.setIntegerForKey("set_sidebar", 0);
    s.setBoolForKey("open_keymap", false);
    s.setBoolForKey("blow_status", false);
  }
  void TearDown() override {
    auto& s = StorageManager::getInstance();
    s.deleteValueForKey("set_sidebar");
    s.deleteValueForKey("open_keymap");
    s.deleteValueForKey("blow_status");
  }
  ui::TestDriver driver;
};

TEST_F(ToolBarWindowTest, ButtonsFollowTheSidebarSettingAndReportTheirMark) {
  std::vector<ToolItem> items{{"pad2/pad_rotate.png", "", "旋转", "rotation"},
                              {"pad2/pad_keyboard.png", "pad2/pad_keyboard_selected.png", "键盘", "keyboard"},
                              {"pad2/pad_blow.png", "", "吹一吹", "blow"}};
  driver.Run([&] {
    RecordingPadForm window;
    ASSERT_TRUE(window.Open());
    auto* box = new ui::VBox();
    window.GetRoot()->Add(box);
    box->Add(new ui::Control());  // emptied first
    std::vector<std::string> clicks;
    auto onClick = [&](const std::wstring& mark) {
      clicks.push_back(ui::WideToUtf8(mark));
      return true;
    };

    // Set before the box is filled; when the settings change further down, the box is filled again
    // before its buttons are looked at.
    StorageManager::getInstance().setBoolForKey("open_keymap", true);
    tool_bar::fillToolBox(box, items, onClick);
    // Three rather than four: the placeholder control added above has been removed.
    ASSERT_EQ(box->GetCount(), 3);
    for (int i = 0; i < 3; ++i) {
      ui::Control* button = box->GetItemAt(i);
      EXPECT_EQ(ui::WideToUtf8(button->GetName()), items[i].mark);
      auto* box_i = dynamic_cast<ui::Box*>(button);
      ASSERT_TRUE(box_i);
      auto* logo = dynamic_cast<ui::CheckBox*>(box_i->FindSubControl(L"img_logo"));
      ASSERT_TRUE(logo);
      EXPECT_EQ(ui::WideToUtf8(logo->GetStateImage(ui::kControlStateNormal)), items[i].icon);
      // Without a selected image the image itself stands for the state.
      const std::string selected = items[i].iconSelected.empty() ? items[i].icon : items[i].iconSelected;
      EXPECT_EQ(ui::WideToUtf8(logo->GetSelectedStateImage(ui::kControlStateNormal)), selected);
      // "keyboard" is selected through open_keymap; "blow" is not, since SetUp left blow_status
      // false.
      EXPECT_EQ(logo->IsSelected(), items[i].mark == "keyboard");
      EXPECT_EQ(driver.Text(box_i->FindSubControl(L"label_title")), items[i].title);
      EXPECT_TRUE(driver.Visible(logo));
      EXPECT_TRUE(driver.Visible(box_i->FindSubControl(L"label_title")));
    }
    // Each button is 50 high, as the pop-up places them.
    window.ProcessLayout();
    // Positions are read after ProcessLayout, which places the newly added buttons.
    EXPECT_EQ(box->GetItemAt(0)->GetPos().GetHeight(), 50);

    driver.Click(box->GetItemAt(2));
    driver.Click(box->GetItemAt(0));
    // The buttons were clicked in the order 2, 0, and the callback receives the mark, not the
    // index or the title.
    EXPECT_EQ(clicks, (std::vector<std::string>{"blow", "rotation"}));

    // 1: images only; 2: titles only. "blow" follows "blow_status".
    auto& s = StorageManager::getInstance();
    s.setBoolForKey("open_keymap", false);
    s.setBoolForKey("blow_status", true);
    for (int sidebar : {1, 2}) {
      s.setIntegerForKey("set_sidebar", sidebar);
      tool_bar::fillToolBox(box, items, onClick);
      ASSERT_EQ(box->GetCount(), 3);
      auto* b = dynamic_cast<ui::Box*>(box->GetItemAt(2));
      auto* logo = dynamic_cast<ui::CheckBox*>(b->FindSubControl(L"img_logo"));
      EXPECT_EQ(driver.Visible(logo), sidebar == 1) << sidebar;
      EXPECT_EQ(driver.Visible(b->FindSubControl(L"label_title")), sidebar == 2) << sidebar;
      // The two settings are now the reverse of the first fill, so "blow" is selected and
      // "keyboard" no longer is.
      EXPECT_TRUE(logo->IsSelected());
      auto* kb = dynamic_cast<ui::Box*>(box->GetItemAt(1));
      EXPECT_FALSE(dynamic_cast<ui::CheckBox*>(kb->FindSubControl(L"img_logo"))->IsSelected());
      window.ProcessLayout();
      // The height stays 50 whether the title or the image is hidden, so the pop-up's size can be
      // reckoned from the number of items.
      EXPECT_EQ(b->GetPos().GetHeight(), 50);
    }
  });
}

TEST_F(ToolBarWindowTest, PopUpBesideTheOwnerFollowsItAndClosesWhenNothingOverflows) {
  driver.Run([&] {
    RecordingPadForm owner;
    ASSERT_TRUE(owner.Open());
    owner.SetPos(ui::UiRect(100, 50, 462, 698), false, SWP_NOZORDER);
    ToolbarForm* popup = nullptr;
    auto three = Numbered(3);

    // Nothing open: a refresh opens nothing.
    tool_bar::refreshPopup(popup, owner, three);
    // The pop-up pointer is passed by reference: the functions set it when they open a window and
    // null it when they close one.
    EXPECT_EQ(popup, nullptr);

    tool_bar::togglePopup(popup, &owner, three);
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(popup->GetWindowClassName(), L"ToolbarForm");
    // The left edge is the owner's right edge, 462, and the top is the owner's top, 50. Three
    // buttons of 50 make the height 150, so the bottom is 200.
    EXPECT_EQ(popup->GetWindowRect(), ui::UiRect(462, 50, 502, 200));  // 40 x 150
    EXPECT_TRUE(popup->IsWindowVisible());
    EXPECT_TRUE(owner.IsActive());  // shown without taking the focus
    auto* box = dynamic_cast<ui::Box*>(popup->FindControl(L"box_tool"));
    ASSERT_TRUE(box);
    ASSERT_EQ(box->GetCount(), 3);

    // A click goes to the owner by the button's name.
    popup->ProcessLayout();
    // Relative to the pop-up, not the screen: the second button starts below the first one's 50.
    EXPECT_EQ(box->GetItemAt(1)->GetPos(), ui::UiRect(0, 50, 40, 100));
    driver.Click(box->GetItemAt(1));
    EXPECT_EQ(owner.calls("OnClick").size(), 1u);
    EXPECT_EQ(owner.calls("OnClick")[0].args, "m2");

    // The owner moves and its overflow shrinks: placed and filled again.
    owner.MoveWindow(300, 10);
    tool_bar::refreshPopup(popup, owner, Numbered(2));
    ASSERT_NE(popup, nullptr);
    // The owner keeps its width of 362, so its right edge is now 300 + 362 = 662; two buttons from
    // y 10 end at 110.
    EXPECT_EQ(popup->GetWindowRect(), ui::UiRect(662, 10, 702, 110));
    // The box pointer found before the refresh is still used here: the same window is filled
    // again, not replaced.
    EXPECT_EQ(box->GetCount(), 2);

    // Everything fits now: closed and forgotten.
    tool_bar::refreshPopup(popup, owner, {});
    EXPECT_EQ(popup, nullptr);
    // The pointer is null at once, but the window itself is gone after the pending work has run.
    driver.RunPending();
    EXPECT_TRUE(driver.FindWindows(L"ToolbarForm").empty());

    // "more" twice: open, then closed again.
    tool_bar::togglePopup(popup, &owner, three);
    ASSERT_NE(popup, nullptr);
    tool_bar::togglePopup(popup, &owner, three);
    EXPECT_EQ(popup, nullptr);
    driver.RunPending();
    EXPECT_TRUE(driver.FindWindows(L"ToolbarForm").empty());
  });
}

TEST_F(ToolBarWindowTest, PopUpWithoutALiveOwnerIgnoresClicks) {
  driver.Run([&] {
    auto* orphan = driver.Open<ToolbarForm>(nullptr);
    ASSERT_TRUE(orphan);
    orphan->setItems(Numbered(2));
    // False says that no owner took the click; with a live owner the same call returns true, as
    // checked below.
    EXPECT_FALSE(orphan->onItemClick(L"m1"));
    driver.Click(driver.Find(orphan, "m1"));  // nothing to call, nothing breaks

    ToolbarForm* popup = nullptr;
    {
      // Held by a unique_ptr in its own block, so the owner is destroyed at the closing brace
      // while popup still points to its window.
      auto owner = std::make_unique<RecordingPadForm>();
      ASSERT_TRUE(owner->Open());
      tool_bar::togglePopup(popup, owner.get(), Numbered(2));
      ASSERT_NE(popup, nullptr);
      EXPECT_TRUE(popup->onItemClick(L"m1"));
      EXPECT_EQ(owner->count("OnClick"), 1u);
    }
    // The owner is gone before the pop-up's close has run.
    EXPECT_FALSE(popup->onItemClick(L"m2"));
    // Both windows are closed by hand, and the closes are run before the test body ends so that
    // neither is left open.
    popup->Close(1);
    orphan->Close(1);
    driver.RunPending();
  });
}

}  // namespace
