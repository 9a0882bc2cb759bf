#include "platform/win/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

extern char** environ;

namespace win {

namespace {

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::vector<char*> ArgvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

std::mutex& KeptMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// Each name, and whether the program's own copies get it.
std::vector<std::pair<std::string, bool>>& Kept() {
  static auto* names = new std::vector<std::pair<std::string, bool>>;
  return *names;
}

void Keep(const std::string& name, bool copies) {
  std::lock_guard<std::mutex> lock(KeptMutex());
  for (auto& [kept, toCopies] : Kept())
    if (kept == name) {
      toCopies = copies;
      return;
    }
  Kept().emplace_back(name, copies);
}

// Starts a program with standard input and error on /dev/null and standard
// output on `stdout_fd` (or /dev/null when -1). `own_session`: what is
// started for the user (a browser, a file manager) runs apart from the
// program, in a session of its own as a desktop's launcher starts it, so
// that what ends the program's run (Ctrl+C in its terminal, the terminal's
// closing) does not reach it; it is still the program's child. A helper
// whose output the program reads stays in the program's group and ends
// with it.
bool Spawn(const std::vector<std::string>& argv, int stdout_fd, pid_t* pid, bool own_session) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else of ours: descriptors opened without close-on-exec (a
  // library's sockets, the log of another thread's moment) stay here.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling whatever ours is, but
  // for a hang-up ignored since the program's start (nohup): the one who
  // started the program asked for that, for what it starts too.
  sigset_t all;
  sigfillset(&all);
  struct sigaction hangUp {};
  if (sigaction(SIGHUP, nullptr, &hangUp) == 0 && !(hangUp.sa_flags & SA_SIGINFO) && hangUp.sa_handler == SIG_IGN)
    sigdelset(&all, SIGHUP);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  std::vector<char*> args = ArgvPointers(argv);
  std::vector<char*> env = StartedEnvironment(false);
  int rc = posix_spawn(pid, argv[0].c_str(), &actions, &attr, args.data(), env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0;
}

std::mutex& OpenerMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::string& Opener() {
  static std::string* s = new std::string;
  return *s;
}

// How long the desktop's handler has to say that it found nothing to open
// the argument with, or could not open it. Without a desktop it knows,
// xdg-open runs the browser it found in the foreground, and when that
// browser ends badly (maybe hours later) it says "failed" or tries the
// next one it knows and may end with "nothing found" then: an answer that
// late is about a browser that was shown, not about the argument. Finding
// nothing takes xdg-open a second or so, and up to ten on a busy machine;
// a desktop's own tool that has no browser fails within a fraction of a
// second.
constexpr int kOpenerAnswerMs = 60000;
std::atomic<int> g_answerMs{kOpenerAnswerMs};

}  // namespace

void KeepFromStartedPrograms(const std::string& name) { Keep(name, false); }
void KeepFromOtherPrograms(const std::string& name) { Keep(name, true); }

std::vector<char*> StartedEnvironment(bool copy) {
  std::vector<std::pair<std::string, bool>> kept;
  {
    std::lock_guard<std::mutex> lock(KeptMutex());
    kept = Kept();
  }
  std::vector<char*> out;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const bool drop = std::any_of(kept.begin(), kept.end(), [&](const std::pair<std::string, bool>& k) {
      const std::string& name = k.first;
      return !(copy && k.second) && entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
             entry[name.size()] == '=';
    });
    if (!drop) out.push_back(*e);
  }
  out.push_back(nullptr);
  return out;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, int timeout_ms, size_t max_output) {
  ProcessResult result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  pid_t pid = -1;
  if (!Spawn(argv, fds[1], &pid, false)) {
    close(fds[0]);
    close(fds[1]);
    return result;
  }
  close(fds[1]);
  int64_t deadline = NowMs() + (timeout_ms < 0 ? 0 : timeout_ms);
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) continue;  // deadline checked above
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;  // the program closed its output
    size_t room = max_output > result.output.size() ? max_output - result.output.size() : 0;
    result.output.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  close(fds[0]);
  if (timed_out) kill(pid, SIGKILL);
  // The output is closed; the program ends at once or is killed when it
  // outlives the deadline.
  int status = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, timed_out ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      result.status = ProcessResult::kStartFailed;
      return result;
    }
    if (w == 0) {
      if (NowMs() >= deadline) {
        kill(pid, SIGKILL);
        timed_out = true;
        continue;
      }
      struct timespec pause {0, 1000000};  // the child has closed its output: it is ending
      nanosleep(&pause, nullptr);
    }
  }
  if (timed_out) {
    result.status = ProcessResult::kTimedOut;
  } else if (WIFEXITED(status)) {
    result.status = ProcessResult::kExited;
    result.exit_code = WEXITSTATUS(status);
  } else {
    result.status = ProcessResult::kSignalled;
  }
  return result;
}

