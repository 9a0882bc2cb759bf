// The batch-operations and device-management menus against the loopback
// service: the refusals of each entry for the ticked visible phones, the
// request bodies, what a success does, the page addresses, the short-id
// copy and the arrangement of phone windows.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app/backend/analytics_reporter.h"
#include "app/core/app_config.h"
#include "app/core/event_bus.h"
#include "app/core/json_text.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/device_ops/replacement_form.h"
#include "app/main_window/tests/main_window_fixture.h"
#include "app/ui/web_view_form.h"
#include "platform/kit/nbase/framework_thread.h"

namespace main_window_test {
namespace {

using vxtest::FakeService;
using namespace std::chrono_literals;

constexpr char kRebootPath[] = "/vantorix/api/padManage/padReboot";
constexpr char kResetPath[] = "/vantorix/api/padManage/padReset";
constexpr char kRenamePath[] = "/vantorix/api/userEquipment/batchUpdateEquipmentNameV2";
constexpr char kRenewPath[] = "/vantorix/api/userEquipment/batchNewEquipment";
constexpr char kReplacementPath[] = "/vantorix/api/vcCloudOper/batchReplacement";
constexpr char kStopAuthorizePath[] = "/vantorix/api/userEquipment/stopEquipmentAuthorize";
constexpr char kListPath[] = "/vantorix/api/userEquipment/list";
constexpr char kEmpty[] = "至少选中一个以上的设备";
constexpr char kPoweredOff[] = "您选择的设备中包含已关机设备，请重新选择";
constexpr wchar_t kBillingToast[] = L"选择的设备包含停止计费设备，请更改选择设备后重试";
constexpr wchar_t kBannedToast[] = L"选择的设备包含已封禁的设备，请更改选择设备后重试";

// A query value's percent-encoding undone.
std::string Decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct Phone {
  int32_t id = 0;
  bool ticked = true;
  bool visible = true;
  std::string supplier = "5";
  int status = 1;
  int cvmStatus = 100;
  std::string authorizedUserId{};
  std::string padCode{};  // "AC<id>" when empty
  std::string name{};
};

class BatchMenuTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    setenv("VANTORIX_H5_URL", "https://h5.test", 1);
    AnalyticsReporter::setRecordingHook(
        [this](const std::string& id, const AnalyticsReporter::Params&) { events.push_back(id); });
  }
  void TearDown() override {
    AnalyticsReporter::setRecordingHook(nullptr);
    unsetenv("VANTORIX_H5_URL");
    {
      auto lock = UserManager::getInstance().lock();
      auto& users = UserManager::getInstance();
      users.getSelectedPadList().clear();
      users.getVisiblePadList().clear();
      users.getGroupList().clear();
      users.getGroupMap().clear();
      users.getRenamePreviewMap().clear();
    }
    MainWindowTest::TearDown();
  }

  // The full list in the given order with the placeholder last; the visible
  // list holds the visible ones and the placeholder.
  void SetPhones(const std::vector<Phone>& phones) {
    auto lock = UserManager::getInstance().lock();
    auto& users = UserManager::getInstance();
    users.getPadInfoMap().clear();
    auto& all = users.getSelectedPadList();
    auto& visible = users.getVisiblePadList();
    all.clear();
    visible.clear();
    for (const Phone& p : phones) {
      auto pad = AddPad(p.id, p.ticked, p.supplier);
      pad->status = p.status;
      pad->cvmStatus = p.cvmStatus;
      pad->authorizedUserId = p.authorizedUserId;
      if (!p.padCode.empty()) pad->padCode = p.padCode;
      pad->padName = p.name;
      all.push_back(p.id);
      if (p.visible) visible.push_back(p.id);
    }
    auto placeholder = AddPad(0, true, "5");
    placeholder->padCode.clear();
    all.push_back(0);
    visible.push_back(0);
  }

  // Opens the main window and clears what its start-up sent and showed.
  MainForm* Open() {
    MainForm* form = OpenMainForm();
    service.ClearRequests();
    events.clear();
    return form;
  }

