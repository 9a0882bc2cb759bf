// The device lists beside the cards: the counts and rows of the flat
// lists, the search box and the batch search, the sort menu's new order,
// the device-type quick filter.
#include <json/json.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/core/event_bus.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/main_window/tests/main_window_fixture.h"
#include "app/phone_list/pad_list_item_new.h"
#include "app/ui/tile_box_list.h"

namespace main_window_test {
namespace {

using vxtest::FakeService;

constexpr char kListPath[] = "/vantorix/api/userEquipment/list";

struct Phone {
  int id;
  std::string name;
  std::string supplier = "5";
  std::string android = "12";
  std::string created = "2026-01-05 09:30:00";
};

Json::Value OneGroupReply(const std::vector<Phone>& phones) {
  Json::Value g(Json::objectValue);
  g["groupId"] = 1;
  g["groupName"] = "默认分组";
  g["defaultFlag"] = true;
  g["userPads"] = Json::Value(Json::arrayValue);
  for (const Phone& phone : phones) {
    Json::Value p(Json::objectValue);
    p["equipmentId"] = phone.id;
    p["padCode"] = "P" + std::to_string(phone.id);
    p["padName"] = phone.name;
    p["supplierType"] = phone.supplier;
    p["androidVersion"] = phone.android;
    p["goodMonthName"] = phone.supplier == "1" ? "安卓10 标准版" : "安卓10 高配版";
    p["createTime"] = phone.created;
    p["status"] = 2;  // billing stopped: no keys or sessions asked for
    p["cvmStatus"] = 100;
    g["userPads"].append(p);
  }
  Json::Value list(Json::arrayValue);
  list.append(g);
  return list;
}

class DeviceListTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    RecordAnalytics();
  }
  void TearDown() override {
    Settings().setIntegerForKey("sort_type", 0);
    MainWindowTest::TearDown();
  }

  // One group of `n` phones ("row 1" on) is what the service lists: many
  // view heights of rows.
  void ServeRows(int n) {
    std::vector<Phone> phones;
    for (int id = 1; id <= n; ++id) phones.push_back({id, "row " + std::to_string(id)});
    service.SetReply(kListPath, FakeService::Ok(OneGroupReply(phones)));
  }
  static PadListItemNew* Row(ui::ListBox* list, int i) {
    return dynamic_cast<PadListItemNew*>(list->GetItemAt(static_cast<size_t>(i)));
  }

  static std::vector<int32_t> Visible() {
    auto lock = UserManager::getInstance().lock();
    return UserManager::getInstance().getVisiblePadList();
  }
  static int BarMode() {
    auto lock = UserManager::getInstance().lock();
    return UserManager::getInstance().getViewState().deviceBarMode;
  }
  // The data ids of a list's rows, in order.
  std::vector<std::string> Rows(MainForm* form, const std::string& list) {
    std::vector<std::string> ids;
    auto* box = driver.FindAs<ui::ListBox>(form, list);
    for (int i = 0; box && i < box->GetCount(); ++i)
      ids.push_back(wideToUtf8(box->GetItemAt(static_cast<size_t>(i))->GetDataID()));
    return ids;
  }
  // A click where the control is now: boxes shown or hidden move others.
  void ClickOn(MainForm* form, ui::Control* control) {
    form->ProcessLayout();
    driver.Click(control);
  }
  void ClickOn(MainForm* form, const std::string& name) { ClickOn(form, driver.Find(form, name)); }
  std::string Text(MainForm* form, const std::string& name) { return driver.Text(driver.Find(form, name)); }
  bool Shown(MainForm* form, const std::string& name) { return driver.Find(form, name)->IsVisible(); }
  int Page(MainForm* form) { return form->tabbox_list->GetCurSel(); }
  static std::vector<int32_t> VisibleCards(MainForm* form) {
    std::vector<int32_t> ids;
    for (ui::Control* c : form->tilebox_main->GetItems())
      if (c->IsVisible()) ids.push_back(std::stoi(wideToUtf8(c->GetDataID())));
    return ids;
  }
};

