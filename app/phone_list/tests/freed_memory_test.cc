// The memory hand-back gives the system what two threads allocated and
// freed, though live objects sit between the freed blocks (so that no pool
// can give it back by shrinking at its end). Built twice: on glibc's
// allocator (the hand-back returns it at once), and linked with the
// program's allocator and its settings (its own thread returns it within
// its decay time, 5 s; pages only marked reclaimable would still count as
// resident).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/phone_list/freed_memory.h"

namespace {

// A size of the process in MB, as the system reports it: "VmRSS:" the
// resident size now, "VmHWM:" the most it has been.
long StatusMb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key)) / 1024;
  return -1;
}

long ResidentMb() { return StatusMb("VmRSS:"); }

// 768 written blocks of 64 KB (48 MB), each followed by a small object
// that stays; the blocks are freed, the small objects returned.
std::vector<void*> FillAndFreeBlocks() {
  std::vector<void*> blocks, kept;
  for (int i = 0; i < 768; ++i) {
    blocks.push_back(std::malloc(64 << 10));
    std::memset(blocks.back(), 0x5a, 64 << 10);
    kept.push_back(std::malloc(32));
  }
  for (void* b : blocks) std::free(b);
  return kept;
}

TEST(FreedMemory, HandBackReturnsWhatEveryThreadFreedBetweenLiveObjects) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator holds freed memory in its quarantine";
#endif
  const long before = ResidentMb();
  std::vector<void*> kept = FillAndFreeBlocks();
  std::thread other([&kept] {
    std::vector<void*> mine = FillAndFreeBlocks();
    kept.insert(kept.end(), mine.begin(), mine.end());
  });
  other.join();
  // 96 MB were written, 48 MB by each thread: the peak shows at least one
  // thread's blocks resident together, whatever the allocator has done
  // meanwhile (one allocator hands a thread's freed pages to the other
  // thread; its own thread starts returning them at once, a few at a time).
  ASSERT_GE(StatusMb("VmHWM:"), before + 40) << "the blocks were never resident: the test shows nothing";

  phone_list::handMemoryBack();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (ResidentMb() > before + 16 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(ResidentMb(), before + 16);
  for (void* k : kept) std::free(k);
}

}  // namespace
