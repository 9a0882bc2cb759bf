// The dialog that extends one authorisation the user has granted on one of
// his phones. It shows the phone, the account holding the authorisation
// (masked), the authorisation's time left and the phone's expiry, takes a
// duration in days and hours behind the agreement box, refuses one that
// would outlast the phone's own rental, and sends it. When the service
// accepts, it asks the main window and the authorisation window to reload
// and closes; a refusal is shown in the error box and the dialog stays.
//
// Opened by the authorisation management window over itself, fake-modal.
// UI thread only; the request's callbacks post there, bound weakly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/core/user_manager.h"
#include "app/device_ops/renewal_request.h"
#include "platform/kit/ui/window.h"

class RenewalForm : public ui::WindowImplBase {
 public:
  static constexpr const wchar_t* kClassName = L"RenewalForm";
  // The agreement page below the web pages' base address.
  static constexpr const char* kAgreementPath = "/agreement/authorized.html";
  static constexpr const wchar_t* kTooLong = L"续期时间与授权剩余时长总时间不能大于云机剩余时长";

  // The record is shared with the management window's list.
  explicit RenewalForm(std::shared_ptr<PadInfo> pad);
  ~RenewalForm() override;

  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"renewal_form.xml"; }
  std::wstring GetWindowClassName() const override { return kClassName; }
  void InitWindow() override;

  // btn_confirm: agreement, duration, the phone-time test, then the request.
  void OnConfirm();
  // The minutes of the last confirmation that passed its checks (0 after a
  // refusal by the phone-time test).
  int32_t minutes() const { return minutes_; }

 private:
  std::shared_ptr<PadInfo> pad_;
  int32_t minutes_ = 0;
  device_ops::RenewalInputs inputs_;
};
