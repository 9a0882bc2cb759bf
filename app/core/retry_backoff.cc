/*
 * Counts the failures of one streak under a mutex and derives each wait from that count alone, so
 * no earlier wait is stored.
 */
#include "app/core/retry_backoff.h"

#include <utility>

#include "app/core/debug_log.h"

RetryBackoff::RetryBackoff(std::string what, int64_t firstWaitMs, int64_t longestWaitMs)
    : what_(std::move(what)), first_(firstWaitMs), longest_(longestWaitMs) {}

int64_t RetryBackoff::waitFor(int n, int64_t firstWaitMs, int64_t longestWaitMs) {
  if (n <= 1) return 0;
  int64_t wait = firstWaitMs;
  // With 2000 and 60000, n = 2 gives 2000, n = 4 gives 8000 and n = 7 reaches 64000, cut to 60000;
  // stopping at the limit also keeps a large n from overflowing.
  for (int i = 2; i < n && wait < longestWaitMs; ++i) wait *= 2;
  return wait < longestWaitMs ? wait : longestWaitMs;
}

int64_t RetryBackoff::failed(const std::string& detail) {
  int n = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failures_ < 1000000) ++failures_;
    n = failures_;
  }
  if (n == 1) {
    LogWarn("{} {} failing; automatic retries wait from {} ms, doubling up to {} ms, until it succeeds", what_,
            detail, first_, longest_);
  }
  return waitFor(n, first_, longest_);
}

void RetryBackoff::succeeded(const std::string& detail) {
  int n = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Read and cleared under one lock, so of two threads reporting success at once only one logs
    // the end.
    n = std::exchange(failures_, 0);
  }
  if (n > 0) LogInfo("{} {} succeeded again after {} failures", what_, detail, n);
}

int RetryBackoff::failures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}
