// Windows of the kit. A ui::Window owns a control tree (its root box) and a
// native window made by the window host. The host is the seam to the screen:
// the headless host keeps everything in memory (tests), a GTK host shows it.
// Input reaches a window as Windows-style messages through HandleMessage,
// which routes what the window does not handle to its controls as events.
//
// Threads: windows live on the UI thread (thread 0). Close() and
// PostMessage() post to thread 0; everything else is called there.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/kit/nbase/callback.h"
#include "platform/kit/ui/base_types.h"
#include "platform/kit/ui/global.h"
#include "platform/kit/ui/render.h"
#include "platform/kit/ui/win_types.h"

namespace ui {

class Box;
class Control;
class Window;

// What a window asks of the screen. Every call is made on the UI thread.
class IWindowHost {
 public:
  virtual ~IWindowHost() = default;
  // Makes the native window; false when it cannot be made.
  virtual bool CreateNativeWindow(Window* window, Window* parent, const std::wstring& title, DWORD style,
                                  DWORD exStyle) = 0;
  virtual void DestroyNativeWindow(Window* window) = 0;
  // The window's state changed (shown, moved, title, topmost, enabled ...);
  // the host mirrors it on the screen.
  virtual void UpdateNativeWindow(Window* window) = 0;
  virtual void InvalidateRect(Window* window, const UiRect& rc) = 0;
  // The work area of the monitor nearest to a screen rectangle.
  virtual UiRect GetWorkArea(const UiRect& near) = 0;
  // The whole rectangle of the monitor nearest to a screen rectangle (the
  // work area when the host knows no better).
  virtual UiRect GetMonitorRect(const UiRect& near) { return GetWorkArea(near); }
  // The mouse position on the screen.
  virtual UiPoint GetCursorPos() = 0;
  // Shows a cursor shape (IDC_* of win_types.h) over the window until the
  // next mouse move sets another; hosts without a screen ignore it.
  virtual void SetCursor(Window* window, int cursor) {
    (void)window;
    (void)cursor;
  }
  // The desktop's clipboard text, for the edits' copy, cut and paste.
  virtual std::wstring GetClipboardText() { return std::wstring(); }
  virtual void SetClipboardText(const std::wstring& text) { (void)text; }
  // Lets the window's edits take text through the input method, or not
  // (typed keys still arrive as WM_KEYDOWN / WM_CHAR).
  virtual void EnableInputMethod(Window* window, bool enable) {
    (void)window;
    (void)enable;
  }
  // The first low-level mouse hook was installed (true) or the last one
  // removed (false): the host starts or stops delivering the desktop's
  // mouse events to them. False when it cannot start.
  virtual bool SetMouseHooksActive(bool active) {
    (void)active;
    return true;
  }
  // Asks for the window's next frame: true when the host will call
  // Window::RouteWaitingWheel at its start, before the frame lays out and
  // paints; false for a host without frames (the window then routes the
  // wheel at once).
  virtual bool RequestFrame(Window* window) {
    (void)window;
    return false;
  }
};

// The host that needs no display: it keeps nothing but a work area and a
// cursor position, both settable by tests.
class HeadlessHost : public IWindowHost {
 public:
  bool CreateNativeWindow(Window*, Window*, const std::wstring&, DWORD, DWORD) override { return !fail_create; }
  void DestroyNativeWindow(Window*) override {}
  void UpdateNativeWindow(Window*) override {}
  void InvalidateRect(Window*, const UiRect&) override {}
  UiRect GetWorkArea(const UiRect&) override { return work_area; }
  UiRect GetMonitorRect(const UiRect&) override { return monitor_rect; }
  UiPoint GetCursorPos() override { return cursor; }
  std::wstring GetClipboardText() override { return clipboard; }
  void SetClipboardText(const std::wstring& text) override { clipboard = text; }
  bool SetMouseHooksActive(bool active) override {
    if (active && fail_mouse_hooks) return false;
    mouse_hooks_active = active;
    return true;
  }
  // Frames only when a test turns them on; it then runs them itself
  // (Window::RouteWaitingWheel).
  bool RequestFrame(Window*) override {
    if (!frames) return false;
    ++frame_requests;
    return true;
  }

