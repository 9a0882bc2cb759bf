/*
 * Places, paints and finds the children of container controls. A Box hands its children to its
 * Layout, which measures them through EstimateSize and places them through SetPos; a change to the
 * layout or the children asks for a new arrangement. ScrollableBox lays children out at their full
 * height and shifts them by a scroll offset when painting and hit testing. Lists add a selection
 * and row indexes that must follow each insertion and removal, and trees keep their nodes as rows
 * of such a list, in depth-first order.
 */
#include "platform/kit/ui/box.h"

#include <algorithm>
#include <cstdint>

#include "platform/kit/ui/global.h"
#include "platform/kit/ui/window.h"

namespace ui {

// ---------------------------------------------------------------- Layout

bool Layout::SetAttribute(const std::wstring& name, const std::wstring& value) {
  // True means the name belongs to the layout, even when the value did not parse;
  // Box::SetAttribute then stops there. A padding without a number leaves the old one in place.
  UiRect rect;
  if (name == L"padding") {
    if (ParseRect(value, &rect)) SetPadding(rect);
    return true;
  }
  if (name == L"childmargin") {
    SetChildMargin(ParseInt(value));
    return true;
  }
  if (name == L"dropfirst") {
    SetDropFirst(ParseBool(value));
    return true;
  }
  return false;
}

void Layout::SetDropFirst(bool drop) {
  drop_first_ = drop;
  ArrangeOwner();
}

void Layout::SetPadding(const UiRect& padding, bool needDpiScale) {
  // Scaling works in place, so it is done on a copy of the caller's rectangle.
  UiRect p = padding;
  if (needDpiScale) DpiManager::GetInstance()->ScaleRect(p);
  padding_ = p;
  ArrangeOwner();
}

void Layout::SetChildMargin(int margin, bool needDpiScale) {
  if (needDpiScale) DpiManager::GetInstance()->ScaleInt(margin);
  // A negative gap would make stacked children overlap, so it counts as 0.
  child_margin_ = margin < 0 ? 0 : margin;
  ArrangeOwner();
}

void Layout::ArrangeOwner() {
  // How the owner places its children changed, not its own size (unless it
  // follows its content, which the request finds out).
  if (owner_) owner_->ArrangeFrom(owner_);
}

// Places one child inside rc by its own margins and alignment, and returns its size without the
// margins. An invisible child is not moved and counts as empty. In a width of 200 with margins 10
// and 20, 170 remain: a child 50 wide starts at 70 when centred and at 130 when aligned right.
UiSize Layout::SetFloatPos(Control* control, UiRect rc) {
  if (!control->IsVisible()) return UiSize();
  UiRect m = control->GetMargin();
  int aw = std::max(0, rc.GetWidth() - m.left - m.right);
  int ah = std::max(0, rc.GetHeight() - m.top - m.bottom);
  UiSize est = control->EstimateSize(UiSize{aw, ah});
  // Stretch is resolved to the free length first, so the child's minimum and maximum apply to
  // stretched sizes too.
  int w = control->ClampWidth(est.cx == DUI_LENGTH_STRETCH ? aw : est.cx);
  int h = control->ClampHeight(est.cy == DUI_LENGTH_STRETCH ? ah : est.cy);
  int x = rc.left + m.left;
  if (control->GetHorAlignType() == kHorAlignCenter) x += (aw - w) / 2;
  else if (control->GetHorAlignType() == kHorAlignRight) x = rc.right - m.right - w;
  int y = rc.top + m.top;
  if (control->GetVerAlignType() == kVerAlignCenter) y += (ah - h) / 2;
  else if (control->GetVerAlignType() == kVerAlignBottom) y = rc.bottom - m.bottom - h;
  control->SetPos(UiRect(x, y, x + w, y + h));
  return UiSize{w, h};
}

// Each visible child gets the same rectangle, so children may lie on top of one another. The
// result is the largest child with its margins, not a sum.
UiSize Layout::ArrangeChild(const std::vector<Control*>& items, UiRect rc) {
  UiSize used;
  for (Control* c : items) {
    if (!c->IsVisible()) continue;
    UiSize s = SetFloatPos(c, rc);
    UiRect m = c->GetMargin();
    used.cx = std::max(used.cx, s.cx + m.left + m.right);
    used.cy = std::max(used.cy, s.cy + m.top + m.bottom);
  }
  return used;
}

UiSize Layout::AjustSizeByChild(const std::vector<Control*>& items, UiSize available) {
  UiSize need;
  for (Control* c : items) {
    if (!c->IsVisible()) continue;
    UiRect m = c->GetMargin();
    UiSize est = c->EstimateSize(UiSize{available.cx - m.left - m.right, available.cy - m.top - m.bottom});
    // A stretching child takes what it is given, so it asks for nothing here beyond its margins.
    int w = est.cx == DUI_LENGTH_STRETCH ? 0 : c->ClampWidth(est.cx);
    int h = est.cy == DUI_LENGTH_STRETCH ? 0 : c->ClampHeight(est.cy);
    need.cx = std::max(need.cx, w + m.left + m.right);
    need.cy = std::max(need.cy, h + m.top + m.bottom);
  }
  return need;
}

// ------------------------------------------------- VLayout and HLayout
//
// Both stack their children along one axis; the code is written once with
// "main" (the stacking axis) and "cross" helpers.

namespace {

// Maps main and cross to height and width for a vertical stack, and the other way round for a
// horizontal one. Margin A is the one before the child on that axis, margin B the one after it.
struct Axis {
  bool vertical;
  int Main(const UiSize& s) const { return vertical ? s.cy : s.cx; }
  int Cross(const UiSize& s) const { return vertical ? s.cx : s.cy; }
  int MainLen(const UiRect& r) const { return vertical ? r.GetHeight() : r.GetWidth(); }
  int CrossLen(const UiRect& r) const { return vertical ? r.GetWidth() : r.GetHeight(); }
  int MainStart(const UiRect& r) const { return vertical ? r.top : r.left; }
  int CrossStart(const UiRect& r) const { return vertical ? r.left : r.top; }
  int MainMarginA(const UiRect& m) const { return vertical ? m.top : m.left; }
  int MainMarginB(const UiRect& m) const { return vertical ? m.bottom : m.right; }
  int CrossMarginA(const UiRect& m) const { return vertical ? m.left : m.top; }
  int CrossMarginB(const UiRect& m) const { return vertical ? m.right : m.bottom; }
  int ClampMain(Control* c, int v) const { return vertical ? c->ClampHeight(v) : c->ClampWidth(v); }
  int ClampCross(Control* c, int v) const { return vertical ? c->ClampWidth(v) : c->ClampHeight(v); }
  UiSize Make(int main, int cross) const { return vertical ? UiSize{cross, main} : UiSize{main, cross}; }
  // 0 start, 1 centre, 2 end of the cross axis.
  int CrossAlign(Control* c) const {
    if (vertical) return c->GetHorAlignType() == kHorAlignCenter ? 1 : c->GetHorAlignType() == kHorAlignRight ? 2 : 0;
    return c->GetVerAlignType() == kVerAlignCenter ? 1 : c->GetVerAlignType() == kVerAlignBottom ? 2 : 0;
  }
};

// Works in passes: set floats apart, measure the rest, drop leading children if asked, share the
// free length among stretching ones, then place in order. With a length of 101, a gap of 5, one
// child of 20 and two stretching ones, 30 is fixed and the remaining 71 is split into 36 and 35.
UiSize StackArrange(const Axis& ax, const std::vector<Control*>& items, UiRect rc, int childMargin, bool dropFirst) {
  std::vector<Control*> flow;
  for (Control* c : items) {
    if (!c->IsVisible()) continue;
    if (c->IsFloat()) {
      // A float is placed against the whole rectangle and uses up none of the stack's length.
      Layout::SetFloatPos(c, rc);
      continue;
    }
    flow.push_back(c);
  }
  const int main_len = ax.MainLen(rc);
  const int cross_len = ax.CrossLen(rc);
  std::vector<int> mains(flow.size());
  std::vector<bool> stretch(flow.size());
  std::vector<UiSize> ests(flow.size());
  int fixed = 0;
  int n_stretch = 0;
  for (size_t i = 0; i < flow.size(); ++i) {
    Control* c = flow[i];
    UiRect m = c->GetMargin();
    int avail_cross = std::max(0, cross_len - ax.CrossMarginA(m) - ax.CrossMarginB(m));
    // Each child is measured against the full main length, not what its siblings leave over; the
    // cross length is already less its margins.
    ests[i] = c->EstimateSize(ax.Make(main_len, avail_cross));
    // Margins are counted for stretching children as well, since only their own length is still
    // open.
    fixed += ax.MainMarginA(m) + ax.MainMarginB(m);
    if (ax.Main(ests[i]) == DUI_LENGTH_STRETCH) {
      stretch[i] = true;
      ++n_stretch;
    } else {
      mains[i] = ax.ClampMain(c, ax.Main(ests[i]));
      fixed += mains[i];
    }
  }
  if (!flow.empty()) fixed += childMargin * static_cast<int>(flow.size() - 1);
  // Left out whole, from the first, until the rest fit.
  std::vector<bool> dropped(flow.size());
  // Stretching children are passed over. A dropped child takes its margins and one gap with it,
  // unless no other child is left: three children of 40 with gaps of 10 need 140, and in a length
  // of 95 dropping the first brings that to 90.
  for (size_t i = 0, kept = flow.size(); dropFirst && fixed > main_len && i < flow.size(); ++i) {
    if (stretch[i]) continue;
    const UiRect m = flow[i]->GetMargin();
    fixed -= mains[i] + ax.MainMarginA(m) + ax.MainMarginB(m) + (--kept > 0 ? childMargin : 0);
    dropped[i] = true;
  }
  // When the fixed parts already overflow, stretching children get 0, which ClampMain may still
  // raise to their minimum.
  int leftover = std::max(0, main_len - fixed);
  int k = 0;
  for (size_t i = 0; i < flow.size(); ++i) {
    if (!stretch[i]) continue;
    // The division's remainder goes out one pixel at a time to the first stretching children, so
    // the shares add up to the leftover exactly. The divisor cannot be 0, as this point is reached
    // for a stretching child.
    int share = leftover / n_stretch + (k < leftover % n_stretch ? 1 : 0);
    ++k;
    mains[i] = ax.ClampMain(flow[i], share);
  }
  int pos = ax.MainStart(rc);
  bool placed = false;
  for (size_t i = 0; i < flow.size(); ++i) {
    Control* c = flow[i];
    if (dropped[i]) {
      // An empty rectangle contains no point, so a dropped child cannot be hit although it still
      // counts as visible.
      c->SetPos(UiRect(rc.left, rc.top, rc.left, rc.top));
      continue;
    }
    // The gap goes before each placed child but the first, so dropped children leave no gap
    // behind.
    if (placed) pos += childMargin;
    placed = true;
    UiRect m = c->GetMargin();
    int avail_cross = std::max(0, cross_len - ax.CrossMarginA(m) - ax.CrossMarginB(m));
    int cross = ax.Cross(ests[i]) == DUI_LENGTH_STRETCH ? avail_cross : ax.Cross(ests[i]);
    cross = ax.ClampCross(c, cross);
    int cstart = ax.CrossStart(rc) + ax.CrossMarginA(m);
    int align = ax.CrossAlign(c);
    // Centring happens within the space left by the margins, as avail_cross already excludes them.
    if (align == 1) cstart += (avail_cross - cross) / 2;
    else if (align == 2) cstart = ax.CrossStart(rc) + cross_len - ax.CrossMarginB(m) - cross;
    int mstart = pos + ax.MainMarginA(m);
    UiRect r = ax.vertical ? UiRect(cstart, mstart, cstart + cross, mstart + mains[i])
                           : UiRect(mstart, cstart, mstart + mains[i], cstart + cross);
    c->SetPos(r);
    pos = mstart + mains[i] + ax.MainMarginB(m);
  }
  // Reports the main length really used, with margins and gaps, but the whole cross length on
  // offer.
  return ax.Make(pos - ax.MainStart(rc), cross_len);
}

// The measuring counterpart of StackArrange: lengths add up along the main axis, the cross axis
// takes the largest child, and nothing is placed. Floats are left out and stretching children
// count as 0 plus margins. Dropping is not considered, so the result is the room all children
// would need.
UiSize StackNeed(const Axis& ax, const std::vector<Control*>& items, UiSize available, int childMargin) {
  int main = 0;
  int cross = 0;
  int n = 0;
  for (Control* c : items) {
    if (!c->IsVisible() || c->IsFloat()) continue;
    UiRect m = c->GetMargin();
    int mm = ax.MainMarginA(m) + ax.MainMarginB(m);
    int cm = ax.CrossMarginA(m) + ax.CrossMarginB(m);
    UiSize est = c->EstimateSize(ax.Make(ax.Main(available), std::max(0, ax.Cross(available) - cm)));
    int em = ax.Main(est) == DUI_LENGTH_STRETCH ? 0 : ax.ClampMain(c, ax.Main(est));
    int ec = ax.Cross(est) == DUI_LENGTH_STRETCH ? 0 : ax.ClampCross(c, ax.Cross(est));
    main += em + mm;
    cross = std::max(cross, ec + cm);
    ++n;
  }
  if (n > 1) main += childMargin * (n - 1);
  return ax.Make(main, cross);
}

}  // namespace

// The vertical and horizontal layouts differ in the Axis they pass; gap and dropping come from the
// base class.
UiSize VLayout::ArrangeChild(const std::vector<Control*>& items, UiRect rc) {
  return StackArrange(Axis{true}, items, rc, child_margin_, drop_first_);
}
UiSize VLayout::AjustSizeByChild(const std::vector<Control*>& items, UiSize available) {
  return StackNeed(Axis{true}, items, available, child_margin_);
}
UiSize HLayout::ArrangeChild(const std::vector<Control*>& items, UiRect rc) {
  return StackArrange(Axis{false}, items, rc, child_margin_, drop_first_);
}
UiSize HLayout::AjustSizeByChild(const std::vector<Control*>& items, UiSize available) {
  return StackNeed(Axis{false}, items, available, child_margin_);
}

// ---------------------------------------------------------------- TileLayout

bool TileLayout::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"itemsize") {
    UiSize size;
    if (ParseSize(value, &size)) SetItemSize(size);
    return true;
  }
  if (name == L"columns") {
    // Text without a number falls back to one column, and SetColumns raises anything below 1.
    SetColumns(ParseInt(value, 1));
    return true;
  }
  return Layout::SetAttribute(name, value);
}

