#include "app/phone_list/freed_memory.h"

#include <malloc.h>

#include <cstdint>

#include "app/core/thread_ids.h"
#include "platform/kit/nbase/framework_thread.h"

namespace phone_list {

namespace {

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
        // Walks every pool under its lock: off the UI thread.
        nbase::ThreadManager::PostTask(kThreadMisc, [] { malloc_trim(0); });
      },
      kHandBackDelayMs);
}

}  // namespace

void noteMemoryGivenBack() {
  ++givenBack;
  if (handBackPosted) return;
  handBackPosted = true;
  handBackAfterQuiet(givenBack, 0);
}

}  // namespace phone_list
