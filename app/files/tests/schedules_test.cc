// Scheduled reboot creation: the wheel arithmetic by hand-worked tables,
// the weekday picker's tick sequences, and the form against the loopback
// service (bodies, refusals, success and failure, snapping).
#include <gtest/gtest.h>
#include <algorithm>
#include <time.h>

#include <set>
#include <string>
#include <vector>

#include "app/device_ops/tests/device_ops_test_util.h"
#include "app/files/repeat_selector_popup.h"
#include "app/files/scheduled_reboot_form.h"
#include "app/files/wheel_math.h"

namespace device_ops_test {
namespace {

// Tests the creation of scheduled reboots from the arithmetic up to the request on the wire. The
// window tests run their bodies inside driver.Run: they fill UserManager with phones, open a
// picker or form, press its controls, and then compare what was reported, shown or sent. A request
// leaves the form through worker threads, so a test settles the workers or waits on the service
// before it reads a body. UserManager and the form's local time hook outlive a single test, so the
// fixture puts both back around each one.
constexpr char kCreatePath[] = "/vantorix/api/timedtask/vcPadTimedTask/create";
// The variable exists so that the registration runs during static initialisation, before main
// starts the tests. googletest takes ownership of the environment, so nothing here may delete it.
const auto* const kWorkers = ::testing::AddGlobalTestEnvironment(new backend_test::Workers);

// The wheel has 28 rows because 24 hours stand between two blank rows at each end. Row r therefore
// means hour r − 2, and the rows that can be chosen are 2 to 25.
TEST(WheelMathTest, CentringAndSnappingByHand) {
  // h 40, H 200, n 28: max = 28·40 − 200 = 920; half = (200 − 40) / 2 = 80.
  struct {
    int row, H;
    int64_t offset;
  } centre[] = {
      {2, 200, 0},     // 80 − 80
      {25, 200, 920},  // 1000 − 80
      {0, 200, 0},     // −80 clamped
      {27, 200, 920},  // 1080 − 80 clamped to max
      {5, 210, 120},   // 200 − 85 = 115, rounded up to a whole row
      {5, 230, 120},   // 200 − 95 = 105, r 25 ≥ 20: up to 120
      {5, 250, 80},    // 200 − 105 = 95, r 15 < 20: down to 80
  };
  for (const auto& c : centre)
    EXPECT_EQ(files::wheelOffsetForRow(c.row, 40, c.H, 28), c.offset) << "row " << c.row << " H " << c.H;

  // A snap takes the row under the middle of the list, (half + p + 20) / 40 in whole numbers,
  // holds it within 2 to 25, and then returns the offset that centres that row. With H 120 and p 0
  // the row is raised from 1 to 2, and centring it gives 80 − 40 = 40.
  struct {
    int64_t p;
    int H;
    int row;
    int64_t offset;
  } snap[] = {
      {123, 200, 5, 120},   // (80 + 123 + 20) / 40 = 5: hour 3
      {0, 200, 2, 0},       // hour 0
      {920, 200, 25, 920},  // hour 23
      {0, 120, 2, 40},      // half 40: (40 + 20) / 40 = 1, a blank row: row 2
      {1000, 120, 25, 960}, // (40 + 1000 + 20) / 40 = 26, blank: row 25
      {139, 200, 5, 120},   // 239 / 40 = 5
      {140, 200, 6, 160},   // 240 / 40 = 6
  };
  for (const auto& c : snap) {
    const files::WheelSnap s = files::wheelSnap(c.p, 40, c.H, 28);
    EXPECT_EQ(s.row, c.row) << "p " << c.p << " H " << c.H;
    EXPECT_EQ(s.offset, c.offset) << "p " << c.p << " H " << c.H;
  }
  // Rows that do not fill the list: nothing to scroll.
  EXPECT_EQ(files::wheelMaxOffset(40, 2000, 28), 0);
  // The 28 rows take 1120 pixels, less than the list's 2000, so the greatest offset is 0. Centring
  // row 20 would need 800 − 980 = −180, which is held at 0 as well.
  EXPECT_EQ(files::wheelOffsetForRow(20, 40, 2000, 28), 0);
}

using Days = std::set<int>;

// Resets the state that the windows read from outside themselves. Tests reach the form through the
// helpers below, and the helpers that press controls must run inside driver.Run.
class SchedulesTest : public DeviceOpsTest {
 protected:
  void SetUp() override {
    DeviceOpsTest::SetUp();
    // A test that stops at a fatal assertion never reaches its own reset, so a failing clock could
    // otherwise still be in place here.
    ScheduledRebootForm::setLocalTimeForTesting(nullptr);
  }
  void TearDown() override {
    SetPhones({});
    DeviceOpsTest::TearDown();
  }
  // Visible phones in this order; each pair is (equipment id, ticked).
  static void SetPhones(const std::vector<std::pair<int32_t, bool>>& phones) {
    // The map and the visible list change under one lock, so another thread that takes it cannot
    // find a listed id whose phone is not in the map yet.
    auto& users = UserManager::getInstance();
    auto lock = users.lock();
    users.getPadInfoMap().clear();
    users.getVisiblePadList().clear();
    for (const auto& [id, ticked] : phones) {
      auto pad = makePadInfo();
      pad->equipmentId = id;
      pad->selected = ticked;
      users.getPadInfoMap()[id] = pad;
      users.getVisiblePadList().push_back(id);
    }
  }
  // Index 0 is the daily box and 1 to 7 are Monday to Sunday, the same numbers the reported sets
  // and the request's weekDays use, except that 0 never appears in those.
  ui::CheckBox* Box(ui::Window* w, int day) {
    return driver.FindAs<ui::CheckBox>(w, wideToUtf8(RepeatSelectorPopup::kBoxNames[day]));
  }
  std::vector<bool> Ticks(ui::Window* w) {
    std::vector<bool> out;
    for (int d = 0; d < 8; ++d) out.push_back(Box(w, d)->IsSelected());
    return out;
  }
  // Builds the startTime the form is expected to send: the local date at midnight. tm_year counts
  // from 1900 and tm_mon from 0, so 126, 11 and 14 give "2026-12-14 00:00:00".
  static std::string Today() {
    const time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d 00:00:00", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return buf;
  }
  ScheduledRebootForm* OpenForm() {
    ScheduledRebootForm* form = driver.Open<ScheduledRebootForm>();
    // Moves the driver's clock past the form's settling time, so tests begin with the wheels at
    // rest. The result is null when the window did not open, which callers have to check.
    if (form) driver.AdvanceTime(ScheduledRebootForm::kSettleMs);
    return form;
  }
  // Ticks the given days in the form's picker (opened by a press on the
  // repeat box) and leaves the picker open.
  void TickDays(ScheduledRebootForm* form, const Days& days) {
    // The pending work must run between the press and the question for the popup, as the assertion
    // below needs the picker to exist already.
    driver.MouseDown(form, ui::TestDriver::CenterOf(driver.Find(form, "repeat_selector_box")));
    driver.RunPending();
    RepeatSelectorPopup* popup = form->repeatPopup();
    ASSERT_NE(popup, nullptr);
    // Each click toggles, so a day that is already ticked is switched off. Days is an ordered set:
    // {5, 1, 3} would still be clicked as 1, 3, 5.
    for (int d : days) driver.Click(Box(popup, d));
  }
  // Settling the workers matters most to tests that expect no request or no box, which could
  // otherwise look before the work was done.
  void Press(ScheduledRebootForm* form) {
    driver.Click(driver.Find(form, "btn_ok"));
    SettleWorkers();
  }
};

// Every click must give exactly one report holding the whole set. Daily is tied to the seven days:
// it ticks or clears them all, ticking the seventh day ticks it, and clearing one day clears it.
TEST_F(SchedulesTest, PickerTickSequencesKeepBoxesAndReportTheSet) {
  const std::vector<bool> none(8, false), all(8, true);
  driver.Run([&] {
    struct Step {
      int day;
      // The outer braces are the list of reports and the inner ones a set, so {{}} means one
      // report of an empty set, not silence.
      std::vector<Days> reports;  // what this click reports
      std::vector<bool> ticks;    // daily, Monday .. Sunday afterwards
    };
    struct Case {
      const char* name;
      Days start;
      std::vector<Step> steps;
    } cases[] = {
        {"daily on and off", {}, {{0, {{1, 2, 3, 4, 5, 6, 7}}, all}, {0, {{}}, none}}},
        {"Monday to Sunday",
         {},
         {{1, {{1}}, {0, 1, 0, 0, 0, 0, 0, 0}},
          {2, {{1, 2}}, {0, 1, 1, 0, 0, 0, 0, 0}},
          {3, {{1, 2, 3}}, {0, 1, 1, 1, 0, 0, 0, 0}},
          {4, {{1, 2, 3, 4}}, {0, 1, 1, 1, 1, 0, 0, 0}},
          {5, {{1, 2, 3, 4, 5}}, {0, 1, 1, 1, 1, 1, 0, 0}},
          {6, {{1, 2, 3, 4, 5, 6}}, {0, 1, 1, 1, 1, 1, 1, 0}},
          {7, {{1, 2, 3, 4, 5, 6, 7}}, all}}},
        {"one day off of seven", {1, 2, 3, 4, 5, 6, 7}, {{3, {{1, 2, 4, 5, 6, 7}}, {0, 1, 1, 0, 1, 1, 1, 1}}}},
        {"daily over some days", {2, 5}, {{0, {{1, 2, 3, 4, 5, 6, 7}}, all}}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto* popup = driver.Open<RepeatSelectorPopup>();
      ASSERT_NE(popup, nullptr);
      std::vector<Days> reports;
      // The starting days are set before the callback is attached, and the log is emptied before
      // each click, so a step is compared with its own reports alone.
      popup->SetSelectedDays(c.start);
      popup->SetSelectionChangedCallback([&](const Days& d) { reports.push_back(d); });
      for (const Step& s : c.steps) {
        reports.clear();
        driver.Click(Box(popup, s.day));
        EXPECT_EQ(reports, s.reports) << "click " << s.day;
        EXPECT_EQ(Ticks(popup), s.ticks) << "click " << s.day;
      }
      popup->DestroyWindow();
      driver.RunPending();
    }

    // Setting the set reports nothing; events during the picker's own
    // updates are ignored.
    auto* popup = driver.Open<RepeatSelectorPopup>();
    ASSERT_NE(popup, nullptr);
    int reports = 0;
    popup->SetSelectionChangedCallback([&](const Days&) { ++reports; });
    popup->SetSelectedDays({1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(Ticks(popup), all);
    popup->SetSelectedDays({});
    EXPECT_EQ(Ticks(popup), none);
    // Holds the flag by hand, as the picker does while it changes its own boxes. Ticking Thursday
    // and calling the daily handler must then leave the set empty and the count at 0, though the
    // handler still returns true.
    popup->m_is_updating = true;
    Box(popup, 4)->Selected(true, true);
    EXPECT_TRUE(popup->OnDaySelected(0));
    EXPECT_TRUE(popup->selectedDays().empty());
    popup->m_is_updating = false;
    EXPECT_EQ(reports, 0);
  });
}

TEST_F(SchedulesTest, PickerClosesOnOutsidePressAndDeactivation) {
  driver.Run([&] {
    auto* popup = driver.Open<RepeatSelectorPopup>();
    ASSERT_NE(popup, nullptr);
    // Inside: reaches the box and the picker stays.
    driver.Click(Box(popup, 2));
    EXPECT_TRUE(Box(popup, 2)->IsSelected());
    EXPECT_EQ(ui::TestDriver::FindWindows(L"RepeatSelectorPopup").size(), 1u);
    for (UINT msg : {WM_LBUTTONDOWN, WM_RBUTTONDOWN, WM_MBUTTONDOWN}) {
      SCOPED_TRACE(msg);
      auto* p = driver.Open<RepeatSelectorPopup>();
      ASSERT_NE(p, nullptr);
      const ui::UiRect rc = p->GetClientRect();
      // A mouse message packs y into the high word and x into the low word. The mask keeps the low
      // 16 bits of −20, 0xFFEC, so that the sign bits do not spill into y. The point lies left of
      // the window and 30 pixels below it.
      const LPARAM outside = static_cast<LPARAM>((static_cast<uint32_t>(rc.bottom + 30) << 16) |
                                                 (static_cast<uint32_t>(-20) & 0xFFFF));
      EXPECT_EQ(p->HandleMessage(msg, 0, outside), 0);
      driver.RunPending();
      // Opening it took the activation from the earlier one, which closed.
      EXPECT_TRUE(ui::TestDriver::FindWindows(L"RepeatSelectorPopup").empty());
    }
    popup = driver.Open<RepeatSelectorPopup>();
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(popup->HandleMessage(WM_ACTIVATE, 1, 0), 0);  // activated: stays
    driver.RunPending();
    EXPECT_EQ(ui::TestDriver::FindWindows(L"RepeatSelectorPopup").size(), 1u);
    EXPECT_EQ(popup->HandleMessage(WM_ACTIVATE, WA_INACTIVE, 0), 0);
    driver.RunPending();
    EXPECT_TRUE(ui::TestDriver::FindWindows(L"RepeatSelectorPopup").empty());
  });
}

TEST_F(SchedulesTest, FormSendsTheChosenScheduleForTheTickedVisiblePhones) {
  // 40003 is ticked but not listed; 40002 is listed but not ticked.
  SetPhones({{40001, true}, {40002, false}, {40004, true}});
  {
    // SetPhones enters each phone in both the map and the visible list, so the phone that is
    // ticked but not listed has to be added to the map by hand.
    auto& users = UserManager::getInstance();
    auto lock = users.lock();
    auto pad = makePadInfo();
    pad->equipmentId = 40003;
    pad->selected = true;
    users.getPadInfoMap()[40003] = pad;
  }
  const std::string targets = R"("targets":[{"equipmentId":40001},{"equipmentId":40004}])";
  driver.Run([&] {
    ScheduledRebootForm* form = OpenForm();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(driver.Text(driver.Find(form, "label_selected_devices")), "已选设备：2台");
    auto* hours = driver.FindAs<ui::ListBox>(form, "listbox_hour");
    auto* minutes = driver.FindAs<ui::ListBox>(form, "listbox_minute");
    // The list is 200 high and a row 40, so five rows show and the third is the centre. Two blank
    // rows at each end let the first and last values reach it: 24 + 4 = 28 and 60 + 4 = 64.
    ASSERT_EQ(hours->GetCount(), 28);
    ASSERT_EQ(minutes->GetCount(), 64);
    // Returns "?" for a missing row or label, which keeps a broken row apart from a blank one,
    // whose text is "".
    auto rowText = [](ui::ListBox* list, int i) {
      auto* row = dynamic_cast<ui::Box*>(list->GetItemAt(static_cast<size_t>(i)));
      ui::Control* label = row ? row->FindSubControl(std::wstring(L"label_time")) : nullptr;
      return label ? label->GetUTF8Text() : std::string("?");
    };
    EXPECT_EQ(rowText(hours, 1), "");
    EXPECT_EQ(rowText(hours, 2), "00");
    EXPECT_EQ(rowText(hours, 25), "23");
    EXPECT_EQ(rowText(minutes, 61), "59");
    EXPECT_FALSE(hours->GetItemAt(1)->IsEnabled());
    EXPECT_FALSE(minutes->GetItemAt(62)->IsEnabled());

    // Untouched wheels, every day.
    TickDays(form, {0});
    EXPECT_EQ(driver.Text(driver.Find(form, "label_repeat_value")), "每天");
    Press(form);
    ASSERT_TRUE(service.WaitForRequests(1, 30s, kCreatePath));
    // Every day is sent as scheduleType 2 without weekDays. The whole text is compared, including
    // the alphabetical key order and the closing line break, so a new field in the request fails
    // here.
    EXPECT_EQ(Bodies(kCreatePath).back(),
              R"({"actionType":101,"enabled":1,"remark":"客户端创建的定时重启任务",)"
              R"("scheduleRule":{"time":"00:00:00"},"scheduleType":2,"startTime":")" +
                  Today() + R"(",)" + targets + "," + R"("taskName":"定时重启任务"})" "\n");
    // Boxes still open are destroyed instead of answered, because answering the success box closes
    // the form and the steps below still use it.
    for (ui::Window* box : ui::TestDriver::FindWindows(L"MsgBox")) box->DestroyWindow();

    // 07:30 on Monday, Wednesday and Friday (a new picker from the form's set).
    ASSERT_TRUE(driver.SelectItem(hours, 9));
    ASSERT_TRUE(driver.SelectItem(minutes, 32));
    EXPECT_EQ(form->selectedHour(), 7);
    EXPECT_EQ(form->selectedMinute(), 30);
    TickDays(form, {0});  // unticks all
    EXPECT_EQ(driver.Text(driver.Find(form, "label_repeat_value")), "请选择");
    TickDays(form, {1, 3, 5});
    // The label names the first two days and shortens the rest to "...", while the request below
    // still carries all three.
    EXPECT_EQ(driver.Text(driver.Find(form, "label_repeat_value")), "每周一、每周三...");
    Press(form);
    ASSERT_TRUE(service.WaitForRequests(2, 30s, kCreatePath));
    EXPECT_EQ(Bodies(kCreatePath).back(),
              R"({"actionType":101,"enabled":1,"remark":"客户端创建的定时重启任务",)"
              R"("scheduleRule":{"time":"07:30:00","weekDays":[1,3,5]},"scheduleType":3,"startTime":")" +
                  Today() + R"(",)" + targets + "," + R"("taskName":"定时重启任务"})" "\n");
    // btn_ok stays live: another press sends another request.
    for (ui::Window* box : ui::TestDriver::FindWindows(L"MsgBox")) box->DestroyWindow();
    Press(form);
    ASSERT_TRUE(service.WaitForRequests(3, 30s, kCreatePath));
  });
}

TEST_F(SchedulesTest, RefusalsSendNothing) {
  driver.Run([&] {
    // The first case lacks both phones and days and is told about the phones, so that check comes
    // before the one for days. An unticked phone counts the same as none.
    struct {
      std::vector<std::pair<int32_t, bool>> phones;
      Days days;
      const char* box;  // null: the local time fails, nothing is shown
      bool failLocalTime;
    } cases[] = {
        {{{40001, false}}, {}, "请至少选择一台设备", false},
        {{}, {1}, "请至少选择一台设备", false},
        {{{40001, true}}, {}, "请选择重复选项", false},
        {{{40001, true}}, {2}, nullptr, true},
    };
    for (const auto& c : cases) {
      SetPhones(c.phones);
      // The unary plus turns the lambda into a plain function pointer, so that both branches of
      // the conditional can have one type. The hook is set in every round, which also clears it
      // for the cases that need the real clock.
      ScheduledRebootForm::setLocalTimeForTesting(
          c.failLocalTime ? +[](const time_t*, struct tm*) { return false; } : ScheduledRebootForm::LocalTime{nullptr});
      ScheduledRebootForm* form = OpenForm();
      ASSERT_NE(form, nullptr);
      form->OnRepeatDaysChanged(c.days);
      Press(form);
      const auto boxes = MessageBoxes();
      if (c.box) {
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].title, "提示");
        EXPECT_EQ(boxes[0].content, c.box);
      } else {
        EXPECT_TRUE(boxes.empty());
      }
      EXPECT_EQ(ui::TestDriver::FindWindows(ScheduledRebootForm::kClassName).size(), 1u);
      for (ui::Window* w : ui::TestDriver::OpenWindows()) w->DestroyWindow();
      driver.RunPending();
    }
    ScheduledRebootForm::setLocalTimeForTesting(nullptr);
    EXPECT_EQ(service.RequestCount(kCreatePath), 0u);
  });
}

