// The authorisation management window against the loopback service: what
// opening sends and shows, the search over pad-code tails, select all,
// cancelling one or the ticked authorisations, the refresh event, and the
// analytics each click reports first.
#include "app/device_ops/authorize_management_form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/device_ops/tests/device_ops_test_util.h"

namespace device_ops_test {
namespace {

// Drives the window through its controls and compares three views of the result: the rows on
// screen, the form's padList and shownList, and the requests the service recorded. A typical test
// opens the form, which fetches the list at once, clicks through the helpers, answers a message
// box where one opens, and then checks request bodies, toasts and row ids. The work on the form
// happens inside driver.Run. Request counts include the fetch made by opening, so a count of 1 for
// the list path means that nothing was reloaded.
const auto* const kWorkers = ::testing::AddGlobalTestEnvironment(new backend_test::Workers);

// Shared by a row's cancel button and the batch cancel button, just as kRenewId is by the two
// renewal buttons, so a reported id alone does not tell which of the two was clicked.
constexpr char kCancelId[] = "PC_CLICK_CLOUD_MACHINE_DEVICE_MANAGEMENT_AUTHORIZATION_MANAGEMENT_CANCEL_AUTHORIZATION";
constexpr char kRenewId[] = "PC_CLICK_CLOUD_MACHINE_DEVICE_MANAGEMENT_AUTHORIZATION_MANAGEMENT_RENEW";
constexpr char kSearchId[] = "PC_CLICK_CLOUD_MACHINE_DEVICE_MANAGEMENT_AUTHORIZATION_MANAGEMENT_SEARCH";
constexpr char kResetId[] = "PC_CLICK_CLOUD_MACHINE_DEVICE_MANAGEMENT_AUTHORIZATION_MANAGEMENT_RESET";

// One row as the user reads it.
struct RowText {
  // All five fields take part in the comparison, ticked included. A list of rows written without a
  // tick therefore also asserts that the rows are unticked.
  std::string name, id, account, remaining;
  bool ticked = false;
  bool operator==(const RowText& o) const {
    return name == o.name && id == o.id && account == o.account && remaining == o.remaining && ticked == o.ticked;
  }
};

// Found by googletest through argument-dependent lookup, so a failed comparison prints the rows as
// text instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const RowText& r) {
  return os << "{" << r.name << ", " << r.id << ", " << r.account << ", " << r.remaining << (r.ticked ? ", ticked}" : "}");
}

class AuthorizeManagementTest : public DeviceOpsTest {
 protected:
  AuthorizeManagementForm* OpenForm() { return driver.Open<AuthorizeManagementForm>(); }

