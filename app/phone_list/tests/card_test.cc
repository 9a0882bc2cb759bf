// The phone card on the headless kit with the program's card skins: pages
// and texts, remaining time, size classes and view-only marks, the clicks
// and their refusals, the tick box and the scheduled-reboot tooltip.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/backend/http_image.h"
#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/phone_list/tests/phone_list_fixture.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/widgets.h"

namespace phone_list_test {
namespace {

constexpr char kNextFirePath[] = "/vantorix/api/timedtask/vcPadTimedTask/nextFire";
constexpr char kPermissionsPath[] = "/vantorix/api/userEquipment/getEquipmentPermissionsStatus";

// Short ways to read a card by control name. Page and Shown take the control as present, so they
// are for names that the card skins contain.
class CardTest : public PhoneListTest {
 protected:
  ui::Control* Named(PadCardItem* card, const char* name) { return card->FindSubControl(std::string(name)); }
  std::string Status(PadCardItem* card) { return driver.Text(Named(card, "label_status")); }
  int Page(PadCardItem* card) { return dynamic_cast<ui::TabBox*>(Named(card, "tabbox"))->GetCurSel(); }
  bool Shown(PadCardItem* card, const char* name) { return Named(card, name)->IsVisible(); }
};

// Each phone differs from a running one in a single point, so the page and text shown can be put
// down to that point. An expiry equal to now already counts as expired, while one millisecond more
// still shows the preview.
TEST_F(CardTest, PagesAndStatusTexts) {
  struct Case {
    const char* what;
    std::function<void(PadInfo&)> change;
    bool config;    // the status texts have arrived
    int page;       // 0 preview, 2 status page
    const char* status;
  } cases[] = {
      {"running", [](PadInfo&) {}, true, 0, ""},
      {"shown in its window", [](PadInfo& p) { p.windowOpen = true; }, true, 2, "正在播放"},
      {"powered off", [](PadInfo& p) { p.status = 0; }, true, 2, "关机"},
      {"billing stopped", [](PadInfo& p) { p.status = 2; }, true, 2, "关机"},
      {"maintenance, 100 listed",
       [](PadInfo& p) { p.waitMaintenance = true; }, true, 2, "待维护"},
      {"configured code", [](PadInfo& p) { p.cvmStatus = 105; }, true, 2, "重启中"},
      {"code not listed", [](PadInfo& p) { p.cvmStatus = 112; }, true, 2, "状态异常"},
      {"before the configuration", [](PadInfo& p) { p.cvmStatus = 105; }, false, 2, "未知状态"},
      {"no expiry", [](PadInfo& p) { p.signExpirationTimeTamp = 0; }, true, 2, "云机已过期"},
      {"expires now", [](PadInfo& p) { p.signExpirationTimeTamp = kNow; }, true, 2, "云机已过期"},
      {"a millisecond left", [](PadInfo& p) { p.signExpirationTimeTamp = kNow + 1; }, true, 0, ""},
  };
  // The body runs inside the driver, and a failed ASSERT ends only this lambda.
  driver.Run([&] {
    auto* host = new CardHost();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      {
        auto lock = UserManager::getInstance().lock();
        // The configuration is emptied for each case, or the one without status texts would still
        // find those of the case before.
        UserManager::getInstance().getServiceConfig() = ServiceConfig{};
      }
      // Code 112 is not in this list, which is what the case of an unlisted code relies on.
      if (c.config) SetConfig(0, 0, {{100, "运行中"}, {101, "运行中"}, {105, "重启中"}});
      auto pad = AddPad(3101);
      c.change(*pad);
      PadCardItem* card = host->AddCard(pad);
      ASSERT_NE(card, nullptr);
      EXPECT_EQ(Page(card), c.page);
      // The two boxes take turns: the picture shows on page 0 and the default box on the other
      // page.
      EXPECT_EQ(Shown(card, "display_box"), c.page == 0);
      EXPECT_EQ(Shown(card, "box_default"), c.page != 0);
      if (c.page == 2) {
        EXPECT_EQ(Status(card), c.status);
      }
      EXPECT_EQ(Named(card, "display_box")->GetUTF8DataID(), "3101");
      // The next case adds a card for the same id, so this one goes first.
      host->row->Remove(card);
    }
    // Code 100 unlisted is no known state, maintenance or not.
    SetConfig(0, 0, {{101, "运行中"}});
    auto pad = AddPad(3102);
    pad->waitMaintenance = true;
    PadCardItem* card = host->AddCard(pad);
    EXPECT_EQ(Status(card), "状态异常");
  });
}

// Above a day the text has days, hours and minutes, so the 59 seconds of the first case are
// dropped. Exactly one day is still written as 24 hours, and below an hour only minutes and
// seconds remain, as in the case with 5 minutes and 6 seconds.
TEST_F(CardTest, RemainingTimeOfOwnAuthorisedAndPayByTimePhones) {
  struct Case {
    const char* what;
    // When both are set, the expiry and the authorisation end differ, so the text shows which of
    // them was counted down.
    int64_t sign, boot, authorised;  // expiry, boot time, authorisation end; 0 none
    bool toUser;                     // authorised to the signed-in user
    const char* text;
  } cases[] = {
      {"own, days", kNow + 2 * kDay + 3 * kHour + 30 * kMinute + 59 * kSecond, 0, 0, false, "剩余2天3小时30分"},
      {"own, hours", kNow + kHour + 2 * kMinute + 3 * kSecond, 0, 0, false, "剩余1小时2分3秒"},
      {"own, a day exactly", kNow + kDay, 0, 0, false, "剩余24小时0分0秒"},
      {"authorised: its own end", kNow + 30 * kDay, 0, kNow + 5 * kMinute + 6 * kSecond, true, "剩余5分6秒"},
      {"authorised to another user", kNow + 3 * kMinute, 0, kNow + 9 * kDay, false, "剩余3分0秒"},
      {"pay-by-time: time since boot", 0, kNow - (kHour + 4 * kSecond), 0, false, "剩余1小时0分4秒"},
      {"pay-by-time, authorised", 0, kNow - kHour, kNow + 10 * kSecond, true, "剩余0分10秒"},
      {"expired", kNow - 1, 0, 0, false, "云机已过期"},
      {"nothing known", 0, 0, 0, false, "云机已过期"},
  };
  driver.Run([&] {
    auto* host = new CardHost();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      auto pad = AddPad(3101);
      pad->signExpirationTimeTamp = c.sign;
      pad->bootTime = c.boot;
      pad->authorizedExpirationTimeTamp = c.authorised;
      // User 10001 is the signed-in one. For a loan to 20002 the phone's own 3 minutes must show,
      // not the 9 days of the loan.
      pad->authorizedUserId = c.toUser ? "10001" : (c.authorised ? "20002" : "");
      PadCardItem* card = host->AddCard(pad);
      ui::Control* label = Named(card, "could_remaining_time");
      // A phone with no expiry counts up from its boot time, unless it is lent to the user: then
      // the 10 seconds left of the loan win over the hour it has run.
      EXPECT_EQ(driver.Text(label), c.text);
      EXPECT_TRUE(label->IsVisible());
      // An ended time is centred in its label.
      if (std::string(c.text) == "云机已过期") {
        EXPECT_EQ(label->GetTextStyle(), 5u);
      }
      host->row->Remove(card);
    }
    // Hidden unless the setting asks for it.
    StorageManager::getInstance().setIntegerForKey("remaining_time", 0);
    PadCardItem* card = host->AddCard(AddPad(3102));
    EXPECT_FALSE(Shown(card, "could_remaining_time"));
  });
}

