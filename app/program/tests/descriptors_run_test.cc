// The descriptors of the real program and of the browser engine's helper
// processes, signed in to the demo account's stand-in cloud with the cards'
// sessions running, a phone window open with an upload in flight and a
// host-name lookup of the SDK's held: every descriptor the program holds
// above standard error carries close-on-exec, and the helpers the engine
// starts hold none of the program's descriptors (connections to the
// platform API and the object store, the phones' streams, thread wake-ups,
// libcurl's socket pairs, the engine's own random source). The kernel
// files the engine's memory watch reads on its own are told apart by who
// opened them (EngineMemoryWatch), and the shared memory the engine hands
// its web helper over its channel by its name and number.
#include <dirent.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

// The open flags of a descriptor of the process; -1 when it is gone.
long Flags(pid_t pid, int fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  for (std::string line; std::getline(info, line);)
    if (line.rfind("flags:", 0) == 0) return static_cast<long>(std::stoul(line.substr(6), nullptr, 8));
  return -1;
}

// The browser engine's memory watch reads these kernel files now and then
// in the program, opened with the C library's fopen without close-on-exec,
// on a thread of its own: no call of ours comes between, and a helper the
// engine starts meanwhile inherits them. A descriptor of the program is
// the engine's own when it is one of them, opened read-only, and the last
// stdio open of that descriptor number noted in the program (the preloaded
// lookup guard notes the caller of each, VX_OPEN_LOG) came from the engine
// and named the same file. What the program's own code opens stays checked.
class EngineMemoryWatch {
 public:
  EngineMemoryWatch(std::string log, pid_t program) : log_(std::move(log)), program_(program) {}

  bool Owns(int fd, const std::string& target) const {
    const std::string proc = "/proc/" + std::to_string(program_) + "/";
    if (target != "/proc/meminfo" && target != "/proc/zoneinfo" && target != proc + "cgroup" &&
        target.rfind("/sys/fs/cgroup/memory/", 0) != 0)
      return false;
    const long flags = Flags(program_, fd);
    if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY) return false;
    // The note is written just after the open returns: waited for a while.
    return WaitUntil([&] { return LastOpenWasTheEngines(fd, target); }, 10s);
  }

 private:
  bool LastOpenWasTheEngines(int fd, const std::string& target) const {
    std::ifstream in(log_);
    std::string object, path;
    bool found = false;
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      long pid = 0, number = -1;
      std::string by, named;
      if (!(fields >> pid >> number >> by) || !std::getline(fields >> std::ws, named)) continue;
      if (pid != program_ || number != fd) continue;
      object = std::filesystem::path(by).filename();
      path = named;
      found = true;
    }
    if (!found) return false;
    if (path.rfind("/proc/self/", 0) == 0) path = "/proc/" + std::to_string(program_) + path.substr(10);
    path = std::filesystem::path(path).lexically_normal().string();
    const bool engine = object.rfind("libwebkit2gtk-", 0) == 0 || object.rfind("libjavascriptcoregtk-", 0) == 0;
    return engine && path == target;
  }

  std::string log_;
  pid_t program_;
};

// The descriptors above standard error the process holds without
// close-on-exec, each as "fd N: what it opens", but those `skip` passes
// over.
std::vector<std::string> Inheritable(pid_t pid, const std::function<bool(int, const std::string&)>& skip) {
  std::vector<std::string> out;
  for (const auto& [fd, target] : Descriptors(pid)) {
    const long flags = Flags(pid, fd);
    if (flags >= 0 && (flags & O_CLOEXEC) == 0 && !skip(fd, target))
      out.push_back("fd " + std::to_string(fd) + ": " + target);
  }
  return out;
}

// The phone window's upload tool, the ninth of the ten of its side bar
// (each 50 high below the 40-pixel title row and the 22-pixel hide button,
// in the 42-pixel strip on the right; a window holds (height - 80) / 58 - 1
// of them, and when all do not fit the last place is "more", whose pop-up
// lists the rest), and the desktop's open-file dialog that it opens, a file
// picked as a person does (Ctrl+L, the path, Enter). Keys typed while the
// dialog sets itself up go nowhere, so the steps are repeated until it
// closes.
bool UploadThroughTheWindow(ProgramRunner& run, unsigned long window, const std::string& path) {
  constexpr int kUpload = 8, kTools = 10;
  int width = 0, height = 0;
  if (!run.Size(window, &width, &height)) return false;
  const int slots = std::max(0, (height - 80) / 58 - 1);
  const int shown = kTools <= slots ? kTools : std::max(0, slots - 1);
  auto place = [](int i) { return 40 + 22 + 50 * i + 25; };
  if (kUpload < shown) {
    if (!run.Click(window, width - 21, place(kUpload))) return false;
  } else {
    if (!run.Click(window, width - 21, place(shown))) return false;
    const unsigned long popup = run.WaitForWindow("ToolbarForm", 30s);
    if (popup == 0 || !run.Click(popup, 20, 50 * (kUpload - shown) + 25)) return false;
  }
  const unsigned long chooser = run.WaitForWindow("GtkFileChooserDialog", 30s);
  if (chooser == 0) return false;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (run.Focus(chooser)) {
      run.Key("ctrl+l");
      run.Key("ctrl+a");
      run.Type(path);
      run.Key("Return");
    }
    if (run.WaitForWindowGone("GtkFileChooserDialog", 5s)) return true;
  }
  return false;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}


