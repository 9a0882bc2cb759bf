// Containers and their layouts: Box (plain), HBox, VBox, TabBox, the
// scrollable boxes (ScrollableBox, TileBox, ListBox, TreeView) and the list
// rows (ListContainerElement, TreeNode). The layout rules are written down in
// the kit's README ("Layout"); the code follows them step by step.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/kit/ui/control.h"
#include "platform/kit/ui/widgets.h"

namespace ui {

class Box;

// Arranges the children of one box. A box owns its layout.
class Layout {
 public:
  Layout() = default;
  virtual ~Layout() = default;
  virtual std::wstring GetType() const { return L"Layout"; }
  void SetOwner(Box* owner) { owner_ = owner; }
  Box* GetOwner() const { return owner_; }
  // Layout attributes ("padding", "childmargin" and, for tiles, "itemsize",
  // "columns"). Returns false for a name the layout does not know.
  virtual bool SetAttribute(const std::wstring& name, const std::wstring& value);
  // Places the children inside rc (the owner's content rectangle) and
  // returns the size used.
  virtual UiSize ArrangeChild(const std::vector<Control*>& items, UiRect rc);
  // The size the children need (without the owner's padding) for an
  // available size; stretch children count 0.
  virtual UiSize AjustSizeByChild(const std::vector<Control*>& items, UiSize available);
  // The float rule: places one child in rc by its margins and alignment.
  static UiSize SetFloatPos(Control* control, UiRect rc);
  UiRect GetPadding() const { return padding_; }
  void SetPadding(const UiRect& padding, bool needDpiScale = true);
  int GetChildMargin() const { return child_margin_; }
  void SetChildMargin(int margin, bool needDpiScale = true);
  // A row or column that cannot hold all its children leaves out whole the
  // first ones, until the rest fit ("dropfirst"), rather than cutting off
  // the last: those are then placed as empty rectangles and take no input.
  bool GetDropFirst() const { return drop_first_; }
  void SetDropFirst(bool drop);

 protected:
  // Re-lays the owner out after a layout attribute changed.
  void ArrangeOwner();
  Box* owner_ = nullptr;
  UiRect padding_;
  int child_margin_ = 0;
  bool drop_first_ = false;
};

class VLayout : public Layout {
 public:
  std::wstring GetType() const override { return L"VLayout"; }
  UiSize ArrangeChild(const std::vector<Control*>& items, UiRect rc) override;
  UiSize AjustSizeByChild(const std::vector<Control*>& items, UiSize available) override;
};

class HLayout : public Layout {
 public:
  std::wstring GetType() const override { return L"HLayout"; }
  UiSize ArrangeChild(const std::vector<Control*>& items, UiRect rc) override;
  UiSize AjustSizeByChild(const std::vector<Control*>& items, UiSize available) override;
};

class TileLayout : public Layout {
 public:
  std::wstring GetType() const override { return L"TileLayout"; }
  bool SetAttribute(const std::wstring& name, const std::wstring& value) override;
  UiSize ArrangeChild(const std::vector<Control*>& items, UiRect rc) override;
  UiSize AjustSizeByChild(const std::vector<Control*>& items, UiSize available) override;
  UiSize GetItemSize() const { return item_size_; }
  void SetItemSize(UiSize size, bool needDpiScale = true);
  int GetColumns() const { return columns_; }
  void SetColumns(int columns);

 protected:
  // Column count for a content width (the README's rule); the program's
  // own tile layouts change it.
  virtual int CalcColumns(int width) const;
  UiSize item_size_;
  int columns_ = 1;
};

// A container of controls. It owns its children unless told otherwise.
class Box : public Control {
 public:
  explicit Box(Layout* layout = new Layout());
  ~Box() override;
  std::wstring GetType() const override { return L"Box"; }
  bool IsBox() const override { return true; }

  Layout* GetLayout() const { return layout_.get(); }
  // Replaces the layout (the box takes it).
  void ReSetLayout(Layout* layout);

  virtual bool Add(Control* control);
  virtual bool AddAt(Control* control, size_t index);
  // Removes a child; with auto-destroy on it is released after the current
  // message (never inside its own event handler).
  virtual bool Remove(Control* control);
  virtual bool RemoveAt(size_t index);
  virtual void RemoveAll();
  int GetCount() const { return static_cast<int>(items_.size()); }
  Control* GetItemAt(size_t index) const;
  int GetItemIndex(Control* control) const;
  bool SetItemIndex(Control* control, size_t index);
  const std::vector<Control*>& GetItems() const { return items_; }
  void SetAutoDestroyChild(bool destroy) { auto_destroy_ = destroy; }
  bool IsAutoDestroyChild() const { return auto_destroy_; }
  bool IsMouseChildEnabled() const { return mouse_child_enabled_; }
  void SetMouseChildEnabled(bool enabled) { mouse_child_enabled_ = enabled; }

