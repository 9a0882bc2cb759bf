/*
 * Checks that a data folder's lock has one holder at a time, passes to a waiting copy, and tells a
 * failed open from a lock held elsewhere. Each case takes its own folder from the shared helper
 * and sets ProgramLock objects of this one process against each other, so the exclusion must hold
 * between objects and not just between processes.
 */
#include "app/program/program_lock.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Clears what an earlier run left and does not create the folder, so acquire has to make it. The
// trailing slash lets callers append a file name directly.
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
  // Still pending after 200 ms means the second lock is waiting, not that it was refused at once.
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  // No release() call here: destroying the object alone must free the lock.
  first.reset();  // the holder ends
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

// A lock that cannot be opened says why, so that the program does not
// take an unwritable data folder for another copy.
TEST(ProgramLock, AnUnopenableLockSaysWhyAndAHeldOneDoesNot) {
  struct Case {
    const char* name;
    std::function<std::string()> make;  // the data folder
    int error;
  };
  const Case cases[] = {
      {"the data folder is a file",
       [] {
         const std::string dir = Dir("lock_file_in_the_way");
         // Dropping the trailing slash puts the file at the folder's own path.
         std::ofstream(dir.substr(0, dir.size() - 1)) << "x";
         return dir;
       },
       ENOTDIR},
      {"the lock is a folder",
       [] {
         const std::string dir = Dir("lock_is_a_folder");
         std::filesystem::create_directories(dir + "vantorix.lock");
         return dir;
       },
       EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = c.make();
    ProgramLock lock;
    EXPECT_FALSE(lock.acquire(dir, 0ms));
    EXPECT_EQ(lock.openError(), c.error);
  }
  // A folder without write permission (the owner's bits do not bind root).
  if (geteuid() != 0) {
    const std::string dir = Dir("lock_read_only");
    std::filesystem::create_directories(dir);
    // Without the write bit the folder can be entered, but the lock file cannot be created in it.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    ProgramLock lock;
    EXPECT_FALSE(lock.acquire(dir, 0ms));
    EXPECT_EQ(lock.openError(), EACCES);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  }
  // Held by another copy: no open error.
  const std::string dir = Dir("lock_held");
  ProgramLock first, second;
  ASSERT_TRUE(first.acquire(dir, 0ms));
  EXPECT_FALSE(second.acquire(dir, 0ms));
  EXPECT_EQ(second.openError(), 0);
}

}  // namespace
