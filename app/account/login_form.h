// The sign-in window, the first window of the program. Created by the UI
// thread's start-up with no parent; it lives until it closes itself.
//
// Closing it before a sign-in succeeded ends the program: the UI thread's
// loop is told to quit (exit code 0), every window in the kit's registry
// is destroyed and the embedded-browser manager is asked to quit. After a
// successful sign-in (quitOnClose_ false) closing it ends nothing.
//
// UI thread only.
#pragma once

#include <string>

#include "platform/kit/ui/window.h"

class LoginForm : public ui::WindowImplBase, public ui::IUIMessageFilter {
 public:
  static constexpr const wchar_t* kClassName = L"LoginForm";
  static constexpr unsigned kIconResource = 108;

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

 protected:
  // True until a sign-in succeeded and the window closes itself.
  bool quitOnClose_ = true;
};