  // Descendant by name (this box itself not included); null when absent.
  Control* FindSubControl(const std::wstring& name);
  Control* FindSubControl(const std::string& name) { return FindSubControl(Utf8ToWide(name)); }

  UiRect GetPaddingPos() const;
  void SetPadding(const UiRect& padding, bool needDpiScale = true) { layout_->SetPadding(padding, needDpiScale); }
  void SetChildMargin(int margin, bool needDpiScale = true) { layout_->SetChildMargin(margin, needDpiScale); }

  void SetWindow(Window* window, Box* parent, bool init = true) override;
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  using Control::SetAttribute;
  void SetPos(UiRect rc) override;
  UiSize EstimateSize(UiSize available) override;
  Control* FindControlByName(const std::wstring& name) override;
  Control* FindControlAt(const UiPoint& pt) override;
  // Paints the box, then its children inside its rectangle.
  void Paint(IRenderContext* ctx, const UiRect& rcPaint) override;
  // The children, clipped to the box and moved by its scrolling.
  virtual void PaintChild(IRenderContext* ctx, const UiRect& rcPaint);
  // The scroll offset applied to the children (0 for boxes that do not scroll).
  virtual UiSize GetScrollOffset() const { return UiSize(); }

 protected:
  // Lays the children out in the content rectangle.
  virtual void ArrangeItems(UiRect content);
  // Lets go of a child already taken out of items_: released (or handed
  // back to no window, with auto-destroy off) as Remove does.
  void ReleaseChild(Control* c);
  // The children were added, removed or put in another order (called by the
  // box's own changes; a subclass that changes items_ itself calls it).
  virtual void ItemsChanged() {}
  std::vector<Control*> items_;
  std::unique_ptr<Layout> layout_;
  bool auto_destroy_ = true;
  bool mouse_child_enabled_ = true;
};

class LabelBox : public Box {
 public:
  std::wstring GetType() const override { return L"LabelBox"; }
};
class ButtonBox : public ButtonTemplate<Box> {
 public:
  std::wstring GetType() const override { return L"ButtonBox"; }
};
class CheckBoxBox : public CheckBoxTemplate<Box> {
 public:
  std::wstring GetType() const override { return L"CheckBoxBox"; }
};
class OptionBox : public OptionTemplate<Box> {
 public:
  std::wstring GetType() const override { return L"OptionBox"; }
};

class HBox : public Box {
 public:
  HBox() : Box(new HLayout()) {}
  std::wstring GetType() const override { return L"HBox"; }
};

class VBox : public Box {
 public:
  VBox() : Box(new VLayout()) {}
  std::wstring GetType() const override { return L"VBox"; }
};

// Pages of which one is shown.
class TabBox : public Box {
 public:
  TabBox() : Box(new Layout()) {}
  std::wstring GetType() const override { return L"TabBox"; }
  bool Add(Control* control) override;
  bool AddAt(Control* control, size_t index) override;
  bool Remove(Control* control) override;
  void RemoveAll() override;
  int GetCurSel() const { return cur_sel_; }
  // Shows page index and hides the others; false for an index out of range.
  bool SelectItem(int index);
  bool SelectItem(Control* control) { return SelectItem(GetItemIndex(control)); }
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  using Control::SetAttribute;

 private:
  int cur_sel_ = -1;
  int initial_sel_ = 0;
};

class ScrollableBox;

// The scroll bar of a scrollable box. It only mirrors the box's scroll state.
class ScrollBar : public Control {
 public:
  explicit ScrollBar(ScrollableBox* owner = nullptr) : owner_(owner) {}
  std::wstring GetType() const override { return L"ScrollBar"; }
  void SetOwner(ScrollableBox* owner) { owner_ = owner; }
  int64_t GetScrollPos() const;
  void SetScrollPos(int64_t pos);
  int64_t GetScrollRange() const;
  void SetScrollRange(int64_t range);
  int GetLineSize() const;
  void SetLineSize(int size, bool needDpiScale = false);
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  using Control::SetAttribute;

 private:
  ScrollableBox* owner_ = nullptr;
  int64_t pos_ = 0;
  int64_t range_ = 0;
  int line_size_ = 0;
};

// A box that scrolls its children vertically (README: "Scrollable boxes").
class ScrollableBox : public Box {
 public:
  explicit ScrollableBox(Layout* layout = new VLayout());
  ~ScrollableBox() override;
  std::wstring GetType() const override { return L"ScrollableBox"; }

