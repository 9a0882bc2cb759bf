// The main window's card area: one controller and one card per phone of
// the list, the card order, which phones are visible, which cards show and
// at what size, the view menu, the selection controls above the cards and
// the preview update after the card area scrolls, changes size or hides
// cards.
//
// Threads: all of it runs on the UI thread. The user-state collections are
// read and written under the user-state lock; controllers are created,
// stopped and given or relieved of their card only outside it, and no
// control is touched while it is held.
#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/backend/analytics_reporter.h"
#include "app/core/debug_log.h"
#include "app/core/program_exit.h"
#include "app/core/event_bus.h"
#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/main_window/main_form.h"
#include "app/phone_list/pad_card_item.h"
#include "app/phone_list/pad_list_item_new.h"
#include "app/session/pad_base.h"
#include "app/session/pad_controller_factory.h"
#include "app/ui/card_order.h"
#include "app/ui/tile_box_list.h"

namespace {

constexpr wchar_t kViewMenuSkin[] = L"vexa/card_mode_menu.xml";
constexpr wchar_t kViewSizeMenuSkin[] = L"vexa/card_view_menu.xml";
constexpr wchar_t kViewMenuTitle[] = L"ViewMenuWnd";
constexpr wchar_t kSubMenuTitle[] = L"MenuSubWnd";
constexpr wchar_t kNothingSelectedToast[] = L"您还未勾选云手机";
constexpr wchar_t kNothingElseToast[] = L"没有其他可以反选的云手机";
constexpr int kToastMs = 2000;
constexpr int64_t kViewChangeDelayMs = 500;
constexpr const wchar_t* kSizeEntries[] = {L"menu_view_big", L"menu_view_medium", L"menu_view_small",
                                           L"menu_view_super_small"};

struct SizeRow {
  int portraitDivisor;
  int landscapeDivisor;
  int margin;
};
constexpr SizeRow kSizeRows[] = {{8, 5, 10}, {11, 6, 10}, {18, 11, 6}, {24, 15, 6}};
// Room the rest of the window takes beside the cards.
constexpr int kCardAreaReserve = 400;
// The card's name row and bottom bar below the picture.
constexpr float kCardChrome = 32 + 16;

void destroySubMenu() {
  if (ui::Window* sub = MainForm::findMenu(kSubMenuTitle)) sub->DestroyWindow();
}

StorageManager& Settings() { return StorageManager::getInstance(); }

// Whether the name or code holds one of the lines of a batch search.
bool matchesBatchLine(const PadInfo& pad, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (pad.padName.find(line) != std::string::npos) {
      LogDebug("name {} search {}", pad.padName, line);
      return true;
    }
    if (pad.padCode.find(line) != std::string::npos) {
      LogDebug("id {} search {}", pad.padCode, line);
      return true;
    }
  }
  return false;
}

// The lines of a batch search, empty ones dropped. A line ends at a
// carriage return; a line feed ends one too, so text typed or pasted with
// either line end searches alike.
std::vector<std::string> batchLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Selected and placeholder counts of the visible list (lock held).
struct SelectionCount {
  int selected = 0;     // visible phones other than the placeholder that are ticked
  int placeholders = 0; // visible placeholders
  int visible = 0;      // visible ids
};

SelectionCount countSelection(UserManager& users) {
  SelectionCount count;
  auto& pads = users.getPadInfoMap();
  for (int32_t id : users.getVisiblePadList()) {
    ++count.visible;
    auto it = pads.find(id);
    if (it == pads.end() || !it->second) continue;
    if (it->second->equipmentId == 0) ++count.placeholders;
    else if (it->second->selected) ++count.selected;
  }
  return count;
}

// Every visible phone record (lock held); the placeholder only with
// withPlaceholder.
template <typename Fn>
void forEachVisiblePad(UserManager& users, bool withPlaceholder, Fn fn) {
  auto& pads = users.getPadInfoMap();
  for (int32_t id : users.getVisiblePadList()) {
    auto it = pads.find(id);
    if (it == pads.end() || !it->second) continue;
    if (!withPlaceholder && it->second->equipmentId == 0) continue;
    fn(*it->second);
  }
}

