// A program that ends while sessions are alive, or right after ending them,
// exits cleanly: the SDK's threads (the statistics collector's, the data
// layer's HTTP engine resending to a closed port, decoding) keep running
// while the process's exit handlers run. Each case runs the program
// exit_child.cc many times, a few at once, since what goes wrong depends on
// where those threads are when the exit comes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct ExitCase {
  const char* layer;  // "real": the data layer against a closed loopback port; "fake": the recording one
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

TEST(ProcessExit, EndsCleanlyWithSessionsAliveOrJustEnded) {
  const ExitCase cases[] = {
      {"real", "keep", "return", 24}, {"real", "keep", "exit", 16},  {"real", "uninit", "return", 8},
      {"real", "uninit", "exit", 8},  {"fake", "keep", "return", 8}, {"fake", "keep", "exit", 4},
  };
  // The exit comes at different points of the requests' resends.
  const char* const lingers[] = {"0", "20", "150"};
  constexpr int kAtOnce = 4;
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(std::string(c.layer) + " " + c.end + " " + c.how);
    for (int first = 0; first < c.runs; first += kAtOnce) {
      std::vector<pid_t> children;
      for (int i = first; i < c.runs && i < first + kAtOnce; ++i) {
        pid_t pid = Spawn({VX_EXIT_CHILD, c.layer, c.end, c.how, lingers[i % 3]});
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

}  // namespace
