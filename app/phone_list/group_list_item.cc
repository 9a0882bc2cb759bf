/*
 * Ties one group's shared record to the controls of its row. A tick or show change writes the flag
 * into the group and its phones under the user-state lock, then repaints the child rows, then has
 * the host filter the phones again; that order lets the later steps work from the new flags. Where
 * code sets a box itself it passes false, so no event fires and no handler runs a second time. A
 * press and its release share pressed, pressPoint and the host's drag fields: the release decides
 * between a click and a drop by the distance moved.
 */
#include "app/phone_list/group_list_item.h"

#include <cstdlib>

#include "app/core/debug_log.h"
#include "app/core/text_util.h"
#include "app/core/thread_ids.h"
#include "app/phone_list/menu_base.h"
#include "app/phone_list/pad_list_item.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/global.h"
#include "platform/kit/ui/win_api.h"
#include "platform/kit/ui/window.h"

GroupListItem::GroupListItem() = default;
GroupListItem::~GroupListItem() = default;

// The skin has to be filled in before initItem, which looks its controls up by name. On a load
// failure the row is deleted here, so the caller has nothing to free. The caller must handle null
// both for a null record and for a missing skin.
GroupListItem* GroupListItem::make(const std::shared_ptr<GroupInfo>& record) {
  if (!record) return nullptr;
  auto* row = new GroupListItem();
  if (!ui::GlobalManager::FillBoxWithCache(row, kSkin)) {
    LogError("GroupListItem::make: skin {} could not be loaded", wideToUtf8(kSkin));
    delete row;
    return nullptr;
  }
  row->initItem(record);
  return row;
}

PadListHost* GroupListItem::listHost() const { return dynamic_cast<PadListHost*>(GetWindow()); }

// Returns a copy, so the lock is released before the caller touches controls or the host. Without
// a group it returns a default GroupInfo, which callers can read without a null test.
GroupInfo GroupListItem::snapshot() const {
  auto lock = UserManager::getInstance().lock();
  return group ? *group : GroupInfo{};
}

void GroupListItem::initItem(const std::shared_ptr<GroupInfo>& record) {
  group = record;
  const GroupInfo info = snapshot();
  // The group id as text becomes the row's data id, so group 12 gives "12".
  SetDataID(std::to_wstring(info.groupId));
  auto find = [this](const wchar_t* name) { return FindSubControl(std::wstring(name)); };
  chkShow = dynamic_cast<ui::CheckBoxBox*>(find(L"chkbox_show"));
  chkSelected = dynamic_cast<ui::CheckBox*>(find(L"chk_selected"));
  chkFold = dynamic_cast<ui::CheckBox*>(find(L"chk_fold"));
  labelName_ = find(L"label_name");
  if (!chkShow) LogError("GroupListItem::initItem: the skin has no chkbox_show");
  if (chkShow) {
    // The state goes in before the handlers are attached, and without an event: filling a row must
    // not look like a user's tick, which would rewrite the flags of the group's phones.
    chkShow->Selected(info.shown, false);
    chkShow->AttachSelect(ToWeakCallback([this](ui::EventArgs* args) { return onShowChecked(args); }));
    chkShow->AttachUnSelect(ToWeakCallback([this](ui::EventArgs* args) { return onShowUnchecked(args); }));
  }
  if (chkSelected) {
    chkSelected->Selected(info.selected, false);
    chkSelected->AttachSelect(ToWeakCallback([this](ui::EventArgs* args) { return onSelectChecked(args); }));
    chkSelected->AttachUnSelect(ToWeakCallback([this](ui::EventArgs* args) { return onSelectUnchecked(args); }));
  }
  if (chkFold) {
    chkFold->Selected(info.expanded, false);
    chkFold->AttachSelect(ToWeakCallback([this](ui::EventArgs* args) { return onExpandChecked(args); }));
    chkFold->AttachUnSelect(ToWeakCallback([this](ui::EventArgs* args) { return onExpandUnchecked(args); }));
  }
  setLabel();
  if (chkShow) {
    chkShow->SetContextMenuUsed(true);
    chkShow->AttachMenu(ToWeakCallback([this](ui::EventArgs* args) { return showGroupMenu(args); }));
    chkShow->AttachButtonDown(ToWeakCallback([this](ui::EventArgs* args) { return onButtonDown(args); }));
    chkShow->AttachButtonUp(ToWeakCallback([this](ui::EventArgs* args) { return onButtonUp(args); }));
  }
}

