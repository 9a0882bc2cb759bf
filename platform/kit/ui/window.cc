/*
 * Implements top-level and child windows that each own a tree of controls, plus the handle table,
 * z-order, active window and mouse capture they share. Messages enter through SendMessage, which
 * brings the layout up to date, asks the filters, then calls HandleMessage; input goes on to
 * RouteToControls and becomes control events. Handlers may destroy the window or remove controls,
 * so SendMessage watches a weak flag and leaves deletions to the end of the outermost message.
 * Position changes are stored first and then passed to the host by Update. WindowImplBase adds
 * overridable handlers per message and builds its tree from a skin on WM_CREATE.
 */
#include "platform/kit/ui/window.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <map>

#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/win_api.h"
#include "platform/kit/ui/widgets.h"
#include "sdk/base/base.h"

namespace ui {

namespace {
HeadlessHost& DefaultHost() {
  static HeadlessHost* host = new HeadlessHost();
  return *host;
}
// Null means that no host was set, and GetWindowHost falls back to the headless one.
IWindowHost* g_host = nullptr;
std::map<HWND, Window*>& Handles() {
  static auto* handles = new std::map<HWND, Window*>();
  return *handles;
}
// Handles only count up and are not given out again, so a stale handle does not resolve to a newer
// window.
uintptr_t g_next_handle = 0x1000;
Window* g_active = nullptr;
Window* g_capture = nullptr;
// The front element is on top. Only windows that are not children are entered; the topmost flag is
// not reflected here but applied in GetWindowsInZOrder.
std::vector<Window*>& ZOrder() {
  static auto* order = new std::vector<Window*>();
  return *order;
}
void RaiseZ(Window* w) {
  auto& z = ZOrder();
  // Taken out before it is inserted, so a window stands in the list once however often it is
  // raised.
  z.erase(std::remove(z.begin(), z.end(), w), z.end());
  z.insert(z.begin(), w);
}
void DropZ(Window* w) {
  auto& z = ZOrder();
  z.erase(std::remove(z.begin(), z.end(), w), z.end());
}

bool IsMouseMessage(UINT m) {
  switch (m) {
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_MBUTTONDBLCLK:
    case WM_MOUSEWHEEL:
      return true;
    default:
      return false;
  }
}

// Input that the wheel waiting for the next frame goes before: all but
// the wheel itself and mouse moves (hover follows at the next move).
bool RoutesWaitingWheelFirst(UINT m) {
  switch (m) {
    case WM_MOUSEWHEEL:
    case WM_MOUSEMOVE:
      return false;
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
    case WM_CHAR:
      return true;
    default:
      return IsMouseMessage(m);
  }
}

// How long wheel turns wait for a frame that does not come.
constexpr int kWheelFrameWaitMs = 100;

// Decides where FindControl stops on its way up from the control under the mouse: at one that is
// interactive or has a handler for button or move events.
bool TakesMouse(Control* c) {
  return c->IsInteractive() || c->HasEventHandlers(kEventMouseButtonDown) ||
         c->HasEventHandlers(kEventMouseButtonUp) || c->HasEventHandlers(kEventMouseMove);
}
}  // namespace

void SetWindowHost(IWindowHost* host) { g_host = host; }
IWindowHost* GetWindowHost() { return g_host ? g_host : &DefaultHost(); }

namespace {
std::atomic<bool> g_trees_left{false};
}  // namespace

void SetTreesLeftAtProgramEnd(bool on) { g_trees_left = on; }
bool TreesLeftAtProgramEnd() { return g_trees_left.load(); }

bool IsWindow(HWND hwnd) { return hwnd && Handles().count(hwnd) > 0; }

HWND FindWindow(const std::wstring& className, const std::wstring& title) {
  // The table is ordered by handle, so of several matches the window created first wins. A window
  // that is not a WindowImplBase has an empty class name, and an empty title matches every title.
  for (auto& [hwnd, w] : Handles()) {
    auto* impl = dynamic_cast<WindowImplBase*>(w);
    std::wstring cls = impl ? impl->GetWindowClassName() : std::wstring();
    if (cls == className && (title.empty() || w->GetText() == title)) return hwnd;
  }
  return nullptr;
}

HWND GetActiveWindowHandle() { return g_active ? g_active->GetHWND() : nullptr; }

namespace {
// Moves the activation, telling the old window it lost it (WM_ACTIVATE with
// WA_INACTIVE) and the new one it has it.
void SetActive(Window* wnd) {
  if (g_active == wnd) return;
  Window* old = g_active;
  // Changed before any message goes out, so handlers that ask IsActive already get the new answer.
  g_active = wnd;
  if (wnd) RaiseZ(wnd);
  if (old && IsWindow(old->GetHWND())) {
    old->SendMessage(WM_ACTIVATE, WA_INACTIVE, 0);
  }
  // The old window's handler may have moved the activation on or destroyed the new window.
  // Destruction clears g_active, so comparing pointers first keeps a deleted wnd from being
  // dereferenced.
  if (wnd && g_active == wnd && IsWindow(wnd->GetHWND())) wnd->SendMessage(WM_ACTIVATE, WA_ACTIVE, 0);
}
}  // namespace

void Window::AddMessageFilter(IUIMessageFilter* filter) {
  // Null and repeated filters are ignored. The order of adding is the order in which SendMessage
  // asks them.
  if (filter && std::find(filters_.begin(), filters_.end(), filter) == filters_.end()) filters_.push_back(filter);
}

void Window::RemoveMessageFilter(IUIMessageFilter* filter) {
  filters_.erase(std::remove(filters_.begin(), filters_.end(), filter), filters_.end());
}

Window::Window() = default;

Window::~Window() {
  // Children go first, as they do when the window is destroyed.
  std::vector<Window*> kids = children_;
  // A copy is walked because each destroyed child takes itself out of children_. Its handlers may
  // remove siblings as well, hence the look into the live list before a pointer is used.
  for (Window* c : kids) {
    if (std::find(children_.begin(), children_.end(), c) == children_.end()) continue;
    if (IsWindow(c->GetHWND()) && !c->destroyed_) c->DestroyWindow();
  }
  for (Window* c : children_) c->parent_window_ = nullptr;
  children_.clear();
  DetachFromParent();
  if (g_active == this) g_active = nullptr;
  if (g_capture == this) g_capture = nullptr;
  DropZ(this);
  if (hwnd_) {
    // DestroyWindow has already released the native window if it ran; this covers a window deleted
    // without it.
    if (!destroyed_ && host_) host_->DestroyNativeWindow(this);
    Handles().erase(hwnd_);
  }
  // Controls waiting for release are no longer in the tree, so deleting the root would not reach
  // them.
  ReapNow();
  Box* root = root_;
  // The members are cleared before the tree goes, so that code run by a control's destructor finds
  // no half-deleted root or focus.
  root_ = nullptr;
  focus_ = event_click_ = event_hover_ = nullptr;
  // The whole tree goes: the names go with it at once rather than one
  // control at a time.
  indexing_ = false;
  names_.clear();
  if (root && leave_tree_ && TreesLeftAtProgramEnd()) {
    // On this path the root is not deleted: each control gets LetGo instead. An explicit stack
    // replaces recursion, so a deep tree costs no call stack.
    std::vector<Control*> stack{root};
    while (!stack.empty()) {
      Control* c = stack.back();
      stack.pop_back();
      c->LetGo();
      if (auto* box = dynamic_cast<Box*>(c)) stack.insert(stack.end(), box->GetItems().begin(), box->GetItems().end());
    }
    return;
  }
  delete root;
}

Window* Window::FromHWND(HWND hwnd) {
  auto it = Handles().find(hwnd);
  return it == Handles().end() ? nullptr : it->second;
}

std::vector<Window*> Window::GetWindowsInZOrder() {
  std::vector<Window*> out;
  // Two passes keep the relative order within each group: with A, B, C from the top and only B
  // topmost, the result is B, A, C.
  for (Window* w : ZOrder()) {
    if (w->IsTopmost()) out.push_back(w);
  }
  for (Window* w : ZOrder()) {
    if (!w->IsTopmost()) out.push_back(w);
  }
  return out;
}

bool Window::SetTimer(uintptr_t id, UINT elapse) {
  if (!hwnd_ || destroyed_) return false;
  // The callback runs only while this flag lives, and timers_ holds the lasting reference to it.
  // Erasing the entry is therefore all that KillTimer has to do.
  auto flag = std::make_shared<nbase::WeakCallbackFlag>();
  timers_[id] = flag;  // replaces (and so cancels) an older timer of that id
  HWND hwnd = hwnd_;
  return nbase::ThreadManager::PostRepeatedTask(0, flag->ToWeakCallback([this, hwnd, id]() {
    // Guards the time between DestroyWindow and deletion, when the object still exists but must
    // get no more timer messages.
    if (hwnd_ == hwnd && !destroyed_) SendMessage(WM_TIMER, id, 0);
  }), static_cast<int64_t>(elapse));
}

void Window::KillTimer(uintptr_t id) { timers_.erase(id); }

// Capture is a single slot: taking it ends another window's capture without telling that window.
void Window::SetCapture() { g_capture = this; }
void Window::ReleaseCapture() {
  if (g_capture == this) g_capture = nullptr;
}
bool Window::IsCaptured() const { return g_capture == this; }

std::vector<Window*> Window::GetAllWindows() {
  std::vector<Window*> out;
  for (auto& [hwnd, w] : Handles()) {
    if (!w->child_) out.push_back(w);
  }
  return out;
}

void Window::DetachFromParent() {
  if (!parent_window_) return;
  auto& list = parent_window_->children_;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  parent_window_ = nullptr;
}

bool Window::IsWindowVisible() const {
  // A child counts as visible only when its whole chain of parents is. Minimising does not clear
  // visible_, so callers that care ask IsMinimized too.
  return visible_ && (!child_ || !parent_window_ || parent_window_->IsWindowVisible());
}

bool Window::ForwardMouseToChild(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  // Only a top-level window forwards. False tells SendMessage to handle the message itself.
  if (child_ || children_.empty() || !IsMouseMessage(uMsg)) return false;
  Window* target = nullptr;
  for (Window* c : children_) {
    // A child with the capture gets the mouse wherever it is, without a test of its rectangle or
    // visibility.
    if (c->IsCaptured()) target = c;
  }
  // The window itself, or one of its controls, holds a press: the mouse
  // stays with it, as the desktop's implicit grab does.
  if (!target && (IsCaptured() || event_click_)) return false;
  UiPoint client{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  // Wheel messages carry screen coordinates, the other mouse messages client ones. The conversion
  // serves the hit test only; the child receives the wheel's lParam unchanged.
  if (uMsg == WM_MOUSEWHEEL) ScreenToClient(client);
  if (!target) {
    // The child made last lies on top.
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
      if ((*it)->IsWindowVisible() && (*it)->rc_window_.IsPointIn(client)) {
        target = *it;
        break;
      }
    }
  }
  if (!target) return false;
  LPARAM lp = lParam;
  if (uMsg != WM_MOUSEWHEEL) {
    int x = client.x - target->rc_window_.left;
    int y = client.y - target->rc_window_.top;
    // Offsets may be negative for a capturing child. A point at y = 50 over a child whose top is
    // 60 gives -10, stored as 0xFFF6, which GET_Y_LPARAM reads back as -10.
    lp = MAKELPARAM(static_cast<uint16_t>(static_cast<int16_t>(x)), static_cast<uint16_t>(static_cast<int16_t>(y)));
  }
  *result = target->SendMessage(uMsg, wParam, lp);
  return true;
}

HWND Window::Create(HWND hwndParent, const wchar_t* pstrName, DWORD dwStyle, DWORD dwExStyle, bool isLayeredWindow,
                    const UiRect& rc) {
  // A second call creates nothing and returns the existing handle.
  if (hwnd_) return hwnd_;
  // Remembered per window, so a later SetWindowHost does not move a living window to another host.
  host_ = GetWindowHost();
  parent_hwnd_ = hwndParent;
  Window* parent = FromHWND(hwndParent);
  // WS_CHILD counts only with a parent found in the table; without one the window is made as a
  // top-level window.
  child_ = (dwStyle & WS_CHILD) != 0 && parent != nullptr;
  if (child_) parent_window_ = parent;
  style_ = dwStyle;
  ex_style_ = dwExStyle;
  layered_ = isLayeredWindow || (dwExStyle & WS_EX_LAYERED);
  title_ = pstrName ? pstrName : L"";
  rc_window_ = rc;
  topmost_ = !child_ && (dwExStyle & WS_EX_TOPMOST) != 0;
  // The host is handed this object, so styles, title and rectangle are set before the call. On
  // failure only the parent link needs undoing, as the window is not yet in the table or in the
  // parent's list.
  if (!host_->CreateNativeWindow(this, parent, title_, dwStyle, dwExStyle)) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[kit] native window cannot be created");
    parent_window_ = nullptr;
    child_ = false;
    return nullptr;
  }
  hwnd_ = reinterpret_cast<HWND>(g_next_handle++);
  Handles()[hwnd_] = this;
  if (child_) {
    parent->children_.push_back(this);
  } else {
    RaiseZ(this);
  }
  // A WM_CREATE handler can destroy the window, and WindowImplBase deletes itself then. After that
  // no member may be read.
  auto alive = GetWeakFlag();
  SendMessage(WM_CREATE, 0, 0);
  if (alive.expired()) return nullptr;
  if (dwStyle & WS_VISIBLE) ShowWindow(true, true);
  return hwnd_;
}

