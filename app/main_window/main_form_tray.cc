#include <string>
#include <vector>

#include "app/core/debug_log.h"
#include "app/main_window/main_form.h"

void MainForm::addTrayIcon() {
  // One icon at a time; asked again (the window was brought back some other
  // way) the window only leaves again.
  if (!trayIcon.IsShown()) {
    const std::string icon = ui::WideToUtf8(ui::GlobalManager::GetResourcePath()) + "icons/" +
                             std::to_string(kIconResource) + ".png";
    const std::vector<win::TrayMenuItem> menu = {
        {kTrayShowCommand, "显示主面板", false}, {0, "", true}, {kTrayExitCommand, "退出", false}};
    trayIcon.Show("vantorix", icon, "Vantorix", menu, ToWeakCallback([this](int command) { onTrayCommand(command); }));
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

void MainForm::removeTrayIcon() {
  if (!inTray) return;
  trayIcon.Hide();
  inTray = false;
  if (IsMinimized()) Restore();
  ShowWindow(true, true);
  ActiveWindow();
}

void MainForm::onTrayCommand(int command) {
  if (command == kTrayExitCommand) Close(1);
  else if (command == kTrayShowCommand) removeTrayIcon();
}
