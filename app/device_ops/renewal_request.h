// What the two authorisation renewal dialogs share: the extension typed
// into their day and hour edits, checked, and the extension request with
// its success and failure handling.
//
// The typed counts are read as numbers that never wrap (parseLeadingInt) and
// the total is worked out without overflow, so a huge count cannot turn
// into a small or negative extension: totals above what the request's
// 32-bit "minutes" can carry are refused with their own toast.
//
// UI thread only, but for the request's callbacks, which only post to it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ui {
class CheckBox;
class RichEdit;
class Window;
}  // namespace ui

namespace device_ops {

inline constexpr int kToastMs = 2000;
inline constexpr wchar_t kAgreeFirst[] = L"请先同意VEXA云手机授权协议";
inline constexpr wchar_t kNotPositive[] = L"续期时间必须大于0小时";
inline constexpr wchar_t kOutOfRange[] = L"续期时长超出范围";
inline constexpr char kExtendPath[] = "/vantorix/api/padmanage/padAuthorize/extendAuthorizationTime";

enum class ExtensionCheck { kOk, kNotPositive, kOutOfRange };

struct Extension {
  ExtensionCheck check = ExtensionCheck::kNotPositive;
  int32_t minutes = 0;  // set when check is kOk: days x 1440 + hours x 60
};

// Only the total counts: "2" days and "-5" hours give 2580 minutes. A total
// of 0 or less is kNotPositive; one above INT32_MAX minutes kOutOfRange.
Extension extensionMinutes(const std::wstring& daysText, const std::wstring& hoursText);

// The controls both dialogs take their input from, found by name; a
// missing one is null. btn_confirm runs onConfirm and btn_close (when the
// skin has it) closes the dialog.
struct RenewalInputs {
  ui::RichEdit* days = nullptr;
  ui::RichEdit* hours = nullptr;
  ui::CheckBox* agree = nullptr;
};
RenewalInputs attachRenewalInputs(ui::Window* dialog, std::function<void()> onConfirm);

// The confirmation's first steps on a dialog: the agreement box ticked, then
// the edits' total (a missing edit counts as 0). A refusal shows its toast
// over the dialog and gives 0; otherwise the minutes (above 0).
int32_t confirmExtension(ui::Window* dialog, const RenewalInputs& inputs);

// POSTs {"equipmentIds":[ids],"minutes":minutes} with the session headers.
// Accepted: a task on the UI thread that, while the dialog's window still
// exists, posts EVENT_REQ_PADINFOLIST, then
// EVENT_REFRESH_AUTHORIZATION_MANAGEMENT, then closes the dialog. Refused:
// the message in the program's error box over the dialog, which stays open.
// Both tasks are dropped once the dialog is gone.
void requestExtension(ui::Window* dialog, const std::vector<int32_t>& ids, int32_t minutes);

}  // namespace device_ops