// Leaves the data id alone, so the record must be of the group the row was made for. Setting
// pressed to false makes a release that belongs to an earlier press do nothing on a group that is
// not the default one.
void GroupListItem::refill(const std::shared_ptr<GroupInfo>& record) {
  if (!record) return;
  group = record;
  pressTimer_.Cancel();
  pressed = false;
  const GroupInfo info = snapshot();
  if (chkShow) chkShow->Selected(info.shown, false);
  if (chkSelected) chkSelected->Selected(info.selected, false);
  if (chkFold) chkFold->Selected(info.expanded, false);
  setGray(false);
  setLabel();
}

// The count is the record's groupPadCount, not the number of child rows: a group "Work" with a
// count of 3 reads "Work(3)", also while no rows are below it.
void GroupListItem::setLabel() {
  if (!labelName_) return;
  const GroupInfo info = snapshot();
  labelName_->SetUTF8Text(info.groupName + "(" + std::to_string(info.groupPadCount) + ")");
}

// The inner scope lets go of the lock before the arrow and the tree node are changed. Unlike
// onExpand, this does not ask the host to update its expand-all button.
void GroupListItem::setExpanded(bool expanded) {
  if (group) {
    auto lock = UserManager::getInstance().lock();
    group->expanded = expanded;
  }
  if (chkFold) chkFold->Selected(expanded, false);
  SetExpand(expanded, false);
}

void GroupListItem::setGray(bool gray) {
  if (chkShow) chkShow->SetBkColor(gray ? L"gray" : L"");
}

// Counts from the phone records rather than from the rows' own boxes. With 3 rows and 2 ticked,
// the box gets the partial image and is not selected; with 3 ticked it is selected; with none
// ticked it gets the empty image. A group without rows also ends up unselected, because ticked
// must be above 0.
void GroupListItem::updateCheckState() {
  int rows = 0;
  int ticked = 0;
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    const auto& pads = users.getPadInfoMap();
    for (int i = 0; i < GetChildNodeCount(); ++i) {
      auto* row = dynamic_cast<PadListItem*>(GetChildNode(static_cast<size_t>(i)));
      if (!row) continue;
      int32_t id = 0;
      // A row that names no phone of the map is no row of the group's.
      if (!pad_row::parseDataId(row->GetDataID(), &id)) continue;
      auto it = pads.find(id);
      if (it == pads.end() || !it->second) continue;
      ++rows;
      if (it->second->selected) ++ticked;
    }
  }
  setLabel();
  if (!chkSelected) return;
  // The partial image belongs to the unselected look, so it has no harm when everything is ticked:
  // the next line then selects the box.
  chkSelected->SetStateImage(ui::kControlStateNormal, ticked > 0 ? kPartImage : kEmptyImage);
  chkSelected->Selected(ticked > 0 && ticked == rows, false);
}

void GroupListItem::refreshPadRows() {
  for (int i = 0; i < GetChildNodeCount(); ++i)
    if (auto* row = dynamic_cast<PadListItem*>(GetChildNode(static_cast<size_t>(i)))) row->updateItem();
}

void GroupListItem::refreshList() {
  {
    auto lock = UserManager::getInstance().lock();
    // Without a group the chosen id becomes 0. It is stored before filterPadList runs, and the
    // lock is released first.
    UserManager::getInstance().getViewState().selectedGroupId = group ? group->groupId : 0;
  }
  if (PadListHost* host = listHost()) host->filterPadList(false);
}

