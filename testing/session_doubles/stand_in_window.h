// A registered window standing in for a phone window (or any other
// registered window) in tests that count or find windows by class and id:
// it shows the busy-cover skin and nothing else.
#pragma once

#include <string>
#include <utility>

#include "platform/kit/nim_comp/windows_manager.h"

namespace vxtest {

class StandInWindow : public nim_comp::WindowEx {
 public:
  StandInWindow(std::wstring className, std::wstring windowId)
      : class_name_(std::move(className)), window_id_(std::move(windowId)) {}
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"loading_tips.xml"; }
  std::wstring GetWindowClassName() const override { return class_name_; }
  std::wstring GetWindowId() const override { return window_id_; }

 private:
  std::wstring class_name_;
  std::wstring window_id_;
};

}  // namespace vxtest
