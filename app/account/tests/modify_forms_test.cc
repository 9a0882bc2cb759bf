// The password, bound-number and safety-password forms against the
// loopback service: for each, one table of inputs with the message shown or
// the body sent, then the countdowns and the success boxes.
#include <atomic>

#include "app/account/modify_password_form.h"
#include "app/account/modify_phone_form.h"
#include "app/account/modify_safe_form.h"
#include "app/account/tests/account_form_fixture.h"
#include "app/backend/tests/backend_test_util.h"
#include "app/core/event_bus.h"
#include "app/core/json_text.h"
#include "app/core/thread_ids.h"
#include "platform/kit/nbase/framework_thread.h"

namespace {

using namespace account_test;

// The bodies are looked up by these paths, so a request sent to another path makes the wait for it
// time out.
constexpr char kPasswordPath[] = "/vantorix/api/user/updateUserPassword";
constexpr char kRebindPath[] = "/vantorix/api/user/changeBindingMobile";
constexpr char kSafePath[] = "/vantorix/api/userEquipment/setSecurityPwd";
constexpr char kNewPhone[] = "13912345678";

// One row of a form table: the texts typed into named edits, the button
// clicked, and either the box or toast shown or the body sent (with the
// path it goes to).
struct Row {
  std::vector<std::pair<const char*, std::string>> edits;
  const char* button;
  // Null demands that no box is open, so an unexpected message fails the row; toast works the same
  // way.
  const char* box;    // or null
  const char* toast;  // or null
  const char* path;   // where the body goes, or null when nothing is sent
  // Compared as exact text: the keys stand in alphabetical order and a newline ends the body.
  std::string body;
};

// Adds to the account fixture what the three forms share: a table runner for single clicks, and a
// stepper for the countdowns. The countdowns need the misc thread registered on the driver's loop,
// so each driver.Run() here begins with that registration.
class ModifyFormsTest : public AccountFormTest {
 protected:
  // Opens a fresh form for each row, fills it, clicks and checks.
  template <typename Form>
  void RunTable(const std::vector<Row>& rows) {
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& row = rows[i];
      SCOPED_TRACE(std::to_string(i) + " " + row.button);
      // The wait below looks for exactly one request, so those of the row before must be gone.
      service.ClearRequests();
      driver.Run([&] {
        ASSERT_TRUE(nbase::ThreadManager::RegisterThread(kThreadMisc));
        auto* form = driver.Open<Form>();
        ASSERT_NE(form, nullptr);
        for (const auto& [name, text] : row.edits) driver.FindAs<ui::RichEdit>(form, name)->SetText(utf8ToWide(text));
        driver.Click(driver.Find(form, row.button));
        driver.RunPending();
        if (row.path) {
          // A request that has arrived is not yet an answer handled. RepliesHandled() closes that
          // gap, without which a row expecting no message could pass before a late box appeared.
          ASSERT_TRUE(PumpUntil([&] { return service.RequestCount(row.path) == 1; }));
          ASSERT_TRUE(RepliesHandled());
        }
        if (row.box) EXPECT_EQ(Boxes(), std::vector<std::string>{row.box});
        else EXPECT_TRUE(Boxes().empty()) << Boxes().front();
        if (row.toast) EXPECT_EQ(Toasts(), std::vector<std::string>{row.toast});
        else EXPECT_TRUE(Toasts().empty()) << Toasts().front();
      });
      // Bodies() also fails the row when the service rejected the request's headers. With no path
      // the count is taken over all paths, so a request to a wrong address is caught as well.
      if (row.path) EXPECT_EQ(Bodies(row.path), std::vector<std::string>{row.body});
      else EXPECT_EQ(service.RequestCount(), 0u);
    }
  }
  // The general HTTP threads have handled their replies and thread 0 has
  // run what they posted.
  bool RepliesHandled() {
    for (int thread : {2, 3, 4, 6, 7})
      if (!backend_test::Drain(thread)) return false;
    // Comes after the drains, because the replies handled there are what post the boxes and toasts
    // to this thread.
    driver.RunPending();
    return true;
  }
  ui::Button* Button(ui::Window* form, const char* name) { return driver.FindAs<ui::Button>(form, name); }
  // Goes one second at a time, so that the tick posted by the repeated task runs before the clock
  // moves on. TickSeconds(58) on a button at 59 leaves it at 1.
  void TickSeconds(int n) {
    for (int i = 0; i < n; ++i) {
      driver.AdvanceTime(1000);
      driver.RunPending();
    }
  }
};