void Window::Close(UINT nRet) {
  if (!hwnd_ || destroyed_) return;
  // DestroyWindow hands this code to the close callbacks in wParam.
  close_code_ = nRet;
  if (!PostMessage(WM_CLOSE, nRet, 0)) {
    // Without a UI loop there is nothing to post to; close at once.
    SendMessage(WM_CLOSE, nRet, 0);
  }
}

void Window::DestroyWindow() {
  if (!hwnd_ || destroyed_) return;
  // Set first, so that a close callback calling DestroyWindow or Close again returns at once, and
  // posted messages and timers that are still due do nothing.
  destroyed_ = true;
  auto alive = GetWeakFlag();
  EventArgs args;
  args.Type = kEventWindowClose;
  args.wParam = close_code_;
  // Copied, because a callback may change the registered list while it is being walked.
  std::vector<std::pair<uint64_t, EventCallback>> callbacks = close_callbacks_;
  for (auto& [handle, cb] : callbacks) {
    if (cb) cb(&args);
    if (alive.expired()) return;
  }
  if (fake_modal_owner_) {
    // The owner is kept as a handle, so one that was destroyed in the meantime is just not found.
    // The member is cleared before the owner's handlers run.
    Window* owner = FromHWND(fake_modal_owner_);
    fake_modal_owner_ = nullptr;
    if (owner) {
      owner->EnableWindow(true);
      // The focus goes back to the owner, as it does when a modal dialog
      // ends; an owner that the dialog's answer hid or minimised stays so.
      if (owner->IsWindowVisible() && !owner->IsMinimized()) owner->ActiveWindow();
    }
  }
  if (g_active == this) g_active = nullptr;
  if (g_capture == this) g_capture = nullptr;
  DropZ(this);
  timers_.clear();
  visible_ = false;
  // Keeps messages sent from the WM_DESTROY handler from counting as outermost, so they neither
  // release controls nor lay out. HandleMessage is called directly, which means message filters do
  // not see WM_DESTROY.
  ++message_depth_;
  HandleMessage(WM_DESTROY, 0, 0);
  if (alive.expired()) return;
  // Then the children, as the platform does it: the window hears WM_DESTROY
  // while its children still exist (and can stop what draws into them),
  // and they are gone before its own native window and final message.
  std::vector<Window*> kids = children_;
  for (Window* c : kids) {
    if (std::find(children_.begin(), children_.end(), c) == children_.end()) continue;
    if (IsWindow(c->GetHWND()) && !c->destroyed_) c->DestroyWindow();
    if (alive.expired()) return;
  }
  --message_depth_;
  if (host_) host_->DestroyNativeWindow(this);
  Handles().erase(hwnd_);
  DetachFromParent();
  // OnFinalMessage may delete this object, so inside a message it is left to the outermost
  // SendMessage; otherwise it runs now and nothing may touch the window afterwards. hwnd_ keeps
  // its value so that the handle can still be passed.
  if (message_depth_ > 0) {
    pending_final_ = true;
  } else {
    OnFinalMessage(hwnd_);
  }
}

