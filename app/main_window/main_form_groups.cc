// The group tree on page 2 of the device list: group rows in the user's
// group order with their phone rows, the group requests (create, rename,
// the group menu's entry, moving ticked phones), re-arranging groups by
// dragging a group row, the expand-all buttons and the groups' tick boxes
// after a selection change elsewhere.
//
// Threads: everything but the request callbacks runs on the UI thread. The
// user-state collections are copied under the user-state lock and the rows
// are made and changed outside it (the rows take the lock themselves). A
// group request's success runs on its HTTP worker: it only clears the
// listed phones' flags under the lock and starts the list reload.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/backend/analytics_reporter.h"
#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/json_text.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/main_window/main_form.h"
#include "app/phone_list/group_list_item.h"
#include "app/phone_list/menu_base.h"
#include "app/phone_list/pad_list_item.h"

namespace {

constexpr char kOperateGroupPath[] = "/vantorix/api/userPadGroup/operateUserPadGroup";
constexpr char kSaveGroupSortPath[] = "/vantorix/api/userPadGroup/saveGroupSort";
constexpr wchar_t kExpandAllText[] = L"全部展开";
constexpr wchar_t kCollapseAllText[] = L"全部收起";
constexpr wchar_t kFoldedImage[] = L"pad2/tree_close.png";
constexpr wchar_t kUnfoldedImage[] = L"pad2/tree_open.png";

std::wstring ApiUrl(const char* path) {
  return AppConfig::getInstance().getApiBaseUrl() + std::wstring(path, path + std::char_traits<char>::length(path));
}

// One group of the order with its phones (all-phones order, no placeholder),
// as the tree shows it.
struct GroupEntry {
  std::shared_ptr<GroupInfo> group;
  int32_t groupId = 0;
  bool expanded = false;
  std::vector<std::shared_ptr<PadInfo>> pads;
};

// The group order with each group's phones; groups missing from the map
// are left out (lock held).
std::vector<GroupEntry> collectGroups(UserManager& users) {
  std::unordered_map<int32_t, std::vector<std::shared_ptr<PadInfo>>> byGroup;
  auto& pads = users.getPadInfoMap();
  for (int32_t id : users.getSelectedPadList()) {
    if (id == 0) continue;
    auto it = pads.find(id);
    if (it == pads.end() || !it->second) continue;
    byGroup[it->second->groupId].push_back(it->second);
  }
  std::vector<GroupEntry> groups;
  auto& map = users.getGroupMap();
  for (int32_t groupId : users.getGroupList()) {
    auto g = map.find(groupId);
    if (g == map.end() || !g->second) continue;
    GroupEntry entry;
    entry.group = g->second;
    entry.groupId = groupId;
    entry.expanded = g->second->expanded;
    if (auto p = byGroup.find(groupId); p != byGroup.end()) entry.pads = p->second;
    groups.push_back(std::move(entry));
  }
  return groups;
}

int32_t rowId(ui::Control* row) {
  int32_t id = 0;
  return row && pad_row::parseDataId(row->GetDataID(), &id) ? id : -1;
}

std::vector<GroupListItem*> groupRows(ui::TreeView* tree) {
  std::vector<GroupListItem*> rows;
  if (!tree) return rows;
  ui::TreeNode* root = tree->GetRootNode();
  for (int i = 0; i < root->GetChildNodeCount(); ++i)
    if (auto* row = dynamic_cast<GroupListItem*>(root->GetChildNode(static_cast<size_t>(i)))) rows.push_back(row);
  return rows;
}

// A group row with its phone rows appended; null when the skin is missing.
GroupListItem* makeGroupRow(ui::TreeNode* root, const GroupEntry& entry) {
  GroupListItem* row = GroupListItem::make(entry.group);
  if (!row) return nullptr;
  root->AddChildNode(row);
  row->setExpanded(entry.expanded);
  for (const auto& pad : entry.pads) {
    if (PadListItem* padRow = PadListItem::make(pad)) row->AddChildNode(padRow);
  }
  row->updateCheckState();
  return row;
}

// Whether the tree holds exactly the rows a full build of these groups
// makes: the same groups in the same order, each with the rows of its
// phones in the same order.
bool sameShape(const std::vector<GroupListItem*>& rows, const std::vector<GroupEntry>& groups) {
  if (rows.size() != groups.size()) return false;
  for (size_t g = 0; g < rows.size(); ++g) {
    GroupListItem* row = rows[g];
    const GroupEntry& entry = groups[g];
    if (rowId(row) != entry.groupId || row->GetChildNodeCount() != static_cast<int>(entry.pads.size())) return false;
    for (size_t p = 0; p < entry.pads.size(); ++p) {
      ui::TreeNode* child = row->GetChildNode(p);
      if (!dynamic_cast<PadListItem*>(child) || rowId(child) != entry.pads[p]->equipmentId) return false;
    }
  }
  return true;
}

// The full build over a tree of the same shape: every row shows its record
// again as a new row would. A phone row that cannot is replaced in place.
void refillTree(const std::vector<GroupListItem*>& rows, const std::vector<GroupEntry>& groups) {
  for (size_t g = 0; g < rows.size(); ++g) {
    GroupListItem* row = rows[g];
    const GroupEntry& entry = groups[g];
    row->refill(entry.group);
    row->setExpanded(entry.expanded);
    for (size_t p = 0; p < entry.pads.size(); ++p) {
      auto* padRow = static_cast<PadListItem*>(row->GetChildNode(p));
      if (padRow->refill(entry.pads[p])) continue;
      row->RemoveChildNodeAt(p);
      if (PadListItem* fresh = PadListItem::make(entry.pads[p])) row->AddChildNodeAt(fresh, p);
    }
    row->updateCheckState();
  }
}

}  // namespace

