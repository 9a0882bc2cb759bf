// Files for a phone, in both phone windows: dropped on the window or chosen
// in its "upload" dialog, each file goes to the upload pipeline for the
// window's own phone, in the order given; a cancelled dialog queues nothing.
// Checked by the upload checks the loopback service receives.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/event_bus.h"
#include "app/core/tests/test_home.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/files/upload_manager.h"
#include "app/phone_window/pad_form.h"
#include "app/phone_window/pad_form_bd.h"
#include "app/phone_window/tests/analytics_log.h"
#include "app/phone_window/tests/phone_window_test_env.h"
#include "app/phone_window/tests/service_env.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/test_driver.h"
#include "platform/win/drop_files.h"
#include "platform/win/messages.h"
#include "testing/fake_service/fake_service.h"

namespace {

struct WindowCase {
  const char* name;
  int32_t id;
  const char* supplier;
  std::function<PadFormBase*(const std::shared_ptr<PadInfo>&)> open;
};

// One window of each kind, for phones 76 ("5") and 9 ("1").
std::vector<WindowCase> BothWindows() {
  return {
      {"PadForm", 76, "5",
       [](const std::shared_ptr<PadInfo>& pad) -> PadFormBase* {
         return nim_comp::WindowsManager::SingletonShow<PadForm>(L"76", pad);
       }},
      {"PadFormBD", 9, "1",
       [](const std::shared_ptr<PadInfo>& pad) -> PadFormBase* {
         return nim_comp::WindowsManager::SingletonShow<PadFormBD>(L"9", pad, 1);
       }},
  };
}

// Opens the case's window on a new record of its phone.
PadFormBase* OpenWindow(const WindowCase& c) {
  auto pad = makePadInfo();
  pad->equipmentId = c.id;
  pad->padCode = "AC" + std::to_string(c.id);
  pad->supplierType = c.supplier;
  return c.open(pad);
}

TEST(PhoneWindowUpload, DroppedAndChosenFilesAreUploadedForThisPhoneInOrder) {
  pwtest::AnalyticsLog analytics;  // the windows' stream records stay here
  vxtest::FakeService service;
  ASSERT_TRUE(service.Start());
  pwtest::UseService(service);
  UploadManager::GetInstance()->setCredentialWaitForTesting(std::chrono::milliseconds(200));
  // Each file's notices name the phone it is for.
  std::mutex mutex;
  std::vector<int> noticeIds;
  const int subscription = EventBus<int, std::wstring, int>::getInstance().addEvent(
      EVENT_UPLOAD_UPDATE, [&](int id, const std::wstring&, int) {
        std::lock_guard<std::mutex> lock(mutex);
        noticeIds.push_back(id);
      });

  // The second path is longer than 260 characters: it arrives whole.
  const std::string dir = TestHome() + "window_uploads/";
  const std::string deep = dir + std::string(250, 'e') + "/";
  std::filesystem::create_directories(deep);
  const std::string one = dir + "one.txt", two = deep + "two.txt", three = dir + "three.txt";
  for (const std::string& f : {one, two, three}) std::ofstream(f) << f.size();
  ASSERT_GT(two.size(), 260u);

  const std::vector<WindowCase> cases = BothWindows();

  ui::TestDriver driver;
  ASSERT_TRUE(driver.Startup(pwtest::ResourceRoot(), pwtest::PhoneWindowControls));
  pwtest::RunWithWorkers(driver, [&] {
    for (const WindowCase& c : cases) {
      SCOPED_TRACE(c.name);
      service.ClearRequests();
      {
        std::lock_guard<std::mutex> lock(mutex);
        noticeIds.clear();
      }
      PadFormBase* w = OpenWindow(c);
      ASSERT_TRUE(w);
      HDROP drop = win::CreateDropFiles({one, two}, 10, 10);
      w->SendMessage(WM_DROPFILES, reinterpret_cast<WPARAM>(drop), 0);
      win::FreeDropFiles(drop);
      // Every file chosen in the dialog, not only the first.
      ASSERT_NO_FATAL_FAILURE(pwtest::ExpectUploadDialog(*w));
      ASSERT_TRUE(driver.AnswerFileDialog(true, {utf8ToWide(three), utf8ToWide(one)}));
      ASSERT_NO_FATAL_FAILURE(pwtest::ExpectUploadDialog(*w));
      ASSERT_TRUE(driver.AnswerFileDialog(false));
      ASSERT_TRUE(UploadManager::GetInstance()->drainForTesting(std::chrono::seconds(60)));
      w->DestroyWindow();

      std::vector<std::string> checked;
      for (const auto& r : service.Requests())
        if (r.path == "/vantorix/api/cloudFile/uploadCheck") checked.push_back(r.body);
      ASSERT_EQ(checked.size(), 4u);
      const char* expected[] = {"\"one.txt\"", "\"two.txt\"", "\"three.txt\"", "\"one.txt\""};
      for (size_t i = 0; i < checked.size(); ++i)
        EXPECT_NE(checked[i].find(expected[i]), std::string::npos) << i << ": " << checked[i];
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_FALSE(noticeIds.empty());
      for (int id : noticeIds) EXPECT_EQ(id, c.id);
    }
  });
  EventBus<int, std::wstring, int>::getInstance().removeEvent(EVENT_UPLOAD_UPDATE, subscription);
  pwtest::LeaveService();
}

// The notices of an upload follow each other over the window: a newer one
// replaces the one still shown, so "文件上传中..." (5 s) does not stand over
// the "done" (2 s) that follows it, and nothing is left once the newest
// one's time is over.
TEST(PhoneWindowUpload, ANewerNoticeReplacesTheOneStillShown) {
  pwtest::AnalyticsLog analytics;
  vxtest::FakeService service;
  ASSERT_TRUE(service.Start());
  pwtest::UseService(service);
  const std::vector<WindowCase> cases = BothWindows();
  ui::TestDriver driver;
  ASSERT_TRUE(driver.Startup(pwtest::ResourceRoot(), pwtest::PhoneWindowControls));
  pwtest::RunWithWorkers(driver, [&] {
    for (const WindowCase& c : cases) {
      SCOPED_TRACE(c.name);
      PadFormBase* w = OpenWindow(c);
      ASSERT_TRUE(w);
      driver.RunPending();
      auto& bus = EventBus<int, std::wstring, int>::getInstance();
      auto shown = [] {
        std::vector<std::wstring> texts;
        for (nim_comp::Toast* t : nim_comp::Toast::GetOpenToasts()) texts.push_back(t->GetContent());
        return texts;
      };
      ASSERT_TRUE(shown().empty());
      bus.postEvent(EVENT_UPLOAD_UPDATE, c.id, L"文件上传中...", 5000);
      driver.RunPending();
      EXPECT_EQ(shown(), (std::vector<std::wstring>{L"文件上传中..."}));
      driver.AdvanceTime(1000);
      bus.postEvent(EVENT_UPLOAD_UPDATE, c.id, L"文件上传成功,正在发布指令", 2000);
      driver.RunPending();
      EXPECT_EQ(shown(), (std::vector<std::wstring>{L"文件上传成功,正在发布指令"}));
      // Another phone's notice is not this window's.
      bus.postEvent(EVENT_UPLOAD_UPDATE, c.id + 1, L"安装文件失败", 2000);
      driver.RunPending();
      EXPECT_EQ(shown(), (std::vector<std::wstring>{L"文件上传成功,正在发布指令"}));
      driver.AdvanceTime(2000);
      EXPECT_TRUE(shown().empty());
      w->DestroyWindow();
      driver.RunPending();
    }
  });
  pwtest::LeaveService();
}

}  // namespace