  ui::Box* Row(AuthorizeManagementForm* form, int i) { return dynamic_cast<ui::Box*>(form->listBox->GetItemAt(i)); }
  // Looks inside one row because the same control names occur in each row. A missing row or
  // control is recorded as a test failure and null is returned, so the caller carries on with
  // null.
  ui::Control* InRow(AuthorizeManagementForm* form, int i, const char* name) {
    // Rebuilt rows are placed at the next layout, as a screen's paint does
    // before a user can click them.
    form->ProcessLayout();
    ui::Box* row = Row(form, i);
    ui::Control* c = row ? row->FindSubControl(std::string(name)) : nullptr;
    EXPECT_NE(c, nullptr) << "row " << i << " " << name;
    return c;
  }
  // The rows a user sees, in order. Rows the list keeps beyond them must be
  // hidden.
  std::vector<RowText> Rows(AuthorizeManagementForm* form) {
    std::vector<RowText> out;
    // Walks the whole list box, not just shownList, to catch both kinds of mismatch: index i must
    // be visible exactly when i is below shownList.size(). After a search that leaves one of five
    // rows, row 0 must be visible and any rows from index 1 on must be hidden.
    for (int i = 0; i < form->listBox->GetCount(); ++i) {
      if (!Row(form, i)->IsVisible()) {
        EXPECT_GE(static_cast<size_t>(i), form->shownList.size()) << "row " << i << " hidden";
        continue;
      }
      EXPECT_LT(static_cast<size_t>(i), form->shownList.size()) << "row " << i << " shown";
      RowText r;
      r.name = driver.Text(InRow(form, i, "label_authorize_management_name"));
      r.id = driver.Text(InRow(form, i, "label_authorize_management_id"));
      r.account = driver.Text(InRow(form, i, "label_authorized_account"));
      r.remaining = driver.Text(InRow(form, i, "label_authorize_remaining_time"));
      auto* check = dynamic_cast<ui::CheckBox*>(InRow(form, i, "chk_select"));
      // A missing check box reads as unticked here; InRow has already recorded the failure.
      r.ticked = check && check->IsSelected();
      out.push_back(r);
    }
    return out;
  }
  // A click toggles, so calling this twice on a row puts it back; the declining test uses that to
  // untick.
  void Tick(AuthorizeManagementForm* form, int i) { driver.Click(InRow(form, i, "chk_select")); }
  // Goes through the button rather than calling the form, so the click's analytics report and
  // toast happen as they would for a user. An empty text brings back every row.
  void Search(AuthorizeManagementForm* form, const std::string& text) {
    auto* edit = driver.FindAs<ui::RichEdit>(form, "edit_search");
    edit->SetText(utf8ToWide(text));
    driver.Click(driver.Find(form, "btn_search"));
  }
  // Keeps the list's order, so comparing the result with expected ids checks the sequence as well
  // as the membership.
  std::vector<int32_t> Ids(const AuthorizeManagementForm::PadList& list) {
    std::vector<int32_t> out;
    for (const auto& p : list) out.push_back(p->equipmentId);
    return out;
  }
};

// Remaining times as the service words them: 100 minutes, 3 days, 1 hour,
// 14 days, 1 day.
const std::vector<RowText> kLoadedRows = {
    {"办公手机", "123456789", "138****5678", "0天1小时40分钟"},
    {"测试机二号", "987654321", "139****1111", "3天0小时0分钟"},
    {"游戏挂机", "PD7788", "186****2222", "0天1小时0分钟"},
    {"直播备用", "555123999", "177****3333", "14天0小时0分钟"},
    {"备用五号", "000000001", "155****4444", "1天0小时0分钟"},
};

// Swaps masked accounts for whole ones by their first three characters: "138****5678" becomes
// "13812345678". This relies on the five prefixes 138, 139, 186, 177 and 155 being distinct; a
// sixth account sharing one of them would get the wrong number. The rows come in by value, so
// kLoadedRows stays masked.
std::vector<RowText> Unmasked(std::vector<RowText> rows) {
  const char* whole[] = {"13812345678", "13900001111", "18600002222", "17700003333", "15500004444"};
  for (auto& r : rows)
    for (const char* w : whole)
      if (r.account.substr(0, 3) == std::string(w).substr(0, 3)) r.account = w;
  return rows;
}

TEST_F(AuthorizeManagementTest, OpeningSendsTheListRequestAndShowsMaskedRows) {
  driver.Run([&] {
    AuthorizeManagementForm* form = OpenForm();
    ASSERT_NE(form, nullptr);
    // Requested inside the creation: the rows are there once Open returns.
    EXPECT_EQ(Bodies(kListPath), std::vector<std::string>{"{\"\":\"\"}\n"});
    for (const auto& r : service.Records()) EXPECT_EQ(r.rejected, "") << r.request.path;
    EXPECT_EQ(Rows(form), kLoadedRows);
    ASSERT_EQ(form->padList.size(), 5u);
    const PadInfo& first = *form->padList[0];
    EXPECT_EQ(first.equipmentId, 30001);
    EXPECT_EQ(first.padCode, "AC3201A123456789");
    EXPECT_EQ(first.signExpirationTime, "1天1小时40分钟");
    // 100 minutes is the "0天1小时40分钟" that row 0 shows, so the remaining time on screen is the
    // authorisation's and not the sign time checked beside it.
    EXPECT_EQ(first.authorizedExpirationTimeLong, 100);
    // One day, one hour and 40 minutes: 1440 + 60 + 40 = 1540, the same span as the
    // signExpirationTime text.
    EXPECT_EQ(first.signExpirationTimeLong, 1540);
    // Compares the pointers held, so the unfiltered view shares its records with padList instead
    // of holding copies.
    EXPECT_EQ(form->shownList, form->padList);
    EXPECT_TRUE(Reports().empty());  // opening reports nothing
    EXPECT_EQ(EventBus<>::getInstance().subscriberCount(EVENT_REFRESH_AUTHORIZATION_MANAGEMENT), 1u);
    form->Close();
    driver.RunPending();
    // The subscription ends with the window.
    EXPECT_EQ(EventBus<>::getInstance().subscriberCount(EVENT_REFRESH_AUTHORIZATION_MANAGEMENT), 0u);
  });
}

// The parser on replies the service did not send in this shape.
TEST_F(AuthorizeManagementTest, ListParserKeepsOrReplacesTheStoredList) {
  driver.Run([&] {
    AuthorizeManagementForm* form = OpenForm();
    ASSERT_NE(form, nullptr);
    // A copy, not a reference: it has to survive the parser so that the stored list can be
    // compared with it. None of the four replies has an array under "data", and that is what
    // leaves the list alone.
    const auto before = form->padList;
    Json::Value reply;
    for (const char* text : {"{\"code\":200}", "{\"code\":200,\"data\":null}", "{\"code\":200,\"data\":{}}",
                             "{\"code\":200,\"data\":\"x\"}"}) {
      ASSERT_TRUE(Json::Reader().parse(text, reply));
      form->parseAuthorizeList(reply);
      EXPECT_EQ(form->padList, before) << text;
    }
    // Missing keys read as empty or 0; a padCode-less entry keeps none; a
    // minute count that is no 32-bit integer reads 0.
    ASSERT_TRUE(Json::Reader().parse(
        R"({"data":[{"equipmentId":7,"padName":"n","authorizedExpirationTimeLong":2147483647,
                     "signExpirationTimeLong":4294967296},{},5]})",
        reply));
    form->parseAuthorizeList(reply);
    // The empty object and the bare number 5 each still make a blank record instead of being
    // skipped, hence three entries. 2147483647 is the largest 32-bit value and is kept, while
    // 4294967296 is 2 to the power 32 and falls to 0.
    ASSERT_EQ(form->padList.size(), 3u);
    EXPECT_EQ(form->padList[0]->equipmentId, 7);
    EXPECT_EQ(form->padList[0]->padName, "n");
    EXPECT_EQ(form->padList[0]->padCode, "");
    EXPECT_EQ(form->padList[0]->authorizedExpirationTimeLong, 2147483647);
    EXPECT_EQ(form->padList[0]->signExpirationTimeLong, 0);
    EXPECT_EQ(form->padList[1]->equipmentId, 0);
    EXPECT_EQ(form->padList[2]->padName, "");
    ASSERT_TRUE(Json::Reader().parse(R"({"data":[]})", reply));
    // An empty array is a valid answer meaning no authorisations, so it clears the list, unlike
    // the replies without an array above.
    form->parseAuthorizeList(reply);
    EXPECT_TRUE(form->padList.empty());
  });
}

