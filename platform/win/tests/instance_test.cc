// Starting a new copy of the program: the command runs detached, with no
// descriptors of ours beyond the standard three.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/win/instance.h"

namespace win {
namespace {

// Waits (bounded) for a file to hold a complete line.
std::string WaitForLine(const std::string& path) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    if (text.find("END") != std::string::npos) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::string();
}

TEST(NewInstance, StartsTheCommandWithoutOurDescriptors) {
  std::string out = std::filesystem::temp_directory_path() / ("instance_" + std::to_string(getpid()) + ".txt");
  std::filesystem::remove(out);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // inheritable on purpose
  SetNewInstanceCommandForTesting({"/bin/sh", "-c", "ls /proc/$$/fd > " + out + ".tmp; echo END >> " + out +
                                                         ".tmp; mv " + out + ".tmp " + out});
  ASSERT_TRUE(StartNewInstance());
  std::string listing = WaitForLine(out);
  SetNewInstanceCommandForTesting({});
  ASSERT_FALSE(listing.empty());
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    if (line == "END") continue;
    // (The shell keeps descriptors of its own, such as a saved copy of
    // its output; ours must not be among them.)
    EXPECT_NE(line, std::to_string(fds[0])) << "our pipe was inherited";
    EXPECT_NE(line, std::to_string(fds[1])) << "our pipe was inherited";
  }
  close(fds[0]);
  close(fds[1]);
  std::filesystem::remove(out);
}

// An update replaces the program's file while it runs; a restart then
// starts the new file. The test runs a copy of itself that replaces its own
// file with a script and starts a new instance.
TEST(NewInstance, StartsTheFileThatReplacedTheRunningProgram) {
  if (const char* out = std::getenv("VX_INSTANCE_REPLACED_OUT")) {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) _exit(3);
    std::string self(buf, static_cast<size_t>(n));
    std::filesystem::remove(self);
    {
      std::ofstream script(self);
      script << "#!/bin/sh\necho END > " << out << "\n";
    }
    std::filesystem::permissions(self, std::filesystem::perms::owner_all);
    _exit(StartNewInstance() ? 0 : 1);
  }
  const auto dir = std::filesystem::temp_directory_path() / ("instance_replaced_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string copy = dir / "program";
  const std::string out = dir / "started.txt";
  std::filesystem::copy_file("/proc/self/exe", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  const std::string command = "VX_INSTANCE_REPLACED_OUT=" + out + " " + copy +
                              " --gtest_filter=NewInstance.StartsTheFileThatReplacedTheRunningProgram >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the restart was refused";
  EXPECT_FALSE(WaitForLine(out).empty()) << "the new file was not started";
  std::filesystem::remove_all(dir);
}

TEST(NewInstance, RefusesARelativeProgram) {
  SetNewInstanceCommandForTesting({"sh", "-c", "true"});
  EXPECT_FALSE(StartNewInstance());
  SetNewInstanceCommandForTesting({});
}

}  // namespace
}  // namespace win