bool IsWebAddress(const std::string& url) {
  std::string lower;
  for (char c : url.substr(0, 8)) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  size_t host_start;
  if (lower.rfind("http://", 0) == 0) {
    host_start = 7;
  } else if (lower.rfind("https://", 0) == 0) {
    host_start = 8;
  } else {
    return false;
  }
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  size_t host_end = url.find_first_of("/?#", host_start);
  std::string authority = url.substr(host_start, host_end == std::string::npos ? std::string::npos
                                                                                : host_end - host_start);
  size_t at = authority.rfind('@');
  std::string host = at == std::string::npos ? authority : authority.substr(at + 1);
  return !host.empty() && host[0] != ':';
}

void SetWebOpenerForTesting(const std::string& absolute_path) {
  std::lock_guard<std::mutex> lock(OpenerMutex());
  Opener() = absolute_path;
}

void SetOpenerAnswerTimeForTesting(int milliseconds) {
  g_answerMs.store(milliseconds > 0 ? milliseconds : kOpenerAnswerMs);
}

namespace {

// Starts the desktop's handler on one argument and reaps it in the
// background, telling `ended` whether it opened the argument.
bool StartOpener(const std::string& argument, OpenerEnded ended) {
  std::string program;
  {
    std::lock_guard<std::mutex> lock(OpenerMutex());
    program = Opener().empty() ? "/usr/bin/xdg-open" : Opener();
  }
  const int64_t started = NowMs();
  const int answerMs = g_answerMs.load();
  pid_t pid = -1;
  if (!Spawn({program, argument}, -1, &pid, true)) return false;
  // Reap the handler whenever it ends, without making the caller wait.
  std::thread([pid, started, answerMs, ended = std::move(ended)] {
    int status = 0;
    pid_t got;
    while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // Only "found nothing" (3) and "could not open it" (4) count, and only
    // while the handler is still busy with the address: on a desktop of
    // its own xdg-open hands the address to the desktop's tool, which ends
    // at once with 4 when no browser is set. Any other end is the end of
    // what it started: a browser it ran in the foreground exits with its
    // own status when it closes, and a late 3 or 4 follows such a browser.
    const bool notOpened = got == pid && WIFEXITED(status) &&
                           (WEXITSTATUS(status) == kOpenerFoundNothing || WEXITSTATUS(status) == kOpenerFailed) &&
                           NowMs() - started < answerMs;
    if (ended) ended(!notOpened);
  }).detach();
  return true;
}

}  // namespace

bool OpenWebAddress(const std::string& url, OpenerEnded ended) {
  if (!IsWebAddress(url)) return false;
  return StartOpener(url, std::move(ended));
}

bool OpenLocalFolder(const std::string& path, OpenerEnded ended) {
  // Only an absolute path: a leading "-" or a scheme could make the handler
  // read it as an option or an address.
  if (path.empty() || path[0] != '/') return false;
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return false;
  return StartOpener(path, std::move(ended));
}

}  // namespace win
