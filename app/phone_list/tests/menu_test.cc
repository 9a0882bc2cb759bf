// The card menu on the headless kit: which entries the operate-info reply
// and the phone show, the short ids, the group submenu, and every
// operation's confirmation, request body, reload and refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/text_util.h"
#include "app/files/scheduled_reboot_form.h"
#include "app/phone_list/tests/phone_list_fixture.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/widgets.h"

namespace phone_list_test {
namespace {

// Builds the data part of an operate-info reply. The same pair of flags goes to three operations,
// so a test switches region, device and configuration changes together.
Json::Value Operations(bool canShow, bool canClick) {
  Json::Value data(Json::objectValue);
  for (const char* op : {"zoneChangeOpType", "changeConfig", "upOrDownConfig"}) {
    Json::Value e(Json::objectValue);
    e["opType"] = op;
    e["canShow"] = canShow;
    e["canClick"] = canClick;
    data["operateInfos"].append(e);
  }
  return data;
}

// The phone authorised for a day to a user (10001 is the signed-in one).
std::function<void(PadInfo&)> AuthorisedTo(const char* userId, int authorizeType) {
  // The returned function runs later, when a case is applied to its phone. It captures the pointer
  // and not the text, so userId has to outlive it; the string literals passed in this file do.
  return [userId, authorizeType](PadInfo& p) {
    p.authorizedUserId = userId;
    p.authorizeType = authorizeType;
    // The expiry lies a day after the fixture's kNow, so the authorisation counts as current and
    // not lapsed.
    p.authorizedExpirationTimeTamp = kNow + kDay;
  };
}

class MenuTest : public PhoneListTest {
 protected:
  // The base fixture is set up first because SetConfig builds on it. Of the two numbers, 6 is the
  // short id length for type 1 and 8 the one for type 5, as the cases of ShortIdsAndCopy show.
  void SetUp() override {
    PhoneListTest::SetUp();
    SetConfig(6, 8, {{100, "运行中"}});
  }
  // Call this before opening the menu whose entries it should affect: the menu asks for the
  // operate info when it is opened, so a menu already on screen keeps what it was told.
  void ReplyOperations(bool canShow, bool canClick) {
    service.SetReply(MenuBase::kOperateInfoPath, FakeService::Ok(Operations(canShow, canClick)));
  }
  std::string Label(ui::Window* menu, const char* name) { return driver.Text(driver.Find(menu, name)); }
  // Opens the card's menu and picks an entry.
  void Choose(PadCardItem* card, const char* entry) {
    // A failed ASSERT leaves just this helper, not the calling test, and needs the helper to
    // return void. The caller goes on and its own later checks fail as well.
    ASSERT_NE(OpenMenu(card), nullptr);
    ASSERT_TRUE(driver.ChooseMenuItem(entry));
  }
  // The box's two buttons as the user sees them.
  std::pair<std::string, std::string> Buttons() {
    auto boxes = ui::TestDriver::FindWindows(L"MsgBox");
    // With no box, or with several, the result is a pair of empty strings. The caller's comparison
    // then fails with a readable message instead of indexing an empty vector.
    if (boxes.size() != 1) return {};
    return {driver.Text(driver.Find(boxes[0], "btn_yes")), driver.Text(driver.Find(boxes[0], "btn_no"))};
  }
};

TEST_F(MenuTest, EntriesFollowThePhoneAndTheOperateInfoReply) {
  struct Case {
    const char* what;
    std::string type;
    std::function<void(PadInfo&)> change;
    bool operations;  // the reply allows region, device and configuration changes
    // Compared as a whole vector, so the order of the entries counts as well as which ones are
    // present.
    std::vector<std::string> shown;
  } cases[] = {
      {"own, powered on",
       "5",
       [](PadInfo&) {},
       true,
       {"menu_copy", "menu_move", "menu_reboot2", "menu_scheduled_reboot", "menu_change_machine", "menu_renew",
        "menu_rename", "menu_reset", "menu_change_device", "menu_change_config"}},
      {"powered off: no reboot, schedule, replacement or reset",
       "5",
       [](PadInfo& p) { p.status = 0; },
       true,
       {"menu_copy", "menu_move", "menu_renew", "menu_rename", "menu_change_device", "menu_change_config"}},
      {"reply lists nothing",
       "1",
       [](PadInfo&) {},
       false,
       {"menu_copy", "menu_move", "menu_reboot2", "menu_scheduled_reboot", "menu_change_machine", "menu_renew",
        "menu_rename", "menu_reset"}},
      {"authorised for full use: no move or reset",
       "1",
       AuthorisedTo("10001", 1),
       false,
       {"menu_copy", "menu_reboot2", "menu_scheduled_reboot", "menu_change_machine", "menu_cancel_auth",
        "menu_renew", "menu_rename"}},
      {"shared by this user with another",
       "5",
       AuthorisedTo("20002", 1),
       false,
       {"menu_copy", "menu_move", "menu_reboot2", "menu_scheduled_reboot", "menu_change_machine",
        "menu_cancel_auth", "menu_renew", "menu_rename", "menu_reset"}},
      {"view-only",
       "5",
       AuthorisedTo("10001", 2),
       true,
       {"menu_copy", "menu_cancel_auth", "menu_rename"}},
      {"view-only of type 4 keeps the region",
       "4",
       AuthorisedTo("10001", 2),
       true,
       {"menu_copy", "menu_change_region", "menu_cancel_auth", "menu_rename"}},
      {"type 2 without expiry",
       "2",
       [](PadInfo& p) { p.signExpirationTimeTamp = 0; },
       true,
       {"menu_copy", "menu_move", "menu_scheduled_reboot", "menu_change_region", "menu_change_machine",
        "menu_rename", "menu_reset", "menu_change_device", "menu_change_config"}},
  };
  driver.Run([&] {
    auto* host = new CardHost();
    // Each round adds phone 3101 again with a new card, so the cases don't inherit one another's
    // changes to type, status or authorisation.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ReplyOperations(c.operations, c.operations);
      // Types 2 and 4 have no card of their own; the menu is the same.
      auto pad = AddPad(3101);
      PadCardItem* card = host->AddCard(pad);
      pad->supplierType = c.type;
      // The change is made before the menu opens, since the entries are chosen from the phone's
      // state at that moment.
      c.change(*pad);
      ui::Window* menu = OpenMenu(card);
      ASSERT_NE(menu, nullptr);
      EXPECT_EQ(ShownEntries(), c.shown);
      // Types 2 and 4 are the ones with a region entry. Whether it reacts to the mouse follows
      // canClick, and its label carries the region's name.
      if (c.type == "4" || c.type == "2") {
        EXPECT_EQ(driver.Find(menu, "menu_change_region")->IsMouseEnabled(), c.operations);
        EXPECT_EQ(Label(menu, "label_region"), "华东一区");
      }
      // The menu goes before its card, and both go before the next round, so the next look-up of
      // shown entries meets one menu.
      menu->DestroyWindow();
      host->row->Remove(card);
    }
    // Every round sends its own operate-info request; the first one stands for them all, as they
    // share the phone id.
    EXPECT_EQ(Queries(MenuBase::kOperateInfoPath).front(), "equipmentId=3101");
  });
}

TEST_F(MenuTest, ShortIdsAndCopy) {
  struct Case {
    const char* type;
    // Length of the tail kept for type 5. From the ten characters of "AC32011234", 8 leaves
    // "32011234", while 20 is longer than the code and leaves it whole. Type 1 takes its 6 from
    // the first config number, giving "021999", and type 2 has no short id at all.
    int halvex;
    const char* padCode;
    const char* shortId;
  } cases[] = {
      {"5", 8, "AC32011234", "32011234"},
      {"5", 20, "AC32011234", "AC32011234"},
      {"1", 8, "BD10021999", "021999"},  // baidu: 6
      {"2", 8, "VC20011234", ""},
  };
  driver.Run([&] {
    auto* host = new CardHost();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.type) + "/" + std::to_string(c.halvex));
      // Replaces the config from SetUp, so each case runs with its own length.
      SetConfig(6, c.halvex, {{100, "运行中"}});
      // The card is created as type 1 or 5, and the real type is put on the phone afterwards. That
      // is how the type 2 case gets a card.
      auto pad = AddPad(3101, std::string(c.type) == "1" ? "1" : "5", c.padCode);
      PadCardItem* card = host->AddCard(pad);
      pad->supplierType = c.type;
      ui::Window* menu = OpenMenu(card);
      ASSERT_NE(menu, nullptr);
      EXPECT_EQ(Label(menu, "label_id"), c.shortId);
      // The marker text makes the type 2 case meaningful: its short id is empty, and without the
      // marker a copy of "" would look the same as no copy at all.
      driver.Host().clipboard = L"before";
      ASSERT_TRUE(driver.ChooseMenuItem("menu_copy"));
      EXPECT_EQ(wideToUtf8(driver.Host().clipboard), c.shortId);
      EXPECT_EQ(Toasts(), (std::vector<std::string>{"云机ID已复制到剪切板"}));
      // Without this the next round would find this round's toast next to its own and the
      // comparison would fail.
      ExpireToasts();
      EXPECT_EQ(CardMenu(), nullptr);  // a choice closes the menu
      host->row->Remove(card);
    }
    // Four cases give four reports. Comparing the whole list also shows that opening the menu
    // reports nothing by itself, and that copying an empty id is still reported.
    EXPECT_EQ(Reports(), std::vector<std::string>(4, "PC_CLICK_CLOUD_MACHINE_CONTEXT_MENU_COPY_ID"));
  });
}

