// ui::Control, the base of every element of a window's control tree.
//
// A control belongs to at most one box (its parent) and, once its tree is
// attached, to one window. Boxes own their children. Everything here runs on
// the UI thread; controls hand out weak callbacks (they are
// nbase::SupportWeakCallback) so that work posted for them is dropped once
// they are gone.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/kit/nbase/callback.h"
#include "platform/kit/ui/base_types.h"
#include "platform/kit/ui/render.h"

namespace ui {

class Box;
class Window;
class SkinResources;

// The destination of an image: its "dest" part inside the control's
// rectangle rc (scaled unless destscale='false'), else the whole of rc.
UiRect ImageDest(const std::wstring& image, const UiRect& rc);

class Control : public virtual nbase::SupportWeakCallback {
 public:
  Control();
  ~Control() override;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // The element name of the control's kind ("Button", "VBox" ...).
  virtual std::wstring GetType() const { return L"Control"; }
  // Kinds, for layout and hit testing: text controls size themselves by
  // their text; interactive controls take the mouse from plain children.
  virtual bool IsTextControl() const { return false; }
  virtual bool IsInteractive() const { return false; }
  virtual bool IsBox() const { return false; }

  // --- identity and tree ---
  std::wstring GetName() const { return name_; }
  std::string GetUTF8Name() const { return WideToUtf8(name_); }
  void SetName(const std::wstring& name);
  void SetUTF8Name(const std::string& name) { SetName(Utf8ToWide(name)); }
  Window* GetWindow() const { return window_; }
  Box* GetParent() const { return parent_; }
  // Attaches the control (and a box's children) to a window and a parent.
  // The first attachment to a window runs DoInit.
  virtual void SetWindow(Window* window, Box* parent, bool init = true);
  // Runs once, when the control first belongs to a window's tree.
  virtual void DoInit() {}
  // Depth-first search of this control and its descendants by name: the
  // first in tree order when several have it.
  virtual Control* FindControlByName(const std::wstring& name);
  // Whether the control is listed in its window's names (it belongs to the
  // window's tree).
  bool IsIndexed() const { return name_slot_ != kNotIndexed; }
  // The innermost visible, mouse-enabled control under a point (client
  // coordinates, already corrected for the scrolling of ancestors).
  virtual Control* FindControlAt(const UiPoint& pt);

  // --- attributes ---
  // Applies one attribute by name (the skin's attributes, section 2 of the
  // kit's README). Unknown names are ignored.
  virtual void SetAttribute(const std::wstring& name, const std::wstring& value);
  void SetAttribute(const std::string& name, const std::string& value) {
    SetAttribute(Utf8ToWide(name), Utf8ToWide(value));
  }
  // Applies the attribute lists of one or more style classes (blank separated),
  // looked up in `resources` (the window's own tables when null), then in the
  // global ones.
  void SetClass(const std::wstring& classes, SkinResources* resources = nullptr);
  void ApplyAttributeList(const std::wstring& list);

  // --- texts ---
  virtual std::wstring GetText() const { return text_; }
  virtual void SetText(const std::wstring& text);
  std::string GetUTF8Text() const { return WideToUtf8(GetText()); }
  void SetUTF8Text(const std::string& text) { SetText(Utf8ToWide(text)); }
  // Sets the text from the language table.
  void SetTextId(const std::wstring& id);
  std::wstring GetToolTipText() const { return tooltip_; }
  void SetToolTipText(const std::wstring& text) { tooltip_ = text; }
  std::string GetUTF8ToolTipText() const { return WideToUtf8(tooltip_); }
  void SetUTF8ToolTipText(const std::string& text) { tooltip_ = Utf8ToWide(text); }
  // The user-data text (not the name).
  const std::wstring& GetDataID() const { return data_id_; }
  void SetDataID(const std::wstring& id) { data_id_ = id; }
  std::string GetUTF8DataID() const { return WideToUtf8(data_id_); }
  void SetUTF8DataID(const std::string& id) { data_id_ = Utf8ToWide(id); }
  void SetUserDataID(size_t id) { user_data_ = id; }
  size_t GetUserDataID() const { return user_data_; }

