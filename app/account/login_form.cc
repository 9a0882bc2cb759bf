/*
 * Signs a user in by SMS code or password and hands over to the main window. InitWindow tries a
 * saved session first and sets up the controls only without one. A click then goes through
 * OnLoginClick and OnLogin, and the answer returns through OnLoginReply or OnLoginError; a wait
 * that gets neither is ended by OnSessionEvent. signingIn_ marks that wait. An SMS code is
 * requested by reqSendSms after HumanVerifyForm has delivered a captcha token. On closing,
 * quitOnClose_ decides whether the whole program ends.
 */
#include "app/account/login_form.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "app/account/human_verify_form.h"
#include "app/account/user_info_filler.h"
#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/event_bus.h"
#include "app/core/hash_util.h"
#include "app/core/json_text.h"
#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/core/thread_ids.h"
#include "app/core/user_db.h"
#include "app/core/user_manager.h"
#include "app/core/utils.h"
#include "app/ui/menu_box.h"
#include "app/ui/msgbox.h"
#include "app/ui/window_class_names.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/control.h"
#include "platform/kit/ui/global.h"
#include "platform/kit/ui/widgets.h"
#include "platform/kit/ui/win_api.h"
#include "platform/web/cef_manager.h"

namespace {

constexpr wchar_t kWrongPhone[] = L"手机号输入不正确";
constexpr wchar_t kWrongPassword[] = L"密码输入不正确";
constexpr wchar_t kWrongCode[] = L"验证码输入不正确";
constexpr wchar_t kBadReply[] = L"服务器返回数据格式错误";
constexpr wchar_t kAgreeFirst[] = L"登录前请先阅读用户协议及隐私协议并选择同意";
constexpr int kToastMs = 2000;
// In units before DPI scaling; ShowAccountMenu scales it.
constexpr int kAccountMenuWidth = 300;
// Rows looked up in the menu skin, menu_0 to menu_9; accounts beyond the tenth are not listed.
constexpr int kAccountMenuRows = 10;

// Guards g_opener and is released before the opener is called.
std::mutex g_opener_mutex;
LoginForm::MainFormOpener g_opener;

StorageManager& Settings() { return StorageManager::getInstance(); }

// Gives null when the skin has no control of that name or when it is of another kind.
template <typename T>
T* Find(ui::Window* window, const wchar_t* name) {
  return dynamic_cast<T*>(window->FindControl(std::wstring(name)));
}

}  // namespace

// Has to run before a sign-in completes; without an opener, OpenMainForm logs an error and leaves
// this form open.
void LoginForm::setMainFormOpener(MainFormOpener opener) {
  std::lock_guard<std::mutex> lock(g_opener_mutex);
  g_opener = std::move(opener);
}

LoginForm::LoginForm() = default;

LoginForm::~LoginForm() = default;

