// The small popup the main window shows once the service has accepted a
// batch replacement: close it, or close it and open the batch-task details
// page (tab 1) in the main window through "EVENT_TASK_DETAILS".
//
// UI thread only; the main window creates and shows it.
#pragma once

#include <string>

#include "platform/kit/ui/ui.h"

class ChangeMachineResultFrom : public ui::WindowImplBase, public ui::IUIMessageFilter {
 public:
  // The tab of the batch-task page that btn_details asks for.
  static constexpr int kDetailsTab = 1;

  ChangeMachineResultFrom() = default;

  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"change_machine_result_from.xml"; }
  std::wstring GetWindowClassName() const override;
  void InitWindow() override;
  LRESULT MessageHandler(UINT, WPARAM, LPARAM, bool& bHandled) override {
    bHandled = false;
    return 0;
  }
};
