// The workers of every account test but the misc thread: tests register
// thread 1 on the driver's loop, so repeated tasks there follow the
// driver's clock.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>

#include "app/core/debug_log.h"
#include "app/core/misc_thread.h"
#include "app/core/thread_ids.h"

namespace {

class WorkersButMisc : public ::testing::Environment {
 public:
  void SetUp() override {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    SetDebugLogEcho(false);
    CreateWorkerThreads(slots_, [](int id, const char* name) -> std::unique_ptr<MiscThread> {
      if (id == kThreadMisc) return nullptr;
      return std::make_unique<MiscThread>(id, name);
    });
  }
  void TearDown() override { StopWorkerThreads(slots_); }

 private:
  WorkerThreadSlots slots_;
};
const auto* const kWorkers = ::testing::AddGlobalTestEnvironment(new WorkersButMisc);

}  // namespace