// The match is a substring of the tail, not a prefix: "123" finds 30001 by 123456789 and also
// 30004 by 555123999. For AC3201A123456789 the first seven characters are left out, so "A123"
// fails on its first letter.
TEST_F(AuthorizeManagementTest, SearchMatchesThePadCodeTailOnly) {
  struct Case {
    const char* text;
    std::vector<int32_t> shown;  // empty: no match
  } cases[] = {
      {"123", {30001, 30004}},
      {"456789", {30001}},
      {"123456789", {30001}},
      {"A123", {}},              // reaches the seventh character of AC3201A123456789
      {"AC3201A123456789", {}},  // the whole code is more than its tail
      {"PD7788", {30003}},       // six characters: searched whole
      {"PD", {30003}},
      {"办公", {}},              // names are not searched
      {"1381", {}},              // nor accounts
      {"pd7788", {}},            // case counts
  };
  driver.Run([&] {
    AuthorizeManagementForm* form = OpenForm();
    ASSERT_NE(form, nullptr);
    const size_t lists = service.RequestCount(kListPath);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      // Each case needs all five rows back and unticked. Without this, the Tick below would find
      // row 1 hidden after a one-row match, or would untick it after a search that matched nothing
      // and kept its tick.
      form->reset();
      // Tells the two outcomes apart: a search without a match must keep this tick, a search with
      // one rebuilds the rows and must drop it.
      Tick(form, 1);
      Search(form, c.text);
      if (c.shown.empty()) {
        EXPECT_EQ(Toasts(), std::vector<std::wstring>{L"未找到匹配的设备"});
        // Rows and ticks as they were.
        EXPECT_EQ(Ids(form->shownList), (std::vector<int32_t>{30001, 30002, 30003, 30004, 30005}));
        auto rows = Rows(form);
        ASSERT_EQ(rows.size(), 5u);
        EXPECT_TRUE(rows[1].ticked);
      } else {
        EXPECT_TRUE(Toasts().empty());
        EXPECT_EQ(Ids(form->shownList), c.shown);
        auto rows = Rows(form);
        ASSERT_EQ(rows.size(), c.shown.size());
        for (const auto& r : rows) EXPECT_FALSE(r.ticked);
        // Built by a search: the account shown whole.
        if (c.shown[0] == 30001) {
          EXPECT_EQ(rows[0].account, "13812345678");
        }
      }
      // The next case expects exactly its own toast or none at all, so this one has to be gone
      // first.
      ExpireToasts();
    }
    EXPECT_EQ(service.RequestCount(kListPath), lists);  // searching never asks the service
  });
}

