#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/base/base.h"
#include "sdk/base/signal_safe.h"
#include "sdk/base/tests/test_files.h"

namespace {

using base_test::Lines;
using base_test::ListFolder;
using base_test::ReadFile;

// Where the child's callback and hook report; set before each fork.
char g_callback_file[512];
char g_hook_file[512];

void AppendRaw(const char* file, const char* text, size_t len) {
  const int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  base::internal::WriteAll(fd, text, len);
  close(fd);
}

void RecordCallback(const char* dump_path) {
  char line[600];
  base::internal::SafeText t(line, sizeof line);
  t.Add(dump_path).Char('\n');
  AppendRaw(g_callback_file, t.c_str(), t.size());
}

void RecordHook(const base::CrashInfo& info, void*) {
  char line[600];
  base::internal::SafeText t(line, sizeof line);
  t.Add("hook ").Dec(info.signal).Char(' ').Add(info.dump_path).Char('\n');
  AppendRaw(g_hook_file, t.c_str(), t.size());
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The child runs in the time zone UTC+8; file names carry its local time.
constexpr long kChildOffset = 8 * 3600;

std::string LocalStamp(time_t t, const char* format) {
  const time_t shifted = t + kChildOffset;
  tm utc{};
  gmtime_r(&shifted, &utc);
  char buf[32];
  strftime(buf, sizeof buf, format, &utc);
  return buf;
}

volatile int g_stop_depth = -1;

int __attribute__((noinline)) Recurse(int depth) {
  volatile char pad[256];
  pad[0] = static_cast<char>(depth);
  if (depth == g_stop_depth) return 0;  // never: keeps the compiler from seeing an endless loop
  return Recurse(depth + 1) + pad[0];
}

// A write to address 16, which no process maps.
void __attribute__((noinline)) WriteNearNull() {
  int* volatile target = reinterpret_cast<int*>(16);
  *target = 1;
}

// Divides by zero on purpose: the processor's fault is what the test needs,
// so the undefined-behaviour check must not stop the program before it.
int __attribute__((noinline, no_sanitize("integer-divide-by-zero"))) DivideByZero(int zero) {
  // Read back through a volatile: the compiler may not fold the division.
  volatile int divisor = zero;
  return 10 / divisor;
}

enum class Crash { kNullWrite, kDivideByZero, kAbort, kIllegal, kBusError, kOverflowOnNamedThread };

class CrashDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/base_crash_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    logs_ = dir_ + "/logs";
    dumps_ = dir_ + "/dumps";
    snprintf(g_callback_file, sizeof g_callback_file, "%s/callback.txt", dir_.c_str());
    snprintf(g_hook_file, sizeof g_hook_file, "%s/hook.txt", dir_.c_str());
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // Points the process writer at logs_ and writes a first line; child only.
  void ChildLogSetUp(uint32_t buffer = 0) {
    setenv("TZ", "CST-8", 1);
    tzset();
    auto log = base::IBaseLogInterface::GetLogInstance();
    log->Close();
    log->SetLogPath(logs_.c_str());
    log->SetLogName("kid");
    const uint32_t level = 0;
    log->SetLogLevel(&level);
    log->SetBufferSize(&buffer);
    base::LogWrite(base::LOG_LEVEL_INFO, "before crash");
  }

  // Forks a child that runs `body` (which must crash) and waits for it. The
  // alarm ends a child that hangs, so a deadlock fails the test.
  template <class Body>
  void RunChild(Body body) {
    t0_ms_ = RealtimeMs();
    t0_ = time(nullptr);
    fflush(stdout);
    fflush(stderr);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      alarm(20);
      body();
      _exit(3);
    }
    ASSERT_EQ(waitpid(pid_, &status_, 0), pid_);
    t1_ = time(nullptr);
    t1_ms_ = RealtimeMs();
  }
  // The writer's own clock: time() reads a coarser one that can still show
  // the previous second when the crash record already has the next.
  static int64_t RealtimeMs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  }

  void ExpectDiedOf(int sig) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's own handler runs after ours and exits.
    if (WIFEXITED(status_)) return;
