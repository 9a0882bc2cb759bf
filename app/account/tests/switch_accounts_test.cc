// The saved-account switcher against the loopback service, with three
// saved accounts: the current one, one saved with a digest, one with an
// empty password.
#include <atomic>

#include "app/account/form_helpers.h"
#include "app/account/switch_accounts_form.h"
#include "app/account/tests/account_form_fixture.h"
#include "app/core/event_bus.h"
#include "app/core/utils.h"

namespace {

using namespace account_test;

constexpr char kLoginPath[] = "/vantorix/api/user/login";
// Too large for a signed 32-bit id, so a narrowing anywhere between the database, the row's label,
// the request and the settings would show as a wrong number.
constexpr int64_t kBigId = 3000000000;  // above 2147483647
constexpr char kBigPhone[] = "13900000002";
constexpr char kEmptyPhone[] = "13900000003";

// Counts a bus event while it lives.
class EventCounter {
 public:
  // The handler captures this and the name is kept as a bare pointer, so the counter stays where
  // it was built and the name has to outlive it. The event constants used here meet that.
  explicit EventCounter(const char* name) : name_(name) {
    id_ = EventBus<>::getInstance().addEvent(name_, [this] { ++count; });
  }
  // Takes the handler off the bus before count goes away; a later event would otherwise write into
  // a dead object.
  ~EventCounter() { EventBus<>::getInstance().removeEvent(name_, id_); }
  // Atomic, so a test can read it whichever thread ran the handler.
  std::atomic<int> count{0};

 private:
  const char* name_;
  int id_ = 0;
};

class SwitchAccountsTest : public AccountFormTest {
 protected:
  // Fixes the row order the tests index by: row 0 the current account, row 1 the big id, row 2 the
  // empty password, row 3 the add row. Rows run from the latest save to the oldest, so changing
  // the order of the Save calls moves the rows.
  void SetUp() override {
    AccountFormTest::SetUp();
    // Saved oldest first, a second apart: the empty one, the big id, then
    // the current account.
    clock = 1700000000;
    // Moves on by 10 at each reading, so no two saves get the same time and the order never hangs
    // on a tie.
    UserDB::getInstance().setClockForTesting([this] { return clock += 10; });
    // The service learns of the big id here, with the plain password whose MD5 is saved below. The
    // account with the empty password is not added, which is why a switch to it is refused.
    service.AddAccount({kBigId, kBigPhone, "password", "222222", "乙"});
    Save(10003, kEmptyPhone, "");
    Save(kBigId, kBigPhone, kDigestPassword);
    Save(FakeService::kDemoUserId, FakeService::kDemoMobile, kDigest123456);
  }
  // Returns void because ASSERT_TRUE needs that. A failed save ends this helper and marks the test
  // failed, but SetUp itself runs on.
  static void Save(int64_t id, const char* phone, const char* password) {
    UserInfo u;
    u.userId = id;
    u.mobilePhone = phone;
    u.password = password;
    ASSERT_TRUE(UserDB::getInstance().saveUser(u));
  }
  // Latest save first. The check is an EXPECT because ASSERT does not compile in a function that
  // returns a value.
  static std::vector<UserInfo> Saved() {
    std::vector<UserInfo> saved;
    EXPECT_TRUE(UserDB::getInstance().queryUsers(saved));
    return saved;
  }

  ui::ListBox* List(SwitchAccountsForm* form) { return driver.FindAs<ui::ListBox>(form, "switch_account_list"); }
  // Looked up afresh at each call, since a deletion rebuilds the list and a kept row pointer would
  // be stale.
  ui::Control* Row(SwitchAccountsForm* form, int i) { return List(form)->GetItemAt(static_cast<size_t>(i)); }
  // Null when the row has no checkbox of this name, and the callers do not test for it, so pass
  // the index of an account row, not of the add row.
  ui::CheckBoxBox* Check(SwitchAccountsForm* form, int i) {
    return dynamic_cast<ui::CheckBoxBox*>(form->FindSubControlByName(Row(form, i), L"chkbox_show"));
  }
  ui::Control* Sub(SwitchAccountsForm* form, int i, const wchar_t* name) {
    return form->FindSubControlByName(Row(form, i), name);
  }
  // The last row adds an account and has no tick to read, so the loop stops one short: 4 rows give
  // 3 flags.
  std::vector<bool> Ticks(SwitchAccountsForm* form) {
    std::vector<bool> out;
    for (int i = 0; i + 1 < List(form)->GetCount(); ++i) out.push_back(Check(form, i)->IsSelected());
    return out;
  }