TEST_F(MenuTest, GroupSubmenuOpensOnceAndMovesThePhone) {
  driver.Run([&] {
    // Group -3 stands between the other two on purpose. The submenu leaves it out, so positions in
    // the submenu differ from positions in this list: index 1 there is group 2, not -3.
    SetGroups({{1, "默认分组"}, {-3, "授权设备"}, {2, "工作"}});
    auto* host = new CardHost();
    auto pad = AddPad(3101);
    // Both flags start as true so that their clearing by the move can be observed later.
    pad->selected = true;
    pad->shown = true;
    PadCardItem* card = host->AddCard(pad);
    ui::Window* menu = OpenMenu(card);
    ASSERT_NE(menu, nullptr);
    ui::Control* move = driver.Find(menu, "menu_move");
    move->SendEvent(ui::kEventMouseEnter);
    // The second enter must find the submenu already open. The count of two below is the card menu
    // plus one submenu, both of class MenuWnd.
    move->SendEvent(ui::kEventMouseEnter);
    std::vector<ui::Window*> menus = ui::TestDriver::FindWindows(L"MenuWnd");
    EXPECT_EQ(menus.size(), 2u);
    ui::Window* sub = GroupMenu();
    ASSERT_NE(sub, nullptr);
    // Beside the entry: its right edge + 2, its top.
    const ui::UiRect menuRc = menu->GetWindowRect();
    EXPECT_EQ(sub->GetWindowRect().left, menuRc.left + move->GetPos().right + 2);
    EXPECT_EQ(sub->GetWindowRect().top, menuRc.top + move->GetPos().top);
    auto* list = dynamic_cast<ui::Box*>(driver.Find(sub, "listbox_group"));
    ASSERT_NE(list, nullptr);
    std::vector<std::string> names;
    for (ui::Control* item : list->GetItems())
      names.push_back(driver.Text(dynamic_cast<ui::Box*>(item)->FindSubControl(std::wstring(L"label_group"))));
    EXPECT_EQ(names, (std::vector<std::string>{"默认分组", "工作"}));

    // Leaving the entry towards the submenu keeps it; elsewhere it closes.
    const ui::UiRect subRc = sub->GetWindowRect();
    // The leave handler decides by where the cursor is, not by the event itself, so the cursor is
    // placed before each leave: 5 units inside the submenu first, then 50 beyond its corner.
    driver.Host().cursor = ui::UiPoint{subRc.left + 5, subRc.top + 5};
    move->SendEvent(ui::kEventMouseLeave);
    ASSERT_NE(GroupMenu(), nullptr);
    driver.Host().cursor = ui::UiPoint{subRc.right + 50, subRc.bottom + 50};
    move->SendEvent(ui::kEventMouseLeave);
    EXPECT_EQ(GroupMenu(), nullptr);

    // A choice in it moves the phone: the flags are cleared before the
    // reload is asked for.
    move->SendEvent(ui::kEventMouseEnter);
    // The earlier submenu was closed, so both the window and its list box are looked up again; the
    // old pointers must not be used.
    sub = GroupMenu();
    ASSERT_NE(sub, nullptr);
    list = dynamic_cast<ui::Box*>(driver.Find(sub, "listbox_group"));
    std::vector<std::string> flagsAtReload;
    // The listener runs at the moment the reload is asked for and takes the user data lock to read
    // the phone. Each bool prints as 0 or 1, so "00" means both flags were cleared first; clearing
    // them after the event would record "11".
    const int id = EventBus<>::getInstance().addEvent(EVENT_REQ_PADINFOLIST, [&] {
      auto lock = UserManager::getInstance().lock();
      flagsAtReload.push_back(std::to_string(pad->selected) + std::to_string(pad->shown));
    });
    // The point and both window handles are taken before the press. The press destroys the
    // windows, after which sub, menu and the list items can no longer be asked for anything.
    const ui::UiPoint p = ui::TestDriver::CenterOf(list->GetItemAt(1));
    const HWND subHwnd = sub->GetHWND();
    const HWND menuHwnd = menu->GetHWND();
    driver.MouseDown(sub, p);
    // The press chose: both menus are gone before the button comes up.
    EXPECT_FALSE(ui::IsWindow(subHwnd));
    EXPECT_FALSE(ui::IsWindow(menuHwnd));
    // The release is sent just in case the submenu survived the press; otherwise sub would point
    // to a destroyed window.
    if (ui::IsWindow(subHwnd)) driver.MouseUp(sub, p);
    ASSERT_TRUE(service.WaitForRequests(1, 10s, MenuBase::kMoveGroupPath));
    // The request's arrival doesn't mean its reply has been handled. The reload event follows the
    // reply, so the workers are allowed to finish before the listener is removed.
    SettleWorkers();
    // The listener refers to locals of this test body, so it has to be removed before they go out
    // of scope.
    EventBus<>::getInstance().removeEvent(EVENT_REQ_PADINFOLIST, id);
    // The body is compared as exact text: JsonCpp writes object keys in alphabetical order, and
    // the line break at the end is part of what is sent. Group id 2 confirms that the second
    // visible item was taken, with the hidden group skipped.
    EXPECT_EQ(Bodies(MenuBase::kMoveGroupPath),
              (std::vector<std::string>{"{\"equipmentList\":[3101],\"newGroupId\":2,\"operateType\":3}\n"}));
    EXPECT_EQ(flagsAtReload, (std::vector<std::string>{"00"}));
    EXPECT_EQ(Events(), (std::vector<std::string>{EVENT_REQ_PADINFOLIST}));
    EXPECT_EQ(Reports(), (std::vector<std::string>{"PC_CLICK_CLOUD_MACHINE_CONTEXT_MENU_MOVE_GROUP"}));

    // Closing the card menu takes the submenu with it.
    menu = OpenMenu(card);
    ASSERT_NE(menu, nullptr);
    driver.Find(menu, "menu_move")->SendEvent(ui::kEventMouseEnter);
    ASSERT_NE(GroupMenu(), nullptr);
    menu->Close();
    driver.RunPending();
    EXPECT_EQ(GroupMenu(), nullptr);
  });
}