void TileLayout::SetItemSize(UiSize size, bool needDpiScale) {
  if (needDpiScale) DpiManager::GetInstance()->ScaleSize(size);
  item_size_ = size;
  ArrangeOwner();
}

void TileLayout::SetColumns(int columns) {
  columns_ = columns < 1 ? 1 : columns;
  ArrangeOwner();
}

// A set item width decides the count and the columns value is then ignored: 250 wide with items of
// 100 gives 2. The result is at least 1, which TileArrange needs because it divides by it.
int TileLayout::CalcColumns(int width) const {
  if (item_size_.cx > 0) return std::max(1, width / item_size_.cx);
  return std::max(1, columns_);
}

namespace {
// Measures and places with the same arithmetic, so the height found with place off is the one a
// later placement in the same rectangle comes to. Children fill rows from left to right, and each
// row is as high as its tallest member.
UiSize TileArrange(TileLayout* layout, int columns, const std::vector<Control*>& items, UiRect rc, bool place) {
  const int cm = layout->GetChildMargin();
  const UiSize item = layout->GetItemSize();
  std::vector<Control*> flow;
  for (Control* c : items) {
    if (!c->IsVisible()) continue;
    if (c->IsFloat()) {
      if (place) Layout::SetFloatPos(c, rc);
      continue;
    }
    flow.push_back(c);
  }
  // Gaps come off first and the rest is split evenly, with spare pixels going to the first
  // columns: 300 wide, 3 columns and a gap of 10 leave 280, so the cells are 94, 93 and 93.
  int total = std::max(0, rc.GetWidth() - cm * (columns - 1));
  int base = total / columns;
  int extra = total % columns;
  int y = rc.top;
  bool first_row = true;
  for (size_t start = 0; start < flow.size(); start += columns) {
    // The last row may be shorter than the others.
    size_t end = std::min(flow.size(), start + columns);
    std::vector<UiSize> sizes;
    int row_h = 0;
    for (size_t i = start; i < end; ++i) {
      Control* c = flow[i];
      int col = static_cast<int>(i - start);
      int cw = base + (col < extra ? 1 : 0);
      UiRect m = c->GetMargin();
      UiSize est = c->EstimateSize(UiSize{cw - m.left - m.right, item.cy > 0 ? item.cy : rc.GetHeight()});
      int w = est.cx == DUI_LENGTH_STRETCH ? (item.cx > 0 ? item.cx : cw) : est.cx;
      // With no item height set, a stretching child has nothing to stretch to, so its height comes
      // from ClampHeight alone.
      int h = est.cy == DUI_LENGTH_STRETCH ? (item.cy > 0 ? item.cy : 0) : est.cy;
      w = c->ClampWidth(w);
      h = c->ClampHeight(h);
      sizes.push_back(UiSize{w, h});
      row_h = std::max(row_h, h + m.top + m.bottom);
    }
    if (!first_row) y += cm;
    first_row = false;
    if (place) {
      int x = rc.left;
      for (size_t i = start; i < end; ++i) {
        Control* c = flow[i];
        int col = static_cast<int>(i - start);
        int cw = base + (col < extra ? 1 : 0);
        UiRect inner(x, y, x + cw, y + row_h);
        inner.Deflate(c->GetMargin());
        UiSize s = sizes[i - start];
        // A tile smaller than its cell is centred in it on both axes, after the margins are taken
        // off.
        int left = inner.left + (inner.GetWidth() - s.cx) / 2;
        int top = inner.top + (inner.GetHeight() - s.cy) / 2;
        c->SetPos(UiRect(left, top, left + s.cx, top + s.cy));
        x += cw + cm;
      }
    }
    y += row_h;
  }
  // The height includes the gaps between rows but none after the last.
  return UiSize{rc.GetWidth(), y - rc.top};
}
}  // namespace

