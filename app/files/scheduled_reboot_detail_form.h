// The window in which the signed-in user sees and manages his scheduled
// reboot tasks: twenty to a page (the next page once the list is scrolled
// near its end), each row with its reboot time, its repeat text and an
// enable switch; a pad-code filter; switching a task on or off; deleting
// one after a confirmation (the main window then reloads the phone list,
// whose cards mark scheduled reboots); and the phones of a task in
// ScheduledRebootDeviceForm. Tasks are created elsewhere.
//
// UI thread only. The three requests are synchronous; what touches rows or
// shows a message is posted back, bound weakly to the window.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <json/json.h>

#include "app/files/paged_list.h"
#include "app/files/timed_task_info.h"
#include "platform/kit/ui/window.h"

namespace ui {
class CheckBox;
class ListBox;
class ListContainerElement;
}  // namespace ui

class ScheduledRebootDetailForm : public ui::WindowImplBase {
 public:
  static constexpr const wchar_t* kClassName = L"ScheduledRebootDetailForm";
  static constexpr const wchar_t* kRowSkin = L"vexa/scheduled_reboot_item.xml";
  static constexpr const char* kListPath = "/vantorix/api/timedtask/vcPadTimedTask/list";
  static constexpr const char* kTogglePath = "/vantorix/api/timedtask/vcPadTimedTask/toggle";
  static constexpr const char* kDeletePath = "/vantorix/api/timedtask/vcPadTimedTask/delete";
  static constexpr const wchar_t* kHelpText =
      L"云机过期、转移后自动移除定时重启任务；\n换机、换区、更配后需要将老设备替换成新设备";

  ScheduledRebootDetailForm();

  // Opens the task list over `owner` (the main window), centred and
  // fake-modal; with no owner it is shown on its own. Null when the window
  // could not be made.
  static ScheduledRebootDetailForm* Open(HWND owner);

  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"scheduled_reboot_detail_form.xml"; }
  std::wstring GetWindowClassName() const override { return kClassName; }
  void InitWindow() override;

  void reqTaskList();
  void parseTaskList(const Json::Value& reply);
  void showTaskPage(const PagedList<TimedTaskInfo>::Page& page);
  void addTaskItem(const TimedTaskInfo& task);
  void searchTasks(const std::wstring& text);
  void loadNextPage();
  void onListScroll();
  void reqToggleTask(int32_t taskId, bool enabled, ui::CheckBox* box);
  void reqDeleteTask(ui::ListContainerElement* row, int32_t taskId, const std::wstring& taskName);

  ui::ListBox* taskList = nullptr;
  PagedList<TimedTaskInfo> paging;

 private:
  // A row and whether it still exists.
  struct RowRef {
    ui::ListContainerElement* row = nullptr;
    std::weak_ptr<nbase::WeakFlag> alive;
  };
  void deleteTask(const RowRef& row, int32_t taskId, const std::wstring& taskName);
  void confirmDelete(ui::ListContainerElement* row, int32_t taskId, const std::wstring& taskName);
  void openDevices(const TimedTaskInfo& task);
};
