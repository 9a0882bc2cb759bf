/*
 * Prepares the ground for the control tests. A registered environment sets up the home and the
 * data folder before the first test, and the helpers then run a body among worker threads, wait
 * for the video threads and clear the user state. DrainVideoThreads posts to those threads, so
 * call it while the workers run.
 */
#include "app/ui/tests/ui_test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <vector>

#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/misc_thread.h"
#include "app/core/tests/test_home.h"
#include "app/core/thread_ids.h"
#include "app/core/user_manager.h"
#include "app/core/utils.h"

namespace uitest {

std::wstring ResourceRoot() {
  return ui::Utf8ToWide((std::filesystem::path(VX_SOURCE_DIR) / "resources").string() + "/");
}

void RunWithWorkers(ui::TestDriver& driver, const std::function<void()>& body) {
  driver.Run([&] {
    WorkerThreadSlots workers;
    CreateWorkerThreads(workers);
    body();
    StopWorkerThreads(workers);
  });
}

void DrainVideoThreads() {
  std::vector<std::future<void>> done;
  // A marker goes to the end of each thread's queue, and the waiting starts after the last one is
  // posted, so the threads empty side by side.
  for (int t = kThreadVideo1; t <= kThreadVideo5; ++t) {
    auto promise = std::make_shared<std::promise<void>>();
    done.push_back(promise->get_future());
    // The closure shares the promise, which therefore outlives an assertion that leaves this
    // function early.
    ASSERT_TRUE(nbase::ThreadManager::PostTask(t, [promise] { promise->set_value(); }));
  }
  for (auto& f : done) ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

void ResetUserState() {
  auto& user = UserManager::getInstance();
  // Held until the function returns, so the resets are one step for other threads that take this
  // lock.
  auto lock = user.lock();
  user.getPadInfoMap().clear();
  user.getPadControlMap().clear();
  user.getPadWindowList().clear();
  user.getViewState().syncState = 0;
}

HostWindow::HostWindow(ui::Box* root, int width, int height) {
  Create(nullptr, L"Host", WS_POPUP, 0, false, ui::UiRect(0, 0, width, height));
  AttachDialog(root);
  ShowWindow(true, false);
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

[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

}  // namespace uitest