  std::vector<Json::Value> Bodies(const std::string& path) {
    std::vector<Json::Value> bodies;
    for (const auto& r : service.Requests()) {
      if (r.path != path) continue;
      Json::Value v;
      EXPECT_TRUE(parseJson(r.body, &v)) << r.body;
      bodies.push_back(v);
    }
    return bodies;
  }
  // Waits for the n-th request of a path and what its reply posted. False
  // when the request never came: the caller stops with ASSERT_TRUE, since an
  // ASSERT in here would only leave this function and the test would go on
  // reading replies that are not there. The wait ends as soon as the request
  // is there; its bound is generous for a busy machine.
  [[nodiscard]] ::testing::AssertionResult WaitFor(const std::string& path, size_t n = 1) {
    if (!service.WaitForRequests(n, 30s, path))
      return ::testing::AssertionFailure() << "request " << n << " of " << path << " did not come within 30 s";
    bool drained = true;
    for (int thread : {kThreadHttp1, kThreadHttp2, kThreadHttp3, kThreadHttp4, kThreadHttp5, kThreadHttp6})
      if (!DrainThread(thread)) drained = false;
    driver.RunPending();
    if (!drained) return ::testing::AssertionFailure() << "the HTTP threads did not drain after " << path;
    return ::testing::AssertionSuccess();
  }
  void CloseBoxes() {
    for (ui::Window* box : MessageBoxes()) box->DestroyWindow();
    for (auto* toast : nim_comp::Toast::GetOpenToasts()) toast->DestroyWindow();
    driver.RunPending();
  }
  // Answers the one open message box with its first button.
  void AnswerYes() {
    ASSERT_EQ(MessageBoxes().size(), 1u);
    ClickInBox(MessageBoxes()[0], "btn_yes");
  }
  size_t Windows(const std::wstring& cls) { return ui::TestDriver::FindWindows(cls).size(); }
  static ui::Window* Menu(const wchar_t* title) {
    HWND hwnd = ui::FindWindow(L"MenuWnd", title);
    return hwnd ? ui::Window::FromHWND(hwnd) : nullptr;
  }

  std::vector<std::string> events;
};

// Every entry that needs ticked phones refuses when no visible phone is
// ticked, even though a hidden one is; none sends or opens anything.
TEST_F(BatchMenuTest, EntriesRefuseAnEmptyVisibleSelection) {
  Run([&] {
    MainForm* form = Open();
    ASSERT_NE(form, nullptr);
    SetPhones({{11, true, false}, {12, false, true}});
    for (const char* item : {"menu_batch_rename", "menu_batch_renew", "menu_batch_start", "menu_batch_stop",
                             "menu_batch_delete", "menu_batch_authorize", "menu_batch_install",
                             "menu_batch_change_machine", "menu_batch_reset", "menu_batch_capy_id"}) {
      SCOPED_TRACE(item);
      driver.Host().clipboard = L"before";
      form->onBatchMenuItem(item);
      driver.RunPending();
      EXPECT_EQ(MessageBoxTexts(), std::vector<std::string>{kEmpty});
      EXPECT_TRUE(ToastTexts().empty());
      EXPECT_EQ(driver.Host().clipboard, L"before");
      CloseBoxes();
    }
    // The immediate reboot asks first, then refuses.
    form->onBatchMenuItem("menu_reboot_immediate");
    EXPECT_EQ(MessageBoxTexts(), std::vector<std::string>{"确定重启设备？"});
    AnswerYes();
    EXPECT_EQ(MessageBoxTexts(), std::vector<std::string>{kEmpty});
    CloseBoxes();
    for (const wchar_t* cls : {L"BatchRenameForm", L"WebViewForm", L"UploadFileForm", L"ReplacementForm"})
      EXPECT_EQ(Windows(cls), 0u) << wideToUtf8(cls);
    for (const char* path : {kRebootPath, kResetPath, kRenewPath, kReplacementPath, kStopAuthorizePath})
      EXPECT_EQ(service.RequestCount(path), 0u) << path;
    form->Close();
  });
}

