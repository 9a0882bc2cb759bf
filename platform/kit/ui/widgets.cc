/*
 * Carries out text editing, check box drawing, option groups, progress bars and draggable sliders.
 * In the edit, typing, pasting and deleting go through ReplaceSel, which like SetText ends in
 * ChangeText; that settles text and caret before it raises the change event. An event handler may
 * destroy the edit, so the edit looks at a weak flag before it touches its own members after an
 * event. The bars hold a value between two bounds, and the slider's painting and mouse handling
 * convert between value and position with matching arithmetic.
 */
#include "platform/kit/ui/widgets.h"

#include <algorithm>
#include <functional>

#include "platform/kit/ui/box.h"
#include "platform/kit/ui/global.h"
#include "platform/kit/ui/win_api.h"
#include "platform/kit/ui/window.h"
#include "platform/kit/ui/win_types.h"

namespace ui {

// Searches the whole window when there is one, so options with the same group name in different
// boxes still exclude each other. OptionTemplate::Selected calls this before it sets its own flag,
// so the peers' unselect events come before the new option's select event.
void UnselectGroupPeers(Control* option, const std::wstring& group) {
  Control* scope = option->GetWindow() ? option->GetWindow()->GetRoot() : option->GetParent();
  if (!scope) return;
  std::function<void(Control*)> walk = [&](Control* c) {
    // Only the option itself is skipped; if it is a box, its children are still visited.
    if (c != option) {
      // Label-based and box-based options are separate template instances with no common option
      // type, so each needs its own cast.
      if (auto* o = dynamic_cast<OptionTemplate<Label>*>(c)) {
        if (o->GetGroup() == group && o->IsSelected()) o->Selected(false, true);
      } else if (auto* ob = dynamic_cast<OptionTemplate<Box>*>(c)) {
        if (ob->GetGroup() == group && ob->IsSelected()) ob->Selected(false, true);
      }
    }
    if (auto* box = dynamic_cast<Box*>(c)) {
      // Unselecting raises events whose handlers may change the box, so the loop runs over its own
      // copy of the list.
      std::vector<Control*> items = box->GetItems();
      for (Control* child : items) walk(child);
    }
  };
  walk(scope);
}

// ---------------------------------------------------------------- RichEdit

namespace {
// Turns "\r\n" and a lone "\n" into one "\r" and keeps a lone "\r": "a\r\nb\nc" becomes "a\rb\rc".
// Each break is then one character, so the caret and the limit count it once.
std::wstring NormalizeBreaks(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') {
      out.push_back(L'\r');
      ++i;
    } else if (text[i] == L'\n') {
      out.push_back(L'\r');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}
}  // namespace

// Cuts to the limit first and then clamps the caret to what is left: 12 characters with a limit of
// 10 and caret 12 end with the caret at 10.
void RichEdit::ChangeText(std::wstring text, int caret) {
  if (limit_ > 0 && static_cast<int>(text.size()) > limit_) text.resize(static_cast<size_t>(limit_));
  caret = std::clamp(caret, 0, static_cast<int>(text.size()));
  // Set before the equality test, so giving the same text again still moves the caret and drops
  // the selection, without an event.
  sel_start_ = sel_end_ = caret;
  if (text == text_) return;
  text_ = text;
  // With an automatic width or height the control's size depends on its text, so a repaint alone
  // would leave the old layout.
  if (GetFixedWidth() == DUI_LENGTH_AUTO || GetFixedHeight() == DUI_LENGTH_AUTO) Arrange();
  Invalidate();
  // A handler that sets the text again raises the event again only when it
  // changes the text; the depth bound stops handlers that never settle.
  if (change_depth_ > 8) return;
  // Nested changes raise the event at depths 0 to 8; a deeper one still stores its text but stays
  // silent.
  ++change_depth_;
  auto weak = GetWeakFlag();
  SendEvent(kEventTextChange);
  // The handler may have destroyed this edit, and then the counter no longer exists.
  if (!weak.expired()) --change_depth_;
}

void RichEdit::SetText(const std::wstring& text) {
  std::wstring t = NormalizeBreaks(text);
  ChangeText(t, static_cast<int>(t.size()));
}

// Leaves the present text alone; the new limit takes effect at the next change. Negative values
// count as no limit.
void RichEdit::SetLimitText(int limit) { limit_ = limit < 0 ? 0 : limit; }

std::wstring RichEdit::GetShownText() const {
  if (!password_) return text_;
  return std::wstring(text_.size(), L'*');
}

// A negative start or end means the end of the text. With 5 characters, (0, -1) selects
// everything, (-1, -1) puts the caret at 5, and (4, 2) is swapped to 2..4.
void RichEdit::SetSel(int start, int end) {
  int n = static_cast<int>(text_.size());
  if (start < 0) start = n;
  if (end < 0 || end > n) end = n;
  if (start > n) start = n;
  if (start > end) std::swap(start, end);
  sel_start_ = start;
  sel_end_ = end;
}

// Relies on 0 <= sel_start_ <= sel_end_ <= text length, which SetSel and ChangeText keep; substr
// throws when the start lies past the end.
std::wstring RichEdit::GetSelText() const { return text_.substr(sel_start_, sel_end_ - sel_start_); }

void RichEdit::ReplaceSel(const std::wstring& text, bool) {
  std::wstring insert = NormalizeBreaks(text);
  // A single-line edit joins pasted lines: "a\r\nb" goes in as "ab".
  if (!multi_line_) insert.erase(std::remove(insert.begin(), insert.end(), L'\r'), insert.end());
  if (limit_ > 0) {
    // A text already at or above a limit lowered under it takes nothing
    // more (instead of losing its tail to what is typed in front).
    int room = std::max(0, limit_ - (static_cast<int>(text_.size()) - (sel_end_ - sel_start_)));
    if (static_cast<int>(insert.size()) > room) insert.resize(static_cast<size_t>(room));
  }
  if (insert.empty() && sel_start_ == sel_end_) return;
  std::wstring t = text_.substr(0, sel_start_) + insert + text_.substr(sel_end_);
  ChangeText(t, sel_start_ + static_cast<int>(insert.size()));
}

void RichEdit::Clear() {
  if (sel_start_ == sel_end_) return;
  ReplaceSel(std::wstring());
}

// The read-only check for typed and pasted text sits here. ReplaceSel and Clear do not make it, so
// program code can still change a read-only edit through them.
void RichEdit::InsertText(const std::wstring& text) {
  if (read_only_) return;
  ReplaceSel(text);
}

UiSize RichEdit::GetNaturalSize(int width, int) {
  UiRect pad = GetTextPadding();
  // At least 1, because an inner width of 0 means unlimited and a very narrow edit would be
  // measured as one without wrapping.
  int inner = width > 0 ? std::max(1, width - pad.left - pad.right) : 0;
  UiSize s = MeasureText(GetShownText(), GetFontSize(), multi_line_, inner);
  return UiSize{s.cx + pad.left + pad.right, s.cy + pad.top + pad.bottom};
}

UiSize RichEdit::EstimateText(UiSize available) { return GetNaturalSize(available.cx, available.cy); }

void RichEdit::PaintText(IRenderContext* ctx) {
  std::wstring text = GetShownText();
  uint32_t color = 0xFF999999u;
  if (text.empty()) {
    text = prompt_;
  } else {
    std::wstring c = GetStateTextColor(kControlStateNormal);
    color = c.empty() ? 0xFF000000u : ResolveColor(c);
  }
  if (text.empty()) return;
  UiRect rc = GetPos();
  rc.Deflate(GetTextPadding());
  ctx->DrawText(text, rc, color, GetFontSize(), GetTextStyle());
}

void RichEdit::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"limittext" || name == L"maxchar") SetLimitText(ParseInt(value));
  else if (name == L"password") SetPassword(ParseBool(value));
  else if (name == L"readonly") SetReadOnly(ParseBool(value));
  else if (name == L"multiline") SetMultiLine(ParseBool(value));
  else if (name == L"wantreturn") SetWantReturn(ParseBool(value));
  else if (name == L"wanttab") SetWantTab(ParseBool(value));
  else if (name == L"prompttext") SetPromptText(value);
  else Label::SetAttribute(name, value);
}