  int64_t clock = 0;
};

// One window taken through its states in order: first display, ticking, login with nothing chosen,
// deletion, close. Each step starts from what the one before left, so steps cannot be moved
// freely.
TEST_F(SwitchAccountsTest, RowsTicksAndDeletion) {
  driver.Run([&] {
    auto* form = driver.Open<SwitchAccountsForm>();
    ASSERT_NE(form, nullptr);
    ASSERT_EQ(List(form)->GetCount(), 4) << driver.Dump(form);
    // The current account first: its mark, no delete button, not choosable.
    struct RowCase {
      // Expected rows, in the reverse of the order SetUp saved them.
      const char* phone;
      const char* id;
      bool current;
    } rows[] = {{"13800000000", "ID：10001", true}, {kBigPhone, "ID：3000000000", false},
                {kEmptyPhone, "ID：10003", false}};
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(driver.Text(Sub(form, i, L"label_swith_accounts_phone")), rows[i].phone);
      EXPECT_EQ(driver.Text(Sub(form, i, L"label_swith_accounts_id")), rows[i].id);
      EXPECT_EQ(driver.Visible(Sub(form, i, L"image_swith_accounts_check")), rows[i].current);
      EXPECT_EQ(driver.Visible(Sub(form, i, L"btn_swith_accounts_delete")), !rows[i].current);
      EXPECT_EQ(Check(form, i)->IsEnabled(), !rows[i].current);
      // The row's class: the skin gives the current row its own colour.
      EXPECT_EQ(Row(form, i)->GetBkColor(), rows[i].current ? L"#FFE8F0FF" : L"#FFFFFFFF");
    }
    // The add row is known by this child and keeps the ordinary row colour.
    EXPECT_NE(form->FindSubControlByName(Row(form, 3), L"add_accounts"), nullptr);
    EXPECT_EQ(Row(form, 3)->GetBkColor(), L"#FFFFFFFF");
    EXPECT_EQ(form->selectedIndex(), -1);

    // The current row cannot be ticked; row 2 then row 1 leaves row 1.
    driver.Click(Check(form, 0));
    // The current row's checkbox is disabled, so the click changes neither the ticks nor the
    // index.
    EXPECT_EQ(Ticks(form), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(form->selectedIndex(), -1);
    driver.Click(Check(form, 2));
    EXPECT_EQ(form->selectedIndex(), 2);
    driver.Click(Check(form, 1));
    // Ticking row 1 has to clear row 2: at most one row is chosen, and the index follows the tick.
    EXPECT_EQ(Ticks(form), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(form->selectedIndex(), 1);
    driver.Click(Check(form, 1));
    // A second click on the chosen row takes the choice back, and -1 again stands for none.
    EXPECT_EQ(form->selectedIndex(), -1);
    EXPECT_EQ(Ticks(form), (std::vector<bool>{false, false, false}));

    // Nothing chosen: the box, no request.
    driver.Click(driver.Find(form, "btn_yes"));
    // Lets the work queued by the click run before the boxes are read.
    driver.RunPending();
    EXPECT_EQ(Boxes(), std::vector<std::string>{"请选择一个账号，再点击登录"});
    AnswerBoxes("btn_yes");

    // Deleting rebuilds the list with nothing chosen.
    driver.Click(Check(form, 1));
    driver.Click(Sub(form, 2, L"btn_swith_accounts_delete"));
    driver.RunPending();
    // Four rows less the deleted one. Row 1 was ticked and is not the one deleted, yet its tick is
    // gone too: the choice does not survive the rebuild.
    ASSERT_EQ(List(form)->GetCount(), 3);
    EXPECT_EQ(form->selectedIndex(), -1);
    EXPECT_EQ(Ticks(form), (std::vector<bool>{false, false}));
    // Row 1 still shows the big id's phone, so it was row 2's account that went.
    EXPECT_EQ(driver.Text(Sub(form, 1, L"label_swith_accounts_phone")), kBigPhone);

    // "btn_no" closes and switches nothing.
    driver.Click(driver.Find(form, "btn_no"));
    driver.RunPending();
    EXPECT_TRUE(ui::TestDriver::FindWindows(L"SwitchAccountsForm").empty());
  });
  // Read after the window has gone, so it covers every step above: none of them sent a login.
  EXPECT_EQ(service.RequestCount(kLoginPath), 0u);
  auto saved = Saved();
  // The deletion reached the database and not just the list. What is left is the current account
  // at 0 and the big id at 1.
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[1].mobilePhone, kBigPhone);
}

// Follows one good switch through all it touches: the request body, the events, the user in
// memory, the settings and the saved accounts.
TEST_F(SwitchAccountsTest, ASwitchSendsTheSavedDigestStoresTheSessionAndAsksForARestart) {
  EventCounter switched(EVENT_SWITCH_ACCOUNTS);
  EventCounter exited(EVENT_EXIT_LOGIN);
  driver.Run([&] {
    auto* form = driver.Open<SwitchAccountsForm>();
    ASSERT_NE(form, nullptr);
    driver.Click(Check(form, 1));
    driver.Click(driver.Find(form, "btn_yes"));
    EXPECT_TRUE(OverlayShown(form));
    // The switcher closes by itself on success, so its disappearance is the sign that the answer
    // has been handled.
    ASSERT_TRUE(PumpUntil([] { return ui::TestDriver::FindWindows(L"SwitchAccountsForm").empty(); }));
  });
  EXPECT_EQ(switched.count, 1);
  // EVENT_EXIT_LOGIN belongs to the add row; a switch must not post it as well.
  EXPECT_EQ(exited.count, 0);
  // The whole body is compared, so an extra or missing field fails. The keys stand in sorted
  // order, as jsoncpp keeps them, and the machine's values come from the same helpers, so the text
  // fits any machine. The password is the saved digest as it stands, not hashed a second time.
  const std::string expected = "{\"cpu\":\"" + getCpuName() + "\",\"gpu\":\"" + getGpuName() +
                               "\",\"loginType\":1,\"mobilePhone\":\"13900000002\",\"osVersion\":\"Windows_NT\","
                               "\"password\":\"5f933566e6a228758725650790720349\",\"totalmem\":\"" +
                               std::to_string(getTotalMemory()) + "\"}\n";
  EXPECT_EQ(Bodies(kLoginPath), std::vector<std::string>{expected});

  // The new session, stored for the next start.
  UserInfo user;
  {
    // Held just for the copy; the checks below then work on the copy without the lock.
    auto lock = UserManager::getInstance().lock();
    user = UserManager::getInstance().getUserInfo();
  }
  EXPECT_EQ(user.userId, kBigId);
  EXPECT_EQ(user.mobilePhone, kBigPhone);
  EXPECT_EQ(user.password, kDigestPassword);
  // The token is a live session at the service for the new account, not merely a non-empty string.
  EXPECT_EQ(service.SessionUser(user.token), kBigId);
  EXPECT_EQ(Settings().getInt64ForKey("userId"), kBigId);
  EXPECT_EQ(Settings().getStringForKey("mobilePhone"), kBigPhone);
  EXPECT_EQ(Settings().getStringForKey("token"), user.token);
  EXPECT_EQ(Settings().getStringForKey("nickName"), "乙");
  EXPECT_EQ(Settings().getIntegerForKey("autoLogin"), 1);
  // Saved again: now the latest, with its digest.
  auto saved = Saved();
  // Still three: saving the account again replaces its entry, and the newer time moves it from
  // index 1 to 0.
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[0].userId, kBigId);
  EXPECT_EQ(saved[0].password, kDigestPassword);
}

