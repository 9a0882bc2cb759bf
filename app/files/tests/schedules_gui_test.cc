// The scheduled reboot form on a real X display (Xvfb, GTK host): a wheel
// scrolled with xdotool settles on a whole row 200 ms later and takes its
// hour; the weekday picker opens under the repeat box, answers a click
// inside, and closes on a click outside (which the form never sees) and
// when another window takes the activation. Skipped without a display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/core/text_util.h"
#include "app/device_ops/tests/gui_test_util.h"
#include "app/files/repeat_selector_popup.h"
#include "app/files/scheduled_reboot_form.h"
#include "app/files/tests/files_gui_fixture.h"
#include "platform/kit/hosts/gtk/gtk_host.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/ui/test_driver.h"
#include "platform/kit/ui/ui.h"

namespace device_ops_test {
namespace {

using Clock = std::chrono::steady_clock;
using ui::gtk_test::ClickAt;
using ui::gtk_test::PumpUntil;
using ui::gtk_test::ScreenPixel;

// Where the form goes, and where the skin puts its parts (client
// coordinates, worked out from the skin: title 44, device label 16 + 28,
// caption 12 + 24, wheels 8 + 200, repeat box 16 + 36, all 28 in from the
// sides of the 420 x 520 window).
constexpr int kLeft = 300;
constexpr int kTop = 100;
const ui::UiRect kRepeatBox{28, 348, 392, 384};
// The wheel row: 364 wide, 100 + 16 + 100 and four gaps of 16 leave 42 to
// each filler.
const ui::UiRect kHourWheel{86, 132, 186, 332};
const ui::UiRect kCancel{188, 464, 284, 496};

std::vector<ui::Window*> Pickers() { return ui::TestDriver::FindWindows(RepeatSelectorPopup::kClassName); }

class SchedulesGuiTest : public filestest::GuiFixture {
 protected:

