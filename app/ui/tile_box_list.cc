#include "app/ui/tile_box_list.h"

#include <algorithm>
#include <climits>
#include <deque>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "app/core/debug_log.h"
#include "app/core/event_bus.h"
#include "app/core/text_util.h"
#include "app/core/thread_ids.h"
#include "app/core/user_manager.h"
#include "app/session/pad_base.h"
#include "app/ui/card_order.h"
#include "platform/kit/nbase/nbase.h"
#include "platform/kit/nim_comp/windows_manager.h"

namespace ui {

namespace {

constexpr uint32_t kRubberBandColor = 0xFF0000FF;
constexpr int kRubberBandWidth = 2;
constexpr int kVideoThreadCount = 5;

// The controller of a phone, looked up under the user-state lock; the
// caller calls it after the lock is gone.
std::shared_ptr<PadBase> findController(int id) {
  auto lock = UserManager::getInstance().lock();
  auto& controls = UserManager::getInstance().getPadControlMap();
  auto it = controls.find(id);
  return it == controls.end() ? nullptr : it->second;
}

bool cardId(const Control* c, int* id) {
  int32_t value = 0;
  if (!parseCardId(c->GetDataID(), &value)) return false;
  *id = value;
  return true;
}

}  // namespace

bool nearListView(const Control* member, const UiRect& rc, int views) {
  const Box* list = member->GetParent();
  if (!list) return true;
  const UiRect view = list->GetPos();
  const int scroll = list->GetScrollOffset().cy;
  const int height = view.GetHeight() * views;
  return rc.bottom >= view.top + scroll - height && rc.top <= view.bottom + scroll + height;
}

bool farFromListView(const Control* member, const UiRect& rc) {
  const Box* list = member->GetParent();
  if (!list || list->GetPos().GetHeight() <= 0) return false;
  return !nearListView(member, rc, kReleaseViews);
}

// ------------------------------------------------------------------ MyTileLayout

MyTileLayout::~MyTileLayout() = default;

int MyTileLayout::CalcColumns(int width) const {
  if (item_size_.cx <= 0) return std::max(1, columns_);
  int columns = (width - item_size_.cx) / (item_size_.cx + child_margin_) + 1;
  return columns < 1 ? 1 : columns;
}

UiSize MyTileLayout::ArrangeChild(const std::vector<Control*>& items, UiRect rc) {
  UiSize size = TileLayout::ArrangeChild(items, rc);
  // The pass below finds the cards near the view through the arrangement.
  if (auto* list = dynamic_cast<TileBoxList*>(owner_)) list->NoteArrangement();
  updateVideoVisibility();
  return size;
}

void MyTileLayout::updateVideoVisibility(bool tellAgain) {
  auto* list = dynamic_cast<TileBoxList*>(owner_);
  if (!list) return;
  const UiRect band = list->GetPaddingPos();
  const int scroll = list->GetScrollPos().cy;
  const int top = scroll + band.top;
  const int bottom = scroll + band.bottom;
  // Only the cards the arrangement puts near the band are looked at (all of
  // them before the first arrangement after a change): a frame of a scroll
  // costs what the view holds, not what the account holds.
  const std::vector<Control*>* cards = &list->GetItems();
  size_t first = 0, last = cards->size();
  if (list->ArrangedBetween(top, bottom, &first, &last)) cards = &list->GetArranged();
  VideoEnableList shown;
  std::vector<ShownCard> shownCards;
  for (size_t i = first; i < last; ++i) {
    Control* c = (*cards)[i];
    if (!c->IsVisible()) continue;
    int id = 0;
    if (!cardId(c, &id)) continue;
    const UiRect rc = c->GetPos(true);
    if (rc.bottom < top || rc.top > bottom) continue;
    if (auto* deferred = dynamic_cast<DeferredMember*>(c)) deferred->realise();
    shown.emplace_back(id, true);
    shownCards.push_back(ShownCard{id, c, c->GetWeakFlag()});
  }
  VideoEnableList changed;
  {
    std::lock_guard<std::mutex> lock(m_videoStateLock);
    std::unordered_set<int> now;
    now.reserve(shown.size());
    for (const auto& pair : shown) {
      const int id = pair.first;
      now.insert(id);
      // A card met for the first time in view, or coming back into it.
      auto [it, added] = m_videoState.try_emplace(id, true);
      if (added || !it->second) changed.emplace_back(id, true);
      it->second = true;
    }
    // The cards in view at the last pass that a pass still sees (in the
    // list, shown, of the same phone) and that are no longer in view: told
    // to pause. A hidden card is left to leaveView, as any pass leaves it;
    // a card never in view has no preview to pause and costs nothing.
    for (const ShownCard& was : m_inView) {
      if (now.count(was.id) || was.alive.expired() || was.card->GetParent() != list || !was.card->IsVisible())
        continue;
      int id = 0;
      if (!cardId(was.card, &id) || id != was.id) continue;
      auto it = m_videoState.find(id);
      if (it == m_videoState.end() || !it->second) continue;
      it->second = false;
      changed.emplace_back(id, false);
    }
    m_inView.swap(shownCards);
  }
  if (!changed.empty()) {
    postVideoEnable(changed);
    return;
  }
  // Nothing changed: the cards in view are told to resume again (a preview
  // not connected yet starts then). A card out of view was told to pause
  // when it left (a controller never told counts as paused), and a phone
  // window gives its session back in the state its card was last told, so
  // telling it again would do nothing: with a large account the pass stays
  // as small as the view.
  if (tellAgain && !shown.empty()) postVideoEnable(shown, true);
}

void MyTileLayout::leaveView(const std::vector<int>& ids) {
  VideoEnableList changed;
  {
    std::lock_guard<std::mutex> lock(m_videoStateLock);
    for (int id : ids) {
      auto it = m_videoState.find(id);
      if (it == m_videoState.end() || !it->second) continue;
      it->second = false;
      changed.emplace_back(id, false);
    }
  }
  if (!changed.empty()) postVideoEnable(changed);
}

namespace {

// The states a video thread has still to tell its cards: the newest one of
// each card, with the cards in the order their states came, pauses and
// resumes apart. A card's id stays in a queue after its state changed
// kind; it is passed over there.
struct VideoWish {
  bool enable = false;
  bool quiet = false;  // every state given since the last one acted on was told again
  bool inPauses = false;
  bool inResumes = false;
};

struct VideoSlot {
  std::mutex mutex;
  std::unordered_map<int, VideoWish> wishes;
  std::deque<int> pauses;
  std::deque<int> resumes;

