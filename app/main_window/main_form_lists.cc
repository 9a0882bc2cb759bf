// The device list beside the cards: the pages (all devices, those
// authorised to the user, the group tree, the search result) and their
// flat lists, the search box and the batch search, the filter menu with
// its device-type quick filter, and the sort menu.
//
// Threads: UI thread only. The visible list and the phone records are
// copied under the user-state lock; rows are made and updated outside it
// (they take the lock themselves).
#include <algorithm>
#include <cwchar>
#include <map>
#include <unordered_map>

#include "app/backend/analytics_reporter.h"
#include "app/core/debug_log.h"
#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/main_window/main_form.h"
#include "app/phone_list/pad_list_item_new.h"

namespace {

constexpr wchar_t kFilterMenuSkin[] = L"vexa/filter_menu.xml";
constexpr wchar_t kDeviceTypeMenuSkin[] = L"vexa/device_type_menu.xml";
constexpr wchar_t kSortMenuSkin[] = L"vexa/sort_menu.xml";
constexpr wchar_t kFilterMenuTitle[] = L"FilterMenuWnd";
constexpr wchar_t kDeviceTypeMenuTitle[] = L"MenuSubWnd";
constexpr wchar_t kSortMenuTitle[] = L"MenuWnd";
constexpr const wchar_t* kSortEntries[] = {L"menu_sort_default", L"menu_sort_create_desc", L"menu_sort_create_asc",
                                           L"menu_sort_time_desc", L"menu_sort_time_asc"};

// The visible phones with their records (the placeholder too), in order.
std::vector<std::pair<int32_t, std::shared_ptr<PadInfo>>> visiblePads() {
  std::vector<std::pair<int32_t, std::shared_ptr<PadInfo>>> out;
  UserManager& users = UserManager::getInstance();
  auto lock = users.lock();
  auto& pads = users.getPadInfoMap();
  for (int32_t id : users.getVisiblePadList()) {
    auto it = pads.find(id);
    out.emplace_back(id, it != pads.end() ? it->second : nullptr);
  }
  return out;
}

// A row for a phone: one made beforehand for the same record, or a new one.
PadListItemNew* takeRow(std::unordered_map<int32_t, MainForm::PremadeRow>& premade, int32_t id,
                        const std::shared_ptr<PadInfo>& pad) {
  if (auto it = premade.find(id); it != premade.end() && it->second.pad == pad && it->second.row) {
    PadListItemNew* row = it->second.row;
    it->second.row = nullptr;
    return row;
  }
  return PadListItemNew::makeDeferred(pad);
}

// When the list already holds a row for each visible phone, in order and
// nothing else (a refresh that changed no phone of it), updates the rows
// and says so; false, with nothing done, otherwise. A large account's
// refresh then walks the rows once, without tables of them.
bool rowsInOrder(ui::ListBox* list, const std::vector<std::pair<int32_t, std::shared_ptr<PadInfo>>>& visible) {
  std::vector<PadListItemNew*> rows;
  rows.reserve(static_cast<size_t>(list->GetCount()));
  size_t next = 0;
  // Past the phones that get no row: the placeholder, and ids without a
  // record.
  auto skipRowless = [&] {
    while (next < visible.size() && (visible[next].first == 0 || !visible[next].second)) ++next;
  };
  for (int i = 0; i < list->GetCount(); ++i) {
    ui::Control* item = list->GetItemAt(static_cast<size_t>(i));
    auto* row = dynamic_cast<PadListItemNew*>(item);
    int32_t id = 0;
    if (!row || !pad_row::parseDataId(item->GetDataID(), &id)) return false;
    skipRowless();
    if (next == visible.size() || visible[next].first != id) return false;
    ++next;
    rows.push_back(row);
  }
  skipRowless();
  if (next != visible.size()) return false;
  for (PadListItemNew* row : rows) row->updateItem();
  return true;
}

// Brings a flat list in line with the visible list: rows of phones still
// visible are updated, the others removed, the newly visible phones get
// rows (the placeholder never gets one), and the rows then stand in the
// visible list's order, which is the cards' order: a rename, another sort
// or a refreshed list that reorders the cards reorders the rows too.
void syncFlatList(ui::Window* window, const wchar_t* countLabel, const wchar_t* format, ui::ListBox* list,
                  std::unordered_map<int32_t, MainForm::PremadeRow>& premade) {
  const auto visible = visiblePads();
  if (ui::Control* label = window->FindControl(std::wstring(countLabel))) {
    // The phones listed: the placeholder is no phone, and a search can
    // leave it out of the visible list, so it is not simply one off.
    const int count = static_cast<int>(
        std::count_if(visible.begin(), visible.end(), [](const auto& entry) { return entry.first != 0; }));
    wchar_t text[64];
    swprintf(text, 64, format, count);
    label->SetText(text);
  }
  if (!list) return;
  if (rowsInOrder(list, visible)) return;
  // The row of each visible phone, null until one is found: one table for
  // which phones are wanted and which have their row.
  std::unordered_map<int32_t, ui::Control*> rowOf;
  rowOf.reserve(visible.size());
  for (const auto& [id, pad] : visible) rowOf.emplace(id, nullptr);
  std::vector<ui::Control*> stale;
  for (int i = 0; i < list->GetCount(); ++i) {
    ui::Control* item = list->GetItemAt(static_cast<size_t>(i));
    auto* row = dynamic_cast<PadListItemNew*>(item);
    int32_t id = 0;
    auto it = row && pad_row::parseDataId(item->GetDataID(), &id) ? rowOf.find(id) : rowOf.end();
    if (it == rowOf.end() || it->second) {
      stale.push_back(item);
      continue;
    }
    it->second = item;
    row->updateItem();
  }
  list->RemoveItems(stale);
  std::vector<ui::Control*> order;
  order.reserve(visible.size());
  for (const auto& [id, pad] : visible) {
    if (id == 0) continue;
    ui::Control*& slot = rowOf[id];
    if (slot) {
      order.push_back(slot);
    } else if (!pad) {
      continue;
    } else if (PadListItemNew* row = takeRow(premade, id, pad)) {
      list->Add(row);
      slot = row;
      order.push_back(row);
    }
  }
  list->ReorderItems(order);
}

}  // namespace

