// The scheduled reboot task list and a task's phones: the repeat texts and
// the typed reading of records by hand-worked tables, the paging rules of
// the shared helper, and both windows headless against the loopback
// service (pages, switches, deletion, searches, failures).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/json_text.h"
#include "app/device_ops/tests/device_ops_test_util.h"
#include "app/files/paged_list.h"
#include "app/files/scheduled_reboot_form.h"
#include "app/files/scheduled_reboot_detail_form.h"
#include "app/files/scheduled_reboot_device_form.h"
#include "app/files/timed_task_info.h"
#include "testing/session_doubles/stand_in_window.h"

namespace device_ops_test {
namespace {

// Tests the task list and the phone list of a task from record reading up to the windows. Tasks
// are seeded in the fake service, a window asks for page 1 when it opens, and the paging helper
// turns each reply into records and then into rows; scrolling near the end asks for the next page.
// The recorded request bodies show which pages and changes were really asked for. Inside the two
// list windows a driver call completes its request before it returns, so checks follow directly
// without waiting.
constexpr char kListPath[] = "/vantorix/api/timedtask/vcPadTimedTask/list";
constexpr char kTogglePath[] = "/vantorix/api/timedtask/vcPadTimedTask/toggle";
constexpr char kDeletePath[] = "/vantorix/api/timedtask/vcPadTimedTask/delete";
constexpr char kTargetsPath[] = "/vantorix/api/timedtask/vcPadTimedTask/targets";
// Registered during static initialisation so that the environment is in place before the first
// test. googletest owns the object afterwards.
const auto* const kWorkers = ::testing::AddGlobalTestEnvironment(new backend_test::Workers);

// Unreadable text is reported as a failure with the text itself, but the caller still gets a value
// back and goes on, since EXPECT does not stop the test.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(parseJson(text, &v)) << text;
  return v;
}

// Type 3 names the chosen weekdays, type 2 is always daily, and other types read as unknown. Days
// keep the order of the rule, numbers outside 1 to 7 are dropped, and more than two end in "...".
// Daily needs seven different days: [1,1,2,3,4,5,6] has seven entries but only six days, so it
// stays a weekly text.
TEST(RepeatTextTest, RulesAndTypesByHand) {
  struct Case {
    int type;
    // Three kinds of bad rule end differently. Text that is not JSON gives "未知"; JSON with a
    // wrongly typed part gives "解析失败" and also drops a time that could be read; a weekDays that is
    // no array only leaves the days out. Type 2 does not look at weekDays, so ["x"] does no harm
    // there.
    const char* rule;
    const wchar_t* time;
    const wchar_t* repeat;
  } cases[] = {
      {3, R"({"time":"08:00:00","weekDays":[1,3]})", L"08:00:00", L"每周一、每周三"},
      {3, R"({"time":"08:00:00","weekDays":[1,3,5]})", L"08:00:00", L"每周一、每周三..."},
      {3, R"({"time":"08:00:00","weekDays":[7,1]})", L"08:00:00", L"每周日、每周一"},
      {3, R"({"time":"08:00:00","weekDays":[5]})", L"08:00:00", L"每周五"},
      {3, R"({"time":"08:00:00","weekDays":[2,4,6,1,3,5,7]})", L"08:00:00", L"每天"},
      {3, R"({"time":"08:00:00","weekDays":[1,1,2,3,4,5,6]})", L"08:00:00", L"每周一、每周一..."},
      {3, R"({"time":"08:00:00","weekDays":[]})", L"08:00:00", L"每周"},
      {3, R"({"time":"08:00:00","weekDays":[0,8]})", L"08:00:00", L"每周"},
      {3, R"({"time":"08:00:00","weekDays":[0,4,9]})", L"08:00:00", L"每周四"},
      {3, R"({"time":"08:00:00","weekDays":"1,3"})", L"08:00:00", L"每周"},
      {2, R"({"time":"03:00:00","weekDays":[1]})", L"03:00:00", L"每天"},
      {2, R"({"time":"03:00:00","weekDays":["x"]})", L"03:00:00", L"每天"},
      {1, R"({"time":"06:15:00"})", L"06:15:00", L"未知类型"},
      {3, "{}", L"--:--:--", L"每周"},
      {2, "{}", L"--:--:--", L"每天"},
      {2, "every day", L"--:--:--", L"未知"},
      {2, R"({"time":[3,0]})", L"--:--:--", L"解析失败"},
      {1, R"({"time":{"h":3}})", L"--:--:--", L"解析失败"},
      {3, R"({"time":"08:00:00","weekDays":[1,"2"]})", L"--:--:--", L"解析失败"},
      {3, R"({"time":"08:00:00","weekDays":[[1]]})", L"--:--:--", L"解析失败"},
      {2, "[1,2]", L"--:--:--", L"解析失败"},
  };
  for (const Case& c : cases) {
    // The function writes both texts into the task it is given, so only the type and the rule have
    // to be filled in beforehand.
    TimedTaskInfo task;
    task.scheduleType = c.type;
    task.scheduleRule = utf8ToWide(c.rule);
    GetRepeatText(task);
    EXPECT_EQ(task.timeText, c.time) << c.type << " " << c.rule;
    EXPECT_EQ(task.repeatText, c.repeat) << c.type << " " << c.rule;
  }
}

// A record needs an integer taskId and is refused without one, while other fields may be missing
// or mistyped. 5000000000 is refused because it lies beyond a 32-bit int, and −3 is accepted
// because the sign is not checked.
TEST(TaskRecordTest, TypedReads) {
  // Only the integer 1 switches a task on.
  struct {
    const char* enabled;
    bool on;
  } switches[] = {{"1", true}, {"true", false}, {"2", false}, {"\"1\"", false}, {"0", false}, {"null", false}};
  for (const auto& s : switches) {
    auto task = readTimedTask(Parse(std::string(R"({"taskId":4,"enabled":)") + s.enabled + "}"));
    ASSERT_TRUE(task) << s.enabled;
    EXPECT_EQ(task->enabled, s.on) << s.enabled;
  }
  // No integer id: no record.
  for (const char* entry : {R"({"taskName":"a"})", R"({"taskId":"4"})", R"({"taskId":4.5})", R"({"taskId":null})",
                            R"({"taskId":5000000000})", "[4]", "4"})
    EXPECT_FALSE(readTimedTask(Parse(entry))) << entry;

  // Fields of other types keep their defaults; a rule that is not a text
  // reads as "{}".
  auto odd = readTimedTask(Parse(
      R"({"taskId":-3,"taskName":7,"actionType":"101","scheduleType":3,"scheduleRule":{"time":"01:00:00"},)"
      R"("nextFireTime":12,"targetCount":2.5,"startTime":"2026-12-01 00:00:00","remark":"备注"})"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->taskId, -3);
  EXPECT_EQ(odd->taskName, L"");
  EXPECT_EQ(odd->actionType, 0);
  EXPECT_EQ(odd->scheduleType, 3);
  EXPECT_EQ(odd->scheduleRule, L"{}");
  EXPECT_EQ(odd->nextFireTime, L"");
  EXPECT_EQ(odd->targetCount, 0);
  EXPECT_EQ(odd->startTime, L"2026-12-01 00:00:00");
  EXPECT_EQ(odd->remark, L"备注");
  // The rule was sent as an object and so replaced by "{}", which is why its 01:00:00 does not
  // appear. The reader fills in the two display texts itself, here from type 3 and an empty rule.
  EXPECT_EQ(odd->timeText, L"--:--:--");
  EXPECT_EQ(odd->repeatText, L"每周");
  // The rule travels as text that itself holds JSON, hence the escaped quotes: one parse yields
  // the record and a second one yields the time and days.
  auto whole = readTimedTask(Parse(
      R"({"taskId":9,"taskName":"夜间","scheduleType":3,"scheduleRule":"{\"time\":\"23:30:00\",\"weekDays\":[6,7]}"})"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->taskName, L"夜间");
  EXPECT_EQ(whole->timeText, L"23:30:00");
  EXPECT_EQ(whole->repeatText, L"每周六、每周日");
}

// The name shown is the first that is not empty: padName, then padCode, then "设备" with the id. A
// value of another type counts as empty, so a padName of 5 and an array as padCode fall through to
// "设备308".
TEST(TaskTargetTest, DisplayNamesAndTypedReads) {
  struct {
    const char* entry;
    const wchar_t* name;
    const wchar_t* code;
  } cases[] = {
      {R"({"equipmentId":305,"padName":"","padCode":""})", L"设备305", L""},
      {R"({"equipmentId":-12})", L"设备-12", L""},
      {R"({"equipmentId":306,"padName":"","padCode":"AC32011"})", L"AC32011", L"AC32011"},
      {R"({"equipmentId":307,"padName":"办公","padCode":"AC32012"})", L"办公", L"AC32012"},
      {R"({"equipmentId":308,"padName":5,"padCode":["x"]})", L"设备308", L""},
  };
  for (const auto& c : cases) {
    auto target = readTaskTarget(Parse(c.entry));
    ASSERT_TRUE(target) << c.entry;
    EXPECT_EQ(target->displayName, c.name) << c.entry;
    EXPECT_EQ(target->padCode, c.code) << c.entry;
  }
  auto typed = readTaskTarget(Parse(R"({"equipmentId":1,"supplierType":"5","status":2})"));
  ASSERT_TRUE(typed);
  // The text "5" is not converted to a number: a mistyped field keeps its default 0 and the target
  // is still accepted.
  EXPECT_EQ(typed->supplierType, 0);
  EXPECT_EQ(typed->status, 2);
  for (const char* entry : {R"({"equipmentId":"305"})", R"({"padCode":"AC1"})", R"({"equipmentId":true})"})
    EXPECT_FALSE(readTaskTarget(Parse(entry))) << entry;
}

// The helper's rules on plain integers: a record is an entry's "n".
std::optional<int> ReadN(const Json::Value& entry) {
  // The object check has to come first, as jsoncpp does not allow a lookup by key on a number or
  // text. An empty result tells the helper to skip the entry.
  if (!entry.isObject() || !entry["n"].isInt()) return std::nullopt;
  return entry["n"].asInt();
}

// Wraps the data in the reply envelope the helper expects. The argument is pasted in as it is, so
// it must be JSON text.
Json::Value ReplyOf(const std::string& data) { return Parse(R"({"code":200,"msg":"ok","data":)" + data + "}"); }

// Follows one list through its whole cycle. advance() moves to the next page, the caller sets
// loading, takeReply() reads the records and settles hasMore, and showPage() updates shownRecords
// and clears loading. Between the last two steps the reply is read but not on screen yet, and
// advance() must refuse.
TEST(PagedListTest, PagesReplaceAndAppendAndTheNextPageWaitsItsTurn) {
  PagedList<int> p({"x", "y", "z"}, &ReadN);
  EXPECT_EQ(p.pageNo, 1);
  EXPECT_EQ(p.pageSize, 20);
  EXPECT_TRUE(p.hasMore);

  // Page 1 of 3 records: an entry without "n" is skipped.
  p.loading = true;
  auto first = p.takeReply(ReplyOf(R"({"total":3,"records":[{"n":1},{"m":2},{"n":2}]})"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->first);
  // Only entries that could be read count towards the total, so three entries with one unreadable
  // leave 2 of 3 and hasMore stays true.
  EXPECT_EQ(first->records, (std::vector<int>{1, 2}));
  EXPECT_TRUE(p.loading);  // until the page is shown
  EXPECT_TRUE(p.hasMore);  // 2 of 3
  EXPECT_FALSE(p.advance());
  EXPECT_EQ(p.showPage(*first), (std::vector<int>{1, 2}));
  EXPECT_FALSE(p.loading);
  EXPECT_EQ(p.shownRecords, (std::vector<int>{1, 2}));

  // Page 2 appends.
  ASSERT_TRUE(p.advance());
  EXPECT_EQ(p.pageNo, 2);
  p.loading = true;
  auto second = p.takeReply(ReplyOf(R"({"total":3,"records":[{"n":3}]})"));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->first);
  // showPage returns just the records whose rows are still to be added, here the new one, while
  // shownRecords holds everything on screen.
  EXPECT_EQ(p.showPage(*second), (std::vector<int>{3}));
  EXPECT_EQ(p.records, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(p.shownRecords, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(p.hasMore);
  // With all three records read there is nothing left to ask for, and the refused call must leave
  // pageNo where it was.
  EXPECT_FALSE(p.advance());
  EXPECT_EQ(p.pageNo, 2);

  // A search starts over: records empty at once, the shown ones stay until
  // page 1 comes and replaces them.
  p.startSearch(L" AC ");
  EXPECT_EQ(p.pageNo, 1);
  // The text is kept exactly as given, spaces included.
  EXPECT_EQ(p.searchText, L" AC ");
  EXPECT_TRUE(p.hasMore);
  EXPECT_TRUE(p.records.empty());
  EXPECT_EQ(p.shownRecords, (std::vector<int>{1, 2, 3}));
  p.loading = true;
  auto again = p.takeReply(ReplyOf(R"({"total":1,"records":[{"n":9}]})"));
  ASSERT_TRUE(again);
  EXPECT_EQ(p.showPage(*again), (std::vector<int>{9}));
  EXPECT_EQ(p.shownRecords, (std::vector<int>{9}));
}

TEST(PagedListTest, RepliesThatCannotBeReadEndTheRequest) {
  // Each reply must be refused and must clear loading, since a list left loading could not ask
  // again. The start value 7 shows how far reading got: without "records" the total 4 is ignored,
  // with "records" of the wrong type it has already been stored, and the text "4" is never taken.
  struct {
    const char* reply;
    int total;  // afterwards, from 7
  } cases[] = {
      {R"({"code":200})", 7},
      {R"({"code":200,"data":[1]})", 7},
      {R"({"code":200,"data":{"total":4}})", 7},
      {R"({"code":200,"data":{"total":4,"records":{"n":1}}})", 4},  // the total is taken first
      {R"({"code":200,"data":{"total":"4","records":5}})", 7},
  };
  for (const auto& c : cases) {
    PagedList<int> p({"x", "y", "z"}, &ReadN);
    p.total = 7;
    p.loading = true;
    EXPECT_FALSE(p.takeReply(Parse(c.reply))) << c.reply;
    EXPECT_FALSE(p.loading) << c.reply;
    EXPECT_EQ(p.total, c.total) << c.reply;
  }
  // Without a total the start value 0 stands: nothing more to ask for.
  PagedList<int> p({"x", "y", "z"}, &ReadN);
  auto page = p.takeReply(ReplyOf(R"({"records":[{"n":1}]})"));
  ASSERT_TRUE(page);
  // One record against a total of 0 already reaches the total, so hasMore turns false even though
  // the service never said so.
  EXPECT_EQ(p.total, 0);
  EXPECT_FALSE(p.hasMore);
  // An empty first page leaves nothing shown.
  p.shownRecords = {5};
  auto empty = p.takeReply(ReplyOf(R"({"total":0,"records":[]})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(p.showPage(*empty).empty());
  EXPECT_TRUE(p.shownRecords.empty());
  EXPECT_FALSE(p.hasMore);
}

// The first argument is the scroll range and the second the position: 500 − 400 = 100 counts as
// near, 500 − 399 = 101 does not. A list too short to scroll has 0 and 0 and is near its end from
// the start.
TEST(PagedListTest, TheNextPageComesWithin100PixelsOfTheEnd) {
  EXPECT_TRUE(pagedListNearEnd(500, 400));
  EXPECT_FALSE(pagedListNearEnd(500, 399));
  EXPECT_TRUE(pagedListNearEnd(500, 500));
  EXPECT_TRUE(pagedListNearEnd(0, 0));
}

// A task as the service lists it.
FakeService::TimedTask MakeTask(int id, const Json::Value& enabled = 1, int type = 3,
                                const std::string& rule = R"({"time":"08:00:00","weekDays":[1,3]})") {
  // enabled is a JSON value, not a bool, so that a test can list a task with true, 2 or "1". The
  // rule is passed as text, the only form the reader accepts.
  FakeService::TimedTask t;
  t.record["taskId"] = id;
  t.record["taskName"] = "任务" + std::to_string(id);
  t.record["actionType"] = 101;
  t.record["scheduleType"] = type;
  t.record["scheduleRule"] = rule;
  t.record["enabled"] = enabled;
  return t;
}

// Seeds the tasks of the demo user and gives access to rows by index and control name. Rows and
// records are checked separately because the windows change them in separate steps.
class TaskListTest : public DeviceOpsTest {
 protected:
  void SetTasks(std::vector<FakeService::TimedTask> tasks) {
    service.SetTimedTasks(FakeService::kDemoUserId, std::move(tasks));
  }
  // n tasks with ids 1..n.
  void SetTaskCount(int n) {
    std::vector<FakeService::TimedTask> tasks;
    for (int i = 1; i <= n; ++i) tasks.push_back(MakeTask(i));
    SetTasks(std::move(tasks));
  }
  // A missing list is reported here by name, but the null still goes back to the caller, which has
  // to stop before using it.
  static ui::ListBox* List(ui::Window* form, const char* name) {
    auto* list = dynamic_cast<ui::ListBox*>(form->FindControl(utf8ToWide(name)));
    EXPECT_NE(list, nullptr) << name;
    return list;
  }
  // Scrolls the laid-out list to `fromEnd` pixels before its end.
  void ScrollTo(ui::Window* form, ui::ListBox* list, int fromEnd) {
    // The layout must run first, since rows that were just added only count in the scroll range
    // afterwards. With a range of 1000 and fromEnd 100 the list moves to 900, and the pending work
    // then carries out any request this sets off.
    form->ProcessLayout();
    list->SetScrollPosY(static_cast<int>(list->GetScrollRange().cy) - fromEnd);
    driver.RunPending();
  }
  ui::Control* RowControl(ui::ListBox* list, int row, const char* name) {
    auto* box = dynamic_cast<ui::Box*>(list->GetItemAt(row));
    return box ? box->FindSubControl(utf8ToWide(name)) : nullptr;
  }
  // A missing row or control gives null here too, because a dynamic_cast of null stays null.
  ui::CheckBox* Switch(ui::ListBox* list, int row) {
    return dynamic_cast<ui::CheckBox*>(RowControl(list, row, "chk_status"));
  }
  void CloseMessageBoxesAndRun() {
    for (ui::Window* box : ui::TestDriver::FindWindows(L"MsgBox")) box->Close(2);
    driver.RunPending();
  }
  // Builds the expected body of a list request. `extra` goes to the front because the keys are
  // written in alphabetical order and "padCode" comes before "pageNo"; it has to end with its own
  // comma.
  static std::string Page(int no, const std::string& extra = "") {
    return "{" + extra + R"("pageNo":)" + std::to_string(no) + R"(,"pageSize":20})" + "\n";
  }
};

// The pages hold 20, 20 and 5 tasks. Each ScrollTo measures from the end of the list as it stands
// then, so the same distance is a different position once rows have been added.
TEST_F(TaskListTest, FortyFiveTasksComeInThreePagesAsTheListIsScrolled) {
  SetTaskCount(45);
  driver.Run([&] {
    auto* form = driver.Open<ScheduledRebootDetailForm>();
    ASSERT_NE(form, nullptr);
    ui::ListBox* list = List(form, "scheduled_reboot_list");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(form->paging.records.size(), 20u);
    EXPECT_EQ(list->GetCount(), 20);
    EXPECT_EQ(form->paging.total, 45);
    EXPECT_TRUE(form->paging.hasMore);
    EXPECT_FALSE(form->paging.loading);
    EXPECT_EQ(driver.Text(RowControl(list, 0, "label_reboot_time")), "08:00:00");
    EXPECT_EQ(driver.Text(RowControl(list, 0, "label_repeat_type")), "每周一、每周三");

    // 101 pixels before the end: not yet.
    ScrollTo(form, list, 101);
    // Still one request, the one made on opening; a single pixel further down sets off page 2.
    EXPECT_EQ(Bodies(kListPath).size(), 1u);
    ScrollTo(form, list, 100);
    EXPECT_EQ(list->GetCount(), 40);
    EXPECT_EQ(form->paging.records.size(), 40u);
    EXPECT_TRUE(form->paging.hasMore);
    EXPECT_EQ(driver.Text(RowControl(list, 20, "label_repeat_type")), "每周一、每周三");
    ScrollTo(form, list, 50);
    EXPECT_EQ(list->GetCount(), 45);
    EXPECT_EQ(form->paging.shownRecords.size(), 45u);
    EXPECT_EQ(form->paging.shownRecords[44].taskId, 45);
    EXPECT_FALSE(form->paging.hasMore);
    ScrollTo(form, list, 0);
    ScrollTo(form, list, 90);
    // The two scrolls after the last page add no body, as hasMore is false by then.
    EXPECT_EQ(Bodies(kListPath), (std::vector<std::string>{Page(1), Page(2), Page(3)}));
  });
}

// A page that fails must not be skipped. advance() moves the page number on before the request, so
// the repeated Page(2) bodies show that a failure does not leave it there.
TEST_F(TaskListTest, AFailedPageIsAskedForAgainOnTheNextScroll) {
  SetTaskCount(45);
  driver.Run([&] {
    auto* form = driver.Open<ScheduledRebootDetailForm>();
    ASSERT_NE(form, nullptr);
    ui::ListBox* list = List(form, "scheduled_reboot_list");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->GetCount(), 20);
    // Page 2 refused, then dropped without an answer: no rows come.
    service.SetReply(kListPath, FakeService::Reply(500, "busy"));
    ScrollTo(form, list, 50);
    // The refusal brings up a box that has to go before the list is scrolled again.
    CloseMessageBoxesAndRun();
    service.SetReply(kListPath, FakeService::Reply(200, "").Drop());
    ScrollTo(form, list, 0);
    EXPECT_EQ(list->GetCount(), 20);
    // Served again: the next scroll asks for page 2, not 3 or 4.
    service.ClearReply(kListPath);
    ScrollTo(form, list, 20);
    EXPECT_EQ(list->GetCount(), 40);
    ScrollTo(form, list, 10);
    EXPECT_EQ(list->GetCount(), 45);
    EXPECT_EQ(form->paging.shownRecords[20].taskId, 21);
    // Page 2 appears three times, once refused, once dropped and once served, and page 3 follows
    // only after that.
    EXPECT_EQ(Bodies(kListPath), (std::vector<std::string>{Page(1), Page(2), Page(2), Page(2), Page(3)}));
  });
}

TEST_F(TaskListTest, OnlyTheInteger1ShowsTheSwitchOn) {
  // The third task alone has the integer 1; true, 2 and the text "1" must all show as off.
  SetTasks({MakeTask(1, true), MakeTask(2, 2), MakeTask(3, 1), MakeTask(4, "1")});
  driver.Run([&] {
    auto* form = driver.Open<ScheduledRebootDetailForm>();
    ASSERT_NE(form, nullptr);
    ui::ListBox* list = List(form, "scheduled_reboot_list");
    ASSERT_EQ(list->GetCount(), 4);
    std::vector<bool> on;
    for (int i = 0; i < 4; ++i) on.push_back(Switch(list, i)->IsSelected());
    EXPECT_EQ(on, (std::vector<bool>{false, false, true, false}));
    EXPECT_TRUE(Bodies(kTogglePath).empty());  // building rows sends nothing
  });
}

TEST_F(TaskListTest, SwitchingSendsOnceAndARefusalTurnsTheSwitchBack) {
  // Two records of task 7: a change updates only the first.
  SetTasks({MakeTask(7, 1), MakeTask(7, 1), MakeTask(8, 0)});
  driver.Run([&] {
    auto* form = driver.Open<ScheduledRebootDetailForm>();
    ASSERT_NE(form, nullptr);
    ui::ListBox* list = List(form, "scheduled_reboot_list");
    ASSERT_EQ(list->GetCount(), 3);

    // The click is on the second row, yet the first record changes, because the record is looked
    // up by task id and the first match is taken. Row 1 thus shows off while record 1 still says
    // on.
    driver.Click(Switch(list, 1));
    EXPECT_FALSE(Switch(list, 1)->IsSelected());
    EXPECT_EQ(Bodies(kTogglePath), (std::vector<std::string>{"{\"enabled\":false,\"taskId\":7}\n"}));
    EXPECT_FALSE(form->paging.records[0].enabled);
    EXPECT_TRUE(form->paging.records[1].enabled);
    EXPECT_FALSE(form->paging.shownRecords[0].enabled);
    EXPECT_TRUE(form->paging.shownRecords[1].enabled);
    EXPECT_TRUE(MessageBoxes().empty());

    // Refused: the switch goes back on without a second request.
    service.SetReply(kTogglePath, FakeService::Reply(500, "任务执行中，无法修改"));
    driver.Click(Switch(list, 0));
    EXPECT_TRUE(Switch(list, 0)->IsSelected());
    // Turning the switch back changes its state again, and that must not send a toggle of its own.
    // The count shows it: one request from the first click, one from this.
    EXPECT_EQ(Bodies(kTogglePath).size(), 2u);
    EXPECT_EQ(Bodies(kTogglePath)[1], "{\"enabled\":false,\"taskId\":7}\n");
    auto boxes = MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].content, "状态切换失败：任务执行中，无法修改");
    EXPECT_EQ(boxes[0].title, "系统提示");
    EXPECT_FALSE(form->paging.records[0].enabled);  // as the last success left it
    AnswerMessageBox("btn_yes");

    // No answer at all (a dropped transfer): the switch goes back too,
    // without a box of its own.
    service.SetReply(kTogglePath, FakeService::Reply(200, "").Drop());
    // Task 8 was off, so the click asked for on and the dropped transfer has to bring the switch
    // back to off.
    driver.Click(Switch(list, 2));
    EXPECT_FALSE(Switch(list, 2)->IsSelected());
    EXPECT_EQ(Bodies(kTogglePath).size(), 3u);
    EXPECT_TRUE(MessageBoxes().empty());
    EXPECT_FALSE(form->paging.records[2].enabled);

    // Switching on a task that was off.
    service.ClearReply(kTogglePath);
    driver.Click(Switch(list, 2));
    EXPECT_EQ(Bodies(kTogglePath).back(), "{\"enabled\":true,\"taskId\":8}\n");
    EXPECT_TRUE(form->paging.records[2].enabled);
    // The request carries the boolean true but the service stores the integer 1, the one value the
    // list reads as on.
    EXPECT_EQ(service.TimedTasks(FakeService::kDemoUserId)[2].record["enabled"].asInt(), 1);
  });
}

// The row and the records are removed by different rules: the clicked row alone leaves the list,
// while every record with its task id leaves both record lists. After deleting task 7 three rows
// stand over two records.
TEST_F(TaskListTest, DeletingAsksFirstAndTakesEveryRecordOfTheTask) {
  SetTasks({MakeTask(7), MakeTask(8), MakeTask(7), MakeTask(9)});
  EventLog events;
  driver.Run([&] {
    auto* form = driver.Open<ScheduledRebootDetailForm>();
    ASSERT_NE(form, nullptr);
    ui::ListBox* list = List(form, "scheduled_reboot_list");
    ASSERT_EQ(list->GetCount(), 4);
    // No more pages: total 4 of 4. Deleting leaves the paging alone.
    const int total = form->paging.total;

    driver.Click(RowControl(list, 2, "btn_delete"));
    auto boxes = MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].content, "确定要删除这个定时重启任务吗？");
    EXPECT_EQ(boxes[0].title, "确认删除");
    AnswerMessageBox("btn_no");
    EXPECT_TRUE(Bodies(kDeletePath).empty());
    EXPECT_EQ(list->GetCount(), 4);

    // The control's address serves only to recognise the row afterwards. It is looked up in the
    // list and must not be dereferenced, as the row may be gone by then.
    ui::Control* third = list->GetItemAt(2);
    driver.Click(RowControl(list, 2, "btn_delete"));
    AnswerMessageBox("btn_yes");
    EXPECT_EQ(Bodies(kDeletePath), (std::vector<std::string>{"{\"taskId\":7}\n"}));
    EXPECT_EQ(list->GetCount(), 3);
    EXPECT_LT(list->GetItemIndex(third), 0);
    std::vector<int> left;
    for (const auto& t : form->paging.records) left.push_back(t.taskId);
    EXPECT_EQ(left, (std::vector<int>{8, 9}));
    left.clear();
    for (const auto& t : form->paging.shownRecords) left.push_back(t.taskId);
    EXPECT_EQ(left, (std::vector<int>{8, 9}));
    boxes = MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].content, "删除任务成功");
    EXPECT_EQ(boxes[0].title, "系统提示");
    EXPECT_EQ(events.List(), (std::vector<std::string>{EVENT_REQ_PADINFOLIST}));
    // The total stays at 4 although two records are left, and hasMore stays false, so a deletion
    // does not set off a request for another page.
    EXPECT_EQ(form->paging.total, total);
    EXPECT_EQ(form->paging.pageNo, 1);
    EXPECT_FALSE(form->paging.hasMore);
    AnswerMessageBox("btn_yes");

    // Refused: the row stays and the box tells why.
    service.SetReply(kDeletePath, FakeService::Reply(500, "任务不存在"));
    // Row 0 is the other row of task 7, which is still on screen although its records are gone, so
    // its button still sends a request.
    driver.Click(RowControl(list, 0, "btn_delete"));
    AnswerMessageBox("btn_yes");
    EXPECT_EQ(list->GetCount(), 3);
    boxes = MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].content, "删除任务失败：任务不存在");
    // One event from the successful deletion; a refused one does not ask for a new phone list.
    EXPECT_EQ(events.List().size(), 1u);
  });
}

