// One phone group in the main window's group tree; its child nodes are the
// group's phone rows (PadListItem). The row shows the group's name and phone
// count, a tick box that ticks all the group's phones (partial image when
// only some are ticked), a show box ("chkbox_show", the whole row) that puts
// the group's phones' cards into the card area, and a fold arrow. A right
// click on the show box opens the group menu (none for the default group);
// pressing it starts a possible drag to another place in the group order,
// and a release close to the press is a click that toggles the show box.
//
// The row calls its window only when that window is a PadListHost (the main
// window); elsewhere those steps are skipped.
//
// Threads: UI thread only. The press timer is a delayed closure on the UI
// thread bound to the row: a release and the row's end cancel it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/core/user_manager.h"
#include "app/phone_list/pad_list_host.h"
#include "platform/kit/nbase/callback.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/widgets.h"

class GroupListItem : public ui::TreeNode {
 public:
  static constexpr const wchar_t* kSkin = L"vexa/group_list_item.xml";
  static constexpr const wchar_t* kMenuSkin = L"vexa/group_menu.xml";
  static constexpr const wchar_t* kPartImage = L"common/checkbox_part_selected.png";
  static constexpr const wchar_t* kEmptyImage = L"common/checkbox_unselected.png";
  // How long a press lasts before the drag cursor shows.
  static constexpr int kPressMs = 200;
  // A release at least this far from the press (either axis) is a drop.
  static constexpr int kDropDistance = 5;

  GroupListItem();
  ~GroupListItem() override;

  // A new row for the group, skin loaded and initItem done; null when the
  // skin cannot be loaded.
  static GroupListItem* make(const std::shared_ptr<GroupInfo>& record);

  // Keeps the group, finds the controls, sets their states and attaches the
  // handlers. Once, right after the skin is loaded.
  void initItem(const std::shared_ptr<GroupInfo>& record);
  // Shows the record the way a newly made row would (boxes, label, no grey,
  // no press under way), keeping this row, its handlers and its children:
  // lets a full tree rebuild reuse the row of the same group.
  void refill(const std::shared_ptr<GroupInfo>& record);
  // The group's fold state, the arrow and the tree node (no events).
  void setExpanded(bool expanded);
  // Marks the row as a drop target of a drag (grey ground) or not.
  void setGray(bool gray);
  // The tick box's tri-state from the ticked child rows, and the label.
  void updateCheckState();
  // updateItem on every child phone row.
  void refreshPadRows();
  // The chosen group becomes this one; the host works the visible phones
  // out again.
  void refreshList();

  // Handlers (public for the tree's and the tests' use).
  bool onShowChecked(ui::EventArgs* args);
  bool onShowUnchecked(ui::EventArgs* args);
  bool onSelectChecked(ui::EventArgs* args);
  bool onSelectUnchecked(ui::EventArgs* args);
  bool onExpandChecked(ui::EventArgs* args);
  bool onExpandUnchecked(ui::EventArgs* args);
  bool showGroupMenu(ui::EventArgs* args);
  // Both consume their event: the show box never toggles on its own click.
  bool onButtonDown(ui::EventArgs* args);
  bool onButtonUp(ui::EventArgs* args);
  void onMenuPay();
  void onRename();
  void onRenameOk(const std::wstring& name);
  void onPressTimer();

  std::shared_ptr<GroupInfo> group;
  ui::CheckBox* chkFold = nullptr;
  ui::CheckBoxBox* chkShow = nullptr;
  ui::CheckBox* chkSelected = nullptr;
  bool pressed = false;
  ui::UiPoint pressPoint;

 private:
  PadListHost* listHost() const;
  // The group's record as it is now, read under the user-state lock.
  GroupInfo snapshot() const;
  bool isDefaultGroup() const { return snapshot().defaultFlag; }
  void setLabel();
  // Sets the group's flag and the same flag of each of its phones (the
  // all-phones list's phones of this group, 0 left out), under the
  // user-state lock.
  void setSelectedFlags(bool selected);
  void setShownFlags(bool shown);
  void onExpand(bool expanded);
  // Checks or unchecks the show box without events, with the flags.
  void toggleShow();

  ui::Control* labelName_ = nullptr;
  // The press timer's closures; cancelled on release and with the row.
  nbase::WeakCallbackFlag pressTimer_;
};
