// The group tree: full build and in-place update, dropping a dragged group
// row, the group requests at the service, the expand-all buttons.
#include <json/json.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/core/event_bus.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/main_window/tests/main_window_fixture.h"
#include "app/phone_list/group_list_item.h"
#include "app/phone_list/pad_list_item.h"
#include "app/phone_list/phone_list_clock.h"

namespace main_window_test {
namespace {

using vxtest::FakeService;

constexpr char kListPath[] = "/vantorix/api/userEquipment/list";
constexpr char kOperatePath[] = "/vantorix/api/userPadGroup/operateUserPadGroup";
constexpr char kSortPath[] = "/vantorix/api/userPadGroup/saveGroupSort";

struct GroupSpec {
  int id;
  std::string name;
  bool isDefault;
  std::vector<int> pads;  // equipment ids; code "P<id>", name "n<id>"
};

Json::Value ListReply(const std::vector<GroupSpec>& groups) {
  Json::Value list(Json::arrayValue);
  for (const GroupSpec& spec : groups) {
    Json::Value g(Json::objectValue);
    g["groupId"] = spec.id;
    g["groupName"] = spec.name;
    g["defaultFlag"] = spec.isDefault;
    g["groupPadCount"] = static_cast<int>(spec.pads.size());
    g["userPads"] = Json::Value(Json::arrayValue);
    for (int id : spec.pads) {
      Json::Value p(Json::objectValue);
      p["equipmentId"] = id;
      p["padCode"] = "P" + std::to_string(id);
      p["padName"] = "n" + std::to_string(id);
      p["supplierType"] = "5";
      p["status"] = 2;  // billing stopped: no keys or sessions asked for
      p["cvmStatus"] = 100;
      g["userPads"].append(p);
    }
    list.append(g);
  }
  return list;
}

Json::Value ParseBody(const std::string& body) {
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  reader->parse(body.data(), body.data() + body.size(), &v, &errors);
  return v;
}

class GroupTreeTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    RecordAnalytics();
  }

  // "group:phone,phone" per group row, in tree order.
  static std::vector<std::string> Shape(MainForm* form) {
    std::vector<std::string> out;
    ui::TreeNode* root = form->padcode_tree->GetRootNode();
    for (int i = 0; i < root->GetChildNodeCount(); ++i) {
      ui::TreeNode* group = root->GetChildNode(static_cast<size_t>(i));
      std::string text = wideToUtf8(group->GetDataID()) + ":";
      for (int j = 0; j < group->GetChildNodeCount(); ++j)
        text += (j ? "," : "") + wideToUtf8(group->GetChildNode(static_cast<size_t>(j))->GetDataID());
      out.push_back(text);
    }
    return out;
  }
  static GroupListItem* Row(MainForm* form, int index) {
    return dynamic_cast<GroupListItem*>(form->padcode_tree->GetRootNode()->GetChildNode(static_cast<size_t>(index)));
  }
  static std::vector<int32_t> Order() {
    auto lock = UserManager::getInstance().lock();
    return UserManager::getInstance().getGroupList();
  }
  static void SetOrder(const std::vector<int32_t>& order) {
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getGroupList() = order;
  }
  static std::shared_ptr<PadInfo> Pad(int32_t id) {
    auto lock = UserManager::getInstance().lock();
    auto& pads = UserManager::getInstance().getPadInfoMap();
    auto it = pads.find(id);
    return it == pads.end() ? nullptr : it->second;
  }
  // The group page shown and laid out, so rows have their places.
  void ShowGroupPage(MainForm* form) {
    form->onTabGroup();
    driver.RunPending();
    form->ProcessLayout();
  }
  // Waits until every HTTP worker has run what was posted before now.
  static void DrainHttp() {
    for (int thread : {kThreadHttp1, kThreadHttp2, kThreadHttp3, kThreadHttp4, kThreadHttp5, kThreadHttp6})
      EXPECT_TRUE(DrainThread(thread));
  }
};