TEST(DescriptorsRun, TheProgramsDescriptorsAreCloseOnExecAndTheEnginesHelpersHoldNone) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  DemoCloud cloud;
  ASSERT_TRUE(cloud.Start());
  vxtest::OwnScreen screen;
  ASSERT_TRUE(screen.Start());
  ProgramRunner run(VX_PROGRAM_PATH);
  vxtest::PointAtDemoCloud(run, cloud);
  run.SetEnv("SDL_AUDIODRIVER", "dummy");
  // The SDK's statistics go to a name whose lookups are held until the file
  // is gone. (The program's own requests are not held: each holds one of the
  // few threads its other requests take turns on.)
  const std::string hold = run.home() + "/hold-lookups";
  ASSERT_TRUE(std::ofstream(hold).good());
  const std::string held = "stats.held.test";
  run.SetEnv("VX_LOOKUP_HOLD", held);
  run.SetEnv("VX_LOOKUP_HOLD_FILE", hold);
  run.SetEnv("VANTORIX_STATS_URL", "https://" + held + ":9");
  const std::string opens = run.home() + "/opens.txt";
  run.SetEnv("VX_OPEN_LOG", opens);
  const unsigned long main = vxtest::StartSignedIn(run, kRoot, 60s);
  ASSERT_NE(main, 0u) << run.Output() << run.ReadLog();
  const std::vector<vxtest::PixelRegion> cards = vxtest::FirstCardRow(kRoot);
  ASSERT_FALSE(cards.empty());
  ASSERT_TRUE(WaitUntil([&] { return vxtest::CardNumber(run, main, cards[0]) == 1; }, 60s)) << run.ReadLog();
  const unsigned long window = vxtest::OpenPhoneWindowFromCard(run, main, cards[0], "PadForm", 1, 60s);
  ASSERT_NE(window, 0u) << run.ReadLog();
  // The upload's body waits at the store until the end of the test.
  const std::string file = run.home() + "/upload.bin";
  std::ofstream(file) << std::string(256 * 1024, 'x');
  cloud.object_store().SlowNextPuts(1, 120s);
  ASSERT_TRUE(UploadThroughTheWindow(run, window, file)) << run.ReadLog();
  ASSERT_TRUE(cloud.object_store().WaitForStartedPuts(1, 120s)) << run.ReadLog();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::vector<std::string> noted = run.ForeignLookups();
        return std::set<std::string>(noted.begin(), noted.end()) == std::set<std::string>{held};
      },
      60s))
      << ::testing::PrintToString(run.ForeignLookups());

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

  // libcurl gives its socket pairs the mark only once our code sees them:
  // wait for that, then every descriptor has it.
  const EngineMemoryWatch engine(opens, run.pid());
  auto enginesOwn = [&](int fd, const std::string& target) { return engine.Owns(fd, target); };
  std::vector<std::string> inheritable;
  EXPECT_TRUE(WaitUntil([&] { return (inheritable = Inheritable(run.pid(), enginesOwn)).empty(); }, 10s))
      << Joined(inheritable);

  // A helper's descriptor that is one of the program's open files (the
  // kernel compares them), inherited: sockets, pipes, files alike.
  const std::map<int, std::string> ours = Descriptors(run.pid());
  std::vector<std::string> found;
  for (const auto& [pid, name] : helpers()) {
    for (const auto& [fd, target] : Descriptors(pid)) {
      // The engine opens a random source of its own without close-on-exec
      // on its way to starting its network helper, after every call of ours
      // into it: no point of ours comes between the two.
      if (name.rfind("WebKitNetwork", 0) == 0 && target == "/dev/urandom") continue;
      for (const auto& [ourFd, ourTarget] : ours) {
        if (syscall(SYS_kcmp, pid, run.pid(), KCMP_FILE, fd, ourFd) != 0) continue;
        if (enginesOwn(ourFd, ourTarget)) break;
        // The engine hands its web helper shared memory of its own over its
        // channel to it: there at another number (an inherited descriptor
        // keeps its number).
        if (target == "/memfd:WebKitSharedMemory (deleted)" && fd != ourFd) break;
        found.push_back(name + " fd " + std::to_string(fd) + ": " + target + " (the program's fd " +
                        std::to_string(ourFd) + ")");
        break;
      }
    }
  }
  EXPECT_TRUE(found.empty()) << Joined(found);
  EXPECT_EQ(cloud.object_store().PutCount(), 0u) << "the upload ended before its descriptors were read";
  std::remove(hold.c_str());

  ASSERT_TRUE(run.Signal(SIGTERM));
  ASSERT_TRUE(run.WaitForExit(60s)) << run.ReadLog();
  EXPECT_EQ(run.ExitCode(), 0) << run.Output();
}

}  // namespace
