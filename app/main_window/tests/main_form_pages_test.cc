// The service's pages in the main window, headless: the bridge functions of
// the three browser views as a page's call reaches them, the addresses that
// each trigger opens, and the customer-service button against the loopback
// service.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <utility>

#include "app/backend/analytics_reporter.h"
#include "app/core/event_bus.h"
#include "app/core/utils.h"
#include "app/main_window/tests/main_window_fixture.h"
#include "app/ui/msgbox.h"
#include "app/ui/tests/recording_opener.h"
#include "app/ui/web_view_form.h"
#include "app/ui/window_class_names.h"
#include "platform/web/cef_control.h"

namespace main_window_test {
namespace {

using namespace std::chrono_literals;
using vxtest::FakeService;

// The origin the tests treat as the service's own. SetUp puts it in VANTORIX_H5_URL and Call()
// uses it when no origin is given. The scheme is part of the comparison: the same host and port
// under http is refused.
constexpr char kH5[] = "https://h5.vexa.test:8443";
// Every page address the tests expect is this prefix plus a route, so "message/" becomes
// ".../navigationPage?parameterUrl=message/".
constexpr char kNav[] = "https://h5.vexa.test:8443/pc-web/navigationPage?parameterUrl=";
// Answers are compared as exact text. This one has no line break at its end, while the two error
// answers below end in one.
constexpr char kSuccess[] = "{ \"message\": \"Success.\" }";
// What getToken answers both to a foreign origin and to the service's own page when the user id or
// the token is missing, so the text does not tell the page which case it met.
constexpr char kNoUser[] = "{\"code\":-1,\"msg\":\"用户信息不存在\"}\n";
constexpr char kRefused[] = "{\"code\":-1}\n";
constexpr char kUserInfoPath[] = "/vantorix/api/user/getUserInfo";
constexpr char kListPath[] = "/vantorix/api/userEquipment/list";
constexpr wchar_t kSyncToast[] = L"正在同步操作中，请先关闭同步操作";

using Answer = std::pair<bool, std::string>;

// Headless fixture: it sets the pages' address around the base fixture's own set-up and records
// the analytics events, while the helpers stand in for a page's call and read or change the state
// that the tests compare.
class PagesTest : public MainWindowTest {
 protected:
  void SetUp() override {
    // Set before the base set-up, so that whatever is started there already finds the test's page
    // address.
    setenv("VANTORIX_H5_URL", kH5, 1);
    MainWindowTest::SetUp();
    AnalyticsReporter::setRecordingHook(
        [this](const std::string& id, const AnalyticsReporter::Params&) { events.push_back(id); });
  }
  void TearDown() override {
    // A test that stops early on an ASSERT can leave a stalled reply behind. It is released first,
    // so that the base tear-down does not meet a request still waiting for its answer.
    service.ReleaseStalled();
    MainWindowTest::TearDown();
    unsetenv("VANTORIX_H5_URL");
    // The hook captures this fixture, so it has to be gone before the fixture is destroyed.
    // Clearing it after the base tear-down means that events reported during that tear-down still
    // land in a live object.
    AnalyticsReporter::setRecordingHook(nullptr);
  }

  // Holds the ids in the order reported, without their parameters. It grows through the whole
  // test, so a test that compares it per step clears it first.
  std::vector<std::string> events;  // analytics events reported

  // A page's call of a bridge function; the answer must come at once.
  Answer Call(nim_comp::CefControlBase* view, const wchar_t* name, const std::string& argument,
              const std::string& origin = kH5) {
    // The callback writes into this local, so the helper fits only bridge functions that answer
    // before the call returns. Work that a function posts for later has not run yet when Call()
    // returns; a test needs driver.RunPending() to see it.
    std::optional<Answer> answer;
    EXPECT_TRUE(view->CallCppFuncForTesting(
        name, argument, [&](bool ok, const std::string& text) { answer = Answer(ok, text); }, origin));
    EXPECT_TRUE(answer.has_value());
    // With no answer the test goes on with a pair that matches none of the expected ones, instead
    // of reading an empty optional.
    return answer.value_or(Answer(false, "no answer"));
  }

  // The navigation options' states, in index order, as a text like "1000".
  static std::string NavStates(MainForm* form) {
    std::string out;
    // The order is the option index: 0 cloud, 1 add, 2 space, 3 activation. A missing box counts
    // as '0'. More than one can be set, as in "1010", and "0000" is a valid state, for example on
    // the settings page.
    for (ui::CheckBox* box : {form->btn_cloud, form->btn_add, form->btn_space, form->btn_activation})
      out += box && box->IsSelected() ? '1' : '0';
    return out;
  }

  // The tests use 1 for a running sync and 0 for none. The lock ends with this function, so it is
  // not held while the test then clicks or posts events.
  static void SetSync(int state) {
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getViewState().syncState = state;
  }