TEST_F(AuthorizeManagementTest, EmptySearchAndResetShowEveryRowUntickedAndUnmasked) {
  driver.Run([&] {
    AuthorizeManagementForm* form = OpenForm();
    ASSERT_NE(form, nullptr);
    auto* all = driver.FindAs<ui::CheckBox>(form, "chk_select_all");
    const size_t lists = service.RequestCount(kListPath);
    for (const char* how : {"empty search", "reset"}) {
      SCOPED_TRACE(how);
      // Matches 30002 alone, through 987654321, so the rows have something to come back from.
      Search(form, "987");
      ASSERT_EQ(form->shownList.size(), 1u);
      driver.Click(all);  // ticks the one row shown
      ASSERT_TRUE(Rows(form)[0].ticked);
      if (std::string(how) == "reset") {
        driver.Click(driver.Find(form, "btn_reset"));
        EXPECT_EQ(driver.Text(driver.Find(form, "edit_search")), "");
      } else {
        Search(form, "");
      }
      // The rows come from the list already held, which is why they are unmasked; kLoadedRows is
      // unticked, so the tick set above must be gone as well.
      EXPECT_EQ(Rows(form), Unmasked(kLoadedRows));
      // The second pass depends on this too: its click on the box has to tick it, and a box left
      // ticked would be cleared instead.
      EXPECT_FALSE(all->IsSelected());
      EXPECT_TRUE(Toasts().empty());
    }
    EXPECT_EQ(service.RequestCount(kListPath), lists);
  });
}

TEST_F(AuthorizeManagementTest, SelectAllTicksAndClearsEveryRowAndIsClearedByARebuild) {
  driver.Run([&] {
    AuthorizeManagementForm* form = OpenForm();
    ASSERT_NE(form, nullptr);
    auto* all = driver.FindAs<ui::CheckBox>(form, "chk_select_all");
    // One row is ticked beforehand to show that select all sets ticks rather than flipping them;
    // flipping would leave 30003 out of the selection below.
    Tick(form, 2);
    driver.Click(all);
    EXPECT_TRUE(all->IsSelected());
    EXPECT_EQ(Ids(form->getSelectedPads()), (std::vector<int32_t>{30001, 30002, 30003, 30004, 30005}));
    driver.Click(all);
    EXPECT_TRUE(form->getSelectedPads().empty());
    // Ticks everything again, so that the checks after the reload have ticks to find cleared.
    driver.Click(all);
    form->loadList();
    EXPECT_FALSE(all->IsSelected());
    EXPECT_TRUE(form->getSelectedPads().empty());
  });
}