TEST_F(MenuTest, ConfirmedOperationsSendTheirBodiesAndReload) {
  struct Case {
    const char* what;
    std::string type;
    const char* entry;
    const char* question;
    std::pair<std::string, std::string> buttons;
    // The path depends on the phone's type as well as on the entry: type 4 resets through
    // kLocalResetPath with the same body that type 5 sends to kResetPath.
    const char* path;
    std::string body;
  } cases[] = {
      {"reboot", "5", "menu_reboot2", "确定重启设备？", {"确定", "取消"}, MenuBase::kRebootPath,
       "{\"bindIP\":\"0\",\"padCodes\":[\"AC3101\"]}\n"},
      {"reset", "5", "menu_reset", "是否确定恢复出厂设置", {"确认", "取消"}, MenuBase::kResetPath,
       "{\"padCodes\":[\"AC3101\"]}\n"},
      {"reset of type 4", "4", "menu_reset", "是否确定恢复出厂设置", {"确认", "取消"}, MenuBase::kLocalResetPath,
       "{\"padCodes\":[\"AC3101\"]}\n"},
      {"cancel authorisation", "5", "menu_cancel_auth", "确定取消授权？", {"确认", "取消"},
       MenuBase::kStopAuthorizePath, "{\"equipmentIds\":[3101]}\n"},
  };
  driver.Run([&] {
    service.SetAuthorizations(FakeService::kDemoUserId, {{3101, "AC3101", "云手机3101", "13812345678", 100, 1540}});
    auto* host = new CardHost();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Events and requests are cleared per round, so the exact counts and lists below cover this
      // case alone.
      ClearEvents();
      service.ClearRequests();
      auto pad = AddPad(3101);
      // Shared with another user, the phone shows both reset and cancel authorisation. Were it
      // authorised to the signed-in user 10001, the reset entry would be missing and two of the
      // cases could not be chosen.
      pad->authorizedUserId = "20002";
      pad->authorizedExpirationTimeTamp = kNow + kDay;
      PadCardItem* card = host->AddCard(pad);
      pad->supplierType = c.type;
      // "取消" sends nothing.
      Choose(card, c.entry);
      EXPECT_EQ(BoxContents(), (std::vector<std::string>{c.question}));
      EXPECT_EQ(Buttons(), c.buttons);
      AnswerMessageBox("btn_no");
      // A request wrongly sent would come from a worker, so the count of zero means something only
      // after the workers have finished.
      SettleWorkers();
      EXPECT_EQ(service.RequestCount(c.path), 0u);
      // The first button sends it; its success reloads the list.
      Choose(card, c.entry);
      AnswerMessageBox("btn_yes");
      ASSERT_TRUE(service.WaitForRequests(1, 10s, c.path));
      SettleWorkers();
      EXPECT_EQ(Bodies(c.path), (std::vector<std::string>{c.body}));
      EXPECT_EQ(Events(), (std::vector<std::string>{EVENT_REQ_PADINFOLIST}));
      // Success is silent: the list reloads and no further box appears.
      EXPECT_TRUE(MessageBoxes().empty());
      host->row->Remove(card);
    }
  });
}