  // The next state to act on, taken out: a pause before any resume.
  bool take(int* id, bool* enable, bool* quiet) {
    for (std::deque<int>* queue : {&pauses, &resumes}) {
      const bool resume = queue == &resumes;
      while (!queue->empty()) {
        const int next = queue->front();
        queue->pop_front();
        auto it = wishes.find(next);
        if (it == wishes.end()) continue;
        (resume ? it->second.inResumes : it->second.inPauses) = false;
        if (it->second.enable != resume) continue;  // undone by a later pass
        *id = next;
        *enable = it->second.enable;
        *quiet = it->second.quiet;
        wishes.erase(it);
        return true;
      }
    }
    return false;
  }
};

VideoSlot& videoSlot(int index) {
  // Shared by every layout (a card's id names its phone), never destroyed:
  // a task may run while the program ends.
  static VideoSlot* const slots = new VideoSlot[kVideoThreadCount];
  return slots[index];
}

}  // namespace

void MyTileLayout::postVideoEnable(const VideoEnableList& list, bool again) {
  bool post[kVideoThreadCount] = {};
  for (const auto& [id, enable] : list) {
    // Ids are positive; a negative one still lands on a valid thread.
    const int i = ((id % kVideoThreadCount) + kVideoThreadCount) % kVideoThreadCount;
    VideoSlot& slot = videoSlot(i);
    std::lock_guard<std::mutex> lock(slot.mutex);
    auto [it, added] = slot.wishes.try_emplace(id);
    VideoWish& wish = it->second;
    wish.quiet = added ? again : wish.quiet && again;
    wish.enable = enable;
    if (enable && !wish.inResumes) {
      wish.inResumes = true;
      slot.resumes.push_back(id);
    } else if (!enable && !wish.inPauses) {
      wish.inPauses = true;
      slot.pauses.push_back(id);
    }
    post[i] = true;
  }
  // A task per pass and thread, as before; one that finds its states taken
  // by an earlier task of the thread has nothing to do. The task needs
  // nothing of the layout, so it may outlive it.
  for (int i = 0; i < kVideoThreadCount; ++i)
    if (post[i]) nbase::ThreadManager::PostTask(kThreadVideo1 + i, [i] { enableVideoTask(i); });
}

void MyTileLayout::enableVideoTask(int index) {
  VideoSlot& slot = videoSlot(index);
  for (;;) {
    int id = 0;
    bool enable = false, quiet = false;
    {
      std::lock_guard<std::mutex> lock(slot.mutex);
      if (!slot.take(&id, &enable, &quiet)) return;
    }
    std::shared_ptr<PadBase> pad = findController(id);
    if (!pad) continue;
    if (!quiet) LogDebug("{}:task{} enableVideo({})", id, index + 1, enable);
    pad->SendPlayControlReq(!enable, true);
  }
}

void MyTileLayout::selectInRect(const std::vector<Control*>& items, UiRect rc) {
  const int scroll = owner_ ? owner_->GetScrollOffset().cy : 0;
  for (Control* c : items) {
    if (!c->IsVisible()) continue;
    const UiRect pos = c->GetPos(true);
    const bool meets = rc.top + scroll < pos.bottom && rc.left < pos.right && pos.left < rc.right &&
                       pos.top < rc.bottom + scroll;
    if (!meets) continue;
    int id = 0;
    bool syncing = false;
    std::shared_ptr<PadBase> pad;
    {
      auto lock = UserManager::getInstance().lock();
      auto& user = UserManager::getInstance();
      syncing = user.getViewState().syncState == 1;
      if (!syncing && cardId(c, &id)) {
        auto& pads = user.getPadInfoMap();
        auto it = pads.find(id);
        if (it != pads.end() && it->second) it->second->selected = !it->second->selected;
        auto ct = user.getPadControlMap().find(id);
        if (ct != user.getPadControlMap().end()) pad = ct->second;
      }
    }
    if (syncing) {
      Window* window = owner_ ? owner_->GetWindow() : nullptr;
      nim_comp::Toast::ShowToast(L"正在同步操作中，请先关闭同步操作", 2000, window ? window->GetHWND() : nullptr);
      break;
    }
    if (pad) pad->updateCardControls();
  }
}

std::map<int, bool> MyTileLayout::videoStates() const {
  std::lock_guard<std::mutex> lock(m_videoStateLock);
  return std::map<int, bool>(m_videoState.begin(), m_videoState.end());
}

// ------------------------------------------------------------------ TileBoxList

TileBoxList::TileBoxList(Layout* layout) : ScrollableBox(layout) {
  AttachButtonDown([this](EventArgs* args) { return onButtonDown(args); });
  AttachMouseMove([this](EventArgs* args) { return onMouseMove(args); });
  AttachButtonUp([this](EventArgs* args) { return onButtonUp(args); });
  AttachScrollChange([this](EventArgs*) {
    updateVideoVisibility(false);
    return true;
  });
}

void TileBoxList::SetPos(UiRect rc) { ScrollableBox::SetPos(rc); }

void TileBoxList::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"itemsize" || name == L"childmargin") {
    GetLayout()->SetAttribute(name, value);
    return;
  }
  ScrollableBox::SetAttribute(name, value);
}

