// Whether the program has been asked to end (a termination signal). Long
// work on the UI thread (a large account's cards and lists) stops early
// once it is set: the window is about to close and nothing it would build
// is shown, while the close waits behind it.
//
// Threads: any; set once, never cleared.
#pragma once

#include <atomic>

inline std::atomic<bool>& programExitFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}

inline bool programExitRequested() { return programExitFlag().load(std::memory_order_relaxed); }
