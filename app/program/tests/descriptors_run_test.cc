// The descriptors of the real program and of the browser engine's helper
// processes, signed in to the demo account's stand-in cloud with the cards'
// sessions running: the helpers the engine starts hold none of the
// program's sockets or pipes (connections to the platform API, the phones'
// streams, thread wake-ups), as every one of them is made close-on-exec.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fake_cloud/demo_cloud.h"
#include "testing/fake_cloud/demo_cloud_run.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/signed_in_run.h"

namespace {

using namespace std::chrono_literals;
using vxtest::DemoCloud;
using vxtest::ProgramRunner;
using vxtest::WaitUntil;

const std::string kRoot = VX_SOURCE_DIR "/resources/";

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The process's open descriptors above standard error, each with what it
// opens ("socket:[123]", "pipe:[45]", a path).
std::map<int, std::string> Descriptors(pid_t pid) {
  std::map<int, std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long fd = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end || fd <= 2) continue;
    char target[512];
    const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    out[static_cast<int>(fd)] = std::string(target, static_cast<size_t>(n));
  }
  closedir(d);
  return out;
}

// The process's descendants, with their names.
std::map<pid_t, std::string> Descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  DIR* d = opendir("/proc");
  if (!d) return {};
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long pid = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end) continue;
    // "pid (name) state ppid ...": the name may hold blanks and brackets.
    const std::string stat = ReadFirstLine("/proc/" + std::string(e->d_name) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid) parent[static_cast<pid_t>(pid)] = static_cast<pid_t>(ppid);
  }
  closedir(d);
  std::map<pid_t, std::string> out;
  for (const auto& [pid, ppid] : parent) {
    for (pid_t p = ppid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p != root) continue;
      out[pid] = ReadFirstLine("/proc/" + std::to_string(pid) + "/comm");
      break;
    }
  }
  return out;
}

bool Shared(const std::string& target) { return target.rfind("socket:", 0) == 0 || target.rfind("pipe:", 0) == 0; }

TEST(DescriptorsRun, TheEnginesHelpersHoldNoneOfTheProgramsSocketsOrPipes) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  DemoCloud cloud;
  ASSERT_TRUE(cloud.Start());
  vxtest::OwnScreen screen;
  ASSERT_TRUE(screen.Start());
  ProgramRunner run(VX_PROGRAM_PATH);
  vxtest::PointAtDemoCloud(run, cloud);
  run.SetEnv("SDL_AUDIODRIVER", "dummy");
  const unsigned long main = vxtest::StartSignedIn(run, kRoot, 60s);
  ASSERT_NE(main, 0u) << run.Output() << run.ReadLog();

  auto helpers = [&] {
    std::map<pid_t, std::string> out;
    for (const auto& [pid, name] : Descendants(run.pid()))
      if (name.rfind("WebKit", 0) == 0) out[pid] = name;
    return out;
  };
  // The program's connections to the platform API and the engine's
  // network and web helpers, all there at once.
  auto tcpSockets = [&] {
    size_t n = 0;
    for (const auto& [fd, target] : Descriptors(run.pid())) n += target.rfind("socket:", 0) == 0;
    return n;
  };
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::set<std::string> names;
        for (const auto& [pid, name] : helpers()) names.insert(name);
        return names.count("WebKitNetworkProcess") + names.count("WebKitNetworkPr") > 0 && names.size() >= 2 &&
               tcpSockets() > 0;
      },
      60s))
      << run.ReadLog();

  std::map<std::string, int> ours;
  for (const auto& [fd, target] : Descriptors(run.pid()))
    if (Shared(target)) ours[target] = fd;
  std::vector<std::string> found;
  for (const auto& [pid, name] : helpers()) {
    for (const auto& [fd, target] : Descriptors(pid)) {
      auto it = ours.find(target);
      if (it == ours.end()) continue;
      found.push_back(name + " fd " + std::to_string(fd) + ": " + target + " (the program's fd " +
                      std::to_string(it->second) + ")");
    }
  }
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);

  ASSERT_TRUE(run.Signal(SIGTERM));
  ASSERT_TRUE(run.WaitForExit(60s)) << run.ReadLog();
  EXPECT_EQ(run.ExitCode(), 0) << run.Output();
}

}  // namespace