  UiSize GetScrollPos() const { return UiSize{0, static_cast<int>(scroll_pos_)}; }
  UiSize GetScrollRange() const { return UiSize{0, static_cast<int>(scroll_range_)}; }
  // Clamps to 0..range; raises the scroll-change event when the position moves.
  void SetScrollPos(UiSize pos);
  void SetScrollPosY(int y) { SetScrollPos(UiSize{0, y}); }
  void LineUp() { SetScrollPosY(static_cast<int>(scroll_pos_) - line_size_); }
  void LineDown() { SetScrollPosY(static_cast<int>(scroll_pos_) + line_size_); }
  void HomeUp() { SetScrollPosY(0); }
  void EndDown() { SetScrollPosY(static_cast<int>(scroll_range_)); }
  int GetLineSize() const { return line_size_; }
  void SetLineSize(int size, bool needDpiScale = false);
  ScrollBar* GetVerticalScrollBar() { return &vscroll_; }
  // Scrolls so that the child's rectangle is inside the content rectangle.
  void EnsureVisible(Control* child);
  UiSize GetScrollOffset() const override { return GetScrollPos(); }
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  using Control::SetAttribute;
  void HandleEvent(EventArgs& args) override;

  // Paint and hit test look only at the children whose rows meet the area,
  // found in the last arrangement when it placed the visible children
  // top-down (stack and tile layouts do), so that a long list's thousands
  // of rows out of view cost nothing per frame or mouse move. Without such
  // an arrangement since the children last changed, every child, as any
  // box does.
  void PaintChild(IRenderContext* ctx, const UiRect& rcPaint) override;
  Control* FindControlAt(const UiPoint& pt) override;
  // Notes the visible children in their order as the layout has just placed
  // them (ArrangeItems does it; a layout that looks at the view itself
  // while arranging calls it first).
  void NoteArrangement();
  // The visible children of the last arrangement, in order (empty when
  // none is known), and the part of them that may meet the rows
  // top..bottom (unscrolled coordinates, both included): [first, last).
  // False without a top-down arrangement since the children last changed.
  const std::vector<Control*>& GetArranged() const { return arranged_; }
  bool ArrangedBetween(int top, int bottom, size_t* first, size_t* last) const;

 protected:
  void ArrangeItems(UiRect content) override;
  void ItemsChanged() override { arranged_valid_ = false; }
  // The height the children need at a width (see the README).
  virtual int NeededHeight(UiRect content);

 private:
  friend class ScrollBar;
  void ApplyRange(int64_t range);
  std::vector<Control*> arranged_;
  bool arranged_valid_ = false;
  int arranged_tallest_ = 0;
  ScrollBar vscroll_;
  int64_t scroll_pos_ = 0;
  int64_t scroll_range_ = 0;
  int line_size_;
  // What the wheel turned short of a pixel, in delta x line units.
  int64_t wheel_rest_ = 0;
};

class TileBox : public ScrollableBox {
 public:
  TileBox() : ScrollableBox(new TileLayout()) {}
  std::wstring GetType() const override { return L"TileBox"; }
};

class ListBox;

// Owner of selectable rows.
class IListOwner {
 public:
  virtual ~IListOwner() = default;
  virtual int GetCurSel() const = 0;
  virtual bool SelectItem(int index, bool takeFocus = false, bool trigger = true) = 0;
  virtual void EnsureVisible(Control* child) = 0;
};

// A list row: a box that is selected through its list.
class ListContainerElement : public OptionTemplate<Box> {
 public:
  ListContainerElement();
  std::wstring GetType() const override { return L"ListContainerElement"; }
  IListOwner* GetOwner() const { return owner_; }
  void SetOwner(IListOwner* owner) { owner_ = owner; }
  int GetIndex() const { return index_; }
  void SetIndex(int index) { index_ = index; }
  // A click selects the row through its list.
  bool Activate() override;
  // Selecting a row that has a list goes through the list.
  void Selected(bool selected, bool trigger = false) override;
  // Changes only the row's own state (called by the list).
  void SetSelectedState(bool selected, bool trigger);