// A billing-stopped phone among the ticked ones: reboot and reset refuse
// after their confirmation, install and replacement with the toast (billing
// before banned), one-click new device goes ahead and the copy leaves it
// out.
TEST_F(BatchMenuTest, BillingStoppedPhoneRefusalsAndWhatGoesAhead) {
  Run([&] {
    MainForm* form = Open();
    ASSERT_NE(form, nullptr);
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getServiceConfig().halvexShortNumber = 3;
    }
    SetPhones({{21}, {22, true, true, "5", 2}, {23, true, true, "5", 1, 112}});
    for (const char* item : {"menu_reboot_immediate", "menu_batch_reset"}) {
      SCOPED_TRACE(item);
      form->onBatchMenuItem(item);
      AnswerYes();
      EXPECT_EQ(MessageBoxTexts(), std::vector<std::string>{kPoweredOff});
      CloseBoxes();
    }
    for (const char* item : {"menu_batch_install", "menu_batch_change_machine"}) {
      SCOPED_TRACE(item);
      form->onBatchMenuItem(item);
      EXPECT_EQ(ToastTexts(), std::vector<std::wstring>{kBillingToast});
      EXPECT_TRUE(MessageBoxes().empty());
      CloseBoxes();
    }
    EXPECT_EQ(Windows(L"UploadFileForm") + Windows(L"ReplacementForm"), 0u);
    EXPECT_EQ(service.RequestCount(kRebootPath) + service.RequestCount(kResetPath), 0u);

    form->onBatchMenuItem("menu_batch_capy_id");
    EXPECT_EQ(driver.Host().clipboard, L"C21\r\nC23\r\n");
    EXPECT_EQ(ToastTexts(), std::vector<std::wstring>{L"云机ID已复制到剪切板"});
    CloseBoxes();

    // Renew refuses the banned phone only; without it, it sends all.
    form->onBatchMenuItem("menu_batch_renew");
    EXPECT_EQ(ToastTexts(), std::vector<std::wstring>{kBannedToast});
    CloseBoxes();
    SetPhones({{21}, {22, true, true, "5", 2}});
    form->onBatchMenuItem("menu_batch_renew");
    ASSERT_TRUE(WaitFor(kRenewPath));
    ASSERT_EQ(Bodies(kRenewPath).size(), 1u);
    EXPECT_EQ(compactJson(Bodies(kRenewPath)[0], false), R"({"padCodes":["AC21","AC22"]})");
    EXPECT_EQ(service.Records().back().rejected, "");
    EXPECT_TRUE(MessageBoxes().empty());
    form->Close();
  });
}

// Cancel authorisation refuses a mix as a whole and sends the ids of an
// all-authorised selection; the factory reset stops without a question at
// a phone shared with this user, but not at one shared with another
// account or one whose owner id is no number.
TEST_F(BatchMenuTest, AuthorisationChecks) {
  Run([&] {
    MainForm* form = Open();
    ASSERT_NE(form, nullptr);
    SetPhones({{31, true, true, "5", 1, 100, "20002"}, {32}});
    form->onBatchMenuItem("menu_batch_authorize");
    EXPECT_EQ(MessageBoxTexts(), std::vector<std::string>{"您选择的设备中包含非授权设备，请重新选择"});
    CloseBoxes();
    EXPECT_EQ(service.RequestCount(kStopAuthorizePath), 0u);

    SetPhones({{31, true, true, "5", 1, 100, "20002"}, {33, true, true, "1", 1, 100, "20003"}});
    service.SetReply(kStopAuthorizePath, FakeService::Ok());
    form->onBatchMenuItem("menu_batch_authorize");
    ASSERT_TRUE(WaitFor(kStopAuthorizePath));
    EXPECT_EQ(compactJson(Bodies(kStopAuthorizePath).at(0), false), R"({"equipmentIds":[31,33]})");

    struct Case {
      const char* owner;
      bool asks;
    };
    for (const Case& c : {Case{"10001", false}, Case{"20002", true}, Case{"10001x", true}, Case{" 10001", true}}) {
      SCOPED_TRACE(c.owner);
      SetPhones({{34}, {35, true, true, "5", 1, 100, c.owner}});
      form->onBatchMenuItem("menu_batch_reset");
      // The refusal comes from a posted task.
      EXPECT_EQ(MessageBoxes().size(), c.asks ? 1u : 0u);
      driver.RunPending();
      EXPECT_EQ(MessageBoxTexts(),
                std::vector<std::string>{c.asks ? "确定要恢复出厂设置？云机数据将被清空，请谨慎选择！" : "存在被授权设备，请重试"});
      CloseBoxes();
    }
    EXPECT_EQ(service.RequestCount(kResetPath), 0u);
    form->Close();
  });
}

