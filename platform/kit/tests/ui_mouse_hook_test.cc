// The low-level mouse hooks of the window kit, headless: which calls are
// refused, the order of the chain, the key state the procedures see, the
// host's start and stop, and an event a hook keeps from the windows.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/kit/ui/test_driver.h"

namespace {

namespace fs = std::filesystem;

// Sends screen-wide mouse events through a chain of two hook procedures that write to one shared
// log, then compares that log with the messages a window received. The log, the two hook handles
// and the keep flag are globals, because a hook procedure is a plain function with no argument for
// test state. The fixture clears the log and the flag before each test and removes leftover hooks
// after it. Each procedure logs first and then hands the event on with its own handle, unless it
// keeps the event.
std::wstring SkinRoot() { return ui::Utf8ToWide((fs::path(VX_SOURCE_DIR) / "platform/kit/tests/skins").string()); }

// What the hook procedures saw, in order.
struct Seen {
  std::string hook;
  UINT msg;
  POINT pt;
  bool leftDown;
};
std::vector<Seen>& Calls() {
  static std::vector<Seen> calls;
  return calls;
}
ui::HHOOK g_older = nullptr;
ui::HHOOK g_newer = nullptr;
// While true, NewerHook answers 1 without calling on, so OlderHook logs nothing.
bool g_keep = false;

// The message arrives in wParam and the event structure behind lParam. The button is read during
// the call, so an entry holds the state the procedure itself saw; a key that is down makes
// GetKeyState negative.
void Note(const char* hook, WPARAM wParam, LPARAM lParam) {
  const auto* event = reinterpret_cast<const ui::MSLLHOOKSTRUCT*>(lParam);
  Calls().push_back({hook, static_cast<UINT>(wParam), event->pt, ui::GetKeyState(VK_LBUTTON) < 0});
}
LRESULT OlderHook(int code, WPARAM wParam, LPARAM lParam) {
  Note("older", wParam, lParam);
  return ui::CallNextHookEx(g_older, code, wParam, lParam);
}
LRESULT NewerHook(int code, WPARAM wParam, LPARAM lParam) {
  Note("newer", wParam, lParam);
  if (g_keep) return 1;
  return ui::CallNextHookEx(g_newer, code, wParam, lParam);
}

// A window that counts the mouse messages it gets.
class MouseForm : public ui::WindowImplBase {
 public:
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"sample_form.xml"; }
  std::wstring GetWindowClassName() const override { return L"MouseForm"; }
  // Records the message and still passes it to the base, so counting does not change how the
  // window handles it.
  LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg == WM_MOUSEMOVE || msg == WM_LBUTTONDOWN || msg == WM_LBUTTONUP) got.push_back({msg, lParam});
    return ui::WindowImplBase::HandleMessage(msg, wParam, lParam);
  }
  std::vector<std::pair<UINT, LPARAM>> got;
};

class MouseHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Calls().clear();
    g_keep = false;
    ASSERT_TRUE(driver.Startup(SkinRoot()));
  }
  // An ASSERT that fails midway leaves its hooks installed, so they are removed here; a handle
  // already set to null is skipped. The button is released too, or a press without its release
  // could show up in the next test.
  void TearDown() override {
    for (ui::HHOOK* h : {&g_newer, &g_older}) {
      if (*h) ui::UnhookWindowsHookEx(*h);
      *h = nullptr;
    }
    ui::SetKeyDown(VK_LBUTTON, false);
  }
  ui::TestDriver driver;
};

