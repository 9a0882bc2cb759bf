#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/crash_filter.h"
#include "app/core/tests/test_home.h"

namespace {

using namespace std::chrono_literals;

char g_marker_path[512];

// Stands in for the launch tracker's pending-crash record; signal-safe.
void RecordPendingCrash(const char* stack_text, const char* dump_path) {
  int fd = open(g_marker_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  (void)!write(fd, dump_path, strlen(dump_path));
  (void)!write(fd, "\n", 1);
  (void)!write(fd, stack_text, strlen(stack_text));
  close(fd);
}

bool AllDigits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// Read through a volatile pointer so the compiler cannot see it is null.
// A write to address 16, which no process maps: a real fault, where a write
// through a null pointer would be stopped by the undefined-behaviour check of
// a sanitized build before it faults.
int* volatile g_unmapped = reinterpret_cast<int*>(16);
__attribute__((noinline)) void CrashHere() { *g_unmapped = 42; }

TEST(CrashFilter, AForkedChildThatCrashesLeavesDumpStackLogLineAndPendingRecord) {
  const std::string logs = TestHome() + "crash/logs/";
  const std::string marker = TestHome() + "crash/pending";
  snprintf(g_marker_path, sizeof g_marker_path, "%s", marker.c_str());

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit no_core {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (!InstallCrashFilter(logs)) _exit(3);
    SetPendingCrashHook(&RecordPendingCrash);
    // The current folder is read-only: nothing may depend on it.
    if (chdir("/proc") != 0) _exit(4);
    CrashHere();
    _exit(5);
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  pid_t done = 0;
  while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the crashing child did not end";
  }
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own handler runs after the SDK's (which runs the filter)
  // and exits.
  if (!WIFEXITED(status)) {
#endif
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
#if defined(__SANITIZE_ADDRESS__)
  }
#endif

  std::string dump, text, log;
  for (const auto& name : ListFolder(logs)) {
    if (name.ends_with(".dmp")) dump = name;
    if (name.ends_with(".txt")) text = name;
    if (name.starts_with("vantorix-")) log = name;
  }
  // "<yyyymmddHHMMSS><ms>.dmp", the milliseconds without padding.
  ASSERT_FALSE(dump.empty());
  std::string stem = dump.substr(0, dump.size() - 4);
  EXPECT_TRUE(AllDigits(stem)) << dump;
  EXPECT_GE(stem.size(), 15u);
  EXPECT_LE(stem.size(), 17u);
  EXPECT_EQ(text, stem + ".txt");

  std::string dump_text = ReadWholeFile(logs + dump);
  EXPECT_NE(dump_text.find("signal=11\n"), std::string::npos);
  EXPECT_NE(dump_text.find("[backtrace]\n"), std::string::npos);
  EXPECT_NE(dump_text.find("core_tests"), std::string::npos);  // a frame of this program
  EXPECT_NE(dump_text.find("[maps]\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((logs + dump).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string stack = ReadWholeFile(logs + text);
  EXPECT_NE(stack.find("core_tests"), std::string::npos) << stack;

  ASSERT_FALSE(log.empty());
  std::string log_text = ReadWholeFile(logs + log);
  EXPECT_NE(log_text.find("] [vantorix] [error] 喔嚯，程序崩了\n"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("] [vantorix] [error] stack:\n"), std::string::npos);

  std::string pending = ReadWholeFile(marker);
  EXPECT_EQ(pending.substr(0, pending.find('\n')), logs + dump);
  EXPECT_EQ(pending.substr(pending.find('\n') + 1), stack);
}

}  // namespace