// Four searches with the same text meet a dropped transfer, a refusal, a reply without records and
// a normal reply. After each failure loading must be false, otherwise the next click would send
// nothing.
TEST_F(TaskListTest, SearchesSendTheTextAsTypedAndSurviveFailures) {
  SetTasks({MakeTask(1), MakeTask(2)});
  driver.Run([&] {
    auto* form = driver.Open<ScheduledRebootDetailForm>();
    ASSERT_NE(form, nullptr);
    ui::ListBox* list = List(form, "scheduled_reboot_list");
    ASSERT_EQ(list->GetCount(), 2);

    // A dropped transfer calls nothing back; the window can search again.
    service.SetReply(kListPath, FakeService::Reply(200, "").Drop());
    driver.Type(driver.Find(form, "edit_search"), " AC32011 ");
    driver.Click(driver.Find(form, "btn_search"));
    EXPECT_FALSE(form->paging.loading);
    // Starting a search empties the records at once, while the rows are replaced only when page 1
    // has been read. That is why the two differ here.
    EXPECT_TRUE(form->paging.records.empty());
    EXPECT_EQ(list->GetCount(), 2);  // the rows stay until a reply
    EXPECT_TRUE(MessageBoxes().empty());

    // A refusal: the box, and again free to search.
    service.SetReply(kListPath, FakeService::Reply(500, "服务繁忙"));
    driver.Click(driver.Find(form, "btn_search"));
    auto boxes = MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].content, "获取定时任务列表失败：服务繁忙");
    EXPECT_FALSE(form->paging.loading);
    AnswerMessageBox("btn_yes");

    // A reply without records: logged only, even its total left alone.
    service.SetReply(kListPath, FakeService::Ok(Parse(R"({"total":3})")));
    driver.Click(driver.Find(form, "btn_search"));
    EXPECT_FALSE(form->paging.loading);
    // The 2 comes from the page loaded on opening. The reply's 3 is ignored because it has no
    // records beside it.
    EXPECT_EQ(form->paging.total, 2);
    EXPECT_TRUE(MessageBoxes().empty());

    // The demo task 1 has no phone with that code: an empty list.
    service.ClearReply(kListPath);
    driver.Click(driver.Find(form, "btn_search"));
    EXPECT_EQ(list->GetCount(), 0);
    EXPECT_FALSE(form->paging.hasMore);

    driver.Click(driver.Find(form, "btn_reset"));
    EXPECT_EQ(driver.Text(driver.Find(form, "edit_search")), "");
    EXPECT_EQ(list->GetCount(), 2);
    const std::string typed = Page(1, R"("padCode":" AC32011 ",)");
    // Page 1 on opening, four searches with the spaces kept, and the reset, which clears the box
    // and so sends no padCode.
    EXPECT_EQ(Bodies(kListPath),
              (std::vector<std::string>{Page(1), typed, typed, typed, typed, Page(1)}));
  });
}