// Which of the listed phones the visible list holds, by position. The
// filter keeps the listed order, so the visible list is mostly the listed
// one with phones left out: one walk along both then tells, without a set
// of every id. A visible list of another order (the list changed since it
// was filtered) is looked up in a set.
std::vector<bool> shownOf(const std::vector<int32_t>& listed, const std::vector<int32_t>& visible) {
  std::vector<bool> shown(listed.size(), false);
  size_t next = 0;
  for (size_t i = 0; i < listed.size() && next < visible.size(); ++i) {
    if (listed[i] != visible[next]) continue;
    shown[i] = true;
    ++next;
  }
  if (next == visible.size()) return shown;
  const std::unordered_set<int32_t> ids(visible.begin(), visible.end());
  for (size_t i = 0; i < listed.size(); ++i) shown[i] = ids.count(listed[i]) > 0;
  return shown;
}

}  // namespace

MainForm::CardSize MainForm::computeCardSize(int monitorWidth, int scalePercent, int direction, int scale) {
  int width = monitorWidth;
  if (scalePercent != 100 && scalePercent > 0)
    width = static_cast<int>(static_cast<float>(width) / (static_cast<float>(scalePercent) / 100.0f));
  width -= kCardAreaReserve;
  const SizeRow& row = kSizeRows[std::clamp(scale, 0, 3)];
  const bool portrait = direction == 0;
  CardSize size;
  size.margin = row.margin;
  size.width = width / (portrait ? row.portraitDivisor : row.landscapeDivisor) - row.margin;
  const float ratio = portrait ? 1.7777778f : 0.5625f;
  size.height = static_cast<int>(static_cast<float>(size.width) * ratio + kCardChrome);
  return size;
}

// A rebuild in steps: the listed phones that lack a controller or a card,
// and what the make steps made for them. Nothing of it is in the user state
// or the card area until the last step takes it over.
struct MainForm::CardsBuild {
  struct Phone {
    int32_t id = 0;
    std::shared_ptr<PadInfo> pad;
    std::shared_ptr<PadBase> controller;
    bool madeController = false;  // not in the controller map yet
    PadCardItem* card = nullptr;  // made here, not yet the controller's
    PadListItemNew* row = nullptr;  // its device-list row, in no list yet
  };
  std::vector<Phone> phones;
  // Their ids: until the last step the lists and the card area leave them
  // out, as they have no card to show yet (and so every phone without a
  // controller, listed by a reply that came meanwhile).
  std::unordered_set<int32_t> entering;
  // The listed ids as the rebuild began, looked at in shares by the scan
  // steps before any card is made; `scanned` is the first not looked at.
  std::vector<int32_t> listed;
  size_t scanned = 0;
  size_t next = 0;  // the first phone the make steps have not reached
  // The listed ids in the cards' order, once the step after the make steps
  // has handed the new cards over and sorted the list; the last step puts
  // the cards in that order.
  bool sorted = false;
  std::vector<int32_t> sortedIds;

  CardsBuild() = default;
  CardsBuild(const CardsBuild&) = delete;
  CardsBuild& operator=(const CardsBuild&) = delete;
  // Cards and rows never handed over belong to nothing else (a rebuild
  // given up at the exit or with the window, or followed by another).
  ~CardsBuild() {
    for (Phone& phone : phones) {
      delete phone.card;
      delete phone.row;
    }
  }
};

std::shared_ptr<MainForm::CardsBuild> MainForm::beginCardsBuild() {
  UserManager& users = UserManager::getInstance();
  auto build = std::make_shared<CardsBuild>();
  // 1. Phones that left the list or were replaced lose controller and card;
  // a replaced phone keeps its record for the new ones made below. Which
  // ids are listed is looked up in a sorted copy of the list: with a large
  // account a table of every id cost this step more than the walk itself.
  std::vector<std::shared_ptr<PadBase>> removed;
  {
    auto lock = users.lock();
    build->listed = users.getSelectedPadList();
    std::vector<int32_t> listed = build->listed;
    std::sort(listed.begin(), listed.end());
    auto& pads = users.getPadInfoMap();
    auto& controllers = users.getPadControlMap();
    for (auto it = pads.begin(); it != pads.end();) {
      const bool replaced = it->second && !it->second->previousPadCode.empty();
      if (it->second && !replaced && std::binary_search(listed.begin(), listed.end(), it->first)) {
        ++it;
        continue;
      }
      LogInfo("delete expire padCode {}", it->first);
      if (auto c = controllers.find(it->first); c != controllers.end()) {
        if (c->second) removed.push_back(c->second);
        controllers.erase(c);
      }
      if (replaced) {
        it->second->previousPadCode.clear();
        ++it;
      } else {
        it = pads.erase(it);
      }
    }
  }
  for (const auto& controller : removed) {
    controller->stop2();
    PadCardBase* card = controller->getPadCardItem();
    controller->setPadCardItem(nullptr);
    if (auto* item = dynamic_cast<PadCardItem*>(card); item && tilebox_main) tilebox_main->Remove(item);
  }
  // The last references go here, outside the lock (a controller whose
  // session still runs ends it as it goes).
  removed.clear();
  return build;
}

