#include "platform/kit/nim_comp/windows_manager.h"

#include <algorithm>

#include "platform/kit/nbase/framework_thread.h"
#include "sdk/base/base.h"

namespace nim_comp {

// ---------------------------------------------------------------- WindowsManager

WindowsManager* WindowsManager::GetInstance() {
  static WindowsManager* instance = new WindowsManager();
  return instance;
}

std::vector<WindowsManager::Entry> WindowsManager::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

bool WindowsManager::RegisterWindow(const std::wstring& wndClassName, const std::wstring& wndId, WindowEx* wnd) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stop_register_ || !wnd) return false;
  for (const Entry& e : entries_) {
    if (e.cls == wndClassName && e.id == wndId) return false;
  }
  entries_.push_back(Entry{wndClassName, wndId, wnd});
  return true;
}

void WindowsManager::UnRegisterWindow(const std::wstring& wndClassName, const std::wstring& wndId, WindowEx* wnd) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return e.cls == wndClassName && e.id == wndId && e.wnd == wnd; }),
                 entries_.end());
}

WindowEx* WindowsManager::GetWindow(const std::wstring& wndClassName, const std::wstring& wndId) const {
  for (const Entry& e : Snapshot()) {
    if (e.cls == wndClassName && e.id == wndId && ui::IsWindow(e.wnd->GetHWND())) return e.wnd;
  }
  return nullptr;
}

WindowsManager::WindowList WindowsManager::GetWindowsByClassName(const std::wstring& wndClassName) const {
  WindowList list;
  for (const Entry& e : Snapshot()) {
    if (e.cls == wndClassName && ui::IsWindow(e.wnd->GetHWND())) list.push_back(e.wnd);
  }
  return list;
}

WindowsManager::WindowList WindowsManager::GetAllWindows() const {
  WindowList list;
  for (const Entry& e : Snapshot()) {
    if (ui::IsWindow(e.wnd->GetHWND())) list.push_back(e.wnd);
  }
  return list;
}

int WindowsManager::GetWindowCount() const { return static_cast<int>(GetAllWindows().size()); }

int WindowsManager::GetWindowCount(const std::wstring& wndClassName) const {
  return static_cast<int>(GetWindowsByClassName(wndClassName).size());
}

void WindowsManager::DestroyAllWindows() {
  // Each destroy leaves the registry; take them one at a time from a copy.
  WindowList list = GetAllWindows();
  for (WindowEx* w : list) {
    bool still = false;
    for (const Entry& e : Snapshot()) still = still || e.wnd == w;
    if (still) w->DestroyWindow();
  }
}

// ---------------------------------------------------------------- WindowEx

WindowEx::WindowEx() = default;

WindowEx::~WindowEx() {
  if (registered_) WindowsManager::GetInstance()->UnRegisterWindow(reg_class_, reg_id_, this);
}

LRESULT WindowEx::OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) {
  // Child windows go with their parent and stay out of the registry.
  if (IsChild()) return ui::WindowImplBase::OnCreate(uMsg, wParam, lParam, bHandled);
  reg_class_ = GetWindowClassName();
  reg_id_ = GetWindowId();
  registered_ = WindowsManager::GetInstance()->RegisterWindow(reg_class_, reg_id_, this);
  if (!registered_) {
    base::LogWrite(base::LOG_LEVEL_WARN, "[kit] window %s/%s not entered in the registry",
                   ui::WideToUtf8(reg_class_).c_str(), ui::WideToUtf8(reg_id_).c_str());
  }
  return ui::WindowImplBase::OnCreate(uMsg, wParam, lParam, bHandled);
}

LRESULT WindowEx::OnDestroy(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) {
  if (registered_) {
    WindowsManager::GetInstance()->UnRegisterWindow(reg_class_, reg_id_, this);
    registered_ = false;
  }
  return ui::WindowImplBase::OnDestroy(uMsg, wParam, lParam, bHandled);
}

// ---------------------------------------------------------------- Toast

namespace {
std::vector<Toast*>& OpenToasts() {
  static auto* list = new std::vector<Toast*>();
  return *list;
}
}  // namespace