void MainForm::updateAllList() {
  syncFlatList(this, L"label_all_num", L"全部设备(%d)", listbox_all, premadeRows);
}

void MainForm::updateAuthorizedList() {
  syncFlatList(this, L"label_authorize_num", L"被授权设备(%d)", listbox_authorize, premadeRows);
}

void MainForm::buildSearchResultList() {
  const auto visible = visiblePads();
  if (ui::Control* label = FindControl(std::wstring(L"label_search_result_num")))
    label->SetText(L"搜索结果(" + std::to_wstring(visible.size()) + L")");
  auto* list = dynamic_cast<ui::ListBox*>(FindControl(std::wstring(L"listbox_search_result")));
  if (!list) return;
  list->RemoveAll();
  for (const auto& [id, pad] : visible) {
    if (!pad) continue;
    if (PadListItemNew* row = PadListItemNew::makeDeferred(pad)) list->Add(row);
  }
}

void MainForm::selectListPage(int page, int listTab) {
  if (tabbox_list) tabbox_list->SelectItem(page);
  auto lock = UserManager::getInstance().lock();
  UserManager::getInstance().getViewState().deviceBarMode = listTab;
}

// ---------------------------------------------------------------- pages

void MainForm::onTabAll() {
  reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_DEVICE_BAR_ALL");
  selectListPage(0, 0);
  filterPadList(true);
}

void MainForm::onTabAuthorized() {
  selectListPage(1, 1);
  filterPadList(true);
}

void MainForm::onTabGroup() {
  selectListPage(2, 2);
  filterPadList(true);
}

// ---------------------------------------------------------------- search

