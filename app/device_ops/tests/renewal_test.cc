// The two renewal dialogs against the loopback service: the checks of the
// typed duration, the bodies they send, success (events, close, the
// management window's reload) and refusal, and a reply that arrives after
// the dialog closed.
#include "app/device_ops/renewal_form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/device_ops/authorize_management_form.h"
#include "app/device_ops/batch_renewal_form.h"
#include "app/device_ops/renewal_request.h"
#include "app/device_ops/tests/device_ops_test_util.h"

namespace device_ops_test {
namespace {

// Tests the renewal arithmetic on its own and then through the dialogs. RunTable confirms one
// input per fresh dialog and compares either the toast or the JSON body that the service received.
// Two tests open the dialogs from the management window instead and follow the reply back to its
// list. Requests are counted over a whole test, so expected counts are running totals. The work
// runs beside the UI, so a test pumps or settles it before checking that something happened or did
// not.
constexpr wchar_t kAgree[] = L"请先同意VEXA云手机授权协议";
constexpr wchar_t kZero[] = L"续期时间必须大于0小时";
constexpr wchar_t kRange[] = L"续期时长超出范围";
// Only the single renewal compares against the phone's remaining time, so this toast is missing
// from the batch table.
constexpr wchar_t kTooLong[] = L"续期时间与授权剩余时长总时间不能大于云机剩余时长";

// What one confirmation does: a toast, or the minutes it sends.
struct Input {
  bool agree;
  const char* days;
  const char* hours;
  const wchar_t* toast;  // null: sends
  // Compared only when toast is null. Direct calls to Fill pass 0 here because Fill reads just the
  // first three fields.
  int minutes;
};

class RenewalTest : public DeviceOpsTest {
 protected:
  // The first authorisation: 100 minutes left of a phone with 1540 left.
  std::shared_ptr<PadInfo> FirstRecord() {
    auto pad = makePadInfo();
    pad->equipmentId = 30001;
    pad->padName = "办公手机";
    pad->authorizedUserPhone = "13812345678";
    pad->authorizedExpirationTime = "0天1小时40分钟";
    pad->signExpirationTime = "1天1小时40分钟";
    // The remaining times are stored twice, as text for the labels and as minutes for the check: 1
    // hour 40 is 100, and a day more is 1540.
    pad->authorizedExpirationTimeLong = 100;
    pad->signExpirationTimeLong = 1540;
    return pad;
  }
  void Fill(ui::Window* form, const Input& in) {
    driver.FindAs<ui::CheckBox>(form, "checkbox_agree")->Selected(in.agree, false);
    driver.FindAs<ui::RichEdit>(form, "edit_days")->SetText(utf8ToWide(in.days));
    driver.FindAs<ui::RichEdit>(form, "edit_hours")->SetText(utf8ToWide(in.hours));
  }
  // Confirms each input on a fresh dialog and checks its toast or body.
  template <typename Form>
  void RunTable(const std::vector<Input>& inputs, const std::function<Form*()>& open, const std::string& ids) {
    // Counts the inputs sent so far. The service keeps its requests for the whole test, so the
    // total grows and is not reset per input.
    size_t sent = 0;
    for (const Input& in : inputs) {
      SCOPED_TRACE(std::string(in.agree ? "agreed " : "not agreed ") + in.days + " / " + in.hours);
      Form* form = open();
      ASSERT_NE(form, nullptr);
      Fill(form, in);
      driver.Click(driver.Find(form, "btn_confirm"));
      if (in.toast) {
        EXPECT_EQ(Toasts(), std::vector<std::wstring>{in.toast});
      } else {
        EXPECT_TRUE(Toasts().empty());
        ++sent;
        // The request may not have arrived when the click returns, so wait for it before reading
        // its body; back() could otherwise give the previous input's.
        ASSERT_TRUE(service.WaitForRequests(sent, 30s, kExtendPath));
        EXPECT_EQ(Bodies(kExtendPath).back(),
                  "{\"equipmentIds\":[" + ids + "],\"minutes\":" + std::to_string(in.minutes) + "}\n");
        EXPECT_EQ(form->minutes(), in.minutes);
      }
      // Lets outstanding work finish first, so that a request wrongly sent after a refusal would
      // be in the count.
      SettleWorkers();
      EXPECT_EQ(service.RequestCount(kExtendPath), sent);  // a refusal sent nothing
      // The next input expects exactly its own toast.
      ExpireToasts();
      // A refused dialog stays open, so windows are closed here to give the next input a fresh
      // one.
      for (ui::Window* w : ui::TestDriver::OpenWindows()) w->DestroyWindow();
      driver.RunPending();
    }
  }
};

TEST_F(RenewalTest, ArithmeticReadsSaturatingCountsAndRefusesTotalsBeyond32Bits) {
  using device_ops::ExtensionCheck;
  // Minutes are days x 1440 + hours x 60, and the result is 0 unless the check is kOk. The upper
  // edge is 2147483647: 35791394 hours make 2147483640 and pass, one hour more does not. When both
  // counts saturate with opposite signs the days win, since a day weighs 24 hours, so the total is
  // negative.
  struct {
    const wchar_t* days;
    const wchar_t* hours;
    ExtensionCheck check;
    int minutes;
  } cases[] = {
      {L"1", L"0", ExtensionCheck::kOk, 1440},
      {L"2", L"-5", ExtensionCheck::kOk, 2580},  // only the total counts
      {L"-1", L"25", ExtensionCheck::kOk, 60},
      {L" 3天", L"", ExtensionCheck::kOk, 4320},
      {L"0", L"0", ExtensionCheck::kNotPositive, 0},
      {L"", L"abc", ExtensionCheck::kNotPositive, 0},
      {L"1", L"-24", ExtensionCheck::kNotPositive, 0},
      {L"0", L"35791394", ExtensionCheck::kOk, 2147483640},
      {L"0", L"35791395", ExtensionCheck::kOutOfRange, 0},  // 2147483700 minutes
      {L"1491308", L"2", ExtensionCheck::kOk, 2147483640},
      {L"99999999999", L"0", ExtensionCheck::kOutOfRange, 0},
      // Would wrap to a small positive or a negative count in 32 or 64 bits.
      {L"2982616", L"0", ExtensionCheck::kOutOfRange, 0},  // x1440 = 2^32 + 1920 (1920 in 32 bits)
      {L"99999999999999999999", L"0", ExtensionCheck::kOutOfRange, 0},
      {L"-99999999999999999999", L"99999999999999999999", ExtensionCheck::kNotPositive, 0},
      {L"-99999999999999999999", L"5", ExtensionCheck::kNotPositive, 0},
  };
  for (const auto& c : cases) {
    auto e = device_ops::extensionMinutes(c.days, c.hours);
    EXPECT_EQ(e.check, c.check) << wideToUtf8(c.days) << " / " << wideToUtf8(c.hours);
    EXPECT_EQ(e.minutes, c.minutes) << wideToUtf8(c.days) << " / " << wideToUtf8(c.hours);
  }
}

// The agreement is tested first, as not agreed with 0 / 0 still gives kAgree. The range comes
// before the phone's remaining time: a huge count gives kRange, not kTooLong.
TEST_F(RenewalTest, SingleRenewalShowsTheRecordAndChecksEachInput) {
  driver.Run([&] {
    RenewalForm* form = driver.Open<RenewalForm>(FirstRecord());
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(driver.Text(driver.Find(form, "label_device_name")), "办公手机");
    // The middle four digits of 13812345678 are masked.
    EXPECT_EQ(driver.Text(driver.Find(form, "label_phone_number")), "138****5678");
    EXPECT_EQ(driver.Text(driver.Find(form, "label_auth_remain_time")), "0天1小时40分钟");
    EXPECT_EQ(driver.Text(driver.Find(form, "label_device_expire_time")), "1天1小时40分钟");
    form->DestroyWindow();
    // 100 minutes of authorisation and 1540 of phone time left.
    RunTable<RenewalForm>(
        {
            {false, "1", "0", kAgree, 0},
            {false, "0", "0", kAgree, 0},
            {true, "0", "0", kZero, 0},
            {true, "", "x", kZero, 0},
            {true, "1", "0", nullptr, 1440},
            {true, "0", "5", nullptr, 300},
            {true, "1", "1", kTooLong, 0},        // 1500 + 100 > 1540
            {true, "0", "24", nullptr, 1440},     // 1440 + 100 = 1540: equal is allowed
            {true, "99999999999", "0", kRange, 0},
            {true, "2982616", "0", kRange, 0},    // wraps to 1920 in 32 bits
            {true, "-99999999999", "0", kZero, 0},
        },
        [&] { return driver.Open<RenewalForm>(FirstRecord()); }, "30001");
  });
}

TEST_F(RenewalTest, BatchRenewalShowsTheCountAndSendsEveryIdWithoutAPhoneTimeTest) {
  auto three = [&] {
    std::vector<std::shared_ptr<PadInfo>> pads;
    // The ids are not sorted, and the expected body keeps them in this sequence.
    for (int32_t id : {30004, 30001, 30003}) {
      auto pad = makePadInfo();
      pad->equipmentId = id;
      // With 100 of 101 minutes taken, the single dialog would refuse even one more hour; here
      // 3600 minutes are sent.
      pad->authorizedExpirationTimeLong = 100;
      pad->signExpirationTimeLong = 101;  // hardly any rental left
      pads.push_back(pad);
    }
    return pads;
  };
  auto open = [&]() -> BatchRenewalForm* {
    BatchRenewalForm* form = driver.Open<BatchRenewalForm>();
    if (!form) return nullptr;
    form->setPadList(three());
    form->setDeviceCount(3);
    return form;
  };
  driver.Run([&] {
    BatchRenewalForm* form = open();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(driver.Text(driver.Find(form, "label_device_count")), "3");
    EXPECT_EQ(form->GetIcon(), 108u);
    form->DestroyWindow();
    RunTable<BatchRenewalForm>(
        {
            {false, "2", "12", kAgree, 0},
            {true, "0", "0", kZero, 0},
            {true, "abc", "", kZero, 0},
            {true, "2", "12", nullptr, 3600},
            {true, "2", "-5", nullptr, 2580},
            {true, "0", "35791394", nullptr, 2147483640},
            {true, "0", "35791395", kRange, 0},
            {true, "99999999999", "0", kRange, 0},
        },
        open, "30004,30001,30003");
  });
}

TEST_F(RenewalTest, SuccessPostsBothEventsThenClosesAndTheManagementWindowReloads) {
  EventLog events;
  driver.Run([&] {
    auto* owner = driver.Open<AuthorizeManagementForm>();
    ASSERT_NE(owner, nullptr);
    // Opening the window makes the first list request; the counts checked later build on it.
    ASSERT_EQ(service.RequestCount(kListPath), 1u);
    driver.Click(driver.Find(owner, "btn_reset"));
    owner->ProcessLayout();  // the rebuilt rows are placed, as a paint does
    driver.Click(dynamic_cast<ui::Box*>(owner->listBox->GetItemAt(0))->FindSubControl(std::string("btn_renewal")));
    auto dialogs = ui::TestDriver::FindWindows(L"RenewalForm");
    ASSERT_EQ(dialogs.size(), 1u);
    auto* dialog = dynamic_cast<RenewalForm*>(dialogs[0]);
    EXPECT_EQ(dialog->GetParentHWND(), owner->GetHWND());
    EXPECT_FALSE(owner->IsWindowEnabled());  // fake-modal
    EXPECT_EQ(driver.Text(driver.Find(dialog, "label_phone_number")), "138****5678");

    // Refused: the service's message, the dialog stays with its inputs.
    service.SetReply(kExtendPath, FakeService::Reply(500, "余额不足，续期失败"));
    Fill(dialog, {true, "1", "0", nullptr, 0});
    driver.Click(driver.Find(dialog, "btn_confirm"));
    ASSERT_TRUE(PumpUntil([&] { return !MessageBoxes().empty(); }));
    EXPECT_EQ(MessageBoxes()[0].title, "系统提示");
    EXPECT_EQ(MessageBoxes()[0].content, "余额不足，续期失败");
    AnswerMessageBox("btn_yes");
    EXPECT_EQ(ui::TestDriver::FindWindows(L"RenewalForm").size(), 1u);
    EXPECT_EQ(driver.Text(driver.Find(dialog, "edit_days")), "1");
    // A refusal must leave the owner alone: no event, and no second list request.
    EXPECT_TRUE(events.List().empty());
    EXPECT_EQ(service.RequestCount(kListPath), 1u);

    // Accepted on the next try.
    service.ClearReply(kExtendPath);
    driver.Click(driver.Find(dialog, "btn_confirm"));
    ASSERT_TRUE(PumpUntil([&] { return ui::TestDriver::FindWindows(L"RenewalForm").empty(); }));
    // Runs what is still posted after the close, so that the events and the reloaded rows can be
    // read.
    driver.RunPending();
    EXPECT_EQ(events.List(),
              (std::vector<std::string>{EVENT_REQ_PADINFOLIST, EVENT_REFRESH_AUTHORIZATION_MANAGEMENT}));
    EXPECT_TRUE(owner->IsWindowEnabled());
    // One more list request; the row shows the longer authorisation.
    EXPECT_EQ(service.RequestCount(kListPath), 2u);
    // 100 minutes plus the 1440 sent make 1540, which the row writes as 1 day, 1 hour and 40
    // minutes.
    EXPECT_EQ(driver.Text(dynamic_cast<ui::Box*>(owner->listBox->GetItemAt(0))
                              ->FindSubControl(std::string("label_authorize_remaining_time"))),
              "1天1小时40分钟");
    EXPECT_EQ(service.Authorizations(FakeService::kDemoUserId)[0].authorizedMinutes, 1540);
  });
}

TEST_F(RenewalTest, BatchRenewalFromTheManagementWindowSendsTheTickedRows) {
  EventLog events;
  driver.Run([&] {
    auto* owner = driver.Open<AuthorizeManagementForm>();
    ASSERT_NE(owner, nullptr);
    // Ticked out of row order so that the body can show which order is used: rows 1, 3 and 4 hold
    // 30002, 30004 and 30005.
    for (int row : {4, 1, 3})
      driver.Click(dynamic_cast<ui::Box*>(owner->listBox->GetItemAt(row))->FindSubControl(std::string("chk_select")));
    driver.Click(driver.Find(owner, "btn_batch_renewal"));
    auto dialogs = ui::TestDriver::FindWindows(L"BatchRenewalForm");
    ASSERT_EQ(dialogs.size(), 1u);
    auto* dialog = dynamic_cast<BatchRenewalForm*>(dialogs[0]);
    EXPECT_EQ(driver.Text(driver.Find(dialog, "label_device_count")), "3");
    EXPECT_EQ(dialog->GetIcon(), 108u);
    EXPECT_TRUE(dialog->GetStyle() & WS_THICKFRAME);
    EXPECT_FALSE(owner->IsWindowEnabled());
    // 2 days and 12 hours are 2880 + 720 = 3600 minutes, as in the body below.
    Fill(dialog, {true, "2", "12", nullptr, 0});
    driver.Click(driver.Find(dialog, "btn_confirm"));
    ASSERT_TRUE(PumpUntil([&] { return ui::TestDriver::FindWindows(L"BatchRenewalForm").empty(); }));
    driver.RunPending();
    // Row order, not tick order.
    EXPECT_EQ(Bodies(kExtendPath), std::vector<std::string>{"{\"equipmentIds\":[30002,30004,30005],\"minutes\":3600}\n"});
    EXPECT_EQ(events.List(),
              (std::vector<std::string>{EVENT_REQ_PADINFOLIST, EVENT_REFRESH_AUTHORIZATION_MANAGEMENT}));
    EXPECT_EQ(service.RequestCount(kListPath), 2u);
  });
}

TEST_F(RenewalTest, AReplyAfterTheDialogClosedDoesNothing) {
  EventLog events;
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "accepted");
    // Stall holds the reply back until ReleaseStalled, which opens a gap in which the dialog can
    // be closed with its request still unanswered.
    service.SetReply(kExtendPath, (refuse ? FakeService::Reply(500, "x") : FakeService::Ok()).Stall());
    driver.Run([&] {
      RenewalForm* form = driver.Open<RenewalForm>(FirstRecord());
      ASSERT_NE(form, nullptr);
      Fill(form, {true, "0", "5", nullptr, 0});
      driver.Click(driver.Find(form, "btn_confirm"));
      // The service counts over both passes, and the accepted one runs first, so the refused pass
      // waits for the second request.
      ASSERT_TRUE(service.WaitForRequests(refuse ? 2 : 1, 30s, kExtendPath));
      driver.Click(driver.Find(form, "btn_close"));
      driver.RunPending();
      ASSERT_TRUE(ui::TestDriver::FindWindows(L"RenewalForm").empty());
      service.ReleaseStalled();
      // Lets the late reply be handled; without this the checks below could pass simply because it
      // had not come yet.
      SettleWorkers();
      EXPECT_TRUE(MessageBoxes().empty());
    });
  }
  // The log spans both passes: even an accepted renewal posts no events once its dialog is closed.
  EXPECT_TRUE(events.List().empty());
}

}  // namespace
}  // namespace device_ops_test
