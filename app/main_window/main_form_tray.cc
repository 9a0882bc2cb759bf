// The main window's own window procedure and what only it drives: the tray
// icon and its menu, the Alt+X hot key, the clipboard history, the
// caption's maximise state, Enter and F5, and the mouse during a group drag.
#include <string>
#include <vector>

#include "app/core/debug_log.h"
#include "app/core/user_manager.h"
#include "app/main_window/main_form.h"
#include "platform/kit/ui/win_api.h"
#include "platform/win/hotkey.h"

namespace {

constexpr wchar_t kTrayMenuSkin[] = L"vexa/tray_menu.xml";
constexpr wchar_t kTrayMenuTitle[] = L"TrayMenuWnd";
// Mouse messages the tray reports in lParam.
constexpr LPARAM kTrayLeftDown = WM_LBUTTONDOWN;
constexpr LPARAM kTrayRightDown = WM_RBUTTONDOWN;

}  // namespace

void MainForm::addTrayIcon() {
  // One icon at a time; asked again (the window was brought back some other
  // way) the window only leaves again.
  if (!trayIcon.IsShown()) {
    const std::string icon = ui::WideToUtf8(ui::GlobalManager::GetResourcePath()) + "icons/" +
                             std::to_string(kIconResource) + ".png";
    const std::vector<win::TrayMenuItem> menu = {
        {kTrayShowCommand, "显示主面板", false}, {0, "", true}, {kTrayExitCommand, "退出", false}};
    trayIcon.Show("vantorix", icon, "Vantorix", menu, ToWeakCallback([this](int command) { onTrayCommand(command); }));
    // A left click on the icon brings the window back.
    trayIcon.SetOnActivate(ToWeakCallback([this] { removeTrayIcon(); }));
    trayIcon.SetOnStatusAreaChange(ToWeakCallback([this](bool present) { onStatusAreaChange(present); }));
  }
  inTray = true;
  if (trayIcon.HasStatusArea()) {
    ShowWindow(false, false);
  } else {
    // Hidden with no icon to bring it back, the window would be lost.
    LogInfo("MainForm::addTrayIcon no status area: the window is minimised");
    Minimize();
  }
}

std::wstring MainForm::trayChoiceText() {
  // Without a status area the choice can only minimise, and says so.
  return win::TrayIcon::StatusAreaPresent() ? L"最小化到托盘" : L"最小化";
}

void MainForm::removeTrayIcon() {
  if (!inTray) return;
  trayIcon.Hide();
  inTray = false;
  // At the window's end only the icon goes.
  if (!ui::IsWindow(GetHWND())) return;
  if (IsMinimized()) Restore();
  ShowWindow(true, true);
  ActiveWindow();
}

void MainForm::onStatusAreaChange(bool present) {
  if (!inTray) return;
  // A tray that comes back finds the icon again (the window stays as the
  // user now sees it); one that goes leaves the window hidden with nothing
  // to bring it back but the hot key.
  if (present || IsWindowVisible()) return;
  LogInfo("MainForm: the tray holding the window has gone: the window is shown");
  // Shown where it was, not taking the keyboard from what the user is doing.
  ShowWindow(true, false);
}

bool MainForm::outOfSightInTray() { return inTray && (!IsWindowVisible() || IsMinimized()); }

void MainForm::onTrayCommand(int command) {
  if (command == kTrayExitCommand) Close(1);
  else if (command == kTrayShowCommand) removeTrayIcon();
}

void MainForm::watchDesktop() {
  const HWND hwnd = GetHWND();
  // Both arrive as messages, posted: the window handles them in its own
  // turn, and they are dropped once it is gone.
  if (!win::RegisterHotKey(kHotKeyId, win::MOD_ALT, 'X',
                           [hwnd](int id) { ui::PostMessage(hwnd, WM_HOTKEY, static_cast<WPARAM>(id), 0); })) {
    LogInfo("MainForm: the hot key Alt+X is not available");
  }
  clipboardWatcher.Start([hwnd] { ui::PostMessage(hwnd, WM_DRAWCLIPBOARD, 0, 0); });
  if (ui::Control* maximize = FindControl(std::wstring(L"maxbtn"))) {
    maximize->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      SendMessage(WM_SYSCOMMAND, SC_MAXIMIZE, 0);
      return true;
    }));
  }
  if (ui::Control* restore = FindControl(std::wstring(L"restorebtn"))) {
    restore->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      SendMessage(WM_SYSCOMMAND, SC_RESTORE, 0);
      return true;
    }));
  }
}

void MainForm::OnFinalMessage(HWND hWnd) {
  win::UnregisterHotKey(kHotKeyId);
  clipboardWatcher.Stop();
  removeTrayIcon();
  ui::WindowImplBase::OnFinalMessage(hWnd);
}

