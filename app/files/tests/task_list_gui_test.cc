// The scheduled reboot task list on a real X display (Xvfb, GTK host)
// against the loopback service: its rows drawn with their repeat texts, an
// xdotool click on a row's switch sending that task's toggle, and xdotool
// wheel steps to the end of the list loading page 2. Skipped without a
// display.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/backend/http_manager.h"
#include "app/device_ops/tests/gui_test_util.h"
#include "app/files/scheduled_reboot_detail_form.h"
#include "app/files/tests/files_gui_fixture.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/ui/ui.h"
#include "testing/fake_service/fake_service.h"

namespace device_ops_test {
namespace {

using ui::gtk_test::PumpUntil;
using ui::gtk_test::ScreenPixel;

constexpr char kListPath[] = "/vantorix/api/timedtask/vcPadTimedTask/list";
constexpr char kTogglePath[] = "/vantorix/api/timedtask/vcPadTimedTask/toggle";
// Near the top left of the screen; other tests' windows may still lie on top, so
// each xdotool action raises it first.
constexpr int kLeft = 40;
constexpr int kTop = 60;

class TaskListGuiTest : public filestest::GuiFixture {
 protected:
  size_t Requests(const char* path) { return service.RequestCount(path); }
  // The screen point of a row control's centre, the list scrolled to the top.
  static ui::UiPoint OnScreen(ui::Window* window, ui::Control* control) {
    const ui::UiRect w = window->GetWindowRect();
    const ui::UiPoint c = ui::TestDriver::CenterOf(control);
    return {w.left + c.x, w.top + c.y};
  }
};

TEST_F(TaskListGuiTest, RowsShowTheirTextsAndAnswerTheSwitchAndTheWheel) {
  // 25 tasks: Monday and Wednesday at 08:00, every day at 03:00, taking turns.
  std::vector<vxtest::FakeService::TimedTask> tasks;
  for (int i = 1; i <= 25; ++i) {
    vxtest::FakeService::TimedTask t;
    t.record["taskId"] = 100 + i;
    t.record["scheduleType"] = i % 2 ? 3 : 2;
    t.record["scheduleRule"] = i % 2 ? R"({"time":"08:00:00","weekDays":[1,3]})" : R"({"time":"03:00:00"})";
    t.record["enabled"] = 1;
    tasks.push_back(t);
  }
  service.SetTimedTasks(vxtest::FakeService::kDemoUserId, tasks);

  ui::gtk_test::RunOnUiThread([&] {
    auto* form = new ScheduledRebootDetailForm();
    ASSERT_TRUE(form->Create(nullptr, ScheduledRebootDetailForm::kClassName,
                             WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX, 0, false));
    form->MoveWindow(kLeft, kTop);
    form->ShowWindow(true, true);
    auto* list = dynamic_cast<ui::ListBox*>(form->FindControl(std::wstring(L"scheduled_reboot_list")));
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return list->GetCount() == 20; }));
    auto row = [&](int i, const wchar_t* name) {
      return dynamic_cast<ui::Box*>(list->GetItemAt(i))->FindSubControl(std::wstring(name));
    };
    ui::Control* repeat = row(0, L"label_repeat_type");
    ASSERT_TRUE(PumpUntil([&] {
      const ui::UiRect rc = form->GetWindowRect(false);
      return XidOf(form) != 0 && ScreenPixel(rc.left + 10, rc.top + 10) == 0x2F6BFF &&
             repeat->GetPos().GetWidth() > 0;
    }));
    EXPECT_EQ(repeat->GetUTF8Text(), "每周一、每周三");
    EXPECT_EQ(row(0, L"label_reboot_time")->GetUTF8Text(), "08:00:00");
    EXPECT_EQ(row(1, L"label_repeat_type")->GetUTF8Text(), "每天");
    EXPECT_EQ(row(1, L"label_reboot_time")->GetUTF8Text(), "03:00:00");
    // The repeat text of the first row is drawn: dark text on its white row.
    ASSERT_TRUE(Xdo({"windowraise", std::to_string(XidOf(form))}));
    const ui::UiRect w = form->GetWindowRect();
    const ui::UiRect r = repeat->GetPos();
    EXPECT_TRUE(PumpUntil([&] {
      return CountPixels(w.left + r.left, w.top + r.top, r.GetWidth(), r.GetHeight(),
                         [](int red, int g, int b) { return red < 0x80 && g < 0x80 && b < 0x80; }) > 20;
    }));

    // The second row's switch, clicked: that task is switched off.
    ui::Control* box = row(1, L"chk_status");
    ASSERT_TRUE(ClickIn(form, box));
    ASSERT_TRUE(PumpUntil([&] { return Requests(kTogglePath) == 1; }));
    std::vector<std::string> toggles;
    for (const auto& rec : service.Requests())
      if (rec.path == kTogglePath) toggles.push_back(rec.body);
    EXPECT_EQ(toggles, (std::vector<std::string>{"{\"enabled\":false,\"taskId\":102}\n"}));
    EXPECT_TRUE(PumpUntil([&] { return !form->paging.records[1].enabled; }));

    // Wheel steps over the list until its end: page 2 arrives. Each round
    // raises the window first, as another test's window may lie on top.
    const ui::UiPoint middle = OnScreen(form, list);
    for (int round = 0; round < 10 && Requests(kListPath) < 2; ++round) {
      ASSERT_TRUE(Xdo({"windowraise", std::to_string(XidOf(form))}));
      // Off first: a synchronised move to where the pointer already is
      // would wait for a motion that never comes.
      ASSERT_TRUE(Xdo({"mousemove", "0", "0"}));
      ASSERT_TRUE(Xdo({"mousemove", "--sync", std::to_string(middle.x), std::to_string(middle.y)}));
      ASSERT_TRUE(Xdo({"click", "--repeat", "4", "--delay", "20", "5"}));
      PumpUntil([&] { return Requests(kListPath) >= 2; }, 1000);
    }
    ASSERT_EQ(Requests(kListPath), 2u);
    EXPECT_TRUE(PumpUntil([&] { return list->GetCount() == 25; }));
    EXPECT_FALSE(form->paging.hasMore);
    form->DestroyWindow();
  });
}

}  // namespace
}  // namespace device_ops_test
