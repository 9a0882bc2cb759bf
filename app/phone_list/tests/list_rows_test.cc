// The device list's rows on the headless kit with the program's row skins:
// the phone rows' status table, renew button and short id, their ticks, show
// boxes and right-click refusals, the operate-info request before the menu;
// the group rows' tri-state tick box, label, menu, press, drag and release,
// and the press timer. The rows live in a recording host window that stands
// in for the main window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/core/text_util.h"
#include "app/phone_list/group_list_item.h"
#include "app/phone_list/pad_list_item.h"
#include "app/phone_list/pad_list_item_new.h"
#include "app/phone_list/phone_list_clock.h"
#include "app/phone_list/tests/phone_list_fixture.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/widgets.h"

namespace phone_list_test {
namespace {

// A host that records the cursor shapes asked for, and over which window.
class CursorHost : public ui::HeadlessHost {
 public:
  // The call is recorded and not passed on to the base host, so a test sees exactly which window
  // asked for which shape, in order.
  void SetCursor(ui::Window* window, int cursor) override { cursors.push_back({window, cursor}); }
  std::vector<std::pair<ui::Window*, int>> cursors;
};

// The window holding the rows: a tree (the group tab) and a flat list side
// by side; it records what the rows ask of it.
class RowHost : public ui::Window, public PadListHost {
 public:
  // The window is 960 wide (40 to 1000) and holds two columns of 420, so tree and list both fit
  // and rows in either can take real clicks. ShowWindow comes last, once the controls are attached
  // and the window has its size.
  RowHost() {
    Create(nullptr, L"RowHost", WS_CAPTION | WS_SYSMENU, 0, false);
    auto* root = new ui::HBox();
    tree = new ui::TreeView();
    tree->SetFixedWidth(420);
    list = new ui::ListBox();
    list->SetFixedWidth(420);
    root->Add(tree);
    root->Add(list);
    AttachDialog(root);
    SetPos(ui::UiRect(40, 40, 1000, 840), false, SWP_NOZORDER);
    ShowWindow(true, true);
  }
  // The window deletes itself with its final message, so a test creates it with new and must not
  // delete it.
  void OnFinalMessage(HWND) override { delete this; }

  // The rows' requests become plain strings in the order they arrive. Comparing the whole vector
  // therefore also proves that nothing else was asked; "filter false" means a new filtering
  // without a rebuild of the list.
  void filterPadList(bool rebuildList) override { calls.push_back(rebuildList ? "filter true" : "filter false"); }
  void updateExpandAllButton() override { calls.push_back("expandAll"); }
  // The name stands in quotes so that an empty one shows up: a request without a name for group 7
  // and operation 0 reads "group '' 7 0".
  void reqUpdateGroup(const std::string& name, int32_t groupId, int operateType) override {
    calls.push_back("group '" + name + "' " + std::to_string(groupId) + " " + std::to_string(operateType));
  }
  void endGroupDrag() override { calls.push_back("endDrag"); }
  void dropGroup(int32_t groupId, ui::UiPoint point) override {
    calls.push_back("drop " + std::to_string(groupId) + " at " + std::to_string(point.x) + "," +
                    std::to_string(point.y));
  }
  // Lays the window out at once. Clicks are aimed at control positions, so a row added after the
  // last layout needs another call before it is clicked.
  void Lay() {
    NeedUpdate();
    ProcessLayout();
  }

  ui::TreeView* tree = nullptr;
  ui::ListBox* list = nullptr;
  std::vector<std::string> calls;
};

class ListRowsTest : public PhoneListTest {
 protected:
  // The two numbers are the short id lengths the rows cut to, 4 and 6, and the map names the
  // statuses 100 and 101. The base set-up must run first, as this builds on it.
  void SetUp() override {
    PhoneListTest::SetUp();
    SetConfig(4, 6, {{100, "运行中"}, {101, "运行中"}});
  }