Toast* Toast::ShowToast(const std::wstring& content, int duration, HWND parent) {
  auto* toast = new Toast();
  toast->content_ = content;
  if (!toast->Create(parent, L"Toast", WS_POPUP, WS_EX_TOOLWINDOW | WS_EX_TOPMOST, true)) {
    delete toast;
    return nullptr;
  }
  auto* root = new ui::VBox();
  root->SetPadding(ui::UiRect(20, 12, 20, 12));
  // A dark plate with light text: it reads over white pages and pictures
  // alike, and the whole window is painted, so nothing of it looks like a
  // blank patch of the window below.
  root->SetBkColor(L"#E6303540");
  auto* label = new ui::Label();
  label->SetName(L"content");
  label->SetText(content);
  label->SetTextColor(L"#FFFFFFFF");
  label->SetFixedWidth(ui::DUI_LENGTH_AUTO, false);
  label->SetFixedHeight(ui::DUI_LENGTH_AUTO, false);
  label->SetHorAlignType(ui::kHorAlignCenter);
  root->Add(label);
  root->SetFixedWidth(ui::DUI_LENGTH_AUTO, false);
  root->SetFixedHeight(ui::DUI_LENGTH_AUTO, false);
  ui::UiSize size = root->EstimateSize(ui::UiSize{100000, 100000});
  toast->AttachDialog(root);
  toast->Resize(size.cx, size.cy, true, false);
  toast->CenterWindow();
  toast->ShowWindow(true, false);
  OpenToasts().push_back(toast);
  if (duration > 0) {
    nbase::ThreadManager::PostDelayedTask(0, toast->ToWeakCallback([toast]() { toast->Close(); }), duration);
  }
  return toast;
}

std::vector<Toast*> Toast::GetOpenToasts() { return OpenToasts(); }

