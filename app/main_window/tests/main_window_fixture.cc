/*
 * Builds a signed-in program around a loopback service for each main window test and takes it down
 * again. SetUp resets the process-wide managers, points the HTTP side at the service, swaps in
 * scripted phone sessions and stores the same token in the user data and the settings. Run then
 * starts the UI driver and calls the test's body, in which the windows are opened. Replies are
 * handled on worker threads and finish on the window's thread, so the waiting helpers alternate
 * between draining the former and pumping the latter. TearDown drains the workers before it resets
 * what they use.
 */
#include "app/main_window/tests/main_window_fixture.h"

#include <curl/curl.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <thread>

#include "app/backend/analytics_reporter.h"
#include "app/backend/http_image.h"
#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/misc_thread.h"
#include "app/core/tests/workers_env.h"
#include "app/core/text_util.h"
#include "app/session/pad_base.h"
#include "app/session/pad_control.h"
#include "app/session/pad_controller_factory.h"
#include "app/session/video_box_bd.h"
#include "app/session/video_box_new.h"
#include "testing/session_doubles/session_doubles.h"
#include "app/ui/tile_box_list.h"
#include "platform/kit/ui/win_api.h"
#include "platform/web/cef_control.h"
#include "platform/web/cef_manager.h"
#include "platform/win/instance.h"