  // The record goes into both the id list and the map under the lock, and the same pointer is
  // returned. A test that changes the returned record later therefore changes what the rows look
  // up.
  std::shared_ptr<GroupInfo> AddGroup(int32_t id, const std::string& name, int count, bool isDefault = false) {
    auto g = std::make_shared<GroupInfo>();
    g->groupId = id;
    g->groupName = name;
    g->groupPadCount = count;
    g->defaultFlag = isDefault;
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getGroupList().push_back(id);
    UserManager::getInstance().getGroupMap()[id] = g;
    return g;
  }
  // A phone of a group, listed among all phones.
  std::shared_ptr<PadInfo> AddGroupPad(int32_t id, int32_t groupId) {
    auto pad = AddPad(id);
    auto lock = UserManager::getInstance().lock();
    pad->groupId = groupId;
    UserManager::getInstance().getSelectedPadList().push_back(id);
    return pad;
  }
  // A group row with a phone row for each phone, as the tree builds it.
  GroupListItem* AddGroupRow(RowHost* host, const std::shared_ptr<GroupInfo>& g,
                             const std::vector<std::shared_ptr<PadInfo>>& pads) {
    GroupListItem* row = GroupListItem::make(g);
    EXPECT_NE(row, nullptr);
    // EXPECT_NE goes on after a failure, and gtest's ASSERT macros cannot be used in a function
    // that returns a value. The null is therefore handed to the caller here, before the row is
    // used.
    if (!row) return nullptr;
    host->tree->GetRootNode()->AddChildNode(row);
    row->setExpanded(true);
    for (const auto& pad : pads) row->AddChildNode(PadListItem::make(pad));
    // The group's tick box is worked out from its phone rows, so this has to follow the loop that
    // adds them. The layout comes after both and gives all the new rows their places.
    row->updateCheckState();
    host->Lay();
    return row;
  }
  PadListItemNew* AddListRow(RowHost* host, const std::shared_ptr<PadInfo>& pad) {
    PadListItemNew* row = PadListItemNew::make(pad);
    EXPECT_NE(row, nullptr);
    if (!row) return nullptr;
    host->list->Add(row);
    host->Lay();
    return row;
  }
  // Gives null for a name the row's skin lacks. The status test relies on that to show that the
  // list row has no view-only label; callers that dereference the result need a name the skin has.
  static ui::Control* Named(ui::Box* row, const char* name) { return row->FindSubControl(std::string(name)); }
  // A tick box's or show box's state; false (and a failure) for none.
  static bool Ticked(ui::Box* row, const char* name = "chk_selected") {
    // The boxes may be of either of two unrelated control classes, so both casts are tried. A
    // missing control is null, fails both casts and ends in the reported failure instead of a
    // crash.
    ui::Control* c = Named(row, name);
    if (auto* box = dynamic_cast<ui::CheckBox*>(c)) return box->IsSelected();
    if (auto* box = dynamic_cast<ui::CheckBoxBox*>(c)) return box->IsSelected();
    ADD_FAILURE() << "no tick box " << name;
    return false;
  }
  // A partly ticked group box counts as unticked and differs only in its picture, so telling
  // partial from empty takes this image as well as Ticked.
  static std::string NormalImage(ui::Box* row, const char* name) {
    return wideToUtf8(Named(row, name)->GetStateImage(ui::kControlStateNormal));
  }
  // The status as shown: dot image, text, text colour.
  std::vector<std::string> Status(ui::Box* row) {
    // The order of the three strings must stay that of the expected lists in the tests, as they
    // are compared as whole vectors.
    return {wideToUtf8(Named(row, "ctrl_status")->GetBkImage()), driver.Text(Named(row, "label_online")),
            wideToUtf8(Named(row, "label_online")->GetStateTextColor(ui::kControlStateNormal))};
  }
  // Takes the flag as a pointer to member, so one helper reads both selected and shown. The read
  // is made under the user manager's lock, which the helper takes itself.
  bool Flag(const std::shared_ptr<PadInfo>& pad, bool PadInfo::*flag) {
    auto lock = UserManager::getInstance().lock();
    return (*pad).*flag;
  }
};

// ---------------------------------------------------------------- phone rows

TEST_F(ListRowsTest, StatusTableRenewButtonAndAuthorisationMarksOfBothRows) {
  // The cases sit on both sides of the limits. With 71 h 59 min left the row is red and offers
  // renewal, with exactly 72 h it is green and does not. The text changes form too: 71 h 59 min is
  // 2 days (48 h) plus 23 h 59 min, while exactly 24 h is written as hours, minutes and seconds.
  struct Case {
    const char* what;
    int status;
    int64_t sign, boot, authorised;  // expiry, boot time, authorisation end; 0 none
    const char* authorisedTo;        // authorizedUserId
    int authorizeType;
    std::vector<std::string> shown;  // dot, text, colour
    bool renew;
  } cases[] = {
      {"billing stopped, rented for long", 2, kNow + 30 * kDay, 0, 0, "", 0,
       {"pad2/gray.png", "未开机", "bk_pad_title_gray"}, false},
      {"billing stopped, about to expire", 2, kNow + kHour, 0, 0, "", 0,
       {"pad2/gray.png", "未开机", "bk_pad_title_gray"}, true},
      {"71 h 59 min left", 1, kNow + 71 * kHour + 59 * kMinute, 0, 0, "", 0,
       {"pad2/red.png", "2天23小时59分", "red"}, true},
      {"exactly 72 h left", 1, kNow + 72 * kHour, 0, 0, "", 0, {"pad2/green.png", "3天0小时0分", "delay_green"}, false},
      {"a day left", 1, kNow + kDay, 0, 0, "", 0, {"pad2/red.png", "24小时0分0秒", "red"}, true},
      {"expired", 1, kNow - 1, 0, 0, "", 0, {"pad2/red.png", "云机已过期", "red"}, true},
      {"authorised to the user: its end counts, the button follows the own expiry", 1, kNow + 30 * kDay, 0,
       kNow + 2 * kHour, "10001", 1, {"pad2/red.png", "2小时0分0秒", "red"}, false},
      {"authorised, own expiry near", 1, kNow + kHour, 0, kNow + 10 * kDay, "10001", 2,
       {"pad2/green.png", "10天0小时0分", "delay_green"}, true},
      {"authorised to someone else: the own expiry counts", 1, kNow + 30 * kDay, 0, kNow + kHour, "20002", 2,
       {"pad2/green.png", "30天0小时0分", "delay_green"}, false},
      {"pay-by-time, running", 1, 0, kNow - (kHour + 2 * kMinute + 3 * kSecond), 0, "", 0,
       {"pad2/blue.png", "已在线：1小时2分3秒", "blue"}, false},
      {"neither: the skin's look", 1, 0, 0, 0, "", 0, {"", "", "#FF8A93A6"}, false},
  };
  driver.Run([&] {
    auto* host = new RowHost();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      auto pad = AddPad(3101);
      // The record has to be complete before the rows are made: the dot, the area and the renew
      // button are set when a row is filled, and a later update leaves them alone.
      pad->status = c.status;
      pad->signExpirationTimeTamp = c.sign;
      pad->bootTime = c.boot;
      pad->authorizedExpirationTimeTamp = c.authorised;
      pad->authorizedUserId = c.authorisedTo;
      pad->authorizeType = c.authorizeType;
      PadListItem* treeRow = PadListItem::make(pad);
      ASSERT_NE(treeRow, nullptr);
      host->tree->Add(treeRow);
      PadListItemNew* listRow = AddListRow(host, pad);
      ASSERT_NE(listRow, nullptr);
      // The two row classes use the same control names, so one loop over their common base checks
      // both against the same expectations.
      for (ui::Box* row : std::vector<ui::Box*>{treeRow, listRow}) {
        EXPECT_EQ(Status(row), c.shown);
        EXPECT_EQ(Named(row, "btn_renew")->IsVisible(), c.renew);
        // The mark depends on there being an authorisation end at all, not on whom it is for: the
        // case for user 20002 shows it too, though its status text counts the phone's own expiry.
        EXPECT_EQ(Named(row, "img_authorize_type")->IsVisible(), c.authorised > 0);
        EXPECT_EQ(driver.Text(Named(row, "label_name")), "云手机3101");
        EXPECT_EQ(driver.Text(Named(row, "label_area")), "华东一区");
        EXPECT_EQ(row->GetUTF8DataID(), "3101");
      }
      // Only the group tree's row has the view-only label.
      EXPECT_EQ(Named(treeRow, "label_view_only")->IsVisible(),
                std::string(c.authorisedTo) == "10001" && c.authorizeType == 2);
      EXPECT_EQ(Named(listRow, "label_view_only"), nullptr);
      // Both rows are taken out before the next case, which uses the same phone number again, so
      // the window holds one row of each kind at a time.
      host->tree->GetRootNode()->RemoveChildNode(treeRow);
      host->list->Remove(listRow);
    }
  });
}

TEST_F(ListRowsTest, UpdateFollowsTheRecordButKeepsAnExpiredPhonesDotAreaAndRenewButton) {
  int64_t now = kNow;
  // The clock reads the local variable by reference, so assigning to now moves the rows' time
  // without any waiting.
  setPhoneListClockForTesting([&now] { return now; });
  driver.Run([&] {
    auto* host = new RowHost();
    auto pad = AddPad(3101, "5", "AC32019876");
    // Four days are more than the 72 hour limit, so the rows start green and without a renew
    // button. That is the state the later checks compare with.
    pad->signExpirationTimeTamp = kNow + 4 * kDay;
    PadListItem* treeRow = PadListItem::make(pad);
    host->tree->Add(treeRow);
    PadListItemNew* listRow = AddListRow(host, pad);
    for (ui::Box* row : std::vector<ui::Box*>{treeRow, listRow}) {
      EXPECT_EQ(Status(row), (std::vector<std::string>{"pad2/green.png", "4天0小时0分", "delay_green"}));
    }
    // A day and a second past the expiry; the record changed meanwhile.
    now = kNow + 5 * kDay + kSecond;
    {
      auto lock = UserManager::getInstance().lock();
      pad->padName = "新名字";
      pad->selected = true;
      pad->shown = true;
      pad->dcName = "华北二区";
    }
    // The lock taken for the changes has been released at the end of the block above. The rows
    // show nothing of the new record until they are told to update.
    treeRow->updateItem();
    listRow->updateItem();
    for (ui::Box* row : std::vector<ui::Box*>{treeRow, listRow}) {
      // The expiry is now 1 day and 1 second in the past (4 days less 5 days and 1 second), so
      // text and colour change. The dot keeps its picture from the filling; a row newly made for
      // an expired phone gets the red one, as the status table shows.
      EXPECT_EQ(Status(row), (std::vector<std::string>{"pad2/green.png", "云机已过期", "red"}));
      EXPECT_EQ(driver.Text(Named(row, "label_name")), "新名字");
      EXPECT_TRUE(Ticked(row));
      // Set once when the row was filled.
      EXPECT_EQ(driver.Text(Named(row, "label_area")), "华东一区");
      // Still hidden because it was hidden when the row was filled with four days left, although a
      // row made at this time would show it.
      EXPECT_FALSE(Named(row, "btn_renew")->IsVisible());
    }
    EXPECT_TRUE(Ticked(treeRow, "chkbox_show"));
  });
}

TEST_F(ListRowsTest, ShortIdsAsTheCardsAndRenewPostsThePhonesIds) {
  // The short id is the end of the phone's code, cut to the length set for its type: the last four
  // characters of BD10021999 are 1999. Types 2 and 4 show an empty id here whatever their code.
  struct Case {
    const char* type;
    const char* padCode;
    const char* shortId;
  } cases[] = {
      {"1", "BD10021999", "1999"},  // baiduShortNumber 4
      {"5", "AC320155", "320155"},  // halvexShortNumber 6
      {"5", "AC1", "AC1"},          // shorter than 6: whole
      {"2", "VC20014444", ""},
      {"4", "VC40014444", ""},
  };
  driver.Run([&] {
    auto* host = new RowHost();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.padCode);
      auto pad = AddPad(3101, c.type, c.padCode);
      PadListItem* treeRow = PadListItem::make(pad);
      host->tree->Add(treeRow);
      PadListItemNew* listRow = AddListRow(host, pad);
      EXPECT_EQ(driver.Text(treeRow->labelPadId), c.shortId);
      EXPECT_EQ(driver.Text(listRow->labelPadId), c.shortId);
      host->tree->GetRootNode()->RemoveChildNode(treeRow);
      host->list->Remove(listRow);
    }
    // The renew button of a phone with less than 72 hours left.
    auto pad = AddPad(3102);
    // One day is below the 72 hour limit. The expiry must be set before the rows are made, or they
    // would have no visible button to click.
    pad->signExpirationTimeTamp = kNow + kDay;
    PadListItemNew* row = AddListRow(host, pad);
    PadListItem* treeRow = PadListItem::make(pad);
    host->tree->Add(treeRow);
    // AddListRow has laid out the window before the tree row was added, so the tree row has no
    // place to click until this second layout.
    host->Lay();
    driver.Click(Named(row, "btn_renew"));
    driver.Click(Named(treeRow, "btn_renew"));
    // One event for each click, with the phone's number first. The list row and the tree row must
    // send the same text.
    EXPECT_EQ(Events(), (std::vector<std::string>{std::string(EVENT_RENEW_MACHINE) + " 3102,3,51",
                                                  std::string(EVENT_RENEW_MACHINE) + " 3102,3,51"}));
  });
}