TEST_F(GroupTreeTest, FullBuildThenUpdateInPlace) {
  service.SetReply(kListPath, FakeService::Ok(ListReply({{1, "默认分组", true, {11, 12}},
                                                         {2, "甲", false, {21}},
                                                         {3, "乙", false, {}},
                                                         {4, "丙", false, {41}}})));
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    ShowGroupPage(form);
    EXPECT_EQ(Shape(form), (std::vector<std::string>{"1:11,12", "2:21", "3:", "4:41"}));

    // Tri-state of the group's tick box from its ticked phones.
    Pad(11)->selected = true;
    form->buildGroupTree();
    ASSERT_NE(Row(form, 0)->chkSelected, nullptr);
    EXPECT_FALSE(Row(form, 0)->chkSelected->IsSelected());
    EXPECT_EQ(Row(form, 0)->chkSelected->GetStateImage(ui::kControlStateNormal), GroupListItem::kPartImage);
    Pad(12)->selected = true;
    form->buildGroupTree();
    EXPECT_TRUE(Row(form, 0)->chkSelected->IsSelected());
    EXPECT_EQ(Row(form, 1)->chkSelected->GetStateImage(ui::kControlStateNormal), GroupListItem::kEmptyImage);

    GroupListItem* first = Row(form, 0);
    GroupListItem* fourth = Row(form, 3);
    ui::TreeNode* phone11 = first->GetChildNode(0);
    // Groups 2 and 3 (neighbours) vanish, 12 moves to group 4, 41 leaves the
    // list, 13 joins group 1 and a new group 5 comes with 51.
    {
      auto lock = UserManager::getInstance().lock();
      auto& users = UserManager::getInstance();
      users.getGroupList() = {1, 4, 5};
      auto group5 = std::make_shared<GroupInfo>();
      group5->groupId = 5;
      group5->groupName = "丁";
      users.getGroupMap()[5] = group5;
      users.getSelectedPadList() = {11, 12, 13, 51, 0};
    }
    AddPad(13, false)->groupId = 1;
    AddPad(51, false)->groupId = 5;
    Pad(12)->groupId = 4;
    form->updateGroupTree();
    EXPECT_EQ(Shape(form), (std::vector<std::string>{"1:11,13", "4:12", "5:51"}));
    // Existing rows stay the same rows.
    EXPECT_EQ(Row(form, 0), first);
    EXPECT_EQ(Row(form, 1), fourth);
    EXPECT_EQ(first->GetChildNode(0), phone11);
    // Group 1 now has one of two phones ticked.
    EXPECT_FALSE(first->chkSelected->IsSelected());
    EXPECT_EQ(first->chkSelected->GetStateImage(ui::kControlStateNormal), GroupListItem::kPartImage);

    // A tick elsewhere (a card, select all) reaches the groups' boxes
    // through the event.
    Pad(13)->selected = true;
    Pad(12)->selected = false;
    EventBus<>::getInstance().postEvent(EVENT_UPDATE_GROUP_LIST);
    EXPECT_TRUE(PumpUntil([&] { return first->chkSelected->IsSelected(); }));
    EXPECT_FALSE(fourth->chkSelected->IsSelected());
    EXPECT_EQ(fourth->chkSelected->GetStateImage(ui::kControlStateNormal), GroupListItem::kEmptyImage);
    form->Close();
  });
}