void TileBoxList::AlphaPaint(IRenderContext* ctx, const UiRect& rcPaint) {
  if (!IsVisible() || !GetPos().Intersect(rcPaint)) return;
  PaintChild(ctx, rcPaint);
  Paint(ctx, rcPaint);
}

void TileBoxList::Paint(IRenderContext* ctx, const UiRect&) {
  if (m_dragging) ctx->DrawRect(GetDragRect(), kRubberBandColor, kRubberBandWidth);
}

MyTileLayout* TileBoxList::GetTileLayout() const { return dynamic_cast<MyTileLayout*>(GetLayout()); }

void TileBoxList::updateVideoVisibility(bool tellAgain) {
  if (MyTileLayout* layout = GetTileLayout()) layout->updateVideoVisibility(tellAgain);
}

namespace {

// The cards in the card order of sortType.
std::vector<Control*> sortedCards(const std::vector<Control*>& cards, int sortType) {
  std::vector<std::string> texts;
  texts.reserve(cards.size());
  for (Control* c : cards) texts.push_back(wideToUtf8(c->GetDataID()));
  const std::vector<size_t> order = sortedCardPositions(texts, sortType);
  std::vector<Control*> sorted;
  sorted.reserve(cards.size());
  for (size_t i : order) sorted.push_back(cards[i]);
  return sorted;
}

}  // namespace

