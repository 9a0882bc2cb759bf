/*
 * Takes a duration from the dialog's inputs on confirmation and sends one request with the ids of
 * the non-null records in the stored list.
 */
#include "app/device_ops/batch_renewal_form.h"

#include "app/device_ops/renewal_request.h"
#include "platform/kit/ui/widgets.h"

BatchRenewalForm::BatchRenewalForm() = default;

BatchRenewalForm::~BatchRenewalForm() = default;

void BatchRenewalForm::InitWindow() {
  SetIcon(kIconResource);
  label_device_count_ = FindControl(std::wstring(L"label_device_count"));
  inputs_ = device_ops::attachRenewalInputs(this, [this] { OnConfirm(); });
  setDeviceCount(device_count_);
}

void BatchRenewalForm::setPadList(const std::vector<std::shared_ptr<PadInfo>>& pads) { pad_list_ = pads; }

// The label is null until InitWindow has run. A count set earlier is kept in device_count_, and
// InitWindow passes it in again to show it.
void BatchRenewalForm::setDeviceCount(int count) {
  device_count_ = count;
  if (label_device_count_) label_device_count_->SetText(std::to_wstring(count));
}

void BatchRenewalForm::OnConfirm() {
  const int32_t minutes = device_ops::confirmExtension(this, inputs_);
  if (minutes <= 0) return;
  minutes_ = minutes;
  std::vector<int32_t> ids;
  ids.reserve(pad_list_.size());
  for (const auto& pad : pad_list_)
    if (pad) ids.push_back(pad->equipmentId);
  device_ops::requestExtension(this, ids, minutes_);
}
