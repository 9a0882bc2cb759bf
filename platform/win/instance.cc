#include "platform/win/instance.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/win/process.h"

namespace win {

namespace {

std::mutex& CommandMutex() {
  static std::mutex m;
  return m;
}
std::vector<std::string>& TestCommand() {
  static auto* argv = new std::vector<std::string>();
  return *argv;
}

std::string SelfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return std::string();
  std::string path(buf, static_cast<size_t>(n));
  // An update that replaced the program's file while it ran leaves the link
  // naming the old, removed file; the new one stands at the same place and
  // is the one to start.
  const std::string removed = " (deleted)";
  if (path.size() > removed.size() && path.compare(path.size() - removed.size(), removed.size(), removed) == 0 &&
      access(path.c_str(), F_OK) != 0) {
    path.resize(path.size() - removed.size());
  }
  return path;
}

}  // namespace

void SetNewInstanceCommandForTesting(const std::vector<std::string>& argv) {
  std::lock_guard<std::mutex> lock(CommandMutex());
  TestCommand() = argv;
}

bool StartNewInstance() {
  std::vector<std::string> argv;
  {
    std::lock_guard<std::mutex> lock(CommandMutex());
    argv = TestCommand();
  }
  if (argv.empty()) {
    std::string self = SelfPath();
    if (self.empty()) return false;
    argv.push_back(self);
  }
  if (argv[0].empty() || argv[0][0] != '/') return false;
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Descriptors this process opened without close-on-exec (sockets,
  // pipes, the log) stay here.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  std::vector<char*> env = StartedEnvironment(true);
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace win
