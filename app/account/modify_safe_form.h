// The safety password: six characters, kept by the service for the user's
// devices. The main window opens the form over itself (fake-modal) when a
// service page asks for it. A code goes to the bound number (SMS type 12)
// without any check of the edits; the password leaves only as MD5 digests
// of its UTF-8 bytes, both the first and the repeated one. Success closes
// the form whatever the answer to its box. It has no cancel button: the
// window frame closes it.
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

class ModifySafeForm : public ui::WindowImplBase {
 public:
  ModifySafeForm();
  ~ModifySafeForm() override;

  std::wstring GetWindowClassName() const override { return window_class::kModifySafeForm; }
  void InitWindow() override;
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"modify_safe_form.xml"; }
  void OnFinalMessage(HWND hWnd) override;

  // "btn_send": the countdown and the request.
  void reqSendSms();
  void OnCountdownTick() { countdown_.tick(); }
  void ShowToast(const std::wstring& text);
  void OnSmsFailed(const std::wstring& message);
  // "btn_ok": the checks and the request.
  void reqSetSecurityPwd();

  int countdown() const { return countdown_.secondsLeft(); }

 private:
  ui::Button* btn_send_ = nullptr;
  ui::RichEdit* rich_code_ = nullptr;
  ui::RichEdit* rich_new_password1_ = nullptr;
  ui::RichEdit* rich_new_password2_ = nullptr;
  account::SmsCountdown countdown_;
};