  bool frames = false;
  int frame_requests = 0;
  UiRect work_area{0, 0, 1920, 1040};
  UiRect monitor_rect{0, 0, 1920, 1080};
  std::wstring clipboard;
  UiPoint cursor;
  bool fail_create = false;
  // Refuses low-level mouse hooks (as a desktop that lets no client see
  // the mouse outside its windows).
  bool fail_mouse_hooks = false;
  bool mouse_hooks_active = false;
};

// Installs the host used by windows created afterwards (the kit keeps a
// headless host until one is installed). The caller keeps ownership.
void SetWindowHost(IWindowHost* host);
IWindowHost* GetWindowHost();

// At the program's end the windows that ask for it (Window::LeaveTreeAtEnd)
// cut their control trees loose instead of releasing them control by
// control: with a control per phone of a large account that release took
// seconds, and the process's end takes the memory back at once. Off unless
// the program turns it on (tests release every tree).
void SetTreesLeftAtProgramEnd(bool on);
bool TreesLeftAtProgramEnd();

// Is the handle that of a live window?
bool IsWindow(HWND hwnd);
// The first live window with this class name (the window base's) and
// title, or null; an empty title matches any.
HWND FindWindow(const std::wstring& className, const std::wstring& title);
// The active window (the one that has the keyboard), or null.
HWND GetActiveWindowHandle();

class IUIMessageFilter;

// The name of every window's busy overlay (Window::ShowLoadingTips).
inline constexpr wchar_t kLoadingTipsName[] = L"LoadingTips";

class Window : public virtual nbase::SupportWeakCallback {
 public:
  Window();
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // --- the native window ---
  // Creates the native window and sends WM_CREATE (the window base builds its
  // skin there). An empty rect leaves the size to the skin. Returns null when
  // the host cannot make the window.
  HWND Create(HWND hwndParent, const wchar_t* pstrName, DWORD dwStyle, DWORD dwExStyle, bool isLayeredWindow = true,
              const UiRect& rc = UiRect());
  HWND GetHWND() const { return hwnd_; }
  static Window* FromHWND(HWND hwnd);
  // Every top-level window whose native window exists, oldest first (child
  // windows go with their parents and are not listed).
  static std::vector<Window*> GetAllWindows();
  // The same windows from the top of the stacking order down: topmost ones
  // first, then the others by their last showing or activation.
  static std::vector<Window*> GetWindowsInZOrder();
  // A child window (WS_CHILD with a parent): its rectangle is in the
  // parent's client coordinates; it is shown, moved and destroyed with the
  // parent (after the parent's WM_DESTROY, before its native window and its
  // final message), never activated, and absent from the lists
  // above and from the window registry. The mouse over it goes to it (a
  // mouse message sent to the parent at a point inside a visible child is
  // handed to the child in its own coordinates), and so does every mouse
  // message while it holds the capture. Its painting arrives as
  // WM_ERASEBKGND and then WM_PAINT, wParam the IRenderContext*; without a
  // handler of its own the first fills the client area white and the
  // second paints the control tree.
  bool IsChild() const { return child_; }
  std::vector<Window*> GetChildWindows() const { return children_; }
  HWND GetParentHWND() const { return parent_hwnd_; }
  DWORD GetStyle() const { return style_; }
  DWORD GetExStyle() const { return ex_style_; }
  bool IsLayeredWindow() const { return layered_; }

  // Asks the window to close: WM_CLOSE is posted to the UI thread, so the
  // window is still alive when Close returns.
  void Close(UINT nRet = 1);
  UINT GetCloseCode() const { return close_code_; }
  // Destroys the native window now: WM_DESTROY, WM_NCDESTROY, then
  // OnFinalMessage (after which the window base deletes the object).
  void DestroyWindow();

