// What the card area and the device lists give back as the user scrolls
// (the skins of cards and rows far from the view, and the memory of the
// previews that stopped as their cards left it) stays with the allocator's
// per-thread pools, where no other thread reuses it: scrolling through a
// large account would leave the process as large as at the busiest moment.
// Once nothing has been given back for a while (the user stopped
// scrolling), and every few seconds while it goes on, the free memory of
// every pool is handed back to the system.
//
// The program's allocator (jemalloc) returns such pages by itself, from a
// thread of its own, within seconds of their freeing: there the hand-back
// does nothing. Where the process runs on glibc's allocator (the sanitized
// build, the tests), the hand-back is malloc_trim, which holds each pool's
// lock while it walks it: an allocation of the UI thread waits that long.
//
// Threads: noteMemoryGivenBack on the UI thread; the hand-back runs on the
// misc thread.
#pragma once

namespace phone_list {

// How long after the last noteMemoryGivenBack the hand-back runs (ms),
// and after how many such waits it runs while more is given back.
inline constexpr int kHandBackDelayMs = 2000;
inline constexpr int kHandBackMostWaits = 3;

// A card or row gave its inside back.
void noteMemoryGivenBack();

// Hands the free memory of every pool back to the system, on the calling
// thread (the misc thread in the program); on the program's allocator its
// own thread does so as the memory ages.
void handMemoryBack();

}  // namespace phone_list