  // The exact text of a getToken answer, compared byte for byte: keys in alphabetical order, no
  // spaces and a line break at the end. Just the terminal type and the token vary; the user is the
  // demo user.
  static std::string Record(const char* terminalType, const std::string& token) {
    return std::string(
               "{\"channel\":\"pc\",\"clientType\":\"pc\",\"pcVersion\":100300018,\"supplierType\":0,"
               "\"terminalType\":\"") +
           terminalType + "\",\"token\":\"" + token + "\",\"userId\":" + std::to_string(FakeService::kDemoUserId) +
           "}\n";
  }
};

// Calls getToken on the three views and takes away one condition at a time (the origin, the user
// id, the token), putting each back before the next, so that every refusal has a single cause.
TEST_F(PagesTest, GetTokenAnswersServicePagesOfASignedInUserWithTheViewsTerminalType) {
  Run([&] {
    MainForm* form = OpenMainForm();
    // An ASSERT in here returns from the lambda alone; the code after Run() in a test still
    // executes.
    ASSERT_NE(form, nullptr);
    // The cloud view reports "Win" with a capital, the other two "win". The difference is part of
    // the expected answer and must not be evened out.
    for (auto [view, type] : {std::pair{form->cef_control, "win"}, std::pair{form->cef_control_activation, "win"},
                              std::pair{form->cef_control_cloud, "Win"}}) {
      SCOPED_TRACE(type);
      ASSERT_NE(view, nullptr);
      // The argument is not parsed: text that is no JSON gets the same full answer as a good call.
      EXPECT_EQ(Call(view, L"getToken", "not json"), Answer(true, Record(type, token)));
      EXPECT_EQ(Call(view, L"getToken", "", "https://evil.test"), Answer(false, kNoUser));
      {
        // Id 0 counts as not signed in even though the token is still there. The braces release
        // the lock before the page's call is made.
        auto lock = UserManager::getInstance().lock();
        UserManager::getInstance().getUserInfo().userId = 0;
      }
      EXPECT_EQ(Call(view, L"getToken", ""), Answer(false, kNoUser));
      {
        // The reverse case: the id is valid again and just the token is empty, which is refused as
        // well.
        auto lock = UserManager::getInstance().lock();
        UserManager::getInstance().getUserInfo().userId = FakeService::kDemoUserId;
        UserManager::getInstance().getUserInfo().token.clear();
      }
      EXPECT_EQ(Call(view, L"getToken", ""), Answer(false, kNoUser));
      {
        // Gives the token back, since the next view in the loop starts with the successful call.
        auto lock = UserManager::getInstance().lock();
        UserManager::getInstance().getUserInfo().token = token;
      }
    }
    form->Close();
  });
}

// Makes the calls that would move a page, open an address or send a request, from three foreign
// origins each, then compares the window's state and the service's request counts with those taken
// before.
TEST_F(PagesTest, PagesOfAnotherOriginAreRefusedAndNothingRuns) {
  uitest::RecordingOpener opener;
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    // Keyed by pointer, so the order of the views varies between runs. That does no harm, because
    // each call is expected to be refused and to leave the state alone.
    const std::map<nim_comp::CefControlBase*, std::vector<std::pair<const wchar_t*, const char*>>> calls = {
        {form->cef_control,
         {{L"openUrl", "{\"url\":\"https://example.test/foreign\"}"},
          {L"setRefreshStatus", ""},
          {L"jumpToMainItem", ""},
          {L"jumpToActivationItem", "{\"type\":1}"},
          {L"jumpToSettingItem", "{\"type\":1}"},
          {L"refreshUserInfo", ""}}},
        {form->cef_control_activation, {{L"jumpToMainItem", ""}, {L"setRefreshStatus", ""}}},
        {form->cef_control_cloud,
         {{L"openUrl", "{\"url\":\"https://example.test/foreign\"}"},
          {L"jumpToMainItem", ""},
          {L"jumpToGoodsItem", "{\"cloudSpaceTab\":2}"}}},
    };
    // Option 2 is a start that none of these calls leads to: they would end on page 0 (main), 1
    // (goods), 3 (activation) or 4 (settings). Any call that ran would therefore show in the page
    // index.
    form->selectNavOption(2);
    form->tabbox_main->SelectItem(2);
    const std::string mainUrl = form->cef_control->GetURL();
    const size_t users = service.RequestCount(kUserInfoPath);
    const size_t lists = service.RequestCount(kListPath);
    for (const auto& [view, list] : calls) {
      for (const auto& [name, argument] : list) {
        // A frame without an origin (a document being left) counts as foreign.
        for (const char* origin : {"https://evil.test", "http://h5.vexa.test:8443", ""}) {
          SCOPED_TRACE(std::string(origin) + " " + argument);
          EXPECT_EQ(Call(view, name, argument, origin), Answer(false, kRefused));
        }
      }
    }
    // Some jumps answer first and move the page from a posted task. Without running those tasks,
    // the checks below would pass even if a refused call had posted one.
    driver.RunPending();
    EXPECT_FALSE(form->refreshPending);
    EXPECT_EQ(form->tabbox_main->GetCurSel(), 2);
    EXPECT_EQ(NavStates(form), "0010");
    EXPECT_EQ(form->cef_control->GetURL(), mainUrl);
    EXPECT_TRUE(ui::TestDriver::FindWindows(window_class::kModifySafeForm).empty());
    EXPECT_EQ(service.RequestCount(kUserInfoPath), users);
    EXPECT_EQ(service.RequestCount(kListPath), lists);
    form->Close();
  });
  // The refused address never reached the handler; an allowed one does.
  EXPECT_EQ(opener.Opened(), "");
}

