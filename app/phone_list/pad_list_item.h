// One phone under its group row in the main window's group tree: a show box
// ("chkbox_show", the whole row) that puts the phone's card into the card
// area while the group tab is shown, a tick box for batch operations, the
// phone's display (PadRow) and, on a right click on the show box, the
// phone's card menu.
//
// Making a row: PadListItem::make loads kSkin into a new row and calls
// initItem; the group tree adds it under its group row and calls updateItem
// whenever the phones change.
//
// Threads: UI thread, but the operate-info callbacks (see PadRow).
#pragma once

#include <memory>

#include "app/phone_list/pad_row.h"

class PadListItem : public PadRow<ui::TreeNode> {
 public:
  static constexpr const wchar_t* kSkin = L"vexa/pad_list_item_new.xml";

  PadListItem();
  ~PadListItem() override;

  // A new row for the phone, skin loaded and initItem done; null when the
  // skin cannot be loaded.
  static PadListItem* make(const std::shared_ptr<PadInfo>& record);

  // Keeps the phone, fills every control and attaches the handlers. Once,
  // right after the skin is loaded.
  void initItem(const std::shared_ptr<PadInfo>& record);
  // Everything but the data centre and the renew button again from the
  // record (once the row comes near its list's view); an expired phone's
  // dot keeps its image.
  void updateItem();
  // Shows the record the way a newly made row would, keeping this row and
  // its handlers: lets a full tree rebuild reuse the row of the same phone.
  // False, with the row unchanged, when the phone has no status to show (a
  // new row shows the skin's blank dot and text there, this one its last).
  bool refill(const std::shared_ptr<PadInfo>& record);

  // Show box: the phone's shown flag, then the host's visible list.
  bool onShowChecked(ui::EventArgs* args);
  bool onShowUnchecked(ui::EventArgs* args);
  // Tick box: the phone's selected flag, the group row's tri-state, then the
  // host's visible list.
  bool onSelectChecked(ui::EventArgs* args);
  bool onSelectUnchecked(ui::EventArgs* args);

  ui::CheckBoxBox* chkShow = nullptr;

 protected:
  void refreshShown() override;

 private:
  void onShow(bool shown);
  void onSelect(bool selected);
};
