// The change of the account's bound number. The main window opens it over
// itself (fake-modal). The user proves both numbers with a code each
// (SMS type 4: one to the bound number, one to the new number; the two
// buttons count down on their own), then the service rebinds the account
// and the form posts "EVENT_EXIT_LOGIN", whatever the answer to its success
// box, so that the user signs in again with the new number.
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

class ModifyPhoneForm : public ui::WindowImplBase {
 public:
  ModifyPhoneForm();
  ~ModifyPhoneForm() override;

  std::wstring GetWindowClassName() const override { return window_class::kModifyPhoneForm; }
  void InitWindow() override;
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"modify_phone_form.xml"; }
  void OnFinalMessage(HWND hWnd) override;

  // "btn_send1" and "btn_send2": the checks, the countdown and the request.
  void OnSendOldClick();
  void OnSendNewClick();
  void reqSendOldSms();
  void reqSendNewSms(const std::string& newPhone);
  // "btn_ok".
  void reqChangeBindingMobile();

  int oldCountdown() const { return oldCountdown_.secondsLeft(); }
  int newCountdown() const { return newCountdown_.secondsLeft(); }

 private:
  void SendCode(const std::string& phone, account::SmsCountdown* countdown);

  ui::Button* btn_send1_ = nullptr;
  ui::Button* btn_send2_ = nullptr;
  ui::RichEdit* rich_current_phone_ = nullptr;
  ui::RichEdit* rich_new_phone_ = nullptr;
  ui::RichEdit* rich_code1_ = nullptr;
  ui::RichEdit* rich_code2_ = nullptr;
  account::SmsCountdown oldCountdown_;
  account::SmsCountdown newCountdown_;
};
