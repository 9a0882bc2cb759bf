// The saved-account switcher. The main window opens it over itself
// (fake-modal, layered); it lists the last ten saved accounts, the current
// one first and not choosable, deletes saved accounts, signs in to the
// chosen one with its saved password and, on success, stores the new
// session for automatic sign-in and posts "EVENT_SWITCH_ACCOUNTS" (the main
// window restarts the program). Its last row posts "EVENT_EXIT_LOGIN"
// instead (a fresh sign-in).
//
// The password sent is the saved one when it is a 32-hex digest, else its
// MD5; the sign-in window stores only digests, so no typed password is read
// from the file.
//
// UI thread only; the reply handlers run on the HTTP login thread and touch
// nothing of the window there: what reaches the window is posted to the UI
// thread bound to its weak flag. While a switch waits, a dropped connection
// or an expired session ("EVENT_NETWORK_ERROR", "EVENT_TOKEN_EXPIRE") hides
// the overlay and shows the event's text, since no reply follows them.
#pragma once

#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "app/core/user_manager.h"
#include "app/ui/window_class_names.h"
#include "platform/kit/ui/window.h"

namespace ui {
class CheckBoxBox;
class ListBox;
}  // namespace ui

class SwitchAccountsForm : public ui::WindowImplBase {
 public:
  SwitchAccountsForm();
  ~SwitchAccountsForm() override;

  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"switch_accounts_form.xml"; }
  std::wstring GetWindowClassName() const override { return window_class::kSwitchAccountsForm; }
  void InitWindow() override;
  void OnFinalMessage(HWND hWnd) override;

  // Rebuilds the rows from the saved accounts; nothing is chosen afterwards.
  void FillAccountList();
  void OnDeleteAccount(const std::string& phone);
  // "btn_yes".
  void OnSwitchClick();
  void reqLogin(const UserInfo& account);
  // On the HTTP login thread; `form` is the switcher's weak flag.
  static void OnLoginReply(SwitchAccountsForm* form, const std::weak_ptr<nbase::WeakFlag>& flag,
                           const Json::Value& reply, const std::string& savedPhone, const std::string& savedPassword);
  static void OnLoginError(SwitchAccountsForm* form, const std::weak_ptr<nbase::WeakFlag>& flag, int code,
                           const std::wstring& message);
  // Hides the loading overlay.
  void ShowLoading();
  void OnNoAccountSelected();
  // The tick of the add-account row.
  void OnAddAccount();

  // The chosen row (0-based, list order), -1 for none.
  int selectedIndex() const { return selectedIndex_; }
  bool switching() const { return switching_; }

  // The password a saved account signs in with.
  static std::string LoginPassword(const std::string& saved);

 private:
  void OnSessionEvent(const std::wstring& message);

  int selectedIndex_ = -1;
  std::vector<ui::CheckBoxBox*> rowChecks_;
  bool switching_ = false;
  int networkEventId_ = 0;
  int expireEventId_ = 0;
  ui::ListBox* list_ = nullptr;
};