// What a person sees of every tree row: each control's name, text,
// pictures, text colour, visibility and tick, and the fold state.
std::string Looks(ui::Control* c) {
  std::string out = wideToUtf8(c->GetType()) + " '" + c->GetUTF8Name() + "' " + c->GetUTF8Text() + " bk=" +
                    wideToUtf8(c->GetBkImage()) + " img=" + wideToUtf8(c->GetStateImage(ui::kControlStateNormal)) +
                    " color=" + wideToUtf8(c->GetStateTextColor(ui::kControlStateNormal)) +
                    " ground=" + wideToUtf8(c->GetBkColor()) + (c->IsVisible() ? "" : " hidden");
  if (auto* box = dynamic_cast<ui::CheckBoxTemplate<ui::Box>*>(c); box && box->IsSelected()) out += " ticked";
  if (auto* box = dynamic_cast<ui::CheckBoxTemplate<ui::Label>*>(c); box && box->IsSelected()) out += " ticked";
  if (auto* node = dynamic_cast<ui::TreeNode*>(c)) out += " id=" + wideToUtf8(node->GetDataID()) + (node->IsExpand() ? " open" : "");
  out += "\n";
  if (auto* box = dynamic_cast<ui::Box*>(c))
    for (ui::Control* child : box->GetItems()) out += Looks(child);
  return out;
}

std::string TreeLooks(MainForm* form) {
  std::string out;
  for (int i = 0; i < form->padcode_tree->GetCount(); ++i)
    out += Looks(form->padcode_tree->GetItemAt(static_cast<size_t>(i)));
  return out;
}

// Every list refresh rebuilds the tree; over a tree of the same groups and
// phones the rows are kept, and must then look exactly as new rows would.
TEST_F(GroupTreeTest, ARebuildOverTheSameListLooksLikeNewRows) {
  service.SetReply(kListPath, FakeService::Ok(ListReply({{1, "默认分组", true, {11, 12}},
                                                         {2, "甲", false, {21, 22}}})));
  constexpr int64_t kNow = 1800000000000;
  setPhoneListClockForTesting([] { return kNow; });
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    ShowGroupPage(form);
    ASSERT_EQ(Shape(form), (std::vector<std::string>{"1:11,12", "2:21,22"}));
    GroupListItem* first = Row(form, 0);
    ui::TreeNode* phone11 = first->GetChildNode(0);
    ui::TreeNode* phone22 = Row(form, 1)->GetChildNode(1);
    const std::shared_ptr<PadInfo> p11 = Pad(11), p12 = Pad(12), p21 = Pad(21), p22 = Pad(22);
    {
      auto lock = UserManager::getInstance().lock();
      auto& users = UserManager::getInstance();
      p11->padName = "改名";
      p11->selected = true;
      p11->shown = true;
      // Running, 10 hours left: red dot, time left, renew button.
      p12->status = 1;
      p12->signExpirationTimeTamp = kNow + 10LL * 3600 * 1000;
      p12->dcName = "华东";
      // A new record of the same phone, as a list reply may leave it.
      auto renewed = std::make_shared<PadInfo>(*p21);
      renewed->padName = "新记录";
      users.getPadInfoMap()[21] = renewed;
      // Neither expiry nor boot time any more: a new row shows no status.
      p22->status = 1;
      auto& group2 = users.getGroupMap()[2];
      group2->groupName = "乙";
      group2->expanded = !group2->expanded;
      group2->shown = true;
    }
    form->buildGroupTree();
    form->ProcessLayout();
    const std::string kept = TreeLooks(form);
    EXPECT_EQ(Row(form, 0), first);
    EXPECT_EQ(first->GetChildNode(0), phone11);
    // The row that would keep its old status text is made anew in its place.
    EXPECT_NE(Row(form, 1)->GetChildNode(1), phone22);
    EXPECT_EQ(Shape(form), (std::vector<std::string>{"1:11,12", "2:21,22"}));

    form->padcode_tree->GetRootNode()->RemoveAllChildNode();
    form->buildGroupTree();
    form->ProcessLayout();
    EXPECT_EQ(kept, TreeLooks(form));
    // A few of the looks worked out by hand.
    EXPECT_NE(kept.find("'label_name' 改名"), std::string::npos);
    EXPECT_NE(kept.find("'label_name' 新记录"), std::string::npos);
    EXPECT_NE(kept.find("'label_name' 乙(2)"), std::string::npos);
    EXPECT_NE(kept.find("'label_online' 未开机"), std::string::npos);  // 11 is still stopped
    EXPECT_NE(kept.find("'label_area' 华东"), std::string::npos);
    EXPECT_NE(kept.find("bk=pad2/red.png"), std::string::npos);
    form->Close();
  });
  setPhoneListClockForTesting({});
}