  // --- state flags ---
  virtual bool IsVisible() const { return visible_; }
  virtual void SetVisible(bool visible);
  // Animated show/hide on a screen; headless the change is immediate.
  void SetFadeVisible(bool visible) { SetVisible(visible); }
  virtual bool IsEnabled() const { return enabled_; }
  virtual void SetEnabled(bool enabled);
  bool IsMouseEnabled() const { return mouse_enabled_; }
  void SetMouseEnabled(bool enabled) { mouse_enabled_ = enabled; }
  bool IsKeyboardEnabled() const { return keyboard_enabled_; }
  void SetKeyboardEnabled(bool enabled) { keyboard_enabled_ = enabled; }
  bool IsContextMenuUsed() const { return context_menu_; }
  void SetContextMenuUsed(bool used) { context_menu_ = used; }
  // Keyboard focus within the window.
  virtual void SetFocus();
  bool IsFocused() const;
  ControlStateType GetState() const { return state_; }
  void SetState(ControlStateType state);
  // Whether the control is visible and every ancestor is visible.
  bool IsVisibleInTree() const;

  // --- geometry ---
  // The control's rectangle in the window's client area. Without the shadow,
  // the window's shadow margins are taken off (left and top).
  virtual UiRect GetPos(bool containShadow = true) const;
  // Places the control. Boxes lay their children out here.
  virtual void SetPos(UiRect rc);
  int GetFixedWidth() const { return fixed_.cx; }
  int GetFixedHeight() const { return fixed_.cy; }
  // A length of DUI_LENGTH_AUTO or DUI_LENGTH_STRETCH releases the fixed
  // size; other values are scaled by the DPI unless told otherwise.
  void SetFixedWidth(int width, bool needDpiScale = true);
  void SetFixedHeight(int height, bool needDpiScale = true);
  int GetMinWidth() const { return min_.cx; }
  int GetMinHeight() const { return min_.cy; }
  int GetMaxWidth() const { return max_.cx; }
  int GetMaxHeight() const { return max_.cy; }
  void SetMinWidth(int width, bool needDpiScale = true);
  void SetMinHeight(int height, bool needDpiScale = true);
  void SetMaxWidth(int width, bool needDpiScale = true);
  void SetMaxHeight(int height, bool needDpiScale = true);
  UiRect GetMargin() const { return margin_; }
  void SetMargin(const UiRect& margin, bool needDpiScale = true);
  bool IsFloat() const { return float_; }
  void SetFloat(bool isFloat = true);
  HorAlignType GetHorAlignType() const { return halign_; }
  VerAlignType GetVerAlignType() const { return valign_; }
  void SetHorAlignType(HorAlignType align) { halign_ = align; Arrange(); }
  void SetVerAlignType(VerAlignType align) { valign_ = align; Arrange(); }
  // The control's wanted size for an available size: fixed lengths as they
  // are, auto lengths from the content, stretch lengths as DUI_LENGTH_STRETCH.
  virtual UiSize EstimateSize(UiSize available);
  // Size of the text (plus the text padding) at an available width.
  virtual UiSize EstimateText(UiSize available);
  // Asks the window to lay out again, before the next message, what the
  // control's size, place or visibility may change: the nearest enclosing
  // box (below the root) whose width and height are fixed or stretched,
  // not sized by its content (its own size cannot follow what is inside
  // it, so nothing outside it moves), or the whole tree when there is
  // none. A card or a list row that fills itself in lays out the card or
  // the row, not a list of thousands around it.
  void Arrange();
  // Marks the control for repainting. Any thread may call it; off the UI
  // thread the request is posted there.
  void Invalidate();
  // Arrange for a change inside `from` (this control's parent for a change
  // of the control itself; a box whose children or layout changed passes
  // itself).
  void ArrangeFrom(Box* from);
  int GetInvalidateCount() const { return invalidate_count_; }

  // --- look (kept for the host that paints) ---
  std::wstring GetBkColor() const { return bk_color_; }
  void SetBkColor(const std::wstring& color) { bk_color_ = color; Invalidate(); }
  std::wstring GetBkImage() const { return bk_image_; }
  void SetBkImage(const std::wstring& image) { bk_image_ = image; Invalidate(); }
  std::wstring GetStateColor(ControlStateType state) const;
  void SetStateColor(ControlStateType state, const std::wstring& color);
  std::wstring GetStateImage(ControlStateType state) const;
  void SetStateImage(ControlStateType state, const std::wstring& image);
  std::wstring GetStateTextColor(ControlStateType state) const;
  void SetStateTextColor(ControlStateType state, const std::wstring& color);
  void SetTextColor(const std::wstring& color) { SetStateTextColor(kControlStateNormal, color); }
  std::wstring GetBorderColor() const { return border_color_; }
  void SetBorderColor(const std::wstring& color) { border_color_ = color; }
  int GetBorderSize() const { return border_size_; }
  void SetBorderSize(int size, bool needDpiScale = true);
  std::wstring GetFont() const { return font_; }
  void SetFont(const std::wstring& fontId) { font_ = fontId; Arrange(); }
  // Font size in scaled pixels (the window's or the global font table).
  int GetFontSize() const;
  // The skin font the control's "font" names (else the window's or the
  // global default); null when there is none.
  const FontInfo* GetFontInfo() const;
  UiRect GetTextPadding() const { return text_padding_; }
  void SetTextPadding(const UiRect& padding, bool needDpiScale = true);
  unsigned GetTextStyle() const { return text_style_; }
  void SetTextStyle(unsigned style) { text_style_ = style; }
  bool IsSingleLine() const { return single_line_; }
  void SetSingleLine(bool single) { single_line_ = single; }
  // Resolves a colour name (window, then global table) or a "#..." value.
  uint32_t ResolveColor(const std::wstring& color) const;