TEST_F(ListRowsTest, AListRowTickChangesOnlyThePhonesFlag) {
  driver.Run([&] {
    auto* host = new RowHost();
    auto g = AddGroup(7, "办公", 1);
    auto pad = AddGroupPad(3101, 7);
    // The same phone gets a row in the tree and one in the list, so the test can tell a change of
    // the shared record from a change of the other row's controls.
    GroupListItem* group = AddGroupRow(host, g, {pad});
    PadListItemNew* row = AddListRow(host, pad);
    driver.Click(Named(row, "chk_selected"));
    EXPECT_TRUE(Flag(pad, &PadInfo::selected));
    EXPECT_TRUE(Ticked(row));
    // Nothing else follows: no host call, no event, the group row unchanged.
    EXPECT_TRUE(host->calls.empty());
    EXPECT_TRUE(Events().empty());
    EXPECT_FALSE(Ticked(group));
    EXPECT_EQ(NormalImage(group, "chk_selected"), "common/checkbox_unselected.png");
    // The phone's tree row still shows the old state although the shared record is now ticked: a
    // row copies the flag when it is filled or updated and does not watch the record.
    EXPECT_FALSE(Ticked(dynamic_cast<ui::Box*>(group->GetChildNode(0))));
    driver.Click(Named(row, "chk_selected"));
    EXPECT_FALSE(Flag(pad, &PadInfo::selected));
    EXPECT_TRUE(host->calls.empty());
  });
}

