// The small dialog in which the user types one name: a phone's new name, a
// group's new name or a new group's name. It hands the typed text to its
// creator's closure and sends nothing itself.
//
// Only an empty text is refused (message box); a text of blanks is handed
// on as typed, since every further check belongs to the creator's request.
// UI thread only; the creator makes the native window and shows it.
#pragma once

#include <functional>
#include <string>

#include "platform/kit/ui/ui.h"

class RenameForm : public ui::WindowImplBase {
 public:
  using DoneCallback = std::function<void(const std::wstring& name)>;

  static constexpr const wchar_t* kEmptyName = L"请输入设备名称";
  static constexpr const wchar_t* kEmptyNameTitle = L"提示";

  // done may be empty: the dialog then only closes on a confirmation.
  RenameForm(DoneCallback done, std::wstring title, std::wstring initialText);

  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"rename_form.xml"; }
  std::wstring GetWindowClassName() const override;
  void InitWindow() override;

 private:
  void onConfirm();

  DoneCallback doneCallback_;
  std::wstring titleText_;
  std::wstring initialText_;
  ui::RichEdit* editRename_ = nullptr;
  bool done_ = false;  // the closure has been called; the close is on its way
};
