// The processes tests start: streams of their own, a group of their own
// that ends whole, nothing of the test's passed on but what is asked.
#include "testing/child_process/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_guard/test_guard.h"

namespace {

using namespace std::chrono_literals;

std::string Target(pid_t pid, int fd) {
  char target[512];
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// What the process starts in turn (a background job of a shell, as a bus
// starts a service) has /dev/null for its streams too and ends with it,
// though the process started ended long before.
TEST(ChildProcess, WhatItStartsHasNoneOfTheTestsStreamsAndEndsWithIt) {
  vxtest::ChildProcess child;
  ASSERT_TRUE(child.Start({"/bin/sh", "-c", "sleep 300 & echo started"}));
  ASSERT_TRUE(child.WaitForExit(60s));
  std::vector<pid_t> left;
  // The shell's job closes and opens its input again before it becomes
  // sleep: its streams are read once it is sleep.
  ASSERT_TRUE(WaitFor(
      [&] {
        left = child.GroupMembers();
        return left.size() == 1 && Read("/proc/" + std::to_string(left[0]) + "/comm") == "sleep\n";
      },
      60s));
  const pid_t sleeper = left[0];
  EXPECT_NE(sleeper, child.pid());
  for (int fd : {0, 1, 2}) EXPECT_EQ(Target(sleeper, fd), "/dev/null") << "fd " << fd;
  const pid_t group = child.pid();
  EXPECT_TRUE(child.Stop());
  EXPECT_TRUE(vxtest::ProcessGroupMembers(group).empty());
}

// Output and errors go to files of its own; one path for both shares one.
TEST(ChildProcess, OutputAndErrorsGoToTheFilesGiven) {
  const std::string dir = vxtest::GuardDataHome();
  ASSERT_FALSE(dir.empty());
  struct Case {
    std::string output, errors, expectOut, expectErr;
  } cases[] = {
      {dir + "/out1", dir + "/err1", "out\n", "err\n"},
      {dir + "/both", dir + "/both", "out\nerr\n", "out\nerr\n"},
      {dir + "/out3", "", "out\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output + " " + c.errors);
    vxtest::ChildProcess child;
    vxtest::ChildProcess::Options options;
    options.output = c.output;
    options.errors = c.errors;
    ASSERT_TRUE(child.Start({"/bin/sh", "-c", "echo out; echo err >&2"}, options));
    int status = -1;
    ASSERT_TRUE(child.WaitForExit(60s, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Read(c.output), c.expectOut);
    if (!c.errors.empty()) {
      EXPECT_EQ(Read(c.errors), c.expectErr);
    }
  }
}

// The one descriptor passed arrives as 3; another of the test's without
// close-on-exec does not pass.
TEST(ChildProcess, OnlyTheDescriptorPassedReachesIt) {
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const int stray = open("/dev/zero", O_RDONLY);  // inheritable
  ASSERT_GT(stray, 3);
  vxtest::ChildProcess child;
  vxtest::ChildProcess::Options options;
  options.pass_fd = report[1];
  const std::string probe = "ls /proc/self/fd >&3; test -e /proc/self/fd/" + std::to_string(stray) + " && echo stray >&3";
  ASSERT_TRUE(child.Start({"/bin/sh", "-c", probe}, options));
  close(report[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(report[0]);
  close(stray);
  ASSERT_TRUE(child.WaitForExit(60s));
  EXPECT_EQ(text.find("stray"), std::string::npos) << text;
  EXPECT_NE(text.find("3\n"), std::string::npos) << text;
}

// A member that takes no SIGTERM is killed once the grace is over.
TEST(ChildProcess, AMemberThatIgnoresTheEndIsKilled) {
  vxtest::ChildProcess child;
  ASSERT_TRUE(child.Start({"/bin/sh", "-c", "trap '' TERM; sleep 300 & echo started; wait"}));
  ASSERT_TRUE(WaitFor([&] { return child.GroupMembers().size() == 2; }, 60s));
  const pid_t group = child.pid();
  EXPECT_FALSE(child.Stop(200ms));
  EXPECT_TRUE(vxtest::ProcessGroupMembers(group).empty());
  EXPECT_FALSE(child.Running());
}

}  // namespace
