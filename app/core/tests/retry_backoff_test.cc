/*
 * Checks the wait that follows each failure in a row: none at first, then a doubling one up to a
 * cap, with the count kept right across threads and cleared by a success.
 */
#include "app/core/retry_backoff.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(RetryBackoff, WaitsDoubleFromTwoSecondsToAMinuteAndStartOverAfterASuccess) {
  RetryBackoff backoff("test retry");
  // At once, then 2, 4, 8, 16, 32 s, then a minute each.
  const std::vector<int64_t> expected = {0, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
  // Each call both records a failure and returns its wait in milliseconds; the seventh would be
  // 64000 and is capped at 60000.
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(backoff.failed("X1"), expected[i]) << "failure " << i + 1;
  EXPECT_EQ(backoff.failures(), 9);
  backoff.succeeded("X1");
  EXPECT_EQ(backoff.failures(), 0);
  EXPECT_EQ(backoff.failed(), 0);
  EXPECT_EQ(backoff.failed(), 2000);
  // A success without a streak changes nothing.
  RetryBackoff fresh("fresh");
  fresh.succeeded();
  EXPECT_EQ(fresh.failed(), 0);
}

TEST(RetryBackoff, FailuresFromManyThreadsAreEachCounted) {
  RetryBackoff backoff("threads", 10, 1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) backoff.failed();
    });
  for (auto& t : threads) t.join();
  // Read after the joins; an increment lost between threads would leave less than 4 * 100.
  EXPECT_EQ(backoff.failures(), 400);
  EXPECT_EQ(backoff.failed(), 1000);
  EXPECT_EQ(RetryBackoff::waitFor(1000000, 10, 1000), 1000);  // no overflow on a long streak
}

}  // namespace
