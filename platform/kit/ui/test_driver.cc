/*
 * Runs a test body as the UI thread on the calling thread and turns test actions into window
 * messages. Run installs a factory for ManualMessageLoop and keeps a pointer to the loop, through
 * which the input helpers run posted closures and pending layout after sending their messages. The
 * loop's clock stands still until AdvanceTime moves it. Startup comes before Run, and the
 * destructor shuts the kit down and puts the previous window host back. Outside Run there is no
 * loop, so RunPending does nothing and NowMs gives 0.
 */
#include "platform/kit/ui/test_driver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/nbase/message_loop.h"
#include "platform/kit/nim_comp/windows_manager.h"

namespace ui {

// The UI loop of tests: immediate closures in order, delayed ones by a clock
// that only the test moves. Other threads may post to it at any time.
class ManualMessageLoop final : public nbase::MessageLoop {
 public:
  void PostTask(nbase::StdClosure task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once Run has ended, a late post from another thread is dropped, as nothing would run it.
    if (ended_) return;
    tasks_.push_back(std::move(task));
    cv_.notify_all();
  }
  void PostDelayedTask(nbase::StdClosure task, nbase::TimeDelta delay) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return;
    int64_t ms = delay.ToMilliseconds() < 0 ? 0 : delay.ToMilliseconds();
    // The key is the due time and then the posting number, so closures due at the same millisecond
    // run in the order they were posted. A delay of 50 posted at time 100 is due at 150.
    delayed_.emplace(std::make_pair(now_ + ms, seq_++), std::move(task));
    cv_.notify_all();
  }
  void Run() override {
    ScopedCurrent scoped(this);
    while (true) {
      RunUntilIdle();
      std::unique_lock<std::mutex> lock(mutex_);
      if (quit_) break;
      // The condition is tested under the lock, so a closure posted between the drain above and
      // this wait is noticed.
      if (tasks_.empty()) cv_.wait(lock, [this] { return quit_ || !tasks_.empty(); });
      if (quit_ && tasks_.empty()) break;
    }
    // Leftover closures are swapped into these locals and destroyed after the lock is released. A
    // destructor that posts would otherwise lock the same mutex again; with ended_ set, its post
    // is simply dropped.
    std::deque<nbase::StdClosure> tasks;
    std::map<std::pair<int64_t, uint64_t>, nbase::StdClosure> delayed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
      tasks.swap(tasks_);
      delayed.swap(delayed_);
    }
  }
  void Quit() override {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    cv_.notify_all();
  }
  // Runs immediate closures and due delayed ones until none is left.
  void RunUntilIdle() {
    // The limit turns closures that keep posting each other into a test failure where the test
    // would otherwise hang.
    for (int guard = 0; guard < 100000; ++guard) {
      nbase::StdClosure task;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Immediate closures go first. A due delayed one runs when that queue is empty, so
        // whatever it posts runs before the next delayed one.
        if (!tasks_.empty()) {
          task = std::move(tasks_.front());
          tasks_.pop_front();
        } else if (!delayed_.empty() && delayed_.begin()->first.first <= now_) {
          task = std::move(delayed_.begin()->second);
          delayed_.erase(delayed_.begin());
        } else {
          return;
        }
      }
      // Called without the lock, because the closure may itself post to this loop.
      if (task) task();
    }
    ADD_FAILURE() << "the UI loop did not settle: closures keep posting closures";
  }
  // Steps the clock from one due time to the next, so each closure reads its own time from Now.
  // Starting at 0, a timer due at 100 that posts itself again for 100 more runs at 100 and 200
  // during Advance(250), and the clock ends at 250.
  void Advance(int64_t ms) {
    int64_t target;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      target = now_ + ms;
    }
    // What is already waiting runs at the old time, so delays it asks for count from there and can
    // still fall due within this step.
    RunUntilIdle();
    while (true) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (delayed_.empty() || delayed_.begin()->first.first > target) {
          now_ = target;
          break;
        }
        // An entry that is already overdue must not turn the clock back.
        now_ = std::max(now_, delayed_.begin()->first.first);
      }
      RunUntilIdle();
    }
    RunUntilIdle();
  }
  int64_t Now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<nbase::StdClosure> tasks_;
  std::map<std::pair<int64_t, uint64_t>, nbase::StdClosure> delayed_;
  int64_t now_ = 0;
  uint64_t seq_ = 0;
  // Neither this nor ended_ is reset, so a loop serves a single Run; the factory in
  // TestDriver::Run makes a new one for each.
  bool quit_ = false;
  bool ended_ = false;
};

