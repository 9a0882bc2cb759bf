/*
 * Implements Win32-style free functions on top of the kit's Window class and its host. A handle is
 * resolved through the window table first, and an unknown one gives false, null, 0 or a neutral
 * fallback before anything is delegated. The code also keeps process-wide state: pressed keys and
 * the quit request sit behind mutexes, while the input-method set and the mouse hooks have no lock
 * and belong to the UI thread. Hosts feed mouse events in through RunMouseHooks, which updates the
 * key state before it starts the hook chain at its newest entry.
 */
#include "platform/kit/ui/win_api.h"

#include <algorithm>
#include <mutex>
#include <vector>
#include <set>

#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/ui/window.h"

namespace ui {

namespace {
RECT ToRect(const UiRect& rc) { return RECT{rc.left, rc.top, rc.right, rc.bottom}; }

// Allocated once and never deleted, so the mutex stays usable while other statics are being
// destroyed at program end.
std::mutex& KeyMutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::set<int>& KeysDown() {
  static auto* keys = new std::set<int>();
  return *keys;
}
}  // namespace

bool ShowWindow(HWND hwnd, int nCmdShow) {
  Window* w = Window::FromHWND(hwnd);
  if (!w) return false;
  switch (nCmdShow) {
    case SW_HIDE: w->ShowWindow(false, false); break;
    case SW_SHOWNOACTIVATE:
    case SW_SHOWNA: w->ShowWindow(true, false); break;
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED: w->Minimize(); break;
    // Showing first also ends a minimised state. Maximize then returns early if the window was
    // maximised before, and the show still counts.
    case SW_MAXIMIZE: w->ShowWindow(true, true); w->Maximize(); break;
    case SW_RESTORE:
    // Restore has to come first. ShowWindow clears the minimised flag itself, so in the other
    // order Restore would find a window that was minimised while maximised to be merely maximised,
    // and shrink it.
    case SW_SHOWNORMAL: w->Restore(); w->ShowWindow(true, true); break;
    default: w->ShowWindow(true, true); break;
  }
  return true;
}

bool SetWindowPos(HWND hwnd, HWND hWndInsertAfter, int x, int y, int cx, int cy, UINT uFlags) {
  Window* w = Window::FromHWND(hwnd);
  if (!w) return false;
  // UiRect holds edges, not a size: x = 10 with cx = 200 gives left 10 and right 210. The
  // rectangle already includes the shadow, and no DPI scaling is applied.
  w->SetPos(UiRect(x, y, x + cx, y + cy), false, uFlags, hWndInsertAfter, true);
  return true;
}

bool GetWindowRect(HWND hwnd, RECT* rect) {
  Window* w = Window::FromHWND(hwnd);
  if (!w || !rect) return false;
  *rect = ToRect(w->GetWindowRect());
  return true;
}

bool GetClientRect(HWND hwnd, RECT* rect) {
  Window* w = Window::FromHWND(hwnd);
  if (!w || !rect) return false;
  *rect = ToRect(w->GetClientRect());
  return true;
}

bool ClientToScreen(HWND hwnd, POINT* pt) {
  Window* w = Window::FromHWND(hwnd);
  if (!w || !pt) return false;
  UiPoint p{pt->x, pt->y};
  w->ClientToScreen(p);
  *pt = POINT{p.x, p.y};
  return true;
}

bool ScreenToClient(HWND hwnd, POINT* pt) {
  Window* w = Window::FromHWND(hwnd);
  if (!w || !pt) return false;
  UiPoint p{pt->x, pt->y};
  w->ScreenToClient(p);
  *pt = POINT{p.x, p.y};
  return true;
}

bool IsZoomed(HWND hwnd) {
  Window* w = Window::FromHWND(hwnd);
  return w && w->IsMaximized();
}
bool IsIconic(HWND hwnd) {
  Window* w = Window::FromHWND(hwnd);
  return w && w->IsMinimized();
}
bool IsWindowVisible(HWND hwnd) {
  Window* w = Window::FromHWND(hwnd);
  return w && w->IsWindowVisible();
}
bool IsWindowEnabled(HWND hwnd) {
  Window* w = Window::FromHWND(hwnd);
  return w && w->IsWindowEnabled();
}
bool EnableWindow(HWND hwnd, bool enable) {
  Window* w = Window::FromHWND(hwnd);
  if (!w) return false;
  w->EnableWindow(enable);
  return true;
}
bool SetForegroundWindow(HWND hwnd) {
  Window* w = Window::FromHWND(hwnd);
  if (!w) return false;
  w->ActiveWindow();
  return true;
}
HWND GetForegroundWindow() { return GetActiveWindowHandle(); }
HWND GetParent(HWND hwnd) {
  Window* w = Window::FromHWND(hwnd);
  return w ? w->GetParentHWND() : nullptr;
}
bool DestroyWindow(HWND hwnd) {
  Window* w = Window::FromHWND(hwnd);
  if (!w) return false;
  w->DestroyWindow();
  return true;
}
bool SetWindowText(HWND hwnd, const std::wstring& text) {
  Window* w = Window::FromHWND(hwnd);
  if (!w) return false;
  w->SetText(text);
  return true;
}
bool GetClassName(HWND hwnd, std::wstring* name) {
  Window* w = Window::FromHWND(hwnd);
  if (!w || !name) return false;
  auto* impl = dynamic_cast<WindowImplBase*>(w);
  *name = impl ? impl->GetWindowClassName() : std::wstring();
  return true;
}
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Window* w = Window::FromHWND(hwnd);
  return w ? w->SendMessage(msg, wParam, lParam) : 0;
}
bool PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // The handle is looked up on thread 0, so any thread may post.
  return nbase::ThreadManager::PostTask(0, [hwnd, msg, wParam, lParam]() {
    // The closure keeps the handle rather than the Window pointer, so a window that went away
    // before the task runs is simply not found and the message is dropped.
    if (Window* w = Window::FromHWND(hwnd)) w->SendMessage(msg, wParam, lParam);
  });
}
RECT GetWorkArea(HWND hwnd) {
  Window* w = Window::FromHWND(hwnd);
  UiRect near = w ? w->GetWindowRect() : UiRect();
  return ToRect(GetWindowHost()->GetWorkArea(near));
}
bool GetCursorPos(POINT* pt) {
  if (!pt) return false;
  UiPoint p = GetWindowHost()->GetCursorPos();
  *pt = POINT{p.x, p.y};
  return true;
}
void SetCursor(int cursor) {
  Window* target = nullptr;
  UiPoint pt = GetWindowHost()->GetCursorPos();
  for (Window* w : Window::GetWindowsInZOrder()) {
    // The list runs from top to bottom, so the first visible window under the mouse becomes the
    // target. The walk still goes on, because a capturing window further down takes precedence.
    if (w->IsCaptured()) {
      target = w;
      break;
    }
    if (!target && w->IsWindowVisible() && w->GetWindowRect().IsPointIn(pt)) target = w;
  }
  if (target) GetWindowHost()->SetCursor(target, cursor);
}
namespace {
// Windows whose input method is detached.
std::set<HWND>& ImeDetached() {
  static auto* windows = new std::set<HWND>();
  return *windows;
}
}  // namespace

