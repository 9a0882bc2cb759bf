#include "app/main_window/main_form.h"

#include "app/core/debug_log.h"
#include "platform/kit/ui/control.h"
#include "platform/web/cef_manager.h"

MainForm::MainForm() = default;

MainForm::~MainForm() = default;

void MainForm::InitWindow() {
  SetIcon(kIconResource);
  SetText(L"Vantorix");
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

LRESULT MainForm::OnClose(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) {
  LogInfo("MainForm closed: the program ends");
  nim_comp::CefManager::GetInstance()->PostQuitMessage(0);
  return ui::WindowImplBase::OnClose(uMsg, wParam, lParam, bHandled);
}

MainForm* MainForm::open() {
  auto* form = new MainForm();
  if (!form->Create(nullptr, kClassName, WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX, 0, false)) {
    delete form;
    LogError("MainForm::open the main window could not be created");
    return nullptr;
  }
  form->CenterWindow();
  form->ShowWindow(true, true);
  form->ActiveWindow();
  return form;
}