// Starts each view's call from that view's own option. The cloud option is set in all three cases,
// but the start option is cleared only for the main view: from 1 it gives "1000", while 3 gives
// "1001" and 2 gives "1010".
TEST_F(PagesTest, JumpToMainItemLeavesTheOptionsEachViewGivesAndReloadsTheList) {
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    struct Case {
      nim_comp::CefControlBase* view;
      int before;         // the option selected before the call
      const char* after;  // the options' states after it
    } cases[] = {
        {form->cef_control, 1, "1000"},
        {form->cef_control_activation, 3, "1001"},
        {form->cef_control_cloud, 2, "1010"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.after);
      form->selectNavOption(c.before);
      form->tabbox_main->SelectItem(c.before);
      // Counted anew in each round, because the round before has added a request of its own. The
      // check after SettleRefresh wants exactly one more, so a doubled reload fails too.
      const size_t lists = service.RequestCount(kListPath);
      EXPECT_EQ(Call(c.view, L"jumpToMainItem", "ignored"), Answer(true, kSuccess));
      // Read without running pending tasks: this jump has moved the page by the time its answer is
      // back, unlike the settings and activation jumps.
      EXPECT_EQ(form->tabbox_main->GetCurSel(), 0);
      EXPECT_EQ(NavStates(form), c.after);
      SettleRefresh(form);
      EXPECT_EQ(service.RequestCount(kListPath), lists + 1);
    }
    form->Close();
  });
}

