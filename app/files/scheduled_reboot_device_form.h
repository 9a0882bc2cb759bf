// The window that lists the phones one scheduled reboot task covers, twenty
// to a page (the next page once the list is scrolled near its end), each
// with its name and pad code, filtered by a pad-code text. Read-only: it
// changes nothing at the service and posts no event. The task list opens it
// from a row, fake-modal over itself.
//
// UI thread only. The request is synchronous; what touches rows or shows a
// message is posted back, bound weakly to the window.
#pragma once

#include <cstdint>
#include <string>

#include <json/json.h>

#include "app/files/paged_list.h"
#include "app/files/timed_task_info.h"
#include "platform/kit/ui/window.h"

namespace ui {
class ListBox;
}  // namespace ui

class ScheduledRebootDeviceForm : public ui::WindowImplBase {
 public:
  static constexpr const wchar_t* kClassName = L"ScheduledRebootDeviceForm";
  static constexpr const wchar_t* kRowSkin = L"vexa/scheduled_reboot_device_item.xml";
  static constexpr const char* kTargetsPath = "/vantorix/api/timedtask/vcPadTimedTask/targets";

  explicit ScheduledRebootDeviceForm(int32_t taskId);

  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"scheduled_reboot_device_form.xml"; }
  std::wstring GetWindowClassName() const override { return kClassName; }
  void InitWindow() override;

  void reqTargets();
  void parseTargets(const Json::Value& reply);
  void showTargetPage(const PagedList<TaskTargetInfo>::Page& page);
  void addDeviceItem(const TaskTargetInfo& target);
  void searchDevices(const std::wstring& text);
  void loadNextPage();
  void onListScroll();

  const int32_t taskId;
  ui::ListBox* deviceList = nullptr;
  PagedList<TaskTargetInfo> paging;
};