TEST_F(SchedulesTest, SuccessClosesTheFormAfterTheBoxAndFailureKeepsIt) {
  SetPhones({{40001, true}});
  EventLog events;
  driver.Run([&] {
    // An empty data object and absent data lead to the same plain text. Only a nextFireTime in the
    // reply puts the next run into the box.
    struct {
      vxtest::HttpReply reply;
      const char* title;
      const char* content;
      bool closes;
    } cases[] = {
        {FakeService::Ok(Json::Value(Json::objectValue)), "成功", "定时重启任务创建成功！\n请在任务列表中查看详情。", true},
        {FakeService::Ok(), "成功", "定时重启任务创建成功！\n请在任务列表中查看详情。", true},  // no data
        {[] {
           Json::Value d;
           d["taskId"] = 9;
           d["nextFireTime"] = "2026-12-14 03:00:00";
           return FakeService::Ok(d);
         }(),
         "成功", "定时重启任务创建成功！\n下次执行时间：2026-12-14 03:00:00", true},
        {FakeService::Reply(500, "设备不存在"), "错误", "创建定时重启任务失败：\n设备不存在", false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.content);
      service.Script(kCreatePath, {c.reply});
      events.Clear();
      ScheduledRebootForm* form = OpenForm();
      ASSERT_NE(form, nullptr);
      form->OnRepeatDaysChanged({6, 7});
      Press(form);
      // The reply arrives through a worker, so the box has to be awaited while messages are
      // pumped.
      ASSERT_TRUE(PumpUntil([&] { return !MessageBoxes().empty(); }));
      auto boxes = MessageBoxes();
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].title, c.title);
      // The box's text field keeps line breaks as carriage returns.
      std::replace(boxes[0].content.begin(), boxes[0].content.end(), '\r', '\n');
      EXPECT_EQ(boxes[0].content, c.content);
      AnswerMessageBox("btn_yes");
      driver.RunPending();
      EXPECT_EQ(ui::TestDriver::FindWindows(ScheduledRebootForm::kClassName).size(), c.closes ? 0u : 1u);
      // Success asks once for a fresh phone list and a failure asks for nothing. The log is
      // emptied per case, so the comparison also catches a second event.
      EXPECT_EQ(events.List(), c.closes ? std::vector<std::string>{EVENT_REQ_PADINFOLIST} : std::vector<std::string>{});
      for (ui::Window* w : ui::TestDriver::OpenWindows()) w->DestroyWindow();
      driver.RunPending();
    }
  });
}