int64_t MainForm::buildStepNow() const {
  if (buildStepClock) return buildStepClock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void MainForm::scanBuildPhones(CardsBuild& build, size_t count) {
  // 2. What each listed phone still needs (a controller is asked for its
  // card outside the lock). Until the scan is through, the lists and the
  // card area leave out every phone without a controller, as they do the
  // phones it found.
  UserManager& users = UserManager::getInstance();
  const size_t end = std::min(build.listed.size(), build.scanned + count);
  const int64_t until = buildStepNow() + kBuildStepMs / 2;
  std::vector<CardsBuild::Phone> listed;
  std::vector<std::shared_ptr<PadBase>> dropped;
  {
    auto lock = users.lock();
    auto& pads = users.getPadInfoMap();
    auto& controllers = users.getPadControlMap();
    listed.reserve(end - build.scanned);
    // Half the step's time here: what the controllers are asked next takes
    // about as long again for phones that have one.
    for (size_t looked = 0; build.scanned < end; ++build.scanned, ++looked) {
      if (looked % 256 == 255 && buildStepNow() >= until) break;
      const int32_t id = build.listed[build.scanned];
      auto it = pads.find(id);
      if (it == pads.end() || !it->second) {
        LogWarn("设备ID {} 不存在于padInfoMap中", id);
        continue;
      }
      const PadInfo& pad = *it->second;
      if (pad.equipmentId == 0) continue;
      if (pad.supplierType != "1" && pad.supplierType != "5") {
        LogInfo("skip unsupported supplier equipmentId={} supplierType={}", id, pad.supplierType);
        if (auto c = controllers.find(id); c != controllers.end()) {
          dropped.push_back(c->second);
          controllers.erase(c);
        }
        continue;
      }
      auto c = controllers.find(id);
      listed.push_back({id, it->second, c != controllers.end() ? c->second : nullptr, false, nullptr, nullptr});
    }
  }
  dropped.clear();
  for (CardsBuild::Phone& phone : listed) {
    if (phone.controller && phone.controller->getPadCardItem()) continue;
    build.entering.insert(phone.id);
    build.phones.push_back(std::move(phone));
  }
  if (build.scanned == build.listed.size()) {
    build.listed.clear();
    build.listed.shrink_to_fit();
    build.scanned = 0;
  }
}

void MainForm::makeBuildCards(CardsBuild& build, size_t count) {
  // 3. A controller for every phone without one, a card for every
  // controller without one; existing ones stay as they are. The cards are
  // made hidden: the last step shows those the filter keeps.
  const size_t end = std::min(build.phones.size(), build.next + count);
  const int64_t until = buildStepNow() + kBuildStepMs;
  for (size_t made = 0; build.next < end; ++build.next, ++made) {
    if (made % 50 == 49 && buildStepNow() >= until) break;
    // A large account's first cards take seconds on a busy machine; an
    // exit asked for meanwhile should not wait for them.
    if (programExitRequested()) return;
    CardsBuild::Phone& phone = build.phones[build.next];
    if (!phone.controller) {
      phone.controller = makePadController(phone.pad);
      if (!phone.controller) continue;
      phone.madeController = true;
    }
    // Its skin is loaded once it comes near the card area's view.
    PadCardItem* card = PadCardItem::makeDeferred(phone.pad);
    if (!card) {
      LogError("MainForm::buildPadCards no card could be made for {}", phone.id);
      continue;
    }
    card->SetVisible(false);
    card->SetDataID(std::to_wstring(phone.id));
    phone.card = card;
    phone.row = PadListItemNew::makeDeferred(phone.pad);
  }
}

void MainForm::handOverBuildCards(CardsBuild& build) {
  UserManager& users = UserManager::getInstance();
  // 4. The new controllers and cards join the user state and the card area.
  // A phone whose record was replaced or dropped since, or that got a
  // controller or a card another way meanwhile, keeps what it has; the
  // rebuild a changed list asks for deals with the rest.
  std::vector<CardsBuild::Phone*> handOver;
  std::vector<std::shared_ptr<PadBase>> unused;
  {
    auto lock = users.lock();
    auto& pads = users.getPadInfoMap();
    auto& controllers = users.getPadControlMap();
    for (CardsBuild::Phone& phone : build.phones) {
      if (!phone.controller) continue;
      auto p = pads.find(phone.id);
      auto c = controllers.find(phone.id);
      const bool current = p != pads.end() && p->second == phone.pad;
      if (phone.madeController) {
        if (!current || c != controllers.end()) {
          unused.push_back(std::move(phone.controller));
          continue;
        }
        controllers.emplace(phone.id, phone.controller);
      } else if (!current || c == controllers.end() || c->second != phone.controller) {
        continue;
      }
      if (phone.card) handOver.push_back(&phone);
    }
  }
  unused.clear();
  for (CardsBuild::Phone* phone : handOver) {
    if (phone->controller->getPadCardItem()) continue;
    phone->controller->setPadCardItem(phone->card);
    if (tilebox_main) tilebox_main->Add(phone->card);
    phone->card = nullptr;
  }
}

void MainForm::sortBuiltCards(CardsBuild& build) {
  handOverBuildCards(build);
  for (CardsBuild::Phone& phone : build.phones) {
    if (!phone.row) continue;
    PremadeRow& premade = premadeRows[phone.id];
    delete premade.row;
    premade = {phone.pad, phone.row};
    phone.row = nullptr;
  }
  // 5. The phone order (the list reply's worker sorted the phones already,
  // mostly). With a large account, reading every phone's keys to check
  // that costs about as much as putting the cards in that order: the two
  // are steps of their own.
  UserManager& users = UserManager::getInstance();
  auto lock = users.lock();
  std::vector<int32_t>& ids = users.getSelectedPadList();
  ui::sortCardIds(ids, sortType);
  build.sortedIds = ids;
  build.sorted = true;
}

bool MainForm::finishCardsBuild(CardsBuild& build) {
  UserManager& users = UserManager::getInstance();
  // The cards in the phones' order.
  std::vector<int32_t> sortedIds = std::move(build.sortedIds);
  const bool moved = tilebox_main && tilebox_main->sortItems(sortType, sortedIds);

  // 6. Until a group row has been used, the default group and its phones
  // show on the group page.
  {
    auto lock = users.lock();
    if (users.getViewState().selectedGroupId == -10000) {
      auto& groups = users.getGroupMap();
      for (int32_t groupId : users.getGroupList()) {
        auto g = groups.find(groupId);
        if (g == groups.end() || !g->second || !g->second->defaultFlag) continue;
        g->second->shown = true;
        auto& pads = users.getPadInfoMap();
        for (int32_t id : users.getSelectedPadList()) {
          auto p = pads.find(id);
          if (p != pads.end() && p->second && p->second->groupId == groupId) p->second->shown = true;
        }
        break;
      }
    }
  }

  // 7. What shows. A list of the same phones in the same order as last
  // shown, with no new card, is shown in a step of its own: up to then
  // the rows and the cards show what they showed, in the same order, and a
  // filter applied meanwhile shows the list as it is, all of it. Otherwise
  // the rows follow the cards' new order in this same step.
  const bool sameList = !moved && build.phones.empty() && sortedIds == shownListedIds;
  shownListedIds.swap(sortedIds);
  if (sameList) return true;
  showBuiltCards(false);
  return false;
}

void MainForm::showBuiltCards(bool rowsLater) {
  // The group tree, then the visible list and the card area; the rows too
  // unless a step of their own follows.
  buildGroupTree();
  filterPadList(!rowsLater);
  for (auto& [id, premade] : premadeRows) delete premade.row;
  premadeRows.clear();
  if (rowsLater) cardsRowsPending = true;
  else refreshing.store(false);
  if (!cloudBrowserAfterCards) {
    cloudBrowserAfterCards = true;
    scheduleCloudSpaceBrowser(kCloudBrowserAfterCardsMs);
  }
}

void MainForm::showBuiltRows() {
  cardsRowsPending = false;
  refreshDeviceList();
  refreshing.store(false);
}

bool MainForm::buildPadCardsStep() {
  if (programExitRequested()) {
    cardsBuild.reset();
    cardsBuildAgain = false;
    cardsShowPending = false;
    cardsRowsPending = false;
    return false;
  }
  if (cardsRowsPending) {
    showBuiltRows();
    // A list that came after the cards were shown is rebuilt now.
    if (!cardsBuild && cardsBuildAgain) {
      cardsBuildAgain = false;
      cardsBuild = beginCardsBuild();
    }
    return cardsBuild != nullptr;
  }
  if (cardsShowPending) {
    cardsShowPending = false;
    // The same phones in the same order: the cards first, the rows in the
    // next step (with a large account each walk of the list is a good part
    // of what a step may cost the window).
    showBuiltCards(true);
    // A list that came meanwhile is rebuilt now, after the rows.
    if (cardsBuildAgain) {
      cardsBuildAgain = false;
      cardsBuild = beginCardsBuild();
    }
    return true;
  }
  if (!cardsBuild) {
    cardsBuild = beginCardsBuild();
    return true;
  }
  // Held here too: the last step may end the window, and the build with it.
  const std::shared_ptr<CardsBuild> build = cardsBuild;
  if (build->scanned < build->listed.size()) {
    scanBuildPhones(*build, kPhonesPerScanStep);
    return true;
  }
  if (build->next < build->phones.size()) {
    makeBuildCards(*build, kCardsPerBuildStep);
    return true;
  }
  if (cardsBuildAgain && !build->sorted) {
    // The list changed while this one was under way: what it made is kept
    // (hidden still), and the next one, over the list as it is now, shows
    // it with its own at its end.
    cardsBuild.reset();
    cardsBuildAgain = false;
    handOverBuildCards(*build);
    cardsBuild = beginCardsBuild();
    return true;
  }
  if (!build->sorted) {
    sortBuiltCards(*build);
    return true;
  }
  cardsBuild.reset();
  cardsShowPending = finishCardsBuild(*build);
  if (cardsShowPending || !cardsBuildAgain) return cardsShowPending;
  // A list that came after the sort step is rebuilt now, as after the
  // step that shows.
  cardsBuildAgain = false;
  cardsBuild = beginCardsBuild();
  return true;
}

void MainForm::buildPadCards() {
  // Steps already posted end here: a rebuild under way is finished first
  // (its cards are made), then one over the list as it is now.
  ++cardsBuildRun;
  cardsBuildAgain = false;
  if (cardsBuild || cardsShowPending || cardsRowsPending) {
    while (buildPadCardsStep()) {
    }
  }
  while (buildPadCardsStep()) {
  }
}

void MainForm::filterPadList(bool rebuildList) {
  const int page = tabbox_list ? tabbox_list->GetCurSel() : 0;
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    std::vector<int32_t>& visible = users.getVisiblePadList();
    visible.clear();
    if (!(page == 3 && searchText.empty() && batchSearchText.empty())) {
      const std::vector<std::string> lines = batchLines(batchSearchText);
      const int64_t userId = users.getUserInfo().userId;
      auto& pads = users.getPadInfoMap();
      static const PadInfo kNoRecord;
      // While a rebuild is under way, a phone it has not made the card of
      // yet is left out: the lists and the cards show the same phones.
      const CardsBuild* building = cardsBuild.get();
      auto& controllers = users.getPadControlMap();
      for (int32_t id : users.getSelectedPadList()) {
        auto it = pads.find(id);
        const PadInfo& pad = it != pads.end() && it->second ? *it->second : kNoRecord;
        if (building && id != 0 && (pad.supplierType == "1" || pad.supplierType == "5") &&
            (building->entering.count(id) || !controllers.count(id)))
          continue;
        if (page == 2 && !pad.selected && !pad.shown) {
          if (id == 0) visible.push_back(id);
          continue;
        }
        if (!searchText.empty() && pad.padName.find(searchText) == std::string::npos &&
            pad.padCode.find(searchText) == std::string::npos)
          continue;
        if (!lines.empty() && !matchesBatchLine(pad, lines)) continue;
        if (id != 0) {
          // The entries name supplier types (the menu's and the sync filter
          // dialog's, which counts the ticked phones by type), so a type keeps
          // all its phones whatever their Android version.
          if (quickFilter == 1 && pad.supplierType != "1") continue;
          if (quickFilter == 4 && pad.supplierType != "5") continue;
          if (page == 1 && !(pad.authorizedExpirationTimeTamp > 0 && isAuthorizedToUser(pad, userId))) continue;
        }
        visible.push_back(id);
      }
    }
  }
  refreshCardArea(rebuildList);
}

