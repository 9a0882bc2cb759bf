// Widgets: labels, buttons, check boxes, options, the rich edit, progress
// bars and sliders. The button, check box and option behaviours are templates
// so that a box can behave like one (ButtonBox, CheckBoxBox, OptionBox).
#pragma once

#include <string>

#include "platform/kit/ui/control.h"

namespace ui {

class Label : public Control {
 public:
  std::wstring GetType() const override { return L"Label"; }
  bool IsTextControl() const override { return true; }
};

// Clears the selection of the other options of a group in the same window
// (or, without a window, among the option's siblings).
void UnselectGroupPeers(Control* option, const std::wstring& group);

template <class Base>
class ButtonTemplate : public Base {
 public:
  std::wstring GetType() const override { return this->IsBox() ? L"ButtonBox" : L"Button"; }
  bool IsInteractive() const override { return true; }
  bool Activate() override {
    if (!this->IsEnabled()) return false;
    this->SendEvent(kEventClick);
    return true;
  }

 protected:
  void HandleEvent(EventArgs& args) override {
    if (!this->IsEnabled()) return;
    if (args.Type == kEventMouseButtonDown) {
      this->SetState(kControlStatePushed);
    } else if (args.Type == kEventMouseButtonUp) {
      // Released over the button, the mouse still hovers it.
      bool inside = this->GetVisualPos().IsPointIn(args.ptMouse);
      this->SetState(inside ? kControlStateHot : kControlStateNormal);
      if (inside) Activate();
    } else if (args.Type == kEventMouseEnter) {
      this->SetState(kControlStateHot);
    } else if (args.Type == kEventMouseLeave) {
      this->SetState(kControlStateNormal);
    }
    Base::HandleEvent(args);
  }
};

template <class Base>
class CheckBoxTemplate : public ButtonTemplate<Base> {
 public:
  std::wstring GetType() const override { return this->IsBox() ? L"CheckBoxBox" : L"CheckBox"; }
  bool IsSelected() const { return selected_; }
  // Changes the state; with trigger raises select or unselect when it changed.
  virtual void Selected(bool selected, bool trigger = false) {
    if (selected_ == selected) return;
    selected_ = selected;
    this->Invalidate();
    if (trigger) this->SendEvent(selected ? kEventSelect : kEventUnSelect);
  }
  bool Activate() override {
    if (!this->IsEnabled()) return false;
    Selected(!selected_, true);
    this->SendEvent(kEventClick);
    return true;
  }
  std::wstring GetSelectedStateImage(ControlStateType state) const {
    auto it = selected_images_.find(state);
    return it == selected_images_.end() ? std::wstring() : it->second;
  }
  void SetSelectedStateImage(ControlStateType state, const std::wstring& image) { selected_images_[state] = image; }
  std::wstring GetSelectedTextColor() const { return selected_text_color_; }
  void SetSelectedTextColor(const std::wstring& color) { selected_text_color_ = color; }
  void SetAttribute(const std::wstring& name, const std::wstring& value) override {
    if (name == L"selected") Selected(ParseBool(value), false);
    else if (name == L"selectednormalimage") SetSelectedStateImage(kControlStateNormal, value);
    else if (name == L"selectedhotimage") SetSelectedStateImage(kControlStateHot, value);
    else if (name == L"selectedpushedimage") SetSelectedStateImage(kControlStatePushed, value);
    else if (name == L"selecteddisabledimage") SetSelectedStateImage(kControlStateDisabled, value);
    else if (name == L"selectedtextcolor" || name == L"selectednormaltextcolor") SetSelectedTextColor(value);
    else ButtonTemplate<Base>::SetAttribute(name, value);
  }
  using Control::SetAttribute;
  void PaintStatusImage(IRenderContext* ctx) override {
    std::wstring image = selected_ ? GetSelectedStateImage(this->GetState()) : std::wstring();
    if (selected_ && image.empty()) image = GetSelectedStateImage(kControlStateNormal);
    if (image.empty()) {
      ButtonTemplate<Base>::PaintStatusImage(ctx);
      return;
    }
    ctx->DrawImage(image, ImageDest(image, this->GetPos()));
  }
  void PaintText(IRenderContext* ctx) override {
    if (selected_ && !selected_text_color_.empty() && this->IsTextControl() && !this->GetText().empty()) {
      UiRect rc = this->GetPos();
      rc.Deflate(this->GetTextPadding());
      ctx->DrawText(this->GetText(), rc, this->ResolveColor(selected_text_color_), this->GetFontSize(),
                    this->GetTextStyle());
      return;
    }
    ButtonTemplate<Base>::PaintText(ctx);
  }