TEST_F(SwitchAccountsTest, ARefusedSwitchShowsTheMessageAndStoresNothing) {
  EventCounter switched(EVENT_SWITCH_ACCOUNTS);
  // A marker value: had the refused switch written a token, "before" would be gone.
  Settings().setStringForKey("token", "before");
  driver.Run([&] {
    auto* form = driver.Open<SwitchAccountsForm>();
    ASSERT_NE(form, nullptr);
    // Row 2 is the account the service does not know.
    driver.Click(Check(form, 2));
    driver.Click(driver.Find(form, "btn_yes"));
    ASSERT_TRUE(WaitForAnswer(kLoginPath, 1));
    EXPECT_EQ(Boxes(), std::vector<std::string>{"账号不存在"});
    EXPECT_FALSE(OverlayShown(form));
    // After a refusal the switcher stays open with its overlay down, so another account can be
    // chosen.
    EXPECT_EQ(ui::TestDriver::FindWindows(L"SwitchAccountsForm").size(), 1u);
  });
  EXPECT_EQ(switched.count, 0);
  Json::Value body;
  ASSERT_TRUE(Json::Reader().parse(Bodies(kLoginPath).at(0), body));
  EXPECT_EQ(body["password"].asString(), kDigestEmpty);  // the empty saved password's MD5
  // A switch signs in by password, so no code is sent.
  EXPECT_FALSE(body.isMember("verifyCode"));
  EXPECT_EQ(Settings().getStringForKey("token"), "before");
  EXPECT_EQ(Settings().getIntegerForKey("autoLogin"), 0);
  // The demo account is still the latest save, so the refused one was not saved again.
  EXPECT_EQ(Saved()[0].userId, FakeService::kDemoUserId);
}