// A disabled edit swallows events here without passing them to Label.
void RichEdit::HandleEvent(EventArgs& args) {
  if (!IsEnabled()) return;
  auto weak = GetWeakFlag();
  if (args.Type == kEventChar) {
    wchar_t ch = args.chKey;
    if (ch == L'\r' || ch == L'\n') {
      // Return makes a new paragraph only with both multiline and wantreturn set; otherwise it is
      // reported as an event and the text stays as it is.
      if (multi_line_ && want_return_) InsertText(L"\r");
      else SendEvent(kEventReturn);
      return;
    }
    if (ch == L'\t') {
      if (want_tab_) {
        InsertText(L"\t");
      } else {
        SendEvent(kEventTab);
        // The tab handler may have destroyed the edit or taken it out of its window, so both are
        // checked before the focus moves on.
        if (!weak.expired() && GetWindow()) GetWindow()->SetFocus(GetWindow()->GetNextTabControl(this));
      }
      return;
    }
    if (ch == 8) {  // backspace
      if (read_only_) return;
      // With no selection, the character before the caret is selected and then removed like any
      // selection. At position 0 nothing is selected and ReplaceSel returns without an event.
      if (sel_start_ == sel_end_ && sel_start_ > 0) sel_start_ -= 1;
      ReplaceSel(std::wstring());
      return;
    }
    // Drops the remaining control codes, so that key combinations which produce them leave no
    // invisible characters in the text.
    if (static_cast<uint32_t>(ch) >= 0x20 && ch != 0x7F) InsertText(std::wstring(1, ch));
    return;
  }
  if (args.Type == kEventKeyDown) {
    int n = static_cast<int>(text_.size());
    // The editing shortcuts with Ctrl, over the host's clipboard. A
    // password never leaves the edit.
    if (GetKeyState(VK_CONTROL) < 0) {
      IWindowHost* host = GetWindowHost();
      switch (static_cast<int>(args.chKey)) {
        case 'A':
          SetSel(0, n);
          return;
        case 'C':
          if (!password_ && sel_start_ != sel_end_) host->SetClipboardText(GetSelText());
          return;
        case 'X':
          if (!password_ && !read_only_ && sel_start_ != sel_end_) {
            host->SetClipboardText(GetSelText());
            ReplaceSel(std::wstring());
          }
          return;
        case 'V':
          // Goes through InsertText, so a paste obeys read-only, the line break rules and the
          // limit just as typing does.
          InsertText(host->GetClipboardText());
          return;
        default:
          break;
      }
    }
    // Also reached with Ctrl held for keys other than the four above, so Ctrl+Home acts like Home.
    switch (static_cast<int>(args.chKey)) {
      case VK_DELETE:
        if (read_only_) return;
        // The mirror of backspace: selects the character after the caret, or nothing at the end of
        // the text.
        if (sel_start_ == sel_end_ && sel_end_ < n) sel_end_ += 1;
        ReplaceSel(std::wstring());
        return;
      case VK_LEFT:
        SetSel(std::max(0, sel_start_ - 1), std::max(0, sel_start_ - 1));
        return;
      case VK_RIGHT:
        SetSel(std::min(n, sel_end_ + 1), std::min(n, sel_end_ + 1));
        return;
      case VK_HOME:
        SetSel(0, 0);
        return;
      case VK_END:
        SetSel(n, n);
        return;
      default:
        break;
    }
  }
  Label::HandleEvent(args);
}