TEST_F(SchedulesTest, WheelsSnapAfterAUserScrollAndFormsAreIndependent) {
  SetPhones({{40001, true}});
  driver.Run([&] {
    ScheduledRebootForm* first = OpenForm();
    ScheduledRebootForm* second = OpenForm();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(ui::TestDriver::FindWindows(ScheduledRebootForm::kClassName).size(), 2u);
    auto* hours = driver.FindAs<ui::ListBox>(first, "listbox_hour");
    const int h = hours->GetItemAt(0)->GetPos().GetHeight();
    const int H = hours->GetPos().GetHeight();
    // The numbers below rest on these two sizes: (80 + 123 + 20) / 40 = 5, and centring row 5
    // gives 200 − 80 = 120, which is hour 3.
    ASSERT_EQ(h, 40);
    ASSERT_EQ(H, 200);
    EXPECT_EQ(hours->GetScrollPos().cy, 0);  // row 2 centred
    // A user scroll to 123 snaps 200 ms later to offset 120, hour 3.
    hours->SetScrollPosY(123);
    driver.AdvanceTime(199);
    EXPECT_EQ(hours->GetScrollPos().cy, 123);
    driver.AdvanceTime(1);
    EXPECT_EQ(hours->GetScrollPos().cy, 120);
    EXPECT_EQ(first->selectedHour(), 3);
    EXPECT_EQ(hours->GetCurSel(), 5);
    // To the end: hour 23.
    hours->SetScrollPosY(920);
    driver.AdvanceTime(200);
    EXPECT_EQ(first->selectedHour(), 23);
    EXPECT_EQ(second->selectedHour(), 0);
    // Different days on each form.
    first->OnRepeatDaysChanged({1});
    second->OnRepeatDaysChanged({2, 4});
    EXPECT_EQ(driver.Text(driver.Find(first, "label_repeat_value")), "每周一");
    EXPECT_EQ(driver.Text(driver.Find(second, "label_repeat_value")), "每周二、每周四");
    // Press settles the workers before the second form is pressed, which is why bodies[0] belongs
    // to the first form and bodies[1] to the second.
    Press(first);
    Press(second);
    ASSERT_TRUE(service.WaitForRequests(2, 30s, kCreatePath));
    const auto bodies = Bodies(kCreatePath);
    EXPECT_NE(bodies[0].find(R"({"time":"23:00:00","weekDays":[1]})"), std::string::npos) << bodies[0];
    EXPECT_NE(bodies[1].find(R"({"time":"00:00:00","weekDays":[2,4]})"), std::string::npos) << bodies[1];
    // Closing one leaves the other.
    driver.Click(driver.Find(first, "btn_cancel"));
    driver.RunPending();
    EXPECT_EQ(ui::TestDriver::FindWindows(ScheduledRebootForm::kClassName).size(), 1u);
  });
}

}  // namespace
}  // namespace device_ops_test