void MainForm::refreshDeviceList() {
  if (programExitRequested()) return;
  updateExpandAllButton();
  switch (tabbox_list ? tabbox_list->GetCurSel() : 0) {
    case 0:
      updateAllList();
      break;
    case 1:
      updateAuthorizedList();
      break;
    case 2:
      updateGroupTree();
      break;
    case 3:
      buildSearchResultList();
      break;
    default:
      break;
  }
  updateExpandAllButton();
}

void MainForm::refreshCardArea(bool rebuildList) {
  if (programExitRequested()) return;
  const int listPage = tabbox_list ? tabbox_list->GetCurSel() : 0;
  // The list of the current page first, when asked.
  if (rebuildList) refreshDeviceList();
  else updateExpandAllButton();

  struct Shown {
    int32_t id;
    std::shared_ptr<PadBase> controller;
    bool visible;
  };
  std::vector<Shown> cards;
  size_t visibleCount = 0;
  int direction = 0;
  int scale = 0;
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    const std::vector<int32_t>& visible = users.getVisiblePadList();
    visibleCount = visible.size();
    direction = users.getViewState().cardDirection;
    scale = users.getViewState().cardScale;
    const std::vector<int32_t>& ids = users.getSelectedPadList();
    const std::vector<bool> shown = shownOf(ids, visible);
    auto& controllers = users.getPadControlMap();
    cards.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      auto c = controllers.find(ids[i]);
      if (c == controllers.end() || !c->second) continue;
      cards.push_back({ids[i], c->second, shown[i]});
    }
  }

  // The page: the cards, no search result, or no phones at all.
  if (tabbox_result) {
    int page = 2;
    if (visibleCount > 1 || (listPage == 3 && visibleCount >= 1)) page = 0;
    else if (listPage == 3) page = 1;
    // Selected again, the page would lay the card area out anew.
    if (tabbox_result->GetCurSel() != page) tabbox_result->SelectItem(page);
  }

  const ui::UiRect monitor = ui::GetWindowHost()->GetMonitorRect(GetWindowRect());
  const CardSize size =
      computeCardSize(monitor.GetWidth(), ui::DpiManager::GetInstance()->GetScale(), direction, scale);
  // Whether any card's place may have changed: then the card area is laid
  // out anew, as a new size, a card shown or hidden asks anyway. Otherwise
  // (a refresh that changed nothing of it) the cards keep their places, and
  // only the previews in view are told again.
  bool moved = false;
  if (tilebox_main && (size.width != cardAreaSize.width || size.height != cardAreaSize.height ||
                       size.margin != cardAreaSize.margin)) {
    tilebox_main->SetAttribute(L"itemsize", std::to_wstring(size.width) + L"," + std::to_wstring(size.height));
    tilebox_main->SetAttribute(L"childmargin", std::to_wstring(size.margin));
    cardAreaSize = size;
    moved = true;
  }

  LogInfo("=======================================================================================");
  const int screenMode = direction == 0 ? 1 : 0;
  // A card the filter hides is out of view as much as one scrolled away,
  // and so is every card while the card area shows another page; the
  // arrangement only looks at the cards it shows.
  const bool listShown = tilebox_main && tilebox_main->IsVisible();
  std::vector<int> outOfView;
  std::vector<PadCardItem*> skinned;
  for (const Shown& shown : cards) {
    auto* card = dynamic_cast<PadCardItem*>(shown.controller->getPadCardItem());
    if (!card) continue;
    if (card->IsVisible() != shown.visible) moved = true;
    if (shown.visible && card->hasSkin()) skinned.push_back(card);
    if (shown.visible) {
      // Sized now; drawn up to date when it comes into view.
      const int width = card->GetFixedWidth(), height = card->GetFixedHeight();
      card->deferUpdate(size.width, size.height);
      if (card->GetFixedWidth() != width || card->GetFixedHeight() != height) moved = true;
      shown.controller->setScreenMode(screenMode);
      card->SetVisible(true);
      if (!listShown) outOfView.push_back(shown.id);
    } else {
      card->SetVisible(false);
      outOfView.push_back(shown.id);
    }
  }
  if (tilebox_main) {
    if (ui::MyTileLayout* layout = tilebox_main->GetTileLayout()) layout->leaveView(outOfView);
    if (moved) {
      tilebox_main->Arrange();
    } else {
      // What laying the cards out again would have done to them: the cards
      // shown far from the view give their skin back (a scroll leaves
      // those it passed holding theirs).
      for (PadCardItem* card : skinned)
        if (ui::farFromListView(card, card->GetPos())) card->SetPos(card->GetPos());
      tilebox_main->updateVideoVisibility();
    }
  }

  ShowLoadingTips(false);
  EventBus<>::getInstance().postEvent(EVENT_SELECT_ITEM);
}