// ---------------------------------------------------------------- Progress and Slider

void Progress::SetValue(double value) {
  // std::clamp needs its bounds in order, and min may lie above max, so they are sorted first. The
  // bounds in force at the call decide: a value of 150 set before max is raised from 100 to 200 is
  // stored as 100.
  double v = std::clamp(value, std::min(min_, max_), std::max(min_, max_));
  if (v == value_) return;
  value_ = v;
  Invalidate();
}

void CheckBox::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"tickbox") {
    tick_box_ = ParseBool(value) ? 1 : 0;
    Invalidate();
  } else {
    CheckBoxTemplate<Label>::SetAttribute(name, value);
  }
}

// An explicit "tickbox" setting wins over the skin. Otherwise one image or colour among those
// tested is enough to turn the drawn box off.
bool CheckBox::DrawsTickBox() const {
  if (tick_box_ >= 0) return tick_box_ == 1;
  if (!selected_images_.empty() || !selected_text_color_.empty()) return false;
  if (!GetBkColor().empty() || !GetBkImage().empty()) return false;
  for (ControlStateType state :
       {kControlStateNormal, kControlStateHot, kControlStatePushed, kControlStateDisabled}) {
    if (!GetStateImage(state).empty() || !GetStateColor(state).empty()) return false;
  }
  return true;
}