namespace {

void showControl(ui::Window* window, const wchar_t* name, bool visible) {
  if (ui::Control* control = window->FindControl(std::wstring(name))) control->SetVisible(visible);
}

// Back on page 0 the page options show the all-devices option again.
void selectAllOption(ui::Window* window) {
  if (auto* option = dynamic_cast<ui::Option*>(window->FindControl(std::wstring(L"option_list_all"))))
    option->Selected(true, false);
}

}  // namespace

void MainForm::onSearchTextChange() {
  if (!rich_search_name) return;
  if (rich_search_name->GetText().empty()) {
    // During a synchronised operation an empty box is our own emptying of
    // a refused key (or nothing typed): the refusal was told already.
    int state = 0;
    {
      auto lock = UserManager::getInstance().lock();
      state = UserManager::getInstance().getViewState().syncState;
    }
    if (state == 1) return;
  }
  if (checkSyncRunning()) {
    if (!rich_search_name->GetText().empty()) rich_search_name->SetText(L"");
    return;
  }
  const std::string text = rich_search_name->GetUTF8Text();
  if (text == searchText) return;
  const bool empty = text.empty();
  showControl(this, L"box_tab_header", empty);
  if (btn_clear_search) btn_clear_search->SetVisible(!empty);
  if (btn_goto_batch_search) btn_goto_batch_search->SetVisible(empty);
  if (empty) {
    selectListPage(0, 0);
    selectAllOption(this);
  } else {
    selectListPage(3, 3);
  }
  searchText = text;
  filterPadList(true);
}

void MainForm::onClearSearch() {
  if (checkSyncRunning()) return;
  showControl(this, L"box_tab_header", true);
  searchText.clear();
  if (btn_clear_search) btn_clear_search->SetVisible(false);
  if (btn_goto_batch_search) btn_goto_batch_search->SetVisible(true);
  selectListPage(0, 3);
  selectAllOption(this);
  filterPadList(true);
  // Emptying the box raises its change with the search already cleared.
  if (rich_search_name) rich_search_name->SetText(L"");
}

void MainForm::onGotoBatchSearch() {
  if (checkSyncRunning()) return;
  reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_DEVICE_BAR_SEARCH");
  showControl(this, L"box_search", false);
  showControl(this, L"box_tab_header", false);
  showControl(this, L"box_batch_search", true);
  selectListPage(3, 3);
  filterPadList(true);
}

void MainForm::onBatchSearch() {
  if (checkSyncRunning()) return;
  reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_DEVICE_BAR_BATCH_SEARCH");
  if (!rich_batch_search_name) return;
  const std::string text = rich_batch_search_name->GetUTF8Text();
  if (text == batchSearchText) return;
  batchSearchText = text;
  filterPadList(true);
}

void MainForm::onBatchClean() {
  if (checkSyncRunning()) return;
  batchSearchText.clear();
  filterPadList(true);
  if (rich_batch_search_name) rich_batch_search_name->SetText(L"");
}

void MainForm::onSearchBack() {
  if (checkSyncRunning()) return;
  showControl(this, L"box_search", true);
  showControl(this, L"box_tab_header", true);
  showControl(this, L"box_batch_search", false);
  batchSearchText.clear();
  if (btn_clear_search) btn_clear_search->SetVisible(false);
  if (btn_goto_batch_search) btn_goto_batch_search->SetVisible(true);
  selectListPage(0, 3);
  selectAllOption(this);
  filterPadList(true);
  if (rich_batch_search_name) rich_batch_search_name->SetText(L"");
}

// ---------------------------------------------------------------- filter

void MainForm::onFilterClick() {
  if (checkSyncRunning()) return;
  if (!btn_filter) return;
  showFilterMenu(menuPointBelow(btn_filter));
}

