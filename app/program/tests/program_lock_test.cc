#include "app/program/program_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::string Dir(const char* name) {
  auto dir = std::filesystem::path(::testing::TempDir()) / name;
  std::filesystem::remove_all(dir);
  return dir.string() + "/";
}

TEST(ProgramLock, OneHolderAtATime) {
  const std::string dir = Dir("lock_one");
  ProgramLock first;
  ASSERT_TRUE(first.acquire(dir, 0ms));
  ProgramLock second;
  EXPECT_FALSE(second.acquire(dir, 100ms));
  EXPECT_FALSE(second.held());
  first.release();
  EXPECT_TRUE(second.acquire(dir, 0ms));
}

TEST(ProgramLock, AWaitingCopyTakesOverWhenTheHolderEnds) {
  const std::string dir = Dir("lock_handover");
  auto first = std::make_unique<ProgramLock>();
  ASSERT_TRUE(first->acquire(dir, 0ms));
  auto waiting = std::async(std::launch::async, [&] {
    ProgramLock second;
    return second.acquire(dir, 10s);
  });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  first.reset();  // the holder ends
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

}  // namespace
