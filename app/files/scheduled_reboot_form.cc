/*
 * Lets the user pick a time on two scrolling wheels and a set of weekdays, then creates one
 * repeating task for the ticked phones. InitWindow fills the wheels and connects the controls;
 * scrolling or selecting ends in m_selected_hour or m_selected_minute, and the day popup's reports
 * end in m_selected_repeat_days. reqCreateTask reads these and the ticked phones when OK is
 * pressed, and its reply handlers go back to the UI thread before they touch the window. One flag
 * per wheel tells scrolling done by the code from scrolling done by the user.
 */
#include "app/files/scheduled_reboot_form.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/event_bus.h"
#include "app/core/json_text.h"
#include "app/core/text_util.h"
#include "app/core/thread_ids.h"
#include "app/core/user_manager.h"
#include "app/files/wheel_math.h"
#include "app/ui/msgbox.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/ui/global.h"
#include "platform/kit/ui/widgets.h"

namespace {

constexpr const wchar_t* kRowSkin = L"vexa/time_item.xml";
constexpr const wchar_t* kDayNames[] = {L"每周一", L"每周二", L"每周三", L"每周四", L"每周五", L"每周六", L"每周日"};

// reqCreateTask converts the current time through this pointer, which setLocalTimeForTesting can
// swap; false means the conversion failed.
std::atomic<ScheduledRebootForm::LocalTime> g_local_time{[](const time_t* t, struct tm* out) {
  return localtime_r(t, out) != nullptr;
}};

// The equipment ids of the visible phones ticked for batch operations, in
// the order the main window lists them.
std::vector<int32_t> targetPhones() {
  std::vector<int32_t> out;
  auto& users = UserManager::getInstance();
  // Held until the function returns, because the visible list, the map and the entries it points
  // to are all read here.
  auto lock = users.lock();
  auto& pads = users.getPadInfoMap();
  for (int32_t id : users.getVisiblePadList()) {
    auto it = pads.find(id);
    // A visible id may have no entry or a null one. Such ids, phones that are not ticked and
    // phones with equipment id 0 are left out, so callers must expect an empty result.
    if (it == pads.end() || !it->second) continue;
    if (it->second->equipmentId != 0 && it->second->selected) out.push_back(it->second->equipmentId);
  }
  return out;
}

// Tests only that 1 to 7 are all present. Other values in the set do not matter here, which is why
// reqCreateTask compares the size as well.
bool allDays(const std::set<int>& days) {
  for (int d = 1; d <= 7; ++d)
    if (!days.count(d)) return false;
  return true;
}

void fillWheel(ui::ListBox* list, int values, ui::Window* window) {
  if (!list) return;
  // Two blank rows stand before the values and two after, so value v sits on row v + 2. With 24
  // hours there are 28 rows: 00 is row 2, 23 is row 25, and rows 0, 1, 26 and 27 are blank.
  const int rows = values + 4;
  for (int i = 0; i < rows; ++i) {
    auto* row = new ui::ListContainerElement();
    // The row has not been given to the list yet, so it is deleted here. Rows added before it
    // stay, and filling stops.
    if (!ui::GlobalManager::FillBoxWithCache(row, kRowSkin)) {
      LogError("ScheduledRebootForm: the row skin cannot be read");
      delete row;
      return;
    }
    row->SetClass(L"listitem", window->GetResources());
    const bool blank = i < 2 || i >= values + 2;
    wchar_t text[8] = L"";
    if (!blank) swprintf(text, 8, L"%02d", i - 2);
    if (ui::Control* label = row->FindSubControl(std::wstring(L"label_time"))) label->SetText(text);
    // Padding has no value to choose, so it is disabled; onWheelSelect checks the row number too.
    if (blank) row->SetEnabled(false);
    list->Add(row);
  }
}

}  // namespace

void ScheduledRebootForm::setLocalTimeForTesting(LocalTime fn) {
  // A null argument brings back the localtime_r conversion.
  g_local_time = fn ? fn : [](const time_t* t, struct tm* out) { return localtime_r(t, out) != nullptr; };
}

