// The window registry (windows by class name and window id), the window
// base that enters it, and the toast, menu and file dialog of the kit.
// UI thread only, unless a comment says otherwise. The registry's lookups
// may be called from any thread; the windows they return are used on the UI
// thread only.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kit/ui/ui.h"

namespace nim_comp {

class WindowEx;

class WindowsManager {
 public:
  using WindowList = std::vector<WindowEx*>;

  static WindowsManager* GetInstance();

  // Enters a window under (class name, id); false when the pair is taken.
  bool RegisterWindow(const std::wstring& wndClassName, const std::wstring& wndId, WindowEx* wnd);
  void UnRegisterWindow(const std::wstring& wndClassName, const std::wstring& wndId, WindowEx* wnd);
  // The live window of a class and id, or null.
  WindowEx* GetWindow(const std::wstring& wndClassName, const std::wstring& wndId) const;
  WindowList GetWindowsByClassName(const std::wstring& wndClassName) const;
  // Every registered window, in registration order.
  WindowList GetAllWindows() const;
  int GetWindowCount() const;
  int GetWindowCount(const std::wstring& wndClassName) const;
  // Destroys every registered window now.
  void DestroyAllWindows();
  // Refuses new registrations (used while the program shuts down).
  void SetStopRegister(bool stop = true) { stop_register_ = stop; }
  bool IsStopRegister() const { return stop_register_; }

  // The window of class T with this id: an open one is restored when
  // minimised, shown when hidden and brought to the front; otherwise a new
  // T(args...) is created (no parent, title = class name, caption, system
  // menu, sizing frame and minimise box, not layered), centred and shown
  // with the focus.
  template <typename T, typename... Args>
  static T* SingletonShow(const std::wstring& wndId, Args&&... args);

 private:
  struct Entry {
    std::wstring cls;
    std::wstring id;
    WindowEx* wnd;
  };
  std::vector<Entry> Snapshot() const;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  bool stop_register_ = false;
};

// A window that enters the registry when its native window is made and
// leaves it when that is destroyed.
class WindowEx : public ui::WindowImplBase {
 public:
  WindowEx();
  ~WindowEx() override;
  virtual std::wstring GetWindowId() const = 0;
  LRESULT OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;
  LRESULT OnDestroy(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;

 private:
  bool registered_ = false;
  std::wstring reg_class_;
  std::wstring reg_id_;
};

// A window with a drop shadow around its root (the skin's shadowcorner).
class ShadowWndBase : public ui::WindowImplBase {};

template <typename T, typename... Args>
T* WindowsManager::SingletonShow(const std::wstring& wndId, Args&&... args) {
  WindowsManager* mgr = GetInstance();
  for (const Entry& e : mgr->Snapshot()) {
    if (e.id != wndId) continue;
    T* found = dynamic_cast<T*>(e.wnd);
    if (!found || !ui::IsWindow(found->GetHWND())) continue;
    if (found->IsMinimized()) found->Restore();
    else if (!found->IsWindowVisible()) found->ShowWindow(true, true);
    found->ActiveWindow();
    return found;
  }
  T* wnd = new T(std::forward<Args>(args)...);
  std::wstring cls = wnd->GetWindowClassName();
  if (!wnd->Create(nullptr, cls.c_str(), WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX, 0, false)) {
    delete wnd;
    return nullptr;
  }
  wnd->CenterWindow();
  wnd->ShowWindow(true, true);
  return wnd;
}

// A short message over a window that closes itself after a time.
class Toast : public ui::Window {
 public:
  // Shows text for duration ms over the parent (or the screen). The toast
  // shown, owned by itself and gone once it has closed (its weak flag
  // tells); null when it could not be made.
  static Toast* ShowToast(const std::wstring& content, int duration, HWND parent = nullptr);
  std::wstring GetContent() const { return content_; }
  // Every toast open now (tests look at them).
  static std::vector<Toast*> GetOpenToasts();

  ~Toast() override;
  void OnFinalMessage(HWND hWnd) override;