void Window::OnFinalMessage(HWND) {}

void Window::Update() {
  if (host_ && hwnd_ && !destroyed_) host_->UpdateNativeWindow(this);
}

void Window::ShowWindow(bool bShow, bool bTakeFocus) {
  if (!hwnd_ || destroyed_) return;
  // Noted before the flag changes, so WM_SHOWWINDOW goes out only when visibility really changed.
  bool changed = visible_ != bShow;
  visible_ = bShow;
  // Ends a minimised state without the WM_SIZE that Restore would send.
  if (bShow && minimized_) minimized_ = false;
  if (bShow && !child_) RaiseZ(this);
  if (bShow && bTakeFocus && !child_) SetActive(this);
  // Hiding the active window leaves no window active; the next one in the z-order is not chosen.
  if (!bShow && g_active == this) SetActive(nullptr);
  Update();
  if (changed) SendMessage(WM_SHOWWINDOW, bShow ? 1 : 0, 0);
}

void Window::ShowModalFake(HWND hParentWnd) {
  Window* owner = FromHWND(hParentWnd);
  if (owner) {
    // Modal only in that the owner is disabled: the call returns at once and runs no loop.
    // DestroyWindow enables and activates the owner again through this handle.
    fake_modal_owner_ = hParentWnd;
    owner->EnableWindow(false);
  }
  ShowWindow(true, true);
}

void Window::CenterWindow() {
  if (child_) return;
  UiRect rc = rc_window_;
  int w = rc.GetWidth();
  int h = rc.GetHeight();
  Window* owner = FromHWND(parent_hwnd_);
  // The parent given at creation is preferred to the owner from ShowModalFake.
  if (!owner && fake_modal_owner_) owner = FromHWND(fake_modal_owner_);
  UiRect work = host_ ? host_->GetWorkArea(rc) : DefaultHost().work_area;
  UiRect center = work;
  if (owner && owner->IsWindowVisible() && !owner->IsMinimized()) center = owner->GetWindowRect();
  int x = center.left + (center.GetWidth() - w) / 2;
  int y = center.top + (center.GetHeight() - h) / 2;
  // Keeps the window in the work area. With a work area of 0 to 1920, a width of 400 and an owner
  // from 1700 to 1900, centring gives 1600 and the limit 1520. For a window wider than the area
  // the outer max wins, so its left edge stays reachable.
  x = std::max(work.left, std::min(x, work.right - w));
  y = std::max(work.top, std::min(y, work.bottom - h));
  rc_window_ = UiRect(x, y, x + w, y + h);
  Update();
  SendMessage(WM_MOVE, 0, MAKELPARAM(x, y));
}

void Window::SetTopmost(bool topmost) {
  topmost_ = topmost;
  Update();
}

void Window::ActiveWindow() {
  if (!hwnd_ || destroyed_ || child_) return;
  if (minimized_) Restore();
  // Shows a hidden window as well, but without sending WM_SHOWWINDOW.
  visible_ = true;
  Update();
  SetActive(this);
}

bool Window::IsActive() const { return g_active == this; }

void Window::EnableWindow(bool enable) {
  if (enabled_ == enable) return;
  enabled_ = enable;
  Update();
  SendMessage(WM_ENABLE, enable ? 1 : 0, 0);
}

void Window::Maximize() {
  if (maximized_ || child_) return;
  // Kept for Restore. The early return above matters here: a second call would overwrite it with
  // the maximised rectangle.
  restore_rect_ = rc_window_;
  UiRect work = host_ ? host_->GetWorkArea(rc_window_) : DefaultHost().work_area;
  // The window rectangle includes the shadow, so it must exceed the work area by that much for the
  // visible part to fill it. With a shadow of 10 an area of 0 to 1920 becomes -10 to 1930.
  work.Inflate(shadow_corner_);
  rc_window_ = work;
  maximized_ = true;
  minimized_ = false;
  Update();
  SendMessage(WM_SIZE, SIZE_MAXIMIZED, MAKELPARAM(rc_window_.GetWidth(), rc_window_.GetHeight()));
}

void Window::Minimize() {
  if (minimized_ || child_) return;
  minimized_ = true;
  if (g_active == this) SetActive(nullptr);
  Update();
  SendMessage(WM_SIZE, SIZE_MINIMIZED, 0);
}

void Window::Restore() {
  // Undoes one step per call. A window minimised while maximised becomes maximised again first; a
  // further call brings back restore_rect_.
  if (minimized_) {
    minimized_ = false;
  } else if (maximized_) {
    maximized_ = false;
    rc_window_ = restore_rect_;
  } else {
    return;
  }
  Update();
  SendMessage(WM_SIZE, SIZE_RESTORED, MAKELPARAM(rc_window_.GetWidth(), rc_window_.GetHeight()));
}

UiRect Window::GetWindowRect(bool containShadow) const {
  UiRect rc = rc_window_;
  if (!containShadow) rc.Deflate(shadow_corner_);
  if (child_ && parent_window_) {
    // A child's rectangle is relative to its parent's client area. A child at (30, 40) in a parent
    // at (100, 200) is reported at (130, 240).
    UiPoint origin{0, 0};
    parent_window_->ClientToScreen(origin);
    rc.Offset(origin.x, origin.y);
  }
  return rc;
}

UiRect Window::GetClientRect() const { return UiRect(0, 0, rc_window_.GetWidth(), rc_window_.GetHeight()); }