 protected:
  IListOwner* owner_ = nullptr;
  int index_ = -1;
};

class ListBox : public ScrollableBox, public IListOwner {
 public:
  explicit ListBox(Layout* layout = new VLayout());
  std::wstring GetType() const override { return L"ListBox"; }
  bool Add(Control* control) override;
  bool AddAt(Control* control, size_t index) override;
  bool Remove(Control* control) override;
  bool RemoveAt(size_t index) override;
  void RemoveAll() override;
  int GetCurSel() const override { return cur_sel_; }
  // Selects the row at index (unselecting the previous one); with trigger
  // the rows raise unselect/select and the list raises select (wParam = new
  // index, lParam = old index). An index of -1 clears the selection.
  bool SelectItem(int index, bool takeFocus = false, bool trigger = true) override;
  // Removes the rows named at once (controls that are no row of this list
  // are passed over, a row named twice goes once), as Remove does each:
  // released after the current message with auto-destroy on. The selected
  // row keeps its selection at its new index, without events; when it goes
  // the selection is cleared. Linear in the rows (and n log n in the
  // names). The number of rows removed.
  size_t RemoveItems(const std::vector<Control*>& rows);
  // Puts the rows in `order` (rows of this list, each once); rows it leaves
  // out follow in their present order. Each row learns its new index, and
  // the selected row stays selected at its new place (without events) and
  // is brought into view. Linear in the rows: a list whose order did not
  // change costs one pass and is left untouched. False, with nothing
  // changed, when `order` names a control that is no row of this list or
  // one row twice.
  bool ReorderItems(const std::vector<Control*>& order);
  void EnsureVisible(Control* child) override { ScrollableBox::EnsureVisible(child); }
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  using Control::SetAttribute;

 protected:
  // Owner and index of the rows from `from` to the end.
  void ReIndex(size_t from = 0);
  int cur_sel_ = -1;
};

class TreeView;

class TreeNode : public ListContainerElement {
 public:
  TreeNode() = default;
  // Child nodes not yet in a tree belong to their parent node.
  ~TreeNode() override;
  std::wstring GetType() const override { return L"TreeNode"; }
  bool AddChildNode(TreeNode* node);
  bool AddChildNodeAt(TreeNode* node, size_t index);
  // Removes and releases a child node with its descendants.
  bool RemoveChildNode(TreeNode* node);
  bool RemoveChildNodeAt(size_t index);
  void RemoveAllChildNode();
  int GetChildNodeCount() const { return static_cast<int>(children_.size()); }
  TreeNode* GetChildNode(size_t index) const;
  int GetChildNodeIndex(TreeNode* node) const;
  TreeNode* GetParentNode() const { return parent_node_; }
  bool IsExpand() const { return expand_; }
  void SetExpand(bool expand, bool trigger = false);
  int GetDepth() const { return depth_; }
  TreeView* GetTreeView() const { return tree_view_; }
  // Hidden while an ancestor is collapsed.
  bool IsVisible() const override;

 private:
  friend class TreeView;
  void SetTreeView(TreeView* tree) { tree_view_ = tree; }
  // The last row of this node's subtree in the tree's list.
  TreeNode* LastDescendant();
  std::vector<TreeNode*> children_;
  TreeNode* parent_node_ = nullptr;
  TreeView* tree_view_ = nullptr;
  bool expand_ = true;
  int depth_ = 0;
};

class TreeView : public ListBox {
 public:
  TreeView();
  ~TreeView() override;
  std::wstring GetType() const override { return L"TreeView"; }
  // The invisible root; top-level nodes are its children.
  TreeNode* GetRootNode() { return root_.get(); }
  // Tree rows are added as nodes; a plain Add puts a node under the root.
  bool Add(Control* control) override;

 private:
  friend class TreeNode;
  // Inserts a node's subtree rows after a given row (or at the end).
  void InsertNodeRows(TreeNode* node, TreeNode* after);
  void RemoveNodeRows(TreeNode* node);
  std::unique_ptr<TreeNode> root_;
};

// A drop-down choice. Headless there is no drop-down window: items are kept
// in a list and chosen with SelectItem (the driver does the same).
class Combo : public Label {
 public:
  Combo();
  ~Combo() override;
  std::wstring GetType() const override { return L"Combo"; }
  bool IsInteractive() const override { return true; }
  bool Add(Control* item);
  bool Remove(Control* item);
  void RemoveAll();
  int GetCount() const;
  Control* GetItemAt(size_t index) const;
  int GetCurSel() const { return cur_sel_; }
  // Selects an item; its text becomes the combo's text. With trigger the
  // combo raises select (wParam = new index, lParam = old index).
  bool SelectItem(int index, bool trigger = false);
  ListBox* GetListBox() { return list_.get(); }

 private:
  std::unique_ptr<ListBox> list_;
  int cur_sel_ = -1;
};

}  // namespace ui