void MainForm::abandonGroupDrag() {
  if (!groupDragging && dragGroupId == -1) return;
  endGroupDrag();
  for (GroupListItem* row : groupRows(padcode_tree)) row->pressed = false;
  ReleaseCapture();
  groupDragging = false;
  dragGroupId = -1;
}

void MainForm::buildGroupTree() {
  abandonGroupDrag();
  // A row per phone: with a large account, building or refilling them for
  // a page nobody looks at held the window up at every refresh.
  if (padcode_tree && tabbox_list && tabbox_list->GetCurSel() != 2) {
    groupTreeStale = true;
    updateExpandAllButton();
    return;
  }
  groupTreeStale = false;
  if (padcode_tree) {
    ui::TreeNode* root = padcode_tree->GetRootNode();
    std::vector<GroupEntry> groups;
    {
      UserManager& users = UserManager::getInstance();
      auto lock = users.lock();
      groups = collectGroups(users);
    }
    // Every list refresh rebuilds the tree, and mostly nothing moved: the
    // rows then show their records again in place, which looks the same as
    // new rows and costs a fraction of making thousands of them.
    const std::vector<GroupListItem*> rows = groupRows(padcode_tree);
    if (!rows.empty() && root->GetChildNodeCount() == static_cast<int>(rows.size()) && sameShape(rows, groups)) {
      padcode_tree->SelectItem(-1, false, false);
      refillTree(rows, groups);
    } else {
      root->RemoveAllChildNode();
      for (const GroupEntry& entry : groups) makeGroupRow(root, entry);
    }
  }
  updateExpandAllButton();
}

