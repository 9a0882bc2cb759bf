/*
 * Reads the time from one replaceable function kept behind a mutex, and from currentTimeStamp
 * while that function is empty.
 */
#include "app/phone_list/phone_list_clock.h"

#include <mutex>

#include "app/core/utils.h"

namespace {
std::mutex& clockMutex() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static auto* m = new std::mutex;
  return *m;
}
std::function<int64_t()>& testClock() {
  static auto* clock = new std::function<int64_t()>;
  return *clock;
}
}  // namespace

int64_t phoneListNow() {
  std::function<int64_t()> clock;
  {
    std::lock_guard<std::mutex> lock(clockMutex());
    // Copied out so that the clock runs without the lock held.
    clock = testClock();
  }
  return clock ? clock() : currentTimeStamp();
}

void setPhoneListClockForTesting(std::function<int64_t()> clock) {
  std::lock_guard<std::mutex> lock(clockMutex());
  testClock() = std::move(clock);
}