// Takes the jump functions one after another, checking the page index right after the answer and
// again after the pending tasks, which separates the jumps that are put off from those done within
// the call. Arguments that are not JSON and the two refresh functions follow.
TEST_F(PagesTest, JumpsAnswerFirstThenMoveThePagesAndInvalidArgumentsOnlyAnswer) {
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    auto safeForms = [] { return ui::TestDriver::FindWindows(window_class::kModifySafeForm).size(); };
    // Brings back page 0 and its option between steps, so that a page left by the step before
    // cannot satisfy the next check. It leaves the addresses loaded in the views as they are.
    auto reset = [&] {
      form->selectNavOption(0);
      form->tabbox_main->SelectItem(0);
    };

    // Settings, type 0: the page changes once the answer is given.
    reset();
    EXPECT_EQ(Call(form->cef_control, L"jumpToSettingItem", "{\"type\":0}"), Answer(true, kSuccess));
    EXPECT_EQ(form->tabbox_main->GetCurSel(), 0);
    driver.RunPending();
    EXPECT_EQ(form->tabbox_main->GetCurSel(), 4);
    // The settings page is index 4 and has no navigation option of its own, so none stays
    // selected.
    EXPECT_EQ(NavStates(form), "0000");
    EXPECT_EQ(safeForms(), 0u);

    // Type 1 also opens the safety-password form over the settings page.
    reset();
    EXPECT_EQ(Call(form->cef_control_activation, L"jumpToSettingItem", "{\"type\":1}"), Answer(true, kSuccess));
    driver.RunPending();
    EXPECT_EQ(form->tabbox_main->GetCurSel(), 4);
    ASSERT_EQ(safeForms(), 1u);
    ui::Window* safe = ui::TestDriver::FindWindows(window_class::kModifySafeForm).front();
    EXPECT_EQ(safe->GetStyle(), 0xCE0000u);
    EXPECT_TRUE(safe->IsLayeredWindow());
    EXPECT_FALSE(form->IsWindowEnabled());  // modal over the main window
    // The password form keeps the main window disabled; closing it and running the pending tasks
    // must enable it again before the next steps.
    safe->Close();
    driver.RunPending();
    EXPECT_TRUE(form->IsWindowEnabled());

    // Activation: the activation view loads its page.
    reset();
    EXPECT_EQ(Call(form->cef_control, L"jumpToActivationItem", "{\"type\":2}"), Answer(true, kSuccess));
    EXPECT_EQ(form->tabbox_main->GetCurSel(), 0);
    driver.RunPending();
    EXPECT_EQ(form->tabbox_main->GetCurSel(), 3);
    EXPECT_EQ(NavStates(form), "0001");
    // The route has a "?" of its own, written as %3F so that it stays inside the parameterUrl
    // value: "index?tab=1" becomes "index%3Ftab=1". The "&parameter=" after it is left as it is.
    EXPECT_EQ(form->cef_control_activation->GetURL(), std::string(kNav) + "activation-code/index%3Ftab=1&parameter=");

    // Goods (cloud view): the purchase page with the cloud-space tab.
    reset();
    EXPECT_EQ(Call(form->cef_control_cloud, L"jumpToGoodsItem", "{\"cloudSpaceTab\":2}"), Answer(true, kSuccess));
    // The goods jump moves the page within the call, so no pending tasks are run before this
    // check. The cloudSpaceTab of 2 from the argument appears unchanged in the address below.
    EXPECT_EQ(form->tabbox_main->GetCurSel(), 1);
    EXPECT_EQ(NavStates(form), "0100");
    EXPECT_EQ(form->cef_control->GetURL(), std::string(kNav) + "goods/index&tab=3&cloudSpaceTab=2&parameter=");

    // Not JSON: success all the same; goods still switches but loads nothing.
    reset();
    // The addresses that the steps above left behind. Comparing with them afterwards shows that a
    // broken argument loads nothing, even though the answer is still success.
    const std::string loaded = form->cef_control->GetURL();
    const std::string activation = form->cef_control_activation->GetURL();
    for (auto [view, name] :
         {std::pair{form->cef_control, L"jumpToSettingItem"}, std::pair{form->cef_control, L"jumpToActivationItem"},
          std::pair{form->cef_control, L"openUrl"}}) {
      EXPECT_EQ(Call(view, name, "{type:1"), Answer(true, kSuccess));
    }
    // Here the put-off part of the two jumps would run, if the broken argument had let one be
    // posted.
    driver.RunPending();
    EXPECT_EQ(form->tabbox_main->GetCurSel(), 0);
    EXPECT_EQ(safeForms(), 0u);
    EXPECT_EQ(form->cef_control_activation->GetURL(), activation);
    EXPECT_EQ(Call(form->cef_control_cloud, L"jumpToGoodsItem", "nope"), Answer(true, kSuccess));
    EXPECT_EQ(form->tabbox_main->GetCurSel(), 1);
    EXPECT_EQ(NavStates(form), "0100");
    EXPECT_EQ(form->cef_control->GetURL(), loaded);

    // The page's reload request and the user information.
    const size_t users = service.RequestCount(kUserInfoPath);
    EXPECT_EQ(Call(form->cef_control_activation, L"setRefreshStatus", ""), Answer(true, kSuccess));
    EXPECT_TRUE(form->refreshPending);
    EXPECT_EQ(Call(form->cef_control, L"refreshUserInfo", ""), Answer(true, kSuccess));
    // The answer comes before the request has reached the service, so the test waits for the count
    // to grow instead of comparing it at once.
    EXPECT_TRUE(service.WaitForRequests(users + 1, 30s, kUserInfoPath));
    // The cloud view has neither.
    EXPECT_FALSE(form->cef_control_cloud->CallCppFuncForTesting(
        L"setRefreshStatus", "", [](bool, const std::string&) {}, kH5));
    form->Close();
  });
}

