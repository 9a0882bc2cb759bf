// A test whose fixture starts a session bus, and the bus a service that
// would run for minutes (as the accessibility services run on after the
// bus that started them), then ends. ctest waits for the test's output pipe
// until every holder has closed it, so under a short limit the test passes
// only when nothing the bus started got the test's streams; and the
// service must be gone once the fixture has ended the bus.
//
// bus_child_run: exits 0 and prints "done" when the service ran with
// streams of its own and ended with the bus; else 1 and why.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "testing/child_process/child_process.h"
#include "testing/test_guard/test_guard.h"

namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

pid_t ParentOf(pid_t pid) {
  const std::string stat = FirstLine("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = 0;
  return rest >> state >> ppid ? static_cast<pid_t>(ppid) : 0;
}

// A process below `root` whose command line is `command` ('\0'-separated).
pid_t Descendant(pid_t root, const std::string& command) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::stringstream text;
    text << in.rdbuf();
    if (text.str() != command) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    for (pid_t p = ParentOf(pid); p > 1; p = ParentOf(p))
      if (p == root) return pid;
  }
  return 0;
}

std::string Target(pid_t pid, int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

}  // namespace

int main() {
  // The guard's private folder: the bus finds services below it.
  const std::string data = vxtest::GuardDataHome();
  if (data.empty()) return Fail("no data folder");
  std::filesystem::create_directories(data + "/dbus-1/services");
  std::ofstream(data + "/dbus-1/services/vx.test.Outliving.service")
      << "[D-BUS Service]\nName=vx.test.Outliving\nExec=/bin/sleep 600\n";
  const std::string socket = data + "/bus";
  const std::string address = "unix:path=" + socket;
  pid_t service = 0;
  {
    vxtest::ChildProcess bus;
    if (!bus.Start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address}))
      return Fail("the bus did not start");
    if (!WaitFor([&] { return std::filesystem::exists(socket); }, 60s)) return Fail("the bus never listened");
    // Asked for, not waited for: the service never takes its name.
    vxtest::ChildProcess ask;
    if (!ask.Start({"/usr/bin/dbus-send", "--bus=" + address, "--type=method_call", "--dest=org.freedesktop.DBus",
                    "/org/freedesktop/DBus", "org.freedesktop.DBus.StartServiceByName", "string:vx.test.Outliving",
                    "uint32:0"}))
      return Fail("dbus-send did not start");
    const std::string command = std::string("/bin/sleep") + '\0' + "600" + '\0';
    if (!WaitFor([&] { return (service = Descendant(bus.pid(), command)) != 0; }, 60s))
      return Fail("the bus started no service");
    for (int fd : {0, 1, 2})
      if (Target(service, fd) != "/dev/null")
        return Fail("the service's fd " + std::to_string(fd) + " is " + Target(service, fd));
  }
  // The fixture is over: the bus and what it started with it.
  if (!WaitFor([&] { return FirstLine("/proc/" + std::to_string(service) + "/cmdline").empty(); }, 30s))
    return Fail("the service outlived the bus");
  std::printf("done\n");
  return 0;
}