UiSize TileLayout::ArrangeChild(const std::vector<Control*>& items, UiRect rc) {
  return TileArrange(this, CalcColumns(rc.GetWidth()), items, rc, true);
}

UiSize TileLayout::AjustSizeByChild(const std::vector<Control*>& items, UiSize available) {
  UiRect rc(0, 0, std::max(0, available.cx), std::max(0, available.cy));
  return TileArrange(this, CalcColumns(rc.GetWidth()), items, rc, false);
}

// ---------------------------------------------------------------- Box

Box::Box(Layout* layout) : layout_(layout) { layout_->SetOwner(this); }

// The list is emptied before any child is deleted, so a child's destructor that reaches back into
// the box finds no half-deleted siblings. Children the box does not own just lose their parent
// pointer, which would otherwise dangle.
Box::~Box() {
  std::vector<Control*> items;
  items.swap(items_);
  for (Control* c : items) {
    if (auto_destroy_) {
      delete c;
    } else {
      c->parent_ = nullptr;
    }
  }
}

// The box takes ownership of the layout, which must not be null as it is used at once. The
// children stay and are arranged again by the new layout.
void Box::ReSetLayout(Layout* layout) {
  layout_.reset(layout);
  layout_->SetOwner(this);
  ArrangeFrom(this);
}

bool Box::Add(Control* control) { return AddAt(control, items_.size()); }

// An index equal to the count appends. Neither duplicates nor an earlier parent are checked for,
// so the control must not be in a box already.
bool Box::AddAt(Control* control, size_t index) {
  if (!control || index > items_.size()) return false;
  items_.insert(items_.begin() + static_cast<long>(index), control);
  control->SetWindow(window_, this, true);
  ItemsChanged();
  ArrangeFrom(this);
  return true;
}

bool Box::Remove(Control* control) {
  auto it = std::find(items_.begin(), items_.end(), control);
  if (it == items_.end()) return false;
  return RemoveAt(static_cast<size_t>(it - items_.begin()));
}

bool Box::RemoveAt(size_t index) {
  if (index >= items_.size()) return false;
  Control* c = items_[index];
  // The child leaves the list before it is released, so code that runs during the release no
  // longer finds it here.
  items_.erase(items_.begin() + static_cast<long>(index));
  ReleaseChild(c);
  ItemsChanged();
  ArrangeFrom(this);
  return true;
}

// Decides who ends the child's life. An owned child goes to the window's ReapControl, or is
// deleted at once when there is no window. A child that is not owned stays alive for the caller,
// detached from window and parent.
void Box::ReleaseChild(Control* c) {
  c->parent_ = nullptr;  // events of a control waiting for release do not bubble
  if (auto_destroy_) {
    if (window_) {
      window_->ReapControl(c);
    } else {
      delete c;
    }
  } else {
    if (window_) window_->OnControlDestroyed(c);
    c->SetWindow(nullptr, nullptr, false);
  }
}