LRESULT MainForm::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
  switch (uMsg) {
    case WM_DRAWCLIPBOARD:
      if (onClipboardChange()) return 0;
      break;
    case WM_HOTKEY:
      // A window in the tray that is nonetheless in view (its tray went
      // away, or the desktop brought it back) goes out of sight again.
      if (outOfSightInTray()) removeTrayIcon();
      else addTrayIcon();
      return 0;
    case kTrayMessage:
      return onTrayMessage(lParam);
    case WM_SYSCOMMAND:
      onSysCommand(wParam);
      break;
    case WM_ENTERSIZEMOVE:
      onEnterSizeMove();
      break;
    case WM_NCLBUTTONDBLCLK:
      onCaptionDoubleClick();
      return 0;
    case WM_SIZE:
      // However the window got there (the start's screen fit, the desktop),
      // the caption offers the other state; a maximised window brought back
      // from the task bar is still maximised.
      if (wParam != SIZE_MINIMIZED) showCaptionButtons(IsMaximized());
      break;
    case WM_KEYDOWN: {
      LRESULT result = 0;
      if (onKeyDown(wParam, &result)) return result;
      break;
    }
    case WM_MOUSEMOVE:
      // A dragged group row marks the row under the pointer; the rows
      // still see the move through the kit afterwards.
      if (groupDragging) {
        ui::UiPoint point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        ClientToScreen(point);
        onGroupDragMove(point);
      }
      break;
    default:
      break;
  }
  return ui::WindowImplBase::HandleMessage(uMsg, wParam, lParam);
}

bool MainForm::onClipboardChange() {
  // A password manager marks what it copies: that is checked before the
  // text is even read, so a secret never enters the history or its file.
  if (win::ClipboardOffersTarget(kPasswordHintTarget)) {
    LogInfo("剪切板 skipped: marked as a password");
    return true;
  }
  const std::wstring text = ui::GetWindowHost()->GetClipboardText();
  if (text.empty()) return true;
  {
    auto lock = UserManager::getInstance().lock();
    addClipboardText(UserManager::getInstance().getClipboardHistory(), text);
  }
  return false;
}

LRESULT MainForm::onTrayMessage(LPARAM lParam) {
  if (lParam == kTrayLeftDown) {
    removeTrayIcon();
  } else if (lParam == kTrayRightDown) {
    showTrayMenu();
  }
  return 0;
}

void MainForm::showTrayMenu() {
  if (HWND open = ui::FindWindow(L"MenuWnd", kTrayMenuTitle)) {
    if (ui::Window* menu = ui::Window::FromHWND(open)) menu->ShowWindow(true, true);
    return;
  }
  // Over a shown window the menu belongs in front of it.
  if (IsWindowVisible() && !IsMinimized()) ActiveWindow();
  const ui::UiPoint at = ui::GetWindowHost()->GetCursorPos();
  auto* menu = new nim_comp::CMenuWnd(nullptr);
  menu->Init(kTrayMenuSkin, L"xml", POINT{at.x, at.y}, nim_comp::CMenuWnd::RIGHT_BOTTOM, false);
  if (!ui::IsWindow(menu->GetHWND())) {
    LogError("MainForm::showTrayMenu the tray menu could not be made");
    delete menu;
    return;
  }
  menu->SetText(kTrayMenuTitle);
  const std::pair<const wchar_t*, int> entries[] = {{L"menu_tray_show", kTrayShowCommand},
                                                    {L"menu_tray_exit", kTrayExitCommand}};
  for (const auto& [name, command] : entries) {
    if (ui::Control* entry = menu->FindControl(std::wstring(name))) {
      entry->AttachClick(ToWeakCallback([this, command = command](ui::EventArgs*) {
        onTrayCommand(command);
        return true;
      }));
    }
  }
}

void MainForm::onSysCommand(WPARAM command) {
  switch (command & 0xFFF0) {
    case SC_MOVE:
      if (IsMaximized()) LogDebug("exit maximize");
      break;
    case SC_MAXIMIZE:
      LogDebug("maximize");
      wasMaximized = true;
      break;
    case SC_MINIMIZE:
      LogDebug("minimize");
      wasMaximized = false;
      break;
    default:
      break;
  }
}

bool MainForm::showCaptionButtons(bool maximized) {
  ui::Control* maximize = FindControl(std::wstring(L"maxbtn"));
  ui::Control* restore = FindControl(std::wstring(L"restorebtn"));
  if (!maximize || !restore) return false;
  maximize->SetVisible(!maximized);
  restore->SetVisible(maximized);
  return true;
}

void MainForm::onEnterSizeMove() {
  LogDebug("wm_entersizemove");
  if (!wasMaximized) return;
  wasMaximized = false;
  // Dragging the caption of a maximised window first restores it.
  if (IsMaximized() && showCaptionButtons(false)) SendMessage(WM_SYSCOMMAND, SC_RESTORE, 0);
}

void MainForm::onCaptionDoubleClick() {
  const bool maximized = IsMaximized();
  if (!showCaptionButtons(!maximized)) return;
  SendMessage(WM_SYSCOMMAND, maximized ? SC_RESTORE : SC_MAXIMIZE, 0);
}

bool MainForm::onKeyDown(WPARAM key, LRESULT* result) {
  if (key == static_cast<WPARAM>(VK_RETURN)) {
    ui::Control* width = FindControl(std::wstring(L"edit_custom_width"));
    if (!width || !width->IsFocused()) return false;
    applyCustomWidth();
    *result = 0;
    return true;
  }
  if (key != static_cast<WPARAM>(VK_F5)) return false;
  if (checkSyncRunning()) {
    *result = 1;
    return true;
  }
  LogDebug("refresh");
  ShowLoadingTips(true);
  reqUserInfo();
  reqCommonConfig();
  LogDebug("MainForm::HandleMessage WM_KEYDOWN call reqPadInfoAllList");
  reqPadInfoAllList(false);
  return false;
}