namespace {
class TestUiThread : public nbase::FrameworkThread {
 public:
  explicit TestUiThread(std::function<void()> body) : nbase::FrameworkThread("UIThread"), body_(std::move(body)) {}
  // Stops while body_ and the overrides of this class still exist; by the time the base destructor
  // runs they are gone.
  ~TestUiThread() override { Stop(); }

 protected:
  void Init() override {
    if (!nbase::ThreadManager::RegisterThread(0)) ADD_FAILURE() << "thread 0 is held by another thread";
    auto body = body_;
    // The body is posted, not called, so it runs inside the loop and the Quit after it can end
    // that loop.
    message_loop()->PostTask([body, this]() {
      body();
      message_loop()->Quit();
    });
  }

 private:
  std::function<void()> body_;
};
}  // namespace

// The current host is read before the new one replaces it, so that the destructor can restore it.
TestDriver::TestDriver() : previous_host_(GetWindowHost()) { SetWindowHost(&host_); }

// The kit shuts down while host_ is still installed. The old host goes back before the member
// host_ is destroyed, so the global pointer does not outlive it.
TestDriver::~TestDriver() {
  GlobalManager::Shutdown();
  DpiManager::GetInstance()->SetScale(100);
  SetWindowHost(previous_host_);
}

// The scale is set first because starting the kit reads resources whose lengths are stored already
// scaled. Passing true turns adaptation on; with it off GetScale would stay at 100. At 150 a
// length of 10 becomes 15.
bool TestDriver::Startup(const std::wstring& resourceRoot, CreateControlCallback factory, int scale) {
  DpiManager::GetInstance()->SetScale(scale);
  return GlobalManager::Startup(resourceRoot, factory, true);
}

// The scale goes back to 100 at the end, so one set by Startup lasts for one Run.
void TestDriver::Run(const std::function<void()>& body) {
  nbase::SetUIMessageLoopFactory([this]() {
    auto loop = std::make_unique<ManualMessageLoop>();
    // Only borrowed: the returned pointer hands the loop over to the thread, which is why loop_ is
    // cleared after the run.
    loop_ = loop.get();
    return std::unique_ptr<nbase::MessageLoop>(std::move(loop));
  });
  // Captured by reference, so it is declared before the thread and outlives it.
  bool ran = false;
  TestUiThread thread([this, body, &ran]() {
    ran = true;
    body();
    RunPending();
    // Windows left open end with the test, through their normal destroy.
    for (Window* w : OpenWindows()) {
      if (IsWindow(w->GetHWND())) w->DestroyWindow();
    }
    // Destroying windows can post more closures, and Quit follows as soon as this body returns.
    RunPending();
    nim_comp::CFileDialogEx::CancelAll();
  });
  thread.RunOnCurrentThreadWithLoop(nbase::MessageLoop::kUIMessageLoop);
  if (!ran) ADD_FAILURE() << "the UI thread did not run the test body (is thread 0 taken?)";
  nbase::SetUIMessageLoopFactory(nullptr);
  loop_ = nullptr;
  DpiManager::GetInstance()->SetScale(100);
}

// A round that lays nothing out ends the work. One layout change therefore takes two rounds, the
// second running what the layout posted. After 16 rounds it returns without failing the test.
void TestDriver::RunPending() {
  if (!loop_) return;
  // Like a screen's paint cycle: once the closures are done, trees whose
  // layout changed are laid out again (which may post more closures).
  for (int round = 0; round < 16; ++round) {
    loop_->RunUntilIdle();
    bool laid_out = false;
    for (Window* w : OpenWindows()) {
      if (w->NeedsLayout()) {
        w->ProcessLayout();
        laid_out = true;
      }
    }
    if (!laid_out) return;
  }
}

// The driver lays windows out once the clock has reached its target, not between the timers that
// fire on the way. A test that needs layout between two timers has to advance in smaller steps.
void TestDriver::AdvanceTime(int64_t ms) {
  if (loop_) loop_->Advance(ms);
  RunPending();
}

int64_t TestDriver::NowMs() const { return loop_ ? loop_->Now() : 0; }

Control* TestDriver::Find(Window* window, const std::string& name) {
  if (!window) {
    ADD_FAILURE() << "no window to look for control '" << name << "' in";
    return nullptr;
  }
  Control* c = window->FindControl(name);
  if (!c) ADD_FAILURE() << "window '" << WideToUtf8(window->GetText()) << "' has no control named '" << name << "'";
  return c;
}