// Runs a table of triggers twice, first with a sync running and then without. A guarded trigger
// during a sync must show the toast and change nothing else; every other combination must report
// its event, load its address in the right view and end on the right page.
TEST_F(PagesTest, TriggersOpenTheirAddressesAndGuardedOnesAreRefusedDuringSync) {
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    form->ProcessLayout();
    // Returns a function that looks the control up when the trigger fires, not while the table is
    // built. The "btn_buy2" row relies on this, since it switches the result page first and clicks
    // afterwards.
    auto click = [&](const char* name) { return [this, form, name] { driver.Click(driver.Find(form, name)); }; };
    auto select = click;
    // This and "select" just mark the kind of trigger in the table: "select" is a copy of "click",
    // and "post" hands its function back unchanged.
    auto post = [](std::function<void()> postEvent) { return postEvent; };
    // One row per trigger. Page and options are checked apart because they need not agree: "task"
    // ends on page 1 with "0000", and the two "web" rows stay on page 0 with "1000", as their page
    // opens in a window of its own.
    struct Case {
      const char* what;
      std::function<void()> trigger;
      bool guarded;
      const char* event;  // analytics, empty for none
      const char* view;   // "main", "activation", "web" (the web window)
      int page;           // of "tabbox_main"
      const char* nav;    // options' states after it
      std::string route;
    } cases[] = {
        {"btn_add", select("btn_add"), true, "PC_CLICK_SIDE_NAV_PURCHASE", "main", 1, "0100",
         "goods/index&tab=1&parameter="},
        {"btn_buy1", click("btn_buy1"), false, "PC_CLICK_CLOUD_MACHINE_CREATE", "main", 1, "0100",
         "goods/index&tab=1&parameter="},
        {"btn_buy2",
         [&] {
           form->tabbox_result->SelectItem(2);  // the page without phones holds it
           // The switch above brings up other controls, so the layout runs again before the click.
           form->ProcessLayout();
           click("btn_buy2")();
         },
         false, "PC_CLICK_CLOUD_MACHINE_CREATE", "main", 1, "0100", "goods/index&tab=1&parameter="},
        {"create", post([] { EventBus<>::getInstance().postEvent(EVENT_CREATE_MACHINE); }), false, "", "main", 1,
         "0100", "goods/index&tab=1&parameter="},
        {"renew", post([] { EventBus<int, int, int>::getInstance().postEvent(EVENT_RENEW_MACHINE, 11, 22, 33); }),
         false, "", "main", 1, "0100", "goods/index&tab=2&equipmentId=11&configId=22&goodsId=33&parameter="},
        {"expand", post([] { EventBus<int>::getInstance().postEvent(EVENT_EXPAND_SPACE, 2); }), false, "", "main", 1,
         "0100", "goods/index&tab=3&cloudSpaceTab=2&parameter="},
        {"btn_recharge", click("btn_recharge"), true, "PC_CLICK_TOP_NAV_COIN_RECHARGE", "main", 1, "0100",
         "goods/index&tab=4&parameter="},
        {"btn_bean_num", click("btn_bean_num"), true, "PC_CLICK_TOP_NAV_COIN_RECHARGE", "main", 1, "0100",
         "cloudBeans/buyCloudBeans&parameter="},
        {"btn_coupon_num", click("btn_coupon_num"), true, "PC_CLICK_SIDE_NAV_COUPON", "main", 1, "0100",
         "coupon/index&parameter="},
        {"replace", post([] { EventBus<int, int, int>::getInstance().postEvent(EVENT_UPDATE_MACHINE, 7, -8, 9); }),
         false, "", "main", 1, "0100", "device/deviceReplace&equipmentId=7&configId=-8&goodsId=9&parameter="},
        {"config", post([] { EventBus<int>::getInstance().postEvent(EVENT_UPDATE_CONFIG, 4001); }), false, "", "main",
         1, "0100", "device/upOrDownConfig&equipmentId=4001&parameter="},
        {"task", post([] { EventBus<int>::getInstance().postEvent(EVENT_TASK_DETAILS, 1); }), false, "", "main", 1,
         "0000", "batchTask&parameter=&tab=1"},
        {"btn_activation", select("btn_activation"), true, "", "activation", 3, "0001",
         "activation-code/index%3Ftab=1&parameter="},
        {"btn_goto_activation", click("btn_goto_activation"), false, "PC_CLICK_SETTINGS_ACTIVATION_CODE_REDEEM",
         "activation", 3, "0001", "activation-code/index%3Ftab=1&parameter="},
        {"menu_activation", [form] { form->openActivationPage(); }, false, "", "activation", 3, "0001",
         "activation-code/index%3Ftab=1&parameter="},
        {"btn_message", click("btn_message"), true, "PC_CLICK_TOP_NAV_MESSAGE_CENTER", "web", 0, "1000", "message/"},
        {"menu_coupon", [form] { form->openCouponPage(); }, false, "PC_CLICK_COUPON_HISTORY", "web", 0, "1000",
         "coupon/index&parameter="},
    };
    const std::string blank = "about:blank";
    // Unguarded rows must give the same result in both rounds, which shows that a running sync
    // blocks the guarded ones alone.
    for (int sync : {1, 0}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (sync ? " during sync" : ""));
        form->selectNavOption(0);
        form->tabbox_main->SelectItem(0);
        // Both views start blank. Several rows share one address, for example "btn_add" and
        // "btn_buy1", so an address left over would let a trigger that loads nothing pass.
        form->cef_control->LoadURL(blank);
        form->cef_control_activation->LoadURL(blank);
        // Cleared after the page has been reset and before the trigger, so that the list holds
        // just what this row reports.
        events.clear();
        SetSync(sync);
        c.trigger();
        driver.RunPending();
        const bool refused = sync && c.guarded;
        std::vector<WebViewForm*> webForms;
        for (ui::Window* w : ui::TestDriver::FindWindows(window_class::kWebViewForm))
          webForms.push_back(dynamic_cast<WebViewForm*>(w));
        const std::string view = c.view;
        const std::string want = std::string(kNav) + c.route;
        EXPECT_EQ(ToastTexts(), refused ? std::vector<std::wstring>{kSyncToast} : std::vector<std::wstring>{});
        // A refused click reports no event either: the check for a running sync comes before the
        // report.
        EXPECT_EQ(events, refused || !*c.event ? std::vector<std::string>{} : std::vector<std::string>{c.event});
        // Both views are checked for every row, so an address that loads in the wrong view fails
        // as well.
        EXPECT_EQ(form->cef_control->GetURL(), !refused && view == "main" ? want : blank);
        EXPECT_EQ(form->cef_control_activation->GetURL(), !refused && view == "activation" ? want : blank);
        EXPECT_EQ(webForms.size(), !refused && view == "web" ? 1u : 0u);
        if (!webForms.empty() && webForms[0]) {
          EXPECT_EQ(webForms[0]->url(), want);
          EXPECT_FALSE(form->IsWindowEnabled());
          // The web window disables the main window while it is open. Left open, it would block
          // the clicks of the next rows and be counted among their windows.
          webForms[0]->Close();
        }
        EXPECT_EQ(form->tabbox_main->GetCurSel(), refused ? 0 : c.page);
        EXPECT_EQ(NavStates(form), refused ? "1000" : c.nav);
        // The toast goes by itself.
        driver.AdvanceTime(3000);
        driver.RunPending();
      }
    }
    form->Close();
  });
}

