// The program's icon in the desktop's status area with its menu, standing
// in for the platform's notification-area icon and its pop-up menu. Backed
// by ayatana-appindicator, which talks to the desktop's status-notifier
// host over D-Bus (or falls back to the old tray protocol); where there is
// neither (a bare X server), the icon is simply not shown and everything
// else keeps working. Runs on the UI thread once the display is open.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace win {

struct TrayMenuItem {
  int command = 0;        // passed to the callback; ignored for separators
  std::string text;       // UTF-8
  bool separator = false;
};

class TrayIcon {
 public:
  TrayIcon() = default;
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Shows the icon (an icon file path or a theme icon name) with a tooltip
  // and a menu whose entries call on_command with their command on the UI
  // thread. False without a display or when already shown; true without a
  // status area (the menu then exists, the icon does not).
  bool Show(const std::string& id, const std::string& icon, const std::string& tooltip,
            const std::vector<TrayMenuItem>& menu, std::function<void(int command)> on_command);
  // Removes the icon and its menu.
  void Hide();
  bool IsShown() const { return menu_ != nullptr; }
  // Whether a status area took the icon.
  bool HasStatusArea() const { return indicator_ != nullptr; }

  // What choosing a menu entry does (tests; bare X servers have no tray to
  // click). False for an unknown command.
  bool ChooseForTesting(int command);

 private:
  static void OnActivate(void* item, void* data);
  void* indicator_ = nullptr;
  void* menu_ = nullptr;
  std::function<void(int)> on_command_;
};

}  // namespace win
