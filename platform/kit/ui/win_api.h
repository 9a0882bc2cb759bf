// The window functions of the platform, over the kit's window handles: what
// window code calls on an HWND (show, place, enable, look up, post, key
// state) works on kit windows, headless or on a screen. UI thread only,
// except PostMessage.
#pragma once

#include <cstdint>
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

// Low-level mouse hooks (WH_MOUSE_LL) of the whole desktop. A hook's
// procedure runs on thread 0 for every mouse move, button press and button
// release that the host delivers, before any window gets the event, with
// code HC_ACTION, the message in wParam and an MSLLHOOKSTRUCT* (the point in
// screen coordinates) in lParam. The newest hook runs first and passes the
// event on with CallNextHookEx; a chain that returns non-zero keeps the
// event from the windows. GetKeyState(VK_LBUTTON/VK_RBUTTON/VK_MBUTTON)
// already follows the event when the procedures run. While any hook is
// installed the GTK host holds a pointer grab, so that moves and releases
// outside the program's windows arrive too (X11; Wayland lets no client
// grab the pointer). UI thread only.
constexpr int WH_MOUSE_LL = 14;
constexpr int HC_ACTION = 0;
struct HHOOK__;
using HHOOK = HHOOK__*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
struct MSLLHOOKSTRUCT {
  POINT pt;
  DWORD mouseData;
  DWORD flags;
  DWORD time;
  uintptr_t dwExtraInfo;
};
using HOOKPROC = LRESULT (*)(int nCode, WPARAM wParam, LPARAM lParam);
// The program's own module: a non-null handle for a null name, null for any
// other name.
HINSTANCE GetModuleHandle(const wchar_t* moduleName);
// Null when the kind is not WH_MOUSE_LL, the procedure is null, a thread
// filter is given, or the host cannot deliver the desktop's mouse events.
HHOOK SetWindowsHookEx(int idHook, HOOKPROC proc, HINSTANCE module, DWORD threadId);
// False for a handle that is not an installed hook.
bool UnhookWindowsHookEx(HHOOK hook);
// Runs the hooks installed before this one; 0 when there are none.
LRESULT CallNextHookEx(HHOOK hook, int nCode, WPARAM wParam, LPARAM lParam);
// For hosts and the test driver: is any mouse hook installed, and the
// delivery of one mouse event at a screen point (WM_MOUSEMOVE or a button's
// down or up message) to the hooks, after the button's key state follows
// it. True when a hook kept the event from the windows.
bool HasMouseHooks();
bool RunMouseHooks(UINT msg, POINT screenPt);

// Any thread: asks the UI thread's loop (thread 0) to end once the closures
// queued before it have run, as WM_QUIT does. Only the first request's exit
// code counts; it stays readable until ResetQuitForTesting.
void PostQuitMessage(int exitCode);
bool IsQuitPosted();
int GetQuitExitCode();
void ResetQuitForTesting();

}  // namespace ui