int ScheduledRebootForm::rowHeight(ui::ListBox* list) {
  // 40 is the answer when there is no list or no row to measure. A row that exists but has not
  // been laid out gives 0, which the scrolling code takes as a sign to try again later.
  if (!list || list->GetCount() == 0) return 40;
  ui::Control* first = list->GetItemAt(0);
  return first ? first->GetPos().GetHeight() : 40;
}

void ScheduledRebootForm::InitWindow() {
  m_listbox_hour = dynamic_cast<ui::ListBox*>(FindControl(std::wstring(L"listbox_hour")));
  m_listbox_minute = dynamic_cast<ui::ListBox*>(FindControl(std::wstring(L"listbox_minute")));
  m_label_selected_devices = FindControl(std::wstring(L"label_selected_devices"));
  m_label_repeat_value = FindControl(std::wstring(L"label_repeat_value"));
  m_repeat_selector_box = FindControl(std::wstring(L"repeat_selector_box"));

  // The count is taken once, when the window opens. reqCreateTask collects the phones afresh, so
  // the number sent can differ if ticks change in between.
  if (m_label_selected_devices) {
    wchar_t text[64];
    swprintf(text, 64, L"已选设备：%d台", static_cast<int>(targetPhones().size()));
    m_label_selected_devices->SetText(text);
  }
  fillWheel(m_listbox_hour, 24, this);
  fillWheel(m_listbox_minute, 60, this);
  // The scroll step is one row; before layout the first row has no height
  // yet, and then the skin's row height stands in.
  int h = rowHeight(m_listbox_hour);
  if (h <= 0 && m_listbox_hour && m_listbox_hour->GetCount() > 0)
    h = m_listbox_hour->GetItemAt(0)->GetFixedHeight();
  // The hour wheel's height serves both wheels, as their rows come from the same skin. If it is
  // still unknown, the scroll bars keep their own step.
  if (h > 0) {
    for (ui::ListBox* list : {m_listbox_hour, m_listbox_minute})
      if (list) list->GetVerticalScrollBar()->SetLineSize(h, true);
  }
  // Row 2 is value 00 on both wheels, which matches the zeros stored below. This runs before the
  // select handlers are attached, so it cannot start a scroll.
  for (ui::ListBox* list : {m_listbox_hour, m_listbox_minute})
    if (list) list->SelectItem(2, false, false);
  m_selected_hour = 0;
  m_selected_minute = 0;

  // The scroll position depends on row and list heights, so it is set after a delay that gives
  // layout a chance to finish.
  nbase::ThreadManager::PostDelayedTask(kThreadUI, ToWeakCallback([this] {
                                          ScrollListToItem(m_listbox_hour, 2);
                                          ScrollListToItem(m_listbox_minute, 2);
                                        }),
                                        kSettleMs);

  for (ui::ListBox* list : {m_listbox_hour, m_listbox_minute}) {
    if (!list) continue;
    list->AttachSelect([this, list](ui::EventArgs*) {
      onWheelSelect(list);
      return true;
    });
    list->AttachScrollChange([this, list](ui::EventArgs*) {
      onWheelScroll(list);
      return true;
    });
  }
  if (ui::Control* ok = FindControl(std::wstring(L"btn_ok"))) {
    ok->AttachClick([this](ui::EventArgs*) {
      reqCreateTask();
      return true;
    });
  }
  // Both buttons close the form without sending anything.
  for (const wchar_t* name : {L"btn_cancel", L"closebtn"}) {
    if (ui::Control* btn = FindControl(std::wstring(name))) {
      btn->AttachClick([this](ui::EventArgs*) {
        Close(1);
        return true;
      });
    }
  }
  if (m_repeat_selector_box) {
    m_repeat_selector_box->AttachButtonDown([this](ui::EventArgs*) {
      ShowRepeatSelector();
      return true;
    });
  }
}

// Turns the selected row into a value and brings that row into place. Blank rows and no selection
// are ignored: for hours rows 2 to 25 count, and row 9 stores 7.
void ScheduledRebootForm::onWheelSelect(ui::ListBox* list) {
  const int i = list->GetCurSel();
  const int values = list == m_listbox_hour ? 24 : 60;
  if (i < 2 || i > values + 1) return;
  (list == m_listbox_hour ? m_selected_hour : m_selected_minute) = i - 2;
  ScrollListToItem(list, i);
}