// Goes through scale and direction pairs with three phones: an own one, one lent for viewing and
// one lent for full use.
TEST_F(CardTest, SizeClassesAndViewOnlyMarks) {
  struct Case {
    // Direction changes the width only from scale 2 on: 75 against 100, then 55 against 95. Scales
    // 0 and 1 are 120 wide in the cases here.
    int scale, direction;
    int width;  // of the remaining time
    const char* font;
    bool typeImage;
  } cases[] = {
      {0, 0, 120, "system_12", true}, {1, 1, 120, "system_12", true}, {2, 0, 75, "system_10", false},
      {2, 1, 100, "system_10", false}, {3, 0, 55, "system_10", false}, {3, 1, 95, "system_10", false},
  };
  driver.Run([&] {
    auto* host = new CardHost();
    auto own = AddPad(3101);
    auto viewOnly = AddPad(3102);
    viewOnly->authorizedUserId = "10001";
    viewOnly->authorizeType = 2;
    viewOnly->authorizedExpirationTimeTamp = kNow + kDay;
    auto shared = AddPad(3103);  // authorised for full use: no marks
    shared->authorizedUserId = "10001";
    shared->authorizeType = 1;
    // The cards are made once and restyled for each case, so a look left over from the case before
    // is caught.
    PadCardItem* ownCard = host->AddCard(own);
    PadCardItem* viewCard = host->AddCard(viewOnly);
    PadCardItem* sharedCard = host->AddCard(shared);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.scale) + "/" + std::to_string(c.direction));
      StorageManager::getInstance().setIntegerForKey("card_scale", c.scale);
      {
        auto lock = UserManager::getInstance().lock();
        // The direction is part of the shared view state and is written under its lock, while the
        // scale comes from the stored settings; updateControls has to follow both.
        UserManager::getInstance().getViewState().cardDirection = c.direction;
      }
      for (PadCardItem* card : {ownCard, viewCard, sharedCard}) {
        card->updateControls();
        ui::Control* label = Named(card, "could_remaining_time");
        EXPECT_EQ(label->GetFixedWidth(), c.width);
        EXPECT_EQ(wideToUtf8(label->GetFont()), c.font);
        EXPECT_EQ(Shown(card, "image_type"), c.typeImage);
        // Being lent to the user is not enough for the marks: the shared phone has the same user
        // id but authorizeType 1 and must look like an own one.
        const bool marked = card == viewCard;
        EXPECT_EQ(Shown(card, "label_view_only"), marked);
        EXPECT_EQ(Shown(card, "box_mask"), marked);
        // The spacer and the view-only label are never visible together, so a card shows one of
        // the two.
        EXPECT_EQ(Shown(card, "box_space"), !marked);
      }
      // Centring is checked for the two big classes only.
      if (c.scale < 2) {
        EXPECT_EQ(Named(ownCard, "could_remaining_time")->GetHorAlignType(), ui::kHorAlignCenter);
      }
    }
    // An unknown class leaves the last one's look.
    StorageManager::getInstance().setIntegerForKey("card_scale", 7);
    ownCard->updateControls();
    // The last case was scale 3 with direction 1, whose width is 95.
    EXPECT_EQ(Named(ownCard, "could_remaining_time")->GetFixedWidth(), 95);
    // The marks are right from the start too.
    PadCardItem* fresh = PadCardItem::makeCard(viewOnly);
    // No updateControls follows here, so the mark has to come from makeCard itself.
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(fresh->FindSubControl(std::wstring(L"label_view_only"))->IsVisible());
    // The card was never added to a window, so the test has to delete it.
    delete fresh;
  });
}

