// A test program's worker threads, all but the misc thread (whose tasks the
// tests run themselves), started once for the whole program.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>

#include "app/core/debug_log.h"
#include "app/core/misc_thread.h"
#include "app/core/thread_ids.h"

namespace vxtest {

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

}  // namespace vxtest