// Removing from the back means no later children have to be shifted.
void Box::RemoveAll() {
  while (!items_.empty()) RemoveAt(items_.size() - 1);
}

Control* Box::GetItemAt(size_t index) const { return index < items_.size() ? items_[index] : nullptr; }

int Box::GetItemIndex(Control* control) const {
  auto it = std::find(items_.begin(), items_.end(), control);
  return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

// The index is the final position: moving A to 2 in A B C D first gives B C D, then B C A D.
bool Box::SetItemIndex(Control* control, size_t index) {
  int old = GetItemIndex(control);
  if (old < 0 || index >= items_.size()) return false;
  items_.erase(items_.begin() + old);
  items_.insert(items_.begin() + static_cast<long>(index), control);
  ItemsChanged();
  ArrangeFrom(this);
  return true;
}

namespace {
// More controls of one name than this (a name of every card's parts) and the
// tree is walked instead: the first in tree order is then near.
constexpr size_t kFewNamed = 8;

// Boxes being attached to a window on this thread: while one is, a box's
// descendants may not all be listed yet (a box's DoInit runs before its
// children join), so lookups walk the tree.
thread_local int g_attaching = 0;

// Climbs the parent links, so the cost is the depth of the control and not the size of the box. A
// box is not its own descendant.
bool IsDescendant(const Control* control, const Box* box) {
  for (const Box* p = control->GetParent(); p; p = p->GetParent())
    if (p == box) return true;
  return false;
}
}  // namespace

// Tries the window's name list first and walks the tree when that cannot settle the answer. With
// two or more matches below this box the walk is needed, because the first in tree order has to
// win.
Control* Box::FindSubControl(const std::wstring& name) {
  if (window_ && IsIndexed() && g_attaching == 0) {
    // The window lists every control of its tree: a name that no
    // descendant has, or only one has, is answered without a walk.
    const std::vector<Control*>* named = window_->NamedControls(name);
    if (!named) return nullptr;
    if (named->size() <= kFewNamed) {
      Control* only = nullptr;
      int found = 0;
      for (Control* c : *named) {
        if (c != this && IsDescendant(c, this)) {
          only = c;
          ++found;
        }
      }
      if (found == 0) return nullptr;
      if (found == 1) return only;
    }
  }
  for (Control* c : items_) {
    Control* found = c->FindControlByName(name);
    if (found) return found;
  }
  return nullptr;
}

// The box itself comes before its descendants.
Control* Box::FindControlByName(const std::wstring& name) {
  if (GetName() == name) return this;
  return FindSubControl(name);
}

// Children are tried last to first, since later ones are painted on top. Their rectangles are in
// content coordinates, so the scroll offset is added: scrolled down by 50, a point at y 10 is
// looked up at 60. A box that takes no mouse input gives null when no child is hit, and the point
// can fall to what lies beneath.
Control* Box::FindControlAt(const UiPoint& pt) {
  if (!IsVisible() || !rc_item_.IsPointIn(pt)) return nullptr;
  if (mouse_child_enabled_) {
    UiPoint cp = pt;
    cp.y += GetScrollOffset().cy;
    cp.x += GetScrollOffset().cx;
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
      Control* hit = (*it)->FindControlAt(cp);
      if (hit) return hit;
    }
  }
  return IsMouseEnabled() ? this : nullptr;
}

void Box::Paint(IRenderContext* ctx, const UiRect& rcPaint) {
  Control::Paint(ctx, rcPaint);
  PaintChild(ctx, rcPaint);
}

void Box::PaintChild(IRenderContext* ctx, const UiRect& rcPaint) {
  if (items_.empty()) return;
  UiRect clip(std::max(rcPaint.left, rc_item_.left), std::max(rcPaint.top, rc_item_.top),
              std::min(rcPaint.right, rc_item_.right), std::min(rcPaint.bottom, rc_item_.bottom));
  if (clip.IsRectEmpty()) return;
  UiSize off = GetScrollOffset();
  // The clip is pushed before the translation because it is in the box's own coordinates. It is
  // then moved by the offset so that children can compare it with their unscrolled rectangles: 0
  // to 100 becomes 50 to 150 at an offset of 50.
  ctx->PushClip(clip);
  ctx->Translate(-off.cx, -off.cy);
  clip.Offset(off.cx, off.cy);
  for (Control* c : items_) c->AlphaPaint(ctx, clip);
  // Undone in reverse order, so the context is handed back as it came.
  ctx->Translate(off.cx, off.cy);
  ctx->PopClip();
}

UiRect Box::GetPaddingPos() const {
  UiRect rc = rc_item_;
  rc.Deflate(layout_->GetPadding());
  return rc;
}

void Box::SetWindow(Window* window, Box* parent, bool init) {
  // A counter and not a flag, because child boxes enter here again; lookups go back to the
  // window's list once the outermost box is done.
  ++g_attaching;
  Control::SetWindow(window, parent, init);
  for (Control* c : items_) c->SetWindow(window, this, init);
  --g_attaching;
}

// The layout sees each attribute first, so names it knows, such as padding, do not reach the
// control.
void Box::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (layout_->SetAttribute(name, value)) return;
  if (name == L"mousechild") {
    SetMouseChildEnabled(ParseBool(value));
  } else {
    Control::SetAttribute(name, value);
  }
}

void Box::SetPos(UiRect rc) {
  Control::SetPos(rc);
  UiRect content = rc_item_;
  content.Deflate(layout_->GetPadding());
  // Padding larger than the box would turn the rectangle inside out; it becomes empty at its left
  // or top edge instead.
  if (content.right < content.left) content.right = content.left;
  if (content.bottom < content.top) content.bottom = content.top;
  ArrangeItems(content);
}

void Box::ArrangeItems(UiRect content) { layout_->ArrangeChild(items_, content); }

// Children are measured just when a side is automatic; fixed and stretch values pass through
// unchanged. With a width of 200, padding of 10 all round and children needing 50 in height, they
// are measured at a width of 180 and the box asks for 70.
UiSize Box::EstimateSize(UiSize available) {
  UiSize size{GetFixedWidth(), GetFixedHeight()};
  if (size.cx == DUI_LENGTH_AUTO || size.cy == DUI_LENGTH_AUTO) {
    UiRect pad = layout_->GetPadding();
    int aw = (size.cx >= 0 ? size.cx : available.cx) - pad.left - pad.right;
    int ah = (size.cy >= 0 ? size.cy : available.cy) - pad.top - pad.bottom;
    UiSize need = layout_->AjustSizeByChild(items_, UiSize{std::max(0, aw), std::max(0, ah)});
    if (size.cx == DUI_LENGTH_AUTO) size.cx = need.cx + pad.left + pad.right;
    if (size.cy == DUI_LENGTH_AUTO) size.cy = need.cy + pad.top + pad.bottom;
  }
  return size;
}

// ---------------------------------------------------------------- TabBox

bool TabBox::Add(Control* control) { return AddAt(control, items_.size()); }