  // --- events ---
  void AttachEvent(EventType type, const EventCallback& callback);
  void AttachBubbledEvent(EventType type, const EventCallback& callback);
  void DetachEvent(EventType type);
  // Whether the control has handlers of its own for the event (or all events).
  bool HasEventHandlers(EventType type) const { return events_.count(type) > 0 || events_.count(kEventAll) > 0; }
  void AttachAllEvents(const EventCallback& cb) { AttachEvent(kEventAll, cb); }
  void AttachClick(const EventCallback& cb) { AttachEvent(kEventClick, cb); }
  void AttachSelect(const EventCallback& cb) { AttachEvent(kEventSelect, cb); }
  void AttachUnSelect(const EventCallback& cb) { AttachEvent(kEventUnSelect, cb); }
  void AttachTextChange(const EventCallback& cb) { AttachEvent(kEventTextChange, cb); }
  void AttachReturn(const EventCallback& cb) { AttachEvent(kEventReturn, cb); }
  void AttachTab(const EventCallback& cb) { AttachEvent(kEventTab, cb); }
  void AttachSetFocus(const EventCallback& cb) { AttachEvent(kEventSetFocus, cb); }
  void AttachKillFocus(const EventCallback& cb) { AttachEvent(kEventKillFocus, cb); }
  void AttachButtonDown(const EventCallback& cb) { AttachEvent(kEventMouseButtonDown, cb); }
  void AttachButtonUp(const EventCallback& cb) { AttachEvent(kEventMouseButtonUp, cb); }
  void AttachMouseMove(const EventCallback& cb) { AttachEvent(kEventMouseMove, cb); }
  void AttachMouseEnter(const EventCallback& cb) { AttachEvent(kEventMouseEnter, cb); }
  void AttachMouseLeave(const EventCallback& cb) { AttachEvent(kEventMouseLeave, cb); }
  void AttachMenu(const EventCallback& cb) { AttachEvent(kEventMouseMenu, cb); }
  void AttachScrollChange(const EventCallback& cb) { AttachEvent(kEventScrollChange, cb); }
  void AttachValueChange(const EventCallback& cb) { AttachEvent(kEventValueChange, cb); }
  void AttachResize(const EventCallback& cb) { AttachEvent(kEventResize, cb); }

  // Raises an event on this control: its own handlers (and kEventAll ones),
  // then the bubbled handlers of its ancestors, then, when no handler
  // stopped it, the control's default handling.
  void SendEvent(EventType type, uintptr_t wParam = 0, intptr_t lParam = 0, wchar_t key = 0,
                 const UiPoint& mouse = UiPoint());
  virtual void SendEvent(EventArgs& args);

  // The rectangle as shown: GetPos moved by the scrolling of the ancestors
  // (what mouse points in client coordinates are compared with).
  UiRect GetVisualPos() const;
  int ClampWidth(int w) const;
  int ClampHeight(int h) const;

  // --- painting (the host calls Window::Paint) ---
  // The outer step: skips invisible controls and those outside rcPaint
  // (window coordinates, before the scrolling of the control's parents).
  virtual void AlphaPaint(IRenderContext* ctx, const UiRect& rcPaint);
  // Background colour, background image, state colour, state image, text,
  // border, in that order.
  virtual void Paint(IRenderContext* ctx, const UiRect& rcPaint);
  virtual void PaintBkColor(IRenderContext* ctx);
  virtual void PaintBkImage(IRenderContext* ctx);
  virtual void PaintStatusColor(IRenderContext* ctx);
  virtual void PaintStatusImage(IRenderContext* ctx);
  virtual void PaintText(IRenderContext* ctx);
  virtual void PaintBorder(IRenderContext* ctx);

