/*
 * Shows one authorisation's record and turns a confirmed duration into an extension request.
 * InitWindow fills the labels and wires the inputs through the shared renewal helpers; OnConfirm,
 * run by the confirm button, takes the checked minutes, compares the total with the phone's
 * remaining time and sends the request for this one phone.
 */
#include "app/device_ops/renewal_form.h"

#include <utility>

#include "app/core/app_config.h"
#include "app/core/text_util.h"
#include "app/core/utils.h"
#include "app/device_ops/renewal_request.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/widgets.h"

// A null record is replaced by one from makePadInfo, so the other methods read pad_ without a
// test.
RenewalForm::RenewalForm(std::shared_ptr<PadInfo> pad) : pad_(pad ? std::move(pad) : makePadInfo()) {}

RenewalForm::~RenewalForm() = default;

void RenewalForm::InitWindow() {
  auto setLabel = [this](const wchar_t* name, const std::wstring& text) {
    if (ui::Control* label = FindControl(std::wstring(name))) label->SetText(text);
  };
  setLabel(L"label_device_name", utf8ToWide(pad_->padName));
  setLabel(L"label_phone_number", maskText(utf8ToWide(pad_->authorizedUserPhone)));
  setLabel(L"label_auth_remain_time", utf8ToWide(pad_->authorizedExpirationTime));
  setLabel(L"label_device_expire_time", utf8ToWide(pad_->signExpirationTime));
  inputs_ = device_ops::attachRenewalInputs(this, [this] { OnConfirm(); });
  if (ui::Control* privacy = FindControl(std::wstring(L"btn_privacy"))) {
    privacy->AttachClick([](ui::EventArgs*) {
      openWithShell(utf8ToWide(AppConfig::getInstance().getH5BaseUrl() + kAgreementPath));
      return true;
    });
  }
}

void RenewalForm::OnConfirm() {
  const int32_t minutes = device_ops::confirmExtension(this, inputs_);
  // The helper has already shown its toast; minutes_ keeps the value of an earlier confirmation.
  if (minutes <= 0) return;
  minutes_ = minutes;
  // Both sides are 64-bit and the extension at most INT32_MAX: no wrap.
  if (pad_->authorizedExpirationTimeLong + minutes_ > pad_->signExpirationTimeLong) {
    // Only a larger sum is refused: an extension that ends exactly with the phone passes.
    nim_comp::Toast::ShowToast(kTooLong, device_ops::kToastMs, GetHWND());
    minutes_ = 0;
    return;
  }
  device_ops::requestExtension(this, {pad_->equipmentId}, minutes_);
}