TEST_F(DeviceListTest, EmptyListsAndAnEmptySearchPage) {
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    // Only the placeholder is visible: no row and a count of 0.
    EXPECT_EQ(Visible(), (std::vector<int32_t>{0}));
    EXPECT_EQ(Text(form, "label_all_num"), "全部设备(0)");
    EXPECT_TRUE(Rows(form, "listbox_all").empty());

    // The batch search with both texts empty shows nothing at all.
    ClickOn(form, "btn_goto_batch_search");
    EXPECT_EQ(Page(form), 3);
    EXPECT_EQ(BarMode(), 3);
    EXPECT_TRUE(Visible().empty());
    EXPECT_EQ(Text(form, "label_search_result_num"), "搜索结果(0)");
    EXPECT_TRUE(Rows(form, "listbox_search_result").empty());
    EXPECT_FALSE(Shown(form, "box_search"));
    EXPECT_TRUE(Shown(form, "box_batch_search"));
    form->Close();
  });
}

TEST_F(DeviceListTest, TypingDuringASynchronisedOperationIsRefusedOncePerKey) {
  service.SetReply(kListPath, FakeService::Ok(OneGroupReply({{11, "alpha"}, {12, "beta"}})));
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getViewState().syncState = 1;
    }
    driver.Type(form->rich_search_name, std::string("a"));
    EXPECT_EQ(ToastTexts(), std::vector<std::wstring>{L"正在同步操作中，请先关闭同步操作"});
    EXPECT_TRUE(form->rich_search_name->GetText().empty());
    EXPECT_TRUE(form->searchText.empty());
    EXPECT_EQ(Page(form), 0);
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getViewState().syncState = 0;
    }
  });
}

TEST_F(DeviceListTest, SearchBatchSearchAndTheirWayBack) {
  service.SetReply(kListPath, FakeService::Ok(OneGroupReply(
                                  {{11, "alpha"}, {12, "beta"}, {13, "AB"}, {14, "gamma"}})));
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(Text(form, "label_all_num"), "全部设备(4)");
    EXPECT_EQ(Rows(form, "listbox_all"), (std::vector<std::string>{"13", "11", "12", "14"}));

    // Case-sensitive: "ab" finds nothing, "AB" the phone named so.
    driver.Type(form->rich_search_name, std::string("ab"));
    EXPECT_EQ(Page(form), 3);
    EXPECT_EQ(BarMode(), 3);
    EXPECT_FALSE(Shown(form, "box_tab_header"));
    EXPECT_TRUE(Shown(form, "btn_clear_search"));
    EXPECT_FALSE(Shown(form, "btn_goto_batch_search"));
    EXPECT_EQ(Text(form, "label_search_result_num"), "搜索结果(0)");
    EXPECT_TRUE(VisibleCards(form).empty());
    form->rich_search_name->SetText(L"AB");
    EXPECT_EQ(Rows(form, "listbox_search_result"), (std::vector<std::string>{"13"}));
    EXPECT_EQ(VisibleCards(form), (std::vector<int32_t>{13}));

    // The clear button: page 0 while the bar mode reads 3.
    ClickOn(form, form->btn_clear_search);
    EXPECT_EQ(Page(form), 0);
    EXPECT_EQ(BarMode(), 3);
    EXPECT_TRUE(form->searchText.empty());
    EXPECT_TRUE(form->rich_search_name->GetText().empty());
    EXPECT_TRUE(Shown(form, "box_tab_header"));
    EXPECT_FALSE(Shown(form, "btn_clear_search"));
    EXPECT_EQ(Text(form, "label_all_num"), "全部设备(4)");

    // Batch lines: either line finds; empty lines change nothing.
    ClickOn(form, form->btn_goto_batch_search);
    // One name a line, each drawn as a line of its own from the top.
    EXPECT_EQ(form->rich_batch_search_name->GetTextStyle() & (ui::DT_SINGLELINE | ui::DT_VCENTER), 0u);
    for (const char* text : {"alp\rgam", "alp\r\r\rgam\r"}) {
      SCOPED_TRACE(text);
      form->rich_batch_search_name->SetText(utf8ToWide(text));
      ClickOn(form, "btn_batch_search");
      EXPECT_EQ(Rows(form, "listbox_search_result"), (std::vector<std::string>{"11", "14"}));
      EXPECT_EQ(Text(form, "label_search_result_num"), "搜索结果(2)");
    }
    ClickOn(form, "btn_batch_clean");
    EXPECT_TRUE(form->batchSearchText.empty());
    EXPECT_TRUE(Rows(form, "listbox_search_result").empty());

    // Back from the batch search: an earlier plain search stays in force.
    ClickOn(form, "btn_search_back");
    form->ProcessLayout();
    driver.Type(form->rich_search_name, std::string("a"));
    // The handler itself: the button hides while a plain search is typed.
    form->onGotoBatchSearch();
    form->rich_batch_search_name->SetText(L"be");
    ClickOn(form, "btn_batch_search");
    EXPECT_EQ(Rows(form, "listbox_search_result"), (std::vector<std::string>{"12"}));
    ClickOn(form, "btn_search_back");
    EXPECT_EQ(Page(form), 0);
    EXPECT_EQ(BarMode(), 3);
    EXPECT_TRUE(form->batchSearchText.empty());
    EXPECT_EQ(form->searchText, "a");
    EXPECT_TRUE(Shown(form, "box_search"));
    EXPECT_FALSE(Shown(form, "box_batch_search"));
    // "AB" lacks a lower-case "a"; rows that stay keep their place and the
    // count is the rows shown.
    EXPECT_EQ(Rows(form, "listbox_all"), (std::vector<std::string>{"11", "12", "14"}));
    EXPECT_EQ(Text(form, "label_all_num"), "全部设备(3)");
    form->Close();
  });
}