TEST_F(AuthorizeManagementTest, BatchCancelAsksForTheTickedCountAndSendsTheirIdsInRowOrder) {
  EventLog events;
  driver.Run([&] {
    AuthorizeManagementForm* form = OpenForm();
    ASSERT_NE(form, nullptr);
    // Ticked from the bottom up: rows 3 and 1 are 30004 and 30002, so a body built in click order
    // would read [30004,30002] and fail the check below.
    Tick(form, 3);
    Tick(form, 1);
    driver.Click(driver.Find(form, "btn_batch_cancel"));
    auto boxes = MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "提示");
    EXPECT_EQ(boxes[0].content, "确定要取消选中的 2 台设备的授权吗？");
    EXPECT_EQ(driver.Text(driver.Find(ui::TestDriver::FindWindows(L"MsgBox")[0], "btn_yes")), "确定");
    EXPECT_EQ(driver.Text(driver.Find(ui::TestDriver::FindWindows(L"MsgBox")[0], "btn_no")), "取消");
    // The request must wait for the answer; the open box alone sends nothing.
    EXPECT_TRUE(Bodies(kStopPath).empty());
    AnswerMessageBox("btn_yes");
    EXPECT_EQ(Bodies(kStopPath), std::vector<std::string>{"{\"equipmentIds\":[30002,30004]}\n"});
    // The main window is asked to reload, the success is told, and the
    // list is fetched again without the two.
    EXPECT_EQ(events.List(), std::vector<std::string>{EVENT_REQ_PADINFOLIST});
    EXPECT_EQ(Toasts(), std::vector<std::wstring>{L"批量取消授权成功"});
    // One request from opening and one from the reload after the cancellation.
    EXPECT_EQ(service.RequestCount(kListPath), 2u);
    EXPECT_EQ(Ids(form->shownList), (std::vector<int32_t>{30001, 30003, 30005}));
    EXPECT_EQ(Rows(form).size(), 3u);
  });
}

TEST_F(AuthorizeManagementTest, SingleCancelSendsTheRowsIdWithoutAMessage) {
  EventLog events;
  driver.Run([&] {
    AuthorizeManagementForm* form = OpenForm();
    ASSERT_NE(form, nullptr);
    // A search first: the row's button acts on its own record.
    Search(form, "PD");
    // With "PD" searched, row 0 is 30003, while row 0 of the full list is 30001. A handler that
    // used the row's index on padList would cancel the wrong authorisation.
    driver.Click(InRow(form, 0, "btn_revoke_authoriza"));
    auto boxes = MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "取消授权");
    EXPECT_EQ(boxes[0].content, "确认取消授权？取消授权后，被授权方将无法使用云机");
    AnswerMessageBox("btn_yes");
    EXPECT_EQ(Bodies(kStopPath), std::vector<std::string>{"{\"equipmentIds\":[30003]}\n"});
    EXPECT_EQ(events.List(), std::vector<std::string>{EVENT_REQ_PADINFOLIST});
    EXPECT_TRUE(Toasts().empty());
    EXPECT_TRUE(MessageBoxes().empty());
    EXPECT_EQ(service.RequestCount(kListPath), 2u);
    // The reload shows all four that remain, so the earlier "PD" search no longer filters the
    // rows.
    EXPECT_EQ(Ids(form->shownList), (std::vector<int32_t>{30001, 30002, 30004, 30005}));
    EXPECT_EQ(Rows(form)[0].account, "138****5678");  // reloaded: masked again
  });
}

TEST_F(AuthorizeManagementTest, DecliningOrClosingTheConfirmationSendsNothing) {
  EventLog events;
  driver.Run([&] {
    AuthorizeManagementForm* form = OpenForm();
    ASSERT_NE(form, nullptr);
    for (const char* answer : {"btn_no", "closebtn"}) {
      SCOPED_TRACE(answer);
      driver.Click(InRow(form, 0, "btn_revoke_authoriza"));
      AnswerMessageBox(answer);
      // The batch button needs a ticked row to open its box; without one it shows a toast and
      // there would be nothing to answer.
      Tick(form, 4);
      driver.Click(driver.Find(form, "btn_batch_cancel"));
      AnswerMessageBox(answer);
      EXPECT_TRUE(MessageBoxes().empty());
      Tick(form, 4);  // untick
    }
    EXPECT_EQ(service.RequestCount(kStopPath), 0u);
    EXPECT_EQ(service.RequestCount(kListPath), 1u);
    EXPECT_EQ(form->shownList.size(), 5u);
  });
  EXPECT_TRUE(events.List().empty());
}

