// What the image control tests share: the loopback service's file routes
// reached through HttpManager, the UI thread of a test driver pumped until
// a condition holds, and waiting until the download threads are idle.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "app/backend/tests/backend_test_util.h"
#include "app/core/app_config.h"
#include "app/core/text_util.h"
#include "app/core/thread_ids.h"
#include "platform/kit/ui/test_driver.h"
#include "testing/fake_service/fake_service.h"

namespace image_test {

// Runs thread 0's posted work until done() holds or the time is up.
inline bool PumpUntil(ui::TestDriver& driver, const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    driver.RunPending();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Both download threads have finished what was posted to them, and what
// they posted to thread 0 has run.
inline bool SettleDownloads(ui::TestDriver& driver) {
  bool drained = backend_test::Drain(12) && backend_test::Drain(13);
  driver.RunPending();
  return drained;
}

inline bool FileExists(const std::wstring& path) {
  std::error_code ec;
  return std::filesystem::exists(wideToUtf8(path), ec);
}

// Empties (and makes) one of the program's folders.
inline void FreshFolder(const std::wstring& dir) {
  std::error_code ec;
  std::filesystem::remove_all(wideToUtf8(dir), ec);
  std::filesystem::create_directories(wideToUtf8(dir), ec);
}

// The loopback service with its CA trusted by the program's transfers.
class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.Start());
    setenv("VANTORIX_CA_FILE", service.ca_file().c_str(), 1);
    HttpManager::GetInstance()->resetForTesting();
  }
  void TearDown() override {
    HttpManager::GetInstance()->resetForTesting();
    unsetenv("VANTORIX_CA_FILE");
  }
  std::wstring FileUrl(const std::string& name) { return utf8ToWide(service.Url("/files/" + name)); }
  vxtest::FakeService service;
};

}  // namespace image_test
