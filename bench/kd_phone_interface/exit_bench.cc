// What a program with live sessions spends between its last line and its
// end: a child (the exit tests' program) starts 32 sessions, against the fake
// platform and a fake node on loopback over TLS (streams playing) or against
// a closed port (requests failing and resent), lets them run, prints the
// monotonic clock as its last line and returns from main (or calls exit, or
// ends the sessions after it). The baseline is the same program returning at
// once with no session. Runs are interleaved; median and range a case.
// Target: a program with 32 live sessions ends within 1 s of its last line.
//
//   build/bin/kd_phone_exit_bench [runs] [sessions]
// VX_BENCH_EXIT_CHILD names another build's program (the sanitized one, say).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/run_stats.h"
#include "testing/fake_node/fake_node.h"
#include "testing/fake_platform/fake_platform.h"
#include "testing/streams/streams.h"
#include "testing/test_ca/test_ca.h"

extern char** environ;

namespace {

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

struct Result {
  bool ok = false;
  double exitMs = 0;   // last line to reaped
  double wholeMs = 0;  // spawn to reaped
};

// Runs the child once; its standard output comes through a pipe.
Result RunOnce(const std::vector<std::string>& args, int sessions) {
  Result r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.push_back(*e);
  env_text.push_back("VX_EXIT_STAMP=1");
  env_text.push_back("VX_EXIT_SESSIONS=" + std::to_string(sessions));
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int64_t begin = MonotonicNs();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return r;
  }
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const int64_t end = MonotonicNs();
  const size_t at = out.find("last line ");
  if (at == std::string::npos || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return r;
  const int64_t last = std::atoll(out.c_str() + at + 10);
  r.ok = true;
  r.exitMs = (end - last) / 1e6;
  r.wholeMs = (end - begin) / 1e6;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int sessions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 32;
  signal(SIGPIPE, SIG_IGN);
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
  vxtest::FakeNode node(o);
  if (!platform.Start() || !node.Start()) {
    std::fprintf(stderr, "the fakes did not start\n");
    return 1;
  }
  platform.SetStreamAddress("127.0.0.1", node.port());
  const std::vector<std::string> live = {platform.BaseUrl(), platform.access_key(), platform.secret_key()};

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int sessions;
    std::vector<double> exitMs, wholeMs;
  };
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const std::string n = std::to_string(sessions);
  const char* other = std::getenv("VX_BENCH_EXIT_CHILD");
  const std::string child = other != nullptr && other[0] != '\0' ? other : VX_EXIT_CHILD;
  std::vector<Case> cases = {
      {"baseline: no session", {child, "start"}, 0, {}, {}},
      {n + " live, return", with({child, "real", "keep", "return", "1500"}, live), sessions, {}, {}},
      {n + " live, exit()", with({child, "real", "keep", "exit", "1500"}, live), sessions, {}, {}},
      {n + " live, ended after it", with({child, "real", "uninit", "return", "1500"}, live), sessions, {}, {}},
      {n + " at a closed port, return", {child, "real", "keep", "return", "1500"}, sessions, {}, {}},
  };
  for (int i = 0; i < runs; ++i) {
    for (Case& c : cases) {
      const Result r = RunOnce(c.args, c.sessions);
      if (!r.ok) {
        std::fprintf(stderr, "run %d of \"%s\" failed\n", i, c.name.c_str());
        return 1;
      }
      c.exitMs.push_back(r.exitMs);
      c.wholeMs.push_back(r.wholeMs);
    }
  }
  std::printf("%d interleaved runs a case; last line to end (ms), whole run (ms)\n", runs);
  double worst = 0;
  for (const Case& c : cases) {
    const auto e = vxbench::Summarise(c.exitMs);
    const auto w = vxbench::Summarise(c.wholeMs);
    std::printf("  %-32s exit median %7.1f range %7.1f .. %7.1f   whole median %7.1f\n", c.name.c_str(), e.median,
                e.min, e.max, w.median);
    if (c.sessions > 0) worst = std::max(worst, e.max);
  }
  std::printf("slowest exit with %d sessions %.1f ms (target <= 1000)\n", sessions, worst);
  return 0;
}