TEST_F(ListRowsTest, TreeRowTicksAndShowBoxesReachTheGroupRowAndTheHost) {
  driver.Run([&] {
    auto* host = new RowHost();
    auto g = AddGroup(7, "办公", 3);
    auto a = AddGroupPad(3101, 7), b = AddGroupPad(3102, 7), c = AddGroupPad(3103, 7);
    GroupListItem* group = AddGroupRow(host, g, {a, b, c});
    auto row = [&](int i) { return dynamic_cast<PadListItem*>(group->GetChildNode(static_cast<size_t>(i))); };

    // One of three: the partial image on an unticked box.
    driver.Click(Named(row(0), "chk_selected"));
    EXPECT_TRUE(Flag(a, &PadInfo::selected));
    EXPECT_FALSE(Ticked(group));
    EXPECT_EQ(NormalImage(group, "chk_selected"), "common/checkbox_part_selected.png");
    // One tick leads to exactly one request to the host, made without a rebuild of the list.
    EXPECT_EQ(host->calls, (std::vector<std::string>{"filter false"}));
    // All three tick it.
    driver.Click(Named(row(1), "chk_selected"));
    driver.Click(Named(row(2), "chk_selected"));
    EXPECT_TRUE(Ticked(group));
    // A phone's show box (a click anywhere on the row's free part).
    host->calls.clear();
    // The calls were cleared just before, so the request seen next belongs to this click and not
    // to the ticks above.
    driver.Click(Named(row(1), "label_online"));
    EXPECT_TRUE(Flag(b, &PadInfo::shown));
    EXPECT_TRUE(Ticked(row(1), "chkbox_show"));
    EXPECT_EQ(host->calls, (std::vector<std::string>{"filter false"}));
    driver.Click(Named(row(1), "label_online"));
    EXPECT_FALSE(Flag(b, &PadInfo::shown));

    // One phone unticked again: partial. A click on the partial box ticks
    // the whole group; unticking the group then shows the empty box.
    driver.Click(Named(row(2), "chk_selected"));
    EXPECT_FALSE(Ticked(group));
    EXPECT_EQ(NormalImage(group, "chk_selected"), "common/checkbox_part_selected.png");
    // The partial box counts as unticked, so an ordinary toggle turns it on, and the group's state
    // then goes down to its phones.
    driver.Click(Named(group, "chk_selected"));  // partial -> ticks the whole group
    EXPECT_TRUE(Flag(c, &PadInfo::selected));
    EXPECT_TRUE(Ticked(row(2)));  // the phone rows follow
    host->calls.clear();
    driver.Click(Named(group, "chk_selected"));
    EXPECT_FALSE(Ticked(group));
    // The partial picture replaces the one for the normal state, so the plain one has to be put
    // back when the group is emptied. Checking IsSelected alone would miss a picture left over.
    EXPECT_EQ(NormalImage(group, "chk_selected"), "common/checkbox_unselected.png");
    for (const auto& p : {a, b, c}) EXPECT_FALSE(Flag(p, &PadInfo::selected));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(Ticked(row(i)));
    EXPECT_FALSE(g->selected);
    // Three phones changed, but the host is asked once for the whole group and not once per phone.
    EXPECT_EQ(host->calls, (std::vector<std::string>{"filter false"}));
    {
      auto lock = UserManager::getInstance().lock();
      EXPECT_EQ(UserManager::getInstance().getViewState().selectedGroupId, 7);
    }
  });
}