TEST_F(DeviceListTest, ANewSortOrderReordersCardsTreeAndListRows) {
  service.SetReply(kListPath,
                   FakeService::Ok(OneGroupReply({{11, "a1", "5", "12", "2026-01-01 08:00:00"},
                                                  {12, "a2", "5", "12", "2026-02-01 08:00:00"},
                                                  {13, "a3", "5", "12", "2026-03-01 08:00:00"}})));
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(Rows(form, "listbox_all"), (std::vector<std::string>{"11", "12", "13"}));
    auto* list = driver.FindAs<ui::ListBox>(form, "listbox_all");
    ui::Control* firstRow = list->GetItemAt(0);

    // The menu below the sort button, the current order shown selected.
    ClickOn(form, "btn_sort_type");
    auto menus = driver.FindWindows(L"MenuWnd");
    ASSERT_FALSE(menus.empty());
    EXPECT_EQ(form->currentMenu, menus.back());
    auto* current = driver.FindAs<ui::ListContainerElement>(menus.back(), "menu_sort_default");
    ASSERT_NE(current, nullptr);
    EXPECT_TRUE(current->IsSelected());
    driver.Click(driver.Find(menus.back(), "menu_sort_create_desc"));
    driver.RunPending();
    EXPECT_EQ(form->currentMenu, nullptr);

    EXPECT_EQ(form->sortType, 1);
    EXPECT_EQ(Settings().getIntegerForKey("sort_type", 0), 1);
    std::vector<int32_t> cards;
    for (ui::Control* c : form->tilebox_main->GetItems()) cards.push_back(std::stoi(wideToUtf8(c->GetDataID())));
    EXPECT_EQ(cards, (std::vector<int32_t>{13, 12, 11}));
    // The rows follow the cards: the same rows, moved, each knowing its new
    // place (a click selects a row through it).
    EXPECT_EQ(Rows(form, "listbox_all"), (std::vector<std::string>{"13", "12", "11"}));
    EXPECT_EQ(list->GetItemAt(2), firstRow);
    for (int i = 0; i < list->GetCount(); ++i)
      EXPECT_EQ(dynamic_cast<ui::ListContainerElement*>(list->GetItemAt(static_cast<size_t>(i)))->GetIndex(), i);
    // The group tree, built when its page shows, in the new order.
    form->onTabGroup();
    driver.RunPending();
    ui::TreeNode* group = form->padcode_tree->GetRootNode()->GetChildNode(0);
    ASSERT_NE(group, nullptr);
    std::vector<std::string> tree;
    for (int i = 0; i < group->GetChildNodeCount(); ++i)
      tree.push_back(wideToUtf8(group->GetChildNode(static_cast<size_t>(i))->GetDataID()));
    EXPECT_EQ(tree, (std::vector<std::string>{"13", "12", "11"}));
    form->Close();
  });
}