// A success that opens no session (no user id, or no token) is refused as
// a format error, and nothing is stored.
TEST_F(SwitchAccountsTest, ASuccessWithoutAUserIdOrTokenIsRefusedAndStoresNothing) {
  EventCounter switched(EVENT_SWITCH_ACCOUNTS);
  Settings().setStringForKey("token", "before");
  driver.Run([&] {
    auto* form = driver.Open<SwitchAccountsForm>();
    ASSERT_NE(form, nullptr);
    driver.Click(Check(form, 1));
    // Requests are not cleared between the replies, so the wait needs the running total: 1, 2,
    // then 3.
    int answers = 0;
    // In turn: no userId, an empty token, and no data at all. These are the cases opensSession
    // turns down, and a "success" message does not rescue them.
    for (const char* reply : {R"({"code":200,"msg":"success","data":{"token":"t-1"}})",
                              R"({"code":200,"msg":"success","data":{"userId":10001,"token":""}})",
                              R"({"msg":"success"})"}) {
      SCOPED_TRACE(reply);
      service.SetReply(kLoginPath, vxtest::HttpReply(200, reply));
      // Row 1 was ticked once, before the loop, and stays chosen after each refusal, so the button
      // alone sends the next request.
      driver.Click(driver.Find(form, "btn_yes"));
      ASSERT_TRUE(WaitForAnswer(kLoginPath, ++answers));
      EXPECT_EQ(Boxes(), std::vector<std::string>{"服务器返回数据格式错误"});
      EXPECT_FALSE(OverlayShown(form));
      EXPECT_EQ(ui::TestDriver::FindWindows(L"SwitchAccountsForm").size(), 1u);
      AnswerBoxes("btn_yes");
    }
  });
  EXPECT_EQ(switched.count, 0);
  EXPECT_EQ(Settings().getStringForKey("token"), "before");
  EXPECT_EQ(Settings().getIntegerForKey("autoLogin"), 0);
}

TEST_F(SwitchAccountsTest, ASwitchWithoutAReplyEndsOnTheNetworkOrExpiryEvent) {
  for (const NoReplyCase& c : NoReplyCases()) {
    SCOPED_TRACE(c.text);
    // Starts the count again for each case, so attempt + 1 is right for every one of them.
    service.ClearRequests();
    service.SetReply(kLoginPath, c.reply);
    driver.Run([&] {
      auto* form = driver.Open<SwitchAccountsForm>();
      ASSERT_NE(form, nullptr);
      driver.Click(Check(form, 1));
      // The second round shows that a failure leaves the switcher usable: the choice is kept and
      // the button sends again.
      for (int attempt = 0; attempt < 2; ++attempt) {
        driver.Click(driver.Find(form, "btn_yes"));
        EXPECT_TRUE(OverlayShown(form));
        ASSERT_TRUE(WaitForAnswer(kLoginPath, attempt + 1));
        EXPECT_EQ(Boxes(), std::vector<std::string>{c.text});
        EXPECT_FALSE(OverlayShown(form));
        AnswerBoxes("btn_yes");
      }
    });
  }
  EXPECT_EQ(Settings().getIntegerForKey("autoLogin"), 0);
}