// The order matters. A usable saved session leaves early, before a control is fetched or an event
// listener is added, so methods that can run after that may not count on the controls.
void LoginForm::InitWindow() {
  // 1.
  SetIcon(kIconResource);
  SetText(L"Vantorix");
  AddMessageFilter(this);
  if (ui::Control* close = FindControl(L"closebtn")) {
    close->AttachClick([this](ui::EventArgs*) {
      Close();
      return true;
    });
  }
  if (ui::Control* minimize = FindControl(L"minbtn")) {
    minimize->AttachClick([this](ui::EventArgs*) {
      Minimize();
      return true;
    });
  }
  // 2. No session exists yet, so none can have expired either.
  {
    // The lists are emptied under the user-state lock, which is released at the end of this block.
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    users.getGroupList().clear();
    users.getSelectedPadList().clear();
    users.getVisiblePadList().clear();
  }
  UserManager::getInstance().setTokenExpired(false);
  // 3.
  savedImeContext_ = ui::ImmAssociateContext(GetHWND(), nullptr);
  // 4.
  loginType_ = Settings().getIntegerForKey("loginType", 0) != 0 ? 1 : 0;
  const int autoLogin = Settings().getIntegerForKey("autoLogin", 0);
  // 5.
  if (autoLogin != 0) {
    const int64_t userId = Settings().getInt64ForKey("userId", 0);
    const std::string token = Settings().getStringForKey("token", "");
    // Both parts are needed. If one is missing, automatic sign-in and the token are reset below,
    // so the next start does not try again.
    if (userId > 0 && !token.empty()) {
      LogInfo("LoginForm automatic sign-in userId={}", static_cast<long long>(userId));
      OpenMainForm();
      return;
    }
    Settings().setIntegerForKey("autoLogin", 0);
    Settings().setStringForKey("token", "");
  }
  tabbox_type_ = Find<ui::TabBox>(this, L"tabbox_type");
  rich_phone_ = Find<ui::RichEdit>(this, L"rich_phone");
  rich_code_ = Find<ui::RichEdit>(this, L"rich_code");
  rich_password_ = Find<ui::RichEdit>(this, L"rich_password");
  btn_send_ = Find<ui::Button>(this, L"btn_send");
  chk_show_ = Find<ui::CheckBox>(this, L"chk_show");
  chk_auto_ = Find<ui::CheckBox>(this, L"chk_auto");
  chk_agreement_ = Find<ui::CheckBox>(this, L"chk_agreement");
  btn_code_ = Find<ui::Button>(this, L"btn_code");
  btn_password_ = Find<ui::Button>(this, L"btn_password");
  // The code below uses these controls without null checks, so a single missing one stops the
  // set-up here.
  if (!tabbox_type_ || !rich_phone_ || !rich_code_ || !rich_password_ || !btn_send_ || !chk_show_ || !chk_auto_ ||
      !chk_agreement_ || !btn_code_ || !btn_password_) {
    LogError("LoginForm::InitWindow the skin lacks a sign-in control");
    return;
  }
  // 6.
  tabbox_type_->SelectItem(loginType_);
  // 7. The Tab key is taken in MessageHandler.
  rich_phone_->SetLimitText(11);
  rich_phone_->SetText(utf8ToWide(Settings().getStringForKey("mobilePhone", "")));
  // 8.
  rich_code_->SetLimitText(6);
  // The Return key takes the same path as the sign-in button, agreement check included.
  rich_code_->AttachReturn([this](ui::EventArgs* args) { return OnLoginClick(args); });
  // 9.
  countdown_.attach(btn_send_, this);
  btn_send_->AttachClick([this](ui::EventArgs*) {
    std::wstring phone = rich_phone_->GetText();
    // Only the length is tested, and it matches the field's limit of 11 characters.
    if (phone.size() != 11) {
      ShowMessage(kWrongPhone);
      return true;
    }
    OnSendCode(phone);
    return true;
  });
  // 10. Any edit of the password field drops a saved account's digest.
  rich_password_->SetLimitText(30);
  rich_password_->AttachReturn([this](ui::EventArgs* args) { return OnLoginClick(args); });
  rich_password_->AttachTextChange([this](ui::EventArgs*) {
    savedDigest_.clear();
    return true;
  });
  // 11.
  chk_show_->AttachSelect([this](ui::EventArgs*) {
    rich_password_->SetPassword(false);
    return true;
  });
  chk_show_->AttachUnSelect([this](ui::EventArgs*) {
    rich_password_->SetPassword(true);
    return true;
  });
  // 12.
  chk_auto_->Selected(autoLogin != 0, false);
  chk_auto_->AttachSelect([](ui::EventArgs*) {
    Settings().setIntegerForKey("autoLogin", 1);
    return true;
  });
  chk_auto_->AttachUnSelect([](ui::EventArgs*) {
    Settings().setIntegerForKey("autoLogin", 0);
    return true;
  });
  // 13.
  chk_agreement_->Selected(Settings().getIntegerForKey("autoAgree", 0) != 0, false);
  // Saved at once, because OnLoginClick reads the setting and not the box.
  chk_agreement_->AttachSelect([](ui::EventArgs*) {
    Settings().setIntegerForKey("autoAgree", 1);
    return true;
  });
  chk_agreement_->AttachUnSelect([](ui::EventArgs*) {
    Settings().setIntegerForKey("autoAgree", 0);
    return true;
  });
  // 14.
  if (ui::Control* agreement = FindControl(L"btn_agreement")) {
    agreement->AttachClick([](ui::EventArgs*) {
      openWithShell(utf8ToWide(AppConfig::getInstance().getH5BaseUrl() + "/tos/user.html"));
      return true;
    });
  }
  if (ui::Control* privacy = FindControl(L"btn_privacy")) {
    privacy->AttachClick([](ui::EventArgs*) {
      openWithShell(utf8ToWide(AppConfig::getInstance().getH5BaseUrl() + "/tos/privacy.html"));
      return true;
    });
  }
  // 15.
  if (ui::Control* login = FindControl(L"btn_login")) {
    login->AttachClick([this](ui::EventArgs* args) { return OnLoginClick(args); });
  }
  // 16, 17.
  btn_code_->SetVisible(loginType_ != 0);
  // Only the button leading to the other page shows: with loginType_ 1 btn_code_ is visible and
  // btn_password_ is hidden.
  btn_password_->SetVisible(loginType_ != 1);
  btn_code_->AttachClick([this](ui::EventArgs*) {
    SelectTab(0);
    return true;
  });
  btn_password_->AttachClick([this](ui::EventArgs*) {
    SelectTab(1);
    return true;
  });
  // 18.
  if (ui::Control* list = FindControl(L"btn_list")) {
    list->AttachClick([this](ui::EventArgs*) {
      ShowAccountMenu();
      return true;
    });
  }
  // A sign-in whose transfer failed or met an expired session gets no
  // callback: the client's events end the wait instead.
  auto& bus = EventBus<std::wstring>::getInstance();
  auto weak = GetWeakFlag();
  // The work is posted instead of run in place, so OnSessionEvent reads and clears signingIn_ on
  // the UI thread.
  auto onEvent = [this, weak](const std::wstring& message) {
    nbase::ThreadManager::PostTask(kThreadUI, nbase::WeakCallback<std::function<void()>>(
                                                  weak, [this, message] { OnSessionEvent(message); }));
  };
  // The ids are kept so that OnFinalMessage can remove the listeners.
  networkEventId_ = bus.addEvent(EVENT_NETWORK_ERROR, onEvent);
  expireEventId_ = bus.addEvent(EVENT_TOKEN_EXPIRE, onEvent);
}

