// The card grid of the main window and the program's other tile grids.
//
//   MyTileLayout  the kit's tile layout with the program's column rule
//                 (room between cells counts) and preview control: after
//                 every arrangement it works out which cards lie in the
//                 list's view band and tells their controllers to pause or
//                 resume the preview, on the video threads 14 to 18 (one
//                 thread per phone: id mod 5), so the UI thread never waits
//                 for a controller. It also flips the selection of the cards
//                 a rubber band touches.
//   TileBoxList   the scrolling card list ("TileBoxList" in skins, always
//                 with a MyTileLayout): rubber-band selection with the left
//                 button, its blue outline painted over the cards while
//                 dragging, "EVENT_SELECT_ITEM" after each drag.
//   MyTileBox     a scrolling tile grid with the kit's plain tile layout
//                 ("MyTileBox" in skins) for the other lists.
//
// Every card carries its phone's equipment id in decimal as its data text
// (SetDataID); a card whose text is no whole decimal number is left out of
// preview control and selection.
//
// Threads: everything here runs on the UI thread except the video tasks,
// which look the controller up under the user-state lock and call it after
// releasing the lock. No controller is called while the lock is held.
//
// View changes: scrolling does not lay the cards out again, so the list
// brings the previews up to date itself on its scroll-change event (and
// every resize arranges, which does it too). Others that want to know of
// view changes subscribe to the same kit events (AttachScrollChange,
// AttachResize) on the list.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/kit/ui/ui.h"

namespace ui {

class TileBoxList;

// Whether a member placed at rc (its list's unscrolled coordinates) lies
// within `views` view heights of the part of the list in view; true without
// a list. The card area and the device lists lay out and fill only members
// within one view height, so a large account's members out of view cost no
// text shaping, image look-up or inner layout until they come near (or are
// painted), and give back what they made to be shown once placed further
// than kReleaseViews away, so that scrolling through a large list leaves
// only the members around the view filled (a scroll lays nothing out, but
// the kit's scrollable boxes place again, where they are, the members a
// scroll leaves three view heights behind).
bool nearListView(const Control* member, const UiRect& rc, int views = 1);
inline constexpr int kReleaseViews = 3;
// Placed further than kReleaseViews view heights from the view of a list
// that has been laid out (false without a list or before its first layout).
bool farFromListView(const Control* member, const UiRect& rc);

// A list member that makes its inside only once it comes near the list's
// view. The card area has the cards in view made before it tells their
// controllers to start or resume a preview: a preview needs the card's
// video box.
class DeferredMember {
 public:
  virtual ~DeferredMember() = default;
  // The member's inside made, brought up to date and laid out now if it
  // was not.
  virtual void realise() = 0;
};

// (equipment id, in view) pairs as sent to the controllers.
using VideoEnableList = std::vector<std::pair<int, bool>>;

class MyTileLayout : public TileLayout {
 public:
  MyTileLayout() = default;
  ~MyTileLayout() override;
  std::wstring GetType() const override { return L"MyTileLayout"; }

  // The kit's tile arrangement with the column rule below, then the
  // preview update.
  UiSize ArrangeChild(const std::vector<Control*>& items, UiRect rc) override;

  // Works out which visible cards lie in the owner's view band (vertical
  // only; a card touching the band's edge is in view) and posts the states
  // that changed since the last pass (a card met for the first time only
  // when in view: one never shown has nothing to pause); a pass in which
  // nothing changed posts
  // the cards in view again (a controller whose preview is not connected
  // yet starts it when told to resume), unless `tellAgain` is false: a
  // scroll makes a pass every frame, and telling every card in view again
  // at each would wake the video threads and start the same refused
  // previews dozens of times a second (the pass once the view settles
  // tells them). Nothing when the owner is no TileBoxList.
  void updateVideoVisibility(bool tellAgain = true);

  // The cards of `ids` left the view without a pass seeing them go (a
  // filter hid them, or the list itself): those last told in view are told
  // to pause, as when scrolled away; the others cost nothing. A hidden card
  // is left out of every pass until it is shown again, which tells it to
  // resume once it lies in view.
  void leaveView(const std::vector<int>& ids);

