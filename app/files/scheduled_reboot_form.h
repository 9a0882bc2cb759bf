// The window in which the user creates one scheduled reboot task (a timed
// task of the service, action 101) for the phones ticked for batch
// operations: the time of day on two scrolling wheels, the repeat days in
// the weekday picker, and one create request per confirmation. A success
// asks the main window to reload the phone list and closes the form once
// its message box is closed; a refusal leaves the form open.
//
// Every use of a menu entry opens a new form. UI thread only; the request's
// handlers run on an HTTP worker and post back, bound weakly.
#pragma once

#include <cstdint>
#include <ctime>
#include <set>
#include <string>

#include <json/json.h>

#include "app/files/repeat_selector_popup.h"
#include "platform/kit/nbase/callback.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/window.h"

class ScheduledRebootForm : public ui::WindowImplBase {
 public:
  static constexpr const wchar_t* kClassName = L"ScheduledRebootForm";
  static constexpr const char* kCreatePath = "/vantorix/api/timedtask/vcPadTimedTask/create";
  // The delay of the first centring and of each snap after a user scroll.
  static constexpr int kSettleMs = 200;
  static constexpr int kHourRows = 28;
  static constexpr int kMinuteRows = 64;

  ScheduledRebootForm() = default;

  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"scheduled_reboot_form.xml"; }
  std::wstring GetWindowClassName() const override { return kClassName; }
  void InitWindow() override;

  void reqCreateTask();
  // HTTP worker thread: the reply of a success code.
  void onCreateTaskReply(const Json::Value& reply);
  void ShowRepeatSelector();
  void OnRepeatDaysChanged(const std::set<int>& days);
  void UpdateRepeatDisplayText();
  void ScrollListToItem(ui::ListBox* list, int index);
  void SnapListToNearestItem(ui::ListBox* list);

  int selectedHour() const { return m_selected_hour; }
  int selectedMinute() const { return m_selected_minute; }
  const std::set<int>& selectedRepeatDays() const { return m_selected_repeat_days; }
  RepeatSelectorPopup* repeatPopup() const { return m_repeat_popup; }

  // The local-time conversion; a test may make it fail.
  using LocalTime = bool (*)(const time_t*, struct tm*);
  static void setLocalTimeForTesting(LocalTime fn);

 private:
  // Logs the reply and gives its next run time (empty when missing).
  static std::string readCreateReply(const Json::Value& reply);
  void onWheelSelect(ui::ListBox* list);
  void onWheelScroll(ui::ListBox* list);
  void showSuccess(const std::string& nextFireTime);
  bool& scrollingFlag(ui::ListBox* list) { return list == m_listbox_hour ? m_hour_scrolling : m_minute_scrolling; }
  // The height of one row: the first row's, or 40 with no rows.
  static int rowHeight(ui::ListBox* list);

  ui::ListBox* m_listbox_hour = nullptr;
  ui::ListBox* m_listbox_minute = nullptr;
  ui::Control* m_label_selected_devices = nullptr;
  ui::Control* m_label_repeat_value = nullptr;
  ui::Control* m_repeat_selector_box = nullptr;
  RepeatSelectorPopup* m_repeat_popup = nullptr;
  int32_t m_selected_hour = 0;
  int32_t m_selected_minute = 0;
  std::set<int> m_selected_repeat_days;
  bool m_hour_scrolling = false;
  bool m_minute_scrolling = false;
  nbase::WeakCallbackFlag m_hour_snap_flag;
  nbase::WeakCallbackFlag m_minute_snap_flag;
};
