// The password change. The main window opens it over itself (fake-modal).
// The user types the new password twice, has a code sent to the bound
// number (SMS type 6), types it and confirms; the new password leaves only
// as the MD5 of its UTF-8 bytes. Success asks the user to sign in again
// but signs out nothing; the form closes only when that box is answered
// with its button.
//
// UI thread only; reply handlers run on an HTTP worker and only post to the
// UI thread, bound to the form's weak flag.
#pragma once

#include <json/json.h>

#include <string>

#include "app/account/sms_countdown.h"
#include "app/ui/window_class_names.h"
#include "platform/kit/ui/window.h"

namespace ui {
class Button;
class RichEdit;
}  // namespace ui

class ModifyPasswordForm : public ui::WindowImplBase {
 public:
  ModifyPasswordForm();
  ~ModifyPasswordForm() override;

  std::wstring GetWindowClassName() const override { return window_class::kModifyPasswordForm; }
  void InitWindow() override;
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"modify_password_form.xml"; }
  void OnFinalMessage(HWND hWnd) override;

  // "btn_send": the password check, the countdown and the request.
  void OnSendClick();
  void reqSendSms();
  // "btn_ok": the checks and the request.
  void reqUpdatePassword();

  int countdown() const { return countdown_.secondsLeft(); }

 private:
  void OnSmsFailed(const std::wstring& message);

  ui::Button* btn_send_ = nullptr;
  ui::RichEdit* rich_password_ = nullptr;
  ui::RichEdit* rich_again_ = nullptr;
  ui::RichEdit* rich_code_ = nullptr;
  account::SmsCountdown countdown_;
};
