/*
 * Builds the fixtures the phone-window tests run on: resource paths, skin controls, a sample
 * phone, worker threads and a real window with its picture view. Two further helpers drive an
 * opened window and report mismatches as test failures. Linking this code in also registers a
 * global environment, which prepares the home and data directory before the first test runs.
 */
#include "app/phone_window/tests/phone_window_test_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/misc_thread.h"
#include "app/core/tests/test_home.h"
#include "app/core/utils.h"
#include "app/backend/http_image.h"
#include "app/session/pad_form_base.h"
#include "app/session/video_box_bd.h"
#include "app/ui/key_markers.h"
#include "platform/kit/nim_comp/windows_manager.h"

namespace pwtest {

// The trailing slash matters: ShippedAppPos() appends its relative path directly.
std::wstring ResourceRoot() {
  return ui::Utf8ToWide((std::filesystem::path(VX_SOURCE_DIR) / "resources").string() + "/");
}

std::wstring ShippedAppPos() { return ResourceRoot() + L"themes/default/app_pos.ini"; }

// Each match is newly allocated for the caller; any other name gives nullptr.
ui::Control* PhoneWindowControls(const std::wstring& name) {
  if (name == L"HttpImage") return new ui::HttpImage();
  if (name == L"VideoBoxBDEx") return new ui::VideoBoxBDEx();
  if (name == L"MyBox") return new ui::MyBox(new ui::MyLayout());
  return nullptr;
}

// For id 7 the code is "AC32010231007".
std::shared_ptr<PadInfo> SupplierOnePad(int id) {
  auto pad = makePadInfo();
  pad->equipmentId = id;
  pad->padCode = "AC3201023" + std::to_string(1000 + id);
  pad->padName = "云机" + std::to_string(id);
  pad->supplierType = "1";
  return pad;
}

// A fatal assertion inside body returns from body alone, so the workers are still stopped.
void RunWithWorkers(ui::TestDriver& driver, const std::function<void()>& body) {
  driver.Run([&] {
    WorkerThreadSlots workers;
    CreateWorkerThreads(workers);
    body();
    StopWorkerThreads(workers);
  });
}

// Returns nullptr after recording a failure, so callers must check the result; padView is assigned
// only on success.
PadView* OpenWithView(vxtest::RecordingPadForm& window, const ui::UiRect& rc) {
  if (!window.Open()) {
    ADD_FAILURE() << "the recording window did not open";
    return nullptr;
  }
  auto* view = new PadView(&window);
  if (!view->Create(window.GetHWND(), L"PadView", WS_CHILD | WS_VISIBLE, 0, false)) {
    ADD_FAILURE() << "the picture view did not open";
    // The view has no window yet, so it is freed here.
    delete view;
    return nullptr;
  }
  view->SetPos(rc, false, SWP_NOZORDER | SWP_NOACTIVATE);
  window.padView = view;
  return view;
}

void ExpectStallShown(ui::TestDriver& driver, ui::Window* window, const std::function<void(int)>& notice) {
  auto shows = [&](const std::string& text, const wchar_t* icon) {
    EXPECT_EQ(driver.Text(driver.Find(window, "label_pad_delay")), text);
    EXPECT_EQ(driver.Find(window, "image_pad_delay")->GetBkImage(), icon) << text;
  };
  auto notify = [&](int ms) {
    // Joining first means the notice has been handed over before RunPending() processes what it
    // queued.
    std::thread([&notice, ms] { notice(ms); }).join();
    driver.RunPending();
  };
  shows("未测得", L"pad2/pad_delay_red.png");
  driver.AdvanceTime(10000);
  shows("未测得", L"pad2/pad_delay_red.png");
  for (int ms = 30; ms < 36; ++ms) {
    notify(ms);
    shows(std::to_string(ms) + "ms", L"pad2/pad_delay_green.png");
    driver.AdvanceTime(1000);
  }
  notify(40);
  // 2400 ms spans at most five 500 ms rounds, so 40ms still shows; the next 600 ms complete the
  // sixth.
  driver.AdvanceTime(2400);
  shows("40ms", L"pad2/pad_delay_green.png");
  driver.AdvanceTime(600);
  shows("未测得", L"pad2/pad_delay_red.png");
  driver.AdvanceTime(10000);
  shows("未测得", L"pad2/pad_delay_red.png");
  notify(20);
  shows("20ms", L"pad2/pad_delay_green.png");
}

void ExpectUploadDialog(PadFormBase& window) {
  window.OnClick(L"upload");
  // Stops here unless exactly one dialog is pending, so index 0 below exists.
  ASSERT_EQ(nim_comp::CFileDialogEx::GetPendingCount(), 1);
  const auto dialog = nim_comp::CFileDialogEx::GetPending(0);
  EXPECT_TRUE(dialog.multi);
  EXPECT_EQ(dialog.parent, window.GetHWND());
  EXPECT_EQ(dialog.filters, (std::map<std::wstring, std::wstring>{{L"所有文件(*.*)", L"*.*"}}));
}

namespace {

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    TestHome();
    SetDebugLogEcho(false);
    makeDirs(AppConfig::getInstance().dataDir());
  }
};

// Registered during static initialisation; googletest owns and deletes the object.
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

}  // namespace pwtest
