/*
 * Holds the common behaviour of a UI control: attribute parsing, sizing, layout requests, events
 * and painting. Attribute text passes through SetAttribute to typed setters, which store the value
 * and, where it matters, ask for a layout or a repaint. A layout request climbs to the nearest box
 * whose size does not follow its content, unless an open ArrangeScope holds it back, and then goes
 * to the window. An event visits the control's own handlers, then the bubbled handlers of its
 * ancestors, then HandleEvent, and a handler that returns false ends that path. Text is measured
 * by an installed measurer, or by plain arithmetic when there is none.
 */
#include "platform/kit/ui/control.h"

#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/global.h"
#include "platform/kit/ui/window.h"
#include "sdk/base/base.h"

namespace ui {

Control::Control() = default;

Control::~Control() {
  if (window_) window_->OnControlDestroyed(this);
}

// A move to another window is reported to the old one first, while window_ still points to it. The
// call may be repeated for the same window: indexing is skipped when already done, and DoInit runs
// at most once.
void Control::SetWindow(Window* window, Box* parent, bool init) {
  if (window_ && window_ != window) window_->OnControlDestroyed(this);
  window_ = window;
  parent_ = parent;
  if (window_ && !IsIndexed()) window_->IndexControl(this);
  if (window_ && init && !inited_) {
    // Set before DoInit, so that a SetWindow call made from inside it cannot start the
    // initialisation again.
    inited_ = true;
    DoInit();
  }
}

void Control::SetName(const std::wstring& name) {
  if (name_ == name) return;
  // The name is the key of the window's index, so the control is taken out under its old name and
  // put back under the new one. The answer is kept in a local because it is needed again after the
  // control has been taken out.
  const bool listed = window_ && IsIndexed();
  if (listed) window_->UnindexControl(this);
  name_ = name;
  if (listed) window_->IndexControl(this);
}

Control* Control::FindControlByName(const std::wstring& name) {
  return name_ == name ? this : nullptr;
}

// The point is tested against rc_item_ as laid out, with no scroll offset applied, so the caller
// must pass it in those same coordinates.
Control* Control::FindControlAt(const UiPoint& pt) {
  if (!IsVisible() || !mouse_enabled_) return nullptr;
  return rc_item_.IsPointIn(pt) ? this : nullptr;
}

// Zero and negative values come back unscaled, which keeps the negative length markers for auto
// and stretch intact.
int Control::Scale(int value) {
  if (value <= 0) return value;
  return DpiManager::GetInstance()->GetScaledInt(value);
}

void Control::SetAttribute(const std::wstring& name, const std::wstring& value) {
  // Numbers are scaled here, so width and height are handed on with needDpiScale false. Scaling
  // twice at 150 percent would turn 100 into 150 and then 225.
  auto length = [](const std::wstring& v) {
    if (v == L"auto") return DUI_LENGTH_AUTO;
    if (v == L"stretch") return DUI_LENGTH_STRETCH;
    return Scale(ParseInt(v));
  };
  UiRect rect;
  if (name == L"class") {
    SetClass(value);
  } else if (name == L"name") {
    SetName(value);
  } else if (name == L"width") {
    SetFixedWidth(length(value), false);
  } else if (name == L"height") {
    SetFixedHeight(length(value), false);
  } else if (name == L"minwidth") {
    SetMinWidth(ParseInt(value));
  } else if (name == L"minheight") {
    SetMinHeight(ParseInt(value));
  } else if (name == L"maxwidth") {
    SetMaxWidth(ParseInt(value));
  } else if (name == L"maxheight") {
    SetMaxHeight(ParseInt(value));
  } else if (name == L"margin") {
    // Text that does not parse as a rectangle leaves the present margin in place.
    if (ParseRect(value, &rect)) SetMargin(rect);
  } else if (name == L"halign") {
    SetHorAlignType(value == L"center" ? kHorAlignCenter : value == L"right" ? kHorAlignRight : kHorAlignLeft);
  } else if (name == L"valign") {
    SetVerAlignType(value == L"center" ? kVerAlignCenter : value == L"bottom" ? kVerAlignBottom : kVerAlignTop);
  } else if (name == L"float") {
    SetFloat(ParseBool(value));
  } else if (name == L"visible") {
    SetVisible(ParseBool(value));
  } else if (name == L"fadevisible") {
    SetFadeVisible(ParseBool(value));
  } else if (name == L"enabled") {
    SetEnabled(ParseBool(value));
  } else if (name == L"mouse") {
    SetMouseEnabled(ParseBool(value));
  } else if (name == L"keyboard") {
    SetKeyboardEnabled(ParseBool(value));
  } else if (name == L"contextmenu") {
    SetContextMenuUsed(ParseBool(value));
  } else if (name == L"text") {
    SetText(value);
  } else if (name == L"textid") {
    SetTextId(value);
  } else if (name == L"tooltiptext") {
    SetToolTipText(value);
  } else if (name == L"tooltiptextid") {
    SetToolTipText(MutiLanguage::GetInstance()->GetStringViaID(value));
  } else if (name == L"dataid") {
    SetDataID(value);
  } else if (name == L"bkcolor") {
    SetBkColor(value);
  } else if (name == L"bkimage") {
    SetBkImage(value);
  } else if (name == L"normalcolor") {
    SetStateColor(kControlStateNormal, value);
  } else if (name == L"hotcolor") {
    SetStateColor(kControlStateHot, value);
  } else if (name == L"pushedcolor") {
    SetStateColor(kControlStatePushed, value);
  } else if (name == L"disabledcolor") {
    SetStateColor(kControlStateDisabled, value);
  } else if (name == L"normalimage") {
    SetStateImage(kControlStateNormal, value);
  } else if (name == L"hotimage") {
    SetStateImage(kControlStateHot, value);
  } else if (name == L"pushedimage") {
    SetStateImage(kControlStatePushed, value);
  } else if (name == L"disabledimage") {
    SetStateImage(kControlStateDisabled, value);
  } else if (name == L"forenormalimage") {
    fore_images_[kControlStateNormal] = value;
  } else if (name == L"normaltextcolor" || name == L"textcolor") {
    SetStateTextColor(kControlStateNormal, value);
  } else if (name == L"hottextcolor") {
    SetStateTextColor(kControlStateHot, value);
  } else if (name == L"pushedtextcolor") {
    SetStateTextColor(kControlStatePushed, value);
  } else if (name == L"disabledtextcolor") {
    SetStateTextColor(kControlStateDisabled, value);
  } else if (name == L"bordersize") {
    SetBorderSize(ParseInt(value));
  } else if (name == L"bordercolor") {
    SetBorderColor(value);
  } else if (name == L"borderround") {
    // "cx,cy", or one number for both.
    UiSize round;
    // "8" gives 8 for both radii and "8,4" gives 8 and 4. Text with a comma that ParseSize rejects
    // is also read as one number.
    if (value.find(L',') == std::wstring::npos || !ParseSize(value, &round)) round.cx = round.cy = ParseInt(value);
    border_round_ = UiSize{Scale(round.cx), Scale(round.cy)};
  } else if (name == L"font") {
    SetFont(value);
  } else if (name == L"textpadding") {
    if (ParseRect(value, &rect)) SetTextPadding(rect);
  } else if (name == L"singleline") {
    SetSingleLine(ParseBool(value));
  } else if (name == L"align") {
    // Only the alignment bits are cleared, so other flags such as single line survive. DT_LEFT and
    // DT_TOP are zero, which makes left and top the result when no word matches. The words
    // combine: "hcenter vcenter" sets both bits, while "center" alone centres horizontally.
    unsigned style = text_style_ & ~(DT_CENTER | DT_RIGHT | DT_VCENTER | DT_BOTTOM);
    if (value.find(L"hcenter") != std::wstring::npos || value == L"center") style |= DT_CENTER;
    if (value.find(L"right") != std::wstring::npos) style |= DT_RIGHT;
    if (value.find(L"vcenter") != std::wstring::npos) style |= DT_VCENTER;
    if (value.find(L"bottom") != std::wstring::npos) style |= DT_BOTTOM;
    text_style_ = style;
  } else {
    base::LogWrite(base::LOG_LEVEL_DEBUG, "[kit] %s: attribute %s ignored", WideToUtf8(GetType()).c_str(),
                   WideToUtf8(name).c_str());
  }
}

// Applies the space-separated classes from left to right, so a later class overrides an attribute
// set by an earlier one. Each name is looked up in the given resources, or else the window's, and
// then in the global ones.
void Control::SetClass(const std::wstring& classes, SkinResources* resources) {
  // A class may name other classes; a loop among them stops here.
  static thread_local int depth = 0;
  // The counter is per thread and includes the outermost call: eight nested calls run, and the
  // ninth is logged and dropped.
  if (depth >= 8) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[kit] style classes nest too deep at %s", WideToUtf8(classes).c_str());
    return;
  }
  // The guard lowers the counter on any way out of the function, an exception included; a missed
  // decrement would use up the limit for good.
  struct Depth {
    Depth() { ++depth; }
    ~Depth() { --depth; }
  } guard;
  size_t i = 0;
  while (i < classes.size()) {
    size_t j = classes.find(L' ', i);
    if (j == std::wstring::npos) j = classes.size();
    std::wstring one = classes.substr(i, j - i);
    i = j + 1;
    // Consecutive spaces produce empty pieces. In "a  b" the second search starts on the second
    // space and yields an empty string, which is skipped here.
    if (one.empty()) continue;
    std::wstring list;
    SkinResources* own = resources ? resources : window_ ? window_->GetResources() : nullptr;
    bool found = own && own->GetClass(one, &list);
    if (!found) found = GlobalManager::GetGlobalResources()->GetClass(one, &list);
    if (found) {
      ApplyAttributeList(list);
    } else {
      base::LogWrite(base::LOG_LEVEL_WARN, "[kit] unknown class %s", WideToUtf8(one).c_str());
    }
  }
}