 private:
  Toast() = default;
  std::wstring content_;
};

// Pop-up windows that make one chain on the screen: a menu with its
// sub-menus, or a menu box. While any of them is open
//  * a mouse press anywhere outside all of them closes them all; it is seen
//    through a low-level mouse hook, so it works whether or not a desktop
//    moves the keyboard on clicks, and the press then goes on to whatever
//    lies under it;
//  * once the last of them has closed, the window that was active when the
//    first one opened gets the activation back, unless another window took
//    it meanwhile: a pop-up keeps the keyboard from its window no longer
//    than it is open.
// Menus (CMenuWnd) enter and leave the chain by themselves. UI thread only.
class PopupChain {
 public:
  // Enters a pop-up before it is shown; the first one notes the active
  // window.
  static void Add(ui::Window* popup);
  // Takes a pop-up out as it is destroyed.
  static void Remove(ui::Window* popup);
  static bool Contains(HWND hwnd);
  // Every pop-up of the chain, the oldest first.
  static std::vector<ui::Window*> Open();
  // Closes every pop-up of the chain (posted, as Window::Close does).
  static void CloseAll();
};

// A menu entry: a row that selects when clicked and then closes its menu
// together with every other menu of the chain (the menu it belongs to and
// its sub-menus).
class CMenuElementUI : public ui::ListContainerElement {
 public:
  std::wstring GetType() const override { return L"MenuElement"; }
  // An entry shows its own "text" like a button does, so a skin need not
  // put a label inside every entry.
  bool IsTextControl() const override { return true; }
  bool Activate() override;
};

// A popup menu window built from a skin ("xml" skins only) at a screen point.
// Every menu is part of the pop-up chain above: a click outside the menus,
// Escape, the choice of an entry, or the activation moving to a window that
// is no menu closes all of them. A menu made with an owner window (hParent)
// closes with that window too, together with its chain.
class CMenuWnd : public ui::WindowImplBase {
 public:
  // Placement flags of Init: the point is the menu's corner given by them;
  // the menu flips to the other side when it would leave the work area.
  enum PopupPosType {
    RIGHT_BOTTOM = 56,
  };
  explicit CMenuWnd(HWND hParent = nullptr);
  // Builds the menu from a skin path at point (screen) and shows it when the
  // turn of the UI thread that made it ends, unless Show() comes first: the
  // entries, title and place its maker gives it in that turn are there from
  // the moment it is on the screen. A menu made with noFocus (a sub-menu)
  // never takes the keyboard: the menu it belongs to keeps it, also when
  // the sub-menu is clicked. Any other menu begins a new chain: the menus
  // open before it close.
  void Init(const std::wstring& xml, const std::wstring& skinType, POINT point, int popupPosType = RIGHT_BOTTOM,
            bool noFocus = false);
  void Show() {
    shown_ = true;
    ShowWindow(true, !no_focus_);
  }
  // Sizes the menu to what its root needs now (after entries were shown,
  // hidden or added) and places it at point as Init does.
  void FitToContent(POINT point);
  // Sizes the menu to its content and places it as a sub-menu of the entry
  // (a control of another menu): its top-left corner 2 pixels right of the
  // entry and level with its top; where that would leave the work area, on
  // the entry's left side instead, and moved up so that its bottom stays on
  // the work area.
  void PlaceBeside(ui::Control* entry);
  // Is the point (screen) on this menu, or in the gap between it and the
  // entry it was placed beside? A pointer crossing from the entry to the
  // sub-menu passes the gap; the entry's leave handler asks this before it
  // closes the sub-menu.
  bool KeepsPointer(ui::UiPoint pt) const;
  std::wstring GetWindowClassName() const override { return L"MenuWnd"; }
  std::wstring GetSkinFolder() override { return L""; }
  std::wstring GetSkinFile() override { return xml_; }
  ui::Control* CreateControl(const std::wstring& pstrClass) override;
  LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;

 private:
  HWND parent_;
  // The owner's close handler that takes the menu down with it.
  std::weak_ptr<nbase::WeakFlag> owner_alive_;
  uint64_t owner_close_ = 0;
  std::wstring xml_;
  bool no_focus_ = false;
  bool shown_ = false;
  bool lost_activation_ = false;
  ui::UiRect gap_;  // between the entry and the menu placed beside it
};

// The kit's open-file dialog. Headless, a dialog waits until a test (or a
// host) answers it; the callback then runs on the UI thread.
class CFileDialogEx {
 public:
  using FileDialogCallback = std::function<void(BOOL ret, std::wstring path)>;
  using FileDialogCallback2 = std::function<void(BOOL ret, std::vector<std::wstring> paths)>;
  CFileDialogEx() = default;
  void SetFilter(const std::map<std::wstring, std::wstring>& filters) { filters_ = filters; }
  void SetMultiSel(bool multi = true) { multi_ = multi; }
  void SetParentWnd(HWND parent) { parent_ = parent; }
  void SetFileName(const std::wstring& name) { file_name_ = name; }
  // Opens the dialog; the callback gets (TRUE, the first chosen path) or
  // (FALSE, "") when cancelled. The dialog object may be deleted at once.
  void AyncShowOpenFileDlg(FileDialogCallback callback);
  void AyncShowOpenFileDlg(FileDialogCallback2 callback);

  // Dialogs waiting for an answer, oldest first.
  struct Pending {
    std::map<std::wstring, std::wstring> filters;
    bool multi = false;
    HWND parent = nullptr;
    FileDialogCallback2 callback;
  };
  static int GetPendingCount();
  static Pending GetPending(int index);
  // Answers the oldest open dialog: ok with paths, or cancelled. False when
  // none is open. The callback is posted to thread 0.
  static bool AnswerOldest(bool ok, const std::vector<std::wstring>& paths);
  // Drops every open dialog without calling back (tests end with it).
  static void CancelAll();

  // A host with real dialogs (the GTK host) shows each new dialog itself and
  // answers it through the callback on the UI thread; without one, dialogs
  // wait in the list above. UI thread only.
  using Presenter = std::function<void(Pending dialog)>;
  static void SetPresenter(Presenter presenter);

 private:
  std::map<std::wstring, std::wstring> filters_;
  bool multi_ = false;
  HWND parent_ = nullptr;
  std::wstring file_name_;
};

}  // namespace nim_comp