// The control must not be null. Division drops the half: edges 10 and 21 give 15.
UiPoint TestDriver::CenterOf(Control* control) {
  UiRect rc = control->GetVisualPos();
  return UiPoint{(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2};
}

// This and the next two helpers send straight to the given window, past the mouse hooks and the
// search for a capture that ScreenMouse does.
void TestDriver::MouseDown(Window* window, UiPoint pt) {
  window->SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(pt.x, pt.y));
  RunPending();
}
void TestDriver::MouseMove(Window* window, UiPoint pt) {
  window->SendMessage(WM_MOUSEMOVE, 0, MAKELPARAM(pt.x, pt.y));
  RunPending();
}
void TestDriver::MouseUp(Window* window, UiPoint pt) {
  window->SendMessage(WM_LBUTTONUP, 0, MAKELPARAM(pt.x, pt.y));
  RunPending();
}

void TestDriver::ScreenMouse(UINT msg, UiPoint screenPt) {
  // Set before the hooks run, so a hook that asks for the cursor position gets the new point.
  host_.cursor = screenPt;
  bool kept = RunMouseHooks(msg, POINT{screenPt.x, screenPt.y});
  RunPending();
  // A hook kept the event, so no window gets it, though closures the hook posted have run.
  if (kept) return;
  Window* target = nullptr;
  for (Window* w : Window::GetWindowsInZOrder()) {
    if (w->IsCaptured()) {
      target = w;
      break;
    }
    // The topmost hit is remembered but the walk goes on, since a window further down may hold the
    // capture and takes precedence.
    if (!target && w->IsWindowVisible() && w->IsWindowEnabled() && w->GetWindowRect().IsPointIn(screenPt)) target = w;
  }
  if (!target) return;
  WPARAM keys = 0;
  // A negative state means the button is down.
  if (GetKeyState(VK_LBUTTON) < 0) keys |= MK_LBUTTON;
  if (GetKeyState(VK_RBUTTON) < 0) keys |= MK_RBUTTON;
  if (GetKeyState(VK_MBUTTON) < 0) keys |= MK_MBUTTON;
  UiPoint client = screenPt;
  target->ScreenToClient(client);
  target->SendMessage(msg, keys,
                      MAKELPARAM(static_cast<uint16_t>(static_cast<int16_t>(client.x)),
                                 static_cast<uint16_t>(static_cast<int16_t>(client.y))));
  RunPending();
}

void TestDriver::Click(Control* control) {
  if (!control || !control->GetWindow()) {
    ADD_FAILURE() << "Click: no control or the control is not in a window";
    return;
  }
  Window* w = control->GetWindow();
  // The handle is kept because a handler may destroy the window; later steps ask IsWindow about
  // the handle before they touch w. Closures run after all three messages, so what the press posts
  // comes after the release.
  HWND hwnd = w->GetHWND();
  UiPoint pt = CenterOf(control);
  w->SendMessage(WM_MOUSEMOVE, 0, MAKELPARAM(pt.x, pt.y));
  if (IsWindow(hwnd)) w->SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(pt.x, pt.y));
  if (IsWindow(hwnd)) w->SendMessage(WM_LBUTTONUP, 0, MAKELPARAM(pt.x, pt.y));
  RunPending();
}

void TestDriver::DoubleClick(Control* control) {
  if (!control || !control->GetWindow()) {
    ADD_FAILURE() << "DoubleClick: no control or the control is not in a window";
    return;
  }
  Window* w = control->GetWindow();
  HWND hwnd = w->GetHWND();
  UiPoint pt = CenterOf(control);
  LPARAM lp = MAKELPARAM(pt.x, pt.y);
  UINT second = (w->GetClassStyleValue() & CS_DBLCLKS) ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN;
  for (UINT msg : {WM_LBUTTONDOWN, WM_LBUTTONUP, second, WM_LBUTTONUP}) {
    // If the first click closes the window, the second is not sent.
    if (!IsWindow(hwnd)) break;
    w->SendMessage(msg, msg == WM_LBUTTONUP ? 0 : MK_LBUTTON, lp);
  }
  RunPending();
}