#endif
    ASSERT_TRUE(WIFSIGNALED(status_)) << "status " << status_;
    EXPECT_EQ(WTERMSIG(status_), sig);
  }

  std::string LogFile() const {
    const auto names = ListFolder(logs_);
    return names.size() == 1 ? logs_ + "/" + names[0] : std::string();
  }

  // The fatal line ends the log file and names the thread and the signal.
  void ExpectFatalLine(int32_t tid, const std::string& hex) {
    const auto lines = Lines(ReadFile(LogFile()));
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(EndsWith(lines.back(), "][F][" + std::to_string(tid) + "]core dump:0x" + hex))
        << lines.back();
    // Local time text of UTC+8, as the child sees it.
    const std::string date = lines.back().substr(1, 10);
    EXPECT_TRUE(date == LocalStamp(t0_, "%Y-%m-%d") || date == LocalStamp(t1_, "%Y-%m-%d"));
  }

  std::string dir_, logs_, dumps_;
  pid_t pid_ = -1;
  int status_ = 0;
  time_t t0_ = 0, t1_ = 0;
  int64_t t0_ms_ = 0, t1_ms_ = 0;
};

TEST_F(CrashDumpTest, EachCrashSignalLeavesDumpFatalLineMarkerAndCallback) {
  const struct {
    Crash crash;
    int sig;
    const char* hex;
  } cases[] = {
      {Crash::kNullWrite, SIGSEGV, "B"},   {Crash::kDivideByZero, SIGFPE, "8"},
      {Crash::kAbort, SIGABRT, "6"},       {Crash::kIllegal, SIGILL, "4"},
      {Crash::kBusError, SIGBUS, "7"},     {Crash::kOverflowOnNamedThread, SIGSEGV, "B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.crash));
    std::system(("rm -rf " + logs_ + " " + dumps_ + " " + g_callback_file + " " + g_hook_file).c_str());
    const std::string bus_file = dir_ + "/empty";
    RunChild([&] {
      ChildLogSetUp();
      base::IMiniJump::GenerateMiniDump(dumps_.c_str(), RecordCallback);
      base::AddCrashHook(RecordHook, nullptr);
      switch (c.crash) {
        case Crash::kNullWrite:
          WriteNearNull();
          break;
        case Crash::kDivideByZero: {
          volatile int quotient = DivideByZero(0);
          (void)quotient;
          break;
        }
        case Crash::kAbort:
          abort();
        case Crash::kIllegal:
          __builtin_trap();
        case Crash::kBusError: {
          // Reading a mapped page beyond the end of a file.
          const int fd = open(bus_file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
          auto* page = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
          if (page != MAP_FAILED) (void)page[0];
          break;
        }
        case Crash::kOverflowOnNamedThread: {
          std::thread worker([] {
            base::SetThreadName("Crasher");
            Recurse(0);
          });
          worker.join();
          break;
        }
      }
    });
    ExpectDiedOf(c.sig);

    const auto markers = base::ReadPendingCrashMarkers(dumps_.c_str());
    ASSERT_EQ(markers.size(), 1u);
    const auto& m = markers[0];
    EXPECT_EQ(m.signal, c.sig);
    EXPECT_EQ(m.pid, pid_);
    if (c.crash != Crash::kOverflowOnNamedThread) {
      EXPECT_EQ(m.tid, pid_);
    } else {
      EXPECT_NE(m.tid, pid_);
    }
    EXPECT_GE(m.time_ms, t0_ms_);
    EXPECT_LE(m.time_ms, t1_ms_);
    EXPECT_EQ(m.log_path, LogFile());
    // The date part is the writer's current date text. Close keeps it, so a
    // child whose parent had already opened a log file names its file with
    // the date the parent took (in the parent's time zone), not with the
    // child's own date: only the form is checked here.
    const std::string head = logs_ + "/kid_" + std::to_string(pid_) + "_";
    ASSERT_EQ(m.log_path.size(), head.size() + std::strlen("YYYY-MM-DD_0.log")) << m.log_path;
    EXPECT_EQ(m.log_path.rfind(head, 0), 0u) << m.log_path;
    EXPECT_TRUE(EndsWith(m.log_path, "_0.log")) << m.log_path;
    const std::string date = m.log_path.substr(head.size(), 10);
    for (size_t i = 0; i < date.size(); ++i) {
      EXPECT_TRUE(i == 4 || i == 7 ? date[i] == '-' : std::isdigit(static_cast<unsigned char>(date[i])) != 0)
          << m.log_path;
    }
    const std::string name = "DumpFile-" + std::to_string(pid_) + "-" +
                             LocalStamp(m.time_ms / 1000, "%Y%m%d-%H%M%S") + ".dmp";
    EXPECT_EQ(m.dump_path, dumps_ + "/" + name);
    EXPECT_EQ(m.marker_path, m.dump_path + ".crash");
    EXPECT_EQ(ListFolder(dumps_), (std::vector<std::string>{name, name + ".crash"}));

    const std::string dump = ReadFile(m.dump_path);
    EXPECT_EQ(dump.rfind("vantorix crash dump 1\nsignal: " + std::to_string(c.sig) + " ", 0), 0u);
    EXPECT_NE(dump.find("\ntid: " + std::to_string(m.tid) + "\n"), std::string::npos);
    EXPECT_NE(dump.find("\nlog: " + m.log_path + "\n"), std::string::npos);
    for (const char* section : {"\nregisters:\n", "\nbacktrace:\n", "\nmaps:\n", "[stack]"}) {
      EXPECT_NE(dump.find(section), std::string::npos) << section;
    }
#if defined(__x86_64__)
    EXPECT_NE(dump.find("\n  rip 0x"), std::string::npos);
#endif
    if (c.crash == Crash::kNullWrite) {
      EXPECT_NE(dump.find("\naddress: 0x0000000000000010\n"), std::string::npos);
    }
    EXPECT_TRUE(EndsWith(dump, "\nend\n"));

    ExpectFatalLine(m.tid, c.hex);
    EXPECT_EQ(Lines(ReadFile(LogFile()))[0].substr(24), "][I][" + std::to_string(pid_) + "]before crash");
    EXPECT_EQ(ReadFile(g_callback_file), m.dump_path + "\n");
    EXPECT_EQ(ReadFile(g_hook_file), "hook " + std::to_string(c.sig) + " " + m.dump_path + "\n");
  }
}

TEST_F(CrashDumpTest, CrashInsideALogCallDoesNotDeadlock) {
  RunChild([&] {
    ChildLogSetUp(4096);  // buffered: the lines below are still in memory
    base::IMiniJump::GenerateMiniDump(dumps_.c_str(), RecordCallback);
    base::LogWrite(base::LOG_LEVEL_INFO, "one");
    base::LogWrite(base::LOG_LEVEL_INFO, "two");
    // Formatting this argument faults while the writer's lock is held.
    const char* volatile bad = reinterpret_cast<const char*>(16);
    base::LogWrite(base::LOG_LEVEL_INFO, "three %s", bad);
  });
  ExpectDiedOf(SIGSEGV);
  const auto lines = Lines(ReadFile(LogFile()));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(EndsWith(lines[0], "]before crash"));
  EXPECT_TRUE(EndsWith(lines[1], "]one"));
  EXPECT_TRUE(EndsWith(lines[2], "]two"));
  ExpectFatalLine(pid_, "B");
  const auto markers = base::ReadPendingCrashMarkers(dumps_.c_str());
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(ReadFile(g_callback_file), markers[0].dump_path + "\n");
}

TEST_F(CrashDumpTest, ADumpThatCannotBeWrittenIsRemovedAndNotReported) {
  const std::string blocked = dir_ + "/plain";
  std::ofstream(blocked) << "a file, not a folder";
  const struct {
    const char* what;
    std::string folder;
    bool limit_file_size;
  } cases[] = {
      {"file size limit reached while writing", dumps_, true},
      {"folder cannot be created", blocked + "/dumps", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::system(("rm -rf " + logs_ + " " + dumps_ + " " + g_callback_file + " " + g_hook_file).c_str());
    RunChild([&] {
      ChildLogSetUp();
      base::IMiniJump::GenerateMiniDump(c.folder.c_str(), RecordCallback);
      base::AddCrashHook(RecordHook, nullptr);
      if (c.limit_file_size) {
        // Larger than the log, smaller than any dump (the memory map alone is more).
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{2048, 2048};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      WriteNearNull();
    });
    ExpectDiedOf(SIGSEGV);
    EXPECT_TRUE(ListFolder(dumps_).empty());
    EXPECT_TRUE(base::ReadPendingCrashMarkers(c.folder.c_str()).empty());
    EXPECT_EQ(access(g_callback_file, F_OK), -1);
    EXPECT_EQ(ReadFile(g_hook_file), "hook 11 \n");
    ExpectFatalLine(pid_, "B");
  }
}

TEST_F(CrashDumpTest, LaterCallMovesTheFolderAndKeepsTheCallback) {
  const std::string first = dir_ + "/first";
  RunChild([&] {
    ChildLogSetUp();
    base::IMiniJump::GenerateMiniDump(first.c_str(), RecordCallback);
    base::IMiniJump::GenerateMiniDump(dumps_.c_str(), nullptr);
    WriteNearNull();
  });
  ExpectDiedOf(SIGSEGV);
  EXPECT_TRUE(ListFolder(first).empty());
  const auto markers = base::ReadPendingCrashMarkers(dumps_.c_str());
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(ReadFile(g_callback_file), markers[0].dump_path + "\n");
}

TEST_F(CrashDumpTest, TwoCrashesInOneSecondKeepTheirOwnFiles) {
  // The child takes the names of this second and the next before it
  // crashes, as an earlier crash of the same second would have.
  RunChild([&] {
    ChildLogSetUp();
    base::IMiniJump::GenerateMiniDump(dumps_.c_str(), RecordCallback);
    mkdir(dumps_.c_str(), 0755);
    const time_t now = time(nullptr);
    for (time_t t : {now, now + 1}) {
      tm local{};
      localtime_r(&t, &local);
      char name[128];
      strftime(name, sizeof name, "%Y%m%d-%H%M%S", &local);
      std::ofstream(dumps_ + "/DumpFile-" + std::to_string(getpid()) + "-" + name + ".dmp") << "taken";
    }
    WriteNearNull();
  });
  ExpectDiedOf(SIGSEGV);
  const auto markers = base::ReadPendingCrashMarkers(dumps_.c_str());
  ASSERT_EQ(markers.size(), 1u);
  const std::string stem = dumps_ + "/DumpFile-" + std::to_string(pid_) + "-" +
                           LocalStamp(markers[0].time_ms / 1000, "%Y%m%d-%H%M%S");
  EXPECT_EQ(markers[0].dump_path, stem + "-1.dmp");
  EXPECT_EQ(ReadFile(stem + ".dmp"), "taken");
  EXPECT_NE(ReadFile(markers[0].dump_path).find("signal: 11 SIGSEGV"), std::string::npos);
}

TEST(CrashMarkers, OnlyCompleteMarkersAreReadOldestFirst) {
  char tmpl[] = "/tmp/base_marker_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/a.dmp.crash") << "vantorix-crash-marker 1\ndump=/d/a.dmp\nlog=\nsignal=6\n"
                                         "pid=10\ntid=11\ntime_ms=2000\n";
  std::ofstream(dir + "/b.dmp.crash") << "vantorix-crash-marker 1\ndump=/d/b.dmp\nlog=/l/x.log\n"
                                         "signal=11\npid=12\ntid=13\ntime_ms=1000\n";
  std::ofstream(dir + "/c.dmp.crash.tmp") << "vantorix-crash-marker 1\ndump=/d/c.dmp\n";
  std::ofstream(dir + "/d.dmp.crash") << "something else\ndump=/d/d.dmp\n";
  std::ofstream(dir + "/e.dmp.crash") << "vantorix-crash-marker 1\nlog=/l/y.log\n";
  const auto markers = base::ReadPendingCrashMarkers(dir.c_str());
  ASSERT_EQ(markers.size(), 2u);
  EXPECT_EQ(markers[0].dump_path, "/d/b.dmp");
  EXPECT_EQ(markers[0].log_path, "/l/x.log");
  EXPECT_EQ(markers[0].signal, 11);
  EXPECT_EQ(markers[0].pid, 12);
  EXPECT_EQ(markers[0].tid, 13);
  EXPECT_EQ(markers[0].time_ms, 1000);
  EXPECT_EQ(markers[0].marker_path, dir + "/b.dmp.crash");
  EXPECT_EQ(markers[1].dump_path, "/d/a.dmp");
  EXPECT_EQ(markers[1].log_path, "");
  EXPECT_TRUE(base::ReadPendingCrashMarkers((dir + "/missing").c_str()).empty());
  std::system(("rm -rf " + dir).c_str());
}

TEST(CrashDebugger, TracerPidIsReadFromTheStatusText) {
  const struct {
    const char* text;
    long pid;
  } cases[] = {
      {"Name:\tx\nTracerPid:\t0\nUid:\t1\n", 0},
      {"Name:\tx\nTracerPid:\t4242\n", 4242},
      {"TracerPid: 7", 7},
      {"Name:\tx\nUid:\t1\n", -1},
      {"NotTracerPid:\t5\n", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(base::internal::ParseTracerPid(c.text), c.pid) << c.text;
}

}  // namespace