// Small cards on a narrow screen: the remaining time stays inside the
// card's 1-pixel padding (a longer text ends in an ellipsis there instead
// of being cut on both sides), and the name takes the small font and the
// tick row's narrow margins; big cards get the skin's look back.
TEST_F(CardTest, SmallCardsKeepTheirTextsInsideTheCard) {
  // One card goes from too narrow, to wide enough, to the big class, so each step must undo what
  // the step before set.
  driver.Run([&] {
    auto* host = new CardHost();
    PadCardItem* card = host->AddCard(AddPad(3201));
    auto* name = dynamic_cast<ui::CheckBox*>(Named(card, "chk_select"));
    ASSERT_NE(name, nullptr);
    // The margins belong to the layout of the box around the tick box, which is reached through
    // its parent.
    ui::Box* row = name->GetParent();
    ASSERT_NE(row, nullptr);
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getViewState().cardDirection = 0;
    }
    StorageManager::getInstance().setIntegerForKey("card_scale", 3);
    card->updateAndroidImage(40, 119);  // narrower than the class's 55
    card->updateControls();
    // A picture 40 wide less 1 pixel of padding on each side leaves 38, which is under the class's
    // 55 and so wins. At 78 there would be room for 76, and the class's 55 holds.
    EXPECT_EQ(Named(card, "could_remaining_time")->GetFixedWidth(), 38);
    EXPECT_EQ(wideToUtf8(name->GetFont()), "system_10");
    EXPECT_EQ(name->GetTextPadding(), ui::UiRect(18, 0, 0, 0));
    EXPECT_EQ(row->GetLayout()->GetPadding(), ui::UiRect(3, 5, 2, 0));
    card->updateAndroidImage(78, 186);  // wide enough for the class's 55
    card->updateControls();
    EXPECT_EQ(Named(card, "could_remaining_time")->GetFixedWidth(), 55);
    // Going back to scale 0 has to restore the font, the text padding and the row's margins, not
    // just the width.
    StorageManager::getInstance().setIntegerForKey("card_scale", 0);
    card->updateAndroidImage(180, 368);
    card->updateControls();
    EXPECT_EQ(Named(card, "could_remaining_time")->GetFixedWidth(), 120);
    EXPECT_EQ(name->GetFont(), L"");
    EXPECT_EQ(name->GetTextPadding(), ui::UiRect(22, 0, 0, 0));
    EXPECT_EQ(row->GetLayout()->GetPadding(), ui::UiRect(8, 5, 8, 0));
  });
}