// The reboot goes from thread 5 with "bindIP" "0"; its success closes the
// windows of the ticked phones only and reloads the list. A failure shows
// the service's message.
TEST_F(BatchMenuTest, RebootBodyThreadAndSuccess) {
  Run([&] {
    MainForm* form = Open();
    ASSERT_NE(form, nullptr);
    SetPhones({{41}, {42}, {43, false}});
    StandInPadWindow* ticked = OpenPadWindow(L"PadForm", L"41");
    StandInPadWindow* other = OpenPadWindow(L"PadForm", L"43");
    ASSERT_TRUE(ticked && other);
    HWND tickedHwnd = ticked->GetHWND();
    HWND otherHwnd = other->GetHWND();
    std::vector<int> threads;
    std::mutex mutex;
    const int sub = EventBus<>::getInstance().addEvent(EVENT_CLOSE_SELECTED_PAD, [&] {
      std::lock_guard<std::mutex> lock(mutex);
      threads.push_back(nbase::ThreadManager::QueryThreadId());
    });
    const size_t lists = service.RequestCount(kListPath);
    form->onBatchMenuItem("menu_reboot_immediate");
    AnswerYes();
    ASSERT_TRUE(WaitFor(kRebootPath));
    EXPECT_EQ(compactJson(Bodies(kRebootPath).at(0), false), R"({"bindIP":"0","padCodes":["AC41","AC42"]})");
    EXPECT_TRUE(PumpUntil([&] { return !ui::IsWindow(tickedHwnd); }));
    EXPECT_TRUE(ui::IsWindow(otherHwnd));
    EXPECT_TRUE(service.WaitForRequests(lists + 1, 10s, kListPath));
    {
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_EQ(threads, std::vector<int>{kThreadHttp4});
    }
    EventBus<>::getInstance().removeEvent(EVENT_CLOSE_SELECTED_PAD, sub);
    // The reload found no phones; they come back for the failure.
    SettleRefresh(form);
    SetPhones({{41}, {42}, {43, false}});

    service.SetReply(kRebootPath, FakeService::Reply(500, "设备忙"));
    form->reqBatchReboot(true);
    ASSERT_TRUE(WaitFor(kRebootPath, 2));
    EXPECT_EQ(Bodies(kRebootPath).at(1)["bindIP"].asString(), "1");
    EXPECT_TRUE(PumpUntil([&] { return MessageBoxTexts() == std::vector<std::string>{"设备忙"}; }));
    CloseBoxes();
    other->Close();
    form->Close();
  });
}

// The rename sends the preview map as an array; the replacement keeps data
// only for recoverable phones and only when asked, and its success opens
// the result popup.
TEST_F(BatchMenuTest, TheScheduledRebootFormIsModalOverTheMainWindow) {
  Run([&] {
    MainForm* form = Open();
    ASSERT_NE(form, nullptr);
    std::vector<Phone> phones(2);
    phones[0].id = 41;
    phones[1].id = 42;
    SetPhones(phones);
    form->onBatchMenuItem("menu_reboot_scheduled");
    driver.RunPending();
    auto found = ui::TestDriver::FindWindows(L"ScheduledRebootForm");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->GetParentHWND(), form->GetHWND());
    // The main window, where phones are ticked, waits until it closes.
    EXPECT_FALSE(form->IsWindowEnabled());
    found[0]->Close();
    driver.RunPending();
    EXPECT_TRUE(form->IsWindowEnabled());
  });
}

