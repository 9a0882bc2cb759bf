// The replacement dialog on a real X display (Xvfb, GTK host): real font
// metrics size it, a three-line warning shows whole, and both buttons
// answer xdotool clicks. Skipped without a display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "app/core/text_util.h"
#include "app/device_ops/replacement_form.h"
#include "app/device_ops/tests/gui_test_util.h"
#include "app/device_ops/tests/phones_fixture.h"
#include "platform/kit/hosts/gtk/gtk_host.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/ui/test_driver.h"
#include "platform/kit/ui/ui.h"

namespace device_ops_test {
namespace {

using ui::gtk_test::PumpUntil;
using ui::gtk_test::ScreenPixel;

// Low on the screen, away from where other gui tests put their windows.
constexpr int kLeft = 80;
constexpr int kTop = 600;
constexpr wchar_t kThreeLines[] = L"温馨提示：换机后将分配新的云机\n原云机上的数据会被清除\n请确认是否继续换机";

// Pixels of a band of the screen darker than mid grey (the warning's text
// is #333333 on white).
int CountDark(int left, int top, int width, int height) {
  return CountPixels(left, top, width, height, [](int r, int g, int b) { return r < 0x80 && g < 0x80 && b < 0x80; });
}

class ReplacementGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ui::gtk_test::HostAvailable()) GTEST_SKIP() << "no display";
    ASSERT_TRUE(ui::GlobalManager::Startup(utf8ToWide(std::string(VX_SOURCE_DIR) + "/resources/"), nullptr, false));
  }
  void TearDown() override {
    if (ui::GlobalManager::IsStarted()) ui::GlobalManager::Shutdown();
  }

  ReplacementForm* Open() {
    auto* form = new ReplacementForm(true, true);
    if (!form->Create(nullptr, L"ReplacementForm", WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX, 0, true,
                      ui::UiRect())) {
      delete form;
      return nullptr;
    }
    form->MoveWindow(kLeft, kTop);
    form->ShowWindow(true, true);
    form->SetContent(kThreeLines);
    form->SetCallback([this](bool confirmed, bool keepData) { answers.push_back({confirmed, keepData}); });
    return form;
  }
  // Painted: the title bar's brand colour is on the screen.
  static bool Painted(ui::Window* window) {
    return PumpUntil([&] {
      const ui::UiRect rc = window->GetWindowRect(false);
      return XidOf(window) != 0 && ScreenPixel(rc.left + 10, rc.top + 10) == 0x2F6BFF;
    });
  }

  std::vector<std::pair<bool, bool>> answers;
  PhoneState phones;
};

TEST_F(ReplacementGuiTest, ThreeLineWarningShowsWholeAndTheButtonsAnswerClicks) {
  ui::gtk_test::RunOnUiThread([&] {
    // The warning's font is 14 and its box 340 wide; these are the host's
    // real metrics.
    const int one = ui::MeasureText(L"温馨提示", 14, true, 340).cy;
    const int three = ui::MeasureText(kThreeLines, 14, true, 340).cy;
    ASSERT_GT(one, 0);
    ASSERT_GT(three, 2 * one);

    ReplacementForm* form = Open();
    ASSERT_NE(form, nullptr);
    ASSERT_TRUE(Painted(form));
    // 60 + 340 by 199 + the text, and the shadow of 6 all round.
    const ui::UiRect inner = form->GetWindowRect(false);
    EXPECT_EQ(inner.GetWidth(), 400);
    EXPECT_EQ(inner.GetHeight(), 199 + three);
    GdkWindow* gdk = GdkOf(form);
    ASSERT_NE(gdk, nullptr);
    EXPECT_EQ(gdk_window_get_width(gdk), 412);
    EXPECT_EQ(gdk_window_get_height(gdk), 199 + three + 12);

    // Whole: the box is the text's height, above the choice, and its last
    // line is drawn.
    ui::Control* content = form->FindControl(std::wstring(L"content"));
    ui::Control* choice = form->FindControl(std::wstring(L"vbox_is"));
    ASSERT_TRUE(content && choice);
    const ui::UiRect box = content->GetPos();
    EXPECT_EQ(box.GetHeight(), three);
    EXPECT_LE(box.bottom, choice->GetPos().top);
    const ui::UiRect outer = form->GetWindowRect(true);
    const int lastLineTop = outer.top + box.bottom - (three - 2 * one);
    EXPECT_TRUE(PumpUntil([&] { return CountDark(outer.left + box.left, lastLineTop, box.GetWidth(), one) > 20; }));

    ASSERT_TRUE(ClickIn(form, form->FindControl(std::wstring(L"btn_yes"))));
    ASSERT_TRUE(PumpUntil([&] { return ui::TestDriver::FindWindows(L"ReplacementForm").empty(); }));
    EXPECT_EQ(answers, (std::vector<std::pair<bool, bool>>{{true, false}}));

    form = Open();
    ASSERT_NE(form, nullptr);
    ASSERT_TRUE(Painted(form));
    ASSERT_TRUE(ClickIn(form, form->FindControl(std::wstring(L"option_yes"))));
    ASSERT_TRUE(PumpUntil([&] {
      auto* yes = dynamic_cast<ui::Option*>(form->FindControl(std::wstring(L"option_yes")));
      return yes && yes->IsSelected();
    }));
    ASSERT_TRUE(ClickIn(form, form->FindControl(std::wstring(L"btn_no"))));
    ASSERT_TRUE(PumpUntil([&] { return ui::TestDriver::FindWindows(L"ReplacementForm").empty(); }));
    EXPECT_EQ(answers, (std::vector<std::pair<bool, bool>>{{true, false}, {false, false}}));
  });
}

}  // namespace
}  // namespace device_ops_test
