// A process a test starts (a message bus, an X server, a window manager, a
// tool): its standard streams on /dev/null or on files of its own, never
// the test's, and in a process group of its own that ends whole with it.
//
// ctest reads a test's output through a pipe and waits until every holder
// of that pipe has closed it. A helper that inherits the test's standard
// output, and whatever it starts in turn (a bus starts the accessibility
// services on demand, xclip leaves its server behind), would hold the test
// open long after its last line; so nothing here gets the test's streams,
// and Stop ends the whole group, not only the process started.
//
//   vxtest::ChildProcess bus;
//   ASSERT_TRUE(bus.Start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + address}));
//   ...  // the destructor ends the bus and all it started
//
// Header only: test programs, fixtures and benchmarks take it without
// linking anything.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vxtest {

// The processes whose process group is `group`, from /proc (an ended one
// not yet reaped holds nothing open and is left out).
inline std::vector<pid_t> ProcessGroupMembers(pid_t group);

class ChildProcess {
 public:
  struct Options {
    // Files for standard output and error, made afresh; empty for
    // /dev/null. The same path for both shares one file.
    std::string output;
    std::string errors;
    // The environment, "NAME=value" each; empty for this process's.
    std::vector<std::string> environment;
    // A descriptor of this process that the child gets as descriptor 3
    // (a pipe it reports on); -1 for none. Nothing else of ours passes.
    int pass_fd = -1;
  };

  ChildProcess() = default;
  // Stop().
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (an absolute path) with the arguments, no shell. False
  // when it could not be started (or one is running already).
  bool Start(const std::vector<std::string>& argv, const Options& options);
  bool Start(const std::vector<std::string>& argv) { return Start(argv, Options()); }

  // The process started (also its group's id); -1 before Start.
  pid_t pid() const { return pid_; }
  // True until the process started has ended (what it started may still
  // run: see GroupMembers).
  bool Running();
  // Waits (at most `timeout`) for the process started to end; its wait
  // status then in `status` when given.
  bool WaitForExit(std::chrono::milliseconds timeout, int* status = nullptr);
  // Sends a signal to the whole group.
  bool Signal(int sig);
  // Ends the group: SIGTERM to all of it, SIGKILL to what is left after
  // `grace` (the process started, and then the rest of its group). True
  // when nothing needed SIGKILL.
  bool Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

  // The processes in the group now, the one started included while it
  // runs.
  std::vector<pid_t> GroupMembers() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};


namespace child_process_detail {

// "pid (name) state ppid pgrp ...": the name may hold blanks and brackets.
inline bool ReadGroup(const char* pid, pid_t* group, char* state) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  FILE* in = std::fopen(path, "re");
  if (!in) return false;
  char line[1024];
  const bool read = std::fgets(line, sizeof line, in) != nullptr;
  std::fclose(in);
  if (!read) return false;
  const char* close = std::strrchr(line, ')');
  int ppid = 0, pgrp = 0;
  if (!close || std::sscanf(close + 1, " %c %d %d", state, &ppid, &pgrp) != 3) return false;
  *group = pgrp;
  return true;
}

}  // namespace child_process_detail

inline std::vector<pid_t> ProcessGroupMembers(pid_t group) {
  std::vector<pid_t> out;
  if (group <= 0) return out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end) continue;
    pid_t pgrp = 0;
    char state = 0;
    // An ended process not yet reaped (a zombie) holds nothing open.
    if (child_process_detail::ReadGroup(e->d_name, &pgrp, &state) && pgrp == group && state != 'Z') out.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return out;
}

inline ChildProcess::~ChildProcess() { Stop(); }

inline bool ChildProcess::Start(const std::vector<std::string>& argv, const Options& options) {
  if (pid_ > 0 && !reaped_) return false;
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return false;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const std::string& e : options.environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // First, while it is still where it was: the one descriptor passed on.
  if (options.pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.pass_fd, 3);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const int made = O_WRONLY | O_CREAT | O_TRUNC;
  if (options.output.empty())
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 1, options.output.c_str(), made, 0600);
  if (!options.errors.empty() && options.errors == options.output)
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  else if (options.errors.empty())
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 2, options.errors.c_str(), made, 0600);
  // Nothing else of the test's: descriptors without close-on-exec (another
  // fixture's pipe) would hold what they lead to open.
  posix_spawn_file_actions_addclosefrom_np(&actions, options.pass_fd >= 0 ? 4 : 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own (its id the child's pid), which Stop ends whole.
  posix_spawnattr_setpgroup(&attr, 0);
  // Default signal handling and no signal blocked, whatever the test's are.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(),
                             options.environment.empty() ? environ : env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  pid_ = pid;
  reaped_ = false;
  status_ = 0;
  return true;
}

inline bool ChildProcess::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  const pid_t w = waitpid(pid_, &status, WNOHANG);
  if (w == pid_ || (w < 0 && errno == ECHILD)) {
    reaped_ = true;
    status_ = status;
  }
  return !reaped_;
}

inline bool ChildProcess::WaitForExit(std::chrono::milliseconds timeout, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (status) *status = status_;
  return pid_ > 0;
}

inline bool ChildProcess::Signal(int sig) {
  if (pid_ <= 0) return false;
  // Once the one started is reaped its id may be given again: the group is
  // signalled only while members of it are still there.
  if (!Running() && GroupMembers().empty()) return false;
  return kill(-pid_, sig) == 0;
}

inline std::vector<pid_t> ChildProcess::GroupMembers() const { return ProcessGroupMembers(pid_); }

inline bool ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return true;
  Signal(SIGTERM);
  Signal(SIGCONT);  // a stopped one takes its SIGTERM too
  const auto deadline = std::chrono::steady_clock::now() + grace;
  bool gentle = WaitForExit(grace);
  // The rest of the group got the same signal: each has the grace's rest.
  while (gentle && !GroupMembers().empty()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      gentle = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!gentle) {
    if (Running()) kill(-pid_, SIGKILL);
    else if (!GroupMembers().empty()) kill(-pid_, SIGKILL);
    int status = 0;
    if (!reaped_ && waitpid(pid_, &status, 0) == pid_) status_ = status;
    reaped_ = true;
    // What was killed is gone at once; the wait is for /proc to say so.
    const auto killed = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!GroupMembers().empty() && std::chrono::steady_clock::now() < killed)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  return gentle;
}

}  // namespace vxtest