// Clicks the popup's renew button first during a sync, where the popup must stay and nothing may
// load, and then again without one, where the popup goes and the renewal page opens.
TEST_F(PagesTest, ExpiryRenewHidesThePopupAndOpensRenewalUnlessASyncRuns) {
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    ui::Control* popup = driver.Find(form, "box_expire_remind_popup");
    ui::Control* remind = driver.Find(form, "btn_expire_remind");
    // With 0 expiring machines the small reminder button stays hidden after the popup goes; with 2
    // it takes the popup's place. The limit is one machine.
    for (int expiring : {0, 2}) {
      SCOPED_TRACE(expiring);
      form->tabbox_main->SelectItem(0);
      form->expiringCount = expiring;
      // The round before has dismissed the reminder and loaded a page, so the flag, both controls
      // and the address are set back by hand.
      form->expiryReminderDismissed = false;
      popup->SetVisible(true);
      remind->SetVisible(false);
      form->cef_control->LoadURL("about:blank");
      form->ProcessLayout();
      SetSync(1);
      driver.Click(driver.Find(form, "btn_expire_popup_renew"));
      driver.RunPending();
      EXPECT_EQ(ToastTexts(), std::vector<std::wstring>{kSyncToast});
      EXPECT_TRUE(popup->IsVisible());
      EXPECT_FALSE(form->expiryReminderDismissed);
      EXPECT_EQ(form->cef_control->GetURL(), "about:blank");
      SetSync(0);
      driver.Click(driver.Find(form, "btn_expire_popup_renew"));
      driver.RunPending();
      EXPECT_FALSE(popup->IsVisible());
      EXPECT_EQ(remind->IsVisible(), expiring >= 1);
      EXPECT_TRUE(form->expiryReminderDismissed);
      // This address ends after "tab=2", without the "&parameter=" that the routes of the other
      // triggers carry.
      EXPECT_EQ(form->cef_control->GetURL(), std::string(kNav) + "goods/index&tab=2");
      EXPECT_EQ(form->tabbox_main->GetCurSel(), 1);
      EXPECT_EQ(NavStates(form), "0100");
      // Lets the toast of the refused click run out; otherwise the next round, which expects
      // exactly one, could find two.
      driver.AdvanceTime(3000);
      driver.RunPending();
    }
    form->Close();
  });
}

