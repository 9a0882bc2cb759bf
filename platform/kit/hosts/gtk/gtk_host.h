// The GTK 3 host of the window kit. Each kit window becomes a top-level
// GtkWindow (decorated, pop-up or tool window as its style says; RGBA when
// layered and the screen composites; topmost, transient for its owner,
// with min and max sizes) holding a drawing area where the control tree is
// painted through Cairo and Pango. GDK input becomes the Windows-style
// messages the kit and the forms handle:
//   * mouse buttons and moves in client coordinates (wParam = MK_* state),
//     double clicks when the class style asks for them, the wheel as
//     WM_MOUSEWHEEL (delta +-120 a step, a touchpad's smooth scroll in
//     parts of it; screen coordinates); a top-level window's frame clock
//     gives the kit its frames (RequestFrame), so the turns of a frame
//     move a list once (Window::RouteWaitingWheel);
//   * keys as WM_KEYDOWN / WM_KEYUP (WM_SYSKEY* with Alt) with the
//     virtual-key code and the key data in lParam (scan code = evdev code,
//     bit 30 on repeats and key-ups, bit 31 on key-ups), followed by WM_CHAR,
//     one per UTF-16 unit (a character beyond the Basic Multilingual Plane
//     is a high and a low surrogate);
//     while a rich edit has the focus, or the window takes text of its own,
//     text goes through a GtkIMContext so input methods work: a key the
//     input method keeps, or whose press commits other text than its own
//     character, is VK_PROCESSKEY (down and up), and the text it composed
//     comes as WM_CHAR with no key data (lParam 1); a key that has no
//     virtual key of its own but types a character is VK_PROCESSKEY too;
//   * a press that reached the UI thread after its key lost its symbol (a
//     tool typing on a spare key it maps and unmaps at once) gets the
//     symbol the key had when pressed, from a watch of the key map on a
//     connection and thread of its own (keymap_watch.h);
//   * WM_SETFOCUS / WM_KILLFOCUS and activation, WM_MOVE / WM_SIZE when the
//     window manager moves or sizes the window, WM_CLOSE from the close
//     button, WM_DROPFILES (platform/win/drop_files.h) for dropped files
//     when the window accepts them, WM_NCLBUTTONDBLCLK on the skin's caption.
// A child window (WS_CHILD with a parent) is a drawing area in its parent's
// overlay, placed at its rectangle; it gets the mouse over it (with a grab
// while it holds the capture), never the keyboard, and paints through
// WM_ERASEBKGND and WM_PAINT with the Cairo context in wParam.
// The kit keeps each window's state; the host mirrors it. Each window of the
// window base carries its class name as its X11 role (WM_WINDOW_ROLE); an
// icon resource n is the file "<resource root>/icons/<n>.png".
//
// Threads: everything runs on the UI thread (the one that called Install),
// except InvalidateRect, which may be called from any thread and is handed
// to the UI thread.
#pragma once

#include <memory>

#include "platform/kit/ui/window.h"

typedef struct _GtkWidget GtkWidget;

namespace ui {

class GtkHost : public IWindowHost {
 public:
  // Opens the display and installs the host for windows created afterwards,
  // the GLib loop for the UI thread (nbase::SetUIMessageLoopFactory), the
  // Pango text measurer and, when adaptDpi, the screen's DPI scale. Call on
  // the thread that becomes the UI thread, before its loop runs. False when
  // there is no display: the kit then stays headless.
  static bool Install(bool adaptDpi = true);
  // Removes what Install put in place (windows must be gone).
  static void Uninstall();
  // The installed host, or null.
  static GtkHost* Get();

  // The top-level GtkWindow of a kit window, or null.
  GtkWidget* GetToplevel(const Window* window) const;
  // Puts a native child widget (a browser view) above the painted controls
  // at rc (client coordinates), or moves it there; an empty rect hides it.
  // False when the window has no native window here.
  bool PlaceChild(const Window* window, GtkWidget* child, const UiRect& rc);
  // Takes the child out of the window again (it is destroyed when nothing
  // else holds a reference).
  void RemoveChild(const Window* window, GtkWidget* child);

  // What the drop handler does with a text/uri-list dropped at (x, y):
  // WM_DROPFILES with the local files, when the window accepts files.
  // True when the message was sent.
  bool DeliverDroppedUris(Window* window, const std::string& uriList, int x, int y);

  bool CreateNativeWindow(Window* window, Window* parent, const std::wstring& title, DWORD style,
                          DWORD exStyle) override;
  void DestroyNativeWindow(Window* window) override;
  void UpdateNativeWindow(Window* window) override;
  void InvalidateRect(Window* window, const UiRect& rc) override;
  // The coming frame's layout phase of a shown top-level window; false for
  // a child window or one not on the screen.
  bool RequestFrame(Window* window) override;
  UiRect GetWorkArea(const UiRect& near) override;
  UiRect GetMonitorRect(const UiRect& near) override;
  UiPoint GetCursorPos() override;
  void SetCursor(Window* window, int cursor) override;
  void EnableInputMethod(Window* window, bool enable) override;
  // Holds the pointer grab (on a pop-up of its own, off the screen) while
  // low-level mouse hooks are installed; see win_api.h.
  bool SetMouseHooksActive(bool active) override;
  std::wstring GetClipboardText() override;
  void SetClipboardText(const std::wstring& text) override;
  bool IsInputMethodEnabled(const Window* window) const;
  // The cursor shape last set over a window (IDC_*; 0 before any).
  int GetCursorShape(const Window* window) const;

  struct NativeWindow;

 private:
  GtkHost();
  ~GtkHost() override;
  std::shared_ptr<NativeWindow> Find(const Window* window) const;
  bool CreateChildWindow(Window* window, Window* parent);
  void UpdateChildWindow(NativeWindow* nw, Window* window);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ui