Toast::~Toast() {
  auto& list = OpenToasts();
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

void Toast::OnFinalMessage(HWND) { delete this; }

// ---------------------------------------------------------------- pop-up chain

namespace {
struct ChainState {
  std::vector<ui::Window*> popups;
  HWND return_to = nullptr;  // active when the first pop-up opened
  ui::HHOOK hook = nullptr;
};
ChainState& Chain() {
  static auto* state = new ChainState();
  return *state;
}

bool IsButtonDown(WPARAM msg) { return msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN || msg == WM_MBUTTONDOWN; }

// A press outside every pop-up of the chain closes them all; the press goes
// on to what lies under it.
LRESULT ChainMouseHook(int code, WPARAM wParam, LPARAM lParam) {
  ui::HHOOK self = Chain().hook;
  if (code == ui::HC_ACTION && IsButtonDown(wParam) && lParam) {
    const auto* event = reinterpret_cast<const ui::MSLLHOOKSTRUCT*>(lParam);
    const ui::UiPoint pt{event->pt.x, event->pt.y};
    bool inside = false;
    for (ui::Window* w : Chain().popups) {
      if (ui::IsWindow(w->GetHWND()) && w->IsWindowVisible() && w->GetWindowRect().IsPointIn(pt)) inside = true;
    }
    if (!inside) PopupChain::CloseAll();
  }
  return ui::CallNextHookEx(self, code, wParam, lParam);
}
}  // namespace

void PopupChain::Add(ui::Window* popup) {
  ChainState& chain = Chain();
  if (!popup || std::find(chain.popups.begin(), chain.popups.end(), popup) != chain.popups.end()) return;
  if (chain.popups.empty()) {
    HWND active = ui::GetActiveWindowHandle();
    chain.return_to = active;
    // Without a hook (a host that cannot see the desktop's mouse) a press
    // outside still closes the pop-ups wherever the activation moves.
    chain.hook = ui::SetWindowsHookEx(ui::WH_MOUSE_LL, &ChainMouseHook, ui::GetModuleHandle(nullptr), 0);
  }
  chain.popups.push_back(popup);
}

void PopupChain::Remove(ui::Window* popup) {
  ChainState& chain = Chain();
  auto it = std::find(chain.popups.begin(), chain.popups.end(), popup);
  if (it == chain.popups.end()) return;
  chain.popups.erase(it);
  if (!chain.popups.empty()) return;
  if (chain.hook) ui::UnhookWindowsHookEx(chain.hook);
  chain.hook = nullptr;
  HWND back = chain.return_to;
  chain.return_to = nullptr;
  // The keyboard goes back to the window the pop-ups came over, unless
  // another window has taken the activation meanwhile (a form the choice
  // opened, a window the user clicked).
  HWND active = ui::GetActiveWindowHandle();
  if (active && active != popup->GetHWND()) return;
  ui::Window* window = back && back != popup->GetHWND() ? ui::Window::FromHWND(back) : nullptr;
  if (window && ui::IsWindow(back) && window->IsWindowVisible() && window->IsWindowEnabled() &&
      !window->IsMinimized()) {
    window->ActiveWindow();
  }
}

bool PopupChain::Contains(HWND hwnd) {
  if (!hwnd) return false;
  for (ui::Window* w : Chain().popups) {
    if (w->GetHWND() == hwnd) return true;
  }
  return false;
}

std::vector<ui::Window*> PopupChain::Open() { return Chain().popups; }

void PopupChain::CloseAll() {
  std::vector<ui::Window*> popups = Chain().popups;
  for (ui::Window* w : popups) {
    if (!PopupChain::Contains(w->GetHWND()) && w->GetHWND()) continue;  // gone meanwhile
    if (ui::IsWindow(w->GetHWND())) w->Close();
  }
}

// ---------------------------------------------------------------- menus

bool CMenuElementUI::Activate() {
  if (!IsEnabled()) return false;
  auto alive = GetWeakFlag();
  ui::Window* wnd = GetWindow();
  SendEvent(ui::kEventSelect);
  if (alive.expired()) return true;
  SendEvent(ui::kEventClick);
  // The choice ends the whole chain: the menu, the menu it opened from and
  // its sub-menus.
  if (wnd && PopupChain::Contains(wnd->GetHWND())) PopupChain::CloseAll();
  else if (wnd && ui::IsWindow(wnd->GetHWND())) wnd->Close();
  return true;
}

CMenuWnd::CMenuWnd(HWND hParent) : parent_(hParent) {}

ui::Control* CMenuWnd::CreateControl(const std::wstring& pstrClass) {
  if (pstrClass == L"MenuElement") return new CMenuElementUI();
  return nullptr;
}

void CMenuWnd::Init(const std::wstring& xml, const std::wstring& skinType, POINT point, int popupPosType,
                    bool noFocus) {
  (void)skinType;  // only skin files are supported
  (void)popupPosType;
  xml_ = xml;
  no_focus_ = noFocus;
  // A menu that takes the keyboard begins a chain of its own: the menus
  // open before it close. A sub-menu joins the chain of its menu.
  if (!noFocus) PopupChain::CloseAll();
  PopupChain::Add(this);
  // No title of its own: menus of different skins must not look alike to a
  // lookup by title; a skin may name one ("text" on its Window element).
  const DWORD exStyle = WS_EX_TOOLWINDOW | WS_EX_TOPMOST | (noFocus ? WS_EX_NOACTIVATE : 0);
  if (!Create(parent_, L"", WS_POPUP, exStyle, true)) {
    PopupChain::Remove(this);
    return;
  }
  // A menu of a window goes with it: left behind, it would stay on the
  // screen with the keyboard, its choices aimed at a window that is gone.
  // Posted, as every close of the chain is, so that the activation it hands
  // back finds the owner gone.
  if (ui::Window* owner = ui::Window::FromHWND(parent_)) {
    owner_alive_ = owner->GetWeakFlag();
    owner_close_ = owner->AttachWindowClose(ToWeakCallback([this](ui::EventArgs*) {
      owner_close_ = 0;
      if (PopupChain::Contains(GetHWND())) PopupChain::CloseAll();
      else Close();
      return true;
    }));
  }
  FitToContent(point);
  // A menu shown at once would reach the screen empty and unplaced: its
  // maker adds entries, sets the title and places it after Init, and the
  // display may see the window mapped before any of that (a click at once
  // then meets a menu without its rows).
  nbase::ThreadManager::PostTask(0, ToWeakCallback([this]() {
    if (!shown_ && ui::IsWindow(GetHWND())) Show();
  }));
}

void CMenuWnd::FitToContent(POINT point) {
  // The menu's size is what its root needs.
  ui::Box* root = GetRoot();
  ui::UiSize size = root ? root->EstimateSize(ui::UiSize{100000, 100000}) : ui::UiSize();
  if (size.cx < 0) size.cx = 0;
  if (size.cy < 0) size.cy = 0;
  Resize(size.cx, size.cy, false, false);
  ui::UiRect rc = GetWindowRect();
  ui::UiRect work = ui::GetWindowHost()->GetWorkArea(rc);
  int x = point.x;
  int y = point.y;
  if (x + rc.GetWidth() > work.right) x = point.x - rc.GetWidth();
  if (y + rc.GetHeight() > work.bottom) y = point.y - rc.GetHeight();
  MoveWindow(x, y);
}

void CMenuWnd::PlaceBeside(ui::Control* entry) {
  ui::Window* owner = entry ? entry->GetWindow() : nullptr;
  if (!owner) return;
  ui::Box* root = GetRoot();
  ui::UiSize size = root ? root->EstimateSize(ui::UiSize{100000, 100000}) : ui::UiSize();
  Resize(std::max(size.cx, 0), std::max(size.cy, 0), false, false);
  const int w = GetWindowRect().GetWidth();
  const int h = GetWindowRect().GetHeight();
  const ui::UiRect origin = owner->GetWindowRect();
  const ui::UiRect pos = entry->GetPos();
  const ui::UiRect at(origin.left + pos.left, origin.top + pos.top, origin.left + pos.right, origin.top + pos.bottom);
  const ui::UiRect work = ui::GetWindowHost()->GetWorkArea(at);
  constexpr int kGap = 2;
  int x = at.right + kGap;
  bool right = true;
  if (x + w > work.right && at.left - kGap - w >= work.left) {
    x = at.left - kGap - w;
    right = false;
  }
  int y = at.top;
  if (y + h > work.bottom) y = std::max(work.top, work.bottom - h);
  MoveWindow(x, y);
  gap_ = right ? ui::UiRect(at.right, at.top, x, at.bottom) : ui::UiRect(x + w, at.top, at.left, at.bottom);
}

bool CMenuWnd::KeepsPointer(ui::UiPoint pt) const {
  if (GetWindowRect().IsPointIn(pt)) return true;
  return !gap_.IsRectEmpty() && gap_.IsPointIn(pt);
}

LRESULT CMenuWnd::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
  switch (uMsg) {
    case WM_ACTIVATE:
      if (LOWORD(wParam) == WA_INACTIVE) {
        // Lost to another menu of the chain (a sub-menu a desktop activated
        // on a click), the chain stays; lost to anything else, it closes.
        // Decided once the messages of the change have arrived: a desktop
        // tells of the focus leaving before it tells where it went.
        lost_activation_ = true;
        nbase::ThreadManager::PostTask(0, ToWeakCallback([this]() {
          if (!lost_activation_) return;
          HWND now = ui::GetActiveWindowHandle();
          if (now && now != GetHWND() && PopupChain::Contains(now)) return;
          PopupChain::CloseAll();
        }));
      } else {
        lost_activation_ = false;
      }
      break;
    case WM_KEYDOWN:
      if (wParam == VK_ESCAPE) {
        PopupChain::CloseAll();
        return 0;
      }
      break;
    case WM_DESTROY:
      PopupChain::Remove(this);
      if (owner_close_ && !owner_alive_.expired()) {
        if (ui::Window* owner = ui::Window::FromHWND(parent_)) owner->DetachWindowClose(owner_close_);
      }
      owner_close_ = 0;
      break;
    default:
      break;
  }
  return ui::WindowImplBase::HandleMessage(uMsg, wParam, lParam);
}

