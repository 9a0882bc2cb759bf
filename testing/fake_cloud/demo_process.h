// fake_cloud --demo run as a process of its own, for tests of the real
// program against a stand-in that can be stopped, signalled and started
// again. Needs VX_BUILD_DIR (the build folder holding bin/fake_cloud).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/program_runner/program_runner.h"

extern char** environ;

namespace vxtest {

// fake_cloud --demo as scripts/run starts it, in a process of its own, its
// state (token, CA, pictures) in one folder: what it printed once ready.
class DemoProcess {
 public:
  ~DemoProcess() { Stop(); }

  // False when it did not say "ready" within `timeout` (a first start
  // encodes every picture). `more` goes on its command line.
  bool Start(const std::string& state, int basePort,
             std::chrono::milliseconds timeout = std::chrono::seconds(180), const std::vector<std::string>& more = {}) {
    const std::string out = state + "/addresses-" + std::to_string(++starts_);
    std::vector<std::string> args = {VX_BUILD_DIR "/bin/fake_cloud", "--demo", "--base-port", std::to_string(basePort),
                                     "--token-file", state + "/demo-token"};
    args.insert(args.end(), more.begin(), more.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (out + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    return WaitUntil(
        [&] {
          std::ifstream in(out);
          std::string line;
          addresses_.clear();
          while (std::getline(in, line)) {
            if (line == "ready") return true;
            addresses_ += line + "\n";
          }
          return false;
        },
        timeout);
  }

  // Ends it as scripts/run does (SIGTERM) and waits for the end.
  bool Stop() {
    if (pid_ <= 0) return true;
    kill(pid_, SIGTERM);
    int status = 0;
    kill(pid_, SIGCONT);  // a stopped one takes its SIGTERM too
    const bool ended = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(30));
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return ended;
  }

  // Sends it a signal (SIGSTOP holds every part of it still, its
  // connections open; SIGCONT lets it go on).
  bool Signal(int sig) { return pid_ > 0 && kill(pid_, sig) == 0; }

  // Every "key value" line it printed, in order.
  const std::string& addresses() const { return addresses_; }
  std::string Address(const std::string& key) const {
    std::istringstream in(addresses_);
    std::string k, v;
    while (in >> k && std::getline(in, v))
      if (k == key) return v.substr(v.find_first_not_of(' '));
    return "";
  }
  void PointAt(ProgramRunner& run) const {
    run.SetEnv("VANTORIX_API_URL", Address("service"));
    run.SetEnv("VANTORIX_H5_URL", Address("service"));
    run.SetEnv("VANTORIX_FILE_HOST_URL", Address("service"));
    run.SetEnv("VANTORIX_ANALYTICS_URL", Address("analytics_url"));
    run.SetEnv("VANTORIX_CA_FILE", Address("ca_file"));
    run.SetEnv("VANTORIX_SDK_URL", Address("platform"));
    run.SetEnv("VANTORIX_STATS_URL", Address("stats_url"));
  }

 private:
  pid_t pid_ = -1;
  int starts_ = 0;
  std::string addresses_;
};

}  // namespace vxtest