bool TabBox::AddAt(Control* control, size_t index) {
  if (!Box::AddAt(control, index)) return false;
  // An insertion at or before the current page pushes it back by one, so the same page stays
  // selected.
  if (cur_sel_ >= static_cast<int>(index) && cur_sel_ >= 0) ++cur_sel_;
  int idx = static_cast<int>(index);
  // While nothing is selected, the page that arrives at the wished-for index becomes current. This
  // is how a selection set before its page existed takes effect.
  if (cur_sel_ < 0 && idx == initial_sel_) {
    cur_sel_ = idx;
    control->SetVisible(true);
  } else {
    control->SetVisible(idx == cur_sel_);
  }
  return true;
}

bool TabBox::Remove(Control* control) {
  int idx = GetItemIndex(control);
  if (idx < 0) return false;
  Box::Remove(control);
  if (idx == cur_sel_) {
    // The old index now names another page or none. The page that moved into its place is
    // selected, or the last one: removing page 2 of 0 to 2 selects 1.
    cur_sel_ = -1;
    if (!items_.empty()) SelectItem(std::min(idx, GetCount() - 1));
  } else if (idx < cur_sel_) {
    --cur_sel_;
  }
  return true;
}

void TabBox::RemoveAll() {
  Box::RemoveAll();
  cur_sel_ = -1;
}

// Exactly one page is visible afterwards. Selecting the current page again repeats the work, which
// lets Remove and SetAttribute use it to restore that state.
bool TabBox::SelectItem(int index) {
  if (index < 0 || index >= GetCount()) return false;
  cur_sel_ = index;
  for (int i = 0; i < GetCount(); ++i) items_[i]->SetVisible(i == index);
  Arrange();
  return true;
}

void TabBox::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"selectedid") {
    // Remembered even when the page does not exist yet, for AddAt to pick up.
    initial_sel_ = ParseInt(value);
    if (initial_sel_ < GetCount()) SelectItem(initial_sel_);
  } else {
    Box::SetAttribute(name, value);
  }
}

// ---------------------------------------------------------------- ScrollBar

int64_t ScrollBar::GetScrollPos() const { return owner_ ? owner_->scroll_pos_ : pos_; }
// With an owner the bar is a mere view of the owner's scroll state and its own fields are unused;
// without one it keeps position, range and line size itself.
void ScrollBar::SetScrollPos(int64_t pos) {
  if (owner_) {
    owner_->SetScrollPosY(static_cast<int>(pos));
  } else {
    pos_ = std::clamp<int64_t>(pos, 0, range_);
  }
}
int64_t ScrollBar::GetScrollRange() const { return owner_ ? owner_->scroll_range_ : range_; }
void ScrollBar::SetScrollRange(int64_t range) {
  if (owner_) return;  // the owner's content decides
  range_ = std::max<int64_t>(0, range);
  // A shrinking range pulls the position back, so it stays between 0 and the range.
  pos_ = std::min(pos_, range_);
}
int ScrollBar::GetLineSize() const { return owner_ ? owner_->GetLineSize() : line_size_; }
void ScrollBar::SetLineSize(int size, bool needDpiScale) {
  if (owner_) {
    owner_->SetLineSize(size, needDpiScale);
  } else {
    line_size_ = needDpiScale ? Scale(size) : size;
  }
}
void ScrollBar::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"linesize") SetLineSize(ParseInt(value), true);
  else Control::SetAttribute(name, value);
}

// ---------------------------------------------------------------- ScrollableBox

ScrollableBox::ScrollableBox(Layout* layout) : Box(layout), vscroll_(this) {
  // The default line is scaled here because SetLineSize, which can scale, has not been called yet.
  line_size_ = DpiManager::GetInstance()->GetScaledInt(30);
}

ScrollableBox::~ScrollableBox() = default;

void ScrollableBox::SetLineSize(int size, bool needDpiScale) {
  if (needDpiScale) DpiManager::GetInstance()->ScaleInt(size);
  // At least one pixel, since a line of 0 would make the wheel do nothing.
  line_size_ = size > 0 ? size : 1;
}

namespace {

// How many view heights above and below the view a list's members stay
// filled in: members that fill themselves in only near the view give back
// what they made once placed further away than this (the program's lists do).
constexpr int64_t kKeepViews = 3;

// A scroll does not lay the members out again, so those the view has left
// behind by more than kKeepViews view heights are placed again where they
// are, as a layout pass would, and can give back what they made: a long
// scroll leaves only the members around the view filled, whatever it
// passed. Only the members near the old view are looked at.
void PlaceLeftBehind(ScrollableBox* box, int64_t from, int64_t to) {
  const UiRect view = box->GetPos();
  const int64_t reach = int64_t(view.GetHeight()) * kKeepViews;
  if (view.GetHeight() <= 0) return;
  // Gives the rows kept filled around a scroll position. For a view from 0 to 100, scrolling from
  // 0 to 1000 moves the band from -300..400 to 700..1400, and members ending above 700 are placed
  // again.
  auto band = [&](int64_t scroll) { return std::make_pair(view.top + scroll - reach, view.bottom + scroll + reach); };
  const auto [oldTop, oldBottom] = band(from);
  const auto [newTop, newBottom] = band(to);
  size_t first = 0, last = 0;
  if (!box->ArrangedBetween(static_cast<int>(std::max<int64_t>(oldTop, INT32_MIN)),
                            static_cast<int>(std::min<int64_t>(oldBottom, INT32_MAX)), &first, &last))
    return;
  // Collected before any is placed, so the walk does not depend on what a SetPos does to the
  // arranged list.
  std::vector<Control*> left;
  for (size_t i = first; i < last; ++i) {
    Control* c = box->GetArranged()[i];
    const UiRect rc = c->GetPos(true);
    if (rc.bottom >= newTop && rc.top <= newBottom) continue;
    left.push_back(c);
  }
  for (Control* c : left) c->SetPos(c->GetPos());
}

}  // namespace

// Scrolling is vertical, so pos.cx is ignored. A position that ends up unchanged after clamping
// sends no event.
void ScrollableBox::SetScrollPos(UiSize pos) {
  int64_t y = std::clamp<int64_t>(pos.cy, 0, scroll_range_);
  if (y == scroll_pos_) return;
  const int64_t old = scroll_pos_;
  // Stored before the members are placed and the event goes out, so that code run by either reads
  // the new position.
  scroll_pos_ = y;
  PlaceLeftBehind(this, old, y);
  Invalidate();
  SendEvent(kEventScrollChange, 0, static_cast<intptr_t>(y));
}

// The range is the content height beyond the view. If content shrinks below the current position,
// the position follows and listeners are told: at 500 with a new range of 200 it becomes 200.
void ScrollableBox::ApplyRange(int64_t range) {
  scroll_range_ = std::max<int64_t>(0, range);
  if (scroll_pos_ > scroll_range_) {
    scroll_pos_ = scroll_range_;
    SendEvent(kEventScrollChange, 0, static_cast<intptr_t>(scroll_pos_));
  }
}

int ScrollableBox::NeededHeight(UiRect content) {
  return layout_->AjustSizeByChild(items_, UiSize{content.GetWidth(), content.GetHeight()}).cy;
}