void ScheduledRebootForm::onWheelScroll(ui::ListBox* list) {
  // Scrolling done by the code also raises this event; without the check, each correction would
  // post a further snap.
  if (scrollingFlag(list)) return;
  nbase::WeakCallbackFlag& flag = list == m_listbox_hour ? m_hour_snap_flag : m_minute_snap_flag;
  // Each user scroll posts its own snap; each snaps from the position at the
  // time it runs.
  nbase::ThreadManager::PostDelayedTask(kThreadUI, flag.ToWeakCallback([this, list] {
                                          bool& scrolling = scrollingFlag(list);
                                          // Set around the snap so that the scroll it makes is not
                                          // taken for one by the user.
                                          scrolling = true;
                                          SnapListToNearestItem(list);
                                          scrolling = false;
                                        }),
                                        kSettleMs);
}

void ScheduledRebootForm::ScrollListToItem(ui::ListBox* list, int index) {
  if (!list) return;
  const int h = rowHeight(list);
  if (h <= 0) {
    // Rows not laid out yet: try once more when they are.
    nbase::ThreadManager::PostDelayedTask(kThreadUI, ToWeakCallback([this, list, index] {
                                            if (rowHeight(list) > 0) ScrollListToItem(list, index);
                                          }),
                                          kSettleMs);
    return;
  }
  const int H = list->GetPos().GetHeight();
  const int64_t offset = files::wheelOffsetForRow(index, h, H, list->GetCount());
  bool& scrolling = scrollingFlag(list);
  scrolling = true;
  list->GetVerticalScrollBar()->SetScrollPos(offset);
  list->Invalidate();
  // Cleared by a posted task and not at once, so that scroll events arriving before that task runs
  // are still recognised as the code's own.
  nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this, list] { scrollingFlag(list) = false; }));
}

// Asks wheelSnap for the row nearest the current position and its exact offset, then moves,
// selects and stores that row.
void ScheduledRebootForm::SnapListToNearestItem(ui::ListBox* list) {
  if (!list) return;
  const int h = rowHeight(list);
  if (h <= 0) {
    // By the time this runs onWheelScroll has already cleared the flag, so the retry has to set it
    // again itself. It too gives up if there is still no height.
    nbase::ThreadManager::PostDelayedTask(kThreadUI, ToWeakCallback([this, list] {
                                            if (rowHeight(list) <= 0) return;
                                            bool& scrolling = scrollingFlag(list);
                                            scrolling = true;
                                            SnapListToNearestItem(list);
                                            scrolling = false;
                                          }),
                                          kSettleMs);
    return;
  }
  const int H = list->GetPos().GetHeight();
  const files::WheelSnap snap =
      files::wheelSnap(list->GetVerticalScrollBar()->GetScrollPos(), h, H, list->GetCount());
  list->GetVerticalScrollBar()->SetScrollPos(snap.offset);
  list->SelectItem(snap.row, false, true);
  // Rows 0 and 1 are padding and would give a negative value, so the previous hour or minute is
  // kept for them. Row 32 on the minute wheel stores 30.
  if (snap.row >= 2) (list == m_listbox_hour ? m_selected_hour : m_selected_minute) = snap.row - 2;
}

void ScheduledRebootForm::ShowRepeatSelector() {
  if (!m_repeat_selector_box) return;
  const ui::UiRect box = m_repeat_selector_box->GetPos();
  ui::UiPoint anchor{box.left - 5, box.bottom - 10};
  // Control positions are relative to the window, while the popup is placed in screen coordinates.
  ClientToScreen(anchor);
  m_repeat_popup = new RepeatSelectorPopup();
  RepeatSelectorPopup* popup = m_repeat_popup;
  // If creation fails the popup is still owned here, so it is deleted and the member is cleared to
  // leave no dangling pointer.
  if (!popup->Create(GetHWND(), L"", 0x90CF0000, 0x88, true)) {
    LogError("ScheduledRebootForm: the repeat picker cannot be created");
    delete popup;
    m_repeat_popup = nullptr;
    return;
  }
  // Given before the popup is shown, so that its boxes open with the days chosen earlier.
  popup->SetSelectedDays(m_selected_repeat_days);
  popup->SetSelectionChangedCallback([this](const std::set<int>& days) { OnRepeatDaysChanged(days); });
  popup->ShowWindow(true, false);
  // SWP_NOSIZE makes the empty rectangle count as a position only, so the popup keeps its size.
  popup->SetPos(ui::UiRect{anchor.x, anchor.y, anchor.x, anchor.y}, false, SWP_SHOWWINDOW | SWP_NOACTIVATE | SWP_NOSIZE,
                HWND_TOPMOST);
}