void MainForm::updateGroupTree() {
  if (groupTreeStale) {
    buildGroupTree();
    return;
  }
  if (padcode_tree) {
    ui::TreeNode* root = padcode_tree->GetRootNode();
    std::vector<GroupEntry> groups;
    std::unordered_map<int32_t, int32_t> groupOf;  // phone id -> its group, for the listed phones
    {
      UserManager& users = UserManager::getInstance();
      auto lock = users.lock();
      groups = collectGroups(users);
      auto& pads = users.getPadInfoMap();
      for (int32_t id : users.getSelectedPadList()) {
        auto it = pads.find(id);
        if (it != pads.end() && it->second) groupOf[id] = it->second->groupId;
      }
    }
    std::unordered_set<int32_t> ordered;
    for (const GroupEntry& entry : groups) ordered.insert(entry.groupId);

    // Rows of vanished groups go, all of them: collected first, so two in a
    // row are both seen.
    std::vector<GroupListItem*> gone;
    std::unordered_map<int32_t, GroupListItem*> kept;
    for (GroupListItem* row : groupRows(padcode_tree)) {
      const int32_t id = rowId(row);
      if (ordered.count(id) && !kept.count(id)) kept[id] = row;
      else gone.push_back(row);
    }
    if (!gone.empty()) abandonGroupDrag();
    for (GroupListItem* row : gone) root->RemoveChildNode(row);

    for (const GroupEntry& entry : groups) {
      auto found = kept.find(entry.groupId);
      if (found == kept.end()) {
        makeGroupRow(root, entry);
        continue;
      }
      GroupListItem* row = found->second;
      std::vector<ui::TreeNode*> stale;
      std::unordered_set<int32_t> shown;
      for (int i = 0; i < row->GetChildNodeCount(); ++i) {
        ui::TreeNode* child = row->GetChildNode(static_cast<size_t>(i));
        const int32_t id = rowId(child);
        auto where = groupOf.find(id);
        auto* padRow = dynamic_cast<PadListItem*>(child);
        if (!padRow || id == 0 || where == groupOf.end() || where->second != entry.groupId || shown.count(id)) {
          stale.push_back(child);
          continue;
        }
        shown.insert(id);
        padRow->updateItem();
      }
      for (ui::TreeNode* child : stale) row->RemoveChildNode(child);
      for (const auto& pad : entry.pads) {
        if (shown.count(pad->equipmentId)) continue;
        if (PadListItem* padRow = PadListItem::make(pad)) row->AddChildNode(padRow);
      }
      row->updateCheckState();
    }
  }
  updateExpandAllButton();
}

void MainForm::reqUpdateGroup(const std::string& groupName, int32_t groupId, int operateType) {
  // The ticked visible phones, whatever the operation: the service moves
  // them for type 3, and every successful request unticks them.
  std::vector<int32_t> ticked;
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    auto& pads = users.getPadInfoMap();
    for (int32_t id : users.getVisiblePadList()) {
      auto it = pads.find(id);
      if (id != 0 && it != pads.end() && it->second && it->second->selected) ticked.push_back(id);
    }
  }
  Json::Value body(Json::objectValue);
  if (operateType == 3) {
    Json::Value list(Json::arrayValue);
    for (int32_t id : ticked) list.append(id);
    body["equipmentList"] = std::move(list);
    body["newGroupId"] = groupId;
  } else {
    body["oldGroupId"] = groupId;
  }
  body["groupName"] = groupName;
  body["operateType"] = operateType;
  LogInfo("MainForm::reqUpdateGroup type={} group={} phones={}", operateType, groupId, ticked.size());
  HttpManager::GetInstance()->http_post_token(
      ApiUrl(kOperateGroupPath), compactJson(body), ToWeakCallback([this, ticked](const Json::Value&) {
        {
          UserManager& users = UserManager::getInstance();
          auto lock = users.lock();
          auto& pads = users.getPadInfoMap();
          for (int32_t id : ticked) {
            auto it = pads.find(id);
            if (it == pads.end() || !it->second) continue;
            it->second->selected = false;
            it->second->shown = false;
          }
        }
        LogDebug("MainForm::reqUpdateGroup call  reqPadInfoAllList");
        reqPadInfoAllList(false);
      }),
      ToWeakCallback([this](int code, const std::wstring& message) {
        LogWarn("MainForm::reqUpdateGroup failed code={}", code);
        postErrorBox(message, false);
      }));
}

void MainForm::reqSaveGroupSort() {
  Json::Value items(Json::arrayValue);
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    int sort = 0;
    for (int32_t groupId : users.getGroupList()) {
      Json::Value item(Json::objectValue);
      item["groupId"] = groupId;
      item["sort"] = ++sort;
      items.append(std::move(item));
    }
  }
  Json::Value body(Json::objectValue);
  body["sortItems"] = std::move(items);
  HttpManager::GetInstance()->http_post_token(
      ApiUrl(kSaveGroupSortPath), compactJson(body), [](const Json::Value&) {},
      ToWeakCallback([this](int code, const std::wstring& message) {
        LogWarn("MainForm::reqSaveGroupSort failed code={}", code);
        postErrorBox(message, false);
      }));
}

void MainForm::onGroupDragMove(ui::UiPoint screenPoint) {
  endGroupDrag();
  const std::vector<GroupListItem*> rows = groupRows(padcode_tree);
  for (size_t i = 0; i < rows.size(); ++i) {
    const ui::UiRect rect = rows[i]->GetPos();
    ui::UiPoint top{rect.left, rect.top};
    ui::UiPoint bottom{rect.left, rect.bottom};
    ClientToScreen(top);
    ClientToScreen(bottom);
    if (screenPoint.y < top.y || screenPoint.y > bottom.y) continue;
    if (i != 0 && rowId(rows[i]) != dragGroupId) rows[i]->setGray(true);
    return;
  }
}