void Window::SetPos(const UiRect& rc, bool needDpiScale, UINT uFlags, HWND hWndInsertAfter, bool containShadow) {
  ApplyPos(rc, needDpiScale, uFlags, hWndInsertAfter, containShadow, true);
}

void Window::TakeGivenRect(const UiRect& rc) {
  // Takes the rectangle as it is, shadow included: size limits, z-order and activation are left
  // out.
  ApplyPos(rc, false, SWP_NOZORDER | SWP_NOACTIVATE, nullptr, true, false);
}

void Window::ApplyPos(const UiRect& rc, bool needDpiScale, UINT uFlags, HWND hWndInsertAfter, bool containShadow,
                      bool limited) {
  UiRect r = rc;
  if (needDpiScale) DpiManager::GetInstance()->ScaleRect(r);
  if (!containShadow) r.Inflate(shadow_corner_);
  UiRect old = rc_window_;
  UiRect next = rc_window_;
  if (!(uFlags & SWP_NOMOVE)) {
    // The move comes first and keeps the size; the size step below then measures from the final
    // left and top edge.
    next = UiRect(r.left, r.top, r.left + next.GetWidth(), r.top + next.GetHeight());
  }
  if (!(uFlags & SWP_NOSIZE)) {
    int w = r.GetWidth();
    int h = r.GetHeight();
    int sw = shadow_corner_.left + shadow_corner_.right;
    int sh = shadow_corner_.top + shadow_corner_.bottom;
    if (limited) {
      // Limits are stored without the shadow, so it is added back: a minimum of 300 with a shadow
      // of 10 on each side makes at least 320. Zero means no limit. The maximum is applied last
      // and wins if the two conflict.
      if (min_info_.cx > 0) w = std::max(w, min_info_.cx + sw);
      if (min_info_.cy > 0) h = std::max(h, min_info_.cy + sh);
      if (max_info_.cx > 0) w = std::min(w, max_info_.cx + sw);
      if (max_info_.cy > 0) h = std::min(h, max_info_.cy + sh);
    }
    next.right = next.left + w;
    next.bottom = next.top + h;
  }
  if (!(uFlags & SWP_NOZORDER) && !child_) {
    // Only these two handles have an effect; any other value leaves both the topmost flag and the
    // z-order as they are.
    if (hWndInsertAfter == HWND_TOPMOST) topmost_ = true;
    else if (hWndInsertAfter == HWND_NOTOPMOST) topmost_ = false;
  }
  // Stored before activation and messages, so handlers that ask for the rectangle see the new one.
  rc_window_ = next;
  if (uFlags & SWP_SHOWWINDOW) {
    visible_ = true;
    if (!(uFlags & SWP_NOACTIVATE) && !child_) SetActive(this);
  }
  if (uFlags & SWP_HIDEWINDOW) visible_ = false;
  Update();
  // Sent after the host was updated and only for a real change, the move before the size.
  if (next.left != old.left || next.top != old.top) SendMessage(WM_MOVE, 0, MAKELPARAM(next.left, next.top));
  if (next.GetWidth() != old.GetWidth() || next.GetHeight() != old.GetHeight()) {
    SendMessage(WM_SIZE, SIZE_RESTORED, MAKELPARAM(next.GetWidth(), next.GetHeight()));
  }
}

void Window::Resize(int cx, int cy, bool containShadow, bool needDpiScale) {
  if (needDpiScale) {
    DpiManager::GetInstance()->ScaleInt(cx);
    DpiManager::GetInstance()->ScaleInt(cy);
  }
  UiRect rc(rc_window_.left, rc_window_.top, rc_window_.left + cx, rc_window_.top + cy);
  if (!containShadow) {
    // With a shadow of 10 on each side, a content width of 400 makes a window 420 wide. SetPos is
    // then told that the shadow is included, so it is not added twice.
    rc.right += shadow_corner_.left + shadow_corner_.right;
    rc.bottom += shadow_corner_.top + shadow_corner_.bottom;
  }
  SetPos(rc, false, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE, nullptr, true);
}

void Window::MoveWindow(int x, int y) {
  // The empty size is harmless, as SWP_NOSIZE makes ApplyPos ignore it.
  SetPos(UiRect(x, y, x, y), false, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE, nullptr, true);
}

void Window::SetInitSize(int cx, int cy, bool containShadow, bool needDpiScale) {
  // Keeps the numbers as given, before DPI scaling and without regard to the shadow.
  init_size_ = UiSize{cx, cy};
  Resize(cx, cy, containShadow, needDpiScale);
}

namespace {

// Size limits are kept without the shadow; 0 stands for "no limit" and stays
// 0 either way.
UiSize LimitWithShadow(UiSize s, const UiRect& shadow, bool containShadow) {
  if (containShadow && (s.cx || s.cy)) {
    s.cx += shadow.left + shadow.right;
    s.cy += shadow.top + shadow.bottom;
  }
  return s;
}

UiSize LimitWithoutShadow(int cx, int cy, const UiRect& shadow, bool containShadow, bool needDpiScale) {
  if (needDpiScale) {
    DpiManager::GetInstance()->ScaleInt(cx);
    DpiManager::GetInstance()->ScaleInt(cy);
  }
  if (containShadow) {
    if (cx) cx -= shadow.left + shadow.right;
    if (cy) cy -= shadow.top + shadow.bottom;
  }
  // Without a shadow of 10 on each side, 320 is kept as 300. A limit smaller than the shadow would
  // turn negative and is raised to 0, which means no limit.
  return UiSize{std::max(0, cx), std::max(0, cy)};
}

}  // namespace

UiSize Window::GetMinInfo(bool containShadow) const {
  return LimitWithShadow(min_info_, shadow_corner_, containShadow);
}

UiSize Window::GetMaxInfo(bool containShadow) const {
  return LimitWithShadow(max_info_, shadow_corner_, containShadow);
}

void Window::SetMinInfo(int cx, int cy, bool containShadow, bool needDpiScale) {
  min_info_ = LimitWithoutShadow(cx, cy, shadow_corner_, containShadow, needDpiScale);
}

void Window::SetMaxInfo(int cx, int cy, bool containShadow, bool needDpiScale) {
  max_info_ = LimitWithoutShadow(cx, cy, shadow_corner_, containShadow, needDpiScale);
}

void Window::SetShadowCorner(const UiRect& rc, bool needDpiScale) {
  UiRect r = rc;
  if (needDpiScale) DpiManager::GetInstance()->ScaleRect(r);
  shadow_corner_ = r;
  // The root is laid out inside the shadow, so a new shadow moves the whole tree.
  NeedUpdate();
}

void Window::ClientToScreen(UiPoint& pt) const {
  pt.x += rc_window_.left;
  pt.y += rc_window_.top;
  // Each level adds its own origin, until a top-level window turns the point into screen
  // coordinates.
  if (child_ && parent_window_) parent_window_->ClientToScreen(pt);
}

void Window::ScreenToClient(UiPoint& pt) const {
  if (child_ && parent_window_) parent_window_->ScreenToClient(pt);
  pt.x -= rc_window_.left;
  pt.y -= rc_window_.top;
}

void Window::SetText(const std::wstring& text) {
  title_ = text;
  Update();
}

bool Window::AttachDialog(Box* root) {
  if (!root) return false;
  // The window takes ownership of root. The former tree is deleted first, so root must not be part
  // of it.
  delete root_;
  root_ = root;
  root_->SetWindow(this, nullptr, true);
  LayoutRoot();
  return true;
}