// Content taller than the view is laid out in a rectangle of its full height; otherwise the layout
// gets the view itself, so stretching children can fill it. A need of 500 in a view of 200 gives a
// range of 300.
void ScrollableBox::ArrangeItems(UiRect content) {
  int need = NeededHeight(content);
  if (need > content.GetHeight()) {
    UiRect tall = content;
    tall.bottom = tall.top + need;
    layout_->ArrangeChild(items_, tall);
    // Comes before ApplyRange, whose scroll event may lead to code that searches the arranged
    // rows.
    NoteArrangement();
    ApplyRange(need - content.GetHeight());
  } else {
    layout_->ArrangeChild(items_, content);
    NoteArrangement();
    ApplyRange(0);
  }
}

// Rebuilds the list of visible children that painting and hit testing search by row. Equal tops
// are fine, as in a row of tiles, but one child higher than its predecessor makes the list
// unusable, and callers then fall back to visiting all children.
void ScrollableBox::NoteArrangement() {
  arranged_.clear();
  arranged_tallest_ = 0;
  int lastTop = INT32_MIN;
  bool ordered = true;
  for (Control* c : items_) {
    if (!c->IsVisible()) continue;
    if (c->IsFloat()) ordered = false;  // placed by hand, anywhere
    const UiRect rc = c->GetPos(true);
    if (rc.top < lastTop) ordered = false;
    lastTop = rc.top;
    arranged_tallest_ = std::max(arranged_tallest_, rc.GetHeight());
    arranged_.push_back(c);
  }
  // Only a top-down arrangement can be searched by rows.
  arranged_valid_ = ordered;
  if (!ordered) arranged_.clear();
}

// Finds the children that may touch the given rows by two binary searches, as the half-open range
// first to last. With rows of 20 at 0, 20, 40 and so on, asking for 50 to 70 gives those at 40 and
// 60. The range can include a short child that ends above the rows, so callers still test each
// one. On false the outputs are not written.
bool ScrollableBox::ArrangedBetween(int top, int bottom, size_t* first, size_t* last) const {
  if (!arranged_valid_) return false;
  auto byTop = [](Control* c, int y) { return c->GetPos(true).top < y; };
  // A child meets the rows when its top is at most `bottom` and its bottom
  // (at most its top + the tallest height) at least `top`.
  const auto from = std::lower_bound(arranged_.begin(), arranged_.end(), top - arranged_tallest_, byTop);
  const auto to = std::upper_bound(from, arranged_.end(), bottom,
                                   [](int y, Control* c) { return y < c->GetPos(true).top; });
  *first = static_cast<size_t>(from - arranged_.begin());
  *last = static_cast<size_t>(to - arranged_.begin());
  return true;
}

void ScrollableBox::PaintChild(IRenderContext* ctx, const UiRect& rcPaint) {
  if (!arranged_valid_) {
    Box::PaintChild(ctx, rcPaint);
    return;
  }
  UiRect clip(std::max(rcPaint.left, rc_item_.left), std::max(rcPaint.top, rc_item_.top),
              std::min(rcPaint.right, rc_item_.right), std::min(rcPaint.bottom, rc_item_.bottom));
  if (clip.IsRectEmpty()) return;
  const UiSize off = GetScrollOffset();
  ctx->PushClip(clip);
  ctx->Translate(-off.cx, -off.cy);
  clip.Offset(off.cx, off.cy);
  size_t first = 0, last = 0;
  // Same steps as Box::PaintChild, but the cost follows the rows in view and not the length of the
  // list.
  ArrangedBetween(clip.top, clip.bottom, &first, &last);
  for (size_t i = first; i < last; ++i) arranged_[i]->AlphaPaint(ctx, clip);
  ctx->Translate(off.cx, off.cy);
  ctx->PopClip();
}

Control* ScrollableBox::FindControlAt(const UiPoint& pt) {
  if (!arranged_valid_ || !IsVisible() || !rc_item_.IsPointIn(pt) || !IsMouseChildEnabled())
    return Box::FindControlAt(pt);
  UiPoint cp = pt;
  cp.x += GetScrollOffset().cx;
  cp.y += GetScrollOffset().cy;
  size_t first = 0, last = 0;
  // One row of pixels serves as both bounds; FindControlAt of each candidate then checks the exact
  // point.
  ArrangedBetween(cp.y, cp.y, &first, &last);
  // The last child first, as a box looks at its children.
  for (size_t i = last; i-- > first;)
    if (Control* hit = arranged_[i]->FindControlAt(cp)) return hit;
  return IsMouseEnabled() ? this : nullptr;
}

// Scrolls by the least amount that brings the child in. With a view of 0 to 100 at position 0, a
// child at 150 to 170 gives 70, so its bottom meets the view's bottom; a child above the view is
// aligned by its top.
void ScrollableBox::EnsureVisible(Control* child) {
  if (!child) return;
  UiRect content = GetPaddingPos();
  UiRect rc = child->GetPos();
  int64_t pos = scroll_pos_;
  if (rc.top - pos < content.top) pos = rc.top - content.top;
  else if (rc.bottom - pos > content.bottom) pos = rc.bottom - content.bottom;
  SetScrollPosY(static_cast<int>(pos));
}

void ScrollableBox::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"linesize" || name == L"scrollbarlinesize") {
    SetLineSize(ParseInt(value), true);
  } else if (name == L"vscrollbar" || name == L"hscrollbar" || name == L"vscrollunit") {
    // Scroll bars take no room here; the attributes are accepted and kept out.
  } else {
    Box::SetAttribute(name, value);
  }
}

void ScrollableBox::HandleEvent(EventArgs& args) {
  if (args.Type == kEventMouseScrollWheel) {
    // A notch (120) moves one line up or down; a delta of several notches
    // (turns summed over a frame) as many lines, and a touchpad's part of a
    // notch that part of a line.
    constexpr int64_t kNotch = 120;
    const int delta = args.wheelDelta;
    // The part of a pixel left over is carried to the next event so that slow turns are not lost.
    // With a line of 30, a delta of 50 gives 1500: 12 pixels and a rest of 60. The next 50 gives
    // 1560, which is 13 pixels. Division rounds towards zero, so the rest keeps its sign.
    const int64_t amount = wheel_rest_ + static_cast<int64_t>(delta) * line_size_;
    const int64_t pixels = amount / kNotch;
    wheel_rest_ = amount - pixels * kNotch;
    // A positive delta scrolls towards the top. Clamping in 64 bits comes before the cast, so a
    // large delta cannot overflow the int.
    if (pixels != 0) SetScrollPosY(static_cast<int>(std::clamp<int64_t>(scroll_pos_ - pixels, 0, scroll_range_)));
    // The wheel ends here even when the box cannot scroll further; the base class does not see it.
    return;
  }
  Box::HandleEvent(args);
}

// ---------------------------------------------------------------- lists

ListContainerElement::ListContainerElement() = default;

// A row in a list leaves the selecting to its owner, which also gives it focus. The click is sent
// even if the row was already selected, when the owner's SelectItem changes nothing.
bool ListContainerElement::Activate() {
  if (!IsEnabled()) return false;
  if (owner_) {
    owner_->SelectItem(index_, true, true);
    SendEvent(kEventClick);
    return true;
  }
  return OptionTemplate<Box>::Activate();
}

