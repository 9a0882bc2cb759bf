// The small topmost popup in which the user ticks the days a scheduled
// reboot repeats on: one box for every day and one per weekday (1 Monday ..
// 7 Sunday). It keeps its own copy of the day set, keeps the eight boxes in
// step with it, and hands the whole set to its owner after every change the
// user makes. It closes itself when it loses the activation or when a press
// outside it reaches it (the window keeps the mouse capture while shown).
// UI thread only.
#pragma once

#include <array>
#include <functional>
#include <set>
#include <string>

#include "platform/kit/ui/widgets.h"
#include "platform/kit/ui/window.h"

class RepeatSelectorPopup : public ui::WindowImplBase {
 public:
  using Callback = std::function<void(const std::set<int>&)>;
  static constexpr const wchar_t* kClassName = L"RepeatSelectorPopup";
  // The box names with their day value (0: every day, never stored).
  static constexpr std::array<const wchar_t*, 8> kBoxNames = {
      L"checkbox_daily",   L"checkbox_monday", L"checkbox_tuesday",  L"checkbox_wednesday",
      L"checkbox_thursday", L"checkbox_friday", L"checkbox_saturday", L"checkbox_sunday"};

  RepeatSelectorPopup() = default;

  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"repeat_selector_popup.xml"; }
  std::wstring GetWindowClassName() const override { return kClassName; }
  void InitWindow() override;
  LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;

  // Replaces the set and sets the boxes from it; reports nothing.
  void SetSelectedDays(const std::set<int>& days);
  void SetSelectionChangedCallback(Callback callback) { m_selection_changed_callback = std::move(callback); }
  void UpdateCheckBoxStates();
  // One tick or untick of the user: the set, the other boxes, the report.
  void HandleCheckBoxState(int dayValue, bool isChecked);
  bool OnDaySelected(int dayValue);
  bool OnDayUnselected(int dayValue);

  const std::set<int>& selectedDays() const { return m_selected_days; }
  // While set, box events are the picker's own and are ignored.
  bool m_is_updating = false;

 private:
  void setBox(int dayValue, bool checked);

  std::set<int> m_selected_days;
  Callback m_selection_changed_callback;
  std::array<ui::CheckBox*, 8> m_checkboxes{};
};