void TestDriver::RightClick(Control* control) {
  // Unlike Click, this returns without failing the test when there is no control or window.
  if (!control || !control->GetWindow()) return;
  Window* w = control->GetWindow();
  HWND hwnd = w->GetHWND();
  UiPoint pt = CenterOf(control);
  w->SendMessage(WM_RBUTTONDOWN, MK_RBUTTON, MAKELPARAM(pt.x, pt.y));
  if (IsWindow(hwnd)) w->SendMessage(WM_RBUTTONUP, 0, MAKELPARAM(pt.x, pt.y));
  RunPending();
}

void TestDriver::Type(Control* edit, const std::wstring& text) {
  if (!edit || !edit->GetWindow()) {
    ADD_FAILURE() << "Type: no edit or the edit is not in a window";
    return;
  }
  Window* w = edit->GetWindow();
  // An edit that already has the focus gets no mouse messages before the text.
  if (w->GetFocus() != edit) Click(edit);
  HWND hwnd = w->GetHWND();
  for (wchar_t ch : text) {
    if (!IsWindow(hwnd)) break;
    w->SendMessage(WM_CHAR, static_cast<WPARAM>(ch), 1);
    // Closures posted for one character run before the next is sent, so a handler that defers its
    // work sees each step of the text.
    RunPending();
  }
}

void TestDriver::PressKey(Window* window, int vk, wchar_t ch) {
  HWND hwnd = window->GetHWND();
  window->SendMessage(WM_KEYDOWN, static_cast<WPARAM>(vk), 1);
  RunPending();
  if (ch && IsWindow(hwnd)) {
    window->SendMessage(WM_CHAR, static_cast<WPARAM>(ch), 1);
    RunPending();
  }
  if (IsWindow(hwnd)) {
    // The value has the repeat count 1 and the two top bits set, as Windows sends it for a key
    // that was down and is being released.
    window->SendMessage(WM_KEYUP, static_cast<WPARAM>(vk), static_cast<LPARAM>(0xC0000001u));
    RunPending();
  }
}

void TestDriver::KeyDown(Window* window, int vk) {
  window->SendMessage(WM_KEYDOWN, static_cast<WPARAM>(vk), 1);
  RunPending();
}

void TestDriver::KeyUp(Window* window, int vk) {
  window->SendMessage(WM_KEYUP, static_cast<WPARAM>(vk), static_cast<LPARAM>(0xC0000001u));
  RunPending();
}

bool TestDriver::SelectItem(Control* listOrCombo, int index) {
  // A combo is told to select directly and judges the index itself, while a list item is clicked.
  // A bad index or a disabled list item returns false without failing the test.
  if (auto* combo = dynamic_cast<Combo*>(listOrCombo)) {
    bool ok = combo->SelectItem(index, true);
    RunPending();
    return ok;
  }
  auto* list = dynamic_cast<ListBox*>(listOrCombo);
  if (!list || index < 0 || index >= list->GetCount()) return false;
  Control* item = list->GetItemAt(static_cast<size_t>(index));
  if (!item->IsEnabled()) return false;
  // Scrolled into view first, since the click goes to the item's visual centre, which could
  // otherwise lie outside the list.
  list->EnsureVisible(item);
  Click(item);
  return true;
}

bool TestDriver::ChooseMenuItem(const std::string& name) {
  std::vector<Window*> menus = FindWindows(L"MenuWnd");
  // FindWindows keeps creation order, so walking backwards starts at the newest menu; an older one
  // is used when the newer ones lack the name.
  for (auto it = menus.rbegin(); it != menus.rend(); ++it) {
    Control* c = (*it)->FindControl(name);
    if (c) {
      Click(c);
      return true;
    }
  }
  ADD_FAILURE() << "no open menu has an entry named '" << name << "'";
  return false;
}

bool TestDriver::AnswerFileDialog(bool ok, const std::vector<std::wstring>& paths) {
  bool answered = nim_comp::CFileDialogEx::AnswerOldest(ok, paths);
  if (!answered) ADD_FAILURE() << "no file dialog is open";
  RunPending();
  return answered;
}

std::vector<Window*> TestDriver::OpenWindows() { return Window::GetAllWindows(); }

std::vector<Window*> TestDriver::FindWindows(const std::wstring& classOrTitle) {
  std::vector<Window*> out;
  for (Window* w : OpenWindows()) {
    auto* impl = dynamic_cast<WindowImplBase*>(w);
    // A window that is not a WindowImplBase can match by title alone, and one that matches both
    // ways is listed once.
    if ((impl && impl->GetWindowClassName() == classOrTitle) || w->GetText() == classOrTitle) out.push_back(w);
  }
  return out;
}

}  // namespace ui