// ---------------------------------------------------------------- file dialog

namespace {
std::vector<CFileDialogEx::Pending>& PendingDialogs() {
  static auto* list = new std::vector<CFileDialogEx::Pending>();
  return *list;
}

CFileDialogEx::Presenter& DialogPresenter() {
  static auto* presenter = new CFileDialogEx::Presenter();
  return *presenter;
}
}  // namespace

void CFileDialogEx::AyncShowOpenFileDlg(FileDialogCallback callback) {
  AyncShowOpenFileDlg(FileDialogCallback2([callback](BOOL ret, std::vector<std::wstring> paths) {
    if (callback) callback(ret, paths.empty() ? std::wstring() : paths.front());
  }));
}

void CFileDialogEx::SetPresenter(Presenter presenter) { DialogPresenter() = std::move(presenter); }

void CFileDialogEx::AyncShowOpenFileDlg(FileDialogCallback2 callback) {
  Pending p;
  p.filters = filters_;
  p.multi = multi_;
  p.parent = parent_;
  p.callback = std::move(callback);
  if (Presenter presenter = DialogPresenter()) {
    presenter(std::move(p));
    return;
  }
  PendingDialogs().push_back(std::move(p));
}

void CFileDialogEx::CancelAll() { PendingDialogs().clear(); }

int CFileDialogEx::GetPendingCount() { return static_cast<int>(PendingDialogs().size()); }

CFileDialogEx::Pending CFileDialogEx::GetPending(int index) {
  auto& list = PendingDialogs();
  return index >= 0 && index < static_cast<int>(list.size()) ? list[index] : Pending();
}

bool CFileDialogEx::AnswerOldest(bool ok, const std::vector<std::wstring>& paths) {
  auto& list = PendingDialogs();
  if (list.empty()) return false;
  Pending p = std::move(list.front());
  list.erase(list.begin());
  std::vector<std::wstring> chosen = ok ? paths : std::vector<std::wstring>();
  if (!p.multi && chosen.size() > 1) chosen.resize(1);
  BOOL ret = ok && !chosen.empty() ? TRUE : FALSE;
  auto cb = p.callback;
  return nbase::ThreadManager::PostTask(0, [cb, ret, chosen]() {
    if (cb) cb(ret, chosen);
  });
}

}  // namespace nim_comp