// type is 0 for the SMS code page and 1 for the password page. The choice is saved at once, and
// InitWindow reads it at the next start.
void LoginForm::SelectTab(int type) {
  loginType_ = type;
  Settings().setIntegerForKey("loginType", type);
  tabbox_type_->SelectItem(type);
  btn_code_->SetVisible(type != 0);
  btn_password_->SetVisible(type != 1);
}

void LoginForm::ShowMessage(const std::wstring& text) {
  nim_comp::ShowMsgBox(GetHWND(), nullptr, text, false, L"系统提示", false, L"STRING_OK", true);
}

// Gives a saved account's digest while the field still holds the placeholder, otherwise the MD5
// hex of the typed text in UTF-8. An empty field gives an empty text, not the digest of nothing.
std::string LoginForm::PasswordDigest(const std::wstring& typed) const {
  if (!savedDigest_.empty() && typed == kSavedPasswordPlaceholder) return savedDigest_;
  if (typed.empty()) return std::string();
  return stringMd5Hex(wideToUtf8(typed));
}

void LoginForm::OnSessionEvent(const std::wstring& message) {
  // Events outside a sign-in are ignored. This also absorbs the second of two events for one
  // failure, since the first clears the flag.
  if (!signingIn_) return;
  signingIn_ = false;
  ShowLoadingTips(false);
  ShowMessage(message);
  // The next failure is reported again; no session exists before a
  // sign-in, so none stays expired either.
  UserManager::getInstance().resetNetworkError(false);
  UserManager::getInstance().setTokenExpired(false);
}

bool LoginForm::OnLoginClick(ui::EventArgs*) {
  if (Settings().getIntegerForKey("autoAgree", 0) == 0) {
    nim_comp::Toast::ShowToast(kAgreeFirst, kToastMs, GetHWND());
    return true;
  }
  OnLogin();
  return true;
}