 protected:
  bool selected_ = false;
  std::map<ControlStateType, std::wstring> selected_images_;
  std::wstring selected_text_color_;
};

template <class Base>
class OptionTemplate : public CheckBoxTemplate<Base> {
 public:
  std::wstring GetType() const override { return this->IsBox() ? L"OptionBox" : L"Option"; }
  std::wstring GetGroup() const { return group_; }
  void SetGroup(const std::wstring& group) { group_ = group; }
  void Selected(bool selected, bool trigger = false) override {
    if (this->selected_ == selected) return;
    if (selected && !group_.empty()) UnselectGroupPeers(this, group_);
    CheckBoxTemplate<Base>::Selected(selected, trigger);
  }
  // A click on an option selects it; it never unselects itself.
  bool Activate() override {
    if (!this->IsEnabled()) return false;
    if (!this->selected_) this->Selected(true, true);
    this->SendEvent(kEventClick);
    return true;
  }
  void SetAttribute(const std::wstring& name, const std::wstring& value) override {
    if (name == L"group") SetGroup(value);
    else CheckBoxTemplate<Base>::SetAttribute(name, value);
  }
  using Control::SetAttribute;

 private:
  std::wstring group_;
};

class Button : public ButtonTemplate<Label> {
 public:
  std::wstring GetType() const override { return L"Button"; }
};
// A check box the skin gives no look of its own (no state or selected
// images, no background or state colours, no selected text colour) would
// show nothing of its state, so it draws a tick box of its own at its left:
// kTickBoxSize pixels (DPI-scaled), vertically centred, with the text
// kTickBoxGap pixels after it. "tickbox" = "true" or "false" forces it on or
// off.
class CheckBox : public CheckBoxTemplate<Label> {
 public:
  static constexpr int kTickBoxSize = 14;
  static constexpr int kTickBoxGap = 6;
  std::wstring GetType() const override { return L"CheckBox"; }
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  using Control::SetAttribute;
  // True when the kit draws the tick box (see above).
  bool DrawsTickBox() const;
  // The tick box in window coordinates (empty when none is drawn).
  UiRect GetTickBoxRect() const;
  UiSize EstimateText(UiSize available) override;
  void PaintStatusImage(IRenderContext* ctx) override;
  void PaintText(IRenderContext* ctx) override;

 private:
  int TickBoxRoom() const;
  int tick_box_ = -1;  // -1: decided by the skin's look, 0 off, 1 on
};
class Option : public OptionTemplate<Label> {
 public:
  std::wstring GetType() const override { return L"Option"; }
};

// A text editor. Paragraphs are separated by "\r" in GetText (line breaks
// given to SetText in any form become "\r"). Typing goes through the
// character and key events that the window routes to the focused edit.
class RichEdit : public Label {
 public:
  std::wstring GetType() const override { return L"RichEdit"; }
  bool IsInteractive() const override { return true; }
  bool IsFocusable() const override { return true; }
  bool IsWantTab() const override { return want_tab_; }

  // Sets the text (cut to the limit, caret at the end). Raises the
  // text-change event when the text differs from the old one.
  void SetText(const std::wstring& text) override;
  // Characters allowed (0: no limit). Typing beyond it is refused.
  void SetLimitText(int limit);
  int GetLimitText() const { return limit_; }
  bool IsPassword() const { return password_; }
  void SetPassword(bool password) { password_ = password; Invalidate(); }
  // The text as a screen shows it (one "*" per character in password mode).
  std::wstring GetShownText() const;
  bool IsReadOnly() const { return read_only_; }
  void SetReadOnly(bool readOnly) { read_only_ = readOnly; }
  bool IsMultiLine() const { return multi_line_; }
  void SetMultiLine(bool multiLine) { multi_line_ = multiLine; SetSingleLine(!multiLine); }
  bool IsWantReturn() const { return want_return_; }
  void SetWantReturn(bool want) { want_return_ = want; }
  void SetWantTab(bool want) { want_tab_ = want; }
  std::wstring GetPromptText() const { return prompt_; }
  void SetPromptText(const std::wstring& text) { prompt_ = text; }
  // Input-method context attached (true by default); forms may detach it.
  bool IsImeEnabled() const { return ime_enabled_; }
  void SetImeEnabled(bool enabled) { ime_enabled_ = enabled; }