// The marker goes in front of the first "#", or at the end if there is none. It is joined with "&"
// when the address has a query and with "?" when it has not. An empty query still counts as one,
// so "chat?" becomes "chat?&qerl=...". Other schemes give an empty text.
TEST(CustomerServiceAddress, MarkerGoesIntoTheQueryBeforeTheFragment) {
  struct Case {
    const char* address;
    // 64 bits wide: 8589934593 is 2^33 + 1, and cut to 32 bits it would come out as "hft-1".
    int64_t userId;
    const char* want;
  } cases[] = {
      {"https://kf.test/chat?a=1#/home?x=2", 10001,
       "https://kf.test/chat?a=1&qerl=sdkzpwTrbv&fntq=hft-10001#/home?x=2"},
      {"https://kf.test/chat", 10001, "https://kf.test/chat?qerl=sdkzpwTrbv&fntq=hft-10001"},
      {"http://kf.test/chat#frag", 7, "http://kf.test/chat?qerl=sdkzpwTrbv&fntq=hft-7#frag"},
      {"https://kf.test/chat?", 8589934593LL, "https://kf.test/chat?&qerl=sdkzpwTrbv&fntq=hft-8589934593"},
      {"https://kf.test/a#b#c", -3, "https://kf.test/a?qerl=sdkzpwTrbv&fntq=hft--3#b#c"},
      // Only web addresses, with the scheme as the service writes it.
      {"ftp://x", 1, ""},
      {"HTTPS://kf.test/", 1, ""},
      {"javascript:alert(1)//http://", 1, ""},
      {"", 1, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MainForm::customerServiceAddress(c.address, c.userId), c.want) << c.address;
}

// Drives the button through good addresses, failures and a time-out by changing the service's
// reply, and checks after each that the button is enabled again and that the user saw either the
// page or one box.
TEST_F(PagesTest, CustomerServiceOpensTheAddressOrSaysWhyAndTheButtonComesBack) {
  uitest::RecordingOpener opener;
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    form->ProcessLayout();
    ui::Control* chat = driver.Find(form, "btn_chat");
    const std::string path = FakeService::kCustomerServicePath;
    auto reply = [](const std::string& url) {
      Json::Value data(Json::objectValue);
      data["url"] = url;
      return FakeService::Ok(data);
    };
    // Clicks the button and waits for the outcome: a box or the button back.
    auto clickAndWait = [&] {
      // Taken before the click, so that the wait below is for this click's request and not for an
      // earlier one. The button is disabled at once and comes back when the reply has been handled
      // on the UI thread, which is why that needs pumping.
      const size_t sent = service.RequestCount(path);
      driver.Click(chat);
      EXPECT_FALSE(chat->IsEnabled());
      EXPECT_TRUE(service.WaitForRequests(sent + 1, 30s, path));
      EXPECT_TRUE(PumpUntil([&] { return chat->IsEnabled(); }));
    };
    auto closeBoxes = [&] {
      for (ui::Window* box : MessageBoxes()) ClickInBox(box, "btn_yes");
      EXPECT_TRUE(PumpUntil([&] { return MessageBoxes().empty(); }));
    };

    // The service's own address: "&" and the marker before the "#".
    clickAndWait();
    const std::string own = service.Url(std::string(FakeService::kCustomerChatPath) +
                                        "?channel=pc&qerl=sdkzpwTrbv&fntq=hft-10001#/welcome");
    EXPECT_TRUE(opener.WaitFor(own));
    EXPECT_TRUE(MessageBoxTexts().empty());
    // The request is a plain one with the body {"":""}.
    std::vector<vxtest::HttpRequestRecord> requests;
    for (const auto& r : service.Requests())
      if (r.path == path) requests.push_back(r);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, "POST");
    EXPECT_EQ(requests.back().body, "{\"\":\"\"}\n");
    // The service keeps a reason with each request it turns down; an empty one means it accepted
    // the request's form.
    for (const auto& record : service.Records()) {
      if (record.request.path != path) continue;
      EXPECT_EQ(record.rejected, "");
    }

    service.SetReply(path, reply("https://kf.test/chat"));
    clickAndWait();
    EXPECT_TRUE(opener.WaitFor("https://kf.test/chat?qerl=sdkzpwTrbv&fntq=hft-10001"));

    struct Failure {
      vxtest::HttpReply reply;
      const char* box;
    } failures[] = {
        {reply("ftp://x"), "客服地址无效，请重试"},
        // A web address without a host: the desktop's handler is not asked.
        {reply("http://"), "无法打开客服页面，请重试"},
        {FakeService::Ok(Json::Value("no object")), "客服地址无效，请重试"},
        {FakeService::Reply(5001, "客服繁忙"), "客服繁忙"},
        {FakeService::Reply(5001, ""), "获取客服地址失败，请重试"},
    };
    for (const Failure& f : failures) {
      SCOPED_TRACE(f.box);
      service.SetReply(path, f.reply);
      clickAndWait();
      // clickAndWait returns once the button is back, and the box may come after that, so it is
      // waited for separately.
      EXPECT_TRUE(PumpUntil([&] { return !MessageBoxes().empty(); }));
      EXPECT_EQ(MessageBoxTexts(), std::vector<std::string>{f.box});
      closeBoxes();
    }

    // No reply within 30 s of the UI clock: the time-out box; the late
    // reply then changes nothing.
    service.SetReply(path, reply("https://kf.test/late").Stall());
    const size_t sent = service.RequestCount(path);
    driver.Click(chat);
    EXPECT_TRUE(service.WaitForRequests(sent + 1, 30s, path));
    // A second click while one is under way sends nothing.
    driver.Click(chat);
    // One millisecond short of the limit nothing may have happened; the next one must bring the
    // time-out. The test moves the UI clock itself, so the 30 seconds do not pass in real time.
    driver.AdvanceTime(MainForm::kCustomerServiceTimeoutMs - 1);
    EXPECT_FALSE(chat->IsEnabled());
    EXPECT_TRUE(MessageBoxes().empty());
    driver.AdvanceTime(1);
    EXPECT_TRUE(chat->IsEnabled());
    EXPECT_EQ(MessageBoxTexts(), std::vector<std::string>{"获取客服地址超时，请重试"});
    closeBoxes();
    service.ReleaseStalled();
    // Waits until the HTTP threads are done with the released reply, and then runs what they
    // posted to the UI thread. Checking earlier would pass just because the reply had not arrived
    // yet.
    for (int thread : {kThreadHttp1, kThreadHttp2, kThreadHttp3, kThreadHttp4, kThreadHttp5, kThreadHttp6})
      EXPECT_TRUE(DrainThread(thread));
    driver.RunPending();
    EXPECT_TRUE(MessageBoxes().empty());
    EXPECT_TRUE(chat->IsEnabled());
    EXPECT_EQ(service.RequestCount(path), sent + 1);
    EXPECT_EQ(opener.Opened().find("late"), std::string::npos);
    form->Close();
  });
}

