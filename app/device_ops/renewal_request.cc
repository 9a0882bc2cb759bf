/*
 * Turns typed days and hours into a checked minute count and posts it for a list of phones. A
 * dialog calls attachRenewalInputs once its controls exist, keeps the result, passes it to
 * confirmExtension on each confirmation and gives a positive count to requestExtension. The reply
 * callbacks hold the dialog as a raw pointer beside its weak flag, so they touch it only inside
 * UI-thread tasks bound to that flag.
 */
#include "app/device_ops/renewal_request.h"

#include <json/json.h>

#include <functional>
#include <limits>
#include <memory>

#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/event_bus.h"
#include "app/core/json_text.h"
#include "app/core/text_util.h"
#include "app/core/thread_ids.h"
#include "app/core/utils.h"
#include "app/ui/msgbox.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/widgets.h"
#include "platform/kit/ui/window.h"

namespace device_ops {

// The sum is tested, not each count: "3" and "12" give 3 * 1440 + 12 * 60 = 5040 minutes.
Extension extensionMinutes(const std::wstring& daysText, const std::wstring& hoursText) {
  // 128 bits hold any product of two saturated 64-bit counts exactly.
  const __int128 minutes = static_cast<__int128>(parseLeadingInt(daysText)) * 1440 +
                           static_cast<__int128>(parseLeadingInt(hoursText)) * 60;
  Extension out;
  if (minutes <= 0) {
    out.check = ExtensionCheck::kNotPositive;
  } else if (minutes > std::numeric_limits<int32_t>::max()) {
    // 1491308 days and 2 hours make 2147483640 and still fit; one hour more makes 2147483700,
    // above the limit of 2147483647.
    out.check = ExtensionCheck::kOutOfRange;
  } else {
    out.check = ExtensionCheck::kOk;
    out.minutes = static_cast<int32_t>(minutes);
  }
  return out;
}

RenewalInputs attachRenewalInputs(ui::Window* dialog, std::function<void()> onConfirm) {
  RenewalInputs inputs;
  // The three pointers are borrowed from the dialog and must not be used after it is gone.
  inputs.days = dynamic_cast<ui::RichEdit*>(dialog->FindControl(std::wstring(L"edit_days")));
  inputs.hours = dynamic_cast<ui::RichEdit*>(dialog->FindControl(std::wstring(L"edit_hours")));
  inputs.agree = dynamic_cast<ui::CheckBox*>(dialog->FindControl(std::wstring(L"checkbox_agree")));
  if (ui::Control* confirm = dialog->FindControl(std::wstring(L"btn_confirm"))) {
    // The button's handler keeps onConfirm, so whatever the closure captures must live as long as
    // the button can be clicked.
    confirm->AttachClick([onConfirm = std::move(onConfirm)](ui::EventArgs*) {
      onConfirm();
      return true;
    });
  }
  if (ui::Control* close = dialog->FindControl(std::wstring(L"btn_close"))) {
    close->AttachClick([dialog](ui::EventArgs*) {
      dialog->Close();
      return true;
    });
  }
  return inputs;
}

int32_t confirmExtension(ui::Window* dialog, const RenewalInputs& inputs) {
  ui::CheckBox* agree = inputs.agree;
  ui::RichEdit* days = inputs.days;
  ui::RichEdit* hours = inputs.hours;
  // A missing box counts as unticked, so a skin without it can never confirm.
  if (!agree || !agree->IsSelected()) {
    nim_comp::Toast::ShowToast(kAgreeFirst, kToastMs, dialog->GetHWND());
    return 0;
  }
  const Extension e = extensionMinutes(days ? days->GetText() : std::wstring(), hours ? hours->GetText() : std::wstring());
  if (e.check == ExtensionCheck::kNotPositive) {
    nim_comp::Toast::ShowToast(kNotPositive, kToastMs, dialog->GetHWND());
    return 0;
  }
  if (e.check == ExtensionCheck::kOutOfRange) {
    nim_comp::Toast::ShowToast(kOutOfRange, kToastMs, dialog->GetHWND());
    return 0;
  }
  return e.minutes;
}

void requestExtension(ui::Window* dialog, const std::vector<int32_t>& ids, int32_t minutes) {
  Json::Value body(Json::objectValue);
  // Made an array before the loop, so an empty list is sent as [] and not as null.
  body["equipmentIds"] = Json::Value(Json::arrayValue);
  for (int32_t id : ids) body["equipmentIds"].append(id);
  body["minutes"] = minutes;
  const std::wstring url = AppConfig::getInstance().getApiBaseUrl() + utf8ToWide(kExtendPath);
  // The flag is taken here, on the UI thread; the callbacks only post.
  const std::weak_ptr<nbase::WeakFlag> flag = dialog->GetWeakFlag();
  auto onOk = [dialog, flag](const Json::Value&) {
    nbase::ThreadManager::PostTask(kThreadUI, nbase::WeakCallback<std::function<void()>>(flag, [dialog] {
                                     // The flag covers the object, this test its window: with the
                                     // window already destroyed, neither event is posted and Close
                                     // is not called.
                                     if (ui::Window::FromHWND(dialog->GetHWND()) != dialog) return;
                                     EventBus<>::getInstance().postEvent(EVENT_REQ_PADINFOLIST);
                                     EventBus<>::getInstance().postEvent(EVENT_REFRESH_AUTHORIZATION_MANAGEMENT);
                                     dialog->Close();
                                   }));
  };
  auto onError = [dialog, flag](int code, const std::wstring& message) {
    LogInfo("renewal refused code={}", code);
    // The message is copied into the task, since the reference may not outlive the callback.
    nbase::ThreadManager::PostTask(kThreadUI, nbase::WeakCallback<std::function<void()>>(flag, [dialog, message] {
                                     nim_comp::ShowMsgBox(dialog->GetHWND(), nullptr, message, false, L"系统提示",
                                                          false, L"STRING_OK", true, L"", false, false);
                                   }));
  };
  HttpManager::GetInstance()->http_post_token(url, compactJson(body), onOk, onError, false);
}

}  // namespace device_ops