Control* Window::FindControl(const std::wstring& name) const {
  Control* found = root_ ? root_->FindControlByName(name) : nullptr;
  // A missing name is logged as a warning. FindSubControlByName looks up quietly and suits
  // optional controls.
  if (!found) {
    base::LogWrite(base::LOG_LEVEL_WARN, "[kit] window %s has no control named %s", WideToUtf8(title_).c_str(),
                   WideToUtf8(name).c_str());
  }
  return found;
}

Control* Window::FindControl(const std::string& name) const { return FindControl(Utf8ToWide(name)); }

Control* Window::FindControl(const UiPoint& pt) const {
  if (!root_) return nullptr;
  Control* hit = root_->FindControlAt(pt);
  // Plain controls (labels, pictures, boxes) inside a button-like control
  // hand the mouse to it.
  for (Control* c = hit; c; c = c->GetParent()) {
    if (c->IsMouseEnabled() && TakesMouse(c)) return c;
  }
  // No ancestor takes the mouse, so the plain control itself is the answer and can still be
  // hovered.
  return hit;
}

Control* Window::FindSubControlByName(Control* parent, const std::wstring& name) const {
  if (!parent) return nullptr;
  return parent->FindControlByName(name);
}

void Window::SetFocus(Control* control) {
  if (control == focus_) return;
  Control* old = focus_;
  // Changed before either event, so the control that loses the focus already sees the new holder.
  focus_ = control;
  auto alive = GetWeakFlag();
  if (old) old->SendEvent(kEventKillFocus);
  if (alive.expired()) return;
  // The first event's handler may have moved the focus again or removed the new control, which
  // clears focus_. In both cases the set-focus event would be wrong.
  if (focus_ == control && control) control->SendEvent(kEventSetFocus);
}

Control* Window::GetNextTabControl(Control* from) const {
  std::vector<Control*> order;
  std::function<void(Control*)> walk = [&](Control* c) {
    // A hidden box hides its whole branch from the tab order, whatever the children's own flags
    // say.
    if (!c->IsVisible()) return;
    if (c->IsFocusable() && c->IsEnabled() && c->IsKeyboardEnabled()) order.push_back(c);
    if (auto* box = dynamic_cast<Box*>(c)) {
      for (Control* child : box->GetItems()) walk(child);
    }
  };
  if (root_) walk(root_);
  if (order.empty()) return nullptr;
  auto it = std::find(order.begin(), order.end(), from);
  // A control outside the order, null included, starts at the first one. The last one wraps round
  // to the first, so a single focusable control is its own successor.
  if (it == order.end()) return order.front();
  ++it;
  return it == order.end() ? order.front() : *it;
}

bool Window::NeedLocalUpdate(Box* box) {
  // A full pass is due and will cover this box too. True comes back only when the box is the first
  // one to wait.
  if (need_update_) return false;
  if (std::find(local_updates_.begin(), local_updates_.end(), box) != local_updates_.end()) return false;
  local_updates_.push_back(box);
  return local_updates_.size() == 1;
}

void Window::ProcessLayout() {
  // Positions must not move under a running paint pass; EndPaintPass posts the layout that was put
  // off here.
  if (painting_ != 0) return;
  if (need_update_) {
    LayoutRoot();
    return;
  }
  // Each waiting box where it stands; what one lays out may ask for more.
  while (!local_updates_.empty() && !need_update_) {
    std::vector<Box*> boxes;
    // Swapped out, so that boxes asking for layout during this round go into a fresh list and do
    // not disturb the loop.
    boxes.swap(local_updates_);
    for (Box* box : boxes) {
      // The box may have left for another window, or for none, since it asked.
      if (box->GetWindow() != this) continue;
      box->SetPos(box->GetPos());
      Invalidate(box->GetVisualPos());
    }
  }
  if (need_update_) LayoutRoot();
}

void Window::LayoutRoot() {
  // Both are cleared before the pass, not after it, so a request made while the tree is being laid
  // out is kept for the next one.
  need_update_ = false;
  local_updates_.clear();
  if (!root_) return;
  UiRect rc = GetClientRect();
  rc.Deflate(shadow_corner_);
  // A window narrower than its shadow would give an inverted rectangle: with a width of 10 and a
  // shadow of 10 on each side, left is 10 and right 0. It is made empty instead.
  if (rc.right < rc.left) rc.right = rc.left;
  if (rc.bottom < rc.top) rc.bottom = rc.top;
  // A pass follows a change somewhere in the tree (a control shown, hidden,
  // removed, restyled) that may leave no control at a new place: the
  // window is repainted once, and the controls that stay where they were
  // ask for nothing more.
  Invalidate(rc);
  root_->SetPos(rc);
}

void Window::Paint(IRenderContext* ctx) { Paint(ctx, GetClientRect()); }

void Window::Paint(IRenderContext* ctx, const UiRect& rcPaint) {
  ProcessLayout();
  if (!root_) return;
  ++painting_;
  root_->AlphaPaint(ctx, rcPaint);
  EndPaintPass();
}

void Window::PaintRects(IRenderContext* ctx, const std::vector<UiRect>& rects) {
  ProcessLayout();
  if (!root_) return;
  // The rectangles form one pass, so a layout asked for during any of them is posted once at the
  // end.
  ++painting_;
  for (const UiRect& rc : rects) {
    if (rc.IsRectEmpty()) continue;
    ctx->PushClip(rc);
    root_->AlphaPaint(ctx, rc);
    ctx->PopClip();
  }
  EndPaintPass();
}

void Window::EndPaintPass() {
  // Only the end of the outermost pass posts, and only when something is waiting.
  if (--painting_ > 0 || (!need_update_ && local_updates_.empty())) return;
  // What the pass asked for is laid out once it is on the screen; the
  // layout repaints whatever moved in the next pass.
  nbase::ThreadManager::PostTask(0, ToWeakCallback([this]() {
    if (hwnd_ && !destroyed_) ProcessLayout();
  }));
}

void Window::Invalidate(const UiRect& rc) {
  if (host_ && hwnd_ && !destroyed_) host_->InvalidateRect(this, rc);
}

bool Window::PostMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (!hwnd_) return false;
  HWND hwnd = hwnd_;
  // Two guards: the weak callback covers a deleted window, the check inside it one that was
  // destroyed but not yet deleted.
  return nbase::ThreadManager::PostTask(0, ToWeakCallback([this, hwnd, uMsg, wParam, lParam]() {
    if (hwnd_ == hwnd && !destroyed_) SendMessage(uMsg, wParam, lParam);
  }));
}