// The customer-service page on a desktop that cannot open it: the handler
// exits 3 (no browser: what xdg-open says then, at once or after a second),
// or 4 at once (GNOME and its kind: the desktop's own tool has no browser
// set), or is not there at all. The user is told in words, in one box, with
// the address to open by hand.
TEST_F(PagesTest, CustomerServiceTheDesktopCannotOpenSaysSoOnceWithTheAddress) {
  const std::string dir = TestHome() + "failing-opener/";
  std::filesystem::create_directories(dir);
  std::filesystem::remove(dir + "opened.txt");  // a record of an earlier run in this process
  const std::string script = dir + "open.sh";
  // The temporary stream is closed at the end of the statement, so the script is complete on disk
  // before it is made executable and run. It appends its first argument as one line, which lets
  // the test count the runs.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << dir << "opened.txt'\nexit 3\n";
  chmod(script.c_str(), 0755);
  const std::string failsAtOnce = dir + "fails.sh", findsNothingLater = dir + "later.sh";
  std::ofstream(failsAtOnce) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << dir << "opened.txt'\nsleep 0.1\nexit 4\n";
  std::ofstream(findsNothingLater) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << dir << "opened.txt'\nsleep 1\nexit 3\n";
  chmod(failsAtOnce.c_str(), 0755);
  chmod(findsNothingLater.c_str(), 0755);
  // Reads the whole record, and gives an empty text if no script has written one yet.
  auto opened = [&] {
    std::ifstream in(dir + "opened.txt");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  setShellOpenFailureNotice(nim_comp::ShowShellOpenFailure);
  // The opener and the notice are process-wide. Resetting them in a destructor covers an early
  // return too, so that later tests do not run with the failing scripts.
  struct Restore {
    ~Restore() {
      win::SetWebOpenerForTesting("");
      setShellOpenFailureNotice(nullptr);
    }
  } restore;
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    form->ProcessLayout();
    ui::Control* chat = driver.Find(form, "btn_chat");
    const std::string path = FakeService::kCustomerServicePath;
    const std::string address = service.Url(std::string(FakeService::kCustomerChatPath) +
                                            "?channel=pc&qerl=sdkzpwTrbv&fntq=hft-10001#/welcome");
    struct Case {
      std::string opener;
      std::string text;
    } cases[] = {
        {script, "无法打开网页：系统中没有找到可以打开它的浏览器。\n请复制下面的地址，在浏览器中打开：\n" + address},
        {failsAtOnce, "无法打开网页：系统中没有找到可以打开它的浏览器。\n请复制下面的地址，在浏览器中打开：\n" + address},
        {findsNothingLater,
         "无法打开网页：系统中没有找到可以打开它的浏览器。\n请复制下面的地址，在浏览器中打开：\n" + address},
        {dir + "no-such-opener",
         "无法打开网页：系统中没有打开程序 xdg-open（请安装 xdg-utils）。\n请复制下面的地址，在浏览器中打开：\n" +
             address},
    };
    // The box's text keeps its line breaks as carriage returns.
    auto texts = [&] {
      std::vector<std::string> out = MessageBoxTexts();
      for (std::string& t : out) std::replace(t.begin(), t.end(), '\r', '\n');
      return out;
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.opener);
      win::SetWebOpenerForTesting(c.opener);
      // Each failed click is told, in one box and nothing else.
      for (int click = 0; click < 2; ++click) {
        const size_t sent = service.RequestCount(path);
        driver.Click(chat);
        EXPECT_TRUE(service.WaitForRequests(sent + 1, 30s, path));
        // The button returns with the service's reply, but the box has to wait for the opener to
        // fail, up to a second later for the slow script. Both are needed before the text is
        // compared.
        EXPECT_TRUE(PumpUntil([&] { return chat->IsEnabled() && !MessageBoxes().empty(); }));
        driver.RunPending();
        EXPECT_EQ(texts(), std::vector<std::string>{c.text});
        for (ui::Window* box : MessageBoxes()) ClickInBox(box, "btn_yes");
        EXPECT_TRUE(PumpUntil([&] { return MessageBoxes().empty(); }));
        // Gives a second notice for the same click the chance to appear, so that the check for no
        // box after closing means something.
        driver.RunPending();
        EXPECT_TRUE(MessageBoxes().empty());
      }
    }
    // Two clicks for each of the three handlers that ran.
    std::string six;
    for (int i = 0; i < 6; ++i) six += address + "\n";
    // The exact text shows that each script ran once per click, with the full address and no
    // second try. The opener that does not exist adds no line.
    EXPECT_EQ(opened(), six);
    form->Close();
  });
}

}  // namespace
}  // namespace main_window_test