TEST_F(AuthorizeManagementTest, RefusalsShowTheServicesMessageAndChangeNothing) {
  EventLog events;
  driver.Run([&] {
    AuthorizeManagementForm* form = OpenForm();
    ASSERT_NE(form, nullptr);
    // Stays in force for both cancellations below, the single and the batch one, so each gets the
    // same refusal.
    service.SetReply(kStopPath, FakeService::Reply(500, "该设备授权已失效"));
    driver.Click(InRow(form, 2, "btn_revoke_authoriza"));
    AnswerMessageBox("btn_yes");
    auto boxes = MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "系统提示");
    EXPECT_EQ(boxes[0].content, "该设备授权已失效");
    AnswerMessageBox("btn_yes");
    Tick(form, 0);
    driver.Click(driver.Find(form, "btn_batch_cancel"));
    AnswerMessageBox("btn_yes");
    ASSERT_EQ(MessageBoxes().size(), 1u);
    EXPECT_EQ(MessageBoxes()[0].content, "该设备授权已失效");
    AnswerMessageBox("btn_yes");
    EXPECT_EQ(service.RequestCount(kStopPath), 2u);
    EXPECT_EQ(service.RequestCount(kListPath), 1u);
    EXPECT_TRUE(Toasts().empty());
    // A refused cancellation does not rebuild the rows, so the tick made for the batch is still
    // there.
    EXPECT_TRUE(Rows(form)[0].ticked);

    // A refused list request keeps the rows too, and says why.
    service.SetReply(kListPath, FakeService::Reply(500, "服务繁忙"));
    form->loadList();
    driver.RunPending();
    ASSERT_EQ(MessageBoxes().size(), 1u);
    EXPECT_EQ(MessageBoxes()[0].content, "服务繁忙");
    // Equality with kLoadedRows includes unticked rows, yet row 0 was ticked just before. The
    // refused reload thus keeps the records and their masked accounts but not the ticks.
    EXPECT_EQ(Rows(form), kLoadedRows);
  });
  EXPECT_TRUE(events.List().empty());
}

TEST_F(AuthorizeManagementTest, BatchButtonsWithoutATickedRowOnlyShowTheirToasts) {
  // Must come before the form is opened, because the list is fetched during its creation.
  service.SetAuthorizations(FakeService::kDemoUserId, {});
  driver.Run([&] {
    AuthorizeManagementForm* form = OpenForm();
    ASSERT_NE(form, nullptr);
    EXPECT_TRUE(Rows(form).empty());
    driver.Click(driver.Find(form, "btn_batch_cancel"));
    EXPECT_EQ(Toasts(), std::vector<std::wstring>{L"请先选择要取消授权的设备"});
    ExpireToasts();
    driver.Click(driver.Find(form, "btn_batch_renewal"));
    EXPECT_EQ(Toasts(), std::vector<std::wstring>{L"请先选择要续期的设备"});
    EXPECT_TRUE(MessageBoxes().empty());
    EXPECT_TRUE(ui::TestDriver::FindWindows(L"BatchRenewalForm").empty());
  });
  EXPECT_EQ(service.RequestCount(kStopPath), 0u);
}

