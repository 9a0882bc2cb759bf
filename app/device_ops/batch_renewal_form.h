// The dialog that extends several authorisations at once by one duration.
// It shows how many authorisations it extends, takes a duration in days
// and hours behind the agreement box and sends one request for all of them;
// the service alone decides whether the phones' rental allows it. Success
// and refusal are handled as in RenewalForm.
//
// The authorisation management window creates it over itself, then calls
// setPadList and setDeviceCount, centres it and shows it fake-modal.
// UI thread only; the request's callbacks post there, bound weakly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/core/user_manager.h"
#include "app/device_ops/renewal_request.h"
#include "platform/kit/ui/window.h"

class BatchRenewalForm : public ui::WindowImplBase {
 public:
  static constexpr const wchar_t* kClassName = L"BatchRenewalForm";
  static constexpr unsigned kIconResource = 108;

  BatchRenewalForm();
  ~BatchRenewalForm() override;

  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"batch_renewal_form.xml"; }
  std::wstring GetWindowClassName() const override { return kClassName; }
  void InitWindow() override;

  // The records to extend, in the order their ids are sent.
  void setPadList(const std::vector<std::shared_ptr<PadInfo>>& pads);
  // The count shown in label_device_count.
  void setDeviceCount(int count);
  int deviceCount() const { return device_count_; }
  const std::vector<std::shared_ptr<PadInfo>>& padList() const { return pad_list_; }

  // btn_confirm: agreement, duration, then the request for every record.
  void OnConfirm();
  int32_t minutes() const { return minutes_; }

 private:
  std::vector<std::shared_ptr<PadInfo>> pad_list_;
  int device_count_ = 0;
  int32_t minutes_ = 0;
  ui::Control* label_device_count_ = nullptr;
  device_ops::RenewalInputs inputs_;
};