TEST_F(TaskListTest, TheHelpButtonExplainsInTwoLines) {
  SetTasks({});
  driver.Run([&] {
    auto* form = driver.Open<ScheduledRebootDetailForm>();
    ASSERT_NE(form, nullptr);
    ui::Control* help = driver.Find(form, "btn_help");
    // The pointer is moved onto the button before the tooltip is read, as it would be for a user.
    driver.MouseMove(form, ui::TestDriver::CenterOf(help));
    EXPECT_EQ(help->GetUTF8ToolTipText(), "云机过期、转移后自动移除定时重启任务；\n换机、换区、更配后需要将老设备替换成新设备");
    EXPECT_EQ(List(form, "scheduled_reboot_list")->GetCount(), 0);
    EXPECT_FALSE(form->paging.hasMore);
  });
}

// Opens a second window from a row and follows it until it closes. The request must carry the id
// of the clicked row's task, 8002 for row 1.
TEST_F(TaskListTest, TheViewButtonOpensTheTasksPhonesOverTheList) {
  SetTasks(FakeService::DemoTimedTasks());
  driver.Run([&] {
    auto* form = driver.Open<ScheduledRebootDetailForm>();
    ASSERT_NE(form, nullptr);
    ui::ListBox* list = List(form, "scheduled_reboot_list");
    ASSERT_EQ(list->GetCount(), 4);
    EXPECT_EQ(driver.Text(RowControl(list, 0, "label_repeat_type")), "每天");
    EXPECT_EQ(driver.Text(RowControl(list, 1, "label_repeat_type")), "每周一、每周二...");
    driver.Click(RowControl(list, 1, "btn_view"));
    auto windows = ui::TestDriver::FindWindows(L"ScheduledRebootDeviceForm");
    ASSERT_EQ(windows.size(), 1u);
    // The list is disabled while the phone window is open, so a second one cannot be opened by
    // mouse. It has to be enabled again once that window has closed.
    EXPECT_FALSE(form->IsWindowEnabled());
    EXPECT_EQ(Bodies(kTargetsPath), (std::vector<std::string>{"{\"pageNo\":1,\"pageSize\":20,\"taskId\":8002}\n"}));
    ui::ListBox* phones = List(windows[0], "device_list");
    ASSERT_EQ(phones->GetCount(), 2);
    EXPECT_EQ(driver.Text(RowControl(phones, 0, "label_device_name")), "云手机-已停费");
    EXPECT_EQ(driver.Text(RowControl(phones, 0, "label_device_id")), "AC32013");
    driver.Click(driver.Find(windows[0], "closebtn"));
    driver.RunPending();
    EXPECT_TRUE(ui::TestDriver::FindWindows(L"ScheduledRebootDeviceForm").empty());
    EXPECT_TRUE(form->IsWindowEnabled());
  });
}