// Checks what a card takes over from its size and from its record, at first and after a refresh.
TEST_F(CardTest, SizePicturesTickBoxAndTypeImage) {
  driver.Run([&] {
    auto* host = new CardHost();
    auto pad = AddPad(2101, "1", "BD10021");
    pad->selected = true;
    // Only the address handed to the image control is compared, so the picture need not load.
    pad->androidVersionAvatar = "https://localhost:1/files/red.png";
    PadCardItem* card = host->AddCard(pad, 160, 284);
    EXPECT_EQ(card->GetFixedWidth(), 160);
    EXPECT_EQ(card->GetFixedHeight(), 284);
    EXPECT_EQ(card->GetPos().GetWidth(), 160);
    EXPECT_EQ(wideToUtf8(Named(card, "box_default")->GetBkImage()), "pad2/android10img.png");
    // The name and the status text are held to the card's width of 160.
    EXPECT_EQ(Named(card, "chk_select")->GetMaxWidth(), 160);
    EXPECT_EQ(Named(card, "label_status")->GetFixedWidth(), 160);
    auto* tick = dynamic_cast<ui::CheckBox*>(Named(card, "chk_select"));
    EXPECT_TRUE(tick->IsSelected());
    EXPECT_EQ(driver.Text(tick), "云手机2101");
    // Supplier type 1 brings a VideoBoxBD, while the phone that AddPad makes by default gets a
    // VideoBoxNew at the end of this test.
    EXPECT_EQ(Named(card, "display_box")->GetType(), L"VideoBoxBD");
    EXPECT_EQ(card->getDisplayBox(), Named(card, "display_box"));
    EXPECT_EQ(wideToUtf8(dynamic_cast<ui::HttpImage*>(Named(card, "image_type"))->GetUrl()),
              "https://localhost:1/files/red.png");
    // The same card turned wider than tall must change to the landscape default picture.
    card->updateAndroidImage(284, 160);
    EXPECT_EQ(wideToUtf8(Named(card, "box_default")->GetBkImage()), "pad2/android10img2.png");
    // A refresh that renamed and unticked the phone.
    {
      auto lock = UserManager::getInstance().lock();
      // Only the record is changed here; the card takes over the new name and tick when
      // updateControls runs.
      pad->padName = "新名字";
      pad->selected = false;
    }
    card->updateControls();
    EXPECT_FALSE(tick->IsSelected());
    EXPECT_EQ(driver.Text(tick), "新名字");
    EXPECT_EQ(Named(host->AddCard(AddPad(3101)), "display_box")->GetType(), L"VideoBoxNew");
    // Supplier types without a card skin get no card.
    auto other = AddPad(4101, "2");
    EXPECT_EQ(PadCardItem::makeCard(other), nullptr);
  });
}