  // --- showing and placement (screen coordinates) ---
  void ShowWindow(bool bShow = true, bool bTakeFocus = true);
  // Modal to an owner: the owner is disabled until this window closes, then
  // enabled and activated again.
  void ShowModalFake(HWND hParentWnd);
  // Modal without a nested loop: the same as ShowModalFake; returns 0.
  UINT ShowModal(HWND hParentWnd) { ShowModalFake(hParentWnd); return 0; }
  bool IsFakeModal() const { return fake_modal_owner_ != nullptr; }
  // Centres over the owner, or over the work area when there is no owner or
  // the owner is minimised; kept inside the work area.
  void CenterWindow();
  void SetTopmost(bool topmost);
  bool IsTopmost() const { return topmost_; }
  void ActiveWindow();
  bool IsActive() const;
  // A child is visible when it and its parent are.
  bool IsWindowVisible() const;
  // The window's own shown state (a child's, whatever its parent's).
  bool IsShownItself() const { return visible_; }
  bool IsWindowEnabled() const { return enabled_; }
  void EnableWindow(bool enable);
  bool IsMaximized() const { return maximized_; }
  bool IsMinimized() const { return minimized_; }
  void Maximize();
  void Minimize();
  void Restore();
  // The window rectangle on the screen; without the shadow the shadow
  // margins are taken off.
  UiRect GetWindowRect(bool containShadow = true) const;
  // A child's rectangle in its parent's client area (the window rectangle
  // for a top-level window).
  UiRect GetPosInParent() const { return rc_window_; }
  // The client area (0, 0, width, height).
  UiRect GetClientRect() const;
  // Moves and/or sizes (SWP_* flags; SWP_NOSIZE, SWP_NOMOVE, SWP_NOACTIVATE,
  // SWP_SHOWWINDOW). needDpiScale scales the rectangle first.
  void SetPos(const UiRect& rc, bool needDpiScale, UINT uFlags, HWND hWndInsertAfter = nullptr,
              bool containShadow = false);
  // Takes the rectangle (with shadow) that the desktop holds the window at
  // and will not change, even where it lies outside the window's size
  // limits (a tiling desktop's tile narrower than the window's least
  // width, or wider than its largest): the window lays itself out to the
  // room it has rather than to a size nobody sees whole, or one that leaves
  // the rest of the tile blank. Neither moves it to the top nor activates
  // it.
  void TakeGivenRect(const UiRect& rc);
  // Changes the size, keeping the position.
  void Resize(int cx, int cy, bool containShadow = false, bool needDpiScale = false);
  void MoveWindow(int x, int y);
  void SetInitSize(int cx, int cy, bool containShadow = false, bool needDpiScale = true);
  UiSize GetMinInfo(bool containShadow = false) const;
  UiSize GetMaxInfo(bool containShadow = false) const;
  // (0, 0) means no limit; sizes are client sizes without shadow.
  void SetMinInfo(int cx, int cy, bool containShadow = false, bool needDpiScale = true);
  void SetMaxInfo(int cx, int cy, bool containShadow = false, bool needDpiScale = true);
  UiRect GetShadowCorner() const { return shadow_corner_; }
  void SetShadowCorner(const UiRect& rc, bool needDpiScale = true);
  UiRect GetCaptionRect() const { return caption_rect_; }
  void ClientToScreen(UiPoint& pt) const;
  void ScreenToClient(UiPoint& pt) const;
  void SetText(const std::wstring& text);
  std::wstring GetText() const { return title_; }
  void SetIcon(UINT nRes) { icon_ = nRes; Update(); }
  UINT GetIcon() const { return icon_; }
  void SetClassStyle(UINT style) { class_style_ = style; }
  // Dropped files arrive as WM_DROPFILES when accepted (the host decides).
  void DragAcceptFiles(bool accept) { accept_files_ = accept; Update(); }
  bool IsAcceptFiles() const { return accept_files_; }
  // Typed text reaches the window through the input method (as WM_CHAR)
  // even while no edit has the focus: for a window that types into
  // something of its own.
  void SetTakesTextInput(bool take) { takes_text_input_ = take; }
  bool TakesTextInput() const { return takes_text_input_; }
  // Filters see every message before the window procedure; a filter that
  // sets bHandled ends the message with its result.
  void AddMessageFilter(IUIMessageFilter* filter);
  void RemoveMessageFilter(IUIMessageFilter* filter);
  UINT GetClassStyleValue() const { return class_style_; }

