#include "app/ui/msgbox.h"

#include <algorithm>
#include <vector>

#include "app/core/debug_log.h"
#include "app/ui/window_class_names.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/nim_comp/windows_manager.h"

namespace nim_comp {

namespace {

std::wstring Resolve(const std::wstring& text, bool isId) {
  return isId ? ui::MutiLanguage::GetInstance()->GetStringViaID(text) : text;
}

// The size rule's constants at the kit's scale, rounded as MulDiv rounds.
int ScaledConstant(int value) {
  int scale = ui::DpiManager::GetInstance()->GetScale();
  return scale == 100 ? value : ui::DpiManager::MulDiv(value, scale, 100);
}

}  // namespace

std::wstring MsgBox::GetWindowClassName() const { return window_class::kMsgBox; }

void MsgBox::InitWindow() {
  title_ = dynamic_cast<ui::Label*>(FindControl(L"title"));
  content_ = dynamic_cast<ui::RichEdit*>(FindControl(L"content"));
  btn_yes_ = dynamic_cast<ui::Button*>(FindControl(L"btn_yes"));
  btn_no_ = dynamic_cast<ui::Button*>(FindControl(L"btn_no"));
  chk_not_tips_ = dynamic_cast<ui::CheckBox*>(FindControl(L"chk_not_tips"));
  btn_copy_ = dynamic_cast<ui::Button*>(FindControl(L"btn_copy"));
  if (content_) {
    // The text wraps at the edit's width and is drawn on as many lines.
    content_->SetTextStyle(content_->GetTextStyle() & ~(ui::DT_SINGLELINE | ui::DT_VCENTER));
  }
  GetRoot()->AttachBubbledEvent(ui::kEventClick, ToWeakCallback([this](ui::EventArgs* args) { return OnClicked(args); }));
}

void MsgBox::SetTitle(const std::wstring& title) {
  title_text_ = title;
  if (title_) title_->SetText(title);
  SetText(title);
}

bool MsgBox::IsOpenOver(HWND owner, const std::wstring& content) const {
  return !ended_ && GetParentHWND() == owner && content_text_ == content;
}

bool MsgBox::IsOpenNotice(HWND owner, const std::wstring& title, const std::wstring& content) const {
  return notice_ && !ended_ && GetParentHWND() == owner && title_text_ == title && content_text_ == content;
}

// The window fits the text: the edit is as high as the text at its fixed
// width; "scroll_content" shows at most 200 pixels of it and scrolls the
// rest. Width = edit width + 40; height = shown text height + 135 (+ 167
// with the check box). The constants follow the DPI scale; the measured
// sizes already do. The shadow margins come on top.
void MsgBox::SetContent(const std::wstring& content) {
  content_text_ = content;
  if (!content_) return;
  content_->SetText(content);
  int width = content_->GetFixedWidth();
  int height = content_->GetNaturalSize(width, 0).cy;
  content_->SetFixedHeight(height, false);
  int shown = std::min(height, kMaxTextHeight);
  if (auto* scroll = dynamic_cast<ui::ScrollableBox*>(FindControl(L"scroll_content"))) {
    scroll->SetFixedHeight(shown, false);
  }
  bool check = chk_not_tips_ && chk_not_tips_->IsVisible();
  int cx = width + ScaledConstant(kExtraWidth);
  int cy = shown + ScaledConstant(check ? kExtraHeightWithCheck : kExtraHeight);
  ui::UiRect shadow = GetShadowCorner();
  cx += shadow.left + shadow.right;
  cy += shadow.top + shadow.bottom;
  SetInitSize(cx, cy, true, false);
}

void MsgBox::SetButton(const std::wstring& yes, const std::wstring& no) {
  if (btn_yes_) {
    if (!yes.empty()) {
      btn_yes_->SetText(yes);
      btn_yes_->SetVisible(true);
      btn_yes_->SetFocus();
    } else {
      btn_yes_->SetVisible(false);
    }
  }
  if (btn_no_) {
    if (!no.empty()) {
      btn_no_->SetText(no);
      btn_no_->SetVisible(true);
      if (yes.empty()) btn_no_->SetFocus();
    } else {
      btn_no_->SetVisible(false);
    }
  }
}

void MsgBox::ShowCheckBox(bool show) {
  if (chk_not_tips_) chk_not_tips_->SetVisible(show);
}

void MsgBox::SetCopyText(const std::wstring& text, const std::wstring& label) {
  copy_text_ = text;
  if (!btn_copy_) return;
  btn_copy_->SetText(label);
  btn_copy_->SetVisible(!text.empty());
}

void MsgBox::Show(HWND owner, MsgboxCallback callback) {
  callback_ = std::move(callback);
  notice_ = !callback_;
  if (ui::Window* ownerWindow = ui::Window::FromHWND(owner)) {
    // The box goes with its owner, without an answer.
    ownerWindow->AttachWindowClose(ToWeakCallback([this](ui::EventArgs*) {
      if (!ended_) {
        ended_ = true;
        Close(MB_CLOSE);
      }
      return true;
    }));
  }
  CenterWindow();
  if (ui::Window::FromHWND(owner)) {
    ShowModalFake(owner);
  } else {
    ShowWindow(true, true);
  }
}

bool MsgBox::OnClicked(ui::EventArgs* args) {
  if (!args || !args->pSender) return true;
  std::wstring name = args->pSender->GetName();
  if (name == L"btn_yes") {
    EndMsgBox(MB_YES);
  } else if (name == L"btn_no") {
    EndMsgBox(MB_NO);
  } else if (name == L"closebtn") {
    EndMsgBox(MB_CLOSE);
  } else if (name == L"btn_copy" && !copy_text_.empty() && !ended_) {
    // The box's text cannot be selected with the mouse: what it asks the
    // user to copy comes from this button.
    if (ui::IWindowHost* host = ui::GetWindowHost()) host->SetClipboardText(copy_text_);
    Toast::ShowToast(L"已复制到剪切板", 2000, GetHWND());
  }
  return true;
}

void MsgBox::EndMsgBox(MsgBoxRet ret) {
  // The close is posted: a second click before it runs gives no second answer.
  if (ended_) return;
  ended_ = true;
  if (ui::Window* owner = ui::Window::FromHWND(GetParentHWND())) {
    owner->EnableWindow(true);
    owner->ActiveWindow();
  }
  Close(ret);
  if (callback_) {
    bool notRemind = chk_not_tips_ && chk_not_tips_->IsSelected();
    MsgboxCallback cb = callback_;
    nbase::ThreadManager::PostTask(0, [cb, ret, notRemind]() { cb(ret, notRemind); });
  }
}

void MsgBox::Dismiss() {
  if (ended_) return;
  ended_ = true;
  if (ui::Window* owner = ui::Window::FromHWND(GetParentHWND())) owner->EnableWindow(true);
  Close(MB_CLOSE);
}

namespace {

// Shows a box with resolved texts; `copyText` (empty: none) is what its
// copy button puts on the clipboard.
void OpenBox(HWND hwnd, MsgboxCallback cb, const std::wstring& content, const std::wstring& title,
             const std::wstring& yes, const std::wstring& no, bool showCheckBox, const std::wstring& copyText = L"",
             const std::wstring& copyLabel = L"") {
  if (!cb) {
    for (ui::Window* window : ui::Window::GetAllWindows()) {
      auto* open = dynamic_cast<MsgBox*>(window);
      if (open && open->IsOpenNotice(hwnd, title, content)) {
        LogInfo("ShowMsgBox: the same notice is open already");
        return;
      }
    }
  }
  auto* box = new MsgBox();
  if (!box->Create(hwnd, L"", WS_OVERLAPPEDWINDOW & ~WS_MAXIMIZEBOX, 0, false)) {
    LogError("message box window could not be created");
    delete box;
    return;
  }
  box->ShowCheckBox(showCheckBox);
  box->SetTitle(title);
  box->SetContent(content);
  box->SetButton(yes, no);
  box->SetCopyText(copyText, copyLabel);
  box->Show(hwnd, std::move(cb));
}

}  // namespace

void ShowMsgBox(HWND hwnd, MsgboxCallback cb, const std::wstring& content, bool contentIsId,
                const std::wstring& title, bool titleIsId, const std::wstring& yes, bool yesIsId,
                const std::wstring& no, bool noIsId, bool showCheckBox) {
  if (!nbase::ThreadManager::IsOnThread(0)) {
    LogWarn("ShowMsgBox called off the UI thread; posted there");
    nbase::ThreadManager::PostTask(0, [=]() {
      ShowMsgBox(hwnd, cb, content, contentIsId, title, titleIsId, yes, yesIsId, no, noIsId, showCheckBox);
    });
    return;
  }
  OpenBox(hwnd, std::move(cb), Resolve(content, contentIsId), Resolve(title, titleIsId), Resolve(yes, yesIsId),
          Resolve(no, noIsId), showCheckBox);
}

int DismissMsgBoxes(HWND hwnd, const std::wstring& content) {
  std::vector<MsgBox*> open;
  for (ui::Window* window : ui::Window::GetAllWindows()) {
    auto* box = dynamic_cast<MsgBox*>(window);
    if (box && box->IsOpenOver(hwnd, content)) open.push_back(box);
  }
  for (MsgBox* box : open) box->Dismiss();
  return static_cast<int>(open.size());
}

void ShowShellOpenFailure(const std::wstring& text) {
  // What to open by hand stands on the text's last line.
  const size_t lineEnd = text.find_last_of(L"\r\n");
  const std::wstring copied = lineEnd == std::wstring::npos ? std::wstring() : text.substr(lineEnd + 1);
  const bool web = copied.rfind(L"http://", 0) == 0 || copied.rfind(L"https://", 0) == 0;
  OpenBox(nullptr, nullptr, text, L"系统提示", Resolve(L"STRING_OK", true), L"", false, copied,
          web ? L"复制地址" : L"复制路径");
}

}  // namespace nim_comp