TEST_F(TaskListTest, OpenedOverTheMainWindowItKeepsItDisabledUntilClosed) {
  SetTasks({MakeTask(1)});
  driver.Run([&] {
    // A plain window of class MainForm plays the owner, so the test does not need the real main
    // window.
    auto* owner = driver.Open<vxtest::StandInWindow>(L"MainForm", L"");
    ASSERT_NE(owner, nullptr);
    ScheduledRebootDetailForm* form = ScheduledRebootDetailForm::Open(owner->GetHWND());
    ASSERT_NE(form, nullptr);
    driver.RunPending();
    EXPECT_EQ(ui::TestDriver::FindWindows(L"ScheduledRebootDetailForm").size(), 1u);
    EXPECT_TRUE(form->IsWindowVisible());
    // Opening through Open() disables the owner, and closing must enable it again, or the main
    // window would no longer take input.
    EXPECT_FALSE(owner->IsWindowEnabled());
    EXPECT_EQ(List(form, "scheduled_reboot_list")->GetCount(), 1);
    driver.Click(driver.Find(form, "closebtn"));
    driver.RunPending();
    EXPECT_TRUE(ui::TestDriver::FindWindows(L"ScheduledRebootDetailForm").empty());
    EXPECT_TRUE(owner->IsWindowEnabled());
  });
}

