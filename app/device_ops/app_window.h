// The ghost of a dragged side-bar button: a small borderless window that
// shows a copy of the button's cell and follows the mouse while the left
// button is held. A low-level mouse hook moves it and ends it: on the
// button's release anywhere on the screen the hook posts WM_LBUTTONUP (no
// coordinates) to the ghost's owner, which then reads the cursor itself,
// and closes the ghost.
//
// One ghost is current at a time: each new ghost takes over, and the one
// hook follows the current ghost. A ghost's close or end removes the hook
// and forgets the current ghost when it is the current one. A desktop that
// gives no hook leaves the ghost where it first appeared until its owner
// closes it.
//
// UI thread only.
#pragma once

#include <string>

#include "app/core/app_entry.h"
#include "platform/kit/ui/ui.h"

class AppWindow : public ui::WindowImplBase {
 public:
  // Becomes the current ghost.
  AppWindow();
  ~AppWindow() override;

  // A ghost for the record as the side-bar editor opens it: owned by
  // owner, no title, a pop-up tool window, made current again and shown
  // with the activation. Null when the window cannot be made.
  static AppWindow* Open(HWND owner, const AppEntry& entry);

  std::wstring GetWindowClassName() const override;
  void InitWindow() override;
  LRESULT OnClose(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"app_window.xml"; }

  // The dragged button's record; set before the native window is made.
  void SetEntry(const AppEntry& entry) { entry_ = entry; }
  const AppEntry& GetEntry() const { return entry_; }

  // Puts the window's centre on the cursor (integer halves), keeping its
  // size and place in the stacking order, and shows it.
  void FollowCursor();

  static AppWindow* GetCurrent();
  static void SetCurrent(AppWindow* ghost);
  // The one hook: installing replaces an installed one. A failure is
  // logged and leaves no hook.
  static void InstallMouseHook();
  static void UninstallMouseHook();
  static bool HasMouseHook();
  static LRESULT MouseHookProc(int nCode, WPARAM wParam, LPARAM lParam);

 private:
  // Removes the hook and forgets the current ghost when this is it.
  void LetGo();

  AppEntry entry_;
};
