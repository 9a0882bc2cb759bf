// A program that ends while sessions are alive, or right after ending them,
// exits cleanly: the SDK's threads (the statistics collector's, the data
// layer's HTTP engine, the control channel's loop, decoding) keep running
// while the process's exit handlers run. Each case runs the program
// exit_child.cc many times, a few at once, since what goes wrong depends on
// where those threads are when the exit comes: against a closed loopback
// port (requests failing and resent), and against the fake platform and a
// fake phone node over TLS (transfers, signing and a stream in progress).
//
// On a busy machine a child takes many times longer than on an idle one, so
// the time a child may take grows with what starting one costs here and now
// (measured at the first case), and the rounds of a case stop early once the
// test's share of time is used (every case still runs each linger at least
// once). A child that outruns its deadline is a hang: the failure names it
// and carries its threads' stacks.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_node/fake_node.h"
#include "testing/fake_platform/fake_platform.h"
#include "testing/streams/streams.h"
#include "testing/test_ca/test_ca.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct ExitCase {
  const char* layer;  // "real": the data layer against a closed loopback port; "fake": the recording one;
                      // "readers": no session, threads using the SDK's settings
  const char* end;    // "keep": no Uninit; "uninit": Uninit just before the end; "hang": keep, and an exit
                      // handler that never returns (to show what a hang looks like)
  const char* how;    // "return" from main or "exit"
  int runs;
};

// A test of this file may run for this long before ctest's time-out ends it;
// past it no round starts whose hang could not be reported in time. On an
// idle machine every case's rounds take a small part of it.
constexpr auto kTestTime = seconds(VX_TEST_TIMEOUT_S) - seconds(15);
// What gdb may take to attach to a hung child and print its stacks.
constexpr auto kStackTime = seconds(30);

pid_t Spawn(const std::vector<std::string>& args, const char* out = "/dev/null") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The child's wait status, or -1 when it was still running at the deadline
// (it is then left running for the caller to look at and kill).
int WaitUntil(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -2;
    if (Clock::now() > deadline) return -1;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

void Kill(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

std::string ReadFile(const std::string& path, size_t limit = 64 * 1024) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > limit) text = text.substr(0, limit) + "\n[... cut]\n";
  return text;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The threads of a running process with their names and what the kernel
// says each waits in, then (where gdb is installed) every thread's stack.
std::string ThreadStacks(pid_t pid) {
  std::ostringstream out;
  const std::string proc = "/proc/" + std::to_string(pid);
  out << "threads of " << pid << ":\n";
  if (DIR* dir = opendir((proc + "/task").c_str())) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const std::string task = proc + "/task/" + e->d_name;
      out << "  " << e->d_name << " " << Trim(ReadFile(task + "/comm")) << " waits in "
          << Trim(ReadFile(task + "/wchan")) << "\n";
    }
    closedir(dir);
  }
  const char* const gdb = "/usr/bin/gdb";
  if (access(gdb, X_OK) != 0) return out.str() + "(no " + gdb + " for the stacks)\n";
  const std::string file = ::testing::TempDir() + "exit_stacks_" + std::to_string(pid) + ".txt";
  // No symbol server (the machine may be offline), no scripts; the stacks
  // only, the main thread's first (the text is cut at 64 KB).
  const pid_t tracer = Spawn({gdb, "-nx", "-batch", "-iex", "set debuginfod enabled off", "-iex", "set auto-load off",
                              "-p", std::to_string(pid), "-ex", "set pagination off", "-ex",
                              "thread apply all -ascending bt 40"},
                             file.c_str());
  if (tracer <= 0) return out.str() + "(gdb did not start)\n";
  const int status = WaitUntil(tracer, Clock::now() + kStackTime);
  if (status == -1) Kill(tracer);
  out << ReadFile(file);
  if (status == -1) out << "(gdb ended after " << kStackTime.count() << " s)\n";
  unlink(file.c_str());
  return out.str();
}

