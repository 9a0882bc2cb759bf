/*
 * Builds and runs one phone row of the group tree. Filling goes from the shared record through a
 * snapshot into the controls, while a click goes the other way: the handler writes its flag into
 * the record, then has the host filter its phones. The handlers reach the record through the row's
 * pad pointer, so a row can be given another record without attaching them again. initItem has to
 * run before refill or an update, since it finds the show box and attaches the handlers.
 */
#include "app/phone_list/pad_list_item.h"

#include "app/core/debug_log.h"
#include "app/core/text_util.h"
#include "app/phone_list/phone_list_clock.h"
#include "app/phone_list/group_list_item.h"
#include "platform/kit/ui/global.h"

PadListItem::PadListItem() = default;
PadListItem::~PadListItem() = default;

PadListItem* PadListItem::make(const std::shared_ptr<PadInfo>& record) {
  if (!record) return nullptr;
  auto* row = new PadListItem();
  // The row has no parent yet, so on failure it must be deleted here.
  if (!ui::GlobalManager::FillBoxWithCache(row, kSkin)) {
    LogError("PadListItem::make: skin {} could not be loaded", wideToUtf8(kSkin));
    delete row;
    return nullptr;
  }
  row->initItem(record);
  return row;
}

void PadListItem::initItem(const std::shared_ptr<PadInfo>& record) {
  keepPad(record);
  chkShow = dynamic_cast<ui::CheckBoxBox*>(FindSubControl(std::wstring(L"chkbox_show")));
  const PadInfo info = snapshot();
  if (chkShow) {
    // The box takes its state before the handlers are attached, so this first fill cannot write
    // back to the record or make the host filter.
    chkShow->Selected(info.shown, false);
    chkShow->AttachSelect(ToWeakCallback([this](ui::EventArgs* args) { return onShowChecked(args); }));
    chkShow->AttachUnSelect(ToWeakCallback([this](ui::EventArgs* args) { return onShowUnchecked(args); }));
  } else {
    LogError("PadListItem::initItem: the skin has no chkbox_show");
  }
  if (chkSelected) {
    chkSelected->Selected(info.selected, false);
    chkSelected->AttachSelect(ToWeakCallback([this](ui::EventArgs* args) { return onSelectChecked(args); }));
    chkSelected->AttachUnSelect(ToWeakCallback([this](ui::EventArgs* args) { return onSelectUnchecked(args); }));
  }
  showPad(true);
  showAreaAndRenew();
  attachRenew();
  // The show box is the row: a plain click toggles it the kit's way, a right
  // click anywhere on it asks for the menu.
  if (chkShow) {
    chkShow->SetContextMenuUsed(true);
    chkShow->AttachMenu(ToWeakCallback([this](ui::EventArgs* args) { return onContextMenu(args); }));
  }
}

void PadListItem::updateItem() { updateWhenShown(); }

void PadListItem::refreshShown() {
  if (!pad) return;
  showPad(false);
  const PadInfo info = snapshot();
  if (chkShow) chkShow->Selected(info.shown, false);
  if (chkSelected) chkSelected->Selected(info.selected, false);
}

bool PadListItem::refill(const std::shared_ptr<PadInfo>& record) {
  if (!record) return false;
  bool authorised = false;
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    authorised = isAuthorizedToUser(*record, users.getUserInfo().userId);
    // The test comes before pad is replaced, so a false return leaves the row on its old record.
    if (!pad_row::statusOf(*record, authorised, phoneListNow(), true)) return false;
  }
  pad = record;
  const PadInfo info = snapshot();
  if (chkShow) chkShow->Selected(info.shown, false);
  if (chkSelected) chkSelected->Selected(info.selected, false);
  showPad(true);
  showAreaAndRenew();
  return true;
}

bool PadListItem::onShowChecked(ui::EventArgs*) {
  onShow(true);
  return true;
}

bool PadListItem::onShowUnchecked(ui::EventArgs*) {
  onShow(false);
  return true;
}

bool PadListItem::onSelectChecked(ui::EventArgs*) {
  onSelect(true);
  return true;
}

bool PadListItem::onSelectUnchecked(ui::EventArgs*) {
  onSelect(false);
  return true;
}

void PadListItem::onShow(bool shown) {
  if (!pad) return;
  {
    // The inner block releases the lock before the host is called, so its filtering does not run
    // under it.
    auto lock = UserManager::getInstance().lock();
    pad->shown = shown;
  }
  if (PadListHost* host = listHost()) host->filterPadList(false);
}

void PadListItem::onSelect(bool selected) {
  if (!pad) return;
  setSelectedFlag(selected);
  // The flag is already set here, so the group row counts the new tick; a row whose parent is not
  // a group row skips this step.
  if (auto* group = dynamic_cast<GroupListItem*>(GetParentNode())) group->updateCheckState();
  if (PadListHost* host = listHost()) host->filterPadList(false);
}
