// The wait before each automatic retry of something that keeps failing (a
// phone's session renewal, a stream that cannot reach its node, a poll of
// the service): the first failure of a streak is retried at once, as a
// single failure always was; every further one waits twice as long as the
// one before, from 2 s up to 60 s; a success ends the streak and starts the
// schedule over. A streak writes one log line when it begins and one when a
// success ends it, whatever its length, so that a service or node that stays
// down neither floods it with requests nor fills the day's log.
//
// Threads: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

class RetryBackoff {
 public:
  static constexpr int64_t kFirstWaitMs = 2000;
  static constexpr int64_t kLongestWaitMs = 60000;

  // `what` names the retried action in the two log lines.
  explicit RetryBackoff(std::string what, int64_t firstWaitMs = kFirstWaitMs, int64_t longestWaitMs = kLongestWaitMs);

  // One more failure: the wait in milliseconds before the automatic retry
  // (0 for the first of a streak). `detail` (a pad code ...) goes into the
  // streak's first log line.
  int64_t failed(const std::string& detail = std::string());
  // A success: the streak (if any) ends and the next failure is retried at
  // once again.
  void succeeded(const std::string& detail = std::string());
  // Failures in the current streak.
  int failures() const;
  // Whether the current streak has logged (it logs once).
  bool inStreak() const { return failures() > 0; }

  // The wait that the n-th failure of a streak gives (n >= 1).
  static int64_t waitFor(int n, int64_t firstWaitMs = kFirstWaitMs, int64_t longestWaitMs = kLongestWaitMs);

 private:
  const std::string what_;
  const int64_t first_;
  const int64_t longest_;
  mutable std::mutex mutex_;
  int failures_ = 0;
};