TEST_F(ListRowsTest, GroupCountsSkipRowsWithoutAPhoneAndEmptyGroupsShowTheServiceCount) {
  driver.Run([&] {
    auto* host = new RowHost();
    // The group has no phone rows at all while its record says 7. The label must come from the
    // record's count, not from counting rows.
    auto empty = AddGroup(8, "空组", 7);
    GroupListItem* emptyRow = AddGroupRow(host, empty, {});
    EXPECT_EQ(driver.Text(Named(emptyRow, "label_name")), "空组(7)");
    // With no phones, "all are ticked" would hold for nothing; an empty group must show as
    // unticked all the same.
    EXPECT_FALSE(Ticked(emptyRow));
    EXPECT_EQ(NormalImage(emptyRow, "chk_selected"), "common/checkbox_unselected.png");

    // Two rows whose phones are gone (one left the map, one names no
    // number) do not keep the group box from being full.
    auto g = AddGroup(7, "办公", 3);
    auto a = AddGroupPad(3101, 7), b = AddGroupPad(3102, 7);
    GroupListItem* group = AddGroupRow(host, g, {a, b});
    auto* odd = PadListItem::make(AddGroupPad(3103, 7));
    group->AddChildNode(odd);
    // The row's phone is looked up through its data id, so text that is not a number makes a row
    // that stands for no phone. The row itself stays in the group.
    odd->SetDataID(L"31x03");
    {
      auto lock = UserManager::getInstance().lock();
      // The row for 3102 stays in the tree while its map entry goes, which is how a row can
      // outlive its phone between two reloads.
      UserManager::getInstance().getPadInfoMap().erase(3102);
      a->selected = true;
    }
    // Of three rows just 3101 can still be found, and it is ticked, so the count is one of one and
    // the box is full. Counting rows instead would give one of three and the partial picture.
    group->updateCheckState();
    EXPECT_TRUE(Ticked(group));
    // The label follows the record.
    {
      auto lock = UserManager::getInstance().lock();
      g->groupName = "改名";
      g->groupPadCount = 9;
    }
    // The same call also renews the label: it shows 9 from the record, though the group has three
    // rows.
    group->updateCheckState();
    EXPECT_EQ(driver.Text(Named(group, "label_name")), "改名(9)");
  });
}