// Goes through the owner so that the list's current index and the row's state change together.
// Deselecting a row that is not the current one does nothing.
void ListContainerElement::Selected(bool selected, bool trigger) {
  if (owner_) {
    if (selected) owner_->SelectItem(index_, false, trigger);
    else if (owner_->GetCurSel() == index_) owner_->SelectItem(-1, false, trigger);
    return;
  }
  OptionTemplate<Box>::Selected(selected, trigger);
}

// Used by the owner to set the row's own state. Calling Selected here instead would lead back to
// the owner.
void ListContainerElement::SetSelectedState(bool selected, bool trigger) {
  CheckBoxTemplate<Box>::Selected(selected, trigger);
}

ListBox::ListBox(Layout* layout) : ScrollableBox(layout) {}

void ListBox::ReIndex(size_t from) {
  // Rows before the change keep their index: only those from it on move.
  // Renumbering the whole list on every insert made filling a long list
  // quadratic.
  for (int i = static_cast<int>(from); i < GetCount(); ++i) {
    // Rows of other types are skipped but still take up an index, so an index is the position
    // among all children.
    if (auto* e = dynamic_cast<ListContainerElement*>(items_[i])) {
      e->SetOwner(this);
      e->SetIndex(i);
    }
  }
}

bool ListBox::Add(Control* control) { return AddAt(control, items_.size()); }

bool ListBox::AddAt(Control* control, size_t index) {
  if (!ScrollableBox::AddAt(control, index)) return false;
  // Keeps the same row selected when a new one is put at or before it.
  if (cur_sel_ >= static_cast<int>(index)) ++cur_sel_;
  ReIndex(index);
  return true;
}

bool ListBox::Remove(Control* control) {
  int idx = GetItemIndex(control);
  if (idx < 0) return false;
  return RemoveAt(static_cast<size_t>(idx));
}

bool ListBox::RemoveAt(size_t index) {
  if (index >= items_.size()) return false;
  // The owner link is cut while the row certainly exists; the base call below may delete it.
  if (auto* e = dynamic_cast<ListContainerElement*>(items_[index])) e->SetOwner(nullptr);
  // The selection is adjusted without a select event, whether the current row goes or just moves
  // up.
  if (cur_sel_ == static_cast<int>(index)) cur_sel_ = -1;
  else if (cur_sel_ > static_cast<int>(index)) --cur_sel_;
  ScrollableBox::RemoveAt(index);
  ReIndex(index);
  return true;
}

void ListBox::RemoveAll() {
  // Cleared before the rows go, so the index does not point at a removed row meanwhile.
  cur_sel_ = -1;
  for (Control* c : items_) {
    if (auto* e = dynamic_cast<ListContainerElement*>(c)) e->SetOwner(nullptr);
  }
  ScrollableBox::RemoveAll();
}

size_t ListBox::RemoveItems(const std::vector<Control*>& rows) {
  // One pass over the rows: removing them one by one (a find, an erase and
  // a renumbering of the rest each) made dropping most of a long list
  // quadratic.
  std::vector<Control*> gone(rows.begin(), rows.end());
  // Sorting the pointers allows a binary search for each row and removes repeats. Controls that
  // are not rows of this list match nothing, and the result counts just the rows really removed.
  std::sort(gone.begin(), gone.end());
  gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
  std::vector<Control*> kept;
  std::vector<Control*> removed;
  kept.reserve(items_.size());
  size_t first = items_.size();
  int selected = -1;
  for (size_t i = 0; i < items_.size(); ++i) {
    Control* c = items_[i];
    if (std::binary_search(gone.begin(), gone.end(), c)) {
      first = std::min(first, i);
      removed.push_back(c);
      continue;
    }
    // The selected row's new index is the number of rows kept before it: with row 3 selected and
    // row 1 removed, it becomes 2.
    if (static_cast<int>(i) == cur_sel_) selected = static_cast<int>(kept.size());
    kept.push_back(c);
  }
  if (removed.empty()) return 0;
  cur_sel_ = selected;
  // The new list is in place before any row is released, as in RemoveAt.
  items_.swap(kept);
  // The rows last painted may be among the removed ones.
  ItemsChanged();
  for (Control* c : removed) {
    if (auto* e = dynamic_cast<ListContainerElement*>(c)) e->SetOwner(nullptr);
    ReleaseChild(c);
  }
  // Rows before the first removed one have kept their index.
  ReIndex(first);
  ArrangeFrom(this);
  return removed.size();
}

// Puts the named rows first in the given order, and the others after them in the order they had: C
// A applied to A B C D gives C A B D. A null, foreign or repeated control makes it fail with
// nothing changed.
bool ListBox::ReorderItems(const std::vector<Control*>& order) {
  if (order.size() > items_.size()) return false;
  // The leading part already in order needs no renumbering, and if that is all of it the call ends
  // here.
  size_t first = 0;
  while (first < order.size() && items_[first] == order[first]) ++first;
  if (first == order.size()) return true;
  // Moving rows one by one (a find, an erase and an insert each) made a
  // new order of a long list quadratic; the new sequence is built at once.
  // Every control named must be a row of this list, and named once (a
  // sorted copy shows a second naming, without a node per row).
  for (size_t i = first; i < order.size(); ++i)
    if (!order[i] || order[i]->GetParent() != this) return false;
  std::vector<Control*> named(order.begin(), order.end());
  std::sort(named.begin(), named.end());
  if (std::adjacent_find(named.begin(), named.end()) != named.end()) return false;
  const int selectedIndex = cur_sel_;
  Control* selected = selectedIndex >= 0 ? items_[static_cast<size_t>(selectedIndex)] : nullptr;
  // The selection is lifted by index now and restored by pointer later. Left in place, SelectItem
  // would clear the state of whichever row had moved to the old index, or return early if the
  // index happened to match.
  if (selected) SelectItem(-1, false, false);
  std::vector<Control*> items(order.begin(), order.end());
  if (order.size() < items_.size()) {
    items.reserve(items_.size());
    for (Control* c : items_)
      if (!std::binary_search(named.begin(), named.end(), c)) items.push_back(c);
  }
  items_.swap(items);
  ReIndex(first);
  ItemsChanged();
  ArrangeFrom(this);
  if (selected) SelectItem(GetItemIndex(selected), false, false);
  return true;
}

// Index -1 clears the selection, and the current index succeeds with no effect. The old row is
// deselected before the new one is selected, and the list's own event comes last.
bool ListBox::SelectItem(int index, bool takeFocus, bool trigger) {
  if (index < -1 || index >= GetCount()) return false;
  if (index == cur_sel_) return true;
  int old = cur_sel_;
  // Handlers run by the state changes may destroy this list, so the flag is checked after each one
  // before a member is touched.
  auto weak = GetWeakFlag();
  if (old >= 0) {
    if (auto* e = dynamic_cast<ListContainerElement*>(items_[old])) e->SetSelectedState(false, trigger);
    if (weak.expired()) return false;
  }
  cur_sel_ = index;
  if (index >= 0) {
    Control* item = items_[index];
    if (auto* e = dynamic_cast<ListContainerElement*>(item)) e->SetSelectedState(true, trigger);
    if (weak.expired()) return false;
    // A handler may also have changed the rows; the item is used again only if it still stands at
    // its index.
    if (index < GetCount() && items_[index] == item) {
      EnsureVisible(item);
      if (takeFocus) item->SetFocus();
    }
  }
  // Carries the new index and then the old one. A cleared selection arrives as -1 converted to
  // uintptr_t.
  if (trigger) SendEvent(kEventSelect, static_cast<uintptr_t>(index), old);
  return true;
}

