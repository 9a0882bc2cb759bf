/*
 * Fills a read-only list with the phones of one task, a page at a time. InitWindow finds the list,
 * connects search and scrolling, then starts the first request; each reply goes through
 * parseTargets and showTargetPage to addDeviceItem. Searching and scrolling only change the paging
 * state and then call reqTargets again.
 */
#include "app/files/scheduled_reboot_device_form.h"

#include "platform/kit/ui/box.h"

// The texts cover a failed request, a malformed reply and a records field that is not an array, in
// that order.
ScheduledRebootDeviceForm::ScheduledRebootDeviceForm(int32_t taskId)
    : taskId(taskId),
      paging({"获取设备列表失败：", "获取设备列表失败：响应数据格式错误", "获取设备列表失败：records不是数组"},
             &readTaskTarget) {}

void ScheduledRebootDeviceForm::InitWindow() {
  deviceList = dynamic_cast<ui::ListBox*>(FindControl(std::wstring(L"device_list")));
  attachPagedListControls(
      this, deviceList, [this](const std::wstring& text) { searchDevices(text); }, [this] { onListScroll(); });
  reqTargets();
}

void ScheduledRebootDeviceForm::reqTargets() {
  Json::Value body(Json::objectValue);
  // Sent with each page, since the task id is the one request field that paging does not hold.
  body["taskId"] = taskId;
  paging.request(this, kTargetsPath, body, [this](const Json::Value& reply) { parseTargets(reply); });
}

void ScheduledRebootDeviceForm::parseTargets(const Json::Value& reply) {
  paging.postPage(this, reply, [this](const PagedList<TaskTargetInfo>::Page& page) { showTargetPage(page); });
}

void ScheduledRebootDeviceForm::showTargetPage(const PagedList<TaskTargetInfo>::Page& page) {
  paging.showRows(deviceList, page, [this](const TaskTargetInfo& target) { addDeviceItem(target); });
}

void ScheduledRebootDeviceForm::addDeviceItem(const TaskTargetInfo& target) {
  ui::ListContainerElement* row = appendPagedListRow(this, deviceList, kRowSkin);
  if (!row) return;
  if (ui::Control* name = row->FindSubControl(std::wstring(L"label_device_name"))) name->SetText(target.displayName);
  if (ui::Control* code = row->FindSubControl(std::wstring(L"label_device_id"))) code->SetText(target.padCode);
}

void ScheduledRebootDeviceForm::searchDevices(const std::wstring& text) {
  paging.startSearch(text);
  reqTargets();
}

void ScheduledRebootDeviceForm::loadNextPage() {
  if (paging.advance()) reqTargets();
}

void ScheduledRebootDeviceForm::onListScroll() {
  if (pagedListNearEnd(deviceList)) loadNextPage();
}
