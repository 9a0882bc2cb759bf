// One cell of the side-bar editor's grid (the main window's "frequent_app"):
// a side-bar button's icon and name, built from "vexa/app_item.xml" and
// placed in a grid of 12 columns of 90-pixel cells by its margins. The
// dragged button's ghost (AppWindow) shows a copy of it.
//
// How a cell shows its button is decided from the record when the cell is
// made and kept by the cell: icon and name; the icon alone (no name); the
// name alone (a name but no icon).
//
// UI thread only. The box the cell is added to owns it.
#pragma once

#include "app/core/app_entry.h"
#include "platform/kit/ui/box.h"

class AppItemUi : public ui::VBox {
 public:
  static constexpr const wchar_t* kSkin = L"vexa/app_item.xml";
  static constexpr int kColumns = 12;
  static constexpr int kCellSize = 90;  // at 100 %

  enum DisplayMode : int { kIconAndName = 0, kIconOnly = 1, kNameOnly = 2 };

  // A new cell for the record, filled from the row skin, at cell 0; null
  // when the skin cannot be read.
  static AppItemUi* CreateFromEntry(const AppEntry& entry);

  // Copies the record in; with update on, also shows its icon and name on
  // the controls found at initialisation.
  void SetEntry(const AppEntry& entry, bool update);
  const AppEntry& GetEntry() const { return entry_; }
  // When index is not -1 the cell becomes index; then delta is added. The
  // margins place the cell: left (cell mod 12) x 90, top (cell div 12) x 90,
  // DPI-scaled.
  void MoveToCell(int delta, int index);
  int GetCellIndex() const { return cell_; }
  DisplayMode GetDisplayMode() const { return mode_; }

  void DoInit() override;

 private:
  explicit AppItemUi(DisplayMode mode) : mode_(mode) {}

  AppEntry entry_;
  int cell_ = 0;
  DisplayMode mode_;
  ui::Control* icon_ = nullptr;
  ui::Control* name_ = nullptr;
};
