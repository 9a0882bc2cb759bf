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

// jemalloc's control call, when the process allocates through it; null on
// glibc's allocator.
using AllocatorControl = int (*)(const char*, void*, size_t*, void*, size_t);
AllocatorControl allocatorControl() {
  static const auto control = reinterpret_cast<AllocatorControl>(dlsym(RTLD_DEFAULT, "mallctl"));
  return control;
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
  if (const AllocatorControl control = allocatorControl()) {
    // Every pool's freed pages, returned a run of pages at a time: an
    // allocating thread waits at most for one run, never for the walk.
    // "4096" names all pools.
    control("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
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