LRESULT Window::SendMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
  // A click or key after wheel turns of the same frame finds the list
  // where the turns took it.
  if (wheel_waiting_ && RoutesWaitingWheelFirst(uMsg)) RouteWaitingWheel();
  // Key state as GetKeyState reports it while the message is handled.
  if (uMsg == WM_KEYDOWN || uMsg == WM_SYSKEYDOWN) SetKeyDown(static_cast<int>(wParam), true);
  if (uMsg == WM_KEYUP || uMsg == WM_SYSKEYUP) SetKeyDown(static_cast<int>(wParam), false);
  // Forwarding comes before the filters, so mouse messages taken by a child do not pass the
  // parent's filters. The key state above is recorded in any case, even if a filter later keeps
  // the key.
  if (!child_ && !children_.empty()) {
    LRESULT forwarded = 0;
    if (ForwardMouseToChild(uMsg, wParam, lParam, &forwarded)) return forwarded;
  }
  auto alive = GetWeakFlag();
  // Only the outermost message lays out, so hit tests use current positions while nested messages
  // do not move controls under a running handler.
  if (message_depth_ == 0) ProcessLayout();
  ++message_depth_;
  LRESULT r = 0;
  bool filtered = false;
  // A filter may remove itself or others while it runs, so a copy is walked.
  std::vector<IUIMessageFilter*> filters = filters_;
  for (IUIMessageFilter* f : filters) {
    bool handled = false;
    r = f->MessageHandler(uMsg, wParam, lParam, handled);
    // The filter deleted the window: not even message_depth_ may be touched now.
    if (alive.expired()) return r;
    if (handled) {
      filtered = true;
      break;
    }
  }
  if (!filtered) r = HandleMessage(uMsg, wParam, lParam);
  if (alive.expired()) return r;
  --message_depth_;
  if (message_depth_ == 0) {
    // The outermost message has ended and no handler of this window is left on the stack, so
    // controls removed during it can go. A pending final message comes next; it may delete the
    // window, hence the immediate return without layout.
    ReapNow();
    if (pending_final_) {
      pending_final_ = false;
      OnFinalMessage(hwnd_);
      return r;
    }
    if (!destroyed_) ProcessLayout();
  }
  return r;
}

LRESULT Window::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
  switch (uMsg) {
    case WM_CREATE: {
      BOOL handled = TRUE;
      return OnWindowCreate(uMsg, wParam, lParam, handled);
    }
    case WM_CLOSE:
      DestroyWindow();
      return 0;
    case WM_SIZE:
      // Minimising sends no usable size, so the layout stays as it was.
      if (wParam != SIZE_MINIMIZED) LayoutRoot();
      return 0;
    case WM_ERASEBKGND:
      // The paint messages carry a pointer to the render context in wParam; with a null pointer
      // nothing is drawn.
      if (auto* ctx = reinterpret_cast<IRenderContext*>(wParam)) ctx->FillRect(GetClientRect(), 0xFFFFFFFF);
      return 1;
    case WM_PAINT:
      if (auto* ctx = reinterpret_cast<IRenderContext*>(wParam)) Paint(ctx);
      return 0;
    default:
      break;
  }
  RouteToControls(uMsg, wParam, lParam);
  return 0;
}

bool Window::RouteToControls(UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (!root_ || destroyed_) return false;
  UiPoint pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  auto send = [&](Control* c, EventType type, wchar_t key = 0) {
    EventArgs args;
    args.Type = type;
    args.pSender = c;
    args.ptMouse = pt;
    args.chKey = key;
    args.wParam = wParam;
    args.lParam = lParam;
    args.wKeyState = static_cast<int>(wParam);
    c->SendEvent(args);
  };
  switch (uMsg) {
    case WM_MOUSEMOVE: {
      // A pressed control gets every move, even outside its bounds, and hovering is frozen until
      // the release.
      if (event_click_) {
        send(event_click_, kEventMouseMove);
        return true;
      }
      Control* target = FindControl(pt);
      if (target != event_hover_) {
        Control* old = event_hover_;
        // Stored before the leave event. If that handler removes the new target, event_hover_ is
        // cleared, and the comparisons below keep events from going to it.
        event_hover_ = target;
        if (old) send(old, kEventMouseLeave);
        if (target && event_hover_ == target) send(target, kEventMouseEnter);
      }
      if (target && event_hover_ == target) send(target, kEventMouseMove);
      return true;
    }
    case WM_MOUSELEAVE: {
      // The mouse left the window (hosts send this): the control it was
      // over hears that it left too. A pressed control keeps the mouse.
      if (event_click_ || !event_hover_) return false;
      Control* old = event_hover_;
      event_hover_ = nullptr;
      send(old, kEventMouseLeave);
      return true;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      Control* target = FindControl(pt);
      if (!target || !target->IsEnabled()) return false;
      // Set before the focus moves: should a focus handler remove the target, this member is
      // cleared and the check after SetFocus notices it.
      event_click_ = target;
      // A press moves the keyboard focus: to an edit, or away from one.
      SetFocus(target->IsFocusable() && target->IsKeyboardEnabled() ? target : nullptr);
      if (event_click_ != target) return true;
      send(target, kEventMouseButtonDown);
      // A double click arrives as a button-down first and as a double click after it, if the first
      // handler left the target pressed.
      if (uMsg == WM_LBUTTONDBLCLK && event_click_ == target) send(target, kEventMouseDoubleClick);
      return true;
    }
    case WM_LBUTTONUP: {
      // The release goes to the control that was pressed, not to the one under the mouse. The
      // press is cleared first, so it is over by the time the handler runs.
      Control* target = event_click_;
      event_click_ = nullptr;
      if (!target) return false;
      send(target, kEventMouseButtonUp);
      return true;
    }
    case WM_RBUTTONDOWN: {
      // The right button neither moves the focus nor holds the mouse, so down and up may reach
      // different controls.
      Control* target = FindControl(pt);
      if (!target || !target->IsEnabled()) return false;
      send(target, kEventMouseRightButtonDown);
      return true;
    }
    case WM_RBUTTONUP: {
      Control* target = FindControl(pt);
      if (!target || !target->IsEnabled()) return false;
      send(target, kEventMouseRightButtonUp);
      return true;
    }
    case WM_MOUSEWHEEL: {
      const WPARAM keys = LOWORD(wParam);
      // Turns at another point or with other keys are another scroll.
      if (wheel_waiting_ && (keys != wheel_keys_ || lParam != wheel_point_)) RouteWaitingWheel();
      if (!wheel_waiting_) {
        // The first turn asks for a frame and opens a batch; later turns only add to it, so three
        // turns of 120 become one event of 360. If the host gives no frame, the turn is routed at
        // once.
        if (!host_ || !hwnd_ || !host_->RequestFrame(this))
          return RouteWheel(keys, GET_WHEEL_DELTA_WPARAM(wParam), lParam);
        wheel_waiting_ = true;
        wheel_delta_ = 0;
        wheel_keys_ = keys;
        wheel_point_ = lParam;
        // Should the frame not come (a window the desktop stopped drawing),
        // the wheel still moves the list.
        nbase::ThreadManager::PostDelayedTask(0, ToWeakCallback([this]() {
                                                // Nothing waits if the batch was delivered in the
                                                // meantime. A newer batch may be waiting instead and
                                                // is then routed a little early.
                                                if (!wheel_waiting_ || destroyed_) return;
                                                RouteWaitingWheel();
                                                ProcessLayout();
                                              }),
                                              kWheelFrameWaitMs);
      }
      wheel_delta_ += GET_WHEEL_DELTA_WPARAM(wParam);
      return true;
    }
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      if (!focus_) return false;
      send(focus_, kEventKeyDown, static_cast<wchar_t>(wParam));
      return true;
    case WM_KEYUP:
    case WM_SYSKEYUP:
      if (!focus_) return false;
      send(focus_, kEventKeyUp, static_cast<wchar_t>(wParam));
      return true;
    case WM_CHAR: {
      // Characters beyond the Basic Multilingual Plane come as two units
      // (high, then low surrogate): the controls get them whole. A unit
      // without its partner is dropped.
      const auto unit = static_cast<uint32_t>(wParam);
      uint32_t ch = unit;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        pending_high_surrogate_ = unit;
        return true;
      }
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        if (pending_high_surrogate_ == 0) return true;
        // The two units D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. The result needs a
        // wchar_t of 32 bits, as on Linux.
        ch = 0x10000 + ((pending_high_surrogate_ - 0xD800) << 10) + (unit - 0xDC00);
      }
      // A stored high unit lasts only until the next character of any other kind.
      pending_high_surrogate_ = 0;
      if (!focus_) return false;
      send(focus_, kEventChar, static_cast<wchar_t>(ch));
      return true;
    }
    case WM_CLEAR:
      if (auto* edit = dynamic_cast<RichEdit*>(focus_)) edit->Clear();
      return true;
    default:
      return false;
  }
}