// The first two cases have several reasons at once, so the message shows which check comes first.
// The card's page is no guide to the click: with an expiry of 0 it shows the expired page, yet the
// window opens.
TEST_F(CardTest, ClickRefusalsComeInOrder) {
  struct Case {
    const char* what;
    std::function<void(PadInfo&)> change;
    const char* box;  // nullptr: the window opens
  } cases[] = {
      {"billing stopped beats expiry",
       [](PadInfo& p) {
         p.status = 2;
         p.signExpirationTimeTamp = kNow - kDay;
         p.cvmStatus = 112;
       },
       "设备已停止计费，无法执行其他操作"},
      {"expired beats the state",
       [](PadInfo& p) {
         p.signExpirationTimeTamp = kNow;
         p.cvmStatus = 112;
       },
       "设备已过期，系统为您保留2小时，请及时续费"},
      {"not running", [](PadInfo& p) { p.cvmStatus = 112; }, "已封禁"},
      {"powered off but running", [](PadInfo& p) { p.status = 0; }, nullptr},
      {"maintenance is not looked at", [](PadInfo& p) { p.waitMaintenance = true; }, nullptr},
      {"no expiry opens", [](PadInfo& p) { p.signExpirationTimeTamp = 0; }, nullptr},
  };
  driver.Run([&] {
    // The text for code 112 comes from this configuration, and the refusal box must show just
    // that.
    SetConfig(0, 0, {{100, "运行中"}, {112, "已封禁"}});
    auto* host = new CardHost();
    int opened = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      auto pad = AddPad(3101);
      c.change(*pad);
      PadCardItem* card = host->AddCard(pad);
      driver.Click(Named(card, "box_screen"));
      if (c.box) {
        // An ASSERT, because the two lines below read the first element.
        ASSERT_EQ(MessageBoxes().size(), 1u);
        EXPECT_EQ(MessageBoxes()[0].title, "系统提示");
        EXPECT_EQ(MessageBoxes()[0].content, c.box);
        // The box is closed before the next case, which again expects exactly one.
        AnswerMessageBox("btn_yes");
      } else {
        EXPECT_TRUE(MessageBoxes().empty());
        // Openers are not cleared between the cases, so the count runs on; a refused click has to
        // leave it as it was.
        ++opened;
      }
      EXPECT_EQ(Openers().size(), static_cast<size_t>(opened));
      host->row->Remove(card);
    }
    // None of these phones is lent to the user, so no click may ask for permissions.
    EXPECT_EQ(service.RequestCount(kPermissionsPath), 0u);
  });
}

