#include "app/phone_list/freed_memory.h"

#include <dlfcn.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>

#include "app/core/debug_log.h"
#include "app/core/thread_ids.h"
#include "platform/kit/nbase/framework_thread.h"

namespace phone_list {

namespace {

// Whether the process allocates through jemalloc (its control call is
// there), not glibc's allocator.
bool onProgramAllocator() {
  static const bool found = dlsym(RTLD_DEFAULT, "mallctl") != nullptr;
  return found;
}

// UI thread only.
uint64_t givenBack = 0;
bool handBackPosted = false;

void handBackAfterQuiet(uint64_t seen, int waited) {
  nbase::ThreadManager::PostDelayedTask(
      kThreadUI,
      [seen, waited] {
        if (givenBack != seen && waited + 1 < kHandBackMostWaits) {
          handBackAfterQuiet(givenBack, waited + 1);
          return;
        }
        handBackPosted = false;
        nbase::ThreadManager::PostTask(kThreadMisc, [] {
          const auto began = std::chrono::steady_clock::now();
          handMemoryBack();
          LogDebug("memory hand-back took {} ms",
                   std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
        });
      },
      kHandBackDelayMs);
}

}  // namespace

void handMemoryBack() {
  // The program's allocator returns freed pages from a thread of its own, a
  // few at a time as they age (within seconds): nothing to hurry. A purge of
  // every pool from here made allocations of the UI thread wait for it (up
  // to 39 ms on a loaded machine).
  if (onProgramAllocator()) return;
  // Walks every pool under its lock: off the UI thread. How long it took
  // bounds how long an allocation of the UI thread may have waited on it.
  malloc_trim(0);
}

void noteMemoryGivenBack() {
  ++givenBack;
  if (handBackPosted) return;
  handBackPosted = true;
  handBackAfterQuiet(givenBack, 0);
}

}  // namespace phone_list