HIMC ImmGetContext(HWND hwnd) {
  if (!IsWindow(hwnd) || ImeDetached().count(hwnd)) return nullptr;
  // The window's own context is named by its handle.
  return reinterpret_cast<HIMC>(hwnd);
}

HIMC ImmAssociateContext(HWND hwnd, HIMC himc) {
  Window* w = Window::FromHWND(hwnd);
  if (!w) return nullptr;
  // Read before the set changes, since ImmGetContext answers from that set. Afterwards only null
  // or non-null matters; the value of himc is not stored.
  HIMC previous = ImmGetContext(hwnd);
  if (himc) ImeDetached().erase(hwnd);
  else ImeDetached().insert(hwnd);
  GetWindowHost()->EnableInputMethod(w, himc != nullptr);
  return previous;
}

int16_t GetKeyState(int vk) {
  std::lock_guard<std::mutex> lock(KeyMutex());
  // As a signed 16-bit number 0x8000 is -32768, so callers may test the sign or the bit. No toggle
  // state is reported in the low bit.
  return KeysDown().count(vk) ? static_cast<int16_t>(0x8000) : 0;
}
void SetKeyDown(int vk, bool down) {
  std::lock_guard<std::mutex> lock(KeyMutex());
  if (down) KeysDown().insert(vk);
  else KeysDown().erase(vk);
}

namespace {
// The installed hooks, oldest first; each handle is its own record.
struct MouseHook {
  HOOKPROC proc;
};
// Records are held by pointer because their address is the handle: it must not change when the
// vector grows.
std::vector<MouseHook*>& MouseHooks() {
  static auto* hooks = new std::vector<MouseHook*>();
  return *hooks;
}
HHOOK ToHandle(MouseHook* hook) { return reinterpret_cast<HHOOK>(hook); }

// Calls the newest hook older than index `below` (the whole chain for the
// size of the list). A hook removed by a procedure drops out of the walk.
LRESULT CallHooksBelow(size_t below, int nCode, WPARAM wParam, LPARAM lParam) {
  auto& hooks = MouseHooks();
  // Runs one procedure; the chain goes on only if that one calls CallNextHookEx. With three hooks,
  // below = 3 runs hooks[2], whose own call finds index 2 and runs hooks[1]; below = 0 ends the
  // chain with 0.
  if (below == 0 || below > hooks.size()) return 0;
  MouseHook* next = hooks[below - 1];
  return next->proc(nCode, wParam, lParam);
}
}  // namespace