void MainForm::showFilterMenu(ui::UiPoint at) {
  if (ui::Window* open = findMenu(kFilterMenuTitle)) {
    open->ShowWindow(true, false);
    return;
  }
  nim_comp::CMenuWnd* menu = openWindowMenu(kFilterMenuSkin, kFilterMenuTitle, at, GetHWND());
  if (!menu) return;
  // The device-type submenu goes with the filter menu.
  menu->AttachWindowClose([](ui::EventArgs*) {
    if (ui::Window* sub = findMenu(kDeviceTypeMenuTitle)) sub->DestroyWindow();
    return true;
  });
  if (ui::Control* device = menu->FindControl(std::wstring(L"menu_device"))) {
    device->AttachMouseEnter(ToWeakCallback([this, device](ui::EventArgs*) {
      showDeviceTypeMenu(device);
      return true;
    }));
    device->AttachMouseLeave(ToWeakCallback([this](ui::EventArgs*) {
      onDeviceTypeLeave();
      return true;
    }));
  }
}

void MainForm::onFilterLeave() {
  if (!currentMenu || !btn_filter) return;
  const ui::UiPoint cursor = ui::GetWindowHost()->GetCursorPos();
  ui::UiRect button = btn_filter->GetPos();
  const ui::UiRect window = GetWindowRect();
  button.Offset(window.left, window.top);
  if (button.IsPointIn(cursor)) return;
  for (ui::Window* open : ui::Window::GetAllWindows()) {
    if (dynamic_cast<nim_comp::CMenuWnd*>(open) && ui::IsWindow(open->GetHWND()) &&
        open->GetWindowRect().IsPointIn(cursor))
      return;
  }
  nim_comp::CMenuWnd* menu = currentMenu;
  currentMenu = nullptr;
  menu->Close();
}

void MainForm::showDeviceTypeMenu(ui::Control* entry) {
  reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_QUICK_FILTER_DEVICE_TYPE");
  if (ui::Window* open = findMenu(kDeviceTypeMenuTitle)) {
    open->ShowWindow(true, false);
    return;
  }
  ui::Window* owner = entry ? entry->GetWindow() : nullptr;
  if (!owner) return;
  const ui::UiRect ownerRect = owner->GetWindowRect();
  const ui::UiRect entryRect = entry->GetPos();
  const POINT at{ownerRect.left + entryRect.right + 2, ownerRect.top + entryRect.top};
  auto* sub = new nim_comp::CMenuWnd(nullptr);
  sub->Init(kDeviceTypeMenuSkin, L"xml", at, nim_comp::CMenuWnd::RIGHT_BOTTOM, true);
  if (!ui::IsWindow(sub->GetHWND())) {
    LogError("MainForm::showDeviceTypeMenu the device-type menu could not be made");
    delete sub;
    return;
  }
  sub->SetText(kDeviceTypeMenuTitle);
  std::map<int32_t, std::string> names;
  {
    auto lock = UserManager::getInstance().lock();
    names = UserManager::getInstance().getDeviceTypeFilter();
  }
  auto entryFor = [this, sub](const wchar_t* name, int value) {
    auto* item = dynamic_cast<ui::ListContainerElement*>(sub->FindControl(std::wstring(name)));
    if (!item) return item;
    item->SetSelectedState(quickFilter == value, false);
    item->AttachClick(ToWeakCallback([this, value](ui::EventArgs*) { return setQuickFilter(value); }));
    return item;
  };
  entryFor(L"menu_all", 0);
  auto* tenB = entryFor(L"menu_10b", 1);
  auto* tenH = entryFor(L"menu_10h", 4);
  if (auto it = names.find(1); it != names.end() && tenB) {
    if (ui::Control* label = sub->FindControl(std::wstring(L"label_10b"))) label->SetUTF8Text(it->second);
    tenB->SetVisible(true);
  }
  if (auto it = names.find(5); it != names.end()) {
    if (ui::Control* label = sub->FindControl(std::wstring(L"label_10h"))) label->SetUTF8Text(it->second);
    if (tenH) tenH->SetVisible(true);
  } else if (tenH) {
    tenH->SetVisible(false);
  }
  // The entries shown or hidden above take their room.
  sub->FitToContent(at);
}

void MainForm::onDeviceTypeLeave() {
  ui::Window* sub = findMenu(kDeviceTypeMenuTitle);
  if (sub && !sub->GetWindowRect().IsPointIn(ui::GetWindowHost()->GetCursorPos())) sub->DestroyWindow();
}