// The width that EstimateText reserves and PaintText skips, so both must take it from here. At
// 100% scaling it is 14 + 6 = 20 with text and 14 without.
int CheckBox::TickBoxRoom() const {
  if (!DrawsTickBox()) return 0;
  return DpiManager::GetInstance()->GetScaledInt(kTickBoxSize) +
         (GetText().empty() ? 0 : DpiManager::GetInstance()->GetScaledInt(kTickBoxGap));
}

UiRect CheckBox::GetTickBoxRect() const {
  if (!DrawsTickBox()) return UiRect();
  const int size = DpiManager::GetInstance()->GetScaledInt(kTickBoxSize);
  UiRect rc = GetPos();
  rc.Deflate(GetTextPadding());
  UiRect box;
  box.left = rc.left;
  box.top = rc.top + (rc.GetHeight() - size) / 2;
  box.right = box.left + size;
  box.bottom = box.top + size;
  return box;
}

UiSize CheckBox::EstimateText(UiSize available) {
  const int room = TickBoxRoom();
  // The text is measured in what the box leaves over, and the room is added back below: 100 wide
  // with room 20 measures the text at 80.
  if (available.cx > 0) available.cx = std::max(0, available.cx - room);
  UiSize size = CheckBoxTemplate<Label>::EstimateText(available);
  size.cx += room;
  if (room > 0) {
    // Short or empty text could otherwise give a height that is too small for the box and the
    // padding.
    const int min = DpiManager::GetInstance()->GetScaledInt(kTickBoxSize) + GetTextPadding().top +
                    GetTextPadding().bottom;
    size.cy = std::max(size.cy, min);
  }
  return size;
}

void CheckBox::PaintStatusImage(IRenderContext* ctx) {
  // The inherited images come first, so a forced tick box lies on top of them.
  CheckBoxTemplate<Label>::PaintStatusImage(ctx);
  const UiRect box = GetTickBoxRect();
  if (box.IsRectEmpty()) return;
  const int line = std::max(1, DpiManager::GetInstance()->GetScaledInt(1));
  const bool enabled = IsEnabled();
  if (!selected_) {
    ctx->FillRect(box, 0xFFFFFFFFu);
    ctx->DrawRect(box, enabled ? 0xFF8A93A6u : 0xFFC8CDD6u, line);
    return;
  }
  // Ticked: a filled box with a white tick, drawn as two strokes of small
  // squares so that every host can draw it without paths.
  ctx->FillRect(box, enabled ? 0xFF2F6BFFu : 0xFFA8BCEBu);
  const int w = box.GetWidth();
  // The stroke thickness follows the box: 2 pixels for a 14 pixel box, 4 for 28.
  const int dot = std::max(2, w / 7);
  // Takes fractions of the box size and centres a dot there. The short stroke ends at (0.42,
  // 0.70), where the long one starts, so a change to one stroke's end must be matched in the
  // other.
  auto at = [&](double fx, double fy) {
    const int x = box.left + static_cast<int>(fx * w) - dot / 2;
    const int y = box.top + static_cast<int>(fy * w) - dot / 2;
    ctx->FillRect(UiRect(x, y, x + dot, y + dot), 0xFFFFFFFFu);
  };
  for (int i = 0; i <= 4; ++i) at(0.22 + 0.05 * i, 0.50 + 0.05 * i);   // short stroke, down
  for (int i = 0; i <= 8; ++i) at(0.42 + 0.045 * i, 0.70 - 0.055 * i);  // long stroke, up
}

