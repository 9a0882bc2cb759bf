// The small dialog that asks which supplier type synchronised control
// should drive when the ticked phones are of more than one: one button per
// type with its name and how many ticked phones it has. A choice posts
// "EVENT_FILTER_PHONE_LIST" (1 for type "1", 4 for type "5") on
// EventBus<int> and closes the dialog; closing it otherwise posts nothing.
//
// The type names come from the device-type map of the user state. UI
// thread only; the creator makes the native window and shows it.
#pragma once

#include <map>
#include <string>

#include "platform/kit/ui/ui.h"

class SyncFilterForm : public ui::WindowImplBase {
 public:
  static constexpr int kChoiceType1 = 1;
  static constexpr int kChoiceType5 = 4;

  // Supplier type text ("1", "5") to the number of ticked phones.
  explicit SyncFilterForm(std::map<std::string, int> counts);

  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"sync_filter_form.xml"; }
  std::wstring GetWindowClassName() const override;
  void InitWindow() override;

 private:
  // Fills one type's button when the device-type map names the type.
  void initButton(int type, const char* buttonName, const char* labelName, int choice);
  void choose(int choice);

  std::map<std::string, int> counts;
  bool chosen_ = false;  // the event is posted; the close is on its way
};