// The limit counts registered windows of any kind, not just phone windows, and spares a phone
// whose own window is among them.
TEST_F(CardTest, ThirtyTwoRegisteredWindowsLetOnlyAnOpenPhoneThrough) {
  driver.Run([&] {
    auto* host = new CardHost();
    PadCardItem* open = host->AddCard(AddPad(3101));
    PadCardItem* other = host->AddCard(AddPad(3102));
    // The phone's own window and 31 other registered windows.
    driver.Open<StandInWindow>(L"PadForm", L"3101");
    // These 30, the phone's PadForm and the NoticeForm make the 32 asserted below.
    for (int i = 0; i < 30; ++i) driver.Open<StandInWindow>(L"BoardForm", std::to_wstring(i));
    auto* notice = driver.Open<StandInWindow>(L"NoticeForm", L"n");
    ASSERT_EQ(nim_comp::WindowsManager::GetInstance()->GetWindowCount(), 32);
    // Phone 3101 is registered under PadForm and its id, so bringing it forward adds no window and
    // is allowed at the limit.
    driver.Click(Named(open, "box_screen"));
    EXPECT_TRUE(MessageBoxes().empty());
    EXPECT_EQ(Openers(), (std::vector<std::string>{"openPadWindow 3101"}));
    // Phone 3102 has no window yet and would be the 33rd.
    driver.Click(Named(other, "box_screen"));
    EXPECT_EQ(BoxContents(), (std::vector<std::string>{"最多可以打开32个云机操控窗口"}));
    AnswerMessageBox("btn_yes");
    // Still just the call for 3101, so the refusal came before the opener.
    EXPECT_EQ(Openers().size(), 1u);
    // With 31 there is room again.
    notice->DestroyWindow();
    driver.Click(Named(other, "box_screen"));
    EXPECT_TRUE(MessageBoxes().empty());
    EXPECT_EQ(Openers(), (std::vector<std::string>{"openPadWindow 3101", "openPadWindow 3102"}));
  });
}

// Two clicks must end with one window of the class for supplier type 1, found by class name and
// phone id.
TEST_F(CardTest, SupplierOnePhoneOpensItsWindowOnceAndBringsItForward) {
  driver.Run([&] {
    auto* host = new CardHost();
    PadCardItem* card = host->AddCard(AddPad(2101, "1", "BD10021"));
    driver.Click(Named(card, "box_screen"));
    // Work queued by the click is run before the windows are counted.
    driver.RunPending();
    auto windows = ui::TestDriver::FindWindows(L"PadFormBD");
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_NE(nim_comp::WindowsManager::GetInstance()->GetWindow(L"PadFormBD", L"2101"), nullptr);
    driver.Click(Named(card, "box_screen"));
    driver.RunPending();
    EXPECT_EQ(ui::TestDriver::FindWindows(L"PadFormBD").size(), 1u);
    // The opener is called at both clicks, so it is the opener that finds the existing window and
    // makes no second one.
    EXPECT_EQ(Openers(), (std::vector<std::string>{"openPadWindow 2101", "openPadWindow 2101"}));
  });
}

// The same for supplier type 5, whose window class is PadForm.
TEST_F(CardTest, SupplierFivePhoneOpensItsWindowOnceAndBringsItForward) {
  driver.Run([&] {
    auto* host = new CardHost();
    PadCardItem* card = host->AddCard(AddPad(3104));
    driver.Click(Named(card, "box_screen"));
    driver.RunPending();
    ASSERT_EQ(ui::TestDriver::FindWindows(L"PadForm").size(), 1u);
    EXPECT_NE(nim_comp::WindowsManager::GetInstance()->GetWindow(L"PadForm", L"3104"), nullptr);
    driver.Click(Named(card, "box_screen"));
    driver.RunPending();
    EXPECT_EQ(ui::TestDriver::FindWindows(L"PadForm").size(), 1u);
    // The supplier type alone decides the class, so no window of the other kind may appear.
    EXPECT_EQ(ui::TestDriver::FindWindows(L"PadFormBD").size(), 0u);
  });
}

