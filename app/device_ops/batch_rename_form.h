// Renames every ticked phone of the main window's current list at once:
// each gets prefix + serial number + suffix, the serial numbers counting up
// from a start number that the user types or steps with two buttons. The
// rows show each phone's short id, its current name and its new name as
// the user types. Confirming writes the names into the user state's rename
// map and calls the done closure, whose receiver (the main window) sends
// them in one request; the form itself sends nothing.
//
// UI thread only; the main window makes the native window and shows it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/kit/ui/ui.h"

class BatchRenameForm : public ui::WindowImplBase {
 public:
  using DoneCallback = std::function<void(const std::wstring& text)>;

  static constexpr const wchar_t* kRowSkin = L"vexa/batch_rename_list_item.xml";
  static constexpr int kAffixLimit = 8;
  static constexpr int kNumberLimit = 3;

  BatchRenameForm(DoneCallback done, std::wstring title);

  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"batch_rename_form.xml"; }
  std::wstring GetWindowClassName() const override;
  void InitWindow() override;

  int32_t startNumber() const { return startNumber_; }

 private:
  // One ticked phone as a row shows it.
  struct Phone {
    int32_t equipmentId = 0;
    std::wstring shortId;
    std::wstring name;
  };
  // A row of the list and its three labels.
  struct Row {
    int32_t equipmentId = 0;
    ui::Control* row = nullptr;
    ui::Control* id = nullptr;
    ui::Control* currentName = nullptr;
    ui::Control* preview = nullptr;
  };

  // The ticked phones of the current list, in its order.
  static std::vector<Phone> tickedPhones();
  std::wstring newName(size_t index) const;
  void refreshPreview();
  void onNumberText();
  void stepNumber(int delta);
  void onConfirm();

  DoneCallback doneCallback_;
  std::wstring titleText_;
  int32_t startNumber_ = 1;
  std::wstring prefix_;
  std::wstring suffix_;
  ui::ListBox* renameList_ = nullptr;
  ui::RichEdit* editPrefix_ = nullptr;
  ui::RichEdit* editSerialNumber_ = nullptr;
  ui::RichEdit* editSuffix_ = nullptr;
  // The rows as last built: a refresh over the same phones only rewrites
  // their texts.
  std::vector<Row> rows_;
  bool done_ = false;
};