// The refresh reloads later on the UI thread, not inside the bus's
// delivery; a reply without a "data" array keeps the rows.
TEST_F(AuthorizeManagementTest, RefreshEventReloadsOnTheUiThreadAfterTheDelivery) {
  driver.Run([&] {
    AuthorizeManagementForm* form = OpenForm();
    ASSERT_NE(form, nullptr);
    Search(form, "PD");
    service.SetAuthorizations(FakeService::kDemoUserId, {FivePhones()[4]});
    EventBus<>::getInstance().postEvent(EVENT_REFRESH_AUTHORIZATION_MANAGEMENT);
    // Still the one request from opening: posting the event has merely queued the reload, which
    // runs in RunPending.
    EXPECT_EQ(service.RequestCount(kListPath), 1u);
    driver.RunPending();
    EXPECT_EQ(service.RequestCount(kListPath), 2u);
    // 30005 does not match "PD", although that text is still in the search box: a reload shows the
    // whole new list and does not apply the search again.
    EXPECT_EQ(Ids(form->shownList), std::vector<int32_t>{30005});
    EXPECT_EQ(driver.Text(driver.Find(form, "edit_search")), "PD");  // the text stays

    // A successful reply, so no message box is due, but it carries no array and the single row
    // stays.
    service.SetReply(kListPath, FakeService::Ok());
    EventBus<>::getInstance().postEvent(EVENT_REFRESH_AUTHORIZATION_MANAGEMENT);
    driver.RunPending();
    EXPECT_EQ(service.RequestCount(kListPath), 3u);
    EXPECT_EQ(Ids(form->shownList), std::vector<int32_t>{30005});
    EXPECT_TRUE(MessageBoxes().empty());
    form->Close();
    driver.RunPending();
    // Gone: a refresh asks nothing.
    EventBus<>::getInstance().postEvent(EVENT_REFRESH_AUTHORIZATION_MANAGEMENT);
    driver.RunPending();
    EXPECT_EQ(service.RequestCount(kListPath), 3u);
  });
}

TEST_F(AuthorizeManagementTest, EveryClickReportsItsAnalyticsIdBeforeAnythingElse) {
  struct Case {
    const char* what;
    std::function<void(AuthorizeManagementForm*)> click;
    const char* id;
  };
  driver.Run([&] {
    AuthorizeManagementForm* form = OpenForm();
    ASSERT_NE(form, nullptr);
    // No row is ticked in the whole loop, so both batch buttons stop at their toasts, and "zzz"
    // matches no pad code, which leaves the rows in place for the row buttons at the end.
    std::vector<Case> cases = {
        {"search", [&](AuthorizeManagementForm* f) { Search(f, "zzz"); }, kSearchId},  // then a toast
        {"reset", [&](AuthorizeManagementForm* f) { driver.Click(driver.Find(f, "btn_reset")); }, kResetId},
        {"batch cancel", [&](AuthorizeManagementForm* f) { driver.Click(driver.Find(f, "btn_batch_cancel")); },
         kCancelId},  // then a toast
        {"batch renewal", [&](AuthorizeManagementForm* f) { driver.Click(driver.Find(f, "btn_batch_renewal")); },
         kRenewId},
        {"row cancel", [&](AuthorizeManagementForm* f) { driver.Click(InRow(f, 0, "btn_revoke_authoriza")); },
         kCancelId},  // then the box
        {"row renewal", [&](AuthorizeManagementForm* f) { driver.Click(InRow(f, 0, "btn_renewal")); },
         kRenewId},  // then the dialog
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ClearReports();
      // Counted before the click and compared with the counts stored in the report. If the handler
      // opened a window or sent a request before reporting, the stored count would be one higher.
      const size_t windows = ui::TestDriver::OpenWindows().size();
      const size_t requests = service.RequestCount();
      c.click(form);
      auto reports = Reports();
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].id, c.id);
      EXPECT_EQ(reports[0].openWindows, windows);
      EXPECT_EQ(reports[0].requests, requests);
      // Toasts count as windows, so five of the six kinds of click must raise the count. Reset
      // opens nothing and gets 1 added to pass. The comparison with kResetId is between pointers,
      // which works because the case stores that very array's address.
      EXPECT_GT(ui::TestDriver::OpenWindows().size() + (c.id == kResetId ? 1 : 0), windows);
      // Close whatever the click opened.
      for (ui::Window* w : ui::TestDriver::OpenWindows())
        if (w != form) w->DestroyWindow();
      driver.RunPending();
    }
  });
}

}  // namespace
}  // namespace device_ops_test