std::string Describe(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

// What starting a child costs now: the wall time of a child that loads
// everything the exit children load and returns at once (the middle one of
// three). Measured once a test program.
Clock::duration StartCost() {
  static const Clock::duration cost = [] {
    std::vector<Clock::duration> runs;
    for (int i = 0; i < 3; ++i) {
      const auto begin = Clock::now();
      const pid_t pid = Spawn({VX_EXIT_CHILD, "start"});
      if (pid <= 0) continue;
      if (WaitUntil(pid, begin + seconds(60)) == -1) Kill(pid);
      runs.push_back(Clock::now() - begin);
    }
    if (runs.empty()) return Clock::duration(seconds(1));
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
  }();
  return cost;
}

// How long a child may take before it counts as hung: 20 s, or more on a
// machine where merely starting one is slow (a child starts, runs up to
// 600 ms, ends its sessions and exits, a few at once).
Clock::duration HangDeadline() { return std::max<Clock::duration>(seconds(20), 25 * StartCost()); }

// Runs each case's program up to `runs` times, kAtOnce at a time, with extra
// arguments after the linger time; returns one line (and the stacks) for
// every child that failed. Stops at the first hang.
std::vector<std::string> RunCases(const ExitCase* cases, size_t count, const std::vector<std::string>& extra,
                                  Clock::duration hang_after) {
  // The exit comes at different points of the requests, resends and streams.
  const char* const lingers[] = {"0", "20", "150", "600"};
  constexpr int kAtOnce = 4;
  const auto test_start = Clock::now();
  std::vector<std::string> failures;
  for (size_t k = 0; k < count; ++k) {
    const ExitCase& c = cases[k];
    const std::string name = std::string(c.layer) + " " + c.end + " " + c.how;
    // An even share of what is left for every case still to come.
    const auto case_start = Clock::now();
    const auto share = (kTestTime - (case_start - test_start)) / static_cast<int>(count - k);
    int done = 0;
    for (int first = 0; first < c.runs; first += kAtOnce) {
      const auto now = Clock::now();
      if (first > 0 && (now - case_start > share || now - test_start + hang_after + kStackTime > kTestTime)) break;
      std::vector<pid_t> children;
      for (int i = first; i < c.runs && i < first + kAtOnce; ++i) {
        std::vector<std::string> args = {VX_EXIT_CHILD, c.layer, c.end, c.how, lingers[i % 4]};
        args.insert(args.end(), extra.begin(), extra.end());
        const pid_t pid = Spawn(args);
        if (pid <= 0) {
          failures.push_back(name + ": cannot start " VX_EXIT_CHILD);
          continue;
        }
        children.push_back(pid);
      }
      const auto deadline = Clock::now() + hang_after;
      bool hung = false;
      for (pid_t pid : children) {
        const int status = WaitUntil(pid, deadline);
        ++done;
        if (status == -1) {
          const std::string after =
              ": still running after " + std::to_string(std::chrono::duration_cast<seconds>(hang_after).count()) + " s";
          // One child's stacks tell the story; the others of its round only count.
          failures.push_back(hung ? name + after + " as well" : name + after + "\n" + ThreadStacks(pid));
          hung = true;
          Kill(pid);
        } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
          failures.push_back(name + ": " + Describe(status));
        }
      }
      if (hung) return failures;
    }
    std::printf("[ exit    ] %s: %d of %d runs in %.1f s\n", name.c_str(), done, c.runs,
                std::chrono::duration<double>(Clock::now() - case_start).count());
  }
  return failures;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

void ExpectCleanExits(const ExitCase* cases, size_t count, const std::vector<std::string>& extra = {}) {
  std::printf("[ exit    ] a child starts in %.2f s here; one counts as hung after %.0f s\n",
              std::chrono::duration<double>(StartCost()).count(),
              std::chrono::duration<double>(HangDeadline()).count());
  const std::vector<std::string> failures = RunCases(cases, count, extra, HangDeadline());
  EXPECT_TRUE(failures.empty()) << Join(failures);
}

// The check itself: a child whose exit never ends fails its case, and the
// failure shows where its threads are.
TEST(ProcessExit, AChildThatHangsAtExitFailsWithItsThreadsStacks) {
  const ExitCase hang[] = {{"fake", "hang", "exit", 1}};
  const auto begin = Clock::now();
  const std::vector<std::string> failures = RunCases(hang, 1, {}, seconds(3) + 5 * StartCost());
  ASSERT_EQ(failures.size(), 1u) << Join(failures);
  const std::string& f = failures[0];
  EXPECT_NE(f.find("fake hang exit: still running after"), std::string::npos) << f;
  // The thread that hangs, by the name the kernel lists it under.
  const size_t threads = f.find("threads of ");
  ASSERT_NE(threads, std::string::npos) << f;
  bool named = false;
  for (size_t at = f.find('\n', threads); at != std::string::npos && !named; at = f.find('\n', at + 1)) {
    const std::string line = f.substr(at + 1, f.find('\n', at + 1) - at - 1);
    if (line.rfind("  ", 0) != 0) break;  // the list of threads has ended
    named = line.find(" ExitHang waits in ") != std::string::npos;
  }
  EXPECT_TRUE(named) << f;
  // With gdb, the frame it hangs in; a machine too busy for gdb to print
  // every stack in its time cuts the dump short, which says nothing about
  // the child.
  if (access("/usr/bin/gdb", X_OK) == 0) {
    if (f.find("(gdb ended after") == std::string::npos && f.find("(gdb did not start)") == std::string::npos) {
      EXPECT_NE(f.find("HangAtExit"), std::string::npos) << f;
    } else {
      std::printf("[ exit    ] gdb's dump was cut short, its frames are not judged\n");
    }
  }
  EXPECT_LT(Clock::now() - begin, kTestTime);
}

TEST(ProcessExit, EndsCleanlyWithSessionsAliveOrJustEndedAgainstAClosedPort) {
  const ExitCase cases[] = {
      {"real", "keep", "return", 24}, {"real", "keep", "exit", 16},  {"real", "uninit", "return", 8},
      {"real", "uninit", "exit", 8},  {"fake", "keep", "return", 8}, {"fake", "keep", "exit", 4},
  };
  ExpectCleanExits(cases, std::size(cases));
}

// What the SDK's threads read and set at any time (error texts, the input
// seam, the statistics address) stays whole while the process ends.
TEST(ProcessExit, ThreadsStillUsingTheSdksSettingsFindThemWholeAtTheEnd) {
  const ExitCase cases[] = {{"readers", "keep", "return", 12}, {"readers", "keep", "exit", 12}};
  ExpectCleanExits(cases, std::size(cases));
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
  ExpectCleanExits(cases, std::size(cases), {platform.BaseUrl(), platform.access_key(), platform.secret_key()});
}

}  // namespace