bool MainForm::setQuickFilter(int filter) {
  if (checkSyncRunning()) return false;
  quickFilter = filter;
  filterPadList(true);
  return true;
}

void MainForm::onFilterPhoneList(int filter) {
  quickFilter = filter;
  filterPadList(true);
}

// ---------------------------------------------------------------- sort

void MainForm::showSortMenu(ui::Control* clicked) {
  if (ui::Window* open = findMenu(kSortMenuTitle)) {
    open->ShowWindow(true, false);
    return;
  }
  if (!clicked) return;
  ui::UiPoint at = menuPointBelow(clicked);
  // Centred below a sort button near the device bar's left edge, the menu
  // would reach over the side navigation: it starts at that edge at the
  // latest.
  if (ui::Control* bar = FindControl(std::wstring(L"device_bar")))
    at.x = std::max(at.x, GetWindowRect().left + bar->GetPos().left);
  nim_comp::CMenuWnd* menu = openWindowMenu(kSortMenuSkin, kSortMenuTitle, at);
  if (!menu) return;
  for (int n = 0; n < static_cast<int>(std::size(kSortEntries)); ++n) {
    auto* item = dynamic_cast<ui::ListContainerElement*>(menu->FindControl(std::wstring(kSortEntries[n])));
    if (!item) continue;
    item->SetSelectedState(sortType == n, false);
    item->AttachClick(ToWeakCallback([this, n](ui::EventArgs*) { return setSortType(n); }));
  }
}

bool MainForm::setSortType(int type) {
  if (checkSyncRunning()) return false;
  sortType = type;
  StorageManager::getInstance().setIntegerForKey("sort_type", type);
  // The phones are put in the new order off the UI thread (the natural
  // order of a large account's names took the window over a second), then
  // the cards and rows follow in the rebuild's steps, the window answering
  // between them, as after a refresh.
  nbase::ThreadManager::PostTask(kThreadMisc, ToWeakCallback([this] { postBuildPadCards(); }));
  return true;
}

// ---------------------------------------------------------------- start-up

void MainForm::attachDeviceLists() {
  auto onSelect = [this](const wchar_t* name, void (MainForm::*handler)()) {
    if (ui::Control* option = FindControl(std::wstring(name))) {
      option->AttachSelect([this, handler](ui::EventArgs*) {
        (this->*handler)();
        return true;
      });
    }
  };
  onSelect(L"option_list_all", &MainForm::onTabAll);
  onSelect(L"option_list_authorize", &MainForm::onTabAuthorized);
  onSelect(L"option_list_group", &MainForm::onTabGroup);
  auto onClick = [this](const wchar_t* name, void (MainForm::*handler)()) {
    if (ui::Control* button = FindControl(std::wstring(name))) {
      button->AttachClick([this, handler](ui::EventArgs*) {
        (this->*handler)();
        return true;
      });
    }
  };
  onClick(L"btn_clear_search", &MainForm::onClearSearch);
  onClick(L"btn_goto_batch_search", &MainForm::onGotoBatchSearch);
  onClick(L"btn_batch_search", &MainForm::onBatchSearch);
  onClick(L"btn_batch_clean", &MainForm::onBatchClean);
  onClick(L"btn_search_back", &MainForm::onSearchBack);
  onClick(L"btn_filter", &MainForm::onFilterClick);
  if (rich_search_name) {
    rich_search_name->AttachTextChange([this](ui::EventArgs*) {
      onSearchTextChange();
      return true;
    });
  }
  if (btn_filter) {
    btn_filter->AttachMouseLeave([this](ui::EventArgs*) {
      onFilterLeave();
      return true;
    });
  }
  for (const wchar_t* name : {L"btn_sort_type", L"btn_sort_type2", L"btn_sort_type3"}) {
    if (ui::Control* button = FindControl(std::wstring(name))) {
      button->AttachClick([this, button](ui::EventArgs*) {
        showSortMenu(button);
        return true;
      });
    }
  }
  subscribeOnUi<int>(EVENT_FILTER_PHONE_LIST, [this](int filter) { onFilterPhoneList(filter); });
}
