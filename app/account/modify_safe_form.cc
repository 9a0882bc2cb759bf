/*
 * Sets the six-character safety password, confirmed by an SMS code to the bound number. Sending a
 * code and submitting the form are separate paths that share only the controls and the stored
 * number: reqSendSms runs the countdown, and reqSetSecurityPwd checks the edits and sends the
 * request. Missing or badly sized input is reported by a toast, while a mismatch, a refused code
 * and success use a notice box.
 */
#include "app/account/modify_safe_form.h"

#include "app/account/form_helpers.h"
#include "app/core/debug_log.h"
#include "app/core/hash_util.h"
#include "app/core/text_util.h"
#include "app/core/utils.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/widgets.h"

namespace {

constexpr wchar_t kNoCode[] = L"请输入验证码";
constexpr wchar_t kNoPassword[] = L"请输入密码";
constexpr wchar_t kSixCharacters[] = L"密码必须为6位";
constexpr wchar_t kMismatch[] = L"密码不一致，请重新输入";
constexpr wchar_t kDone[] = L"设置成功";
// Must agree with the limits InitWindow puts on the two password edits. Raised to 8 alone, it
// would refuse everything, as typing stops at six characters.
constexpr size_t kPasswordLength = 6;

}  // namespace

ModifySafeForm::ModifySafeForm() = default;

ModifySafeForm::~ModifySafeForm() = default;

void ModifySafeForm::InitWindow() {
  btn_send_ = dynamic_cast<ui::Button*>(FindControl(L"btn_send"));
  rich_code_ = dynamic_cast<ui::RichEdit*>(FindControl(L"rich_code"));
  rich_new_password1_ = dynamic_cast<ui::RichEdit*>(FindControl(L"rich_new_password1"));
  rich_new_password2_ = dynamic_cast<ui::RichEdit*>(FindControl(L"rich_new_password2"));
  ui::Control* ok = FindControl(L"btn_ok");
  // No handler is attached unless each of these controls was found with the expected type; the
  // click paths depend on that and test no pointer.
  if (!btn_send_ || !rich_code_ || !rich_new_password1_ || !rich_new_password2_ || !ok) {
    LogError("ModifySafeForm::InitWindow the skin lacks a control");
    return;
  }
  // 1.
  if (ui::Control* phone = FindControl(L"label_phone")) phone->SetText(maskText(utf8ToWide(account::BoundPhone())));
  // 2.
  rich_code_->SetLimitText(6);
  rich_new_password1_->SetLimitText(6);
  rich_new_password2_->SetLimitText(6);
  // 3.
  countdown_.attach(btn_send_, this);
  btn_send_->AttachClick([this](ui::EventArgs*) {
    reqSendSms();
    return true;
  });
  ok->AttachClick([this](ui::EventArgs*) {
    reqSetSecurityPwd();
    return true;
  });
}

void ModifySafeForm::OnFinalMessage(HWND hWnd) {
  countdown_.cancel();
  ui::WindowImplBase::OnFinalMessage(hWnd);
}

// The countdown must be running before the request goes out, because OnSmsFailed stops it; started
// afterwards, it could hold the button after an early failure.
void ModifySafeForm::reqSendSms() {
  // 1, 2.
  countdown_.start();
  // 3 to 5.
  account::RequestSmsCode(this, account::BoundPhone(), 12, [this](const std::wstring& message) { OnSmsFailed(message); });
}

void ModifySafeForm::ShowToast(const std::wstring& text) {
  nim_comp::Toast::ShowToast(text, account::kToastMs, GetHWND());
}

void ModifySafeForm::OnSmsFailed(const std::wstring& message) {
  countdown_.stop();
  account::ShowNotice(this, message);
}

void ModifySafeForm::reqSetSecurityPwd() {
  const std::wstring code = rich_code_->GetText();
  const std::wstring first = rich_new_password1_->GetText();
  const std::wstring second = rich_new_password2_->GetText();
  // 1 to 4, in this order.
  if (code.empty()) {
    ShowToast(kNoCode);
    return;
  }
  if (first.empty() || second.empty()) {
    ShowToast(kNoPassword);
    return;
  }
  // Length is tested before equality, so "12345" with "123456" reports the length and not the
  // mismatch. The characters themselves are not checked, so letters pass as well as digits.
  if (first.size() != kPasswordLength || second.size() != kPasswordLength) {
    ShowToast(kSixCharacters);
    return;
  }
  if (first != second) {
    account::ShowNotice(this, kMismatch);
    return;
  }
  // 5.
  Json::Value body(Json::objectValue);
  // The two texts are known to be equal here, so both fields carry the same digest.
  body["pwd"] = stringMd5Hex(wideToUtf8(first));
  body["enterAgainPwd"] = stringMd5Hex(wideToUtf8(second));
  body["phone"] = account::BoundPhone();
  body["smsVerCode"] = wideToUtf8(code);
  // 6. Any answer to the box closes the form; 7. a refusal shows its message.
  auto weak = GetWeakFlag();
  account::RequestChange(this, L"/vantorix/api/userEquipment/setSecurityPwd", body, [this, weak] {
    account::ShowNotice(this, kDone, [this, weak](nim_comp::MsgBoxRet, bool) {
      // The answer is ignored, but the form may already be closed when it comes, hence the test
      // before Close.
      if (!weak.expired()) Close(1);
    });
  });
}