// A phone lent to the user is asked about first, and the window must neither open early nor open
// after a refusal.
TEST_F(CardTest, AuthorisedPhoneOpensOnlyAfterThePermissionReply) {
  driver.Run([&] {
    auto* host = new CardHost();
    auto pad = AddPad(3105);
    pad->authorizedUserId = "10001";
    pad->authorizedExpirationTimeTamp = kNow + kDay;
    PadCardItem* card = host->AddCard(pad);
    // Held until released: the window waits for the answer.
    service.SetReply(kPermissionsPath, FakeService::Ok(Json::Value(Json::objectValue)).Stall());
    driver.Click(Named(card, "box_screen"));
    // Once the request has arrived at the service the click has done its part, so the check for no
    // window below is not merely too early.
    ASSERT_TRUE(service.WaitForRequests(1, 10s, kPermissionsPath));
    EXPECT_EQ(Queries(kPermissionsPath), (std::vector<std::string>{"equipmentId=3105"}));
    // An opener that had not waited for the reply would be run here and show up in the next check.
    driver.RunPending();
    EXPECT_TRUE(Openers().empty());
    service.ReleaseStalled();
    // The reply comes in on a worker and is handed to the UI thread, so the loop has to be pumped.
    ASSERT_TRUE(PumpUntil([&] { return !Openers().empty(); }));
    EXPECT_EQ(Openers(), (std::vector<std::string>{"openPadWindow 3105"}));

    // Refused: the message, and the list reloads once the box is closed.
    service.SetReply(kPermissionsPath, FakeService::Reply(500, "授权已过期"));
    driver.Click(Named(card, "box_screen"));
    ASSERT_TRUE(PumpUntil([&] { return !MessageBoxes().empty(); }));
    EXPECT_EQ(BoxContents(), (std::vector<std::string>{"授权已过期"}));
    // While the box is open no reload may have been posted.
    EXPECT_TRUE(Events().empty());
    AnswerMessageBox("closebtn");
    ASSERT_TRUE(PumpUntil([&] { return !Events().empty(); }));
    EXPECT_EQ(Events(), (std::vector<std::string>{EVENT_REQ_PADINFOLIST}));
    // The count is still that of the first half, so the refusal opened nothing.
    EXPECT_EQ(Openers().size(), 1u);
  });
}

// A tick writes the record and then posts two events in this order; during a sync it must do
// neither.
TEST_F(CardTest, TickPostsTheSelectionUnlessSyncRuns) {
  driver.Run([&] {
    auto* host = new CardHost();
    auto pad = AddPad(3101);
    PadCardItem* card = host->AddCard(pad);
    auto* tick = dynamic_cast<ui::CheckBox*>(Named(card, "chk_select"));
    driver.Click(tick);
    EXPECT_TRUE(tick->IsSelected());
    EXPECT_TRUE(pad->selected);
    EXPECT_EQ(Events(), (std::vector<std::string>{EVENT_SELECT_ITEM, EVENT_UPDATE_GROUP_LIST}));

    // Cleared so that the check below sees only what the second click posts.
    ClearEvents();
    SetSync(true);
    driver.Click(tick);
    EXPECT_TRUE(tick->IsSelected());  // put back
    // The record must keep its flag too, not just the box, or the next refresh would undo the
    // correction.
    EXPECT_TRUE(pad->selected);
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(Toasts(), (std::vector<std::string>{"正在同步操作中，请先关闭同步操作"}));
    // The toast is still up at 999 ms and gone at 1001, which pins its time to one second.
    driver.AdvanceTime(999);
    EXPECT_EQ(Toasts().size(), 1u);
    driver.AdvanceTime(2);
    EXPECT_TRUE(Toasts().empty());  // one second
  });
}