  // Selection as character offsets [start, end).
  void SetSel(int start, int end);
  void SetSelAll() { SetSel(0, -1); }
  void GetSel(int& start, int& end) const { start = sel_start_; end = sel_end_; }
  std::wstring GetSelText() const;
  // Replaces the selection (or inserts at the caret), within the limit.
  void ReplaceSel(const std::wstring& text, bool canUndo = false);
  // Deletes the selection only (what WM_CLEAR does).
  void Clear();
  int GetTextLength() const { return static_cast<int>(text_.size()); }
  // Size of the text at a width (0 = unlimited): what the text needs to show
  // whole, in scaled pixels, plus the text padding.
  UiSize GetNaturalSize(int width, int height);
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  using Control::SetAttribute;
  UiSize EstimateText(UiSize available) override;
  // The shown text, or the prompt in grey while empty.
  void PaintText(IRenderContext* ctx) override;

 protected:
  void HandleEvent(EventArgs& args) override;

 private:
  void InsertText(const std::wstring& text);
  void ChangeText(std::wstring text, int caret);
  int limit_ = 0;
  bool password_ = false;
  bool read_only_ = false;
  bool multi_line_ = false;
  bool want_return_ = false;
  bool want_tab_ = false;
  bool ime_enabled_ = true;
  int sel_start_ = 0;
  int sel_end_ = 0;
  int change_depth_ = 0;
  std::wstring prompt_;
};

class Progress : public Label {
 public:
  std::wstring GetType() const override { return L"Progress"; }
  double GetMinValue() const { return min_; }
  double GetMaxValue() const { return max_; }
  void SetMinValue(double value) { min_ = value; }
  void SetMaxValue(double value) { max_ = value; }
  double GetValue() const { return value_; }
  // Sets the value (kept within min..max); no event.
  virtual void SetValue(double value);
  bool IsHorizontal() const { return horizontal_; }
  void SetHorizontal(bool horizontal) { horizontal_ = horizontal; }
  // The colour of the part that the value fills ("forecolor"): from the
  // left (from the bottom when vertical), (value - min) / (max - min) of
  // the control. No colour, no fill.
  std::wstring GetForeColor() const { return fore_color_; }
  void SetForeColor(const std::wstring& color) { fore_color_ = color; Invalidate(); }
  // The filled part in window coordinates (empty at min).
  virtual UiRect GetFilledRect() const;
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  using Control::SetAttribute;
  void PaintStatusColor(IRenderContext* ctx) override;

 protected:
  std::wstring fore_color_;
  double min_ = 0;
  double max_ = 100;
  double value_ = 0;
  bool horizontal_ = true;
};

// A progress bar the user drags. Pressing or dragging with the button down
// moves the value to the mouse: value = min + (x - left) * (max - min) /
// width, within min..max, and raises the value-change event.
// With a handle ("thumbsize" w,h, DPI-scaled; "thumbcolor", "thumbbordercolor")
// the handle's left edge runs from the slider's left to its right minus the
// handle's width, vertically centred, and the mouse moves the handle's
// centre: value = min + (x - left - w / 2) * (max - min) / (width - w). The
// filled part then ends at the handle's centre.
class Slider : public Progress {
 public:
  std::wstring GetType() const override { return L"Slider"; }
  bool IsInteractive() const override { return true; }
  int GetChangeStep() const { return step_; }
  void SetChangeStep(int step) { step_ = step; }
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  using Control::SetAttribute;
  UiSize GetThumbSize() const { return thumb_; }
  // The handle in window coordinates; empty without one.
  UiRect GetThumbRect() const;
  UiRect GetFilledRect() const;
  void PaintStatusColor(IRenderContext* ctx) override;
  void PaintStatusImage(IRenderContext* ctx) override;

 protected:
  void HandleEvent(EventArgs& args) override;

 private:
  void MoveTo(const UiPoint& pt);
  int step_ = 1;
  bool pressed_ = false;
  UiSize thumb_;
  std::wstring thumb_color_;
  std::wstring thumb_border_color_;
};

}  // namespace ui