TEST_F(BatchMenuTest, RenameAndReplacementBodies) {
  Run([&] {
    MainForm* form = Open();
    ASSERT_NE(form, nullptr);
    {
      auto lock = UserManager::getInstance().lock();
      auto& previews = UserManager::getInstance().getRenamePreviewMap();
      previews[51] = "甲-1";
      previews[52] = "甲-2";
    }
    form->reqBatchRename();
    ASSERT_TRUE(WaitFor(kRenamePath));
    Json::Value rename = Bodies(kRenamePath).at(0);
    ASSERT_TRUE(rename.isArray());
    std::set<std::string> entries;
    for (const Json::Value& e : rename) entries.insert(compactJson(e, false));
    EXPECT_EQ(entries, (std::set<std::string>{R"({"equipmentId":51,"padNewName":"甲-1"})",
                                              R"({"equipmentId":52,"padNewName":"甲-2"})"}));
    EXPECT_EQ(service.Records().back().rejected, "");

    {
      auto lock = UserManager::getInstance().lock();
      UserInfo& user = UserManager::getInstance().getUserInfo();
      user.replacementWhiteUser = true;  // supplier "5" may keep data
      user.baiduReplacementWhiteUser = false;
    }
    SetPhones({{61, true, true, "5"}, {62, true, true, "1"}, {63, true, true, "2"}, {64, false}});
    form->onBatchMenuItem("menu_batch_change_machine");
    auto dialogs = ui::TestDriver::FindWindows(L"ReplacementForm");
    ASSERT_EQ(dialogs.size(), 1u);
    auto* dialog = dynamic_cast<ReplacementForm*>(dialogs[0]);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->showChoice());
    EXPECT_TRUE(dialog->showSplit());
    driver.Click(driver.Find(dialog, "option_yes"));
    driver.Click(driver.Find(dialog, "btn_yes"));
    ASSERT_TRUE(WaitFor(kReplacementPath));
    EXPECT_EQ(compactJson(Bodies(kReplacementPath).at(0), false),
              R"({"equipmentList":[{"equipmentId":61,"holdDataFlag":true,"whetherNormalReplace":true},)"
              R"({"equipmentId":62,"holdDataFlag":false,"whetherNormalReplace":true},)"
              R"({"equipmentId":63,"holdDataFlag":false,"whetherNormalReplace":true}]})");
    EXPECT_TRUE(PumpUntil([&] { return Windows(L"ChangeMachineResultFrom") == 1; }));
    // The reload found no phones; they come back.
    SettleRefresh(form);
    SetPhones({{61, true, true, "5"}, {62, true, true, "1"}, {63, true, true, "2"}, {64, false}});

    // Without keeping data nothing is kept; only suppliers "1" and "5" when
    // asked for them.
    form->reqBatchReplacement(false, true);
    ASSERT_TRUE(WaitFor(kReplacementPath, 2));
    EXPECT_EQ(compactJson(Bodies(kReplacementPath).at(1), false),
              R"({"equipmentList":[{"equipmentId":61,"holdDataFlag":false,"whetherNormalReplace":true},)"
              R"({"equipmentId":62,"holdDataFlag":false,"whetherNormalReplace":true}]})");
    // No recoverable phone: the plain warning without the choice.
    SetPhones({{62, true, true, "1"}});
    for (ui::Window* w : ui::TestDriver::FindWindows(L"ChangeMachineResultFrom")) w->DestroyWindow();
    driver.RunPending();
    form->onBatchMenuItem("menu_batch_change_machine");
    dialogs = ui::TestDriver::FindWindows(L"ReplacementForm");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_FALSE(dynamic_cast<ReplacementForm*>(dialogs[0])->showChoice());
    dialogs[0]->DestroyWindow();
    driver.RunPending();
    form->Close();
  });
}