void MainForm::refreshSelectionState() {
  SelectionCount count;
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    count = countSelection(users);
  }
  const bool all = count.selected > 0 && count.placeholders + count.selected == count.visible;
  if (chk_all) chk_all->Selected(all, false);
  if (all && chk_counter_election) chk_counter_election->Selected(false, false);
  showSelectedTotal(count.selected);
}

void MainForm::showSelectedTotal(int count) {
  if (auto* label = FindControl(std::wstring(L"label_selected_total"))) label->SetText(std::to_wstring(count));
}

void MainForm::afterSelectionChange() {
  int selected = 0;
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    selected = countSelection(users).selected;
  }
  showSelectedTotal(selected);
  EventBus<>::getInstance().postEvent(EVENT_UPDATE_GROUP_LIST);
}

void MainForm::onSelectAll(bool select) {
  if (checkSyncRunning()) {
    if (chk_all) chk_all->Selected(!select, false);
    return;
  }
  if (select) reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_TOP_SELECT_ALL");
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    // Select all leaves the placeholder out; clearing touches every record.
    forEachVisiblePad(users, !select, [select](PadInfo& pad) { pad.selected = select; });
  }
  if (select) refreshCardArea(true);
  else filterPadList(true);
  afterSelectionChange();
}

void MainForm::onCancelSelection() {
  if (checkSyncRunning()) {
    if (chk_all) chk_all->Selected(false, false);
    return;
  }
  reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_TOP_CANCEL_SELECTION");
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    forEachVisiblePad(users, true, [](PadInfo& pad) { pad.selected = false; });
  }
  refreshCardArea(true);
  afterSelectionChange();
}

