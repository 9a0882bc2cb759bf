// The side tool bar both phone windows carry on their right: one button per
// tool of the side-bar layout file "app_pos.ini", as many as the window's
// height holds, and a "more" button whose pop-up (ToolbarForm) shows the
// tools that did not fit. A click on a button hands its control name (the
// tool's `mark`) to the phone window's OnClick.
//
// The bar reads "app_pos.ini" itself, every time it is rebuilt: the side-bar
// editor may have changed the order ("col") meanwhile, and the store of the
// editor leaves the selected image and the action key out of what it loads.
//
// Units: heights are unscaled (divided by the DPI scale) before they meet
// these rules; the kit scales what it is given back.
//
// UI thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/core/user_manager.h"
#include "platform/kit/ui/base_types.h"

namespace ui {
class Box;
class Window;
}  // namespace ui
class PadFormBase;
class ToolbarForm;

// One button of the bar or the pop-up (UTF-8).
struct ToolItem {
  std::string icon;          // image of the button
  std::string iconSelected;  // image of its selected state; may be empty
  std::string title;         // the text under the image
  std::string mark;          // the action key and the button's control name
  bool operator==(const ToolItem&) const = default;
};

namespace tool_bar {

inline constexpr int kSlotHeight = 58;       // one button in the bar
inline constexpr int kChromeHeight = 80;     // title row and bottom bar
inline constexpr int kPopupWidth = 40;       // the pop-up, unscaled
inline constexpr int kPopupItemHeight = 50;  // one button in the pop-up
inline constexpr int kMaxValueLength = 256;  // characters kept of a value

// The button that opens the pop-up.
ToolItem moreItem();

// Sections "1" to "10" of the layout file in that order, stably sorted by
// "col" (0 when not a number); a missing file or key gives empty texts, and
// such items are still listed. `path` defaults to AppDb::getIniPath().
std::vector<ToolItem> readToolItems(const std::wstring& path = std::wstring());

// A phone that another account shares with the user for viewing only keeps
// only its rotation, previous and next tools (in their order).
std::vector<ToolItem> keepForViewer(const std::vector<ToolItem>& items, const PadInfo& pad, int64_t userId);

// How many buttons a client area of that height (unscaled) holds:
// (h - 80) / 58 - 1, never below 0.
int slotCount(int clientHeight);

struct Split {
  std::vector<ToolItem> bar;       // shown in the bar, "more" last if any
  std::vector<ToolItem> overflow;  // shown in the pop-up
};
// All items when there are at most `slots` of them; otherwise slots - 1
// items (never fewer than none), then "more", the rest overflowing.
Split splitItems(const std::vector<ToolItem>& items, int slots);

// The whole rule for a phone window: read, filter for the phone and the
// signed-in user, split for the client height (unscaled).
Split layoutFor(const PadInfo& pad, int64_t userId, int clientHeight);

// Empties `box` and adds one button per item, built from "vexa/tool_item2.xml"
// when the setting "set_sidebar" is 0, else from "vexa/tool_item.xml"
// (1 hides the titles, 2 the images). Each button is named after its mark,
// shows its image (the selected image, or the image when there is none, as
// selected state), "keyboard" selected while "open_keymap" is set and
// "blow" while "blow_status" is; its click calls onClick(mark) and returns
// what it answers.
void fillToolBox(ui::Box* box, const std::vector<ToolItem>& items,
                 const std::function<bool(const std::wstring& mark)>& onClick);

// The pop-up's place beside a window rectangle given unscaled:
// (right, top, right + 40, top + 50 x count).
ui::UiRect popupRect(const ui::UiRect& ownerRect, size_t count);

// Re-places and refills an open pop-up beside `owner`, or closes it (code
// 1) and forgets it when nothing overflows. Nothing when none is open.
void refreshPopup(ToolbarForm*& popup, ui::Window& owner, const std::vector<ToolItem>& overflow);

// The "more" tool: closes an open pop-up (code 1) and forgets it, or opens
// one owned by `owner` (no parent, a layered tool pop-up), beside it, filled
// with `overflow`.
void togglePopup(ToolbarForm*& popup, PadFormBase* owner, const std::vector<ToolItem>& overflow);

// Closes an open pop-up (the phone window closes) and forgets it.
void closePopup(ToolbarForm*& popup);

}  // namespace tool_bar