TEST_F(GroupTreeTest, DroppingAGroupRowReordersAndSendsTheOrder) {
  service.SetReply(kListPath, FakeService::Ok(ListReply({{1, "默认分组", true, {11}},
                                                         {2, "b", false, {}},
                                                         {3, "c", false, {}},
                                                         {4, "d", false, {}},
                                                         {5, "e", false, {}}})));
  struct Case {
    const char* what;
    std::vector<int32_t> start;
    int32_t dragged;
    int onRow;  // -1: below every row
    std::vector<int32_t> expected;
    bool sent;
  };
  // Worked out by hand: the group leaves its index and is inserted at the
  // index of the row it was dropped on; the default group (1) goes first.
  const std::vector<Case> cases = {
      {"third onto the first row", {1, 2, 3, 4, 5}, 3, 0, {1, 2, 3, 4, 5}, false},
      {"third onto itself", {1, 2, 3, 4, 5}, 3, 2, {1, 2, 3, 4, 5}, false},
      {"outside every row", {1, 2, 3, 4, 5}, 3, -1, {1, 2, 3, 4, 5}, false},
      {"third onto the fifth", {1, 2, 3, 4, 5}, 3, 4, {1, 2, 4, 5, 3}, true},
      {"fifth onto the second", {1, 2, 3, 4, 5}, 5, 1, {1, 5, 2, 3, 4}, true},
      {"default group not first", {2, 1, 3, 4, 5}, 4, 2, {1, 2, 4, 3, 5}, true},
  };
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    ShowGroupPage(form);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      SetOrder(c.start);
      form->buildGroupTree();
      form->ProcessLayout();
      DrainHttp();
      service.ClearRequests();
      ui::UiPoint at{10, 0};
      if (c.onRow >= 0) {
        const ui::UiRect rect = Row(form, c.onRow)->GetPos();
        ASSERT_LT(rect.top, rect.bottom);
        at.y = (rect.top + rect.bottom) / 2;
      } else {
        at.y = Row(form, 4)->GetPos().bottom + 50;
      }
      form->dropGroup(c.dragged, at);
      EXPECT_EQ(Order(), c.expected);
      std::vector<std::string> shape;
      for (int32_t id : c.expected) shape.push_back(std::to_string(id) + (id == 1 ? ":11" : ":"));
      EXPECT_EQ(Shape(form), shape);
      if (!c.sent) {
        DrainHttp();
        EXPECT_EQ(service.RequestCount(kSortPath), 0u);
        continue;
      }
      ASSERT_TRUE(service.WaitForRequests(1, std::chrono::seconds(30), kSortPath));
      Json::Value expected(Json::objectValue);
      expected["sortItems"] = Json::Value(Json::arrayValue);
      for (size_t i = 0; i < c.expected.size(); ++i) {
        Json::Value item(Json::objectValue);
        item["groupId"] = c.expected[i];
        item["sort"] = static_cast<int>(i + 1);
        expected["sortItems"].append(item);
      }
      for (const auto& request : service.Requests())
        if (request.path == kSortPath) {
          EXPECT_EQ(ParseBody(request.body), expected);
        }
    }
    form->Close();
  });
}