void ScheduledRebootForm::OnRepeatDaysChanged(const std::set<int>& days) {
  // The form keeps its own copy, which outlasts the popup: it fills the next popup and goes into
  // the request.
  m_selected_repeat_days = days;
  UpdateRepeatDisplayText();
  LogInfo("重复选项已更新，当前选中数量: {}", days.size());
}

void ScheduledRebootForm::UpdateRepeatDisplayText() {
  if (!m_label_repeat_value) {
    LogError("m_label_repeat_value 为空!");
    return;
  }
  std::wstring text;
  if (m_selected_repeat_days.empty()) {
    text = L"请选择";
  } else if (allDays(m_selected_repeat_days)) {
    text = L"每天";
  } else {
    // The set is ordered, so the names come out from Monday on. At most two are written and more
    // are shown by dots: {1, 3} gives 每周一、每周三 and {1, 3, 5} gives 每周一、每周三...
    int taken = 0;
    for (int d : m_selected_repeat_days) {
      if (d < 1 || d > 7) continue;
      ++taken;
      if (taken == 1) text = kDayNames[d - 1];
      else if (taken == 2) text += std::wstring(L"、") + kDayNames[d - 1];
    }
    if (taken > 2) text += L"...";
  }
  m_label_repeat_value->SetText(text);
  LogInfo("设置文本: {}", wideToUtf8(text));
}

// Checks that there are phones and days, builds the task as JSON and posts it without waiting.
// Either check that fails shows a message and sends nothing.
void ScheduledRebootForm::reqCreateTask() {
  const std::vector<int32_t> phones = targetPhones();
  if (phones.empty()) {
    nim_comp::ShowMsgBox(GetHWND(), nullptr, L"请至少选择一台设备", false, L"提示", false, L"STRING_OK", true, L"",
                         false);
    return;
  }
  if (m_selected_repeat_days.empty()) {
    nim_comp::ShowMsgBox(GetHWND(), nullptr, L"请选择重复选项", false, L"提示", false, L"STRING_OK", true, L"", false);
    return;
  }
  char timeText[16];
  // Seconds are fixed at zero: hour 7 and minute 5 give 07:05:00.
  snprintf(timeText, sizeof timeText, "%02d:%02d:00", m_selected_hour, m_selected_minute);
  Json::Value rule(Json::objectValue);
  rule["time"] = timeText;
  int scheduleType = 2;
  // Exactly the days 1 to 7 are sent as type 2 with a time alone. Any other set is sent as type 3
  // with a weekDays array, from which values outside 1 to 7 are dropped.
  if (!(m_selected_repeat_days.size() == 7 && allDays(m_selected_repeat_days))) {
    scheduleType = 3;
    Json::Value days(Json::arrayValue);
    for (int d : m_selected_repeat_days)
      if (d >= 1 && d <= 7) days.append(d);
    rule["weekDays"] = days;
  }
  const time_t now = time(nullptr);
  struct tm local {};
  if (!g_local_time.load()(&now, &local)) {
    LogError("localtime_s 失败，无法创建定时任务");
    return;
  }
  char startTime[40];
  // The task starts at midnight of the current local day, whatever time was picked. tm_year counts
  // from 1900 and tm_mon from 0, hence the two additions.
  snprintf(startTime, sizeof startTime, "%04d-%02d-%02d 00:00:00", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday);
  Json::Value body(Json::objectValue);
  body["taskName"] = "定时重启任务";
  body["actionType"] = 101;
  body["scheduleType"] = scheduleType;
  body["scheduleRule"] = rule;
  body["startTime"] = startTime;
  body["remark"] = "客户端创建的定时重启任务";
  body["enabled"] = 1;
  Json::Value targets(Json::arrayValue);
  for (int32_t id : phones) {
    Json::Value t(Json::objectValue);
    t["equipmentId"] = id;
    targets.append(t);
  }
  body["targets"] = targets;
  const std::string text = compactJson(body);
  // The log line is the body without its final line feed.
  LogInfo("创建定时重启任务: {}", std::string_view(text).substr(0, text.size() - 1));
  const std::wstring url = AppConfig::getInstance().getApiBaseUrl() + utf8ToWide(kCreatePath);
  // The handlers run on an HTTP worker: they touch only the reply, the
  // message and the flag taken here, and post the rest to the UI thread.
  const std::weak_ptr<nbase::WeakFlag> flag = GetWeakFlag();
  HttpManager::GetInstance()->http_post_token(
      url, text,
      [this, flag](const Json::Value& reply) {
        // The reply is read on the worker and only the resulting string, copied into the task,
        // crosses to the UI thread.
        const std::string next = readCreateReply(reply);
        nbase::ThreadManager::PostTask(kThreadUI, nbase::WeakCallback<std::function<void()>>(
                                                      flag, [this, next] { showSuccess(next); }));
      },
      [this, flag](int code, const std::wstring& message) {
        LogInfo("创建失败 code: {}, msg: {}", code, wideToUtf8(message));
        nbase::ThreadManager::PostTask(
            kThreadUI, nbase::WeakCallback<std::function<void()>>(flag, [this, message] {
              nim_comp::ShowMsgBox(GetHWND(), nullptr, L"创建定时重启任务失败：\n" + message, false, L"错误", false,
                                   L"STRING_OK", true, L"", false);
            }));
      },
      false);
}