TEST_F(MouseHookTest, OnlyADesktopMouseHookWithoutThreadFilterIsInstalled) {
  ui::HINSTANCE self = ui::GetModuleHandle(nullptr);
  EXPECT_NE(self, nullptr);
  EXPECT_EQ(ui::SetWindowsHookEx(13, &OlderHook, self, 0), nullptr);  // the keyboard's kind
  EXPECT_EQ(ui::SetWindowsHookEx(ui::WH_MOUSE_LL, nullptr, self, 0), nullptr);
  EXPECT_EQ(ui::SetWindowsHookEx(ui::WH_MOUSE_LL, &OlderHook, self, 7), nullptr);
  // The refused calls must leave neither a hook in the chain nor the host running.
  EXPECT_FALSE(ui::HasMouseHooks());
  EXPECT_FALSE(driver.Host().mouse_hooks_active);

  // The arguments match the successful call below, so only the host's refusal accounts for the
  // null handle.
  driver.Host().fail_mouse_hooks = true;
  EXPECT_EQ(ui::SetWindowsHookEx(ui::WH_MOUSE_LL, &OlderHook, self, 0), nullptr);
  driver.Host().fail_mouse_hooks = false;

  g_older = ui::SetWindowsHookEx(ui::WH_MOUSE_LL, &OlderHook, self, 0);
  ASSERT_NE(g_older, nullptr);
  EXPECT_TRUE(driver.Host().mouse_hooks_active);
  EXPECT_TRUE(ui::UnhookWindowsHookEx(g_older));
  EXPECT_FALSE(ui::UnhookWindowsHookEx(g_older));  // already gone
  g_older = nullptr;
  EXPECT_FALSE(driver.Host().mouse_hooks_active);
  EXPECT_FALSE(ui::HasMouseHooks());
}

TEST_F(MouseHookTest, NewestHookFirstWithTheButtonStateThenTheWindowUnderThePoint) {
  driver.Run([&] {
    auto* form = new MouseForm();
    ASSERT_NE(form->Create(nullptr, L"MouseForm", WS_POPUP, 0, false), nullptr);
    form->SetPos(ui::UiRect(100, 100, 400, 300), false, SWP_NOACTIVATE, nullptr, true);
    form->ShowWindow(true, true);
    g_older = ui::SetWindowsHookEx(ui::WH_MOUSE_LL, &OlderHook, ui::GetModuleHandle(nullptr), 0);
    g_newer = ui::SetWindowsHookEx(ui::WH_MOUSE_LL, &NewerHook, ui::GetModuleHandle(nullptr), 0);
    ASSERT_TRUE(g_older && g_newer);

    driver.ScreenMouse(WM_LBUTTONDOWN, {150, 120});  // over the window
    driver.ScreenMouse(WM_MOUSEMOVE, {900, 800});    // outside every window
    driver.ScreenMouse(WM_LBUTTONUP, {900, 800});
    // Three events through two hooks give six entries, so the even indexes hold what the newer
    // hook saw.
    ASSERT_EQ(Calls().size(), 6u);
    const std::vector<std::string> order = {"newer", "older", "newer", "older", "newer", "older"};
    for (size_t i = 0; i < Calls().size(); ++i) EXPECT_EQ(Calls()[i].hook, order[i]) << i;
    EXPECT_EQ(Calls()[0].msg, WM_LBUTTONDOWN);
    // The key state has already changed when the hooks run: down during the press, up during the
    // release.
    EXPECT_TRUE(Calls()[0].leftDown);
    EXPECT_EQ(Calls()[0].pt.x, 150);
    EXPECT_EQ(Calls()[0].pt.y, 120);
    EXPECT_EQ(Calls()[2].msg, WM_MOUSEMOVE);
    EXPECT_TRUE(Calls()[2].leftDown);
    EXPECT_EQ(Calls()[4].msg, WM_LBUTTONUP);
    EXPECT_FALSE(Calls()[4].leftDown);
    EXPECT_EQ(Calls()[4].pt.x, 900);
    // Only the press lay over the window: it arrived in client coordinates.
    ASSERT_EQ(form->got.size(), 1u);
    EXPECT_EQ(form->got[0].first, static_cast<UINT>(WM_LBUTTONDOWN));
    // The window's corner is at 100,100, so screen point 150,120 becomes 50,20.
    EXPECT_EQ(form->got[0].second, MAKELPARAM(50, 20));

    // A chain that answers non-zero keeps the event from the window, and a
    // removed hook is no longer called.
    g_keep = true;
    Calls().clear();
    driver.ScreenMouse(WM_MOUSEMOVE, {200, 200});
    // The single entry is the newer hook's; the older one was never reached.
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(form->got.size(), 1u);
    g_keep = false;
    ASSERT_TRUE(ui::UnhookWindowsHookEx(g_newer));
    g_newer = nullptr;
    Calls().clear();
    // This point is also over the window, and the older hook passes it on, so the window's count
    // rises from 1 to 2.
    driver.ScreenMouse(WM_MOUSEMOVE, {210, 200});
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].hook, "older");
    EXPECT_EQ(form->got.size(), 2u);
  });
}

}  // namespace
