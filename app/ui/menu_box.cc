/*
 * Shows a skin as a topmost popup at a screen point, then measures the skin and moves the box so
 * that it fits the monitor. showBelow comes first, because it stores the anchor, alignment and
 * activation choice that fitToMonitor works from. Between the two calls the opener can fill the
 * skin, so the measured size includes its content. Losing focus, deactivation or Escape ends the
 * popup through HandleMessage, which also takes it off the popup chain on destruction.
 */
#include "app/ui/menu_box.h"

#include "app/ui/window_class_names.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/control.h"

namespace ui {

MenuBox::MenuBox(HWND parent) : parent_(parent) {}

std::wstring MenuBox::GetWindowClassName() const { return window_class::kMenuBox; }

bool MenuBox::showBelow(const std::wstring& skinFile, const std::wstring& skinType, UiPoint anchor, int align,
                        bool noActivate) {
  anchor_ = anchor;
  align_ = align;
  if (!skinType.empty()) skin_type_ = skinType;
  skin_file_ = skinFile;
  no_activate_ = noActivate;
  // A press outside closes it, whether or not a desktop moves the keyboard
  // on that press, and its owner gets the keyboard back when it closes.
  nim_comp::PopupChain::Add(this);
  if (!Create(parent_, kTitle, WS_POPUP, WS_EX_TOPMOST | WS_EX_TOOLWINDOW, true, UiRect())) {
    // The chain holds this pointer since the Add above, so it must be dropped before the object
    // deletes itself.
    nim_comp::PopupChain::Remove(this);
    delete this;
    return false;
  }
  ShowWindow(true, !noActivate);
  SetPos(UiRect(anchor.x, anchor.y, anchor.x, anchor.y), false,
         SWP_NOSIZE | (noActivate ? SWP_NOACTIVATE : 0));
  // The owner's caption stays drawn as active while the popup is shown.
  HWND top = parent_;
  // Climbs from parent to parent and stops at a window that has none, or at a handle the kit
  // doesn't know; in the latter case no message is sent.
  while (top) {
    Window* w = Window::FromHWND(top);
    if (!w || !w->GetParentHWND()) break;
    top = w->GetParentHWND();
  }
  if (Window* owner = top ? Window::FromHWND(top) : nullptr) owner->SendMessage(WM_NCACTIVATE, 1, 0);
  return true;
}

// With align 0, y 1000, h 200 and bottom 1080, 1200 passes the bottom, so y becomes 800. The right
// edge is handled before the left, so a box wider than the monitor starts at its left edge.
UiRect MenuBox::fitToMonitor(UiPoint& anchor, int align, int w, int h, const UiRect& monitor) {
  if (align == 0) {
    if (anchor.y + h > monitor.bottom) anchor.y -= h;
  } else if (align == 1) {
    if (anchor.y - h >= monitor.top) anchor.y -= h;
  }
  int left = anchor.x;
  int top = anchor.y;
  if (top < monitor.top) top = monitor.top;
  if (left + w > monitor.right) left = monitor.right - w;
  if (left < monitor.left) left = monitor.left;
  return UiRect(left, top, left + w, top + h);
}

void MenuBox::fitToMonitor() {
  IWindowHost* host = GetWindowHost();
  const UiRect here = GetWindowRect();
  const UiRect monitor = host ? host->GetMonitorRect(here) : UiRect(0, 0, 1920, 1080);
  const UiRect work = host ? host->GetWorkArea(here) : monitor;
  // The work area limits the estimate, while the placement below uses the whole monitor.
  UiSize size{work.GetWidth(), work.GetHeight()};
  if (Box* root = GetRoot()) size = root->EstimateSize(size);
  const UiRect shadow = GetShadowCorner();
  const int w = size.cx - shadow.left - shadow.right;
  const int h = size.cy - shadow.top - shadow.bottom;
  const UiRect rc = fitToMonitor(anchor_, align_, w, h, monitor);
  SetTopmost(true);
  SetPos(rc, false, SWP_SHOWWINDOW | (no_activate_ ? SWP_NOACTIVATE : 0));
  if (!no_activate_) ActiveWindow();
}

LRESULT MenuBox::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg == WM_KILLFOCUS || (uMsg == WM_ACTIVATE && wParam == WA_INACTIVE)) {
    Close(1);
    if (uMsg == WM_KILLFOCUS) return 0;
  } else if (uMsg == WM_KEYDOWN && wParam == VK_ESCAPE) {
    Close(1);
  } else if (uMsg == WM_DESTROY) {
    nim_comp::PopupChain::Remove(this);
  }
  return WindowImplBase::HandleMessage(uMsg, wParam, lParam);
}

}  // namespace ui