// ---------------------------------------------------------------- flags

void GroupListItem::setSelectedFlags(bool selected) {
  // The list may hold ids that the map lacks, and phones of other groups. Both are passed over, so
  // a phone changes only if its record exists and carries this group's id.
  if (!group) return;
  UserManager& users = UserManager::getInstance();
  auto lock = users.lock();
  group->selected = selected;
  for (int32_t id : users.getSelectedPadList()) {
    if (id == 0) continue;
    auto it = users.getPadInfoMap().find(id);
    if (it != users.getPadInfoMap().end() && it->second && it->second->groupId == group->groupId)
      it->second->selected = selected;
  }
}

// Works like setSelectedFlags, on the shown flag: the group and its phones change under one lock,
// so a reader that takes the lock sees them change together.
void GroupListItem::setShownFlags(bool shown) {
  if (!group) return;
  UserManager& users = UserManager::getInstance();
  auto lock = users.lock();
  group->shown = shown;
  for (int32_t id : users.getSelectedPadList()) {
    if (id == 0) continue;
    auto it = users.getPadInfoMap().find(id);
    if (it != users.getPadInfoMap().end() && it->second && it->second->groupId == group->groupId)
      it->second->shown = shown;
  }
}

// ---------------------------------------------------------------- handlers

bool GroupListItem::onSelectChecked(ui::EventArgs*) {
  // Flags first, then the rows, then the host's list: the two refreshes come after the records
  // have changed.
  setSelectedFlags(true);
  refreshPadRows();
  refreshList();
  return true;
}

bool GroupListItem::onSelectUnchecked(ui::EventArgs*) {
  setSelectedFlags(false);
  // Also when it showed some phones ticked: none is now.
  if (chkSelected) chkSelected->SetStateImage(ui::kControlStateNormal, kEmptyImage);
  refreshPadRows();
  refreshList();
  return true;
}

bool GroupListItem::onShowChecked(ui::EventArgs*) {
  setShownFlags(true);
  refreshPadRows();
  refreshList();
  return true;
}

bool GroupListItem::onShowUnchecked(ui::EventArgs*) {
  setShownFlags(false);
  refreshPadRows();
  refreshList();
  return true;
}

bool GroupListItem::onExpandChecked(ui::EventArgs*) {
  onExpand(true);
  return true;
}

bool GroupListItem::onExpandUnchecked(ui::EventArgs*) {
  onExpand(false);
  return true;
}

// Reached from the arrow's own events, so the arrow already shows the new state and only the
// record, the tree node and the host's button are left to bring in line.
void GroupListItem::onExpand(bool expanded) {
  if (group) {
    auto lock = UserManager::getInstance().lock();
    group->expanded = expanded;
  }
  SetExpand(expanded, false);
  if (PadListHost* host = listHost()) host->updateExpandAllButton();
}

// Selecting without an event means onShowChecked and onShowUnchecked do not run, so their three
// steps are done here. Letting the event fire as well would do the work twice.
void GroupListItem::toggleShow() {
  if (!chkShow) return;
  const bool shown = !chkShow->IsSelected();
  chkShow->Selected(shown, false);
  setShownFlags(shown);
  refreshPadRows();
  refreshList();
}

// ---------------------------------------------------------------- menu

bool GroupListItem::showGroupMenu(ui::EventArgs*) {
  if (!group || isDefaultGroup()) return true;
  const ui::UiPoint cursor = ui::GetWindowHost()->GetCursorPos();
  auto* menu = new nim_comp::CMenuWnd(nullptr);
  menu->Init(kMenuSkin, L"xml", POINT{cursor.x, cursor.y}, nim_comp::CMenuWnd::RIGHT_BOTTOM, false);
  if (!ui::IsWindow(menu->GetHWND())) {
    LogError("GroupListItem::showGroupMenu: the group menu could not be made");
    delete menu;
    return true;
  }
  if (ui::Control* pay = menu->FindControl(std::string("menu_pay"))) {
    // The menu is a window of its own; the weak callback keeps a click from reaching a row that
    // has been destroyed meanwhile.
    pay->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      onMenuPay();
      return true;
    }));
  }
  if (ui::Control* rename = menu->FindControl(std::string("menu_group"))) {
    rename->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      onRename();
      return true;
    }));
  }
  menu->Show();
  return true;
}