  // Performs the control's action (a click on a button); false when the
  // control is disabled or cannot act.
  virtual bool Activate();
  // Whether the control takes the keyboard focus on a click or by Tab.
  virtual bool IsWantTab() const { return false; }
  virtual bool IsFocusable() const { return false; }

 protected:
  // Default handling of an event that no handler stopped.
  virtual void HandleEvent(EventArgs& args);
  // Scales a length from a skin when DPI scaling applies.
  static int Scale(int value);

  Window* window_ = nullptr;
  Box* parent_ = nullptr;
  UiRect rc_item_;
  std::wstring text_;

 private:
  friend class Box;
  friend class Window;
  // Leaves its window for good without being released (the window's tree
  // is cut loose at the program's end): no window, no weak callbacks.
  void LetGo() {
    window_ = nullptr;
    ResetWeakFlag();
  }
  static constexpr int kNotIndexed = -2;
  static constexpr int kIndexedUnnamed = -1;
  std::wstring name_;
  // The control's place in its window's list of that name; kIndexedUnnamed
  // when listed without a name, kNotIndexed when not listed.
  int name_slot_ = kNotIndexed;
  std::wstring tooltip_;
  std::wstring data_id_;
  size_t user_data_ = 0;
  bool inited_ = false;
  bool visible_ = true;
  bool enabled_ = true;
  bool mouse_enabled_ = true;
  bool keyboard_enabled_ = true;
  bool context_menu_ = false;
  bool float_ = false;
  bool single_line_ = true;
  ControlStateType state_ = kControlStateNormal;
  UiSize fixed_{DUI_LENGTH_STRETCH, DUI_LENGTH_STRETCH};
  UiSize min_{0, 0};
  UiSize max_{kNoLimit, kNoLimit};
  UiRect margin_;
  UiRect text_padding_;
  unsigned text_style_ = DT_LEFT | DT_VCENTER | DT_SINGLELINE;
  HorAlignType halign_ = kHorAlignLeft;
  VerAlignType valign_ = kVerAlignTop;
  std::wstring bk_color_;
  std::wstring bk_image_;
  std::wstring border_color_;
  int border_size_ = 0;
  UiSize border_round_;  // the corner ellipse's width and height; 0: square corners
  std::wstring font_;
  std::map<ControlStateType, std::wstring> state_colors_;
  std::map<ControlStateType, std::wstring> state_images_;
  std::map<ControlStateType, std::wstring> state_text_colors_;
  std::map<ControlStateType, std::wstring> fore_images_;
  int invalidate_count_ = 0;
  EventMap events_;
  EventMap bubbled_events_;
};

// The size of a text in a font of `font` scaled pixels, wrapped at width
// when multi-line (0: no wrap). It uses the measurer a host installed, else
// the headless metrics of the README ("Text metrics").
UiSize MeasureText(const std::wstring& text, int font, bool multiLine, int width);
UiSize HeadlessMeasureText(const std::wstring& text, int font, bool multiLine, int width);
using TextMeasurer = std::function<UiSize(const std::wstring& text, int font, bool multiLine, int width)>;
// A host that draws real fonts installs its measurer (empty: headless).
void SetTextMeasurer(TextMeasurer measurer);
// The skin font (family, weight, slant) of the control whose text is being
// measured on this thread, null outside a control's estimate: a measurer
// that draws real fonts measures in the face the text is painted in, so a
// bold title gets the room its bold glyphs need.
const FontInfo* MeasuringFont();

// Older skins and callers name the base of the tree "place holder".
using PlaceHolder = Control;

// Holds back the layout requests made inside `box` (by it or by what it
// holds) while it lives; at its end, when the box's own size, limits,
// margins, alignment, float and visibility are what they were at its
// start, only the box is laid out again, else what is around it as well.
// For a box filled in place from a skin whose own size its owner then sets
// back: the passing change does not lay out a list of thousands around it.
class ArrangeScope {
 public:
  explicit ArrangeScope(Box* box);
  ~ArrangeScope();
  ArrangeScope(const ArrangeScope&) = delete;
  ArrangeScope& operator=(const ArrangeScope&) = delete;

 private:
  friend class Control;
  struct Outer {
    UiSize fixed, min, max;
    UiRect margin;
    HorAlignType halign;
    VerAlignType valign;
    bool isFloat;
    bool visible;
    bool operator==(const Outer&) const = default;
  };
  static Outer OuterOf(const Control* c);
  Box* box_;
  Outer before_;
  bool asked_ = false;
  ArrangeScope* enclosing_;
};

}  // namespace ui