void TileBoxList::sortItems(int sortType) {
  if (items_.empty()) return;
  items_ = sortedCards(items_, sortType);
  placeSortedItems();
}

namespace {

// Whether the cards stand in the order of the ids already: each card's id
// comes up, in turn, further along the ids (ids without a card, such as
// phones of other suppliers, are passed over). One walk, no table; the
// cards' ids in their order go to *cardIds.
bool inIdOrder(const std::vector<Control*>& cards, const std::vector<int32_t>& ids, std::vector<int32_t>* cardIds) {
  cardIds->reserve(cards.size());
  size_t next = 0;
  for (Control* c : cards) {
    int id = 0;
    if (!cardId(c, &id)) return false;
    while (next < ids.size() && ids[next] != id) ++next;
    if (next == ids.size()) return false;
    ++next;
    cardIds->push_back(id);
  }
  return true;
}

}  // namespace

bool TileBoxList::sortItems(int sortType, const std::vector<int32_t>& sortedIds) {
  if (items_.empty()) return false;
  std::vector<int32_t> cardIds;
  if (inIdOrder(items_, sortedIds, &cardIds)) {
    // The card order, as publishCardOrder would read it again.
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getTargetPadList().swap(cardIds);
    return false;
  }
  std::unordered_map<int32_t, size_t> rank;
  rank.reserve(sortedIds.size());
  for (size_t i = 0; i < sortedIds.size(); ++i) rank.emplace(sortedIds[i], i);
  std::vector<Control*> slots(sortedIds.size(), nullptr);
  std::vector<Control*> others;
  for (Control* c : items_) {
    int id = 0;
    auto it = cardId(c, &id) ? rank.find(id) : rank.end();
    if (it != rank.end() && !slots[it->second]) {
      slots[it->second] = c;
    } else {
      others.push_back(c);
    }
  }
  std::vector<Control*> sorted;
  sorted.reserve(items_.size());
  for (Control* c : slots)
    if (c) sorted.push_back(c);
  if (!others.empty()) {
    // Cards of no listed phone keep the places the full sort gives them
    // among themselves, after the listed ones.
    others = sortedCards(others, sortType);
    sorted.insert(sorted.end(), others.begin(), others.end());
  }
  if (sorted == items_) {
    publishCardOrder();
    return false;
  }
  items_.swap(sorted);
  placeSortedItems();
  return true;
}

void TileBoxList::placeSortedItems() {
  ItemsChanged();
  // Lays the cards out in their new places (the previews follow the
  // arrangement).
  if (!GetPos().IsRectEmpty()) SetPos(GetPos());
  Invalidate();
  publishCardOrder();
}

void TileBoxList::publishCardOrder() {
  std::vector<int32_t> ids;
  ids.reserve(items_.size());
  for (Control* c : items_) {
    int id = 0;
    if (cardId(c, &id)) ids.push_back(id);
  }
  auto lock = UserManager::getInstance().lock();
  UserManager::getInstance().getTargetPadList().swap(ids);
}

UiRect TileBoxList::GetDragRect() const {
  return UiRect(std::min(m_dragStart.x, m_dragPoint.x), std::min(m_dragStart.y, m_dragPoint.y),
                std::max(m_dragStart.x, m_dragPoint.x), std::max(m_dragStart.y, m_dragPoint.y));
}

bool TileBoxList::onButtonDown(EventArgs* args) {
  m_dragging = true;
  m_dragStart = args->ptMouse;
  m_dragPoint = args->ptMouse;
  return false;
}

bool TileBoxList::onMouseMove(EventArgs* args) {
  m_dragPoint = args->ptMouse;
  Invalidate();
  return false;
}

bool TileBoxList::onButtonUp(EventArgs* args) {
  m_dragging = false;
  m_dragPoint = args->ptMouse;
  Invalidate();
  if (MyTileLayout* layout = GetTileLayout()) layout->selectInRect(GetItems(), GetDragRect());
  EventBus<>::getInstance().postEvent(EVENT_SELECT_ITEM);
  return false;
}

// ------------------------------------------------------------------ MyTileBox

void MyTileBox::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"childmargin" || name == L"itemsize") {
    GetLayout()->SetAttribute(name, value);
    return;
  }
  ScrollableBox::SetAttribute(name, value);
}

}  // namespace ui