void Window::ClearControlRefs(Control* control) {
  // The control leaves the tree now (it is released later): it and its
  // descendants are no longer found by name.
  std::function<void(Control*)> walk = [&](Control* c) {
    // Focus, press or hover may sit on any descendant, so the walk covers the whole branch. No
    // leave or kill-focus event is sent for them.
    if (focus_ == c) focus_ = nullptr;
    if (event_click_ == c) event_click_ = nullptr;
    if (event_hover_ == c) event_hover_ = nullptr;
    UnindexControl(c);
    if (auto* box = dynamic_cast<Box*>(c)) {
      for (Control* child : box->GetItems()) walk(child);
    }
  };
  walk(control);
}

void Window::IndexControl(Control* control) {
  if (!indexing_ || control->IsIndexed()) return;
  if (control->name_.empty()) {
    // Marked as indexed although no list holds it, so that a second call returns early.
    control->name_slot_ = Control::kIndexedUnnamed;
    return;
  }
  std::vector<Control*>& list = names_[control->name_];
  // The position is remembered in the control, which lets UnindexControl remove it without
  // searching.
  control->name_slot_ = static_cast<int>(list.size());
  list.push_back(control);
}

void Window::UnindexControl(Control* control) {
  const int slot = control->name_slot_;
  control->name_slot_ = Control::kNotIndexed;
  if (slot < 0 || !indexing_) return;
  // The entry is looked up under the present name, so a control has to be unindexed before its
  // name changes.
  auto it = names_.find(control->name_);
  if (it == names_.end()) return;
  std::vector<Control*>& list = it->second;
  if (static_cast<size_t>(slot) >= list.size() || list[static_cast<size_t>(slot)] != control) return;
  // The last one takes the leaving one's place: order does not matter here.
  if (static_cast<size_t>(slot) + 1 < list.size()) {
    // From A, B, C with A leaving, C moves to slot 0 and the list becomes C, B. The moved control
    // must learn its new slot, or its own removal would miss.
    list[static_cast<size_t>(slot)] = list.back();
    list[static_cast<size_t>(slot)]->name_slot_ = slot;
  }
  list.pop_back();
  if (list.empty()) names_.erase(it);
}

const std::vector<Control*>* Window::NamedControls(const std::wstring& name) const {
  auto it = names_.find(name);
  // The pointer leads into the index itself. It holds only until the last control of that name
  // leaves, which erases the entry.
  return it == names_.end() ? nullptr : &it->second;
}

void Window::OnControlDestroyed(Control* control) {
  // Unlike ClearControlRefs this deals with one control and not its children, and it also drops a
  // waiting layout request.
  UnindexControl(control);
  if (!local_updates_.empty())
    local_updates_.erase(std::remove(local_updates_.begin(), local_updates_.end(), control), local_updates_.end());
  if (focus_ == control) focus_ = nullptr;
  if (event_click_ == control) event_click_ = nullptr;
  if (event_hover_ == control) event_hover_ = nullptr;
}

void Window::OnControlHidden(Control* control) {
  // Climbs from the focus, so hiding any ancestor of the focused control clears it too. No
  // kill-focus event is sent.
  for (Control* c = focus_; c; c = c->GetParent()) {
    if (c == control) {
      focus_ = nullptr;
      break;
    }
  }
}

void Window::ReapControl(Control* control) {
  // References go at once although the deletion waits, so no further input reaches the control.
  // From here on the window owns it.
  ClearControlRefs(control);
  delayed_release_.push_back(control);
  if (message_depth_ > 0) return;  // released when the message ends
  // Outside a message the caller may still be inside the control (a closure
  // bound to it): release it in a later turn of the UI loop.
  if (!nbase::ThreadManager::PostTask(0, ToWeakCallback([this]() { ReapNow(); }))) ReapNow();
}

void Window::RouteWaitingWheel() {
  if (!wheel_waiting_) return;
  // Cleared before the event goes out, so a message sent by its handler does not route the same
  // turns again.
  wheel_waiting_ = false;
  const int delta = wheel_delta_;
  wheel_delta_ = 0;
  // Turns in opposite directions may cancel out, as +120 and -120 do; then there is nothing to
  // send.
  if (delta == 0 || destroyed_ || !root_) return;
  auto alive = GetWeakFlag();
  // Makes controls removed by the wheel handler wait until the event has returned, also when this
  // runs from a task and not from a message.
  ++message_depth_;
  RouteWheel(wheel_keys_, delta, wheel_point_);
  if (alive.expired()) return;
  if (--message_depth_ == 0) ReapNow();
}

bool Window::RouteWheel(WPARAM keys, int delta, LPARAM point) {
  if (!root_ || destroyed_) return false;
  UiPoint client{GET_X_LPARAM(point), GET_Y_LPARAM(point)};
  ScreenToClient(client);
  ScrollableBox* box = nullptr;
  // Goes up from the control under the mouse to the nearest scrollable box. Outer boxes are not
  // tried, whether or not that one can still scroll.
  for (Control* c = FindControl(client); c && !box; c = c->GetParent()) box = dynamic_cast<ScrollableBox*>(c);
  if (!box) return false;
  EventArgs args;
  args.Type = kEventMouseScrollWheel;
  args.pSender = box;
  args.ptMouse = client;
  // The message's form keeps the delta to 16 bits; wheelDelta has all of it.
  using Short = std::numeric_limits<int16_t>;
  // A sum of 36000 is passed as 32767 in wParam, where a plain cast would turn it negative;
  // wheelDelta keeps 36000.
  const auto shortDelta = static_cast<int16_t>(std::clamp<int>(delta, Short::min(), Short::max()));
  args.wParam = MAKEWPARAM(static_cast<uint16_t>(keys), static_cast<uint16_t>(shortDelta));
  args.lParam = point;
  args.wKeyState = static_cast<int>(keys);
  args.wheelDelta = delta;
  box->SendEvent(args);
  return true;
}

void Window::ReapNow() {
  // Deleting a control may queue further ones. The swap keeps the list being walked unchanged, and
  // the loop goes on until none are left.
  while (!delayed_release_.empty()) {
    std::vector<Control*> list;
    list.swap(delayed_release_);
    for (Control* c : list) delete c;
  }
}

