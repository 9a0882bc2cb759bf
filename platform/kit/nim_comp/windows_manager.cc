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

void Toast::ShowToast(const std::wstring& content, int duration, HWND parent) {
  auto* toast = new Toast();
  toast->content_ = content;
  if (!toast->Create(parent, L"Toast", WS_POPUP, WS_EX_TOOLWINDOW | WS_EX_TOPMOST, true)) {
    delete toast;
    return;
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
}

std::vector<Toast*> Toast::GetOpenToasts() { return OpenToasts(); }

Toast::~Toast() {
  auto& list = OpenToasts();
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

void Toast::OnFinalMessage(HWND) { delete this; }

// ---------------------------------------------------------------- menus

bool CMenuElementUI::Activate() {
  if (!IsEnabled()) return false;
  auto alive = GetWeakFlag();
  ui::Window* wnd = GetWindow();
  SendEvent(ui::kEventSelect);
  if (alive.expired()) return true;
  SendEvent(ui::kEventClick);
  if (wnd && ui::IsWindow(wnd->GetHWND())) wnd->Close();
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
  // No title of its own: menus of different skins must not look alike to a
  // lookup by title; a skin may name one ("text" on its Window element).
  if (!Create(parent_, L"", WS_POPUP, WS_EX_TOOLWINDOW | WS_EX_TOPMOST, true)) return;
  FitToContent(point);
  Show();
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

LRESULT CMenuWnd::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg == WM_ACTIVATE && LOWORD(wParam) == WA_INACTIVE) Close();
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
