/*
 * Runs a dialog with one text field. InitWindow fills the title and the edit and leads Enter and
 * the OK button to the same onConfirm, while cancel and the frame's close button only close.
 * onConfirm hands a non-empty text to the creator's closure at most once, then closes the window.
 */
#include "app/device_ops/rename_form.h"

#include <utility>

#include "app/ui/msgbox.h"
#include "app/ui/window_class_names.h"
#include "platform/kit/ui/widgets.h"

RenameForm::RenameForm(DoneCallback done, std::wstring title, std::wstring initialText)
    : doneCallback_(std::move(done)), titleText_(std::move(title)), initialText_(std::move(initialText)) {}

std::wstring RenameForm::GetWindowClassName() const { return window_class::kRenameForm; }

void RenameForm::InitWindow() {
  if (ui::Control* label = FindControl(L"label_title")) label->SetText(titleText_);
  // Null when the control is missing or of another type; onConfirm then returns at once.
  editRename_ = dynamic_cast<ui::RichEdit*>(FindControl(L"edit_rename"));
  if (editRename_) {
    editRename_->SetText(initialText_);
    editRename_->SetFocus();
    editRename_->AttachReturn([this](ui::EventArgs*) {
      onConfirm();
      return false;
    });
  }
  if (ui::Control* ok = FindControl(L"btn_ok")) {
    ok->AttachClick([this](ui::EventArgs*) {
      onConfirm();
      return false;
    });
  }
  auto close = [this](ui::EventArgs*) {
    Close(1);
    return false;
  };
  if (ui::Control* cancel = FindControl(L"btn_cancel")) cancel->AttachClick(close);
  if (ui::Control* frameClose = FindControl(L"closebtn")) frameClose->AttachClick(close);
}

void RenameForm::onConfirm() {
  // The close is posted: a second Enter before it runs renames nothing twice.
  if (done_ || !editRename_) return;
  const std::wstring text = editRename_->GetText();
  if (text.empty()) {
    // done_ is still false here, so the user can type a name and confirm again.
    nim_comp::ShowMsgBox(GetHWND(), nullptr, kEmptyName, false, kEmptyNameTitle,
                         false, L"STRING_OK", true, L"", false, false);
    return;
  }
  done_ = true;
  if (doneCallback_) doneCallback_(text);
  Close(1);
}
