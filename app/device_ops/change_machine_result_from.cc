#include "app/device_ops/change_machine_result_from.h"

#include "app/core/event_bus.h"
#include "app/ui/window_class_names.h"

std::wstring ChangeMachineResultFrom::GetWindowClassName() const { return window_class::kChangeMachineResultFrom; }

void ChangeMachineResultFrom::InitWindow() {
  if (ui::Control* close = FindControl(L"btn_close")) {
    close->AttachClick([this](ui::EventArgs*) {
      Close(1);
      return false;
    });
  }
  if (ui::Control* details = FindControl(L"btn_details")) {
    details->AttachClick([this](ui::EventArgs*) {
      // Closing first: the page opens in the main window, which this popup
      // keeps disabled while it is shown.
      Close(1);
      EventBus<int>::getInstance().postEvent(EVENT_TASK_DETAILS, kDetailsTab);
      return false;
    });
  }
}