// Checks the input of the shown page, then sends. Refused input returns before signingIn_ is set,
// so the user can correct it and try again.
void LoginForm::OnLogin() {
  // signingIn_ stops a second request after a repeated click or Return. The field is tested
  // because InitWindow can end before fetching it.
  if (!rich_phone_ || signingIn_) return;
  // 1.
  const std::wstring phone = rich_phone_->GetText();
  const std::wstring code = rich_code_->GetText();
  const std::wstring password = rich_password_->GetText();
  // 2, 3.
  if (phone.size() != 11) {
    ShowMessage(kWrongPhone);
    return;
  }
  if (loginType_ != 0) {
    if (password.empty()) {
      ShowMessage(kWrongPassword);
      return;
    }
  } else if (code.size() != 6) {
    ShowMessage(kWrongCode);
    return;
  }
  // 4.
  signingIn_ = true;
  // Each ending of the wait has to hide this again and clear signingIn_: reply, error and session
  // event all do both.
  ShowLoadingTips(true);
  // 5.
  const std::string digest = PasswordDigest(password);
  Json::Value body(Json::objectValue);
  body["mobilePhone"] = wideToUtf8(phone);
  body["loginType"] = loginType_ != 0 ? 1 : 0;
  // The credential of the other page goes out as an empty text even if its field is filled: with
  // loginType_ 0 the password is empty and verifyCode holds the six characters.
  body["password"] = loginType_ != 0 ? digest : std::string();
  body["verifyCode"] = loginType_ != 0 ? std::string() : wideToUtf8(code);
  body["cpu"] = getCpuName();
  body["gpu"] = getGpuName();
  body["osVersion"] = "Windows_NT";
  body["totalmem"] = std::to_string(static_cast<unsigned long long>(getTotalMemory()));
  LogInfo("LoginForm::OnLogin loginType={}", loginType_);
  auto weak = GetWeakFlag();
  HttpManager::GetInstance()->http_post_token(
      AppConfig::getInstance().getApiBaseUrl() + L"/vantorix/api/user/login", compactJson(body),
      [this, weak, digest](const Json::Value& reply) {
        if (weak.expired()) return;
        OnLoginReply(reply, digest);
      },
      [this, weak](int code, const std::wstring& message) {
        if (weak.expired()) return;
        OnLoginError(code, message);
      });
}

// Stores the user first and posts the window work afterwards, so the main window opens with the
// signed-in user in place. A reply that opensSession rejects is turned into an ordinary sign-in
// error.
void LoginForm::OnLoginReply(const Json::Value& reply, const std::string& passwordDigest) {
  const Json::Value& data = reply.isObject() ? reply["data"] : Json::Value::nullSingleton();
  if (!account::opensSession(data)) {
    LogWarn("LoginForm::OnLoginReply the reply holds no user id or no token");
    // The code -2 only reaches the log; the user sees the text.
    OnLoginError(-2, kBadReply);
    return;
  }
  account::storeSignedInUser(data, passwordDigest);
  nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this] {
                                   signingIn_ = false;
                                   ShowLoadingTips(false);
                                   OpenMainForm();
                                 }));
}

// Shared by failed requests and unusable replies. signingIn_ is cleared before the message is
// shown, so OnLogin accepts the next attempt.
void LoginForm::OnLoginError(int code, const std::wstring& message) {
  LogInfo("LoginForm::OnLoginError code={}", code);
  nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this, message] {
                                   signingIn_ = false;
                                   ShowLoadingTips(false);
                                   ShowMessage(message);
                                 }));
}

void LoginForm::OpenMainForm() {
  MainFormOpener opener;
  {
    std::lock_guard<std::mutex> lock(g_opener_mutex);
    // Copied so that the call runs without the lock; an opener that registered another one would
    // otherwise lock the mutex twice.
    opener = g_opener;
  }
  if (!opener) {
    LogError("LoginForm::OpenMainForm no main window is registered");
    return;
  }
  if (!opener()) {
    LogError("LoginForm::OpenMainForm the main window could not be opened");
    return;
  }
  // Comes after the main window has opened and before Close: with the flag still set, OnClose
  // would end the program.
  quitOnClose_ = false;
  Close(1);
}