// The order is the point here: the request has reached the service, the window is gone, and just
// then is the answer let out.
TEST_F(SwitchAccountsTest, ASuccessAfterTheSwitcherClosedIsStillApplied) {
  EventCounter switched(EVENT_SWITCH_ACCOUNTS);
  Json::Value data(Json::objectValue);
  data["userId"] = Json::Int64(kBigId);
  data["token"] = "late-session";
  data["nickName"] = "乙";
  vxtest::HttpReply late = FakeService::Ok(data);
  // Holds the answer back until ReleaseStalled, which leaves a sure gap for closing the window.
  late.Stall();
  service.SetReply(kLoginPath, late);
  driver.Run([&] {
    auto* form = driver.Open<SwitchAccountsForm>();
    ASSERT_NE(form, nullptr);
    driver.Click(Check(form, 1));
    driver.Click(driver.Find(form, "btn_yes"));
    // Without this wait the window could close before the request was sent, and the test would no
    // longer cover a late answer.
    ASSERT_TRUE(service.WaitForRequests(1, std::chrono::seconds(10), kLoginPath));
    form->Close(0);
    ASSERT_TRUE(PumpUntil([] { return ui::TestDriver::FindWindows(L"SwitchAccountsForm").empty(); }));
    service.ReleaseStalled();
    // With the window gone, the event is what tells that the answer was applied.
    ASSERT_TRUE(PumpUntil([&] { return switched.count == 1; }));
  });
  {
    auto lock = UserManager::getInstance().lock();
    EXPECT_EQ(UserManager::getInstance().getUserInfo().userId, kBigId);
    EXPECT_EQ(UserManager::getInstance().getUserInfo().token, "late-session");
  }
  EXPECT_EQ(Settings().getStringForKey("token"), "late-session");
  EXPECT_EQ(Settings().getIntegerForKey("autoLogin"), 1);
}

// The mark is the expired flag of UserManager. A switch that is cut short must leave it set, and
// the switch that succeeds afterwards clears it.
TEST_F(SwitchAccountsTest, AnExpiryWhileASwitchWaitsLeavesTheMarkToTheSession) {
  EventCounter switched(EVENT_SWITCH_ACCOUNTS);
  vxtest::HttpReply stalled = FakeService::Reply(200, "");
  stalled.Stall();
  service.SetReply(kLoginPath, stalled);
  driver.Run([&] {
    auto* form = driver.Open<SwitchAccountsForm>();
    ASSERT_NE(form, nullptr);
    driver.Click(Check(form, 1));
    driver.Click(driver.Find(form, "btn_yes"));
    ASSERT_TRUE(service.WaitForRequests(1, std::chrono::seconds(10), kLoginPath));
    // Another request of the session found it expired.
    UserManager::getInstance().setTokenExpired(true);
    // Posted by hand in place of another request's failure, after the flag is set, so handlers
    // already see the session as expired.
    EventBus<std::wstring>::getInstance().postEvent(EVENT_TOKEN_EXPIRE, L"登录已失效，请重新登录");
    ASSERT_TRUE(PumpUntil([&] { return !Boxes().empty(); }));
    EXPECT_EQ(Boxes(), std::vector<std::string>{"登录已失效，请重新登录"});
    EXPECT_FALSE(OverlayShown(form));
    EXPECT_TRUE(UserManager::getInstance().isTokenExpired());
    AnswerBoxes("btn_yes");
    // Removes the scripted reply first, so the second request gets the service's own login answer
    // instead of another stalled one.
    service.ClearReply(kLoginPath);
    service.ReleaseStalled();
    // Asked again, the switch signs in anew and is answered.
    driver.Click(driver.Find(form, "btn_yes"));
    ASSERT_TRUE(PumpUntil([&] { return switched.count == 1; }));
  });
  EXPECT_FALSE(UserManager::getInstance().isTokenExpired());
}

