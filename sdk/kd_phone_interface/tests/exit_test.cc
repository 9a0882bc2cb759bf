// A program that ends while sessions are alive, or right after ending them,
// exits cleanly: the SDK's threads (the statistics collector's, the data
// layer's HTTP engine, the control channel's loop, decoding) keep running
// while the process's exit handlers run. Each case runs the program
// exit_child.cc many times, a few at once, since what goes wrong depends on
// where those threads are when the exit comes: against a closed loopback
// port (requests failing and resent), and against the fake platform and a
// fake phone node over TLS (transfers, signing and a stream in progress).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_node/fake_node.h"
#include "testing/fake_platform/fake_platform.h"
#include "testing/streams/streams.h"
#include "testing/test_ca/test_ca.h"

extern char** environ;

namespace {

struct ExitCase {
  const char* layer;  // "real": the data layer against a closed loopback port; "fake": the recording one;
                      // "readers": no session, threads using the SDK's settings
  const char* end;    // "keep": no Uninit; "uninit": Uninit just before the end
  const char* how;    // "return" from main or "exit"
  int runs;
};

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The child's wait status, or -1 when it had to be killed at the deadline.
int WaitWithDeadline(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

std::string Describe(int status) {
  if (status == -1) return "still running after 20 s";
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

// Runs each case's program `runs` times, kAtOnce at a time, with extra
// arguments after the linger time.
void RunCases(const ExitCase* cases, size_t count, const std::vector<std::string>& extra) {
  // The exit comes at different points of the requests, resends and streams.
  const char* const lingers[] = {"0", "20", "150", "600"};
  constexpr int kAtOnce = 4;
  for (size_t k = 0; k < count; ++k) {
    const ExitCase& c = cases[k];
    SCOPED_TRACE(std::string(c.layer) + " " + c.end + " " + c.how);
    for (int first = 0; first < c.runs; first += kAtOnce) {
      std::vector<pid_t> children;
      for (int i = first; i < c.runs && i < first + kAtOnce; ++i) {
        std::vector<std::string> args = {VX_EXIT_CHILD, c.layer, c.end, c.how, lingers[i % 4]};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_t pid = Spawn(args);
        ASSERT_GT(pid, 0) << "cannot start " << VX_EXIT_CHILD;
        children.push_back(pid);
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (pid_t pid : children) {
        const int status = WaitWithDeadline(pid, deadline);
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
      }
    }
  }
}

TEST(ProcessExit, EndsCleanlyWithSessionsAliveOrJustEndedAgainstAClosedPort) {
  const ExitCase cases[] = {
      {"real", "keep", "return", 24}, {"real", "keep", "exit", 16},  {"real", "uninit", "return", 8},
      {"real", "uninit", "exit", 8},  {"fake", "keep", "return", 8}, {"fake", "keep", "exit", 4},
  };
  RunCases(cases, std::size(cases), {});
}

// What the SDK's threads read and set at any time (error texts, the input
// seam, the statistics address) stays whole while the process ends.
TEST(ProcessExit, ThreadsStillUsingTheSdksSettingsFindThemWholeAtTheEnd) {
  const ExitCase cases[] = {{"readers", "keep", "return", 12}, {"readers", "keep", "exit", 12}};
  RunCases(cases, std::size(cases), {});
}

TEST(ProcessExit, EndsCleanlyWithSessionsAliveOrJustEndedAgainstLivePeers) {
  // The programs trust the test CA for HTTPS and WSS alike.
  setenv("VANTORIX_CA_FILE", vxtest::GetTestCa().ca_file.c_str(), 1);
  vxtest::FakePlatform platform;
  vxtest::FakeNode::Options o;
  o.tls = true;
  streams::VideoSpec v;
  v.width = 320;
  v.height = 240;
  v.frames = 30;
  v.gop = 30;
  o.video = v;
  o.stream_every_connection = true;
  auto node = std::make_unique<vxtest::FakeNode>(o);
  ASSERT_TRUE(platform.Start());
  ASSERT_TRUE(node->Start());
  platform.SetStreamAddress("127.0.0.1", node->port());
  const ExitCase cases[] = {
      {"real", "keep", "return", 8},
      {"real", "keep", "exit", 8},
      {"real", "uninit", "return", 8},
      {"real", "uninit", "exit", 8},
  };
  RunCases(cases, std::size(cases), {platform.BaseUrl(), platform.access_key(), platform.secret_key()});
}

}  // namespace