TEST_F(ListRowsTest, RightClickRefusalsComeInTheRowsOrderThenTheMenuOrTheFailure) {
  // Each case takes away the reason that won the one before, which proves the order of the checks.
  // The first has all three reasons and reports the running sync; without sync the status 105 is
  // reported, ahead of the open window; with status 101 the open window is what remains.
  struct Case {
    bool sync;
    int cvmStatus;
    bool windowOpen;
    const char* toast;
  } cases[] = {
      {true, 105, true, "正在同步操作中，请先关闭同步操作"},
      {false, 105, true, "云机处于非正常状态，请等待"},
      {false, 101, true, "云机窗口已经打开请勿操作"},
  };
  driver.Run([&] {
    auto* host = new RowHost();
    auto pad = AddGroupPad(3101, 7);
    GroupListItem* group = AddGroupRow(host, AddGroup(7, "办公", 1), {pad});
    auto* treeRow = dynamic_cast<PadListItem*>(group->GetChildNode(0));
    PadListItemNew* listRow = AddListRow(host, pad);
    for (const Case& c : cases) {
      for (ui::Box* row : std::vector<ui::Box*>{treeRow, listRow}) {
        SCOPED_TRACE(c.toast);
        SetSync(c.sync);
        pad->cvmStatus = c.cvmStatus;
        pad->windowOpen = c.windowOpen;
        driver.RightClick(Named(row, "label_name"));
        EXPECT_EQ(Toasts(), (std::vector<std::string>{c.toast}));
        // Clears the message before the next row is tried; otherwise the exact comparison would
        // find two of them.
        ExpireToasts();
      }
    }
    // A request sent from a worker could still be on its way, so the count of zero means something
    // only after the workers have settled.
    SettleWorkers();
    EXPECT_EQ(service.RequestCount(MenuBase::kOperateInfoPath), 0u);

    // Allowed: the request, then the card menu.
    SetSync(false);
    pad->cvmStatus = 100;
    pad->windowOpen = false;
    for (ui::Box* row : std::vector<ui::Box*>{treeRow, listRow}) {
      // The service counts requests over the whole test, so the wait is for one more than before
      // this click.
      const size_t before = service.RequestCount(MenuBase::kOperateInfoPath);
      driver.RightClick(Named(row, "label_area"));
      ASSERT_TRUE(service.WaitForRequests(before + 1, 10s, MenuBase::kOperateInfoPath));
      // The menu opens only once the reply has come back to the window's thread, so the test must
      // keep pumping messages here and cannot just look once.
      ASSERT_TRUE(PumpUntil([&] { return CardMenu() != nullptr; }));
      EXPECT_EQ(Queries(MenuBase::kOperateInfoPath).back(), "equipmentId=3101");
      // The menu is closed before the next turn; a menu left open would satisfy the next row's
      // wait even if that row opened none.
      CardMenu()->DestroyWindow();
    }
    // A failed request: its message, and no menu.
    service.SetReply(MenuBase::kOperateInfoPath, FakeService::Reply(500, "查询失败"));
    driver.RightClick(Named(listRow, "label_area"));
    ASSERT_TRUE(PumpUntil([&] { return !MessageBoxes().empty(); }));
    EXPECT_EQ(MessageBoxes()[0].title, "系统提示");
    EXPECT_EQ(MessageBoxes()[0].content, "查询失败");
    // The message box alone does not prove that no menu follows, so the check waits for the
    // remaining work first.
    SettleWorkers();
    EXPECT_EQ(CardMenu(), nullptr);
  });
}

TEST_F(ListRowsTest, AReplyForARemovedRowOpensNothing) {
  driver.Run([&] {
    auto* host = new RowHost();
    PadListItemNew* row = AddListRow(host, AddPad(3101));
    // The delay of 300 ms leaves time to remove the row between the arrival of the request and its
    // reply.
    service.SetReply(MenuBase::kOperateInfoPath, FakeService::Ok().Delay(300));
    driver.RightClick(Named(row, "label_area"));
    // Waiting for the request first makes sure it is really under way when the row goes; without
    // it the row might vanish before anything was sent.
    ASSERT_TRUE(service.WaitForRequests(1, 10s, MenuBase::kOperateInfoPath));
    host->list->Remove(row);
    driver.RunPending();
    // The late reply has to be dealt with before the two checks below; checked earlier, they would
    // pass simply because nothing had come back yet.
    SettleWorkers();
    EXPECT_EQ(CardMenu(), nullptr);
    EXPECT_TRUE(MessageBoxes().empty());
  });
}

// ---------------------------------------------------------------- group rows