// The app pages carry the pad codes as one encoded JSON value; the device
// pages end in the ids, or in "equipmentId=" when nothing is ticked.
TEST_F(BatchMenuTest, PageAddresses) {
  Run([&] {
    MainForm* form = Open();
    ASSERT_NE(form, nullptr);
    const std::string nav = "https://h5.test/pc-web/navigationPage?parameterUrl=";
    auto lastPage = [&]() -> std::string {
      auto pages = ui::TestDriver::FindWindows(L"WebViewForm");
      if (pages.empty()) return "";
      std::string url = dynamic_cast<WebViewForm*>(pages.back())->url();
      for (ui::Window* w : pages) w->DestroyWindow();
      driver.RunPending();
      return url;
    };
    SetPhones({{71}, {72, true, true, "5", 1, 100, "", "A&B#\"1"}, {73, false}});
    struct App {
      const char* item;
      const char* action;
    };
    for (const App& app : {App{"menu_batch_start", "batchAppstart"}, App{"menu_batch_stop", "batchAppstop"},
                           App{"menu_batch_delete", "batchAppuninstall"}}) {
      SCOPED_TRACE(app.item);
      form->onBatchMenuItem(app.item);
      const std::string url = lastPage();
      const std::string head = nav + "batch/app&action=" + app.action + "&padCodes=";
      ASSERT_EQ(url.substr(0, head.size()), head);
      const std::string value = url.substr(head.size());
      EXPECT_EQ(value.find_first_of("&#\"\n[]"), std::string::npos) << value;
      EXPECT_EQ(Decode(value), R"(["AC71","A&B#\"1"])");
    }
    EXPECT_EQ(std::count(events.begin(), events.end(), "PC_CLICK_CLOUD_MACHINE_BATCH_OPERATION_START_APP"), 1);
    form->onDeviceMenuItem("menu_transfer");
    std::string url = lastPage();
    std::string head = nav + "device/transfer&parameter=&equipmentId=";
    ASSERT_EQ(url.substr(0, head.size()), head);
    EXPECT_EQ(Decode(url.substr(head.size())), "71,72");
    SetPhones({{71, false}});
    form->onDeviceMenuItem("menu_authorize");
    EXPECT_EQ(lastPage(), nav + "device/authorized&parameter=&equipmentId=");
    form->Close();
  });
}

// Short ids by supplier and configured length, from the whole list: a
// ticked phone that the filter hides is copied too.
TEST_F(BatchMenuTest, ShortIdsBySupplierAndLength) {
  Run([&] {
    MainForm* form = Open();
    ASSERT_NE(form, nullptr);
    {
      auto lock = UserManager::getInstance().lock();
      ServiceConfig& config = UserManager::getInstance().getServiceConfig();
      config.baiduShortNumber = 4;
      config.volcanoShortNumber = 0;
      config.halvexShortNumber = 20;
    }
    SetPhones({{81, true, true, "1", 1, 100, "", "BD-81-ABCDEFGH"},
               {82, true, true, "2", 1, 100, "", "VC-82-XYZ"},
               {83, true, true, "5", 1, 100, "", "HV0123456789"},
               {84, true, true, "9", 1, 100, "", "ZZ-84-QQQQ"},
               {85, true, false, "1", 1, 100, "", "BD-85-HIDDEN"},
               {86, false, true, "1", 1, 100, "", "BD-86-NOTTICKED"},
               {87, true, true, "1", 2, 100, "", "BD-87-STOPPED"}});
    EXPECT_EQ(form->collectShortPadIds(), "EFGH\r\n\r\nHV0123456789\r\n\r\nDDEN\r\n");
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getServiceConfig().volcanoShortNumber = -2;
    }
    EXPECT_EQ(form->collectShortPadIds(), "EFGH\r\n\r\nHV0123456789\r\n\r\nDDEN\r\n");
    form->Close();
  });
}