void ListBox::SetAttribute(const std::wstring& name, const std::wstring& value) {
  ScrollableBox::SetAttribute(name, value);
}

// ---------------------------------------------------------------- trees

TreeNode::~TreeNode() {
  // In a view the rows are children of the list, which releases them; deleting them here too would
  // free them twice. Outside a view the node owns its subtree.
  if (tree_view_) return;
  for (TreeNode* c : children_) delete c;
}

TreeNode* TreeNode::GetChildNode(size_t index) const { return index < children_.size() ? children_[index] : nullptr; }

int TreeNode::GetChildNodeIndex(TreeNode* node) const {
  auto it = std::find(children_.begin(), children_.end(), node);
  return it == children_.end() ? -1 : static_cast<int>(it - children_.begin());
}

bool TreeNode::AddChildNode(TreeNode* node) { return AddChildNodeAt(node, children_.size()); }

// This is the last row of the subtree in list order, or the node itself when it has no children.
TreeNode* TreeNode::LastDescendant() {
  TreeNode* n = this;
  while (!n->children_.empty()) n = n->children_.back();
  return n;
}

// Links the node and, when this node is in a view, adds rows for its whole subtree. A node that
// already has a parent is refused. The new rows follow the previous sibling's last descendant, or
// this node itself for a first child. For the root, which has no row, null stands for the top of
// the list.
bool TreeNode::AddChildNodeAt(TreeNode* node, size_t index) {
  if (!node || index > children_.size() || node->parent_node_) return false;
  TreeNode* after = nullptr;
  if (index > 0) after = children_[index - 1]->LastDescendant();
  else if (depth_ >= 0) after = this;
  children_.insert(children_.begin() + static_cast<long>(index), node);
  node->parent_node_ = this;
  // The whole subtree moves to a new depth. A parent is taken off the stack before its children
  // are pushed, so its depth is already updated when they read it.
  std::vector<TreeNode*> stack{node};
  while (!stack.empty()) {
    TreeNode* n = stack.back();
    stack.pop_back();
    n->depth_ = n->parent_node_->depth_ + 1;
    for (TreeNode* c : n->children_) stack.push_back(c);
  }
  if (tree_view_) tree_view_->InsertNodeRows(node, after);
  Arrange();
  return true;
}

bool TreeNode::RemoveChildNode(TreeNode* node) {
  int idx = GetChildNodeIndex(node);
  return idx >= 0 && RemoveChildNodeAt(static_cast<size_t>(idx));
}

bool TreeNode::RemoveChildNodeAt(size_t index) {
  if (index >= children_.size()) return false;
  TreeNode* node = children_[index];
  children_.erase(children_.begin() + static_cast<long>(index));
  // Unlinked from both sides before the release. Without a view the node is deleted with its
  // subtree; with one, its rows leave through the list.
  node->parent_node_ = nullptr;
  if (tree_view_) {
    tree_view_->RemoveNodeRows(node);
  } else {
    delete node;
  }
  return true;
}

void TreeNode::RemoveAllChildNode() {
  while (!children_.empty()) RemoveChildNodeAt(children_.size() - 1);
}

// The rows stay in the list whether expanded or not; a new arrangement is enough because IsVisible
// looks at the ancestors.
void TreeNode::SetExpand(bool expand, bool trigger) {
  if (expand_ == expand) return;
  expand_ = expand;
  if (tree_view_) tree_view_->Arrange();
  if (trigger) SendEvent(expand ? kEventExpand : kEventUnExpand);
}

bool TreeNode::IsVisible() const {
  if (!Control::IsVisible()) return false;
  // One collapsed ancestor at any level hides the node. The climb stops at the root, whose depth
  // is -1, so the root's own expand state does not matter.
  for (TreeNode* p = parent_node_; p && p->depth_ >= 0; p = p->parent_node_) {
    if (!p->expand_) return false;
  }
  return true;
}

TreeView::TreeView() : root_(new TreeNode()) {
  // With -1 for the root, top-level nodes get depth 0. The root is not a row of the list.
  root_->depth_ = -1;
  root_->tree_view_ = this;
}

TreeView::~TreeView() {
  // The rows are the list's; the root only links them.
  root_->children_.clear();
}

// A tree node is appended at the top level through the root, which keeps links and rows in step;
// any other control becomes a plain row.
bool TreeView::Add(Control* control) {
  if (auto* node = dynamic_cast<TreeNode*>(control)) return root_->AddChildNode(node);
  return ListBox::Add(control);
}

// Adds the node's row and then its subtree, each child after the last descendant of the one before
// it. A node with children a (holding a1) and b, put after row 3, fills rows 4 to 7 in the order
// node, a, a1, b.
void TreeView::InsertNodeRows(TreeNode* node, TreeNode* after) {
  size_t pos = after ? static_cast<size_t>(GetItemIndex(after) + 1) : 0;
  node->tree_view_ = this;
  ListBox::AddAt(node, pos);
  TreeNode* last = node;
  for (TreeNode* c : node->children_) {
    InsertNodeRows(c, last);
    last = c->LastDescendant();
  }
}

// Works from the leaves up, because removing a row may delete its node and the child list must be
// read before that. The caller must not rely on the node afterwards.
void TreeView::RemoveNodeRows(TreeNode* node) {
  for (TreeNode* c : node->children_) RemoveNodeRows(c);
  node->children_.clear();
  ListBox::Remove(node);
}

// ---------------------------------------------------------------- Combo

Combo::Combo() : list_(new ListBox()) {}
Combo::~Combo() = default;

// Items live in the inner list, while the combo keeps a current index of its own that has to
// follow removals.
bool Combo::Add(Control* item) { return list_->Add(item); }
bool Combo::Remove(Control* item) {
  int idx = list_->GetItemIndex(item);
  if (idx < 0) return false;
  if (idx == cur_sel_) cur_sel_ = -1;
  else if (idx < cur_sel_) --cur_sel_;
  return list_->Remove(item);
}
void Combo::RemoveAll() {
  cur_sel_ = -1;
  list_->RemoveAll();
}
int Combo::GetCount() const { return list_->GetCount(); }
Control* Combo::GetItemAt(size_t index) const { return list_->GetItemAt(index); }

// The inner list is updated silently so that a single select event comes from the combo itself.
// Choosing the current index again refreshes the text but sends no event, and -1 clears both
// selection and text.
bool Combo::SelectItem(int index, bool trigger) {
  if (index < -1 || index >= GetCount()) return false;
  int old = cur_sel_;
  cur_sel_ = index;
  list_->SelectItem(index, false, false);
  SetText(index >= 0 ? list_->GetItemAt(index)->GetText() : std::wstring());
  if (trigger && old != index) SendEvent(kEventSelect, static_cast<uintptr_t>(index), old);
  return true;
}

}  // namespace ui