void Control::ApplyAttributeList(const std::wstring& list) {
  for (auto& [key, value] : ParseAttributeList(list)) SetAttribute(key, value);
}

void Control::SetText(const std::wstring& text) {
  if (text_ == text) return;
  text_ = text;
  // New text can change the size only when a dimension follows the content; otherwise a repaint is
  // enough.
  if (IsTextControl() && (fixed_.cx == DUI_LENGTH_AUTO || fixed_.cy == DUI_LENGTH_AUTO)) Arrange();
  Invalidate();
}

void Control::SetTextId(const std::wstring& id) { SetText(MutiLanguage::GetInstance()->GetStringViaID(id)); }

void Control::SetVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  // The window is told after visible_ has changed, so anything it asks of this control already
  // sees it as hidden.
  if (!visible && window_) window_->OnControlHidden(this);
  Arrange();
}

void Control::SetEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  // Both directions overwrite the state, so a hot or pushed look does not survive disabling and
  // enabling again.
  state_ = enabled ? kControlStateNormal : kControlStateDisabled;
  Invalidate();
}

void Control::SetFocus() {
  if (window_) window_->SetFocus(this);
}

bool Control::IsFocused() const { return window_ && window_->GetFocus() == this; }

void Control::SetState(ControlStateType state) {
  if (state_ == state) return;
  state_ = state;
  Invalidate();
}

