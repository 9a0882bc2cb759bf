/*
 * Lets the user replace the account password after proving the bound number with an SMS code.
 * InitWindow finds and wires the controls; the send button leads through OnSendClick, which starts
 * countdown_ and then requests a code, and the confirm button leads to reqUpdatePassword, which
 * sends the new digest and the code together. Each path reads the edits afresh, so neither relies
 * on what the other checked. A failed code request ends in OnSmsFailed, which stops the countdown.
 */
#include "app/account/modify_password_form.h"

#include "app/account/form_helpers.h"
#include "app/core/debug_log.h"
#include "app/core/hash_util.h"
#include "app/core/text_util.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/widgets.h"

namespace {

constexpr wchar_t kWrongPassword[] = L"请输入正确的密码";
constexpr wchar_t kNoCode[] = L"请输入验证码";
constexpr wchar_t kChanged[] = L"修改成功，请返回登录界面";

}  // namespace

ModifyPasswordForm::ModifyPasswordForm() = default;

ModifyPasswordForm::~ModifyPasswordForm() = default;

void ModifyPasswordForm::InitWindow() {
  btn_send_ = dynamic_cast<ui::Button*>(FindControl(L"btn_send"));
  rich_password_ = dynamic_cast<ui::RichEdit*>(FindControl(L"rich_password"));
  rich_again_ = dynamic_cast<ui::RichEdit*>(FindControl(L"rich_again"));
  rich_code_ = dynamic_cast<ui::RichEdit*>(FindControl(L"rich_code"));
  ui::Control* cancel = FindControl(L"btn_cancel");
  ui::Control* ok = FindControl(L"btn_ok");
  // A dynamic_cast gives null for a control of another type as well as for a missing one.
  // Returning here leaves the buttons without handlers, so no click reaches the methods that use
  // these pointers unchecked.
  if (!btn_send_ || !rich_password_ || !rich_again_ || !rich_code_ || !cancel || !ok) {
    LogError("ModifyPasswordForm::InitWindow the skin lacks a control");
    return;
  }
  // 1. The number in full: the user checks where the code goes.
  if (ui::Control* phone = FindControl(L"label_phone")) phone->SetText(utf8ToWide(account::BoundPhone()));
  // 2.
  rich_password_->SetLimitText(30);
  rich_again_->SetLimitText(30);
  rich_code_->SetLimitText(6);
  // 3.
  countdown_.attach(btn_send_, this);
  btn_send_->AttachClick([this](ui::EventArgs*) {
    OnSendClick();
    return true;
  });
  cancel->AttachClick([this](ui::EventArgs*) {
    Close(1);
    return true;
  });
  ok->AttachClick([this](ui::EventArgs*) {
    reqUpdatePassword();
    return true;
  });
}

void ModifyPasswordForm::OnFinalMessage(HWND hWnd) {
  countdown_.cancel();
  ui::WindowImplBase::OnFinalMessage(hWnd);
}

// Both copies must be filled and equal before a code is requested: "abc1" with "abc2" gives the
// notice and starts no countdown. The countdown starts ahead of the request so that a failure,
// however early, finds it running.
void ModifyPasswordForm::OnSendClick() {
  // 1.
  const std::wstring password = rich_password_->GetText();
  const std::wstring again = rich_again_->GetText();
  if (password.empty() || again.empty() || password != again) {
    account::ShowNotice(this, kWrongPassword);
    return;
  }
  // 2, 3.
  countdown_.start();
  // 4.
  reqSendSms();
}

void ModifyPasswordForm::reqSendSms() {
  // 5, 6.
  account::RequestSmsCode(this, account::BoundPhone(), 6, [this](const std::wstring& message) { OnSmsFailed(message); });
}

void ModifyPasswordForm::OnSmsFailed(const std::wstring& message) {
  countdown_.stop();
  account::ShowNotice(this, message);
}

void ModifyPasswordForm::reqUpdatePassword() {
  const std::wstring password = rich_password_->GetText();
  const std::wstring again = rich_again_->GetText();
  const std::wstring code = rich_code_->GetText();
  // 1.
  if (password.empty() || again.empty() || password != again) {
    account::ShowNotice(this, kWrongPassword);
    return;
  }
  // 2.
  if (code.empty()) {
    account::ShowNotice(this, kNoCode);
    return;
  }
  // 3.
  Json::Value body(Json::objectValue);
  body["mobilePhone"] = account::BoundPhone();
  body["newPassword"] = stringMd5Hex(wideToUtf8(password));
  body["verifyCode"] = wideToUtf8(code);
  // The log gets the length, not the text or its digest.
  LogInfo("ModifyPasswordForm::reqUpdatePassword password length={}", password.size());
  // 4. Only the box's own button closes the form; 5. a refusal shows its message.
  auto weak = GetWeakFlag();
  account::RequestChange(this, L"/vantorix/api/user/updateUserPassword", body, [this, weak] {
    account::ShowNotice(this, kChanged, [this, weak](nim_comp::MsgBoxRet ret, bool) {
      // The box may be answered after the form is gone, so the weak flag is tested before Close
      // touches this.
      if (ret == nim_comp::MB_YES && !weak.expired()) Close(1);
    });
  });
}