// Puts the puzzle in front of the SMS request and locks the button meanwhile. Success leads to
// reqSendSms and its countdown, while a close without success restores the button. After a success
// the puzzle form does not call the close callback, so the button is not reset under the running
// countdown.
void LoginForm::OnSendCode(const std::wstring& phone) {
  btn_send_->SetEnabled(false);
  btn_send_->SetText(L"验证中...");
  auto weak = GetWeakFlag();
  auto* verify = new HumanVerifyForm(
      L"请完成安全验证", 520, 420,
      [this, weak, phone](const std::string& token) {
        if (weak.expired()) return;
        captchaToken_ = token;
        reqSendSms(phone);
      },
      [this, weak] {
        if (weak.expired()) return;
        btn_send_->SetEnabled(true);
        btn_send_->SetText(account::SmsCountdown::kIdleText);
      });
  // No window exists in this case, so no callback will come: the object is deleted and the button
  // restored here.
  if (!verify->Create(GetHWND(), window_class::kHumanVerifyForm,
                      WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX, 0, false)) {
    delete verify;
    btn_send_->SetEnabled(true);
    btn_send_->SetText(account::SmsCountdown::kIdleText);
    return;
  }
  verify->CenterWindow();
  verify->ShowModalFake(GetHWND());
}

// The countdown starts before the request goes out, not with its reply; OnSmsFailed stops it when
// the request fails.
void LoginForm::reqSendSms(const std::wstring& phone) {
  countdown_.start();
  Json::Value body(Json::objectValue);
  body["mobilePhone"] = wideToUtf8(phone);
  body["smsType"] = 2;
  if (!captchaToken_.empty()) body["captchaToken"] = captchaToken_;
  // Cleared once it is in the body, so each token goes out with one request only.
  captchaToken_.clear();
  auto weak = GetWeakFlag();
  HttpManager::GetInstance()->http_post(
      AppConfig::getInstance().getApiBaseUrl() + L"/vantorix/api/sms/smsSend", compactJson(body),
      [this, weak](const Json::Value& reply) {
        if (weak.expired()) return;
        OnSmsReply(reply);
      },
      [this, weak](int, const std::wstring& message) {
        if (weak.expired()) return;
        nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this, message] { OnSmsFailed(message); }));
      });
}

// Covers requests the service answered. Another msg than "success" is toasted while the countdown
// goes on; failed requests go to OnSmsFailed.
void LoginForm::OnSmsReply(const Json::Value& reply) {
  std::string msg = reply.isObject() && reply["msg"].isString() ? reply["msg"].asString() : std::string();
  if (msg == "success") return;
  std::wstring text = utf8ToWide(msg);
  nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this, text] {
                                   nim_comp::Toast::ShowToast(text, kToastMs, GetHWND());
                                 }));
}

void LoginForm::OnSmsFailed(const std::wstring& message) {
  countdown_.stop();
  ShowMessage(message);
}