TEST_F(SwitchAccountsTest, TheAddRowAsksForAFreshSignInAndWritesNothing) {
  EventCounter switched(EVENT_SWITCH_ACCOUNTS);
  EventCounter exited(EVENT_EXIT_LOGIN);
  // Set beforehand so that a reset of either value by the add row would show below.
  Settings().setIntegerForKey("autoLogin", 1);
  Settings().setStringForKey("token", "kept");
  driver.Run([&] {
    auto* form = driver.Open<SwitchAccountsForm>();
    ASSERT_NE(form, nullptr);
    // The click goes to the child inside the row, since that is the control that asks for the
    // sign-in.
    driver.Click(form->FindSubControlByName(Row(form, 3), L"add_accounts"));
    driver.RunPending();
    EXPECT_TRUE(ui::TestDriver::FindWindows(L"SwitchAccountsForm").empty());
  });
  EXPECT_EQ(exited.count, 1);
  EXPECT_EQ(switched.count, 0);
  EXPECT_EQ(Settings().getIntegerForKey("autoLogin"), 1);
  EXPECT_EQ(Settings().getStringForKey("token"), "kept");
  EXPECT_EQ(Saved().size(), 3u);
  EXPECT_EQ(service.RequestCount(kLoginPath), 0u);
}

TEST_F(SwitchAccountsTest, OneSavedAccountLeavesNothingToChoose) {
  // Both deletions come before the window opens, so the list is built from the current account
  // alone and has 2 rows with the add row.
  UserDB::getInstance().deleteUser(kBigPhone);
  UserDB::getInstance().deleteUser(kEmptyPhone);
  driver.Run([&] {
    auto* form = driver.Open<SwitchAccountsForm>();
    ASSERT_NE(form, nullptr);
    ASSERT_EQ(List(form)->GetCount(), 2);
    // The sole account row is the current one and disabled, so the button finds nothing chosen and
    // shows the same box as with no click.
    driver.Click(Check(form, 0));
    driver.Click(driver.Find(form, "btn_yes"));
    driver.RunPending();
    EXPECT_EQ(Boxes(), std::vector<std::string>{"请选择一个账号，再点击登录"});
  });
}

// Needs no fixture, as LoginPassword works on its argument alone. Exactly 32 hex digits count as a
// digest, in either case, and go out with their case unchanged.
TEST(SwitchAccountsPassword, ADigestGoesAsItIsAnythingElseAsItsMd5) {
  // The digest of "password" in capitals. The cases below vary it by one digit: 31 or 33 digits
  // are hashed, and so is "g" with 31 digits, which has the right length but is not hex.
  const std::string upper = "5F4DCC3B5AA765D61D8327DEB882CF99";
  struct Case {
    std::string saved;
    std::string sent;
  } cases[] = {
      {kDigestPassword, kDigestPassword},
      {upper, upper},
      {"", kDigestEmpty},
      {"123456", kDigest123456},
      {"password", kDigestPassword},
      {upper.substr(1), FakeService::Md5Hex(upper.substr(1))},                 // 31 digits
      {upper + "0", FakeService::Md5Hex(upper + "0")},                          // 33 digits
      {"g" + upper.substr(1), FakeService::Md5Hex("g" + upper.substr(1))},      // not hex
  };
  for (const Case& c : cases) EXPECT_EQ(SwitchAccountsForm::LoginPassword(c.saved), c.sent) << c.saved;
}

// The main window's way: a layered child of its owner, centred over it and
// fake-modal until it closes.
TEST_F(SwitchAccountsTest, OpenedOverItsOwnerItKeepsTheOwnerDisabledUntilItCloses) {
  driver.Run([&] {
    auto* owner = driver.Open<SwitchAccountsForm>();  // any window will do as the owner
    ASSERT_NE(owner, nullptr);
    // Owner and switcher are of the same class here, so each lookup below has to name the window
    // it means.
    auto* form = account::OpenOver<SwitchAccountsForm>(owner->GetHWND(), true);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->GetText(), L"SwitchAccountsForm");
    // All bits of the mask must be set; other style bits may be anything.
    EXPECT_EQ(form->GetStyle() & 0xCE0000u, 0xCE0000u);
    EXPECT_TRUE(form->IsLayeredWindow());
    EXPECT_EQ(form->GetParentHWND(), owner->GetHWND());
    EXPECT_FALSE(owner->IsWindowEnabled());
    ui::UiRect o = owner->GetWindowRect();
    ui::UiRect f = form->GetWindowRect();
    // Compares the horizontal centres; halving odd sums drops a half, hence the tolerance of 1.
    EXPECT_NEAR((o.left + o.right) / 2, (f.left + f.right) / 2, 1);
    driver.Click(driver.Find(form, "btn_no"));
    driver.RunPending();
    EXPECT_TRUE(owner->IsWindowEnabled());
  });
}

}  // namespace