void CheckBox::PaintText(IRenderContext* ctx) {
  const int room = TickBoxRoom();
  if (room == 0) {
    CheckBoxTemplate<Label>::PaintText(ctx);
    return;
  }
  if (GetText().empty()) return;
  // Colour falls back from the current state to the normal state and then to black.
  std::wstring color = GetStateTextColor(GetState());
  if (color.empty()) color = GetStateTextColor(kControlStateNormal);
  UiRect rc = GetPos();
  rc.Deflate(GetTextPadding());
  rc.left += room;
  ctx->DrawText(GetText(), rc, color.empty() ? 0xFF000000u : ResolveColor(color), GetFontSize(), GetTextStyle());
}

UiRect Progress::GetFilledRect() const {
  UiRect rc = GetPos();
  double span = max_ - min_;
  // Equal bounds give an empty bar instead of a division by zero. A reversed range works too: min
  // 100, max 0 and value 25 give -75 / -100 = 0.75.
  double part = span != 0 ? std::clamp((value_ - min_) / span, 0.0, 1.0) : 0.0;
  if (horizontal_) {
    rc.right = rc.left + static_cast<int>(rc.GetWidth() * part);
  } else {
    // A vertical bar grows upwards, so its top moves and its bottom stays.
    rc.top = rc.bottom - static_cast<int>(rc.GetHeight() * part);
  }
  return rc;
}

void Progress::PaintStatusColor(IRenderContext* ctx) {
  Label::PaintStatusColor(ctx);
  if (fore_color_.empty()) return;
  UiRect filled = GetFilledRect();
  if (filled.GetWidth() > 0 && filled.GetHeight() > 0) ctx->FillRect(filled, ResolveColor(fore_color_));
}

void Progress::SetAttribute(const std::wstring& name, const std::wstring& value) {
  // The numbers in attributes are read as integers; fractions can be set only through the setters.
  if (name == L"forecolor") SetForeColor(value);
  else if (name == L"min") SetMinValue(ParseInt(value));
  else if (name == L"max") SetMaxValue(ParseInt(value));
  else if (name == L"value") SetValue(ParseInt(value));
  else if (name == L"horizontal") SetHorizontal(ParseBool(value));
  else Label::SetAttribute(name, value);
}

void Slider::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"step") {
    SetChangeStep(ParseInt(value, 1));
  } else if (name == L"thumbsize") {
    UiSize size;
    // A size that does not parse leaves the current handle as it is. Scaling happens here, once,
    // so thumb_ already holds scaled pixels and must not be scaled again.
    if (ParseSize(value, &size)) {
      DpiManager::GetInstance()->ScaleInt(size.cx);
      DpiManager::GetInstance()->ScaleInt(size.cy);
      thumb_ = UiSize{std::max(0, size.cx), std::max(0, size.cy)};
      Invalidate();
    }
  } else if (name == L"thumbcolor") {
    thumb_color_ = value;
  } else if (name == L"thumbbordercolor") {
    thumb_border_color_ = value;
  } else {
    Progress::SetAttribute(name, value);
  }
}

namespace {
// Where along the track (0..1) the value lies.
double Part(double value, double min, double max) {
  double span = max - min;
  return span != 0 ? std::clamp((value - min) / span, 0.0, 1.0) : 0.0;
}
}  // namespace

// The handle travels the track less its own length, so it stays inside at both ends. A track of
// 120 with a handle of 15 has travel 105; halfway is 52.5, rounded to 53.
UiRect Slider::GetThumbRect() const {
  if (thumb_.cx <= 0 || thumb_.cy <= 0) return UiRect();
  UiRect rc = GetPos();
  double part = Part(value_, min_, max_);
  UiRect t;
  if (horizontal_) {
    int travel = std::max(0, rc.GetWidth() - thumb_.cx);
    t.left = rc.left + static_cast<int>(travel * part + 0.5);
    t.top = rc.top + (rc.GetHeight() - thumb_.cy) / 2;
  } else {
    int travel = std::max(0, rc.GetHeight() - thumb_.cy);
    // Vertical sliders have their minimum at the bottom, so the offset is taken upwards from
    // there.
    t.top = rc.bottom - thumb_.cy - static_cast<int>(travel * part + 0.5);
    t.left = rc.left + (rc.GetWidth() - thumb_.cx) / 2;
  }
  t.right = t.left + thumb_.cx;
  t.bottom = t.top + thumb_.cy;
  return t;
}

