// What the device-operation tests share: the workers, the loopback service
// with the demo user signed in, a headless driver as thread 0, five
// authorised phones, and readers for message boxes, toasts, posted events
// and reported analytics.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/backend/analytics_reporter.h"
#include "app/backend/tests/backend_test_util.h"
#include "app/core/event_bus.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/test_driver.h"
#include "platform/kit/ui/widgets.h"
#include "testing/fake_service/fake_service.h"

namespace device_ops_test {

using namespace std::chrono_literals;
using vxtest::FakeService;

inline constexpr char kListPath[] = "/vantorix/api/padmanage/padAuthorize/list";
inline constexpr char kStopPath[] = "/vantorix/api/userEquipment/stopEquipmentAuthorize";
inline constexpr char kExtendPath[] = "/vantorix/api/padmanage/padAuthorize/extendAuthorizationTime";

// Five authorisations. Tails of the pad codes (last nine characters):
// "123456789", "987654321", "PD7788" (whole), "555123999", "000000001".
inline std::vector<FakeService::Authorization> FivePhones() {
  return {
      {30001, "AC3201A123456789", "办公手机", "13812345678", 100, 1540},
      {30002, "AC3201B987654321", "测试机二号", "13900001111", 4320, 43200},
      {30003, "PD7788", "游戏挂机", "18600002222", 60, 600},
      {30004, "AC3201C555123999", "直播备用", "17700003333", 20160, 129600},
      {30005, "AC3201D000000001", "备用五号", "15500004444", 1440, 525600},
  };
}

// Counts posts of the events the forms raise, in order.
class EventLog {
 public:
  EventLog() {
    auto& bus = EventBus<>::getInstance();
    ids_.push_back(bus.addEvent(EVENT_REQ_PADINFOLIST, [this] { Add(EVENT_REQ_PADINFOLIST); }));
    ids_.push_back(
        bus.addEvent(EVENT_REFRESH_AUTHORIZATION_MANAGEMENT, [this] { Add(EVENT_REFRESH_AUTHORIZATION_MANAGEMENT); }));
  }
  ~EventLog() {
    auto& bus = EventBus<>::getInstance();
    bus.removeEvent(EVENT_REQ_PADINFOLIST, ids_[0]);
    bus.removeEvent(EVENT_REFRESH_AUTHORIZATION_MANAGEMENT, ids_[1]);
  }
  std::vector<std::string> List() {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    list_.clear();
  }

 private:
  void Add(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    list_.push_back(name);
  }
  std::mutex mutex_;
  std::vector<std::string> list_;
  std::vector<int> ids_;
};

class DeviceOpsTest : public ::testing::Test {
 protected:
  // One reported analytics event and what had happened by then.
  struct Report {
    std::string id;
    size_t openWindows = 0;  // windows open at the report
    size_t requests = 0;     // requests the service had received
  };

  void SetUp() override {
    ASSERT_TRUE(service.Start());
    setenv("VANTORIX_API_URL", service.BaseUrl().c_str(), 1);
    setenv("VANTORIX_CA_FILE", service.ca_file().c_str(), 1);
    HttpManager::GetInstance()->resetForTesting();
    UserManager::getInstance().resetNetworkError(false);
    UserManager::getInstance().setTokenExpired(false);
    const std::string token = service.SignIn(FakeService::kDemoUserId);
    {
      auto lock = UserManager::getInstance().lock();
      UserInfo& user = UserManager::getInstance().getUserInfo();
      user = UserInfo{};
      user.userId = FakeService::kDemoUserId;
      user.token = token;
    }
    service.SetAuthorizations(FakeService::kDemoUserId, FivePhones());
    AnalyticsReporter::setRecordingHook([this](const std::string& id, const AnalyticsReporter::Params&) {
      std::lock_guard<std::mutex> lock(reports_mutex_);
      reports_.push_back({id, ui::TestDriver::OpenWindows().size(), service.RequestCount()});
    });
    ASSERT_TRUE(driver.Startup(utf8ToWide(std::string(VX_SOURCE_DIR) + "/resources/")));
  }
  void TearDown() override {
    AnalyticsReporter::setRecordingHook(nullptr);
    HttpManager::GetInstance()->resetForTesting();
  }

  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> lock(reports_mutex_);
    return reports_;
  }
  void ClearReports() {
    std::lock_guard<std::mutex> lock(reports_mutex_);
    reports_.clear();
  }

  // Runs thread 0's posted work until done() holds or the time is up.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      driver.RunPending();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
  }
  // Every general HTTP worker has run what it was given, and thread 0 what
  // they posted.
  void SettleWorkers() {
    for (int thread : {2, 3, 4, 5, 6, 7}) ASSERT_TRUE(backend_test::Drain(thread));
    driver.RunPending();
  }

  // Bodies the service received on a path, in order.
  std::vector<std::string> Bodies(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : service.Records())
      if (r.request.path == path) out.push_back(r.request.body);
    return out;
  }

  struct BoxText {
    std::string title;
    std::string content;
  };
  std::vector<BoxText> MessageBoxes() {
    std::vector<BoxText> out;
    for (ui::Window* box : ui::TestDriver::FindWindows(L"MsgBox"))
      out.push_back({driver.Text(driver.Find(box, "title")), driver.Text(driver.Find(box, "content"))});
    return out;
  }
  // Clicks a button of the only open message box and runs the answer.
  void AnswerMessageBox(const std::string& button) {
    auto boxes = ui::TestDriver::FindWindows(L"MsgBox");
    ASSERT_EQ(boxes.size(), 1u);
    driver.Click(driver.Find(boxes[0], button));
    driver.RunPending();
  }
  static std::vector<std::wstring> Toasts() {
    std::vector<std::wstring> out;
    for (auto* toast : nim_comp::Toast::GetOpenToasts()) out.push_back(toast->GetContent());
    return out;
  }
  // Lets every open toast run out.
  void ExpireToasts() { driver.AdvanceTime(2001); }

  FakeService service;
  ui::TestDriver driver;

 private:
  std::mutex reports_mutex_;
  std::vector<Report> reports_;
};

}  // namespace device_ops_test