// Links both windows through the service: the task is created by one form, stored, and read back
// by the other. The wheels are left alone, which makes the time 00:00:00.
TEST_F(TaskListTest, ATaskMadeInTheCreationWindowShowsAtTheTopOfTheList) {
  SetTasks(FakeService::DemoTimedTasks());
  {
    auto& users = UserManager::getInstance();
    auto lock = users.lock();
    auto pad = makePadInfo();
    pad->equipmentId = 3101;
    pad->selected = true;
    users.getPadInfoMap()[3101] = pad;
    // The phone has to be ticked and also in the visible list, or the creation form would refuse
    // for want of a phone.
    users.getVisiblePadList().assign({3101});
  }
  driver.Run([&] {
    auto* create = driver.Open<ScheduledRebootForm>();
    ASSERT_NE(create, nullptr);
    create->OnRepeatDaysChanged({2, 4});
    create->reqCreateTask();
    // The box appears once the reply has been handled, so the service holds the task by then and
    // the list opened below can find it.
    ASSERT_TRUE(PumpUntil([&] { return !MessageBoxes().empty(); }));
    create->Close(0);
    driver.RunPending();
    CloseMessageBoxesAndRun();

    auto* form = driver.Open<ScheduledRebootDetailForm>();
    ASSERT_NE(form, nullptr);
    ui::ListBox* list = List(form, "scheduled_reboot_list");
    // Four demo tasks and the new one, which the service lists first.
    ASSERT_EQ(list->GetCount(), 5);
    EXPECT_EQ(driver.Text(RowControl(list, 0, "label_reboot_time")), "00:00:00");
    EXPECT_EQ(driver.Text(RowControl(list, 0, "label_repeat_type")), "每周二、每周四");
    EXPECT_TRUE(Switch(list, 0)->IsSelected());
    driver.Click(RowControl(list, 0, "btn_view"));
    auto windows = ui::TestDriver::FindWindows(L"ScheduledRebootDeviceForm");
    ASSERT_EQ(windows.size(), 1u);
    ui::ListBox* phones = List(windows[0], "device_list");
    ASSERT_EQ(phones->GetCount(), 1);
    // The creation request names phones by equipment id alone, so this name and code come from the
    // service.
    EXPECT_EQ(driver.Text(RowControl(phones, 0, "label_device_name")), "云手机-运行");
    EXPECT_EQ(driver.Text(RowControl(phones, 0, "label_device_id")), "AC32011");
  });
  // This fixture does not clear UserManager, so the test removes its phone itself and leaves
  // nothing ticked for later tests.
  auto& users = UserManager::getInstance();
  auto lock = users.lock();
  users.getPadInfoMap().clear();
  users.getVisiblePadList().clear();
}