void Window::ShowLoadingTips(bool show) {
  if (!root_) return;
  // An earlier overlay goes first even when a new one is to be shown, so repeated calls do not
  // stack them.
  if (Control* old = root_->FindSubControl(kLoadingTipsName)) {
    if (Box* parent = old->GetParent()) {
      // Asked before Remove: a parent that destroys its children takes care of the control there,
      // and a second delete here would be fatal.
      bool owned = parent->IsAutoDestroyChild();
      parent->Remove(old);
      if (!owned) delete old;
    }
    root_->Invalidate();
  }
  if (!show) return;
  auto* tips = new Box();
  if (!GlobalManager::FillBoxWithCache(tips, L"vexa/loading_tips.xml")) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[kit] vexa/loading_tips.xml could not be built");
    delete tips;
    return;
  }
  tips->SetName(kLoadingTipsName);
  root_->Add(tips);
  root_->Invalidate();
}

// ---------------------------------------------------------------- WindowImplBase

WindowImplBase::~WindowImplBase() = default;

LRESULT WindowImplBase::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
  // Handlers start with handled set and must clear it to let Window::HandleMessage run too. An
  // override that leaves it set for WM_CLOSE therefore keeps the window open.
  BOOL handled = TRUE;
  LRESULT r = 0;
  switch (uMsg) {
    case WM_CREATE: r = OnCreate(uMsg, wParam, lParam, handled); break;
    case WM_CLOSE: r = OnClose(uMsg, wParam, lParam, handled); break;
    case WM_DESTROY: r = OnDestroy(uMsg, wParam, lParam, handled); break;
    case WM_SIZE: r = OnSize(uMsg, wParam, lParam, handled); break;
    case WM_CHAR: r = OnChar(uMsg, wParam, lParam, handled); break;
    case WM_KEYDOWN: r = OnKeyDown(uMsg, wParam, lParam, handled); break;
    case WM_KEYUP: r = OnKeyUp(uMsg, wParam, lParam, handled); break;
    case WM_LBUTTONDOWN: r = OnLButtonDown(uMsg, wParam, lParam, handled); break;
    case WM_LBUTTONUP: r = OnLButtonUp(uMsg, wParam, lParam, handled); break;
    case WM_MOUSEMOVE: r = OnMouseMove(uMsg, wParam, lParam, handled); break;
    case WM_MOUSEWHEEL: r = OnMouseWheel(uMsg, wParam, lParam, handled); break;
    case WM_SETFOCUS: r = OnSetFocus(uMsg, wParam, lParam, handled); break;
    case WM_KILLFOCUS: r = OnKillFocus(uMsg, wParam, lParam, handled); break;
    case WM_SYSCOMMAND: r = OnSysCommand(uMsg, wParam, lParam, handled); break;
    default: handled = FALSE; break;
  }
  if (handled) return r;
  return Window::HandleMessage(uMsg, wParam, lParam);
}

// Such windows must be created with new, and pointers to them are dead once the final message has
// run.
void WindowImplBase::OnFinalMessage(HWND) { delete this; }

LRESULT WindowImplBase::OnCreate(UINT, WPARAM, LPARAM, BOOL& bHandled) {
  bHandled = TRUE;
  SetClassStyle(GetClassStyle());
  std::wstring folder = GetSkinFolder();
  std::wstring path = folder.empty() ? GetSkinFile() : folder + L"/" + GetSkinFile();
  Box* root = WindowBuilder::Create(
      path, [this](const std::wstring& cls) { return CreateControl(cls); }, &resources_, this);
  if (!root) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[kit] %s: skin %s could not be built",
                   WideToUtf8(GetWindowClassName()).c_str(), WideToUtf8(path).c_str());
    // An empty box stands in for the skin, so the window still has a root when InitWindow runs.
    root = new Box();
  }
  if (resources_.has_window_element) {
    shadow_corner_ = resources_.shadow_corner;
    caption_rect_ = resources_.caption;
    min_info_ = resources_.min_info;
    max_info_ = resources_.max_info;
    if (!resources_.title.empty()) SetText(resources_.title);
    // The skin's size counts only if the window was created without one. It excludes the shadow:
    // 400 with a shadow of 10 on each side makes 420.
    if (rc_window_.IsRectEmpty() && (resources_.size.cx > 0 || resources_.size.cy > 0)) {
      rc_window_ = UiRect(rc_window_.left, rc_window_.top,
                          rc_window_.left + resources_.size.cx + shadow_corner_.left + shadow_corner_.right,
                          rc_window_.top + resources_.size.cy + shadow_corner_.top + shadow_corner_.bottom);
    }
  }
  // Follows the shadow and size, because attaching lays the tree out with them. InitWindow comes
  // last, when controls can be found by name.
  AttachDialog(root);
  InitWindow();
  return 0;
}

LRESULT WindowImplBase::OnClose(UINT, WPARAM, LPARAM, BOOL& bHandled) {
  // Passing the message on is what closes the window: the base handler answers WM_CLOSE with
  // DestroyWindow. The plain handlers below hand their messages on in the same way.
  bHandled = FALSE;
  return 0;
}
LRESULT WindowImplBase::OnDestroy(UINT, WPARAM, LPARAM, BOOL& bHandled) {
  bHandled = FALSE;
  return 0;
}
LRESULT WindowImplBase::OnSize(UINT, WPARAM, LPARAM, BOOL& bHandled) {
  bHandled = FALSE;
  return 0;
}
LRESULT WindowImplBase::OnChar(UINT, WPARAM, LPARAM, BOOL& bHandled) {
  bHandled = FALSE;
  return 0;
}
LRESULT WindowImplBase::OnKeyDown(UINT, WPARAM, LPARAM, BOOL& bHandled) {
  bHandled = FALSE;
  return 0;
}
LRESULT WindowImplBase::OnKeyUp(UINT, WPARAM, LPARAM, BOOL& bHandled) {
  bHandled = FALSE;
  return 0;
}
LRESULT WindowImplBase::OnLButtonDown(UINT, WPARAM, LPARAM, BOOL& bHandled) {
  bHandled = FALSE;
  return 0;
}
LRESULT WindowImplBase::OnLButtonUp(UINT, WPARAM, LPARAM, BOOL& bHandled) {
  bHandled = FALSE;
  return 0;
}
LRESULT WindowImplBase::OnMouseMove(UINT, WPARAM, LPARAM, BOOL& bHandled) {
  bHandled = FALSE;
  return 0;
}
LRESULT WindowImplBase::OnMouseWheel(UINT, WPARAM, LPARAM, BOOL& bHandled) {
  bHandled = FALSE;
  return 0;
}
LRESULT WindowImplBase::OnSetFocus(UINT, WPARAM, LPARAM, BOOL& bHandled) {
  bHandled = FALSE;
  return 0;
}
LRESULT WindowImplBase::OnKillFocus(UINT, WPARAM, LPARAM, BOOL& bHandled) {
  bHandled = FALSE;
  return 0;
}
LRESULT WindowImplBase::OnSysCommand(UINT, WPARAM wParam, LPARAM, BOOL& bHandled) {
  // The system uses the low four bits of this wParam itself, so they are masked off: 0xF032 still
  // counts as SC_MAXIMIZE, 0xF030. Unknown commands go on to the base.
  switch (wParam & 0xFFF0) {
    case SC_MAXIMIZE: Maximize(); break;
    case SC_MINIMIZE: Minimize(); break;
    case SC_RESTORE: Restore(); break;
    case SC_CLOSE: Close(); break;
    default: bHandled = FALSE; break;
  }
  return 0;
}

}  // namespace ui
