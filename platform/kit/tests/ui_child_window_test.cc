// Child windows (WS_CHILD): placed in the parent's client area, gone with
// the parent (children first), never activated, listed nowhere, and given
// the mouse over them; painting reaches their window procedure.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/render.h"
#include "platform/kit/ui/test_driver.h"

namespace {

std::wstring SkinRoot() {
  return ui::Utf8ToWide((std::filesystem::path(VX_SOURCE_DIR) / "platform/kit/tests/skins").string());
}

std::vector<std::string>& Log() {
  static std::vector<std::string> log;
  return log;
}

// A registry window or a child of one, logging its end and its mouse.
class Logged : public nim_comp::WindowEx {
 public:
  explicit Logged(std::string name) : name_(std::move(name)) {}
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"child_form.xml"; }
  std::wstring GetWindowClassName() const override { return L"Logged"; }
  std::wstring GetWindowId() const override { return ui::Utf8ToWide(name_); }
  LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg == WM_DESTROY) Log().push_back(name_ + " destroy");
    if (msg == WM_LBUTTONDOWN || msg == WM_MOUSEMOVE || msg == WM_LBUTTONUP) {
      Log().push_back(name_ + " " + std::to_string(msg) + " " + std::to_string(GET_X_LPARAM(lParam)) + "," +
                      std::to_string(GET_Y_LPARAM(lParam)));
      if (msg == WM_LBUTTONDOWN && capture) SetCapture();
      if (msg == WM_LBUTTONUP) ReleaseCapture();
    }
    return nim_comp::WindowEx::HandleMessage(msg, wParam, lParam);
  }
  void OnFinalMessage(HWND hwnd) override {
    Log().push_back(name_ + " final");
    nim_comp::WindowEx::OnFinalMessage(hwnd);
  }
  bool capture = false;

 private:
  std::string name_;
};

TEST(KitChildWindow, PlacementListsActivationAndEnd) {
  Log().clear();
  ui::TestDriver driver;
  ASSERT_TRUE(driver.Startup(SkinRoot()));
  driver.Run([&] {
    auto* parent = new Logged("parent");
    ASSERT_TRUE(parent->Create(nullptr, L"parent", WS_CAPTION, 0, false, ui::UiRect(100, 200, 500, 600)));
    parent->ShowWindow(true, true);
    auto* child = new Logged("child");
    ASSERT_TRUE(child->Create(parent->GetHWND(), L"child", WS_CHILD | WS_VISIBLE, 0, false, ui::UiRect(10, 40, 110, 140)));
    EXPECT_TRUE(child->IsChild());
    EXPECT_EQ(child->GetPosInParent(), ui::UiRect(10, 40, 110, 140));
    EXPECT_EQ(child->GetWindowRect(), ui::UiRect(110, 240, 210, 340));
    ui::UiPoint pt{0, 0};
    child->ClientToScreen(pt);
    EXPECT_EQ(pt.x, 110);
    EXPECT_EQ(pt.y, 240);
    EXPECT_TRUE(parent->IsActive());
    child->ActiveWindow();
    EXPECT_TRUE(parent->IsActive());
    EXPECT_EQ(ui::Window::GetAllWindows(), (std::vector<ui::Window*>{parent}));
    EXPECT_EQ(ui::Window::GetWindowsInZOrder(), (std::vector<ui::Window*>{parent}));
    EXPECT_EQ(nim_comp::WindowsManager::GetInstance()->GetWindowCount(), 1);

    // Moves and hides with the parent.
    parent->MoveWindow(0, 0);
    EXPECT_EQ(child->GetWindowRect(), ui::UiRect(10, 40, 110, 140));
    parent->ShowWindow(false, false);
    EXPECT_FALSE(child->IsWindowVisible());
    EXPECT_TRUE(child->IsShownItself());
    parent->ShowWindow(true, false);
    EXPECT_TRUE(child->IsWindowVisible());

    // The mouse over the child goes to it, in its coordinates; elsewhere to
    // the parent. A child holding the capture gets the mouse anywhere.
    child->capture = true;
    driver.MouseMove(parent, ui::UiPoint{5, 5});
    driver.MouseDown(parent, ui::UiPoint{20, 50});
    driver.MouseMove(parent, ui::UiPoint{300, 5});
    driver.MouseUp(parent, ui::UiPoint{300, 5});
    driver.MouseMove(parent, ui::UiPoint{300, 6});
    EXPECT_EQ(Log(), (std::vector<std::string>{"parent 512 5,5", "child 513 10,10", "child 512 290,-35",
                                               "child 514 290,-35", "parent 512 300,6"}));

    // Painting: the default erase fills white, the default paint draws
    // the control tree.
    ui::RecordingRenderContext erase;
    EXPECT_EQ(child->SendMessage(WM_ERASEBKGND, reinterpret_cast<WPARAM>(static_cast<ui::IRenderContext*>(&erase))), 1);
    EXPECT_EQ(erase.ops, (std::vector<std::string>{"fill 0,0,100,100 #FFFFFFFF"}));

    // The parent hears WM_DESTROY while its child exists; the child ends
    // before the parent's final message.
    Log().clear();
    parent->DestroyWindow();
    EXPECT_EQ(Log(), (std::vector<std::string>{"parent destroy", "child destroy", "child final", "parent final"}));
  });
}

}  // namespace