void MainForm::onInvertSelection(bool select) {
  if (checkSyncRunning()) {
    if (chk_counter_election) chk_counter_election->Selected(!select, false);
    return;
  }
  if (select) {
    reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_TOP_INVERT_SELECTION");
    SelectionCount count;
    {
      UserManager& users = UserManager::getInstance();
      auto lock = users.lock();
      count = countSelection(users);
    }
    const wchar_t* refusal = nullptr;
    if (count.selected > 0 && count.placeholders + count.selected == count.visible) refusal = kNothingElseToast;
    else if (count.selected == 0) refusal = kNothingSelectedToast;
    if (refusal) {
      if (chk_counter_election) chk_counter_election->Selected(false, false);
      nim_comp::Toast::ShowToast(refusal, kToastMs, GetHWND());
      return;
    }
  }
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    forEachVisiblePad(users, false, [](PadInfo& pad) { pad.selected = !pad.selected; });
  }
  if (select) refreshCardArea(true);
  else filterPadList(true);
  afterSelectionChange();
}

void MainForm::onViewClick() {
  if (checkSyncRunning()) return;
  reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_VIEW_MODE");
  if (!btn_view) return;
  showViewMenu(menuPointBelow(btn_view));
}

void MainForm::showViewMenu(ui::UiPoint at) {
  if (ui::Window* open = findMenu(kViewMenuTitle)) {
    open->ShowWindow(true, false);
    return;
  }
  nim_comp::CMenuWnd* menu = openWindowMenu(kViewMenuSkin, kViewMenuTitle, at);
  if (!menu) return;
  // The size submenu goes with the view menu.
  menu->AttachWindowClose([](ui::EventArgs*) {
    destroySubMenu();
    return true;
  });
  const int direction = Settings().getIntegerForKey("card_dirction", 0);
  if (ui::Control* portrait = menu->FindControl(std::wstring(L"menu_portrait"))) {
    portrait->SetVisible(direction != 0);
    portrait->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      setCardDirection(0);
      return true;
    }));
  }
  if (ui::Control* landscape = menu->FindControl(std::wstring(L"menu_landscape"))) {
    landscape->SetVisible(direction != 1);
    landscape->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_VIEW_MODE_LANDSCAPE");
      setCardDirection(1);
      return true;
    }));
  }
  if (ui::Control* sizes = menu->FindControl(std::wstring(L"menu_view"))) {
    sizes->AttachMouseEnter(ToWeakCallback([this, sizes](ui::EventArgs*) {
      showViewSizeMenu(sizes);
      return true;
    }));
    sizes->AttachMouseLeave([](ui::EventArgs*) {
      // A pointer on its way from the entry into the submenu keeps it.
      auto* sub = dynamic_cast<nim_comp::CMenuWnd*>(MainForm::findMenu(kSubMenuTitle));
      if (sub && !sub->KeepsPointer(ui::GetWindowHost()->GetCursorPos())) sub->DestroyWindow();
      return true;
    });
  }
  reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_VIEW_MODE_DISPLAY");
}

