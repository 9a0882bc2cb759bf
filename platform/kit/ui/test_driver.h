// A driver for tests of windows without a display. It runs the test body as
// the UI thread (thread 0) on the calling thread, with a loop whose clock
// moves only when the test says so, and lets the test click, type, press
// keys, pick list and menu items, answer file dialogs and read the result.
//
//   ui::TestDriver driver;
//   driver.Startup(root);
//   driver.Run([&] {
//     auto* form = new LoginForm();
//     form->Create(nullptr, L"LoginForm", WS_CAPTION, 0);
//     driver.Click(driver.Find(form, "btn_login"));
//     driver.AdvanceTime(2000);
//   });
//
// Every input helper delivers Windows-style messages to the window (so the
// window procedure sees them first) and then runs the posted closures.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kit/ui/ui.h"

namespace ui {

class ManualMessageLoop;

class TestDriver {
 public:
  TestDriver();
  ~TestDriver();
  TestDriver(const TestDriver&) = delete;
  TestDriver& operator=(const TestDriver&) = delete;

  // Starts the kit on a resource root at a DPI scale.
  bool Startup(const std::wstring& resourceRoot, CreateControlCallback factory = nullptr, int scale = 100);
  // Runs body as thread 0. Windows still open afterwards are destroyed.
  void Run(const std::function<void()>& body);

  // Runs posted closures and due delayed ones until none is left.
  void RunPending();
  // Moves the clock of thread 0 on by ms, running what becomes due in the
  // order of its time.
  void AdvanceTime(int64_t ms);
  int64_t NowMs() const;
  // The headless host the driver installs for its lifetime (work area,
  // cursor position, refusing to make native windows).
  HeadlessHost& Host() { return host_; }

  // Creates a window of class T (args go to its constructor) the way the
  // program opens its forms: no parent, title = class name, caption, system
  // menu, sizing frame and minimise box; centred and shown with the focus.
  // Null (and a test failure) when it cannot be created.
  template <typename T, typename... Args>
  T* Open(Args&&... args) {
    T* wnd = new T(std::forward<Args>(args)...);
    std::wstring cls = wnd->GetWindowClassName();
    if (!wnd->Create(nullptr, cls.c_str(), WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX, 0, false)) {
      ADD_FAILURE_AT(__FILE__, __LINE__) << "window " << WideToUtf8(cls) << " could not be created";
      delete wnd;
      return nullptr;
    }
    wnd->CenterWindow();
    wnd->ShowWindow(true, true);
    RunPending();
    return wnd;
  }

  // The named control of a window; a missing one fails the test with the
  // window's title and the name, and returns null.
  Control* Find(Window* window, const std::string& name);
  template <typename T>
  T* FindAs(Window* window, const std::string& name) {
    return dynamic_cast<T*>(Find(window, name));
  }

  // Mouse input at a control's centre (client coordinates of its window).
  void Click(Control* control);
  void RightClick(Control* control);
  // Two clicks; the second press arrives as WM_LBUTTONDBLCLK only when the
  // window's class style has CS_DBLCLKS, as the platform does it.
  void DoubleClick(Control* control);
  void MouseDown(Window* window, UiPoint pt);
  void MouseMove(Window* window, UiPoint pt);
  void MouseUp(Window* window, UiPoint pt);
  // A mouse event of the whole screen at a screen point, as a host on a
  // display delivers it: the cursor moves there, the low-level mouse hooks
  // see it first (with the button's key state already following it), then
  // the window that holds the capture, else the topmost visible enabled
  // window under the point, gets it in its client coordinates; a point
  // outside every window reaches the hooks only. msg: WM_MOUSEMOVE or a
  // button's down or up message.
  void ScreenMouse(UINT msg, UiPoint screenPt);
  static UiPoint CenterOf(Control* control);
  // Focuses an edit (by a click) and types each character as WM_CHAR.
  void Type(Control* edit, const std::wstring& text);
  void Type(Control* edit, const std::string& utf8) { Type(edit, Utf8ToWide(utf8)); }
  // WM_KEYDOWN, WM_CHAR (when ch is not 0), WM_KEYUP.
  void PressKey(Window* window, int vk, wchar_t ch = 0);
  // A key held (Ctrl for Ctrl+V) or let go: WM_KEYDOWN or WM_KEYUP alone.
  void KeyDown(Window* window, int vk);
  void KeyUp(Window* window, int vk);
  // Selects an item of a list box, tree view or combo as a user would.
  bool SelectItem(Control* listOrCombo, int index);
  // Clicks the named entry of the newest open menu.
  bool ChooseMenuItem(const std::string& name);
  // Answers the oldest open file dialog.
  bool AnswerFileDialog(bool ok, const std::vector<std::wstring>& paths = {});

  std::string Text(Control* control) const { return control ? control->GetUTF8Text() : std::string(); }
  bool Visible(Control* control) const { return control && control->IsVisibleInTree(); }
  std::string Dump(Window* window) const { return window ? DumpTree(window->GetRoot()) : std::string(); }
  // Every window whose native window exists, in creation order.
  static std::vector<Window*> OpenWindows();
  // Open windows of a window class name (for WindowImplBase windows) or title.
  static std::vector<Window*> FindWindows(const std::wstring& classOrTitle);

 private:
  ManualMessageLoop* loop_ = nullptr;
  HeadlessHost host_;
  IWindowHost* previous_host_ = nullptr;
};

}  // namespace ui