  // Sends WM_TIMER (wParam = id) every elapse ms on thread 0 until
  // KillTimer or the window's end. Setting an id again restarts it.
  bool SetTimer(uintptr_t id, UINT elapse);
  void KillTimer(uintptr_t id);
  // Window-level mouse capture (the host sends this window every mouse
  // message while it holds it).
  void SetCapture();
  void ReleaseCapture();
  bool IsCaptured() const;

  // --- the control tree ---
  Box* GetRoot() const { return root_; }
  // Takes a root container and lays it out in the client area.
  bool AttachDialog(Box* root);
  Control* FindControl(const std::wstring& name) const;
  Control* FindControl(const std::string& name) const;
  Control* FindControl(const UiPoint& pt) const;
  Control* FindSubControlByName(Control* parent, const std::wstring& name) const;
  SkinResources* GetResources() { return &resources_; }
  void SetFocus(Control* control);
  Control* GetFocus() const { return focus_; }
  void KillFocus() { SetFocus(nullptr); }
  // The next keyboard-focusable control after `from` in tree order (wraps).
  Control* GetNextTabControl(Control* from) const;
  // The control that took the mouse at the last button press.
  Control* GetCapturedControl() const { return event_click_; }
  Control* GetHoverControl() const { return event_hover_; }

  // Lays the tree out again before the next message (and in ProcessLayout).
  void NeedUpdate() { need_update_ = true; }
  bool NeedsLayout() const { return need_update_; }
  // Lays `box` out again (in its present place) before the next message,
  // when the whole tree is not laid out anyway. True when it is the first
  // box waiting.
  bool NeedLocalUpdate(Box* box);
  // Lays the tree (or only the boxes waiting) out now when it was asked
  // to; while a pass paints, the layout waits for the pass to end.
  void ProcessLayout();
  // The wheel turned over the controls waits for the host's next frame
  // (IWindowHost::RequestFrame) and is then routed once, its turns summed:
  // a fast wheel or a touchpad moves a list once a frame, and what a move
  // sets off (its handlers, the layout, the repaint) runs once a frame, not
  // once a notch. Turns at another point or with other keys, and any other
  // input but a mouse move, route what waits first, so the order holds.
  // Hosts call this at the start of a frame; without frames the wheel is
  // routed at once.
  void RouteWaitingWheel();
  bool WheelWaiting() const { return wheel_waiting_; }
  void Invalidate(const UiRect& rc);
  // Paints the tree (laid out first when needed) for the host.
  void Paint(IRenderContext* ctx);
  // Paints only the controls that meet rcPaint (the part of the window the
  // host is repainting; it clips the drawing to it).
  void Paint(IRenderContext* ctx, const UiRect& rcPaint);
  // One pass over several rectangles (the host's damage): laid out once
  // before the first, each painted clipped to itself with the controls that
  // meet it. A layout asked for while painting (a control shown, hidden or
  // resized by what it paints) runs after the pass and repaints what moved,
  // so a pass never shows two layouts at once.
  void PaintRects(IRenderContext* ctx, const std::vector<UiRect>& rects);
  bool IsPainting() const { return painting_ > 0; }

  // The busy overlay: any control named kLoadingTipsName below the root
  // (shown or hidden) is removed and released; when showing, a new box
  // filled from "vexa/loading_tips.xml" (cached) becomes the root's last
  // child under that name, so it lies over the window's other content.
  void ShowLoadingTips(bool show);

