#include "app/account/login_form.h"

#include "app/core/debug_log.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/control.h"
#include "platform/kit/ui/win_api.h"
#include "platform/web/cef_manager.h"

LoginForm::LoginForm() = default;

LoginForm::~LoginForm() = default;

void LoginForm::InitWindow() {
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
}

LRESULT LoginForm::MessageHandler(UINT, WPARAM, LPARAM, bool& bHandled) {
  bHandled = false;
  return 0;
}

LRESULT LoginForm::OnClose(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) {
  if (quitOnClose_) {
    LogInfo("LoginForm closed before a sign-in: the program ends");
    ui::PostQuitMessage(0);
    nim_comp::WindowsManager::GetInstance()->DestroyAllWindows();
    nim_comp::CefManager::GetInstance()->PostQuitMessage(0);
  }
  return ui::WindowImplBase::OnClose(uMsg, wParam, lParam, bHandled);
}

void LoginForm::OnFinalMessage(HWND hWnd) {
  RemoveMessageFilter(this);
  ui::WindowImplBase::OnFinalMessage(hWnd);
}
