/*
 * Builds one grid cell from a side-bar record and places it by margins. The record is stored
 * before the skin is filled in. DoInit finds the child controls and shows the record on them, and
 * SetEntry with update on refreshes those same controls.
 */
#include "app/device_ops/app_item_ui.h"

#include "platform/kit/ui/global.h"

namespace {

// The name is tested first, so a record with neither name nor icon becomes kIconOnly.
AppItemUi::DisplayMode ModeOf(const AppEntry& entry) {
  if (entry.name.empty()) return AppItemUi::kIconOnly;
  if (entry.icon.empty()) return AppItemUi::kNameOnly;
  return AppItemUi::kIconAndName;
}

}  // namespace

AppItemUi* AppItemUi::CreateFromEntry(const AppEntry& entry) {
  auto* item = new AppItemUi(ModeOf(entry));
  item->SetEntry(entry, false);
  if (!ui::GlobalManager::FillBoxWithCache(item, kSkin)) {
    delete item;
    return nullptr;
  }
  return item;
}

void AppItemUi::SetEntry(const AppEntry& entry, bool update) {
  entry_ = entry;
  if (!update) return;
  if (icon_) icon_->SetBkImage(entry_.icon);
  if (name_) name_->SetText(entry_.name);
}

void AppItemUi::MoveToCell(int delta, int index) {
  if (index != -1) cell_ = index;
  // Index 13 with delta 1 gives cell 14: left (14 % 12) x 90 = 180, top (14 / 12) x 90 = 90.
  cell_ += delta;
  SetMargin(ui::UiRect((cell_ % kColumns) * kCellSize, (cell_ / kColumns) * kCellSize, 0, 0), true);
}

void AppItemUi::DoInit() {
  ui::Control* spacer2 = FindSubControl(L"spacer_control_2");
  ui::Control* spacer1 = FindSubControl(L"spacer_control_1");
  icon_ = FindSubControl(L"app_icon");
  if (mode_ == kNameOnly) {
    if (icon_) icon_->SetVisible(false);
    // The spacers are swapped only when the skin has both.
    if (spacer1 && spacer2) {
      spacer2->SetVisible(true);
      spacer1->SetVisible(false);
    }
  }
  if (icon_) icon_->SetBkImage(entry_.icon);
  name_ = FindSubControl(L"app_name");
  if (mode_ == kIconOnly) {
    if (name_) name_->SetVisible(false);
    if (spacer1 && spacer2) {
      spacer1->SetVisible(true);
      spacer2->SetVisible(false);
    }
  }
  if (name_) name_->SetText(entry_.name);
}
