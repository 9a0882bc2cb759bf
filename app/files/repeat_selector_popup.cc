/*
 * Keeps a set of day numbers 1 to 7 in step with eight check boxes, where box 0 stands for all
 * seven. A user's click goes through OnDaySelected or OnDayUnselected to HandleCheckBoxState,
 * which changes the set, adjusts the other boxes and reports the set to the callback.
 * `m_is_updating` marks changes made by the code itself, so that their events are not taken for
 * clicks.
 */
#include "app/files/repeat_selector_popup.h"

#include "app/core/debug_log.h"

namespace {

bool allDays(const std::set<int>& days) {
  for (int d = 1; d <= 7; ++d)
    if (!days.count(d)) return false;
  return true;
}

}  // namespace

void RepeatSelectorPopup::InitWindow() {
  for (int day = 0; day < 8; ++day) {
    auto* box = dynamic_cast<ui::CheckBox*>(FindControl(std::wstring(kBoxNames[day])));
    m_checkboxes[day] = box;
    // A box missing from the skin stays null, and setBox passes over it.
    if (!box) continue;
    LogInfo("绑定复选框事件: dayValue={}", day);
    box->AttachSelect([this, day](ui::EventArgs*) { return OnDaySelected(day); });
    box->AttachUnSelect([this, day](ui::EventArgs*) { return OnDayUnselected(day); });
  }
  UpdateCheckBoxStates();
  // Presses anywhere reach the picker while it is open, so that one outside
  // it closes it; the capture ends with the window.
  SetCapture();
}

void RepeatSelectorPopup::setBox(int dayValue, bool checked) {
  if (ui::CheckBox* box = m_checkboxes[dayValue]) box->Selected(checked, false);
}

// Does not run the selection callback. InitWindow refreshes the boxes again, so days stored before
// it are shown then.
void RepeatSelectorPopup::SetSelectedDays(const std::set<int>& days) {
  m_selected_days = days;
  UpdateCheckBoxStates();
}

void RepeatSelectorPopup::UpdateCheckBoxStates() {
  LogInfo("UpdateCheckBoxStates 开始，集合大小: {}", m_selected_days.size());
  m_is_updating = true;
  const bool all = allDays(m_selected_days);
  LogInfo("是否全选: {}", all);
  setBox(0, all);
  LogInfo("设置'每天'复选框: {}", all);
  for (int d = 1; d <= 7; ++d) {
    const bool on = m_selected_days.count(d) != 0;
    setBox(d, on);
    LogInfo("设置第{}天复选框: {}", d, on);
  }
  m_is_updating = false;
}

bool RepeatSelectorPopup::OnDaySelected(int dayValue) {
  if (m_is_updating) {
    LogInfo("程序更新状态中，忽略事件");
    return true;
  }
  LogInfo("复选框 Select 事件: dayValue={}", dayValue);
  HandleCheckBoxState(dayValue, true);
  return true;
}

bool RepeatSelectorPopup::OnDayUnselected(int dayValue) {
  if (m_is_updating) {
    LogInfo("程序更新状态中，忽略事件");
    return true;
  }
  LogInfo("复选框 UnSelect 事件: dayValue={}", dayValue);
  HandleCheckBoxState(dayValue, false);
  return true;
}

void RepeatSelectorPopup::HandleCheckBoxState(int dayValue, bool isChecked) {
  if (dayValue == 0) {
    m_is_updating = true;
    for (int d = 1; d <= 7; ++d) setBox(d, isChecked);
    if (isChecked) {
      for (int d = 1; d <= 7; ++d) m_selected_days.insert(d);
      LogInfo("勾选'每天'，添加1-7到集合");
    } else {
      m_selected_days.clear();
      LogInfo("取消'每天'，清空集合");
    }
    m_is_updating = false;
  } else if (dayValue >= 1 && dayValue <= 7) {
    if (isChecked) {
      m_selected_days.insert(dayValue);
      LogInfo("勾选第{}天", dayValue);
    } else {
      m_selected_days.erase(dayValue);
      LogInfo("取消第{}天", dayValue);
    }
    // Removing 3 from a full set leaves six days, so box 0 is cleared. Without the guard, an
    // unselect event from that box would empty the whole set.
    const bool all = m_selected_days.size() == 7 && allDays(m_selected_days);
    m_is_updating = true;
    setBox(0, all);
    m_is_updating = false;
  } else {
    return;
  }
  LogInfo("操作后数据集合大小: {}", m_selected_days.size());
  // The set is read again after this call, so the callback must not destroy the popup.
  if (m_selection_changed_callback) m_selection_changed_callback(m_selected_days);
  LogInfo("当前选中数量: {}", m_selected_days.size());
}

LRESULT RepeatSelectorPopup::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg == WM_LBUTTONDOWN || uMsg == WM_RBUTTONDOWN || uMsg == WM_MBUTTONDOWN) {
    // The casts keep the sign: with the mouse captured, a press left of the window can give
    // 0xFFF6, which must be read as -10, not 65526.
    ui::UiPoint pt{static_cast<int16_t>(lParam & 0xFFFF), static_cast<int16_t>((lParam >> 16) & 0xFFFF)};
    ClientToScreen(pt);
    if (!GetWindowRect().IsPointIn(pt)) {
      Close(1);
      return 0;
    }
  } else if (uMsg == WM_ACTIVATE) {
    // Only the low word holds the activation state.
    if ((wParam & 0xFFFF) == WA_INACTIVE) Close(1);
    return 0;
  }
  return ui::WindowImplBase::HandleMessage(uMsg, wParam, lParam);
}