// What the forms send holds codes and digests: none reaches a log line.
TEST(AccountFormBodies, LogLinesKeepNoCodeOrDigest) {
  // One body for each of the three forms, so that the redaction meets each key under which they
  // send a code or a digest, such as "verifyCode", "oldVerifyCode", "pwd" and "enterAgainPwd".
  const char* bodies[] = {
      "{\"mobilePhone\":\"13800000000\",\"newPassword\":\"e14fcd72fc01736928c70c08a0328de5\","
      "\"verifyCode\":\"424242\"}\n",
      "{\"newMobilePhone\":\"13912345678\",\"newVerifyCode\":\"424242\",\"oldMobilePhone\":\"13800000000\","
      "\"oldVerifyCode\":\"434343\"}\n",
      "{\"enterAgainPwd\":\"e14fcd72fc01736928c70c08a0328de5\",\"phone\":\"13800000000\","
      "\"pwd\":\"e14fcd72fc01736928c70c08a0328de5\",\"smsVerCode\":\"424242\"}\n",
  };
  for (const char* body : bodies) {
    const std::string logged = redactSecrets(body);
    // Only the first part of the digest, and below only four digits of a code, are searched for,
    // so a value that is masked in part still fails.
    EXPECT_EQ(logged.find("e10adc"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("4242"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("4343"), std::string::npos) << logged;
    EXPECT_NE(logged.find("13800000000"), std::string::npos) << logged;  // numbers are not secrets
  }
}

// --- the password change ---

TEST_F(ModifyFormsTest, PasswordFormTable) {
  // "密码" in UTF-8 is E5 AF 86 E7 A0 81; the digest is taken over those bytes.
  const std::string utf8Digest = FakeService::Md5Hex("\xE5\xAF\x86\xE7\xA0\x81");
  // Both buttons refuse passwords that are missing or differ, even with a code typed in. Once they
  // are equal, "btn_ok" asks only that the code is not empty: "111" and "9" are sent and the box
  // shows the service's refusal.
  RunTable<ModifyPasswordForm>({
      {{}, "btn_send", "请输入正确的密码", nullptr, nullptr, ""},
      {{{"rich_password", "123456"}, {"rich_again", "123457"}}, "btn_send", "请输入正确的密码", nullptr, nullptr, ""},
      {{{"rich_password", "123456"}}, "btn_send", "请输入正确的密码", nullptr, nullptr, ""},
      {{{"rich_password", "123456"}, {"rich_again", "123456"}, {"rich_code", "111"}}, "btn_ok", "验证码错误", nullptr,
       kPasswordPath,
       "{\"mobilePhone\":\"13800000000\",\"newPassword\":\"e14fcd72fc01736928c70c08a0328de5\",\"verifyCode\":\"111\"}\n"},
      {{{"rich_password", "abc"}, {"rich_again", "abd"}, {"rich_code", "123456"}}, "btn_ok", "请输入正确的密码", nullptr,
       nullptr, ""},
      {{{"rich_password", "123456"}, {"rich_again", "123456"}}, "btn_ok", "请输入验证码", nullptr, nullptr, ""},
      {{{"rich_password", "密码"}, {"rich_again", "密码"}, {"rich_code", "9"}}, "btn_ok", "验证码错误", nullptr,
       kPasswordPath,
       "{\"mobilePhone\":\"13800000000\",\"newPassword\":\"" + utf8Digest + "\",\"verifyCode\":\"9\"}\n"},
  });
}

// Sends three codes from one form: one answered with a text to toast, one refused, one real. The
// request log is not cleared in between, so the third send is recognised by a count of 3.
TEST_F(ModifyFormsTest, PasswordFormSendsTheCodeCountsDownAndChanges) {
  driver.Run([&] {
    ASSERT_TRUE(nbase::ThreadManager::RegisterThread(kThreadMisc));
    auto* form = driver.Open<ModifyPasswordForm>();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(driver.Text(driver.Find(form, "label_phone")), "13800000000");  // in full
    // The edits' limits.
    driver.FindAs<ui::RichEdit>(form, "rich_password")->SetText(std::wstring(40, L'x'));
    // Forty characters are cut to thirty. The text read back is UTF-8, and "x" takes one byte, so
    // the size equals the number of characters.
    EXPECT_EQ(driver.Text(driver.Find(form, "rich_password")).size(), 30u);
    driver.FindAs<ui::RichEdit>(form, "rich_code")->SetText(L"12345678");
    EXPECT_EQ(driver.Text(driver.Find(form, "rich_code")), "123456");
    // Replaces the overlong texts with an equal pair, without which "btn_send" would show a box
    // and send nothing.
    driver.FindAs<ui::RichEdit>(form, "rich_password")->SetText(L"654321");
    driver.FindAs<ui::RichEdit>(form, "rich_again")->SetText(L"654321");
    driver.FindAs<ui::RichEdit>(form, "rich_code")->SetText(L"");

    // A "msg" other than "success" is toasted; the count goes on.
    service.SetReply(kSmsPath, FakeService::Reply(200, "验证码已发送，请注意查收"));
    ui::Button* send = Button(form, "btn_send");
    driver.Click(send);
    // Read straight after the click, before anything is pumped: the click itself locks the button,
    // not the reply.
    EXPECT_EQ(driver.Text(send), "重新发送(60s)");
    EXPECT_FALSE(send->IsEnabled());
    // Waiting here takes real time, while the countdown follows the driver's clock, so no second
    // is lost and the next tick shows 59.
    ASSERT_TRUE(PumpUntil([&] { return !Toasts().empty(); }));
    EXPECT_EQ(Toasts(), std::vector<std::string>{"验证码已发送，请注意查收"});
    TickSeconds(1);
    EXPECT_EQ(driver.Text(send), "重新发送(59s)");
    // 59 less 58 leaves 1, the last number shown; the tick after it is the sixtieth and frees the
    // button.
    TickSeconds(58);
    EXPECT_EQ(driver.Text(send), "重新发送(1s)");
    TickSeconds(1);
    EXPECT_EQ(driver.Text(send), "发送验证码");
    EXPECT_TRUE(send->IsEnabled());

    // A refused send frees the button at once and shows the refusal.
    service.SetReply(kSmsPath, FakeService::Reply(1010, "发送过于频繁"));
    driver.Click(send);
    ASSERT_TRUE(PumpUntil([&] { return !Boxes().empty(); }));
    EXPECT_EQ(Boxes(), std::vector<std::string>{"发送过于频繁"});
    EXPECT_EQ(driver.Text(send), "发送验证码");
    EXPECT_TRUE(send->IsEnabled());
    // The count itself is over, not just the text put back.
    EXPECT_EQ(form->countdown(), 0);
    // This box has to go, or the later waits for a box would end at once on the old one.
    AnswerBoxes("btn_yes");

    // The real send; "success" shows nothing.
    service.ClearReply(kSmsPath);
    driver.Click(send);
    ASSERT_TRUE(PumpUntil([&] { return service.RequestCount(kSmsPath) == 3; }));
    // The 6 is the "smsType" this form sends, as the body checked at the end shows.
    const std::string code = service.SentSmsCode("13800000000", 6);
    EXPECT_EQ(code, FakeService::kDemoSmsCode);
    driver.FindAs<ui::RichEdit>(form, "rich_code")->SetText(utf8ToWide(code));
    // Success: the box's close button keeps the form; its button closes it.
    driver.Click(driver.Find(form, "btn_ok"));
    ASSERT_TRUE(PumpUntil([&] { return !Boxes().empty(); }));
    EXPECT_EQ(Boxes(), std::vector<std::string>{"修改成功，请返回登录界面"});
    EXPECT_TRUE(Toasts().size() <= 1u);  // the earlier toast may still be up
    AnswerBoxes("closebtn");
    EXPECT_EQ(ui::TestDriver::FindWindows(L"ModifyPasswordForm").size(), 1u);
    // A canned success answers the second press, so the test does not depend on the service taking
    // the same code twice.
    service.SetReply(kPasswordPath, FakeService::Ok());
    driver.Click(driver.Find(form, "btn_ok"));
    ASSERT_TRUE(PumpUntil([&] { return !Boxes().empty(); }));
    AnswerBoxes("btn_yes");
    EXPECT_TRUE(ui::TestDriver::FindWindows(L"ModifyPasswordForm").empty());
  });
  // The last of the three sends; the body carries the signed-in user's number, which the form has
  // no edit for.
  EXPECT_EQ(Bodies(kSmsPath).back(), "{\"mobilePhone\":\"13800000000\",\"smsType\":6}\n");
  // The service took the digest of "654321": the next sign-in uses it.
  EXPECT_EQ(service.PasswordMd5(FakeService::kDemoUserId), "c3a5d5e3db1f84500ea96e43e1d80fe1");  // MD5("654321")
  // No sign-out: the session and the settings stay.
  EXPECT_NE(service.SessionUser(UserManager::getInstance().getUserInfo().token), 0);
}

// --- the bound number ---

TEST_F(ModifyFormsTest, PhoneFormTable) {
  // The send buttons compare with the number bound to the account: "btn_send2" refuses 13800000000
  // although the current-number edit is empty. "btn_ok" compares the two edits with each other
  // instead, so a wrong current number such as 13800000009 passes the form and is refused by the
  // service.
  RunTable<ModifyPhoneForm>({
      {{}, "btn_send1", "请输入当前绑定的手机号", nullptr, nullptr, ""},
      {{{"rich_current_phone", "13800000001"}}, "btn_send1", "输入的手机号与当前绑定的手机号不一致", nullptr, nullptr,
       ""},
      {{{"rich_current_phone", "13800000000"}}, "btn_send1", nullptr, nullptr, kSmsPath,
       "{\"mobilePhone\":\"13800000000\",\"smsType\":4}\n"},
      {{}, "btn_send2", "请输入新手机号", nullptr, nullptr, ""},
      {{{"rich_new_phone", "13800000000"}}, "btn_send2", "新手机号不能与原手机号一致", nullptr, nullptr, ""},
      {{{"rich_new_phone", kNewPhone}}, "btn_send2", nullptr, nullptr, kSmsPath,
       "{\"mobilePhone\":\"13912345678\",\"smsType\":4}\n"},
      // Two empty numbers are equal too.
      {{}, "btn_ok", "新手机号不能与原手机号一致", nullptr, nullptr, ""},
      {{{"rich_current_phone", "13800000000"}, {"rich_new_phone", "13800000000"}}, "btn_ok",
       "新手机号不能与原手机号一致", nullptr, nullptr, ""},
      // Empty codes and an unchecked current number still go; the service refuses.
      {{{"rich_current_phone", "13800000009"}, {"rich_new_phone", kNewPhone}}, "btn_ok", "原手机号不正确", nullptr,
       kRebindPath,
       "{\"newMobilePhone\":\"13912345678\",\"newVerifyCode\":\"\",\"oldMobilePhone\":\"13800000009\","
       "\"oldVerifyCode\":\"\"}\n"},
      {{{"rich_current_phone", "13800000000"}, {"rich_new_phone", kNewPhone}}, "btn_ok", "验证码错误", nullptr,
       kRebindPath,
       "{\"newMobilePhone\":\"13912345678\",\"newVerifyCode\":\"\",\"oldMobilePhone\":\"13800000000\","
       "\"oldVerifyCode\":\"\"}\n"},
  });
}

TEST_F(ModifyFormsTest, PhoneFormCountdownsRunTogetherAndResetOnTheirOwn) {
  // Codes to the new number are refused until told otherwise.
  std::atomic<bool> refuseNew{true};
  // One path serves both buttons, so the route tells them apart by the number in the body. The
  // flag is atomic because the test changes it while the route may be reading it.
  service.AddRoute(kSmsPath, FakeService::kSession, [&](const FakeService::Call& call) {
    if (refuseNew && call.json["mobilePhone"].asString() == kNewPhone) return FakeService::Reply(1010, "发送过于频繁");
    return FakeService::Ok();
  });
  driver.Run([&] {
    ASSERT_TRUE(nbase::ThreadManager::RegisterThread(kThreadMisc));
    auto* form = driver.Open<ModifyPhoneForm>();
    ASSERT_NE(form, nullptr);
    // The first three and last four digits are shown and the four between are masked, unlike the
    // password form, which shows the number in full.
    EXPECT_EQ(driver.Text(driver.Find(form, "label_phone")), "138****0000");
    driver.FindAs<ui::RichEdit>(form, "rich_current_phone")->SetText(L"13800000000");
    driver.FindAs<ui::RichEdit>(form, "rich_new_phone")->SetText(utf8ToWide(kNewPhone));
    ui::Button* send1 = Button(form, "btn_send1");
    ui::Button* send2 = Button(form, "btn_send2");
    driver.Click(send1);
    // Puts the first countdown one second ahead of the second, so a button showing the other's
    // count would be noticed.
    TickSeconds(1);
    driver.Click(send2);
    EXPECT_EQ(driver.Text(send1), "重新发送(59s)");
    EXPECT_EQ(driver.Text(send2), "重新发送(60s)");
    // The new number's refusal resets only its own button.
    ASSERT_TRUE(PumpUntil([&] { return !Boxes().empty(); }));
    EXPECT_EQ(Boxes(), std::vector<std::string>{"发送过于频繁"});
    EXPECT_EQ(driver.Text(send2), "发送验证码");
    EXPECT_TRUE(send2->IsEnabled());
    // Still 59: the refusal neither freed this button nor started its count again.
    EXPECT_EQ(driver.Text(send1), "重新发送(59s)");
    EXPECT_FALSE(send1->IsEnabled());
    AnswerBoxes("btn_yes");
    // Lets the next send through, so the second count starts again from 60 while the first goes on
    // from 59.
    refuseNew = false;
    driver.Click(send2);
    TickSeconds(2);
    // Two ticks on: 59 less 2 is 57, and 60 less 2 is 58.
    EXPECT_EQ(form->oldCountdown(), 57);
    EXPECT_EQ(form->newCountdown(), 58);
    EXPECT_EQ(driver.Text(send1), "重新发送(57s)");
    EXPECT_EQ(driver.Text(send2), "重新发送(58s)");
    // The first count goes from 57 to 0 and frees its button, while the second goes from 58 to 1
    // and stays locked for one more tick.
    TickSeconds(57);
    EXPECT_EQ(driver.Text(send1), "发送验证码");
    EXPECT_TRUE(send1->IsEnabled());
    EXPECT_EQ(driver.Text(send2), "重新发送(1s)");
    TickSeconds(1);
    EXPECT_TRUE(send2->IsEnabled());
  });
}

TEST_F(ModifyFormsTest, PhoneFormRebindSignsOutWhateverTheAnswer) {
  // The whole rebind is done twice, once for each way of leaving the success box, as both must
  // sign the user out.
  for (const char* answer : {"btn_yes", "closebtn"}) {
    SCOPED_TRACE(answer);
    // Puts the demo account back under its old number, since the first pass ends with it moved to
    // the new one.
    service.AddAccount({FakeService::kDemoUserId, FakeService::kDemoMobile, FakeService::kDemoPassword,
                        FakeService::kDemoSmsCode, "演示用户"});
    int exits = 0;
    // The handler holds a reference to this pass's counter, so it is removed before the pass ends;
    // left in place it would also outlive the counter.
    const int id = EventBus<>::getInstance().addEvent(EVENT_EXIT_LOGIN, [&] { ++exits; });
    driver.Run([&] {
      ASSERT_TRUE(nbase::ThreadManager::RegisterThread(kThreadMisc));
      auto* form = driver.Open<ModifyPhoneForm>();
      ASSERT_NE(form, nullptr);
      driver.FindAs<ui::RichEdit>(form, "rich_current_phone")->SetText(L"13800000000");
      driver.FindAs<ui::RichEdit>(form, "rich_new_phone")->SetText(utf8ToWide(kNewPhone));
      driver.Click(Button(form, "btn_send1"));
      driver.Click(Button(form, "btn_send2"));
      // The codes are read from the service, so both sends must have been processed there before
      // the test goes on.
      ASSERT_TRUE(PumpUntil([&] {
        return !service.SentSmsCode("13800000000", 4).empty() && !service.SentSmsCode(kNewPhone, 4).empty();
      }));
      // Each code where it was sent: the demo's own, and the new number's.
      const std::string oldCode = service.SentSmsCode("13800000000", 4);
      const std::string newCode = service.SentSmsCode(kNewPhone, 4);
      // The two codes must differ, or swapping them below would prove nothing.
      EXPECT_EQ(oldCode, "123456");
      EXPECT_EQ(newCode, "345678");
      // Swapped codes are refused and the form stays.
      driver.FindAs<ui::RichEdit>(form, "rich_code1")->SetText(utf8ToWide(newCode));
      driver.FindAs<ui::RichEdit>(form, "rich_code2")->SetText(utf8ToWide(oldCode));
      driver.Click(driver.Find(form, "btn_ok"));
      ASSERT_TRUE(PumpUntil([&] { return !Boxes().empty(); }));
      EXPECT_EQ(Boxes(), std::vector<std::string>{"验证码错误"});
      AnswerBoxes("btn_yes");
      // A refused rebind leaves the user signed in.
      EXPECT_EQ(exits, 0);
      driver.FindAs<ui::RichEdit>(form, "rich_code1")->SetText(utf8ToWide(oldCode));
      driver.FindAs<ui::RichEdit>(form, "rich_code2")->SetText(utf8ToWide(newCode));
      driver.Click(driver.Find(form, "btn_ok"));
      ASSERT_TRUE(PumpUntil([&] { return !Boxes().empty(); }));
      EXPECT_EQ(Boxes(), std::vector<std::string>{"修改成功，请返回登录界面"});
      // Success alone does not sign out: the count is 0 while the box is open and 1 once it has
      // been answered.
      EXPECT_EQ(exits, 0);
      AnswerBoxes(answer);
      EXPECT_EQ(exits, 1);
      EXPECT_TRUE(ui::TestDriver::FindWindows(L"ModifyPhoneForm").empty());
    });
    EventBus<>::getInstance().removeEvent(EVENT_EXIT_LOGIN, id);
    // Looked at again after the run has ended, so a second event posted while the form was going
    // away would show.
    EXPECT_EQ(exits, 1);
    FakeService::Account moved;
    EXPECT_TRUE(service.FindAccount(kNewPhone, &moved));
    // The same user id under the new number shows that the account was moved and not a new one
    // made.
    EXPECT_EQ(moved.userId, FakeService::kDemoUserId);
  }
}

// --- the safety password ---

TEST_F(ModifyFormsTest, SafeFormTable) {
  // Rows that break two rules at once fix the order. "12345" without a code asks for the code; an
  // empty first password beside a full second one counts as missing; "123456" with "12345" is a
  // length error although the two also differ. Missing and short input is toasted, while a
  // mismatch and the service's refusal come in a box.
  RunTable<ModifySafeForm>({
      // The code goes without any check of the edits.
      {{}, "btn_send", nullptr, nullptr, kSmsPath, "{\"mobilePhone\":\"13800000000\",\"smsType\":12}\n"},
      // Checks in the order code, presence, length, equality.
      {{}, "btn_ok", nullptr, "请输入验证码", nullptr, ""},
      {{{"rich_new_password1", "12345"}}, "btn_ok", nullptr, "请输入验证码", nullptr, ""},
      {{{"rich_code", "1"}, {"rich_new_password2", "123456"}}, "btn_ok", nullptr, "请输入密码", nullptr, ""},
      {{{"rich_code", "1"}, {"rich_new_password1", "12345"}, {"rich_new_password2", "12345"}}, "btn_ok", nullptr,
       "密码必须为6位", nullptr, ""},
      {{{"rich_code", "1"}, {"rich_new_password1", "123456"}, {"rich_new_password2", "12345"}}, "btn_ok", nullptr,
       "密码必须为6位", nullptr, ""},
      {{{"rich_code", "1"}, {"rich_new_password1", "123456"}, {"rich_new_password2", "654321"}}, "btn_ok",
       "密码不一致，请重新输入", nullptr, nullptr, ""},
      // Six characters of any kind; both digests go.
      {{{"rich_code", "1"}, {"rich_new_password1", "123456"}, {"rich_new_password2", "123456"}}, "btn_ok",
       "验证码错误", nullptr, kSafePath,
       "{\"enterAgainPwd\":\"e14fcd72fc01736928c70c08a0328de5\",\"phone\":\"13800000000\","
       "\"pwd\":\"e14fcd72fc01736928c70c08a0328de5\",\"smsVerCode\":\"1\"}\n"},
  });
}

TEST_F(ModifyFormsTest, SafeFormSetsThePasswordAndClosesOnAnyAnswer) {
  driver.Run([&] {
    ASSERT_TRUE(nbase::ThreadManager::RegisterThread(kThreadMisc));
    auto* form = driver.Open<ModifySafeForm>();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(driver.Text(driver.Find(form, "label_phone")), "138****0000");
    // The three edits share the limit of six: eight digits typed, the first six kept. These texts
    // are replaced before "btn_ok" is clicked.
    for (const char* edit : {"rich_code", "rich_new_password1", "rich_new_password2"}) {
      driver.FindAs<ui::RichEdit>(form, edit)->SetText(L"12345678");
      EXPECT_EQ(driver.Text(driver.Find(form, edit)), "123456") << edit;
    }
    ui::Button* send = Button(form, "btn_send");
    // A refused send frees the button; the next one counts down.
    service.SetReply(kSmsPath, FakeService::Reply(1010, "发送过于频繁"));
    // The edits play no part in a send, so the leftover texts do not matter here.
    driver.Click(send);
    EXPECT_EQ(driver.Text(send), "重新发送(60s)");
    ASSERT_TRUE(PumpUntil([&] { return !Boxes().empty(); }));
    EXPECT_EQ(driver.Text(send), "发送验证码");
    EXPECT_TRUE(send->IsEnabled());
    AnswerBoxes("btn_yes");
    service.ClearReply(kSmsPath);
    driver.Click(send);
    ASSERT_TRUE(PumpUntil([&] { return !service.SentSmsCode("13800000000", 12).empty(); }));
    TickSeconds(1);
    // One second takes one off. A repeated task left over from the refused send would have taken
    // off a second one and shown 58.
    EXPECT_EQ(driver.Text(send), "重新发送(59s)");
    driver.FindAs<ui::RichEdit>(form, "rich_code")->SetText(utf8ToWide(service.SentSmsCode("13800000000", 12)));
    // Letters count as well as digits: the form asks for six characters, not six figures.
    driver.FindAs<ui::RichEdit>(form, "rich_new_password1")->SetText(L"a1b2c3");
    driver.FindAs<ui::RichEdit>(form, "rich_new_password2")->SetText(L"a1b2c3");
    driver.Click(driver.Find(form, "btn_ok"));
    ASSERT_TRUE(PumpUntil([&] { return !Boxes().empty(); }));
    EXPECT_EQ(Boxes(), std::vector<std::string>{"设置成功"});
    // Here the close button ends the form too, whereas the password form stays open after the same
    // answer.
    AnswerBoxes("closebtn");
    EXPECT_TRUE(ui::TestDriver::FindWindows(L"ModifySafeForm").empty());
  });
  // The service holds the digest of the text, so the password itself was hashed before it was
  // sent.
  EXPECT_EQ(service.SecurityPwdMd5(FakeService::kDemoUserId), FakeService::Md5Hex("a1b2c3"));
}

}  // namespace