// Runs the phone window on a single task with id 5. It pages by the same rules as the task list,
// but each request also names the task.
class TaskDevicesTest : public TaskListTest {
 protected:
  // Task 5 with n phones, ids 501.. and pad codes "AC5xx".
  void SetPhoneCount(int n) {
    FakeService::TimedTask t = MakeTask(5);
    for (int i = 1; i <= n; ++i) {
      Json::Value p(Json::objectValue);
      p["equipmentId"] = 500 + i;
      // The number is padded to two digits so that every code has the same length: phone 1 is
      // "AC501" with id 501, phone 41 is "AC541" with id 541.
      p["padCode"] = "AC5" + std::string(i < 10 ? "0" : "") + std::to_string(i);
      p["padName"] = "手机" + std::to_string(i);
      t.targets.push_back(p);
    }
    SetTasks({t});
  }
  // taskId comes after pageNo and pageSize in the alphabetical key order, so it is fixed at the
  // end while a padCode still goes to the front.
  static std::string TargetPage(int no, const std::string& extra = "") {
    return "{" + extra + R"("pageNo":)" + std::to_string(no) + R"(,"pageSize":20,"taskId":5})" + "\n";
  }
};

// Covers paging to the end, then two searches from there. Going past the third page sends nothing
// more, since 41 of 41 phones have been read.
TEST_F(TaskDevicesTest, FortyOnePhonesComeAsPagesOf20And20And1) {
  SetPhoneCount(41);
  driver.Run([&] {
    auto* form = driver.Open<ScheduledRebootDeviceForm>(5);
    ASSERT_NE(form, nullptr);
    ui::ListBox* list = List(form, "device_list");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->GetCount(), 20);
    EXPECT_EQ(driver.Text(RowControl(list, 0, "label_device_name")), "手机1");
    EXPECT_EQ(driver.Text(RowControl(list, 0, "label_device_id")), "AC501");
    ScrollTo(form, list, 100);
    EXPECT_EQ(list->GetCount(), 40);
    ScrollTo(form, list, 0);
    EXPECT_EQ(list->GetCount(), 41);
    EXPECT_EQ(driver.Text(RowControl(list, 40, "label_device_id")), "AC541");
    EXPECT_FALSE(form->paging.hasMore);
    ScrollTo(form, list, 30);
    ScrollTo(form, list, 0);
    EXPECT_EQ(Bodies(kTargetsPath), (std::vector<std::string>{TargetPage(1), TargetPage(2), TargetPage(3)}));

    // A search with an empty text sends no "padCode"; with one it does,
    // and the list holds what matched.
    driver.Click(driver.Find(form, "btn_search"));
    form->ProcessLayout();
    EXPECT_EQ(Bodies(kTargetsPath).back(), TargetPage(1));  // from the top again: no page 2 yet
    // A search has to bring the list back to the top. Left near the end, the shorter list would at
    // once ask for page 2.
    EXPECT_EQ(list->GetScrollPos().cy, 0);
    driver.Type(driver.Find(form, "edit_search"), "AC53");
    driver.Click(driver.Find(form, "btn_search"));
    EXPECT_EQ(Bodies(kTargetsPath).back(), TargetPage(1, R"("padCode":"AC53",)"));
    // "AC53" matches "AC530" to "AC539", ten phones, so a single page replaces the rows shown
    // before.
    EXPECT_EQ(list->GetCount(), 10);
    EXPECT_EQ(driver.Text(RowControl(list, 0, "label_device_id")), "AC530");
  });
}