void MainForm::showViewSizeMenu(ui::Control* entry) {
  if (ui::Window* open = findMenu(kSubMenuTitle)) {
    open->ShowWindow(true, false);
    return;
  }
  ui::Window* owner = entry ? entry->GetWindow() : nullptr;
  if (!owner) return;
  const ui::UiRect ownerRect = owner->GetWindowRect();
  const ui::UiRect entryRect = entry->GetPos();
  const POINT at{ownerRect.left + entryRect.right + 2, ownerRect.top + entryRect.top};
  auto* sub = new nim_comp::CMenuWnd(nullptr);
  sub->Init(kViewSizeMenuSkin, L"xml", at, nim_comp::CMenuWnd::RIGHT_BOTTOM, true);
  if (!ui::IsWindow(sub->GetHWND())) {
    LogError("MainForm::showViewSizeMenu the size menu could not be made");
    delete sub;
    return;
  }
  sub->SetText(kSubMenuTitle);
  // Right beside the entry, so the pointer reaches it straight from there
  // (on the entry's other side where the screen ends).
  sub->PlaceBeside(entry);
  int scale = 0;
  {
    auto lock = UserManager::getInstance().lock();
    scale = UserManager::getInstance().getViewState().cardScale;
  }
  for (int n = 0; n < 4; ++n) {
    auto* item = dynamic_cast<ui::ListContainerElement*>(sub->FindControl(std::wstring(kSizeEntries[n])));
    if (!item) continue;
    item->SetSelectedState(scale == n, false);
    item->AttachClick(ToWeakCallback([this, n](ui::EventArgs*) {
      setCardScale(n);
      return true;
    }));
  }
}