bool Control::IsVisibleInTree() const {
  for (const Control* c = this; c; c = c->parent_) {
    if (!c->IsVisible()) return false;
  }
  return true;
}

// rc_item_ includes the offset of the window's shadow. With a shadow 10 wide on the left, a stored
// left of 110 is returned as 100 unless containShadow is true.
UiRect Control::GetPos(bool containShadow) const {
  UiRect rc = rc_item_;
  if (!containShadow && window_) {
    UiRect shadow = window_->GetShadowCorner();
    rc.Offset(-shadow.left, -shadow.top);
  }
  return rc;
}

// Layout positions ignore scrolling, so the offsets of the ancestors are subtracted here. A
// control laid out at top 100 in a box scrolled down by 30 is seen at 70.
UiRect Control::GetVisualPos() const {
  UiRect rc = rc_item_;
  for (Box* p = parent_; p; p = p->GetParent()) {
    UiSize off = p->GetScrollOffset();
    rc.Offset(-off.cx, -off.cy);
  }
  return rc;
}

void Control::SetPos(UiRect rc) {
  // An inverted rectangle collapses to zero size at its left or top edge: left 10 with right 4
  // becomes right 10. This comes before the comparison below, so that repeated passes with the
  // same input compare equal.
  if (rc.right < rc.left) rc.right = rc.left;
  if (rc.bottom < rc.top) rc.bottom = rc.top;
  // A layout pass places every control again; one that stays where it was
  // shows nothing new, and asking for its repaint anyway cost one request
  // per control of the tree on every pass.
  if (rc == rc_item_) return;
  bool resized = rc.GetWidth() != rc_item_.GetWidth() || rc.GetHeight() != rc_item_.GetHeight();
  const UiRect left = rc_item_;
  rc_item_ = rc;
  // The place it left shows what is behind it now; its parent may not be
  // repainted (it kept its own place), so the control asks for both.
  if (window_ && !left.IsRectEmpty()) window_->Invalidate(left);
  Invalidate();
  if (resized && events_.count(kEventResize)) SendEvent(kEventResize);
}

