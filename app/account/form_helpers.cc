/*
 * Carries answers from HTTP handlers back to account forms that may have closed in the meantime.
 * Both request functions take the form's weak flag before sending and pass each visible effect to
 * PostToWindow, which runs it on the UI thread while the flag is alive. Once a request is sent,
 * the raw form pointer is used only inside those posted tasks.
 */
#include "app/account/form_helpers.h"

#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/json_text.h"
#include "app/core/thread_ids.h"
#include "app/core/user_manager.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/nim_comp/windows_manager.h"

namespace account {

void PostToWindow(const std::weak_ptr<nbase::WeakFlag>& window, std::function<void()> work) {
  nbase::ThreadManager::PostTask(kThreadUI, nbase::WeakCallback<std::function<void()>>(window, std::move(work)));
}

void ShowNotice(ui::Window* form, const std::wstring& text, nim_comp::MsgboxCallback callback) {
  nim_comp::ShowMsgBox(form ? form->GetHWND() : nullptr, std::move(callback), text, false, L"系统提示", false,
                       L"STRING_OK", true);
}

std::wstring SmsReplyToast(const Json::Value& reply) {
  // The const lookup of jsoncpp yields null for a missing key, so a reply without a text "msg"
  // ends as an empty text and no toast.
  const std::string msg = reply.isObject() && reply["msg"].isString() ? reply["msg"].asString() : std::string();
  if (msg == "success") return std::wstring();
  return ui::Utf8ToWide(msg);
}

void RequestSmsCode(ui::Window* form, const std::string& phone, int smsType,
                    std::function<void(const std::wstring& message)> onRefused) {
  Json::Value body(Json::objectValue);
  body["mobilePhone"] = phone;
  body["smsType"] = smsType;
  // Taken before the request leaves, because a handler may run when the form no longer exists.
  auto weak = form->GetWeakFlag();
  HttpManager::GetInstance()->http_post_token(
      AppConfig::getInstance().getApiBaseUrl() + L"/vantorix/api/sms/smsSend", compactJson(body),
      [form, weak](const Json::Value& reply) {
        const std::wstring toast = SmsReplyToast(reply);
        if (toast.empty()) return;
        PostToWindow(weak, [form, toast] { nim_comp::Toast::ShowToast(toast, kToastMs, form->GetHWND()); });
      },
      [weak, onRefused = std::move(onRefused)](int, const std::wstring& message) {
        PostToWindow(weak, [onRefused, message] { onRefused(message); });
      });
}

void RequestChange(ui::Window* form, const std::wstring& path, const Json::Value& body, std::function<void()> onDone) {
  auto weak = form->GetWeakFlag();
  HttpManager::GetInstance()->http_post_token(
      AppConfig::getInstance().getApiBaseUrl() + path, compactJson(body),
      [weak, onDone = std::move(onDone)](const Json::Value&) { PostToWindow(weak, onDone); },
      [form, weak](int, const std::wstring& message) {
        PostToWindow(weak, [form, message] { ShowNotice(form, message); });
      });
}

// Returns a copy made while the lock is held; a reference would outlive the lock.
std::string BoundPhone() {
  UserManager& users = UserManager::getInstance();
  auto lock = users.lock();
  return users.getUserInfo().mobilePhone;
}

}  // namespace account