// Logs the reply and returns the next run time as text. The result is empty when data is not an
// object, the field is absent, or its value is null, an array or an object.
std::string ScheduledRebootForm::readCreateReply(const Json::Value& reply) {
  LogInfo("完整响应: {}", compactJson(reply, false));
  const Json::Value& data = reply["data"];
  if (data.isNull()) LogInfo("警告: data 字段为空");
  auto text = [&data](const char* key) {
    if (!data.isObject() || !data.isMember(key)) return std::string();
    const Json::Value& v = data[key];
    return v.isString() || v.isNumeric() || v.isBool() ? v.asString() : std::string();
  };
  const std::string taskId = text("taskId");
  const std::string nextFireTime = text("nextFireTime");
  LogInfo("创建成功 taskId: {}, nextFireTime: {}", taskId, nextFireTime);
  return nextFireTime;
}

// Takes a reply along the same way as the success handler of reqCreateTask: read it here, then
// show the result in a posted step.
void ScheduledRebootForm::onCreateTaskReply(const Json::Value& reply) {
  const std::string next = readCreateReply(reply);
  nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this, next] { showSuccess(next); }));
}

void ScheduledRebootForm::showSuccess(const std::string& nextFireTime) {
  std::wstring content = L"定时重启任务创建成功！\n";
  content += nextFireTime.empty() ? std::wstring(L"请在任务列表中查看详情。") : L"下次执行时间：" + utf8ToWide(nextFireTime);
  nim_comp::ShowMsgBox(
      GetHWND(),
      [this, flag = GetWeakFlag()](nim_comp::MsgBoxRet, bool) {
        // Closing is posted so that the message box callback returns before the form goes away.
        // The flag covers the case that the form has already gone by then.
        nbase::ThreadManager::PostTask(kThreadUI,
                                       nbase::WeakCallback<std::function<void()>>(flag, [this] { Close(1); }));
      },
      content, false, L"成功", false, L"STRING_OK", true, L"", false);
  // Asks for the phone list to be reloaded whatever becomes of the message box, since the task
  // already exists.
  EventBus<>::getInstance().postEvent(EVENT_REQ_PADINFOLIST);
}