TEST_F(MenuTest, FailedRequestShowsTheServiceMessageAndDoesNotReload) {
  driver.Run([&] {
    auto* host = new CardHost();
    PadCardItem* card = host->AddCard(AddPad(3101));
    service.SetReply(MenuBase::kRebootPath, FakeService::Reply(500, "设备正在重启中"));
    Choose(card, "menu_reboot2");
    AnswerMessageBox("btn_yes");
    ASSERT_TRUE(service.WaitForRequests(1, 10s, MenuBase::kRebootPath));
    // The refusal arrives with the reply, after the request was seen by the service, so messages
    // are pumped until the box is there.
    ASSERT_TRUE(PumpUntil([&] { return !MessageBoxes().empty(); }));
    ASSERT_EQ(MessageBoxes().size(), 1u);
    EXPECT_EQ(MessageBoxes()[0].title, "系统提示");
    EXPECT_EQ(MessageBoxes()[0].content, "设备正在重启中");
    EXPECT_EQ(Buttons().second, "");  // information only
    // Gives a mistaken reload the time to show up before its absence is checked.
    SettleWorkers();
    EXPECT_TRUE(Events().empty());
  });
}

TEST_F(MenuTest, RenameAndReplacementGoThroughTheirForms) {
  driver.Run([&] {
    auto* host = new CardHost();
    auto pad = AddPad(3101);
    PadCardItem* card = host->AddCard(pad);
    Choose(card, "menu_rename");
    auto forms = ui::TestDriver::FindWindows(L"RenameForm");
    ASSERT_EQ(forms.size(), 1u);
    // The form is modal by disabling its owner window, so the host is checked as disabled here and
    // as enabled again once the rename is done.
    EXPECT_TRUE(forms[0]->IsFakeModal());
    EXPECT_FALSE(host->IsWindowEnabled());
    EXPECT_EQ(driver.Text(driver.Find(forms[0], "label_title")), "重命名");
    ui::Control* edit = driver.Find(forms[0], "edit_rename");
    EXPECT_EQ(driver.Text(edit), "云手机3101");
    // The field opens with the present name in it. It is emptied so that the typed text replaces
    // the name instead of joining it.
    edit->SetText(L"");
    // The quotation marks test the escaping: they must arrive in the JSON body as \" and not end
    // the string early.
    driver.Type(edit, std::wstring(L"办公\"手机\""));
    driver.Click(driver.Find(forms[0], "btn_ok"));
    ASSERT_TRUE(service.WaitForRequests(1, 10s, MenuBase::kRenamePath));
    SettleWorkers();
    EXPECT_EQ(Bodies(MenuBase::kRenamePath),
              (std::vector<std::string>{"{\"equipmentId\":3101,\"padName\":\"办公\\\"手机\\\"\"}\n"}));
    EXPECT_EQ(Events(), (std::vector<std::string>{EVENT_REQ_PADINFOLIST}));
    EXPECT_EQ(Reports(), (std::vector<std::string>{"PC_CLICK_CLOUD_MACHINE_CONTEXT_MENU_RENAME"}));
    EXPECT_TRUE(host->IsWindowEnabled());

    struct Case {
      const char* what;
      std::string type;
      // Being on the list is not sufficient for the data choice: the type 4 case is whitelisted
      // too, yet gets the text without recovery and no choice.
      bool whitelisted;
      bool keep;  // the user chooses to keep the data
      const char* text;
      const char* path;
      const char* body;
    } cases[] = {
        {"not recoverable", "5", false, false, "温馨提示：该操作不支持数据恢复，确定是否要进行换机！",
         MenuBase::kReplacementPath, "{\"equipmentId\":3101,\"holdDataFlag\":false,\"whetherNormalReplace\":true}\n"},
        {"recoverable, data kept", "5", true, true, "温馨提示：当前设备支持自动恢复数据，请选择是否自动恢复数据？",
         MenuBase::kReplacementPath, "{\"equipmentId\":3101,\"holdDataFlag\":true,\"whetherNormalReplace\":true}\n"},
        {"type 4 replaces locally", "4", true, false, "温馨提示：该操作不支持数据恢复，确定是否要进行换机！",
         MenuBase::kLocalReplacementPath,
         "{\"equipmentId\":3101,\"holdDataFlag\":false,\"whetherNormalReplace\":true}\n"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      service.ClearRequests();
      ClearEvents();
      {
        // The block ends the lock before the menu is opened, so this thread doesn't hold the user
        // data while the request is being handled.
        auto lock = UserManager::getInstance().lock();
        UserManager::getInstance().getUserInfo().replacementWhiteUser = c.whitelisted;
      }
      // One phone and card serve all the cases, and the menu reads the type anew each time it
      // opens.
      pad->supplierType = c.type;
      Choose(card, "menu_change_machine");
      auto dialogs = ui::TestDriver::FindWindows(L"ReplacementForm");
      ASSERT_EQ(dialogs.size(), 1u);
      EXPECT_EQ(driver.Text(driver.Find(dialogs[0], "content")), c.text);
      EXPECT_EQ(driver.Find(dialogs[0], "vbox_is")->IsVisible(), c.whitelisted && c.type == "5");
      // holdDataFlag becomes true through this option alone. In the two cases that don't click it,
      // the confirmation sends false.
      if (c.keep) driver.Click(driver.Find(dialogs[0], "option_yes"));
      driver.Click(driver.Find(dialogs[0], "btn_yes"));
      ASSERT_TRUE(service.WaitForRequests(1, 10s, c.path));
      SettleWorkers();
      EXPECT_EQ(Bodies(c.path), (std::vector<std::string>{c.body}));
      EXPECT_EQ(Events(), (std::vector<std::string>{EVENT_REQ_PADINFOLIST}));
    }
    // Refusals: the phone's window open, a banned phone.
    pad->supplierType = "5";
    // Nothing is cleared from here to the end, so the final count of zero covers both refusals.
    service.ClearRequests();
    // An open window of class PadForm for 3101 is enough to make the menu refuse; no real playback
    // is needed.
    driver.Open<StandInWindow>(L"PadForm", L"3101");
    Choose(card, "menu_change_machine");
    EXPECT_EQ(BoxContents(), (std::vector<std::string>{"云机播放窗口已打开，请关闭窗口后换机"}));
    AnswerMessageBox("btn_yes");
    // The window has to go first, or the next refusal could come from it and not from the ban.
    for (ui::Window* w : ui::TestDriver::FindWindows(L"PadForm")) w->DestroyWindow();
    ASSERT_NE(OpenMenu(card), nullptr);
    // The phone is banned while its menu is already open, which shows that the state is checked
    // when the entry is chosen, not just when the menu is built.
    pad->cvmStatus = 112;
    ASSERT_TRUE(driver.ChooseMenuItem("menu_change_machine"));
    EXPECT_EQ(BoxContents(), (std::vector<std::string>{"该设备已经被封禁，无法操作"}));
    EXPECT_TRUE(ui::TestDriver::FindWindows(L"ReplacementForm").empty());
    SettleWorkers();
    EXPECT_EQ(service.RequestCount(MenuBase::kReplacementPath), 0u);
  });
}

TEST_F(MenuTest, RegionChangeRefusalsAndTheRegionOpener) {
  driver.Run([&] {
    auto* host = new CardHost();
    auto pad = AddPad(3101);
    PadCardItem* card = host->AddCard(pad);
    pad->supplierType = "4";
    // Pay-by-time and powered on: stop billing first.
    pad->signExpirationTimeTamp = 0;
    Choose(card, "menu_change_region");
    EXPECT_EQ(Toasts(), (std::vector<std::string>{"计时设备在换区前需要先停止计费(关机)"}));
    // Clears the refusal's toast, so that the empty toast list checked in the next step is a real
    // result.
    ExpireToasts();
    // Powered off but the service forbids the click: nothing at all.
    pad->status = 0;
    // The entry is still shown but may not be clicked. Choose therefore finds it, and the silence
    // that follows comes from canClick being false.
    ReplyOperations(true, false);
    Choose(card, "menu_change_region");
    SettleWorkers();
    EXPECT_TRUE(Toasts().empty());
    EXPECT_TRUE(MessageBoxes().empty());
    EXPECT_EQ(service.RequestCount(MenuBase::kZoneChangePath), 0u);
    // Allowed: the zone data is asked for, then the region window opens.
    ReplyOperations(true, true);
    Choose(card, "menu_change_region");
    ASSERT_TRUE(service.WaitForRequests(1, 10s, MenuBase::kZoneChangePath));
    // The region window opens after the zone reply has been handled, so the arrival of the request
    // alone is too early to look for it.
    ASSERT_TRUE(PumpUntil([&] { return !Openers().empty(); }));
    EXPECT_EQ(Queries(MenuBase::kZoneChangePath), (std::vector<std::string>{"equipmentId=3101"}));
    EXPECT_EQ(Openers(), (std::vector<std::string>{"openChangeRegionForm 3101"}));
    auto forms = ui::TestDriver::FindWindows(L"ChangeRegionForm");
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_TRUE(forms[0]->IsFakeModal());
    EXPECT_FALSE(host->IsWindowEnabled());
    // Removed so that the failing round below starts without a region window on screen.
    forms[0]->DestroyWindow();
    driver.RunPending();
    // Three choices have been made so far, and each was reported, including the one refused with a
    // toast and the one the service forbade.
    EXPECT_EQ(Reports(), std::vector<std::string>(3, "PC_CLICK_CLOUD_MACHINE_CONTEXT_MENU_SORT_BY_REGION"));
    // A failed zone request shows the message and opens nothing.
    service.SetReply(MenuBase::kZoneChangePath, FakeService::Reply(500, "该区域暂不可用"));
    Choose(card, "menu_change_region");
    ASSERT_TRUE(PumpUntil([&] { return !MessageBoxes().empty(); }));
    EXPECT_EQ(BoxContents(), (std::vector<std::string>{"该区域暂不可用"}));
    // The single opener is the one from the successful round above, as the list was not cleared in
    // between.
    EXPECT_EQ(Openers().size(), 1u);
  });
}

TEST_F(MenuTest, EventsForRenewDeviceAndConfigurationChanges) {
  driver.Run([&] {
    auto* host = new CardHost();
    auto pad = AddPad(3101);
    PadCardItem* card = host->AddCard(pad);
    Choose(card, "menu_renew");
    Choose(card, "menu_change_device");
    Choose(card, "menu_change_config");
    // The renew and device events carry two more values after the phone id, the configuration
    // event just the id. Their order shows that each choice posted exactly one event.
    EXPECT_EQ(Events(), (std::vector<std::string>{"EVENT_RENEW_MACHINE 3101,3,51", "EVENT_UPDATE_MACHINE 3101,3,51",
                                                  "EVENT_UPDATE_CONFIG 3101"}));
    // Not clickable: nothing.
    ClearEvents();
    ReplyOperations(true, false);
    Choose(card, "menu_change_device");
    Choose(card, "menu_change_config");
    EXPECT_TRUE(Events().empty());
    EXPECT_TRUE(MessageBoxes().empty());
    // The phone's window open: refused with a box, nothing posted.
    ReplyOperations(true, true);
    driver.Open<StandInWindow>(L"PadForm", L"3101");
    Choose(card, "menu_change_device");
    EXPECT_EQ(BoxContents(), (std::vector<std::string>{"云机播放窗口已打开，请关闭窗口后更换设备"}));
    // The box is answered before the next choice, because BoxContents lists every open box and the
    // next check expects one.
    AnswerMessageBox("btn_yes");
    Choose(card, "menu_change_config");
    EXPECT_EQ(BoxContents(), (std::vector<std::string>{"云机播放窗口已打开，请关闭窗口后更换配置"}));
    AnswerMessageBox("btn_yes");
    EXPECT_TRUE(Events().empty());
  });
}

TEST_F(MenuTest, ScheduledRebootOpensANewFormEachTime) {
  driver.Run([&] {
    auto* host = new CardHost();
    PadCardItem* card = host->AddCard(AddPad(3101));
    Choose(card, "menu_scheduled_reboot");
    // The first form is still open here. Having neither a parent nor modality, it doesn't block
    // the card, and the second choice adds a form instead of bringing the first one forward.
    Choose(card, "menu_scheduled_reboot");
    auto forms = ui::TestDriver::FindWindows(ScheduledRebootForm::kClassName);
    ASSERT_EQ(forms.size(), 2u);
    EXPECT_FALSE(forms[0]->IsFakeModal());
    EXPECT_EQ(forms[0]->GetParentHWND(), nullptr);
  });
}

TEST_F(MenuTest, RepliesAfterTheCardIsGoneAreDropped) {
  driver.Run([&] {
    auto* host = new CardHost();
    PadCardItem* card = host->AddCard(AddPad(3101));
    // The delay keeps the reply outstanding long enough for the card to be removed before it
    // arrives.
    service.SetReply(MenuBase::kOperateInfoPath, FakeService::Ok(Operations(true, true)).Delay(300));
    // The click is sent directly, since OpenMenu expects a menu to appear and here none may.
    driver.RightClick(card->FindSubControl(std::wstring(L"box_screen")));
    host->row->Remove(card);
    driver.RunPending();
    // Confirms that the request really went out. Without it the missing menu could simply mean
    // that nothing had been asked.
    ASSERT_TRUE(service.WaitForRequests(1, 10s, MenuBase::kOperateInfoPath));
    SettleWorkers();
    EXPECT_EQ(CardMenu(), nullptr);
  });
}

TEST(OperateInfo, ParsedIntoANewMapLaterEntriesWinAbsentOnesAreEmpty) {
  Json::Value reply;
  Json::Reader().parse(
      R"({"code":200,"data":{"operateInfos":[
        {"opType":"changeConfig","canShow":true,"canClick":false,"opTip":"t","clickToast":"c"},
        7,
        {"opType":"changeConfig","canShow":true,"canClick":true},
        {"opType":"upOrDownConfig","canShow":"yes","canClick":1}]}})",
      reply);
  OperateInfoMap map = MenuBase::parseOperateInfos(reply);
  // Four elements give two entries: the 7 is skipped and the two changeConfig elements share one
  // key. The size is checked first because map[...] below would itself add an empty entry for a
  // missing key.
  ASSERT_EQ(map.size(), 2u);
  EXPECT_TRUE(map["changeConfig"].canClick);
  // The later element replaces the earlier one as a whole. It has no opTip, so the text is empty
  // and not the "t" of the first element.
  EXPECT_EQ(map["changeConfig"].opTip, "");
  // Flags that are not booleans allow nothing.
  EXPECT_FALSE(map["upOrDownConfig"].canShow);
  EXPECT_FALSE(map["upOrDownConfig"].canClick);
  // Malformed shapes at each level: no object at all, null data, an object where the list belongs,
  // and an array at the top. JsonCpp allows look-up by name on objects and null values, so the
  // types have to be checked before descending; the result is an empty map.
  for (const char* bad : {"null", R"({"data":null})", R"({"data":{"operateInfos":{}}})", "[]"}) {
    Json::Value v;
    Json::Reader().parse(bad, v);
    EXPECT_TRUE(MenuBase::parseOperateInfos(v).empty()) << bad;
  }
}

}  // namespace
}  // namespace phone_list_test