void MainForm::endGroupDrag() {
  for (GroupListItem* row : groupRows(padcode_tree)) row->setGray(false);
}

void MainForm::dropGroup(int32_t groupId, ui::UiPoint point) {
  const std::vector<GroupListItem*> rows = groupRows(padcode_tree);
  int to = -1;
  for (size_t i = 0; i < rows.size(); ++i) {
    const ui::UiRect rect = rows[i]->GetPos();
    if (point.y >= rect.top && point.y <= rect.bottom) {
      to = static_cast<int>(i);
      break;
    }
  }
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    std::vector<int32_t>& order = users.getGroupList();
    auto at = std::find(order.begin(), order.end(), groupId);
    if (at == order.end()) return;
    const int from = static_cast<int>(at - order.begin());
    if (to < 0 || to == from || to == 0 || to >= static_cast<int>(order.size())) return;
    order.erase(at);
    order.insert(order.begin() + to, groupId);
    auto& map = users.getGroupMap();
    auto isDefault = [&map](int32_t id) {
      auto g = map.find(id);
      return g != map.end() && g->second && g->second->defaultFlag;
    };
    auto def = std::find_if(order.begin(), order.end(), isDefault);
    if (def != order.end() && def != order.begin()) std::rotate(order.begin(), def, def + 1);
  }
  LogInfo("MainForm::dropGroup group={} to={}", groupId, to);
  abandonGroupDrag();
  if (padcode_tree) padcode_tree->GetRootNode()->RemoveAllChildNode();
  updateGroupTree();
  reqSaveGroupSort();
}

void MainForm::createExpandAllButton(const wchar_t* newGroupButton, ui::ButtonBox*& member,
                                     const wchar_t* buttonName) {
  if (member) return;
  ui::Control* anchor = FindControl(std::wstring(newGroupButton));
  ui::Box* parent = anchor ? anchor->GetParent() : nullptr;
  if (!parent) return;
  const std::wstring name = buttonName;
  auto* button = new ui::ButtonBox();
  button->SetName(name);
  button->SetFixedWidth(68);
  button->SetFixedHeight(18);
  for (const auto& [key, value] :
       std::initializer_list<std::pair<const wchar_t*, const wchar_t*>>{{L"valign", L"center"},
                                                                         {L"normaltextcolor", L"white"},
                                                                         {L"hottextcolor", L"white"},
                                                                         {L"pushedtextcolor", L"white"},
                                                                         {L"normalcolor", L"blue"},
                                                                         {L"hotcolor", L"blue"},
                                                                         {L"pushedcolor", L"blue"},
                                                                         {L"bordersize", L"0"},
                                                                         {L"borderround", L"5,5"}})
    button->SetAttribute(key, value);
  // The row inside only shows: the button takes the clicks.
  button->SetMouseChildEnabled(false);
  auto* row = new ui::HBox();
  row->SetAttribute(L"childmargin", L"1");
  auto* icon = new ui::Control();
  icon->SetName(name + L"_icon");
  icon->SetFixedWidth(16);
  icon->SetFixedHeight(16);
  icon->SetAttribute(L"valign", L"center");
  icon->SetBkImage(kFoldedImage);
  auto* label = new ui::Label();
  label->SetName(name + L"_label");
  label->SetText(kExpandAllText);
  label->SetFont(L"system_10");
  label->SetAttribute(L"valign", L"center");
  label->SetTextColor(L"white");
  row->Add(icon);
  row->Add(label);
  button->Add(row);
  parent->AddAt(button, 0);
  member = button;
  button->AttachClick([this](ui::EventArgs*) {
    onExpandAllClick();
    return true;
  });
}

void MainForm::onExpandAllClick() { setAllGroupsExpanded(!allGroupsExpanded()); }

bool MainForm::allGroupsExpanded() {
  UserManager& users = UserManager::getInstance();
  auto lock = users.lock();
  const std::vector<int32_t>& order = users.getGroupList();
  if (order.empty()) return false;
  auto& map = users.getGroupMap();
  for (int32_t id : order) {
    auto g = map.find(id);
    if (g == map.end() || !g->second || !g->second->expanded) return false;
  }
  return true;
}

