// A small borderless popup that shows a skin at a point of the screen, keeps
// itself inside the monitor and closes itself when it loses the focus or
// on Escape. A generic host: the window that opens it fills and wires the
// skin's controls. Openers find an open box by class "MenuBox" and title
// "MENU_BOX" and open no second one.
//
//   auto* box = new ui::MenuBox(GetHWND());
//   if (box->showBelow(L"account_menu.xml", L"xml", anchor, 0, false)) {
//     box->fitToMonitor();
//     box->FindControl("menu_0") ...
//   }
//
// UI thread only.
#pragma once

#include <string>

#include "platform/kit/ui/window.h"

namespace ui {

class MenuBox : public WindowImplBase {
 public:
  static constexpr const wchar_t* kTitle = L"MENU_BOX";

  explicit MenuBox(HWND parent = nullptr);

  std::wstring GetWindowClassName() const override;
  LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return skin_file_; }

  // Creates the popup from the skin and shows it at the anchor (screen
  // coordinates). align 0: below the anchor, flipped above when it would
  // pass the monitor's bottom; 1: above it when there is room. False (and
  // the object deleted) when the window could not be made.
  bool showBelow(const std::wstring& skinFile, const std::wstring& skinType, UiPoint anchor, int align,
                 bool noActivate);
  // Sizes the box to its content and moves it into its monitor.
  void fitToMonitor();

  // Where a box of w x h anchored at `anchor` goes on a monitor: the flip of
  // `align`, then the top raised to the monitor's top, the left moved back
  // so the right edge stays on the monitor, then raised to its left.
  // `anchor` keeps the flipped y.
  static UiRect fitToMonitor(UiPoint& anchor, int align, int w, int h, const UiRect& monitor);

  UiPoint anchor() const { return anchor_; }
  int align() const { return align_; }

 private:
  HWND parent_ = nullptr;
  UiPoint anchor_;
  int align_ = 0;
  std::wstring skin_file_;
  std::wstring skin_type_;
  bool no_activate_ = false;
};

}  // namespace ui