  // Handlers for the window closing (kEventWindowClose); wParam of the
  // event is the close code. The handle returned takes the handler off
  // again (DetachWindowClose), for one that belongs to something that may
  // go before this window.
  uint64_t AttachWindowClose(const EventCallback& callback) {
    close_callbacks_.emplace_back(++last_close_handle_, callback);
    return last_close_handle_;
  }
  void DetachWindowClose(uint64_t handle) {
    for (auto it = close_callbacks_.begin(); it != close_callbacks_.end(); ++it) {
      if (it->first == handle) {
        close_callbacks_.erase(it);
        return;
      }
    }
  }
  size_t WindowCloseHandlerCount() const { return close_callbacks_.size(); }

  // --- messages ---
  // Delivers a message now: lays the tree out when asked to, runs
  // HandleMessage, then releases removed controls and, after a destroy,
  // calls OnFinalMessage once the outermost message has returned.
  LRESULT SendMessage(UINT uMsg, WPARAM wParam = 0, LPARAM lParam = 0);
  // Posts to the UI thread; dropped when the window is gone by then.
  bool PostMessage(UINT uMsg, WPARAM wParam = 0, LPARAM lParam = 0);
  // The kit's window procedure: keeps the window state and routes input
  // to the controls.
  virtual LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam);
  // The native window is gone.
  virtual void OnFinalMessage(HWND hWnd);

  // This window's end is the program's end, and its controls need nothing
  // done at theirs (no thread, device or file of their own). When trees
  // may be left (SetTreesLeftAtProgramEnd), its tree is cut loose as the
  // window goes: every control leaves the window and drops its weak
  // callbacks (nothing posted for one runs any more), and none is released.
  void LeaveTreeAtEnd() { leave_tree_ = true; }

  // --- used by controls ---
  void OnControlDestroyed(Control* control);
  void OnControlHidden(Control* control);
  // Releases a removed control after the current message.
  void ReapControl(Control* control);
  // The window's controls by name, kept as controls join and leave its tree
  // (SetWindow, a removal, a new name), so that a lookup by name costs the
  // same with 20 controls or 200,000. A control is listed while it belongs
  // to the tree, named or not (IsIndexed); a listed box's descendants are
  // listed too.
  void IndexControl(Control* control);
  void UnindexControl(Control* control);
  // The listed controls of that name (in no particular order); null when
  // none.
  const std::vector<Control*>* NamedControls(const std::wstring& name) const;

 protected:
  // Message handlers of the window procedure.
  virtual LRESULT OnWindowCreate(UINT, WPARAM, LPARAM, BOOL& bHandled) { bHandled = FALSE; return 0; }
  // Routes mouse and keyboard messages to controls; true when routed.
  bool RouteToControls(UINT uMsg, WPARAM wParam, LPARAM lParam);
  void Update();
  void LayoutRoot();
  // Ends a pass begun by Paint or PaintRects.
  void EndPaintPass();
  void ReapNow();
  void ClearControlRefs(Control* control);