TEST_F(GroupTreeTest, DragMarksTheRowUnderTheCursorAndARebuildEndsTheDrag) {
  service.SetReply(kListPath, FakeService::Ok(ListReply(
                                  {{1, "默认分组", true, {}}, {2, "b", false, {}}, {3, "c", false, {}}})));
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    ShowGroupPage(form);
    auto screenCentre = [&](int row) {
      ui::UiPoint p = driver.CenterOf(Row(form, row));
      form->ClientToScreen(p);
      return p;
    };
    auto grey = [&](int row) { return !Row(form, row)->chkShow->GetBkColor().empty(); };
    form->groupDragging = true;
    form->dragGroupId = 2;
    form->onGroupDragMove(screenCentre(2));
    EXPECT_TRUE(grey(2));
    // The held group's own row and the first row are never drop targets.
    form->onGroupDragMove(screenCentre(1));
    EXPECT_FALSE(grey(2));
    EXPECT_FALSE(grey(1));
    form->onGroupDragMove(screenCentre(0));
    EXPECT_FALSE(grey(0));
    // The window's own mouse moves mark the row during a drag.
    driver.MouseMove(form, driver.CenterOf(Row(form, 2)));
    ASSERT_TRUE(grey(2));
    // A rebuild (the list refresh) in the middle of the drag ends it.
    form->buildGroupTree();
    EXPECT_FALSE(form->groupDragging);
    EXPECT_EQ(form->dragGroupId, -1);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(grey(i));
    form->Close();
  });
}

TEST_F(GroupTreeTest, GroupRequestsAndTheirOutcome) {
  // The default group shows its phones until a group row is used, so the
  // phones watched here are in other groups.
  service.SetReply(kListPath, FakeService::Ok(ListReply(
                                  {{1, "默认分组", true, {31}}, {2, "甲", false, {11, 12}}, {3, "乙", false, {21}}})));
  struct Case {
    int type;
    std::string name;
    int32_t group;
    const char* body;
  };
  // Only 11 is both ticked and visible (the search shows 11 and 12; 21 is
  // ticked but hidden).
  const std::vector<Case> cases = {
      {0, "", 2, R"({"groupName":"","oldGroupId":2,"operateType":0})"},
      {1, "新组", 0, R"({"groupName":"新组","oldGroupId":0,"operateType":1})"},
      {2, "改名", 2, R"({"groupName":"改名","oldGroupId":2,"operateType":2})"},
      {3, "", 2, R"({"equipmentList":[11],"groupName":"","newGroupId":2,"operateType":3})"},
  };
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    ShowGroupPage(form);
    form->rich_search_name->SetText(L"P1");
    driver.RunPending();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.type);
      for (int32_t id : {11, 21}) {
        Pad(id)->selected = true;
        Pad(id)->shown = true;
      }
      service.ClearRequests();
      form->reqUpdateGroup(c.name, c.group, c.type);
      ASSERT_TRUE(service.WaitForRequests(1, std::chrono::seconds(30), kOperatePath));
      EXPECT_EQ(ParseBody(service.Requests().front().body), ParseBody(c.body));
      // Success reloads the list; the ticked visible phone is unticked and
      // hidden, whatever the operation, the hidden one keeps its flags.
      ASSERT_TRUE(service.WaitForRequests(2, std::chrono::seconds(30)));
      SettleRefresh(form);
      EXPECT_FALSE(Pad(11)->selected);
      EXPECT_FALSE(Pad(11)->shown);
      EXPECT_TRUE(Pad(21)->selected);
      EXPECT_TRUE(Pad(21)->shown);
    }

    // A refusal shows the service's message.
    service.SetReply(kOperatePath, FakeService::Reply(500, "分组名称重复"));
    form->reqUpdateGroup("甲", 0, 1);
    EXPECT_TRUE(PumpUntil([&] {
      auto texts = MessageBoxTexts();
      return std::find(texts.begin(), texts.end(), "分组名称重复") != texts.end();
    }));
    form->Close();
  });
}

