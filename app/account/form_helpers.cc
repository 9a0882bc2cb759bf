#include "app/account/form_helpers.h"

#include "app/core/thread_ids.h"
#include "app/core/user_manager.h"
#include "platform/kit/nbase/framework_thread.h"

namespace account {

void PostToWindow(const std::weak_ptr<nbase::WeakFlag>& window, std::function<void()> work) {
  nbase::ThreadManager::PostTask(kThreadUI, nbase::WeakCallback<std::function<void()>>(window, std::move(work)));
}

void ShowNotice(ui::Window* form, const std::wstring& text, nim_comp::MsgboxCallback callback) {
  nim_comp::ShowMsgBox(form ? form->GetHWND() : nullptr, std::move(callback), text, false, L"系统提示", false,
                       L"STRING_OK", true);
}

std::wstring SmsReplyToast(const Json::Value& reply) {
  const std::string msg = reply.isObject() && reply["msg"].isString() ? reply["msg"].asString() : std::string();
  if (msg == "success") return std::wstring();
  return ui::Utf8ToWide(msg);
}

std::string BoundPhone() {
  UserManager& users = UserManager::getInstance();
  auto lock = users.lock();
  return users.getUserInfo().mobilePhone;
}

}  // namespace account