// Offers the saved accounts in a popup. The row handlers run after this method has returned, so
// they share ownership of the account list and carry the weak flags of both the form and the menu.
void LoginForm::ShowAccountMenu() {
  // 1.
  auto accounts = std::make_shared<std::vector<UserInfo>>();
  // A failed query and an empty list both end without a menu.
  if (!UserDB::getInstance().queryUsers(*accounts) || accounts->empty()) return;
  // 2.
  if (ui::FindWindow(window_class::kMenuBox, L"MENU_BOX")) return;
  // 3.
  ui::Control* list = FindControl(L"btn_list");
  if (!list) return;
  const ui::UiRect window = GetWindowRect();
  const ui::UiRect button = list->GetPos();
  const int width = ui::DpiManager::GetInstance()->GetScaledInt(kAccountMenuWidth);
  // Puts the right edge of a popup of this width under the middle of the button. With the window
  // at 100, the button at 300 inside it and 20 wide, and a width of 300, the left edge is 100 +
  // 300 + 10 - 300 = 110 and the right edge 410.
  ui::UiPoint at{window.left + button.left + button.GetWidth() / 2 - width, window.top + button.bottom + 20};
  // 4.
  auto* menu = new ui::MenuBox(nullptr);
  if (!menu->showBelow(L"account_menu.xml", L"xml", at, 0, false)) return;
  // 5.
  auto weak = GetWeakFlag();
  for (int i = 0; i < kAccountMenuRows; ++i) {
    ui::Control* row = menu->FindControl("menu_" + std::to_string(i));
    if (!row) continue;
    // Rows beyond the saved accounts are hidden: with three accounts these are rows 3 to 9.
    if (i >= static_cast<int>(accounts->size())) {
      row->SetVisible(false);
      continue;
    }
    const UserInfo& account = (*accounts)[i];
    if (ui::Control* label = menu->FindSubControlByName(row, L"label_phone"))
      label->SetText(utf8ToWide(account.mobilePhone));
    ui::Control* remove = menu->FindSubControlByName(row, L"btn_delete");
    if (remove) remove->SetVisible(true);
    auto menuFlag = menu->GetWeakFlag();
    // 6.
    row->AttachSelect([this, weak, menu, menuFlag, accounts, i](ui::EventArgs*) {
      // The handler uses both windows, so it gives up when either is gone.
      if (weak.expired() || menuFlag.expired()) return true;
      const UserInfo& chosen = (*accounts)[i];
      rich_phone_->SetText(utf8ToWide(chosen.mobilePhone));
      // OnLogin sends a saved value as it stands, so only a real MD5 text may be kept; otherwise
      // the field is emptied for typing.
      if (isMd5Hex(chosen.password)) {
        rich_password_->SetText(kSavedPasswordPlaceholder);
        // Has to follow SetText, because the text-change handler clears savedDigest_.
        savedDigest_ = chosen.password;
      } else {
        rich_password_->SetText(L"");
      }
      menu->Close();
      return true;
    });
    // 7.
    if (remove) {
      remove->AttachClick([this, weak, menu, menuFlag, accounts, i](ui::EventArgs*) {
        if (weak.expired() || menuFlag.expired()) return false;
        const std::string phone = (*accounts)[i].mobilePhone;
        UserDB::getInstance().deleteUser(phone);
        // The fields are emptied only when they show the deleted account; another number already
        // entered stays.
        if (wideToUtf8(rich_phone_->GetText()) == phone) {
          rich_phone_->SetText(L"");
          rich_password_->SetText(L"");
        }
        // The menu is closed and not updated in place; the next opening queries the accounts
        // again.
        menu->Close();
        return false;
      });
    }
  }
  // Sized to the rows it shows (and kept on the monitor) once the unused
  // rows are hidden, so one saved account makes a popup of one row.
  menu->fitToMonitor();
}

// Receives messages as the filter that InitWindow registers. With bHandled set, the Tab character
// counts as used up and does not end up in the phone field; other messages go on as usual.
LRESULT LoginForm::MessageHandler(UINT uMsg, WPARAM wParam, LPARAM, bool& bHandled) {
  bHandled = false;
  // Tab in the phone field goes to the field of the shown page.
  if (uMsg == WM_CHAR && wParam == L'\t' && rich_phone_ && GetFocus() == rich_phone_) {
    SetFocus(loginType_ != 0 ? rich_password_ : rich_code_);
    bHandled = true;
  }
  return 0;
}

// While quitOnClose_ is set, closing this form ends the whole program: the message loop is told to
// quit, the remaining windows are destroyed and the CEF side is told to quit. Once OpenMainForm
// has cleared the flag, only this window goes.
LRESULT LoginForm::OnClose(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) {
  if (quitOnClose_) {
    LogInfo("LoginForm closed before a sign-in: the program ends");
    ui::PostQuitMessage(0);
    nim_comp::WindowsManager::GetInstance()->DestroyAllWindows();
    nim_comp::CefManager::GetInstance()->PostQuitMessage(0);
  }
  return ui::WindowImplBase::OnClose(uMsg, wParam, lParam, bHandled);
}

// Takes back what InitWindow set up outside the form before the base class finishes the window:
// the event listeners, the message filter and the input context. The countdown is cancelled here
// too.
void LoginForm::OnFinalMessage(HWND hWnd) {
  auto& bus = EventBus<std::wstring>::getInstance();
  // An id of zero counts as no listener, so there is nothing to remove.
  if (networkEventId_) bus.removeEvent(EVENT_NETWORK_ERROR, networkEventId_);
  if (expireEventId_) bus.removeEvent(EVENT_TOKEN_EXPIRE, expireEventId_);
  countdown_.cancel();
  RemoveMessageFilter(this);
  // InitWindow detached the input method from the window by associating a null context; here the
  // earlier context is put back.
  ui::ImmAssociateContext(hWnd, savedImeContext_);
  ui::WindowImplBase::OnFinalMessage(hWnd);
}