TEST_F(DeviceListTest, AFilterThatHidesMostRowsKeepsTheOthersAndTheSelectedOne) {
  // 400 phones, every 40th of supplier "1": the quick filter for that type
  // leaves 10 of them.
  std::vector<Phone> phones;
  for (int id = 1; id <= 400; ++id) phones.push_back({id, "row " + std::to_string(id), id % 40 == 0 ? "1" : "5"});
  service.SetReply(kListPath, FakeService::Ok(OneGroupReply(phones)));
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    auto* list = driver.FindAs<ui::ListBox>(form, "listbox_all");
    ASSERT_EQ(list->GetCount(), 400);
    ui::Control* eighty = list->GetItemAt(79);
    ui::Control* last = list->GetItemAt(399);
    ASSERT_TRUE(list->SelectItem(79, false, false));

    form->setQuickFilter(1);
    driver.RunPending();
    EXPECT_EQ(Rows(form, "listbox_all"),
              (std::vector<std::string>{"40", "80", "120", "160", "200", "240", "280", "320", "360", "400"}));
    EXPECT_EQ(Text(form, "label_all_num"), "全部设备(10)");
    // The rows that stay are the same rows, each knowing its new place; the
    // selection stays on its row.
    EXPECT_EQ(list->GetItemAt(1), eighty);
    EXPECT_EQ(list->GetItemAt(9), last);
    for (int i = 0; i < list->GetCount(); ++i) EXPECT_EQ(Row(list, i)->GetIndex(), i);
    EXPECT_EQ(list->GetCurSel(), 1);

    form->setQuickFilter(0);
    driver.RunPending();
    ASSERT_EQ(list->GetCount(), 400);
    for (int i = 0; i < list->GetCount(); ++i) {
      EXPECT_EQ(Row(list, i)->GetDataID(), std::to_wstring(i + 1));
      EXPECT_EQ(Row(list, i)->GetIndex(), i);
    }
    EXPECT_EQ(list->GetItemAt(79), eighty);
    EXPECT_EQ(list->GetCurSel(), 79);
    form->Close();
  });
}

TEST_F(DeviceListTest, RowsLoadTheirSkinOnlyNearTheViewAndShowTheRecordAsItIsThen) {
  ServeRows(400);
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    form->ProcessLayout();
    EXPECT_EQ(Text(form, "label_all_num"), "全部设备(400)");
    auto* list = driver.FindAs<ui::ListBox>(form, "listbox_all");
    ASSERT_EQ(list->GetCount(), 400);
    ASSERT_GT(list->GetScrollRange().cy, 3 * list->GetPos().GetHeight());
    auto row = [&](int i) { return Row(list, i); };
    auto name = [&](int i) {
      ui::Control* label = row(i)->FindSubControl(std::wstring(L"label_name"));
      return label ? driver.Text(label) : std::string("-");
    };
    ASSERT_NE(row(0), nullptr);
    ASSERT_NE(row(399), nullptr);
    // The first row is in view and filled; the last keeps its place and
    // height with nothing inside.
    EXPECT_TRUE(row(0)->hasInside());
    EXPECT_EQ(name(0), "row 1");
    EXPECT_FALSE(row(399)->hasInside());
    EXPECT_EQ(row(399)->GetCount(), 0u);
    EXPECT_EQ(row(399)->GetDataID(), L"400");
    EXPECT_EQ(row(399)->GetFixedHeight(), row(0)->GetFixedHeight());
    EXPECT_EQ(row(399)->GetPos().top, row(0)->GetPos().top + 399 * row(0)->GetFixedHeight());

    // Renamed and ticked while far, then refreshed: still nothing inside
    // until the row is painted in view, and then the record as it is.
    {
      auto lock = UserManager::getInstance().lock();
      auto& pad = UserManager::getInstance().getPadInfoMap().at(400);
      pad->padName = "renamed";
      pad->selected = true;
    }
    form->filterPadList(true);
    form->ProcessLayout();
    EXPECT_FALSE(row(399)->hasInside());
    list->EndDown();
    ui::RecordingRenderContext ctx;
    list->AlphaPaint(&ctx, list->GetPos());
    EXPECT_TRUE(row(399)->hasInside());
    EXPECT_EQ(name(399), "renamed");
    ASSERT_NE(row(399)->chkSelected, nullptr);
    EXPECT_TRUE(row(399)->chkSelected->IsSelected());
    EXPECT_FALSE(row(200)->hasInside());
    form->Close();
  });
}

