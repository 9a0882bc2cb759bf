// What the account forms (switcher, password, phone number, safety
// password) share: posting to a form that may be gone, their notice box,
// the SMS-send reply rule and the way the main window opens them.
#pragma once

#include <json/json.h>

#include <functional>
#include <memory>
#include <string>

#include "app/ui/msgbox.h"
#include "platform/kit/nbase/callback.h"
#include "platform/kit/ui/window.h"

namespace account {

// A toast of the account forms stays this long.
inline constexpr int kToastMs = 2000;
// Caption, system menu, sizing frame and minimise box.
inline constexpr DWORD kFormStyle = WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX;

// Runs work on the UI thread while the window of the flag lives. Reply
// handlers call it from HTTP workers: it touches nothing of the window, so
// a form closed meanwhile is never read from another thread.
void PostToWindow(const std::weak_ptr<nbase::WeakFlag>& window, std::function<void()> work);

// The notice box over a form: title "系统提示", the one button "STRING_OK",
// no do-not-remind box; the callback, when given, gets the answer.
void ShowNotice(ui::Window* form, const std::wstring& text, nim_comp::MsgboxCallback callback = nullptr);

// What an SMS-send success reply makes a form toast: its "msg", unless that
// is exactly "success" or empty (then nothing: an empty text).
std::wstring SmsReplyToast(const Json::Value& reply);

// Asks the service for an SMS code to `phone` (session headers, general
// HTTP threads). A success reply whose "msg" is not "success" is toasted
// over the form; a refusal runs onRefused(message) on the UI thread. Nothing
// reaches a form that has closed.
void RequestSmsCode(ui::Window* form, const std::string& phone, int smsType,
                    std::function<void(const std::wstring& message)> onRefused);

// Sends one of the forms' change requests (`path` below the API base, a
// compact body, session headers). Success runs onDone on the UI thread; a
// refusal shows the service's message over the form. Nothing reaches a
// form that has closed.
void RequestChange(ui::Window* form, const std::wstring& path, const Json::Value& body, std::function<void()> onDone);

// The signed-in user's bound number (UTF-8), read under the user-state lock.
std::string BoundPhone();

// Opens a form over its owner as the main window does: a child of the
// owner titled with the class name, kFormStyle, centred and fake-modal (the
// owner stays disabled until the form closes). Null when it could not be
// created.
template <typename Form>
Form* OpenOver(HWND owner, bool layered) {
  auto* form = new Form();
  const std::wstring name = form->GetWindowClassName();
  if (!form->Create(owner, name.c_str(), kFormStyle, 0, layered)) {
    delete form;
    return nullptr;
  }
  form->CenterWindow();
  form->ShowModalFake(owner);
  return form;
}

}  // namespace account