UiRect Slider::GetFilledRect() const {
  UiRect thumb = GetThumbRect();
  if (thumb.IsRectEmpty()) return Progress::GetFilledRect();
  UiRect rc = GetPos();
  // At the minimum the handle's centre already lies half a handle into the track, so without this
  // case a sliver would be filled.
  if (Part(value_, min_, max_) <= 0) {
    if (horizontal_) rc.right = rc.left;
    else rc.top = rc.bottom;
    return rc;
  }
  if (horizontal_) rc.right = (thumb.left + thumb.right) / 2;
  else rc.top = (thumb.top + thumb.bottom) / 2;
  return rc;
}

void Slider::PaintStatusColor(IRenderContext* ctx) {
  // Calls Label's version, since Progress's would also fill the part through the virtual
  // GetFilledRect and paint it twice.
  Label::PaintStatusColor(ctx);
  if (fore_color_.empty()) return;
  UiRect filled = GetFilledRect();
  if (filled.GetWidth() > 0 && filled.GetHeight() > 0) ctx->FillRect(filled, ResolveColor(fore_color_));
}

void Slider::PaintStatusImage(IRenderContext* ctx) {
  Progress::PaintStatusImage(ctx);
  UiRect thumb = GetThumbRect();
  if (thumb.IsRectEmpty()) return;
  // The handle: white unless the skin names a colour, with a border so it
  // stands out from the track in every state.
  ctx->FillRect(thumb, thumb_color_.empty() ? 0xFFFFFFFFu : ResolveColor(thumb_color_));
  ctx->DrawRect(thumb, thumb_border_color_.empty() ? 0xFF8A93A6u : ResolveColor(thumb_border_color_),
                std::max(1, DpiManager::GetInstance()->GetScaledInt(1)));
}

// The inverse of GetThumbRect. For 0..100, width 220, handle 20 and the mouse 60 from the left:
// (60 - 10) * 100 / 200 = 25, which puts the handle at 50 with its centre back at 60. A track no
// longer than the handle gives min.
void Slider::MoveTo(const UiPoint& pt) {
  UiRect rc = GetVisualPos();
  const bool thumb = thumb_.cx > 0 && thumb_.cy > 0;
  double v;
  if (horizontal_) {
    int tw = thumb ? thumb_.cx : 0;
    int w = rc.GetWidth() - tw;
    v = w > 0 ? min_ + (static_cast<double>(pt.x - rc.left) - tw / 2.0) * (max_ - min_) / w : min_;
  } else {
    int th = thumb ? thumb_.cy : 0;
    int h = rc.GetHeight() - th;
    v = h > 0 ? min_ + (static_cast<double>(rc.bottom - pt.y) - th / 2.0) * (max_ - min_) / h : min_;
  }
  double old = value_;
  SetValue(v);
  // Compared after SetValue has clamped, so dragging on past an end raises no further events.
  if (value_ != old) SendEvent(kEventValueChange);
}

void Slider::HandleEvent(EventArgs& args) {
  if (!IsEnabled()) return;
  if (args.Type == kEventMouseButtonDown) {
    pressed_ = true;
    MoveTo(args.ptMouse);
    return;
  }
  // Moves count only after a press on this slider; a plain hover goes on to Progress.
  if (args.Type == kEventMouseMove && pressed_) {
    MoveTo(args.ptMouse);
    return;
  }
  if (args.Type == kEventMouseButtonUp && pressed_) {
    // Cleared before MoveTo, because the handler it calls may destroy the slider and no member may
    // be touched afterwards.
    pressed_ = false;
    MoveTo(args.ptMouse);
    return;
  }
  Progress::HandleEvent(args);
}

}  // namespace ui