void Control::SetFixedWidth(int width, bool needDpiScale) {
  // A negative width other than auto is stored as stretch, so later code meets just three cases: a
  // pixel count, auto or stretch.
  if (width < 0 && width != DUI_LENGTH_AUTO) width = DUI_LENGTH_STRETCH;
  if (width >= 0 && needDpiScale) width = Scale(width);
  if (fixed_.cx == width) return;
  fixed_.cx = width;
  Arrange();
}

void Control::SetFixedHeight(int height, bool needDpiScale) {
  if (height < 0 && height != DUI_LENGTH_AUTO) height = DUI_LENGTH_STRETCH;
  if (height >= 0 && needDpiScale) height = Scale(height);
  if (fixed_.cy == height) return;
  fixed_.cy = height;
  Arrange();
}

void Control::SetMinWidth(int width, bool needDpiScale) {
  // A negative minimum becomes 0, which is no lower bound at all.
  min_.cx = width < 0 ? 0 : (needDpiScale ? Scale(width) : width);
  Arrange();
}
void Control::SetMinHeight(int height, bool needDpiScale) {
  min_.cy = height < 0 ? 0 : (needDpiScale ? Scale(height) : height);
  Arrange();
}
void Control::SetMaxWidth(int width, bool needDpiScale) {
  // A negative maximum lifts the limit.
  max_.cx = width < 0 ? kNoLimit : (needDpiScale ? Scale(width) : width);
  Arrange();
}
void Control::SetMaxHeight(int height, bool needDpiScale) {
  max_.cy = height < 0 ? kNoLimit : (needDpiScale ? Scale(height) : height);
  Arrange();
}

void Control::SetMargin(const UiRect& margin, bool needDpiScale) {
  UiRect m = margin;
  if (needDpiScale) {
    m.left = Scale(m.left);
    m.top = Scale(m.top);
    m.right = Scale(m.right);
    m.bottom = Scale(m.bottom);
  }
  // margin_ holds scaled values, so the comparison has to come after scaling.
  if (m == margin_) return;
  margin_ = m;
  Arrange();
}

void Control::SetFloat(bool isFloat) {
  if (float_ == isFloat) return;
  float_ = isFloat;
  Arrange();
}

void Control::SetBorderSize(int size, bool needDpiScale) { border_size_ = needDpiScale ? Scale(size) : size; }

void Control::SetTextPadding(const UiRect& padding, bool needDpiScale) {
  UiRect p = padding;
  if (needDpiScale) {
    p.left = Scale(p.left);
    p.top = Scale(p.top);
    p.right = Scale(p.right);
    p.bottom = Scale(p.bottom);
  }
  text_padding_ = p;
  Arrange();
}

// The maximum is applied after the minimum and wins when they conflict: with minimum 100 and
// maximum 80, a width of 50 goes to 100 and then to 80.
int Control::ClampWidth(int w) const {
  if (w < min_.cx) w = min_.cx;
  if (w > max_.cx) w = max_.cx;
  return w < 0 ? 0 : w;
}

int Control::ClampHeight(int h) const {
  if (h < min_.cy) h = min_.cy;
  if (h > max_.cy) h = max_.cy;
  return h < 0 ? 0 : h;
}

// Resolves auto dimensions from the text. A stretch dimension is returned as its marker, so the
// caller must give it a real length.
UiSize Control::EstimateSize(UiSize available) {
  UiSize size = fixed_;
  if (size.cx == DUI_LENGTH_AUTO || size.cy == DUI_LENGTH_AUTO) {
    UiSize text;
    if (IsTextControl()) {
      // The height of wrapped text depends on the width it may use: the fixed width if there is
      // one, otherwise what the parent offers, also for a stretched control.
      int width = size.cx >= 0 ? size.cx : available.cx;
      text = EstimateText(UiSize{width, available.cy});
    }
    if (size.cx == DUI_LENGTH_AUTO) size.cx = text.cx;
    if (size.cy == DUI_LENGTH_AUTO) size.cy = text.cy;
  }
  return size;
}