void GroupListItem::onMenuPay() {
  if (!group) return;
  // An empty name with a last argument of 0 marks this request apart from a rename, which sends
  // the new name and 2.
  if (PadListHost* host = listHost()) host->reqUpdateGroup(std::string(), snapshot().groupId, 0);
}

void GroupListItem::onRename() {
  if (!group) return;
  ui::Window* window = GetWindow();
  // The form opens with the present name. Its answer comes back through a weak callback, so it is
  // dropped if the row goes away while the form is open.
  MenuBase::openRenameForm(
      window ? window->GetHWND() : nullptr,
      ToWeakCallback([this](const std::wstring& name) { onRenameOk(name); }), L"重命名",
      utf8ToWide(snapshot().groupName));
}

void GroupListItem::onRenameOk(const std::wstring& name) {
  // The label changes with the list reload that follows the request.
  if (PadListHost* host = listHost()) host->reqUpdateGroup(wideToUtf8(name), snapshot().groupId, 2);
}

// ---------------------------------------------------------------- press and drag

bool GroupListItem::onButtonDown(ui::EventArgs* args) {
  if (!group || !args || isDefaultGroup()) return false;
  // The fold arrow folds; it never starts a drag.
  if (chkFold && chkFold->IsVisible() && chkFold->GetPos().IsPointIn(args->ptMouse)) return false;
  pressed = true;
  pressPoint = args->ptMouse;
  // The host learns which group is dragged, and the window captures the mouse so that a release
  // outside it still arrives. onButtonUp undoes both.
  if (PadListHost* host = listHost()) {
    host->groupDragging = true;
    host->dragGroupId = snapshot().groupId;
    if (ui::Window* window = GetWindow()) window->SetCapture();
  }
  // Cancelling first voids the closure of an earlier press, so at most one closure is live and the
  // drag cursor counts from the latest press.
  pressTimer_.Cancel();
  nbase::ThreadManager::PostDelayedTask(kThreadUI, pressTimer_.ToWeakCallback([this] { onPressTimer(); }),
                                        static_cast<int64_t>(kPressMs));
  return false;
}

// Changes the cursor only. Whether the release is a drop depends on distance, not on whether these
// 200 ms have passed.
void GroupListItem::onPressTimer() {
  pressTimer_.Cancel();
  ui::SetCursor(IDC_SIZEALL);
}

bool GroupListItem::onButtonUp(ui::EventArgs* args) {
  pressTimer_.Cancel();
  if (!group || !args) return false;
  // onButtonDown returns early for the default group and leaves pressed false, so its click must
  // be handled before the pressed test below.
  if (isDefaultGroup()) {
    toggleShow();
    return false;
  }
  if (!pressed) return false;
  if (PadListHost* host = listHost()) {
    // The host ends the drag while dragGroupId still names this group; the id goes back to -1
    // afterwards.
    host->endGroupDrag();
    host->groupDragging = false;
    host->dragGroupId = -1;
    if (ui::Window* window = GetWindow()) window->ReleaseCapture();
  }
  pressed = false;
  const int dx = std::abs(args->ptMouse.x - pressPoint.x);
  const int dy = std::abs(args->ptMouse.y - pressPoint.y);
  // Either axis is enough. A press at (100, 100) released at (103, 96) moved 3 and 4 and counts as
  // a click; released at (105, 100) it moved 5 and is a drop.
  if (dx >= kDropDistance || dy >= kDropDistance) {
    if (PadListHost* host = listHost()) host->dropGroup(snapshot().groupId, args->ptMouse);
    return false;
  }
  toggleShow();
  return false;
}