void MainForm::setAllGroupsExpanded(bool expanded) {
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    auto& map = users.getGroupMap();
    for (int32_t id : users.getGroupList()) {
      auto g = map.find(id);
      if (g != map.end() && g->second) g->second->expanded = expanded;
    }
  }
  for (GroupListItem* row : groupRows(padcode_tree)) row->setExpanded(expanded);
  updateExpandAllButton();
}

void MainForm::updateExpandAllButton() {
  bool haveGroups = false;
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    haveGroups = !users.getGroupList().empty();
  }
  const bool groupPage = tabbox_list && tabbox_list->GetCurSel() == 2;
  const bool show = haveGroups && groupPage;
  // The group page has a tool row of its own (sort, expand all, new group)
  // and the search page a sort button of its own: while either shows, the
  // device bar's row keeps only what the page lacks, so no tool is drawn
  // twice.
  const bool searchPage = tabbox_list && tabbox_list->GetCurSel() == 3;
  if (ui::Control* sort = FindControl(std::wstring(L"btn_sort_type"))) sort->SetVisible(!groupPage && !searchPage);
  if (ui::Control* tools = FindControl(std::wstring(L"box_group_tools1"))) tools->SetVisible(!groupPage);
  const bool all = allGroupsExpanded();
  for (ui::ButtonBox* button : {btn_group_expand_toggle1, btn_group_expand_toggle2}) {
    if (!button) continue;
    button->SetVisible(show);
    const std::wstring name = button->GetName();
    if (ui::Control* label = FindSubControlByName(button, name + L"_label"))
      label->SetText(all ? kCollapseAllText : kExpandAllText);
    if (ui::Control* icon = FindSubControlByName(button, name + L"_icon"))
      icon->SetBkImage(all ? kUnfoldedImage : kFoldedImage);
  }
}

void MainForm::onNewGroupClick() {
  if (checkSyncRunning()) return;
  reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_DEVICE_BAR_GROUP");
  MenuBase::openRenameForm(
      GetHWND(), ToWeakCallback([this](const std::wstring& name) { onNewGroupOk(name); }), L"新建分组", L"");
}

void MainForm::onNewGroupOk(const std::wstring& name) { reqUpdateGroup(wideToUtf8(name), 0, 1); }

void MainForm::refreshGroupChecks() {
  for (GroupListItem* row : groupRows(padcode_tree)) {
    std::vector<int32_t> ids;
    for (int i = 0; i < row->GetChildNodeCount(); ++i) {
      auto* padRow = dynamic_cast<PadListItem*>(row->GetChildNode(static_cast<size_t>(i)));
      if (padRow) padRow->updateItem();
      ids.push_back(rowId(row->GetChildNode(static_cast<size_t>(i))));
    }
    int ticked = 0;
    {
      UserManager& users = UserManager::getInstance();
      auto lock = users.lock();
      auto& pads = users.getPadInfoMap();
      for (int32_t id : ids) {
        auto it = pads.find(id);
        if (it != pads.end() && it->second && it->second->selected) ++ticked;
      }
    }
    if (!row->chkSelected) continue;
    row->chkSelected->SetStateImage(ui::kControlStateNormal,
                                    ticked > 0 ? GroupListItem::kPartImage : GroupListItem::kEmptyImage);
    row->chkSelected->Selected(ticked > 0 && ticked == static_cast<int>(ids.size()), false);
  }
}

void MainForm::attachGroupTree() {
  createExpandAllButton(L"btn_new_group1", btn_group_expand_toggle1, L"btn_group_expand_toggle1");
  createExpandAllButton(L"btn_new_group2", btn_group_expand_toggle2, L"btn_group_expand_toggle2");
  updateExpandAllButton();
  for (const wchar_t* name : {L"btn_new_group1", L"btn_new_group2"}) {
    if (ui::Control* button = FindControl(std::wstring(name))) {
      button->AttachClick([this](ui::EventArgs*) {
        onNewGroupClick();
        return true;
      });
    }
  }
  subscribeOnUi<>(EVENT_UPDATE_GROUP_LIST, [this] { refreshGroupChecks(); });
}