TEST_F(TaskDevicesTest, NamesFallBackAndEntriesWithoutAWholeIdAreSkipped) {
  FakeService::TimedTask t = MakeTask(5);
  for (const char* entry : {R"({"equipmentId":305,"padName":"","padCode":""})",
                            R"({"equipmentId":"306","padName":"丢弃","padCode":"AC306"})",
                            R"({"equipmentId":307,"padName":"","padCode":"AC307","supplierType":"5"})"})
    t.targets.push_back(Parse(entry));
  // The second entry has its id as text and is dropped, while the third keeps its place although
  // its supplierType is mistyped.
  SetTasks({t});
  driver.Run([&] {
    auto* form = driver.Open<ScheduledRebootDeviceForm>(5);
    ASSERT_NE(form, nullptr);
    ui::ListBox* list = List(form, "device_list");
    ASSERT_EQ(list->GetCount(), 2);
    EXPECT_EQ(driver.Text(RowControl(list, 0, "label_device_name")), "设备305");
    EXPECT_EQ(driver.Text(RowControl(list, 0, "label_device_id")), "");
    EXPECT_EQ(driver.Text(RowControl(list, 1, "label_device_name")), "AC307");
    EXPECT_EQ(driver.Text(RowControl(list, 1, "label_device_id")), "AC307");
    // Three reported, two read: the total still asks for more.
    EXPECT_TRUE(form->paging.hasMore);

    // A refusal shows the service's message and frees the next request.
    service.SetReply(kTargetsPath, FakeService::Reply(500, "任务不存在"));
    driver.Click(driver.Find(form, "btn_reset"));
    auto boxes = MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].content, "获取设备列表失败：任务不存在");
    EXPECT_FALSE(form->paging.loading);
    // The refused reset leaves the two rows on screen, because rows are replaced only by a page
    // that could be read.
    EXPECT_EQ(list->GetCount(), 2);
  });
}

}  // namespace
}  // namespace device_ops_test
