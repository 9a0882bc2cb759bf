/*
 * Shows a copy of a side-bar cell that follows the cursor during a drag. The window and a
 * low-level mouse hook are tracked in two file-wide variables, because the static hook procedure
 * has no object of its own. InitWindow sets the hook, moves reposition the ghost, and releasing
 * the left button notifies the parent and closes it. Closing or destroying the ghost removes the
 * hook.
 */
#include "app/device_ops/app_window.h"

#include "app/core/debug_log.h"
#include "app/device_ops/app_item_ui.h"
#include "app/ui/window_class_names.h"

namespace {
AppWindow* g_current = nullptr;
ui::HHOOK g_hook = nullptr;
}  // namespace

AppWindow::AppWindow() { g_current = this; }

AppWindow::~AppWindow() { LetGo(); }

AppWindow* AppWindow::Open(HWND owner, const AppEntry& entry) {
  auto* ghost = new AppWindow();
  // The record must be in place before the window is created, since InitWindow builds the cell
  // from it.
  ghost->SetEntry(entry);
  if (!ghost->Create(owner, L"", WS_POPUP, WS_EX_TOOLWINDOW, false)) {
    LogError("AppWindow: the ghost window could not be made");
    delete ghost;
    return nullptr;
  }
  SetCurrent(ghost);
  ghost->ShowWindow(true, true);
  return ghost;
}

std::wstring AppWindow::GetWindowClassName() const { return window_class::kAppWindow; }

void AppWindow::InitWindow() {
  if (auto* root = dynamic_cast<ui::Box*>(FindControl(std::wstring(L"root")))) {
    if (AppItemUi* item = AppItemUi::CreateFromEntry(entry_)) root->Add(item);
  }
  InstallMouseHook();
  // Places the ghost at the cursor without waiting for the first mouse move.
  FollowCursor();
}

LRESULT AppWindow::OnClose(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) {
  LetGo();
  return ui::WindowImplBase::OnClose(uMsg, wParam, lParam, bHandled);
}

void AppWindow::LetGo() {
  // Makes the second call, from the destructor after OnClose, do nothing, and keeps an older ghost
  // from removing the hook of a newer one.
  if (g_current != this) return;
  UninstallMouseHook();
  g_current = nullptr;
}

void AppWindow::FollowCursor() {
  POINT cursor{};
  RECT rc{};
  if (!ui::GetCursorPos(&cursor) || !ui::GetWindowRect(GetHWND(), &rc)) return;
  const int width = rc.right - rc.left;
  const int height = rc.bottom - rc.top;
  // Not activated at each move: the ghost took the activation when shown.
  ui::SetWindowPos(GetHWND(), nullptr, cursor.x - width / 2, cursor.y - height / 2, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_SHOWWINDOW | SWP_NOACTIVATE);
}

AppWindow* AppWindow::GetCurrent() { return g_current; }

void AppWindow::SetCurrent(AppWindow* ghost) { g_current = ghost; }

void AppWindow::InstallMouseHook() {
  // Only one handle is kept, so an earlier hook is removed before its handle is overwritten.
  if (g_hook) UninstallMouseHook();
  g_hook = ui::SetWindowsHookEx(ui::WH_MOUSE_LL, &AppWindow::MouseHookProc, ui::GetModuleHandle(nullptr), 0);
  if (!g_hook) LogError("Failed to install mouse hook!");
}

void AppWindow::UninstallMouseHook() {
  if (!g_hook) return;
  if (!ui::UnhookWindowsHookEx(g_hook)) LogError("Failed to uninstall mouse hook!");
  g_hook = nullptr;
}

bool AppWindow::HasMouseHook() { return g_hook != nullptr; }

LRESULT AppWindow::MouseHookProc(int nCode, WPARAM wParam, LPARAM lParam) {
  // Every event goes on to the older hooks and the windows: the ghost only
  // watches the mouse, at most one move per event.
  ui::HHOOK self = g_hook;
  if (nCode == ui::HC_ACTION) {
    if (wParam == WM_MOUSEMOVE) {
      // A negative key state means the left button is down; moves without it leave the ghost where
      // it is.
      if (ui::GetKeyState(VK_LBUTTON) < 0 && lParam && g_current) g_current->FollowCursor();
    } else if (wParam == WM_LBUTTONUP) {
      if (g_current && ui::IsWindow(g_current->GetHWND())) {
        HWND ghost = g_current->GetHWND();
        // Posted, so the hook does not wait for the handlers. The zero parameters carry no cursor
        // position to the parent.
        ui::PostMessage(ui::GetParent(ghost), WM_LBUTTONUP, 0, 0);
        ui::PostMessage(ghost, WM_CLOSE, 0, 0);
      }
    }
  }
  return ui::CallNextHookEx(self, nCode, wParam, lParam);
}