namespace main_window_test {

namespace {

using namespace std::chrono_literals;

// Registered while globals are initialised, so it is in place before the tests run; the test
// framework owns the object. kThreadMisc is registered by Run instead.
const auto* const kWorkers = ::testing::AddGlobalTestEnvironment(new vxtest::WorkersButMisc);

void ResetUserState() {
  // One lock spans all the resets, so code that takes it never meets a half-cleared state. Callers
  // must not rely on any of these entries afterwards.
  auto lock = UserManager::getInstance().lock();
  auto& users = UserManager::getInstance();
  users.getUserInfo() = UserInfo{};
  users.getPadInfoMap().clear();
  users.getPadControlMap().clear();
  users.getSelectedPadList().clear();
  users.getVisiblePadList().clear();
  users.getTargetPadList().clear();
  users.getGroupList().clear();
  users.getGroupMap().clear();
  users.getDeviceTypeFilter().clear();
  users.getViewState() = ViewState{};
  users.getServiceConfig() = ServiceConfig{};
}

}  // namespace

bool DrainThread(int thread, std::chrono::milliseconds timeout) {
  // Shared with the posted task, which may still run after the wait has timed out and this
  // function has returned. False means the task was not accepted or did not run in time.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  if (!nbase::ThreadManager::PostTask(thread, [done] { done->set_value(); })) return false;
  return future.wait_for(timeout) == std::future_status::ready;
}

DailyLogFile::DailyLogFile() {
  // mkdtemp writes the final name into this array, so it cannot be a literal. If it fails, dir_
  // stays empty and the log is not started.
  char tmpl[] = "/tmp/main_window_log_XXXXXX";
  if (mkdtemp(tmpl)) dir_ = std::string(tmpl) + "/";
  EXPECT_TRUE(!dir_.empty() && InitDailyLog(dir_));
}

DailyLogFile::~DailyLogFile() {
  // The log is shut down before its folder is removed.
  ShutdownDailyLog();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string DailyLogFile::Text() const {
  // The files are joined in whatever order the folder lists them, so search the text but do not
  // rely on order across files.
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    std::ifstream in(entry.path());
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return text;
}

ui::Control* CreateTestControl(const std::wstring& className) {
  if (className == L"HttpImage") return new ui::HttpImage();
  if (className == L"CefControl") return new nim_comp::CefControl();
  if (className == L"TileBoxList") return new ui::TileBoxList(new ui::MyTileLayout());
  // The phone cards' own.
  if (className == L"VideoBoxNew") return new ui::VideoBoxNew();
  if (className == L"VideoBoxBD") return new ui::VideoBoxBD();
  // Null tells the driver that the name is none of these.
  return nullptr;
}

void MainWindowTest::SetUp() {
  // Comes first because the address and the certificate file below are the started service's. A
  // failure here skips the test's body, but TearDown still runs.
  ASSERT_TRUE(service.Start());
  setenv("VANTORIX_API_URL", service.BaseUrl().c_str(), 1);
  setenv("VANTORIX_CA_FILE", service.ca_file().c_str(), 1);
  HttpManager::GetInstance()->resetForTesting();
  UserManager::getInstance().resetNetworkError(false);
  UserManager::getInstance().setTokenExpired(false);
  ui::ResetQuitForTesting();
  nim_comp::CefManager::GetInstance()->ResetForTesting();
  // Counts the quit instead of ending the test process. It writes to this fixture, so it must not
  // be called once the fixture is gone.
  nim_comp::CefManager::GetInstance()->SetQuitAction([this](int code) {
    ++browserQuits;
    browserQuitCode = code;
  });
  std::error_code ec;
  // Removes settings an earlier test saved, before autoLogin and the token are written below.
  std::filesystem::remove(SettingsFile(), ec);
  ResetUserState();
  // The card area makes recording controllers: only the window's side counts.
  setPadControllerMakerForTesting(
      [](const std::shared_ptr<PadInfo>&) { return std::make_shared<vxtest::RecordingPad>(); });
  // A real controller a test makes itself plays a scripted phone.
  PadControl::setConnectionFactory([] { return std::make_shared<vxtest::FakePhone>(); });
  // No phones unless a test scripts them.
  service.SetReply("/vantorix/api/userEquipment/list", vxtest::FakeService::Ok(Json::Value(Json::arrayValue)));
  token = service.SignIn(vxtest::FakeService::kDemoUserId);
  {
    // Held for this block only; the settings are written after it is released.
    auto lock = UserManager::getInstance().lock();
    UserInfo& user = UserManager::getInstance().getUserInfo();
    user.userId = vxtest::FakeService::kDemoUserId;
    user.token = token;
    user.mobilePhone = vxtest::FakeService::kDemoMobile;
    user.nickName = "演示用户";
    user.couponNumber = 3;
    // Above 4294967295, so a balance squeezed into 32 bits would come out wrong.
    user.accountBalance = 12345678901;
  }
  Settings().setIntegerForKey("autoLogin", 1);
  Settings().setStringForKey("token", token);
}

void MainWindowTest::TearDown() {
  // Requests still under way end against the service, not against the next
  // test's (a dropped connection would raise its network error there).
  for (int thread : {kThreadHttp1, kThreadHttp2, kThreadHttp3, kThreadHttp4, kThreadHttp5, kThreadHttp6})
    EXPECT_TRUE(DrainThread(thread));
  win::SetNewInstanceCommandForTesting({});
  HttpManager::GetInstance()->resetForTesting();
  nim_comp::CefManager::GetInstance()->ResetForTesting();
  ui::ResetQuitForTesting();
  // The hook from RecordAnalytics writes to this fixture and must not outlive it.
  AnalyticsReporter::setRecordingHook(nullptr);
  ResetUserState();
  setPadControllerMakerForTesting({});
  PadControl::setConnectionFactory({});
}

void MainWindowTest::RecordAnalytics() {
  AnalyticsReporter::setRecordingHook(
      [this](const std::string& id, const AnalyticsReporter::Params&) { analytics.push_back(id); });
}

void MainWindowTest::Run(const std::function<void()>& body, int scalePercent) {
  ASSERT_TRUE(driver.Startup(utf8ToWide(std::string(VX_SOURCE_DIR) + "/resources/"), CreateTestControl,
                             scalePercent));
  // The thread that runs the body serves as kThreadMisc. If it cannot be registered the body is
  // skipped, and the test is marked as failed.
  driver.Run([&] {
    ASSERT_TRUE(nbase::ThreadManager::RegisterThread(kThreadMisc));
    body();
  });
}

MainForm* MainWindowTest::OpenMainForm(bool settle) {
  MainForm* form = MainForm::open();
  EXPECT_NE(form, nullptr);
  driver.RunPending();
  // A null form is reported above and returned, so callers check it before use.
  if (form && settle) SettleRefresh(form);
  return form;
}

void MainWindowTest::SettleRefresh(MainForm* form) {
  // An expired token counts as the end too, even with refreshing still set.
  auto ended = [&] { return !form->refreshing.load() || UserManager::getInstance().isTokenExpired(); };
  EXPECT_TRUE(PumpUntil(ended));
  for (int thread : {kThreadHttp1, kThreadHttp2, kThreadHttp3, kThreadHttp4, kThreadHttp5, kThreadHttp6,
                     kThreadHttpPadList})
    EXPECT_TRUE(DrainThread(thread));
  // Replies drained above may have left work for this thread, and that work may begin another
  // refresh, hence the second wait.
  driver.RunPending();
  EXPECT_TRUE(PumpUntil(ended));
}

StandInPadWindow* MainWindowTest::OpenPadWindow(const std::wstring& className, const std::wstring& windowId) {
  return driver.Open<StandInPadWindow>(className, windowId);
}

std::shared_ptr<PadInfo> MainWindowTest::AddPad(int32_t equipmentId, bool selected, const std::string& supplierType) {
  auto pad = makePadInfo();
  pad->equipmentId = equipmentId;
  // Equipment 7 gets the code "AC7".
  pad->padCode = "AC" + std::to_string(equipmentId);
  pad->supplierType = supplierType;
  pad->selected = selected;
  // Locked only once the phone is filled in, so readers of the map never see it half made. An
  // entry with the same id is replaced, and the caller shares the object stored.
  auto lock = UserManager::getInstance().lock();
  UserManager::getInstance().getPadInfoMap()[equipmentId] = pad;
  return pad;
}

bool MainWindowTest::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Pending work runs before each look, and the clock is read only after a failed one, so even a
    // zero timeout gives done one chance.
    driver.RunPending();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
}

std::vector<ui::Window*> MainWindowTest::MessageBoxes() const { return ui::TestDriver::FindWindows(L"MsgBox"); }

std::vector<std::string> MainWindowTest::MessageBoxTexts() {
  std::vector<std::string> out;
  for (ui::Window* box : MessageBoxes()) out.push_back(driver.Text(driver.Find(box, "content")));
  return out;
}

void MainWindowTest::ClickInBox(ui::Window* box, const std::string& button) {
  driver.Click(driver.Find(box, button));
  // Handles what the click set off before returning; the box may be closed by then.
  driver.RunPending();
}

std::vector<std::wstring> MainWindowTest::ToastTexts() const {
  std::vector<std::wstring> out;
  for (auto* toast : nim_comp::Toast::GetOpenToasts()) out.push_back(toast->GetContent());
  return out;
}

std::string MainWindowTest::SettingsFile() const {
  // Joined without a separator, so the data folder's path has to end in one.
  return wideToUtf8(AppConfig::getInstance().getDataDir()) + "UserDefault.xml";
}

}  // namespace main_window_test