// Three 500-pixel windows on a 1280-pixel monitor: two in the first row,
// the third below at the second one's height; a window whose phone has no
// record comes last.
TEST_F(BatchMenuTest, ArrangementByNameInRows) {
  Run([&] {
    driver.Host().monitor_rect = {0, 0, 1280, 1024};
    driver.Host().work_area = {0, 0, 1280, 1000};
    MainForm* form = Open();
    ASSERT_NE(form, nullptr);
    SetPhones({{91, false, true, "5", 1, 100, "", "", "pad10"},
               {92, false, true, "5", 1, 100, "", "", "pad2"},
               {93, false, true, "5", 1, 100, "", "", "pad2"}});
    struct Win {
      const wchar_t* cls;
      const wchar_t* id;
      int height;
    };
    std::vector<StandInPadWindow*> windows;
    for (const Win& w : {Win{L"PadForm", L"91", 300}, Win{L"PadFormBD", L"92", 420}, Win{L"PadForm", L"93", 380},
                         Win{L"PadForm", L"99", 200}}) {
      StandInPadWindow* window = OpenPadWindow(w.cls, w.id);
      ASSERT_NE(window, nullptr);
      window->Resize(500, w.height);
      window->MoveWindow(300, 300);
      windows.push_back(window);
    }
    windows[0]->Minimize();
    form->onBatchMenuItem("menu_batch_sort");
    EXPECT_EQ(events, std::vector<std::string>{"PC_CLICK_CLOUD_MACHINE_BATCH_OPERATION_WINDOW_SORT"});
    auto at = [](StandInPadWindow* w) {
      ui::UiRect rc = w->GetWindowRect(false);
      return std::make_pair(rc.left, rc.top);
    };
    // pad2 (93, the higher id), pad2 (92), pad10 (91), then 99.
    EXPECT_EQ(at(windows[2]), std::make_pair(0, 0));
    EXPECT_EQ(at(windows[1]), std::make_pair(500, 0));
    EXPECT_EQ(at(windows[0]), std::make_pair(0, 420));
    EXPECT_EQ(at(windows[3]), std::make_pair(500, 420));
    EXPECT_FALSE(windows[0]->IsMinimized());
    for (StandInPadWindow* w : windows) w->Close();
    form->Close();
  });
}

// The menus: under their buttons, one each, the event on every click;
// the sync guard of the device menu; the group submenu without group -3;
// the reboot submenu's entries; the authorisation window opened after the
// menu's event.
TEST_F(BatchMenuTest, MenusAndSubmenus) {
  Run([&] {
    MainForm* form = Open();
    ASSERT_NE(form, nullptr);
    ui::Control* button = driver.Find(form, "btn_batch");
    ASSERT_NE(button, nullptr);
    driver.Click(button);
    ui::Window* menu = Menu(L"BatchMenuWnd");
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(form->currentMenu, menu);
    const ui::UiRect window = form->GetWindowRect(true);
    const ui::UiRect pos = button->GetPos();
    EXPECT_EQ(menu->GetWindowRect().left, window.left + pos.left + pos.GetWidth() / 2 - 80);
    EXPECT_EQ(menu->GetWindowRect().top, window.top + pos.bottom);
    form->showBatchMenu(ui::UiPoint{0, 0});
    driver.Click(button);
    EXPECT_EQ(ui::TestDriver::FindWindows(L"BatchMenuWnd").size(), 1u);
    EXPECT_EQ(events, (std::vector<std::string>{"PC_CLICK_CLOUD_MACHINE_BATCH_OPERATION",
                                                "PC_CLICK_CLOUD_MACHINE_BATCH_OPERATION"}));

    {
      auto lock = UserManager::getInstance().lock();
      auto& users = UserManager::getInstance();
      for (auto [id, name] : {std::pair<int, const char*>{1, "默认分组"}, {-3, "授权给我的"}, {2, "工作"}}) {
        auto group = std::make_shared<GroupInfo>();
        group->groupId = id;
        group->groupName = name;
        users.getGroupMap()[id] = group;
        users.getGroupList().push_back(id);
      }
    }
    form->showBatchGroupMenu(driver.Find(menu, "menu_batch_group"));
    form->showBatchGroupMenu(driver.Find(menu, "menu_batch_group"));
    ASSERT_EQ(ui::TestDriver::FindWindows(L"MenuSubWnd").size(), 1u);
    ui::Window* groups = Menu(L"MenuSubWnd");
    auto* list = driver.FindAs<ui::Box>(groups, "listbox_group");
    ASSERT_NE(list, nullptr);
    std::vector<std::string> names;
    for (int i = 0; i < list->GetCount(); ++i)
      names.push_back(driver.Text(list->GetItemAt(i)->GetWindow()->FindSubControlByName(list->GetItemAt(i),
                                                                                         L"label_group")));
    EXPECT_EQ(names, (std::vector<std::string>{"默认分组", "工作"}));

    events.clear();
    driver.MouseMove(menu, ui::TestDriver::CenterOf(driver.Find(menu, "menu_batch_reboot")));
    ui::Window* reboot = Menu(L"MenuBatchRebootSubWnd");
    ASSERT_NE(reboot, nullptr);
    EXPECT_EQ(events, std::vector<std::string>{"PC_CLICK_CLOUD_MACHINE_BATCH_OPERATION_RESTART"});
    driver.Click(driver.Find(reboot, "menu_reboot_task_detail"));
    driver.RunPending();
    EXPECT_EQ(events.back(), "PC_CLICK_CLOUD_MACHINE_BATCH_OPERATION_RESTART_SCHEDULED_TASK_DETAIL");
    EXPECT_EQ(Windows(L"ScheduledRebootDetailForm"), 1u);
    // Choosing it closed the batch menu and both submenus.
    EXPECT_EQ(Menu(L"BatchMenuWnd"), nullptr);
    EXPECT_EQ(Menu(L"MenuSubWnd"), nullptr);
    EXPECT_EQ(Menu(L"MenuBatchRebootSubWnd"), nullptr);
    EXPECT_EQ(form->currentMenu, nullptr);
    for (ui::Window* w : ui::TestDriver::FindWindows(L"ScheduledRebootDetailForm")) w->DestroyWindow();
    driver.RunPending();

    // The device menu: refused during a synchronised operation.
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getViewState().syncState = 1;
    }
    events.clear();
    driver.Click(driver.Find(form, "btn_authorized"));
    EXPECT_EQ(Menu(L"DeviceMenuWnd"), nullptr);
    EXPECT_EQ(ToastTexts(), std::vector<std::wstring>{L"正在同步操作中，请先关闭同步操作"});
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getViewState().syncState = 0;
    }
    CloseBoxes();
    driver.Click(driver.Find(form, "btn_authorized"));
    ui::Window* device = Menu(L"DeviceMenuWnd");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(form->currentMenu, device);
    driver.Click(driver.Find(device, "menu_authorize_management"));
    driver.RunPending();
    EXPECT_EQ(Windows(L"AuthorizeManagementForm"), 1u);
    EXPECT_EQ(events, (std::vector<std::string>{
                          "PC_CLICK_CLOUD_MACHINE_DEVICE_BAR_AUTHORIZED",
                          "PC_CLICK_CLOUD_MACHINE_DEVICE_MANAGEMENT_AUTHORIZATION_MANAGEMENT"}));
    for (ui::Window* w : ui::TestDriver::FindWindows(L"AuthorizeManagementForm")) w->DestroyWindow();
    driver.RunPending();
    form->Close();
  });
}