TEST_F(DeviceListTest, RowsFarFromTheViewGiveBackTheirInsideAndShowTheSameWhenTheyComeBack) {
  ServeRows(400);
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    form->ProcessLayout();
    auto* list = driver.FindAs<ui::ListBox>(form, "listbox_all");
    ASSERT_EQ(list->GetCount(), 400);
    auto row = [&](int i) { return Row(list, i); };
    auto shown = [&](int i) {
      ui::Control* label = row(i)->FindSubControl(std::wstring(L"label_name"));
      ui::Control* online = row(i)->FindSubControl(std::wstring(L"label_online"));
      if (!label || !online || !row(i)->chkSelected) return std::string("-");
      return driver.Text(label) + (row(i)->chkSelected->IsSelected() ? " ticked " : " unticked ") +
             driver.Text(online);
    };
    ui::RecordingRenderContext ctx;
    ASSERT_NE(row(0), nullptr);
    ASSERT_TRUE(row(0)->hasInside());
    row(0)->chkSelected->Selected(true, true);
    EXPECT_EQ(shown(0), "row 1 ticked 未开机");
    const ui::UiRect place = row(0)->GetPos();
    const int height = row(0)->GetFixedHeight();

    // Painted at the end and laid out again: the first row, far above the
    // view, holds nothing inside but keeps its place, height and id.
    list->EndDown();
    list->AlphaPaint(&ctx, list->GetPos());
    ASSERT_TRUE(row(399)->hasInside());
    list->SetPos(list->GetPos());
    EXPECT_FALSE(row(0)->hasInside());
    EXPECT_EQ(row(0)->GetCount(), 0u);
    EXPECT_EQ(row(0)->chkSelected, nullptr);
    EXPECT_EQ(row(0)->GetPos(), place);
    EXPECT_EQ(row(0)->GetFixedHeight(), height);
    EXPECT_EQ(row(0)->GetDataID(), L"1");

    // Back at the top and painted: what it showed, its tick from the record.
    list->HomeUp();
    list->AlphaPaint(&ctx, list->GetPos());
    EXPECT_TRUE(row(0)->hasInside());
    EXPECT_EQ(shown(0), "row 1 ticked 未开机");
    list->SetPos(list->GetPos());
    EXPECT_FALSE(row(399)->hasInside());
    form->Close();
  });
}

TEST_F(DeviceListTest, DeviceTypeEntriesFollowTheLastListAndFilter) {
  service.Script(kListPath, {FakeService::Ok(OneGroupReply({{11, "a", "5", "10"}, {12, "b", "5", "12"}})),
                             FakeService::Ok(OneGroupReply({{21, "c", "1", "7"}, {22, "d", "1", "10"}}))});
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    auto openTypes = [&]() -> ui::Window* {
      for (ui::Window* old : driver.FindWindows(L"MenuWnd")) old->DestroyWindow();
      driver.RunPending();
      ClickOn(form, form->btn_filter);
      auto filter = driver.FindWindows(L"FilterMenuWnd");
      if (filter.empty()) return nullptr;
      form->showDeviceTypeMenu(driver.Find(filter.front(), "menu_device"));
      auto sub = driver.FindWindows(L"MenuSubWnd");
      return sub.empty() ? nullptr : sub.front();
    };
    ui::Window* types = openTypes();
    ASSERT_NE(types, nullptr);
    EXPECT_FALSE(driver.Find(types, "menu_10b")->IsVisible());
    EXPECT_TRUE(driver.Find(types, "menu_10h")->IsVisible());
    EXPECT_EQ(driver.Text(driver.Find(types, "label_10h")), "安卓10 高配版");
    EXPECT_TRUE(driver.FindAs<ui::ListContainerElement>(types, "menu_all")->IsSelected());
    types->ProcessLayout();  // the entry made visible gets its place
    driver.Click(driver.Find(types, "menu_10h"));
    driver.RunPending();
    EXPECT_EQ(form->quickFilter, 4);
    // The entry names the supplier type: all its phones stay, whatever
    // their Android version.
    EXPECT_EQ(Visible(), (std::vector<int32_t>{11, 12, 0}));

    // The synchronised-control filter's event sets the filter as well.
    EventBus<int>::getInstance().postEvent(EVENT_FILTER_PHONE_LIST, 1);
    EXPECT_TRUE(PumpUntil([&] { return form->quickFilter == 1; }));
    EXPECT_EQ(Visible(), (std::vector<int32_t>{0}));

    form->reqPadInfoAllList(false);
    SettleRefresh(form);
    types = openTypes();
    ASSERT_NE(types, nullptr);
    EXPECT_TRUE(driver.Find(types, "menu_10b")->IsVisible());
    EXPECT_EQ(driver.Text(driver.Find(types, "label_10b")), "安卓10 标准版");
    EXPECT_TRUE(driver.FindAs<ui::ListContainerElement>(types, "menu_10b")->IsSelected());
    EXPECT_FALSE(driver.Find(types, "menu_10h")->IsVisible());
    EXPECT_EQ(Visible(), (std::vector<int32_t>{21, 22, 0}));
    form->Close();
  });
}

}  // namespace
}  // namespace main_window_test