TEST_F(ListRowsTest, GroupMenuOperationsAndRenameGoToTheHost) {
  driver.Run([&] {
    auto* host = new RowHost();
    GroupListItem* def = AddGroupRow(host, AddGroup(1, "默认分组", 0, true), {});
    GroupListItem* group = AddGroupRow(host, AddGroup(7, "办公", 0), {});
    // The default group has no menu, so a right click on it must open no window.
    driver.RightClick(def->chkShow);
    EXPECT_TRUE(ui::TestDriver::FindWindows(L"MenuWnd").empty());

    driver.RightClick(group->chkShow);
    ASSERT_EQ(ui::TestDriver::FindWindows(L"MenuWnd").size(), 1u);
    ASSERT_TRUE(driver.ChooseMenuItem("menu_pay"));
    // The entry acts at once, with operation 0 and an empty name; the rename below asks for a name
    // first and sends operation 2.
    EXPECT_EQ(host->calls, (std::vector<std::string>{"group '' 7 0"}));

    host->calls.clear();
    driver.RightClick(group->chkShow);
    ASSERT_TRUE(driver.ChooseMenuItem("menu_group"));
    auto forms = ui::TestDriver::FindWindows(L"RenameForm");
    ASSERT_EQ(forms.size(), 1u);
    // The rename form is modal by disabling its owner and not by a message loop of its own, so the
    // test goes on while the form is open and can type into it.
    EXPECT_TRUE(forms[0]->IsFakeModal());
    EXPECT_FALSE(host->IsWindowEnabled());
    EXPECT_EQ(driver.Text(driver.Find(forms[0], "label_title")), "重命名");
    ui::Control* edit = driver.Find(forms[0], "edit_rename");
    EXPECT_EQ(driver.Text(edit), "办公");
    // The field opens with the present name, so it is emptied first to make the name sent exactly
    // the typed one.
    edit->SetText(L"");
    driver.Type(edit, std::wstring(L"测试组"));
    driver.Click(driver.Find(forms[0], "btn_ok"));
    EXPECT_EQ(host->calls, (std::vector<std::string>{"group '测试组' 7 2"}));
    // The row waits for the list reload to show the name.
    EXPECT_EQ(driver.Text(Named(group, "label_name")), "办公(0)");
  });
}

TEST_F(ListRowsTest, PressAndReleaseClickOrDropByDistance) {
  // The distance is judged on each axis by itself: 4 on both is still a click, though the straight
  // line is about 5.7, while 5 on one axis in either direction is a drop.
  struct Case {
    int dx, dy;
    bool drop;
  } cases[] = {{0, 0, false}, {4, 4, false}, {-4, -4, false}, {5, 0, true},
               {0, 5, true},  {-5, 0, true}, {0, -5, true},   {40, 30, true}};
  driver.Run([&] {
    auto* host = new RowHost();
    auto g = AddGroup(7, "办公", 2);
    auto a = AddGroupPad(3101, 7), b = AddGroupPad(3102, 7);
    GroupListItem* group = AddGroupRow(host, g, {a, b});
    const ui::UiPoint at{group->chkShow->GetPos().left + 200, ui::TestDriver::CenterOf(group->chkShow).y};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy));
      host->calls.clear();
      // The show box keeps its state from one case to the next, so each case compares with the
      // state at its own start and not with a fixed value.
      const bool before = group->chkShow->IsSelected();
      driver.MouseDown(host, at);
      // A press sets the row's flag, the host's drag fields and the mouse capture together. The
      // release must undo all of them, whether it ends as a click or as a drop.
      EXPECT_TRUE(group->pressed);
      EXPECT_TRUE(host->groupDragging);
      EXPECT_EQ(host->dragGroupId, 7);
      EXPECT_TRUE(host->IsCaptured());
      const ui::UiPoint to{at.x + c.dx, at.y + c.dy};
      driver.MouseUp(host, to);
      EXPECT_FALSE(group->pressed);
      EXPECT_FALSE(host->groupDragging);
      EXPECT_EQ(host->dragGroupId, -1);
      EXPECT_FALSE(host->IsCaptured());
      if (c.drop) {
        // The drag is ended before the drop is reported, so the host handles the drop with its
        // drag state already cleared. The point is that of the release.
        EXPECT_EQ(host->calls, (std::vector<std::string>{"endDrag", "drop 7 at " + std::to_string(to.x) + "," +
                                                                         std::to_string(to.y)}));
        EXPECT_EQ(group->chkShow->IsSelected(), before);
      } else {
        EXPECT_EQ(host->calls, (std::vector<std::string>{"endDrag", "filter false"}));
        EXPECT_EQ(group->chkShow->IsSelected(), !before);
        // A click on the group's show box is passed on to every phone in it, in the records as
        // well as in the phone rows' own boxes.
        EXPECT_EQ(Flag(a, &PadInfo::shown), !before);
        EXPECT_EQ(Flag(b, &PadInfo::shown), !before);
        EXPECT_EQ(Ticked(dynamic_cast<ui::Box*>(group->GetChildNode(1)), "chkbox_show"), !before);
      }
    }
  });
}

