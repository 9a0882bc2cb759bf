/*
 * Checks the thread, clock and descriptor helpers of base against what the kernel itself reports
 * through thread names, fork and fcntl flags. Work that would alter or depend on the runner's own
 * thread is done in short-lived threads or a forked child. The two descriptor tests act on the
 * whole process, so they open their own pipes, one pair with close-on-exec and one without, and
 * compare the flags before and after.
 */
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/base/base.h"

namespace {

std::string CurrentThreadName() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(BaseUtilities, TidIsStablePerThreadAndDistinctAcrossThreads) {
  const int32_t mine = base::GetTid();
  EXPECT_EQ(mine, base::GetTid());
  std::vector<int32_t> others(4);
  std::vector<std::thread> threads;
  // The vector has its full size already, so the captured references stay valid; each thread
  // writes its own slot and the joins come before the reads.
  for (auto& slot : others) threads.emplace_back([&slot] { slot = base::GetTid(); });
  for (auto& t : threads) t.join();
  std::set<int32_t> all(others.begin(), others.end());
  all.insert(mine);
  EXPECT_EQ(all.size(), 5u);
}

TEST(BaseUtilities, ForkedChildReportsItsOwnTid) {
  // This call fills the cached id before the fork, so the child starts with the parent's value and
  // passes only if that value is forgotten.
  const int32_t parent = base::GetTid();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int32_t tid = base::GetTid();
    // _exit leaves without running the exit handlers inherited from the test process.
    _exit(write(fds[1], &tid, sizeof tid) == sizeof tid ? 0 : 1);
  }
  int32_t child_tid = 0;
  ASSERT_EQ(read(fds[0], &child_tid, sizeof child_tid), static_cast<ssize_t>(sizeof child_tid));
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  close(fds[1]);
  // The child's one thread is its main thread, whose id equals the process id.
  EXPECT_EQ(child_tid, pid);
  EXPECT_NE(child_tid, parent);
  EXPECT_EQ(base::GetTid(), parent);
}

TEST(BaseUtilities, ClockAndCountsAreSane) {
  EXPECT_GE(base::GetCpuCount(), 1);
  const int64_t a = base::GetClockTimeMs();
  EXPECT_GE(base::GetClockTimeMs(), a);
  const uint32_t before = base::GetThreadCount();
  EXPECT_GE(before, 1u);
  // Counting from inside the new thread guarantees that it is alive at that moment.
  std::thread t([&] { EXPECT_EQ(base::GetThreadCount(), before + 1); });
  t.join();
}

TEST(BaseUtilities, ThreadNameIsSetAndCutToFifteenBytes) {
  std::thread t([] {
    EXPECT_FALSE(base::SetThreadName(""));
    EXPECT_FALSE(base::SetThreadName(nullptr));
    EXPECT_TRUE(base::SetThreadName("DnsResolution"));
    EXPECT_EQ(CurrentThreadName(), "DnsResolution");
    EXPECT_TRUE(base::SetThreadName("ThisNameIsLongerThanFifteen"));
    EXPECT_EQ(CurrentThreadName(), "ThisNameIsLonge");
    // 14 ASCII bytes then a 3-byte character: the character is dropped whole.
    EXPECT_TRUE(base::SetThreadName("abcdefghijklmn\xe4\xb8\xad"));
    EXPECT_EQ(CurrentThreadName(), "abcdefghijklmn");
  });
  t.join();
}

}  // namespace

// A pipe made without close-on-exec gets it, a descriptor that has it keeps
// it, and standard input, output and error are left inheritable.
TEST(BaseUtilities, CloseOnExecIsGivenToEveryDescriptorAboveStandardError) {
  int plain[2];
  ASSERT_EQ(pipe(plain), 0);
  int marked[2];
  ASSERT_EQ(pipe2(marked, O_CLOEXEC), 0);
  const int stdinFlags = fcntl(0, F_GETFD);
  EXPECT_EQ(fcntl(plain[0], F_GETFD) & FD_CLOEXEC, 0);
  // The plain pair accounts for two; other descriptors open in the process may add more.
  EXPECT_GE(base::SetCloseOnExecOnAll(), 2);
  for (int fd : {plain[0], plain[1], marked[0], marked[1]}) EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  EXPECT_EQ(fcntl(0, F_GETFD), stdinFlags);
  EXPECT_EQ(base::SetCloseOnExecOnAll(), 0);
  EXPECT_FALSE(base::SetCloseOnExec(-1));
  for (int fd : {plain[0], plain[1], marked[0], marked[1]}) close(fd);
}

// A descriptor handed over with the mark leaves the others as they are; one
// without it brings the mark to every descriptor (the other end of its pair).
TEST(BaseUtilities, ADescriptorWithoutCloseOnExecBringsItToEveryDescriptor) {
  int plain[2];
  ASSERT_EQ(pipe(plain), 0);
  int marked[2];
  ASSERT_EQ(pipe2(marked, O_CLOEXEC), 0);
  EXPECT_FALSE(base::SetCloseOnExecOnAllIfLacking(marked[0]));
  // The unmarked pair shows that no sweep ran.
  EXPECT_EQ(fcntl(plain[1], F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(base::SetCloseOnExecOnAllIfLacking(plain[0]));
  for (int fd : {plain[0], plain[1]}) EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  EXPECT_FALSE(base::SetCloseOnExecOnAllIfLacking(-1));
  for (int fd : {plain[0], plain[1], marked[0], marked[1]}) close(fd);
}