namespace {
// README "Text metrics": advance F/2 for ASCII, F for the rest; lines F*4/3.
int CharAdvance(wchar_t c, int font) { return static_cast<uint32_t>(c) < 0x80 ? font / 2 : font; }
}  // namespace

namespace {
// The object is created on first use and never deleted, so it can still be used while static
// objects are being destroyed at exit.
TextMeasurer& Measurer() {
  static auto* measurer = new TextMeasurer();
  return *measurer;
}
}  // namespace

// Installing an empty measurer brings back the built-in arithmetic, because MeasureText tests it
// before calling.
void SetTextMeasurer(TextMeasurer measurer) { Measurer() = std::move(measurer); }

namespace {
// Lets a measurer reach the full font, since its parameters carry just the size. EstimateText sets
// it around its measuring call.
thread_local const FontInfo* g_measuring_font = nullptr;
}  // namespace

const FontInfo* MeasuringFont() { return g_measuring_font; }

UiSize MeasureText(const std::wstring& text, int font, bool multiLine, int width) {
  if (Measurer()) return Measurer()(text, font, multiLine, width);
  return HeadlessMeasureText(text, font, multiLine, width);
}

// Deterministic metrics that need no graphics system. A width of 0 means no wrapping, and line
// breaks in the text count only when multiLine is set.
UiSize HeadlessMeasureText(const std::wstring& text, int font, bool multiLine, int width) {
  // Integer division rounds down: size 12 gives 16 and size 14 gives 18.
  const int line_height = font * 4 / 3;
  if (!multiLine) {
    int w = 0;
    for (wchar_t c : text) w += CharAdvance(c, font);
    return UiSize{w, line_height};
  }
  int lines = 1;
  int max_w = 0;
  int cur = 0;
  bool line_has_char = false;
  for (size_t i = 0; i < text.size(); ++i) {
    wchar_t c = text[i];
    if (c == L'\r' || c == L'\n') {
      // A carriage return followed by a line feed counts as one break.
      if (c == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') ++i;
      ++lines;
      cur = 0;
      line_has_char = false;
      continue;
    }
    int adv = CharAdvance(c, font);
    // Wraps by character, and only when the line already holds one, so a character wider than the
    // limit takes a line of its own instead of leaving an empty one. For "abcd" with size 12 and
    // width 20 the line grows to 6, 12 and 18; the fourth character would make 24 and starts line
    // two, giving 18 by 32.
    if (width > 0 && line_has_char && cur + adv > width) {
      ++lines;
      cur = 0;
    }
    cur += adv;
    line_has_char = true;
    if (cur > max_w) max_w = cur;
  }
  return UiSize{max_w, lines * line_height};
}

UiSize Control::EstimateText(UiSize available) {
  // Padding is taken off before measuring and added back afterwards. With 5 on each side and 100
  // available, text wraps at 90, and a measured 60 is returned as 70.
  int inner = available.cx > 0 ? available.cx - text_padding_.left - text_padding_.right : 0;
  // The former value is put back after measuring, so a nested estimate on this thread does not
  // clear the font of the outer one.
  const FontInfo* outer = g_measuring_font;
  g_measuring_font = GetFontInfo();
  UiSize s = MeasureText(GetText(), GetFontSize(), !single_line_, inner > 0 ? inner : 0);
  g_measuring_font = outer;
  s.cx += text_padding_.left + text_padding_.right;
  s.cy += text_padding_.top + text_padding_.bottom;
  return s;
}

namespace {
thread_local ArrangeScope* g_arrange_scope = nullptr;
}  // namespace

// Open scopes form a per-thread chain through enclosing_, so they must end in reverse order of
// creation, and the box must outlive its scope. The snapshot in before_ is what the destructor
// compares against.
ArrangeScope::ArrangeScope(Box* box) : box_(box), before_(OuterOf(box)), enclosing_(g_arrange_scope) {
  g_arrange_scope = this;
}

ArrangeScope::~ArrangeScope() {
  // The scope leaves the chain first; otherwise the request below would be caught by this same
  // scope and lost. An enclosing scope can still catch it.
  g_arrange_scope = enclosing_;
  if (!asked_) return;
  // When nothing that concerns the parent has changed, the search for a box to lay out starts at
  // the box itself. Otherwise it starts at its parent, which may have to place the box anew.
  if (OuterOf(box_) == before_) {
    box_->ArrangeFrom(box_);
  } else {
    box_->Arrange();
  }
}

// Collects the settings by which a box affects its place in its parent.
ArrangeScope::Outer ArrangeScope::OuterOf(const Control* c) {
  return Outer{UiSize{c->GetFixedWidth(), c->GetFixedHeight()},
               UiSize{c->GetMinWidth(), c->GetMinHeight()},
               UiSize{c->GetMaxWidth(), c->GetMaxHeight()},
               c->GetMargin(),
               c->GetHorAlignType(),
               c->GetVerAlignType(),
               c->IsFloat(),
               c->IsVisible()};
}

void Control::Arrange() { ArrangeFrom(parent_); }

void Control::ArrangeFrom(Box* from) {
  // A control without a window has nothing to lay out, and a full layout that is already due will
  // cover this change.
  if (!window_ || window_->NeedsLayout()) return;
  // Scopes are tried from the innermost outwards. One whose box is this control or an ancestor
  // just notes the request, so many changes inside it end in a single request when it closes.
  for (ArrangeScope* scope = g_arrange_scope; scope; scope = scope->enclosing_) {
    for (const Control* c = this; c; c = c->parent_) {
      if (c != scope->box_) continue;
      scope->asked_ = true;
      return;
    }
  }
  // A box placed in a parent whose width and height are fixed or stretched
  // (none of them follows its content) keeps its size and place whatever
  // its inside does: laying out that box is enough.
  Box* bound = from;
  // Climbs past boxes with an auto dimension. A label in an auto-height box inside a 200 by 100
  // box stops at the latter, provided that one has a parent. The root has none, so reaching it
  // leaves bound null and the whole window is laid out.
  while (bound && !(bound->GetParent() && bound->GetFixedWidth() != DUI_LENGTH_AUTO &&
                    bound->GetFixedHeight() != DUI_LENGTH_AUTO))
    bound = bound->GetParent();
  bool first = false;
  if (bound) {
    first = window_->NeedLocalUpdate(bound);
  } else {
    window_->NeedUpdate();
    first = true;
  }
  if (!first) return;
  // A window lays itself out after each message; a change made outside one
  // (a posted closure, an event of the program) would wait for the next
  // input. A closure lays it out then; within a message it finds nothing
  // left to do.
  Window* window = window_;
  nbase::ThreadManager::PostTask(0, window->ToWeakCallback([window]() {
    // The window handle may be gone by the time the closure runs, so it is checked before the
    // layout.
    if (IsWindow(window->GetHWND())) window->ProcessLayout();
  }));
}

void Control::Invalidate() {
  // Decoders and SDK threads repaint their controls; the request is handed
  // to the UI thread, where the control's tree lives.
  int thread = nbase::ThreadManager::QueryThreadId();
  // Thread 0 is the UI thread. The posted closure calls Invalidate again there, takes the direct
  // path and is counted once.
  if (thread != 0 &&
      nbase::ThreadManager::PostTask(0, ToWeakCallback([this]() { Invalidate(); }))) {
    return;
  }
  ++invalidate_count_;
  if (window_) window_->Invalidate(rc_item_);
}

// An empty string means that no colour is set for the state; the paint methods then fall back to
// the normal state.
std::wstring Control::GetStateColor(ControlStateType state) const {
  auto it = state_colors_.find(state);
  return it == state_colors_.end() ? std::wstring() : it->second;
}
void Control::SetStateColor(ControlStateType state, const std::wstring& color) {
  state_colors_[state] = color;
  Invalidate();
}
std::wstring Control::GetStateImage(ControlStateType state) const {
  auto it = state_images_.find(state);
  return it == state_images_.end() ? std::wstring() : it->second;
}
void Control::SetStateImage(ControlStateType state, const std::wstring& image) {
  state_images_[state] = image;
  Invalidate();
}
std::wstring Control::GetStateTextColor(ControlStateType state) const {
  auto it = state_text_colors_.find(state);
  return it == state_text_colors_.end() ? std::wstring() : it->second;
}
void Control::SetStateTextColor(ControlStateType state, const std::wstring& color) {
  state_text_colors_[state] = color;
  Invalidate();
}

// A named font is sought in the window's resources and then in the global ones. An unknown name
// ends like no name: the window's default font, then the global default. The result can be null,
// which GetFontSize covers with a scaled 12.
const FontInfo* Control::GetFontInfo() const {
  const FontInfo* font = nullptr;
  SkinResources* local = window_ ? window_->GetResources() : nullptr;
  SkinResources* global = GlobalManager::GetGlobalResources();
  if (!font_.empty()) {
    if (local) font = local->GetFont(font_);
    if (!font) font = global->GetFont(font_);
  }
  if (!font && local) font = local->GetDefaultFont();
  if (!font) font = global->GetDefaultFont();
  return font;
}

int Control::GetFontSize() const {
  const FontInfo* font = GetFontInfo();
  return font ? font->size : DpiManager::GetInstance()->GetScaledInt(12);
}

// Accepts a literal colour or the name of one, with the window's names taking precedence over
// global ones. What cannot be resolved becomes 0, which as ARGB is fully transparent.
uint32_t Control::ResolveColor(const std::wstring& color) const {
  uint32_t argb = 0;
  if (ParseColor(color, &argb)) return argb;
  std::wstring value;
  if (window_) value = window_->GetResources()->GetTextColor(color);
  if (value.empty()) value = GlobalManager::GetGlobalResources()->GetTextColor(color);
  if (ParseColor(value, &argb)) return argb;
  return 0;
}

void Control::AttachEvent(EventType type, const EventCallback& callback) { events_[type].push_back(callback); }

void Control::AttachBubbledEvent(EventType type, const EventCallback& callback) {
  bubbled_events_[type].push_back(callback);
}

// Removes the whole list for the type, direct and bubbled, including handlers attached by other
// code.
void Control::DetachEvent(EventType type) {
  events_.erase(type);
  bubbled_events_.erase(type);
}

void Control::SendEvent(EventType type, uintptr_t wParam, intptr_t lParam, wchar_t key, const UiPoint& mouse) {
  EventArgs args;
  args.Type = type;
  args.pSender = this;
  args.wParam = wParam;
  args.lParam = lParam;
  args.chKey = key;
  args.ptMouse = mouse;
  SendEvent(args);
}

namespace {
// Runs a copy of the handler list, so that handlers may attach or detach.
// Stops when the map's owner is gone (a handler may release it).
bool RunHandlers(const EventMap& map, EventType type, EventArgs& args, const std::weak_ptr<nbase::WeakFlag>& owner) {
  // Handlers for kEventAll run before those for the specific type, so they can stop an event by
  // returning false.
  for (EventType key : {kEventAll, type}) {
    auto it = map.find(key);
    if (it == map.end()) continue;
    EventCallbackList copy = it->second;
    for (auto& cb : copy) {
      if (cb && !cb(&args)) return false;
      // Checked after each handler, before the map is touched again: the map belongs to the owner
      // and is gone with it.
      if (owner.expired()) return false;
    }
  }
  return true;
}
}  // namespace

// Handlers on ancestors still see the original sender in pSender, because it is filled in only
// when null.
void Control::SendEvent(EventArgs& args) {
  if (args.pSender == nullptr) args.pSender = this;
  // Keep the sender alive while its handlers run: a handler may remove it
  // from its box, which releases it only after the current message.
  auto weak = GetWeakFlag();
  if (!RunHandlers(events_, args.Type, args, weak)) return;
  for (Box* p = parent_; p; p = p->parent_) {
    auto parent_alive = p->GetWeakFlag();
    if (!RunHandlers(p->bubbled_events_, args.Type, args, parent_alive)) return;
    // Both are needed to go on: the loop reads the parent's own parent next, and HandleEvent runs
    // on the sender at the end.
    if (weak.expired() || parent_alive.expired()) return;
  }
  HandleEvent(args);
}

void Control::HandleEvent(EventArgs& args) {
  if (args.Type == kEventMouseRightButtonUp && context_menu_ && IsEnabled()) {
    // The menu event is a changed copy sent through SendEvent, so it keeps the mouse position and
    // passes through handlers and ancestors like any other. It is not sent if a handler has
    // stopped the button event, since HandleEvent is then not reached.
    EventArgs menu = args;
    menu.Type = kEventMouseMenu;
    SendEvent(menu);
  }
}

bool Control::Activate() { return IsEnabled(); }

void Control::AlphaPaint(IRenderContext* ctx, const UiRect& rcPaint) {
  if (!IsVisible() || !rc_item_.Intersect(rcPaint)) return;
  Paint(ctx, rcPaint);
}

// Later steps cover earlier ones: background, state colour and image, then text. The border comes
// after the clip is popped, so the rounded clip does not cut into its stroke.
void Control::Paint(IRenderContext* ctx, const UiRect&) {
  ctx->SetFont(GetFontInfo());
  // Rounded corners: what the control paints stays inside the rounded
  // shape, and the border follows it.
  const bool round = border_round_.cx > 0 && border_round_.cy > 0;
  if (round) ctx->PushRoundClip(rc_item_, border_round_.cx, border_round_.cy);
  PaintBkColor(ctx);
  PaintBkImage(ctx);
  PaintStatusColor(ctx);
  PaintStatusImage(ctx);
  PaintText(ctx);
  if (round) ctx->PopClip();
  PaintBorder(ctx);
}

void Control::PaintBkColor(IRenderContext* ctx) {
  if (!bk_color_.empty()) ctx->FillRect(rc_item_, ResolveColor(bk_color_));
}

// A dest in the image text is relative to the control. Scaling comes before the offset, because
// the control's position is already in final pixels: dest 4,4,20,20 doubled is 8,8,40,40, and in a
// control at 100,50 it lands at 108,58,140,90.
UiRect ImageDest(const std::wstring& image, const UiRect& rc) {
  ImageAttribute attr = ImageAttribute::Parse(image);
  if (!attr.hasDest) return rc;
  UiRect d = attr.dest;
  if (attr.destScale) DpiManager::GetInstance()->ScaleRect(d);
  d.Offset(rc.left, rc.top);
  return d;
}

void Control::PaintBkImage(IRenderContext* ctx) {
  if (!bk_image_.empty()) ctx->DrawImage(bk_image_, ImageDest(bk_image_, rc_item_));
}

void Control::PaintStatusColor(IRenderContext* ctx) {
  std::wstring color = GetStateColor(state_);
  // A state without a colour of its own uses the normal one, so a skin need only name the states
  // that differ.
  if (color.empty() && state_ != kControlStateNormal) color = GetStateColor(kControlStateNormal);
  if (!color.empty()) ctx->FillRect(rc_item_, ResolveColor(color));
}

void Control::PaintStatusImage(IRenderContext* ctx) {
  std::wstring image = GetStateImage(state_);
  if (image.empty() && state_ != kControlStateNormal) image = GetStateImage(kControlStateNormal);
  if (!image.empty()) ctx->DrawImage(image, ImageDest(image, rc_item_));
  // The foreground image is drawn over the state image and is the same in every state.
  auto fore = fore_images_.find(kControlStateNormal);
  if (fore != fore_images_.end()) ctx->DrawImage(fore->second, ImageDest(fore->second, rc_item_));
}

void Control::PaintText(IRenderContext* ctx) {
  if (!IsTextControl()) return;
  std::wstring text = GetText();
  if (text.empty()) return;
  std::wstring color = GetStateTextColor(state_);
  if (color.empty()) color = GetStateTextColor(kControlStateNormal);
  UiRect rc = rc_item_;
  rc.Deflate(text_padding_);
  // Without a text colour for the current or the normal state, the text is opaque black.
  ctx->DrawText(text, rc, color.empty() ? 0xFF000000u : ResolveColor(color), GetFontSize(), text_style_);
}

void Control::PaintBorder(IRenderContext* ctx) {
  if (border_size_ <= 0 || border_color_.empty()) return;
  // The same condition as in Paint, so the border is rounded exactly when the content was clipped
  // to a rounded shape.
  if (border_round_.cx > 0 && border_round_.cy > 0) {
    ctx->DrawRoundRect(rc_item_, border_round_.cx, border_round_.cy, ResolveColor(border_color_), border_size_);
  } else {
    ctx->DrawRect(rc_item_, ResolveColor(border_color_), border_size_);
  }
}

}  // namespace ui
