// The window functions of the platform, over the kit's window handles: what
// window code calls on an HWND (show, place, enable, look up, post, key
// state) works on kit windows, headless or on a screen. UI thread only,
// except PostMessage.
#pragma once

#include <string>

#include "platform/kit/ui/win_types.h"

namespace ui {

// SW_HIDE, SW_SHOW, SW_SHOWNORMAL, SW_SHOWNOACTIVATE, SW_SHOWNA,
// SW_MINIMIZE, SW_SHOWMINIMIZED, SW_MAXIMIZE, SW_RESTORE. False for a handle
// that is not a window.
bool ShowWindow(HWND hwnd, int nCmdShow);
// Screen coordinates of the whole window (its shadow included).
bool SetWindowPos(HWND hwnd, HWND hWndInsertAfter, int x, int y, int cx, int cy, UINT uFlags);
bool GetWindowRect(HWND hwnd, RECT* rect);
bool GetClientRect(HWND hwnd, RECT* rect);
bool ClientToScreen(HWND hwnd, POINT* pt);
bool ScreenToClient(HWND hwnd, POINT* pt);
bool IsZoomed(HWND hwnd);
bool IsIconic(HWND hwnd);
bool IsWindowVisible(HWND hwnd);
bool IsWindowEnabled(HWND hwnd);
bool EnableWindow(HWND hwnd, bool enable);
bool SetForegroundWindow(HWND hwnd);
HWND GetForegroundWindow();
HWND GetParent(HWND hwnd);
bool DestroyWindow(HWND hwnd);
bool SetWindowText(HWND hwnd, const std::wstring& text);
// The window base's class name ("" for other windows); false for a handle
// that is not a window.
bool GetClassName(HWND hwnd, std::wstring* name);
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);
// Any thread: the message is handled on thread 0 when the window still
// lives then.
bool PostMessage(HWND hwnd, UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);
// The work area of the monitor nearest to the window (or the primary one).
RECT GetWorkArea(HWND hwnd);
bool GetCursorPos(POINT* pt);
// A cursor shape by its IDC_* number (the module handle is not used).
inline int LoadCursor(void* instance, int idc) {
  (void)instance;
  return idc;
}
// Shows the shape over the window that has the mouse capture, else over
// the one under the mouse, until the next mouse move there.
void SetCursor(int cursor);
// The window's input-method context: non-null while its edits use the
// input method (the default).
HIMC ImmGetContext(HWND hwnd);
// Detaches the input method from the window (himc null) or attaches the
// context ImmGetContext gave (or an earlier call returned); returns the
// context attached before, null when none was.
HIMC ImmAssociateContext(HWND hwnd, HIMC himc);
// The state of a key as the windows last saw it: bit 15 set while down.
int16_t GetKeyState(int vk);
// Hosts (and the test driver) tell the kit about key presses and releases.
void SetKeyDown(int vk, bool down);

// Any thread: asks the UI thread's loop (thread 0) to end once the closures
// queued before it have run, as WM_QUIT does. Only the first request's exit
// code counts; it stays readable until ResetQuitForTesting.
void PostQuitMessage(int exitCode);
bool IsQuitPosted();
int GetQuitExitCode();
void ResetQuitForTesting();

}  // namespace ui
