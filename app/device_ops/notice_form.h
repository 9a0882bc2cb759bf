// The notice popup: a title and a text the service pushes to the signed-in
// user when the main window opens. It attaches no handler of its own and
// closes through the window's own means. Every notice enters the window
// registry under one id, its class name.
//
// UI thread only; the main window creates and shows it.
#pragma once

#include <string>

#include "platform/kit/nim_comp/windows_manager.h"

class NoticeForm : public nim_comp::WindowEx {
 public:
  // Both texts UTF-8.
  NoticeForm(std::string title, std::string content);

  std::wstring GetWindowClassName() const override;
  // No class styles: the popup takes no double clicks.
  UINT GetClassStyle() const override { return 0; }
  void InitWindow() override;
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"notice_form.xml"; }
  std::wstring GetWindowId() const override;

 private:
  std::string title_;
  std::string content_;
};