  HWND hwnd_ = nullptr;
  HWND parent_hwnd_ = nullptr;
  IWindowHost* host_ = nullptr;
  DWORD style_ = 0;
  DWORD ex_style_ = 0;
  UINT class_style_ = CS_DBLCLKS;
  bool layered_ = false;
  std::wstring title_;
  UINT icon_ = 0;
  UiRect rc_window_;  // screen rectangle including the shadow
  UiSize min_info_;
  UiSize max_info_;
  UiRect shadow_corner_;
  UiRect caption_rect_;
  UiSize init_size_;
  bool visible_ = false;
  bool enabled_ = true;
  bool topmost_ = false;
  bool maximized_ = false;
  bool minimized_ = false;
  UiRect restore_rect_;
  UINT close_code_ = 0;
  bool closing_ = false;
  bool destroyed_ = false;
  HWND fake_modal_owner_ = nullptr;
  Box* root_ = nullptr;
  std::unordered_map<std::wstring, std::vector<Control*>> names_;
  // Off while the window releases its whole tree: nothing is looked up then.
  bool indexing_ = true;
  SkinResources resources_;
  Control* focus_ = nullptr;
  uint32_t pending_high_surrogate_ = 0;  // the first half of a character message pair
  Control* event_click_ = nullptr;
  Control* event_hover_ = nullptr;
  bool need_update_ = false;
  // Boxes to lay out again where they are (no whole-tree pass waiting).
  std::vector<Box*> local_updates_;
  int painting_ = 0;  // passes under way (nested through a child's messages)
  bool pending_final_ = false;
  bool leave_tree_ = false;
  bool accept_files_ = false;
  bool takes_text_input_ = false;
  std::map<uintptr_t, std::shared_ptr<nbase::WeakCallbackFlag>> timers_;
  std::vector<IUIMessageFilter*> filters_;
  int message_depth_ = 0;
  // The wheel waiting for the next frame: its summed delta, and the keys
  // and point (screen) of its turns.
  bool wheel_waiting_ = false;
  int wheel_delta_ = 0;
  WPARAM wheel_keys_ = 0;
  LPARAM wheel_point_ = 0;
  std::vector<Control*> delayed_release_;
  std::vector<std::pair<uint64_t, EventCallback>> close_callbacks_;
  uint64_t last_close_handle_ = 0;
  bool child_ = false;
  Window* parent_window_ = nullptr;  // a child's parent
  std::vector<Window*> children_;

 private:
  // Hands a mouse message to the child under the point (or holding the
  // capture); true when a child took it.
  bool ForwardMouseToChild(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT* result);
  // Sends a wheel delta (any size) to the scrolling box under the point.
  bool RouteWheel(WPARAM keys, int delta, LPARAM point);
  void DetachFromParent();
  // SetPos, within the size limits or (`limited` false) not.
  void ApplyPos(const UiRect& rc, bool needDpiScale, UINT uFlags, HWND hWndInsertAfter, bool containShadow,
                bool limited);
};

// A message filter of the window procedure (kept for the forms that declare
// it; the kit calls MessageHandler before its own handling).
class IUIMessageFilter {
 public:
  virtual ~IUIMessageFilter() = default;
  virtual LRESULT MessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& bHandled) = 0;
};

// The base of the program's windows: builds the skin "<folder>/<file>"
// below the theme when the native window is made, then calls InitWindow.
class WindowImplBase : public Window {
 public:
  WindowImplBase() = default;
  ~WindowImplBase() override;

  virtual std::wstring GetSkinFolder() = 0;
  virtual std::wstring GetSkinFile() = 0;
  virtual std::wstring GetWindowClassName() const = 0;
  virtual UINT GetClassStyle() const { return CS_DBLCLKS; }
  // The window's own controls for skin elements the kit does not know.
  virtual Control* CreateControl(const std::wstring& pstrClass) { (void)pstrClass; return nullptr; }
  // After the skin is built and laid out.
  virtual void InitWindow() {}

  LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
  // Deletes the object.
  void OnFinalMessage(HWND hWnd) override;

  virtual LRESULT OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
  virtual LRESULT OnClose(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
  virtual LRESULT OnDestroy(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
  virtual LRESULT OnSize(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
  virtual LRESULT OnChar(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
  virtual LRESULT OnKeyDown(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
  virtual LRESULT OnKeyUp(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
  virtual LRESULT OnLButtonDown(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
  virtual LRESULT OnLButtonUp(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
  virtual LRESULT OnMouseMove(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
  virtual LRESULT OnMouseWheel(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
  virtual LRESULT OnSetFocus(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
  virtual LRESULT OnKillFocus(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
  virtual LRESULT OnSysCommand(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);

 protected:
  LRESULT OnWindowCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override {
    return OnCreate(uMsg, wParam, lParam, bHandled);
  }
};

}  // namespace ui
