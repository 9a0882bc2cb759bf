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

// The process's resident size in MB, as the system reports it.
long ResidentMb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  return -1;
}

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
  // 96 MB written and freed: still held.
  ASSERT_GE(ResidentMb(), before + 80) << "the allocator gave the blocks back at once: the test shows nothing";

  phone_list::handMemoryBack();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (ResidentMb() > before + 16 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(ResidentMb(), before + 16);
  for (void* k : kept) std::free(k);
}

}  // namespace