TEST_F(GroupTreeTest, NewGroupButtonAsksForTheNameAndCreates) {
  service.SetReply(kListPath, FakeService::Ok(ListReply({{1, "默认分组", true, {11}}})));
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    ShowGroupPage(form);
    service.ClearRequests();
    driver.Click(driver.Find(form, "btn_new_group2"));
    EXPECT_EQ(analytics, (std::vector<std::string>{"PC_CLICK_CLOUD_MACHINE_DEVICE_BAR_GROUP"}));
    auto forms = driver.FindWindows(L"RenameForm");
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_EQ(driver.Text(driver.Find(forms[0], "label_title")), "新建分组");
    driver.Type(driver.Find(forms[0], "edit_rename"), std::string("工作室"));
    driver.Click(driver.Find(forms[0], "btn_ok"));
    ASSERT_TRUE(service.WaitForRequests(1, std::chrono::seconds(30), kOperatePath));
    EXPECT_EQ(ParseBody(service.Requests().front().body),
              ParseBody(R"({"groupName":"工作室","oldGroupId":0,"operateType":1})"));
    SettleRefresh(form);
    form->Close();
  });
}

TEST_F(GroupTreeTest, ExpandAllButtons) {
  service.SetReply(kListPath, FakeService::Ok(ListReply({{1, "默认分组", true, {11}}, {2, "甲", false, {21}}})));
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    auto* button = driver.FindAs<ui::ButtonBox>(form, "btn_group_expand_toggle2");
    ASSERT_NE(button, nullptr);
    ASSERT_NE(driver.Find(form, "btn_group_expand_toggle1"), nullptr);
    // Before the new-group button, in the same box.
    EXPECT_EQ(button->GetParent(), driver.Find(form, "btn_new_group2")->GetParent());
    EXPECT_EQ(button->GetParent()->GetItemAt(0), button);
    auto label = [&] { return driver.Text(driver.Find(form, "btn_group_expand_toggle2_label")); };
    auto icon = [&] { return driver.Find(form, "btn_group_expand_toggle2_icon")->GetBkImage(); };
    EXPECT_FALSE(button->IsVisible());  // page 0

    EXPECT_TRUE(driver.Find(form, "box_group_tools1")->IsVisible());
    EXPECT_TRUE(driver.Find(form, "btn_sort_type")->IsVisible());

    ShowGroupPage(form);
    EXPECT_TRUE(button->IsVisible());
    // The page's own row carries sort, expand all and new group; the device
    // bar's row does not repeat them.
    EXPECT_FALSE(driver.Find(form, "box_group_tools1")->IsVisible());
    EXPECT_FALSE(driver.Find(form, "btn_sort_type")->IsVisible());
    EXPECT_TRUE(driver.Find(form, "btn_filter")->IsVisible());
    Row(form, 0)->setExpanded(true);
    form->updateExpandAllButton();
    EXPECT_EQ(label(), "全部展开");
    EXPECT_EQ(icon(), L"pad2/tree_close.png");
    driver.Click(button);
    EXPECT_TRUE(Row(form, 0)->IsExpand());
    EXPECT_TRUE(Row(form, 1)->IsExpand());
    EXPECT_EQ(label(), "全部收起");
    EXPECT_EQ(icon(), L"pad2/tree_open.png");
    driver.Click(button);
    EXPECT_FALSE(Row(form, 0)->IsExpand());
    EXPECT_FALSE(Row(form, 1)->IsExpand());
    EXPECT_EQ(label(), "全部展开");

    form->onTabAuthorized();
    EXPECT_FALSE(button->IsVisible());
    EXPECT_TRUE(driver.Find(form, "box_group_tools1")->IsVisible());
    form->onTabGroup();
    EXPECT_TRUE(button->IsVisible());
    form->rich_search_name->SetText(L"n1");
    EXPECT_FALSE(button->IsVisible());  // page 3
    // The search page's own sort button is the only one.
    EXPECT_TRUE(driver.Visible(driver.Find(form, "btn_sort_type3")));
    EXPECT_FALSE(driver.Visible(driver.Find(form, "btn_sort_type")));
    form->rich_search_name->SetText(L"");
    form->onTabGroup();
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getGroupList().clear();
    }
    form->buildGroupTree();
    EXPECT_FALSE(button->IsVisible());  // no groups
    form->Close();
  });
}

}  // namespace
}  // namespace main_window_test