TEST_F(ListRowsTest, TheDefaultGroupAndTheFoldArrowStartNoDrag) {
  driver.Run([&] {
    auto* host = new RowHost();
    auto d = AddGroup(1, "默认分组", 1, true);
    auto pad = AddGroupPad(3101, 1);
    GroupListItem* def = AddGroupRow(host, d, {pad});
    GroupListItem* group = AddGroupRow(host, AddGroup(7, "办公", 0), {});

    // The default group: a release toggles show, however far it went.
    const ui::UiPoint at{def->chkShow->GetPos().left + 200, ui::TestDriver::CenterOf(def->chkShow).y};
    driver.MouseDown(host, at);
    EXPECT_FALSE(def->pressed);
    EXPECT_FALSE(host->groupDragging);
    // 30 pixels would be a drop for an ordinary group. With no drag started by the press, the
    // distance is not looked at and the release counts as a click.
    driver.MouseUp(host, ui::UiPoint{at.x + 30, at.y});
    EXPECT_TRUE(def->chkShow->IsSelected());
    EXPECT_TRUE(Flag(pad, &PadInfo::shown));
    EXPECT_EQ(host->calls, (std::vector<std::string>{"filter false"}));

    // A press on the fold arrow (as the show box would get it) starts no
    // drag, and the release then changes nothing.
    host->calls.clear();
    // The handlers are called directly with nothing but a point, as a real click there would go to
    // the arrow and not to the show box. Both return false and leave the row as it was.
    ui::EventArgs press;
    press.ptMouse = ui::TestDriver::CenterOf(group->chkFold);
    EXPECT_FALSE(group->onButtonDown(&press));
    EXPECT_FALSE(group->pressed);
    EXPECT_FALSE(host->groupDragging);
    EXPECT_FALSE(group->onButtonUp(&press));
    EXPECT_FALSE(group->chkShow->IsSelected());
    EXPECT_TRUE(host->calls.empty());
    // Clicked for real, the arrow folds its group.
    driver.Click(def->chkFold);
    EXPECT_FALSE(d->expanded);
    EXPECT_FALSE(def->GetChildNode(0)->IsVisible());
    // Folding concerns the host's expand-all button and no phone's visibility setting, so there is
    // no filter request.
    EXPECT_EQ(host->calls, (std::vector<std::string>{"expandAll"}));
    EXPECT_FALSE(host->groupDragging);
  });
}

TEST_F(ListRowsTest, ThePressTimerShowsTheDragCursorAndEndsWithReleaseOrRow) {
  CursorHost cursors;
  driver.Run([&] {
    // Put in place before the window is created, so that the window's cursor requests reach the
    // recorder.
    ui::SetWindowHost(&cursors);
    auto* host = new RowHost();
    GroupListItem* group = AddGroupRow(host, AddGroup(7, "办公", 0), {});
    const ui::UiPoint at = ui::TestDriver::CenterOf(group->chkShow);

    driver.MouseDown(host, at);
    // One millisecond short of the 200 ms limit, then exactly on it, which pins the timer's time
    // from both sides.
    driver.AdvanceTime(199);
    EXPECT_TRUE(cursors.cursors.empty());
    driver.AdvanceTime(1);
    ASSERT_EQ(cursors.cursors.size(), 1u);
    EXPECT_EQ(cursors.cursors[0].first, host);
    EXPECT_EQ(cursors.cursors[0].second, IDC_SIZEALL);
    driver.AdvanceTime(1000);  // once
    EXPECT_EQ(cursors.cursors.size(), 1u);
    driver.MouseUp(host, at);

    // Released before the time: no cursor.
    cursors.cursors.clear();
    driver.MouseDown(host, at);
    driver.AdvanceTime(100);
    driver.MouseUp(host, at);
    // Goes well past the 200 ms mark of the press that ended after 100 ms; the release must have
    // stopped its timer.
    driver.AdvanceTime(1000);
    EXPECT_TRUE(cursors.cursors.empty());

    // The row removed while pressed: nothing is left to run.
    driver.MouseDown(host, at);
    // The press is still held and its timer is running. The timer must end with the row, or it
    // would fire for a row that is no longer in the tree.
    host->tree->GetRootNode()->RemoveChildNode(group);
    driver.RunPending();
    driver.AdvanceTime(1000);
    EXPECT_TRUE(cursors.cursors.empty());
    // The recorder is a local of this test, so the driver's own host has to be back in place
    // before the recorder goes out of scope.
    ui::SetWindowHost(&driver.Host());
  });
}

TEST_F(ListRowsTest, SetGrayAndSetExpanded) {
  driver.Run([&] {
    auto* host = new RowHost();
    auto g = AddGroup(7, "办公", 1);
    GroupListItem* group = AddGroupRow(host, g, {AddGroupPad(3101, 7)});
    group->setGray(true);
    EXPECT_EQ(wideToUtf8(group->chkShow->GetBkColor()), "gray");
    group->setGray(false);
    // Ungraying leaves an empty colour, so the show box has no background colour of its own again.
    EXPECT_EQ(wideToUtf8(group->chkShow->GetBkColor()), "");
    group->setExpanded(false);
    EXPECT_FALSE(g->expanded);
    EXPECT_FALSE(group->chkFold->IsSelected());
    EXPECT_FALSE(group->IsExpand());
    EXPECT_FALSE(group->GetChildNode(0)->IsVisible());
    // Setting the state from code updates the record, the arrow and the tree node but does not
    // tell the host, unlike a click on the arrow, which asks for the expand-all button to be
    // updated.
    EXPECT_TRUE(host->calls.empty());  // no events fired
    group->setExpanded(true);
    EXPECT_TRUE(group->GetChildNode(0)->IsVisible());
  });
}

}  // namespace
}  // namespace phone_list_test
