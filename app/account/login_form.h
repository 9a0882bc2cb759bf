// The sign-in window, the first window of the program. Created by the UI
// thread's start-up with no parent; it lives until it closes itself.
//
// It signs in with an SMS code (behind the slider captcha) or a password,
// offers the last ten saved accounts in a popup, and signs in without
// showing anything when automatic sign-in is on and a session is stored.
// On success it fills the signed-in user's record, stores the settings and
// the saved account, opens the main window through the opener the program
// registered and closes itself.
//
// Closing it before a sign-in succeeded ends the program: the UI thread's
// loop is told to quit (exit code 0), every window in the kit's registry
// is destroyed and the embedded-browser manager is asked to quit. After a
// successful sign-in (quitOnClose_ false) closing it ends nothing.
//
// No typed password is kept: the user record and the saved account hold the
// MD5 digest the sign-in sends. A saved account chosen in the popup puts a
// placeholder into the password field; until the field is edited the saved
// digest is sent as it is.
//
// UI thread only, but for the reply handlers, which run on the HTTP worker
// and post onward.
#pragma once

#include <json/json.h>

#include <functional>
#include <string>

#include "app/account/sms_countdown.h"
#include "platform/kit/ui/window.h"

namespace ui {
class Button;
class CheckBox;
class RichEdit;
class TabBox;
}  // namespace ui

class LoginForm : public ui::WindowImplBase, public ui::IUIMessageFilter {
 public:
  static constexpr const wchar_t* kClassName = L"LoginForm";
  static constexpr unsigned kIconResource = 108;
  // What the password field shows for a saved account's stored digest.
  static constexpr const wchar_t* kSavedPasswordPlaceholder = L"********";

  // Makes, shows and activates the main window; false when it could not.
  // The program registers it before the UI loop runs (tests register a
  // stand-in); without one the sign-in window stays open.
  using MainFormOpener = std::function<bool()>;
  static void setMainFormOpener(MainFormOpener opener);

  LoginForm();
  ~LoginForm() override;

  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"login_form.xml"; }
  std::wstring GetWindowClassName() const override { return kClassName; }
  void InitWindow() override;
  LRESULT OnClose(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;
  void OnFinalMessage(HWND hWnd) override;
  LRESULT MessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& bHandled) override;

  bool quitOnClose() const { return quitOnClose_; }
  int loginType() const { return loginType_; }

  // The sign-in button and the Return key of the code and password fields.
  bool OnLoginClick(ui::EventArgs* args);
  void OnLogin();
  // On the HTTP worker.
  void OnLoginReply(const Json::Value& reply, const std::string& passwordDigest);
  void OnLoginError(int code, const std::wstring& message);
  void OpenMainForm();

  void OnSendCode(const std::wstring& phone);
  void reqSendSms(const std::wstring& phone);
  void OnSmsReply(const Json::Value& reply);
  void OnSmsFailed(const std::wstring& message);
  void ShowAccountMenu();

 protected:
  // True until a sign-in succeeded and the window closes itself.
  bool quitOnClose_ = true;

 private:
  void SelectTab(int type);
  void ShowMessage(const std::wstring& text);
  // The digest the password field stands for: the saved one while the
  // placeholder is untouched, else the MD5 of the text (empty for none).
  std::string PasswordDigest(const std::wstring& typed) const;
  void OnSessionEvent(const std::wstring& message);

  int loginType_ = 0;
  std::string captchaToken_;
  std::string savedDigest_;  // set while the placeholder stands for a saved account
  bool signingIn_ = false;
  HIMC savedImeContext_ = nullptr;
  int networkEventId_ = 0;
  int expireEventId_ = 0;
  account::SmsCountdown countdown_;

  ui::TabBox* tabbox_type_ = nullptr;
  ui::RichEdit* rich_phone_ = nullptr;
  ui::RichEdit* rich_code_ = nullptr;
  ui::RichEdit* rich_password_ = nullptr;
  ui::Button* btn_send_ = nullptr;
  ui::CheckBox* chk_show_ = nullptr;
  ui::CheckBox* chk_auto_ = nullptr;
  ui::CheckBox* chk_agreement_ = nullptr;
  ui::Button* btn_code_ = nullptr;
  ui::Button* btn_password_ = nullptr;
};