  // Opens the form as the phone menu does, at (kLeft, kTop), and waits
  // until its title bar is on the screen and its wheels have settled.
  static ScheduledRebootForm* Open() {
    auto* form = new ScheduledRebootForm();
    if (!form->Create(nullptr, ScheduledRebootForm::kClassName, WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX,
                      0, false)) {
      delete form;
      return nullptr;
    }
    form->MoveWindow(kLeft, kTop);
    form->ShowWindow(true, true);
    const auto opened = Clock::now();
    if (!PumpUntil([&] {
          return ScreenPixel(kLeft + 10, kTop + 10) == 0x2F6BFF &&
                 Clock::now() - opened > std::chrono::milliseconds(ScheduledRebootForm::kSettleMs + 50);
        })) {
      form->DestroyWindow();
      return nullptr;
    }
    return form;
  }
  // Other tests' windows may lie on top: the form is raised first.
  static bool ClickClient(ui::Window* form, int x, int y) {
    return Xdo({"windowraise", std::to_string(XidOf(form))}) && ClickAt(kLeft + x, kTop + y);
  }
};

TEST_F(SchedulesGuiTest, WheelScrolledByTheMouseSettlesOnAWholeRowAndTakesItsHour) {
  ui::gtk_test::RunOnUiThread([&] {
    ScheduledRebootForm* form = Open();
    ASSERT_NE(form, nullptr);
    auto* hours = dynamic_cast<ui::ListBox*>(form->FindControl(std::wstring(L"listbox_hour")));
    ASSERT_NE(hours, nullptr);
    ASSERT_EQ(hours->GetPos(), kHourWheel);
    ASSERT_EQ(hours->GetScrollPos().cy, 0);
    Clock::time_point firstScroll{}, taken{};
    hours->AttachScrollChange([&](ui::EventArgs*) {
      if (firstScroll == Clock::time_point{}) firstScroll = Clock::now();
      return true;
    });
    hours->AttachSelect([&](ui::EventArgs*) {
      taken = Clock::now();
      return true;
    });

    // Three wheel steps down over the hour wheel, one row (40) each.
    const int x = kLeft + (kHourWheel.left + kHourWheel.right) / 2;
    const int y = kTop + (kHourWheel.top + kHourWheel.bottom) / 2;
    ASSERT_TRUE(Xdo({"windowraise", std::to_string(XidOf(form))}));
    ASSERT_TRUE(Xdo({"mousemove", "0", "0"}));
    ASSERT_TRUE(Xdo({"mousemove", "--sync", std::to_string(x), std::to_string(y)}));
    ASSERT_TRUE(Xdo({"click", "--repeat", "3", "--delay", "20", "5"}));
    ASSERT_TRUE(PumpUntil([&] { return form->selectedHour() == 3 && hours->GetScrollPos().cy == 120; }))
        << form->selectedHour() << " at " << hours->GetScrollPos().cy;
    EXPECT_GE(taken - firstScroll, std::chrono::milliseconds(ScheduledRebootForm::kSettleMs));
    // Offset 120: row 5 ("03", 200 .. 240 in the list) stands in the middle
    // of the 200-high wheel, 80 .. 120 of it.
    EXPECT_EQ(hours->GetCurSel(), 5);
    ui::Control* middle = form->FindControl(ui::UiPoint{x - kLeft, y - kTop});
    while (middle && !dynamic_cast<ui::ListContainerElement*>(middle)) middle = middle->GetParent();
    ASSERT_NE(middle, nullptr);
    EXPECT_EQ(middle, hours->GetItemAt(5));
    auto* row = dynamic_cast<ui::ListContainerElement*>(hours->GetItemAt(5));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(wideToUtf8(row->FindSubControl(std::wstring(L"label_time"))->GetText()), "03");
    form->DestroyWindow();
  });
}

TEST_F(SchedulesGuiTest, PickerOpensUnderTheRepeatBoxAndClosesOnAClickOutsideOrLosingTheActivation) {
  ui::gtk_test::RunOnUiThread([&] {
    ScheduledRebootForm* form = Open();
    ASSERT_NE(form, nullptr);
    ASSERT_EQ(form->FindControl(std::wstring(L"repeat_selector_box"))->GetPos(), kRepeatBox);
    auto openPicker = [&]() -> ui::Window* {
      if (!ClickClient(form, kRepeatBox.left + 40, kRepeatBox.top + 18)) return nullptr;
      ui::Window* picker = nullptr;
      PumpUntil([&] {
        auto open = Pickers();
        picker = open.size() == 1 ? open[0] : nullptr;
        return picker && GdkOf(picker) && gdk_window_is_viewable(GdkOf(picker));
      });
      return picker;
    };

    // At (left - 5, bottom - 10) of the box, on the screen as in the kit.
    ui::Window* picker = openPicker();
    ASSERT_NE(picker, nullptr);
    const int px = kLeft + kRepeatBox.left - 5;
    const int py = kTop + kRepeatBox.bottom - 10;
    int gx = -1, gy = -1;
    EXPECT_TRUE(PumpUntil([&] {
      gdk_window_get_origin(GdkOf(picker), &gx, &gy);
      return gx == px && gy == py;
    })) << gx << "," << gy;
    EXPECT_EQ(picker->GetWindowRect().left, px);
    EXPECT_EQ(picker->GetWindowRect().top, py);
    // Made visible, it took the activation (showing it without does not
    // take it back).
    EXPECT_TRUE(picker->IsActive());

    // A click inside ticks Monday (the second row, 36 .. 68) and leaves it
    // open; the form's label follows. The picker has the pointer grabbed, so
    // the click is its own whatever lies on top.
    ASSERT_TRUE(ClickAt(px + 100, py + 52));
    auto* monday = dynamic_cast<ui::CheckBox*>(picker->FindControl(std::wstring(L"checkbox_monday")));
    ASSERT_NE(monday, nullptr);
    EXPECT_TRUE(PumpUntil([&] { return monday->IsSelected(); }));
    EXPECT_EQ(form->selectedRepeatDays(), (std::set<int>{1}));
    EXPECT_EQ(wideToUtf8(form->FindControl(std::wstring(L"label_repeat_value"))->GetText()), "每周一");
    EXPECT_EQ(Pickers().size(), 1u);

    // Another window takes the activation (the form, by the keyboard
    // focus): the picker closes.
    ASSERT_TRUE(Xdo({"windowfocus", std::to_string(XidOf(form))}));
    EXPECT_TRUE(PumpUntil([&] { return Pickers().empty(); }));

    // Open again: the day set comes back. A click on the form's cancel
    // button, outside the picker, closes the picker only.
    picker = openPicker();
    ASSERT_NE(picker, nullptr);
    monday = dynamic_cast<ui::CheckBox*>(picker->FindControl(std::wstring(L"checkbox_monday")));
    ASSERT_NE(monday, nullptr);
    EXPECT_TRUE(monday->IsSelected());
    ASSERT_LT(px + 200, kLeft + kCancel.right - 10);  // the point below lies beside the picker
    ASSERT_TRUE(ClickClient(form, kCancel.right - 10, (kCancel.top + kCancel.bottom) / 2));
    EXPECT_TRUE(PumpUntil([&] { return Pickers().empty(); }));
    EXPECT_EQ(ui::TestDriver::FindWindows(ScheduledRebootForm::kClassName).size(), 1u);
    // With the picker gone the same click reaches the button.
    ASSERT_TRUE(ClickClient(form, kCancel.right - 10, (kCancel.top + kCancel.bottom) / 2));
    EXPECT_TRUE(PumpUntil([&] { return ui::TestDriver::FindWindows(ScheduledRebootForm::kClassName).empty(); }));
  });
}

}  // namespace
}  // namespace device_ops_test
