// The workers of every account test but the misc thread: tests register
// thread 1 on the driver's loop, so repeated tasks there follow the
// driver's clock.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>

#include "app/core/debug_log.h"
#include "app/core/misc_thread.h"
#include "app/core/tests/workers_env.h"
#include "app/core/thread_ids.h"

namespace {

const auto* const kWorkers = ::testing::AddGlobalTestEnvironment(new vxtest::WorkersButMisc);

}  // namespace