void MainForm::setCardDirection(int direction) {
  {
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getViewState().cardDirection = direction;
  }
  Settings().setIntegerForKey("card_dirction", direction);
  refreshCardArea(true);
}

void MainForm::setCardScale(int scale) {
  {
    auto lock = UserManager::getInstance().lock();
    int& current = UserManager::getInstance().getViewState().cardScale;
    if (current == scale) return;
    current = scale;
  }
  Settings().setIntegerForKey("card_scale", scale);
  refreshCardArea(true);
}

void MainForm::onCardViewChange() {
  LogDebug("callback ================");
  tileRefreshFlag.Cancel();
  nbase::ThreadManager::PostDelayedTask(kThreadUI, tileRefreshFlag.ToWeakCallback([this] {
                                          LogDebug("exe ================");
                                          if (tilebox_main) tilebox_main->updateVideoVisibility();
                                        }),
                                        kViewChangeDelayMs);
}

void MainForm::attachCardArea() {
  if (tilebox_main) {
    tilebox_main->AttachScrollChange([this](ui::EventArgs*) {
      onCardViewChange();
      return true;
    });
    tilebox_main->AttachResize([this](ui::EventArgs*) {
      onCardViewChange();
      return true;
    });
  }
  if (btn_view) {
    btn_view->AttachClick([this](ui::EventArgs*) {
      onViewClick();
      return true;
    });
  }
  if (chk_all) {
    chk_all->AttachSelect([this](ui::EventArgs*) {
      onSelectAll(true);
      return true;
    });
    chk_all->AttachUnSelect([this](ui::EventArgs*) {
      onSelectAll(false);
      return true;
    });
  }
  if (auto* cancel = FindControl(std::wstring(L"btn_cancel"))) {
    cancel->AttachClick([this](ui::EventArgs*) {
      onCancelSelection();
      return true;
    });
  }
  if (chk_counter_election) {
    chk_counter_election->AttachSelect([this](ui::EventArgs*) {
      onInvertSelection(true);
      return true;
    });
    chk_counter_election->AttachUnSelect([this](ui::EventArgs*) {
      onInvertSelection(false);
      return true;
    });
  }
}
