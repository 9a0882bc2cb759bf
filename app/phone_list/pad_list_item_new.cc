/*
 * Builds one flat-list phone row and passes its tick between the check box and the phone's record.
 * Both ways of making a row end in initItem: make runs it at once, while makeDeferred leaves it to
 * PadRow, which calls initDeferred when the row nears the view. Later updates go through
 * updateWhenShown and come back as refreshShown.
 */
#include "app/phone_list/pad_list_item_new.h"

#include <utility>

#include "app/core/debug_log.h"
#include "app/core/text_util.h"
#include "platform/kit/ui/global.h"

PadListItemNew::PadListItemNew() = default;
PadListItemNew::~PadListItemNew() = default;

PadListItemNew* PadListItemNew::make(const std::shared_ptr<PadInfo>& record) {
  if (!record) return nullptr;
  auto* row = new PadListItemNew();
  if (!ui::GlobalManager::FillBoxWithCache(row, kSkin)) {
    LogError("PadListItemNew::make: skin {} could not be loaded", wideToUtf8(kSkin));
    delete row;
    return nullptr;
  }
  row->initItem(record);
  return row;
}

PadListItemNew* PadListItemNew::makeDeferred(const std::shared_ptr<PadInfo>& record) {
  if (!record) return nullptr;
  auto* row = new PadListItemNew();
  row->deferInside(record, kSkin);
  return row;
}

void PadListItemNew::initItem(const std::shared_ptr<PadInfo>& record) {
  keepPad(record);
  if (chkSelected) {
    // The tick is set before the two handlers are attached, so filling a row cannot write the flag
    // back into the record.
    chkSelected->Selected(snapshot().selected, false);
    chkSelected->AttachSelect(ToWeakCallback([this](ui::EventArgs* args) { return onSelectChecked(args); }));
    chkSelected->AttachUnSelect(ToWeakCallback([this](ui::EventArgs* args) { return onSelectUnchecked(args); }));
  }
  showPad(true);
  showAreaAndRenew();
  attachRenew();
  // A row whose inside was released runs initItem again with new controls but the same row object;
  // the flag keeps its menu handler from being attached twice.
  if (!std::exchange(rowHandlersAttached, true)) {
    SetContextMenuUsed(true);
    AttachMenu(ToWeakCallback([this](ui::EventArgs* args) { return onContextMenu(args); }));
  }
}

void PadListItemNew::updateItem() { updateWhenShown(); }

void PadListItemNew::refreshShown() {
  if (!pad) return;
  showPad(false);
  if (chkSelected) chkSelected->Selected(snapshot().selected, false);
}

bool PadListItemNew::onSelectChecked(ui::EventArgs*) {
  setSelectedFlag(true);
  return true;
}

bool PadListItemNew::onSelectUnchecked(ui::EventArgs*) {
  setSelectedFlag(false);
  return true;
}