HINSTANCE GetModuleHandle(const wchar_t* moduleName) {
  // Only the address is used, as a non-null handle that stays the same for the whole run.
  static char self;
  return moduleName ? nullptr : reinterpret_cast<HINSTANCE>(&self);
}

HHOOK SetWindowsHookEx(int idHook, HOOKPROC proc, HINSTANCE module, DWORD threadId) {
  (void)module;
  if (idHook != WH_MOUSE_LL || !proc || threadId != 0) return nullptr;
  auto& hooks = MouseHooks();
  // The first hook switches the host's delivery on before a record exists, so a refusal leaves
  // nothing to undo. UnhookWindowsHookEx switches it off with the last hook.
  if (hooks.empty() && !GetWindowHost()->SetMouseHooksActive(true)) return nullptr;
  auto* hook = new MouseHook{proc};
  hooks.push_back(hook);
  return ToHandle(hook);
}

bool UnhookWindowsHookEx(HHOOK handle) {
  auto& hooks = MouseHooks();
  auto it = std::find(hooks.begin(), hooks.end(), reinterpret_cast<MouseHook*>(handle));
  if (!handle || it == hooks.end()) return false;
  delete *it;
  hooks.erase(it);
  if (hooks.empty()) GetWindowHost()->SetMouseHooksActive(false);
  return true;
}

LRESULT CallNextHookEx(HHOOK handle, int nCode, WPARAM wParam, LPARAM lParam) {
  auto& hooks = MouseHooks();
  auto it = std::find(hooks.begin(), hooks.end(), reinterpret_cast<MouseHook*>(handle));
  if (it == hooks.end()) return 0;
  return CallHooksBelow(static_cast<size_t>(it - hooks.begin()), nCode, wParam, lParam);
}

bool HasMouseHooks() { return !MouseHooks().empty(); }

bool RunMouseHooks(UINT msg, POINT screenPt) {
  // Done before the check for hooks, so GetKeyState follows the buttons even when none is
  // installed.
  switch (msg) {
    case WM_LBUTTONDOWN: SetKeyDown(VK_LBUTTON, true); break;
    case WM_LBUTTONUP: SetKeyDown(VK_LBUTTON, false); break;
    case WM_RBUTTONDOWN: SetKeyDown(VK_RBUTTON, true); break;
    case WM_RBUTTONUP: SetKeyDown(VK_RBUTTON, false); break;
    case WM_MBUTTONDOWN: SetKeyDown(VK_MBUTTON, true); break;
    case WM_MBUTTONUP: SetKeyDown(VK_MBUTTON, false); break;
    default: break;
  }
  if (MouseHooks().empty()) return false;
  // Lives in this stack frame, so a procedure must not keep the pointer. Fields other than the
  // point stay zero.
  MSLLHOOKSTRUCT event{};
  event.pt = screenPt;
  return CallHooksBelow(MouseHooks().size(), HC_ACTION, static_cast<WPARAM>(msg),
                        reinterpret_cast<LPARAM>(&event)) != 0;
}

namespace {
std::mutex& QuitMutex() {
  static auto* m = new std::mutex();
  return *m;
}
bool g_quit_posted = false;
int g_quit_code = 0;
}  // namespace

void PostQuitMessage(int exitCode) {
  {
    std::lock_guard<std::mutex> lock(QuitMutex());
    if (!g_quit_posted) g_quit_code = exitCode;
    g_quit_posted = true;
  }
  nbase::ThreadManager::PostTask(0, [] {
    // The current loop is looked up inside the task, which makes it the loop of thread 0 and not
    // that of the calling thread.
    if (auto* loop = nbase::MessageLoop::current()) loop->Quit();
  });
}

bool IsQuitPosted() {
  std::lock_guard<std::mutex> lock(QuitMutex());
  return g_quit_posted;
}

int GetQuitExitCode() {
  std::lock_guard<std::mutex> lock(QuitMutex());
  return g_quit_code;
}

void ResetQuitForTesting() {
  std::lock_guard<std::mutex> lock(QuitMutex());
  g_quit_posted = false;
  g_quit_code = 0;
}

}  // namespace ui