// A group chosen in the batch menu's group submenu moves the ticked visible
// phones there through the group request.
TEST_F(BatchMenuTest, TheGroupSubmenuMovesTheTickedVisiblePhones) {
  Run([&] {
    MainForm* form = Open();
    ASSERT_NE(form, nullptr);
    SetPhones({{11}, {12, true, false}, {13, false}});
    {
      auto lock = UserManager::getInstance().lock();
      auto& users = UserManager::getInstance();
      for (auto [id, name] : {std::pair<int, const char*>{1, "默认分组"}, {2, "工作"}}) {
        auto group = std::make_shared<GroupInfo>();
        group->groupId = id;
        group->groupName = name;
        users.getGroupMap()[id] = group;
        users.getGroupList().push_back(id);
      }
    }
    driver.Click(driver.Find(form, "btn_batch"));
    ui::Window* menu = Menu(L"BatchMenuWnd");
    ASSERT_NE(menu, nullptr);
    form->showBatchGroupMenu(driver.Find(menu, "menu_batch_group"));
    ui::Window* groups = Menu(L"MenuSubWnd");
    ASSERT_NE(groups, nullptr);
    auto* list = driver.FindAs<ui::Box>(groups, "listbox_group");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->GetCount(), 2);
    driver.Click(list->GetItemAt(1));
    const std::string path = "/vantorix/api/userPadGroup/operateUserPadGroup";
    ASSERT_TRUE(WaitFor(path));
    const auto bodies = Bodies(path);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["operateType"].asInt(), 3);
    EXPECT_EQ(bodies[0]["newGroupId"].asInt(), 2);
    ASSERT_EQ(bodies[0]["equipmentList"].size(), 1u);
    EXPECT_EQ(bodies[0]["equipmentList"][0].asInt(), 11);
    form->Close();
  });
}

}  // namespace
}  // namespace main_window_test