// The three refusals must come from what the program already knows, without a request to the
// service.
TEST_F(CardTest, RightClickRefusalsSendNothing) {
  driver.Run([&] {
    auto* host = new CardHost();
    struct Case {
      const char* what;
      std::function<void(PadInfo&)> change;
      bool sync;
      const char* toast;
    } cases[] = {
        {"not running", [](PadInfo& p) { p.cvmStatus = 112; }, false, "云机处于非正常状态，请等待"},
        {"window open", [](PadInfo& p) { p.windowOpen = true; }, false, "云机窗口已经打开请勿操作"},
        {"sync", [](PadInfo&) {}, true, "正在同步操作中，请先关闭同步操作"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      auto pad = AddPad(3101);
      c.change(*pad);
      SetSync(c.sync);
      PadCardItem* card = host->AddCard(pad);
      driver.RightClick(Named(card, "box_screen"));
      EXPECT_EQ(Toasts(), (std::vector<std::string>{c.toast}));
      // The toast is let run out, since each case expects a list with just its own.
      ExpireToasts();
      host->row->Remove(card);
    }
    // The workers finish first, or a request sent by mistake could still be on its way when it is
    // counted.
    SettleWorkers();
    EXPECT_EQ(service.RequestCount(MenuBase::kOperateInfoPath), 0u);
    EXPECT_EQ(CardMenu(), nullptr);
  });
}

// The icon follows the record's flag, and a click on it asks the service for the next run. The
// cases share one card, so a tooltip carries over from case to case.
TEST_F(CardTest, ScheduledRebootIconAndItsTooltip) {
  driver.Run([&] {
    auto* host = new CardHost();
    auto pad = AddPad(3101);
    PadCardItem* card = host->AddCard(pad);
    ui::Control* icon = Named(card, "image_scheduled_reboot");
    EXPECT_FALSE(icon->IsVisible());
    pad->hasScheduledRebootTask = true;
    // The flag alone changes nothing on the card; the icon appears when the controls are updated.
    card->updateControls();
    host->ProcessLayout();
    EXPECT_TRUE(icon->IsVisible());
    EXPECT_EQ(icon->GetMargin().top, 4);
    EXPECT_EQ(icon->GetMargin().right, 4);

    // The order matters: the reply without hasTask has to leave the text that the case before it
    // set. Two replies are filled in below, and the one of the first case is not used.
    struct Case {
      const char* what;
      HttpReply reply;
      const char* tooltip;
    } cases[] = {
        // The service's own answer: the demo user's enabled daily reboot
        // covers phone 3101 and has not fired yet, so its start time is next.
        {"next run", HttpReply(), "下次重启时间：2026-12-01 00:00:00"},
        {"a task", HttpReply(), "下次重启时间：2026-12-14 03:00:00"},
        {"a reply without hasTask keeps the text", FakeService::Ok(Json::Value(Json::objectValue)),
         "下次重启时间：2026-12-14 03:00:00"},
        {"no task, whatever the time says", HttpReply(), "暂无定时重启任务"},
        {"failure", FakeService::Reply(500, "服务繁忙"), "查询失败：服务繁忙"},
    };
    Json::Value task(Json::objectValue);
    task["hasTask"] = true;
    task["nextFireTime"] = "2026-12-14 03:00:00";
    // The index is the place in the table above, so a case put in before it moves it.
    cases[1].reply = FakeService::Ok(task);
    Json::Value none(Json::objectValue);
    none["hasTask"] = false;
    // A time is given along with hasTask false, to show that the flag decides and the time is
    // ignored.
    none["nextFireTime"] = "2026-12-15 03:00:00";
    cases[3].reply = FakeService::Ok(none);
    size_t sent = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      if (std::string(c.what) == "next run") {
        service.ClearReply(kNextFirePath);  // the service's own answer
      } else {
        service.SetReply(kNextFirePath, c.reply);
      }
      driver.Click(icon);
      // The count covers the requests made to this path so far, so it grows by one with each
      // click.
      ASSERT_TRUE(service.WaitForRequests(++sent, 10s, kNextFirePath));
      // The request has only arrived at this point; its reply must be handled before the tooltip
      // is read.
      SettleWorkers();
      EXPECT_EQ(icon->GetUTF8ToolTipText(), c.tooltip);
    }
    EXPECT_EQ(Queries(kNextFirePath).front(), "equipmentId=3101&actionType=101");
    // Leaving the icon drops the text, so the next hover starts without an old answer.
    icon->SendEvent(ui::kEventMouseLeave);
    EXPECT_EQ(icon->GetUTF8ToolTipText(), "");
    // The icon's click opens no window.
    EXPECT_TRUE(Openers().empty());
  });
}

}  // namespace
}  // namespace phone_list_test
