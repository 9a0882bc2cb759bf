// The program's icon in the desktop's status area with its menu, standing
// in for the platform's notification-area icon and its pop-up menu. Where
// the session bus has a status-notifier host registered, through
// ayatana-appindicator; else where an XEmbed tray owns the screen's
// system-tray selection, as a GTK status icon docked in it; where there is
// neither (a bare X server, a desktop without a tray), the icon is simply
// not shown (HasStatusArea says so) and everything else keeps working.
// While shown, the icon follows the desktop: when the status area holding it
// goes away (the panel quits or restarts) it lets go of it and says so, and
// when one comes (back) it moves in there.
// Runs on the UI thread once the display is open.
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
  // Hide(), and the status-notifier item goes.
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
  // Whether the desktop has a status area now that would take an icon (a
  // registered status-notifier host, or an XEmbed tray).
  static bool StatusAreaPresent();
  // Whether a status area took the icon.
  bool HasStatusArea() const { return indicator_shown_ || status_icon_ != nullptr; }
  // What a left click on an icon in an XEmbed tray does (a status-notifier
  // host shows the menu instead).
  void SetOnActivate(std::function<void()> on_activate) { on_activate_ = std::move(on_activate); }
  // Called with false when the status area holding the icon has gone (and
  // no other took it), with true when one took the icon again. A status
  // area that comes back within a moment (a panel restarting) only brings
  // the icon back.
  void SetOnStatusAreaChange(std::function<void(bool present)> on_change) { on_change_ = std::move(on_change); }

  // What choosing a menu entry does (tests; bare X servers have no tray to
  // click). False for an unknown command.
  bool ChooseForTesting(int command);

 private:
  bool ShowIndicator(const std::string& id, const std::string& icon, const std::string& tooltip);
  bool ShowStatusIcon(const std::string& icon, const std::string& tooltip);
  static void OnActivate(void* item, void* data);
  static void OnStatusActivate(void* status, void* data);
  static void OnStatusMenu(void* status, unsigned button, unsigned time, void* data);
  // Watching the desktop for status areas coming and going while shown.
  void WatchStatusAreas();
  void StopWatching();
  void ScheduleRecheck();
  void Recheck();
  void Apply(bool status_notifier_host, bool xembed_tray);
  // Takes the icon out of its status area; the menu stays.
  void DropIcon();
  static void OnHostReply(void* source, void* result, void* data);
  static void OnIndicatorConnection(void* indicator, int connected, void* data);
  void ScheduleRegisterCheck();
  void CheckRegistered();
  std::string id_, icon_, tooltip_;
  void* bus_ = nullptr;             // the session bus while watched
  unsigned name_watch_ = 0;         // the watcher's name
  unsigned host_signals_ = 0;       // its host (un)registered signals
  void* tray_selection_ = nullptr;  // the XEmbed tray's selection
  unsigned long selection_handler_ = 0;
  unsigned recheck_source_ = 0;
  void* cancellable_ = nullptr;     // the host question under way
  std::function<void(bool)> on_change_;
  // The status-notifier item, made once and kept: shown (active) or not
  // (passive). ayatana-appindicator registers it again with every watcher
  // that comes; a new item each time would also race in the library's
  // start (below).
  void* indicator_ = nullptr;
  bool indicator_shown_ = false;
  bool indicator_registered_ = false;  // the library says it reached the watcher
  unsigned register_check_ = 0;
  void* status_icon_ = nullptr;
  std::function<void()> on_activate_;
  void* menu_ = nullptr;
  std::function<void(int)> on_command_;
};

}  // namespace win
