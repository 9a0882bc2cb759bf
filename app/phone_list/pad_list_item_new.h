// One phone in a flat list of the main window's device list (all devices,
// those authorised to the user, the search result): a tick box for batch
// operations, the phone's display (PadRow, without a view-only label) and,
// on a right click on the row, the phone's card menu. A tick here changes
// only the phone's flag; the lists, group rows and cards follow at their
// next refresh.
//
// Making a row: PadListItemNew::make loads kSkin into a new row and calls
// initItem. The list builders make their rows with makeDeferred instead (a
// row of the skin's height that loads the skin and calls initItem once it
// comes near the list's view, so that a large account's rows out of view
// cost no controls or text), append them and call updateItem on rows that
// stay.
//
// Threads: UI thread, but the operate-info callbacks (see PadRow).
#pragma once

#include <memory>

#include "app/phone_list/pad_row.h"

class PadListItemNew : public PadRow<ui::ListContainerElement> {
 public:
  static constexpr const wchar_t* kSkin = L"vexa/pad_list_item_new2.xml";

  PadListItemNew();
  ~PadListItemNew() override;

  // A new row for the phone, skin loaded and initItem done; null when the
  // skin cannot be loaded.
  static PadListItemNew* make(const std::shared_ptr<PadInfo>& record);
  // A new row for the phone whose skin waits until it comes near its
  // list's view; null without a record.
  static PadListItemNew* makeDeferred(const std::shared_ptr<PadInfo>& record);

  // Keeps the phone, fills the controls and attaches the handlers. Once,
  // right after the skin is loaded.
  void initItem(const std::shared_ptr<PadInfo>& record);
  // The display, short id and tick box again from the record (once the row
  // comes near its list's view); an expired phone's dot keeps its image.
  void updateItem();

  bool onSelectChecked(ui::EventArgs* args);
  bool onSelectUnchecked(ui::EventArgs* args);

 protected:
  void refreshShown() override;
  void initDeferred() override { initItem(pad); }
};