  // Hands each pair to video thread 14 + id mod 5 as its card's newest
  // state. A thread keeps one state per card, not the passes that led to
  // it: a state not yet acted on is replaced by a later one, so a card that
  // came into view and left again before its thread got to it is only told
  // to pause (which costs nothing when it never started), and a long fast
  // scroll leaves no backlog of starts for cards long out of view. Each
  // pass posts a task to each thread it gave states to; a task acts on the
  // thread's states until none is left. `again`: states already sent, told
  // once more (not logged).
  void postVideoEnable(const VideoEnableList& list, bool again = false);

  // On video thread 14 + index: takes the newest states of that thread's
  // cards one at a time, each when it is acted on, the pauses first (they
  // give sessions back), then one resume, then the pauses again: so no
  // card starts while a card out of view still holds its session, and the
  // cards in view start as soon as what they wait behind is only pauses.
  // Each is SendPlayControlReq(!enable, true) on the card's controller
  // (ids without one are skipped); a line per state, but for states told
  // again: the log gets a line per change, not one per card at every
  // arrangement.
  static void enableVideoTask(int index);

  // Flips the `selected` flag of every visible card (with a phone record)
  // whose rectangle meets `rc` (window coordinates; the owner's scrolling is
  // added) and asks its controller to refresh the card. During synchronised
  // control nothing flips: the first card met shows the sync toast instead.
  void selectInRect(const std::vector<Control*>& items, UiRect rc);

  // The flags last sent, by id (for tests and diagnostics).
  std::map<int, bool> videoStates() const;

 protected:
  // Columns = (width - item width) / (item width + child margin) + 1, at
  // least 1; without an item width the set column count (at least 1).
  int CalcColumns(int width) const override;

 private:
  mutable std::mutex m_videoStateLock;
  std::unordered_map<int, bool> m_videoState;
  // The cards told in view at the last pass (what a pass looks at besides
  // the cards near the view), with their phones' ids.
  struct ShownCard {
    int id;
    Control* card;
    std::weak_ptr<nbase::WeakFlag> alive;
  };
  std::vector<ShownCard> m_inView;
};

class TileBoxList : public ScrollableBox {
 public:
  // The list takes the layout; the factory passes a new MyTileLayout.
  explicit TileBoxList(Layout* layout = new MyTileLayout());
  std::wstring GetType() const override { return L"TileBoxList"; }

  void SetPos(UiRect rc) override;
  // "itemsize" and "childmargin" go to the layout unchanged.
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  using Control::SetAttribute;
  // Children first, then the list's own paint (the rubber band) on top.
  void AlphaPaint(IRenderContext* ctx, const UiRect& rcPaint) override;
  // Only the rubber band, while dragging: a 2-pixel outline, opaque blue.
  void Paint(IRenderContext* ctx, const UiRect& rcPaint) override;

  // The list's tile layout (null if it was given another kind).
  MyTileLayout* GetTileLayout() const;
  void updateVideoVisibility(bool tellAgain = true);

  // Puts the cards in the card order of sortType (a stable sort on the
  // shared card comparison, the phones' keys read once under the user-state
  // lock), lays them out again and publishes the order. Nothing without
  // cards.
  void sortItems(int sortType);
  // The same with the phones' order already worked out (sortCardIds of the
  // same sortType): the cards of those ids stand in that order, any others
  // after them as sortItems puts them. Spares a second sort of a large
  // account's cards. Cards already in that order (a refresh that reordered
  // nothing) are neither moved nor laid out again; the order is published
  // all the same. True when the cards moved.
  bool sortItems(int sortType, const std::vector<int32_t>& sortedIds);
  // Replaces the user state's card-order list with the ids of the cards in
  // their order (hidden ones included, cards without an id left out).
  void publishCardOrder();

  bool IsDragging() const { return m_dragging; }
  // The rectangle between the drag start and the last mouse point.
  UiRect GetDragRect() const;

 private:
  // The cards laid out in their new order, which the user state learns.
  void placeSortedItems();
  bool onButtonDown(EventArgs* args);
  bool onMouseMove(EventArgs* args);
  bool onButtonUp(EventArgs* args);

  bool m_dragging = false;
  UiPoint m_dragStart;
  UiPoint m_dragPoint;
};

class MyTileBox : public ScrollableBox {
 public:
  explicit MyTileBox(Layout* layout = new TileLayout()) : ScrollableBox(layout) {}
  std::wstring GetType() const override { return L"MyTileBox"; }
  // "childmargin" and "itemsize" go straight to the layout.
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  using Control::SetAttribute;
};

}  // namespace ui
