/*
 * Tests the log writer by writing real files into a temporary folder and reading them back. Each
 * test gets a fresh folder and a settable wall clock, so time stamps, file dates and the 24-hour
 * change of file are exact. Most cases set up a writer, log some lines, flush or close if lines
 * are buffered, then compare file names and contents. The last case uses the writer shared by the
 * whole process, which runs on the real clock, and so must put its threshold back.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/base/base.h"
#include "sdk/base/log_writer.h"
#include "sdk/base/tests/test_files.h"

namespace {

using base_test::Lines;
using base_test::ListFolder;
using base_test::ReadFile;

constexpr int64_t kSecond = 10000000;  // wall-clock units (100 ns)
// 2025-01-31 08:05:09 UTC.
constexpr int64_t kJan31_080509 = 1738310709;
// 2025-01-31 10:00:00 UTC.
constexpr int64_t kJan31_1000 = 1738317600;

// Creates or truncates a file and sets its access and modification times, in seconds since 1970,
// so that purge tests control which file is oldest.
void Touch(const std::string& path, time_t mtime) {
  // The temporary stream is flushed and closed at the end of this statement. Were it still open,
  // its later write would replace the time set below.
  std::ofstream(path) << "old\n";
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dates in file names and line heads are local time, so the zone is fixed to make the expected
    // texts hold on any machine; tzset makes the C library take up the change.
    setenv("TZ", "UTC", 1);
    tzset();
    // This must be a writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/base_log_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    pid_ = std::to_string(getpid());
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // A writer whose wall clock is `now_` (seconds), into dir_ with prefix "app".
  std::unique_ptr<base::CR5Log> MakeWriter() {
    // The callback refers to the fixture, so the writer has to be gone before the fixture is.
    auto w = std::make_unique<base::CR5Log>([this] { return now_.load(); });
    EXPECT_EQ(w->SetLogPath(dir_.c_str()), 0);
    EXPECT_EQ(w->SetLogName("app"), 0);
    return w;
  }
  // Builds the name expected for prefix "app": index 0 on 2025-01-31 gives
  // app_<pid>_2025-01-31_0.log.
  std::string FileName(const std::string& date, int index) const {
    return "app_" + pid_ + "_" + date + "_" + std::to_string(index) + ".log";
  }

  std::string dir_;
  std::string pid_;
  // Counts 100 ns units, so tests multiply seconds by kSecond. It is atomic because lines may be
  // logged from several threads.
  std::atomic<int64_t> now_{kJan31_1000 * kSecond};
};

TEST_F(LogWriterTest, HeadsCarryTimeLetterAndThreadIdOrTag) {
  // 7 * 10000 units are 7 ms; the further 1234 units (123.4 microseconds) are cut off, so the text
  // shows .007.
  now_ = kJan31_080509 * kSecond + 7 * 10000 + 1234;  // 7 ms and a bit
  auto w = MakeWriter();
  std::string path;
  // No file is open before the first line, so the path comes back empty.
  w->GetLogFilePath(path);
  EXPECT_EQ(path, "");

  const struct {
    int level;
    char letter;
  } cases[] = {{0, 'D'}, {20, 'I'}, {40, 'W'}, {60, 'E'}, {80, 'F'}, {50, 'R'}, {7, 'R'}, {81, 'R'}};
  const int tid = 4321;
  // Only the exact steps 0, 20, 40, 60 and 80 have their own letter; values between or above them
  // get R. Passing a thread id selects the head with readable local time.
  for (const auto& c : cases) EXPECT_EQ(w->Log(&c.level, &tid, "msg %d", c.level), 0);
  const int warn = 40;
  EXPECT_EQ(w->Log(&warn, "TAG", "tagged %s", "x"), 0);
  // The cast selects the tag overload. A null tag leaves its bracket out altogether, while the
  // head keeps the millisecond count.
  EXPECT_EQ(w->Log(&warn, static_cast<const char*>(nullptr), "untagged"), 0);
  w->Flush();

  w->GetLogFilePath(path);
  EXPECT_EQ(path, dir_ + "/" + FileName("2025-01-31", 0));
  const auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), std::size(cases) + 2);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(lines[i], std::string("[2025-01-31 08:05:09.007][") + cases[i].letter + "][4321]msg " +
                            std::to_string(cases[i].level));
  }
  // The tag form prints milliseconds since 1970: 1738310709 * 1000 + 7.
  EXPECT_EQ(lines[8], "[1738310709007][W][TAG]tagged x");
  EXPECT_EQ(lines[9], "[1738310709007][W]untagged");
}

TEST_F(LogWriterTest, TimeBefore1970FailsAndNullFormatIsRefused) {
  auto w = MakeWriter();
  const int level = 20;
  const int tid = 1;
  EXPECT_EQ(w->Log(&level, &tid, nullptr), -1);
  // A refused line must not leave an empty file behind, so the folder is checked after each
  // failure.
  EXPECT_TRUE(ListFolder(dir_).empty());
  now_ = -5 * kSecond;
  EXPECT_EQ(w->Log(&level, &tid, "before 1970"), -1);
  EXPECT_TRUE(ListFolder(dir_).empty());
  now_ = kJan31_1000 * kSecond;
  // The earlier failure does not stick: the same writer works once the clock is valid, and it
  // still starts at index 0.
  EXPECT_EQ(w->Log(&level, &tid, "later"), 0);
  EXPECT_EQ(ListFolder(dir_), std::vector<std::string>{FileName("2025-01-31", 0)});
}

TEST_F(LogWriterTest, LevelThresholdRoundsDownToAStep) {
  // Thresholds are cut down to a multiple of 20 and capped at 80: 45 becomes 40, and -1 seen as
  // unsigned is huge, so it becomes 80.
  const struct {
    uint32_t set;
    int stored;
  } steps[] = {{0, 0}, {19, 0}, {20, 20}, {45, 40}, {59, 40}, {60, 60}, {79, 60},
               {80, 80}, {500, 80}, {static_cast<uint32_t>(-1), 80}};
  auto w = MakeWriter();
  for (const auto& s : steps) {
    w->SetLogLevel(&s.set);
    EXPECT_EQ(w->Threshold(), s.stored) << s.set;
  }
  const uint32_t t45 = 45;
  w->SetLogLevel(&t45);
  const int tid = 9;
  // A negative level is below every threshold (signed comparison).
  const uint32_t zero = 0;
  w->SetLogLevel(&zero);
  const int negative = -5;
  // The result is 0 although nothing is written, so 0 does not prove that a line reached the file.
  // The count of two lines below shows that this one was dropped.
  EXPECT_EQ(w->Log(&negative, &tid, "negative"), 0);
  w->SetLogLevel(&t45);
  // With the threshold at 40, 50 and 40 pass while 39 and 0 are dropped. A level equal to the
  // threshold is written.
  for (int level : {50, 39, 40, 0}) EXPECT_EQ(w->Log(&level, &tid, "L%d", level), 0);
  w->Flush();
  std::string path;
  w->GetLogFilePath(path);
  const auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("][R][9]L50"), std::string::npos);
  EXPECT_NE(lines[1].find("][W][9]L40"), std::string::npos);
}

TEST_F(LogWriterTest, NewFileAfterLineLimitTakesNextIndex) {
  auto w = MakeWriter();
  const uint32_t zero = 0;
  // Zero does not mean "no lines" or "no limit"; it selects the default of one million.
  w->SetMaxLines(&zero);
  EXPECT_EQ(w->MaxLines(), 1000000u);
  const uint32_t three = 3;
  w->SetMaxLines(&three);
  const int level = 20;
  const int tid = 1;
  for (int i = 1; i <= 7; ++i) ASSERT_EQ(w->Log(&level, &tid, "line %d", i), 0);
  EXPECT_EQ(ListFolder(dir_), (std::vector<std::string>{FileName("2025-01-31", 0),
                                                        FileName("2025-01-31", 1),
                                                        FileName("2025-01-31", 2)}));
  const auto second = Lines(ReadFile(dir_ + "/" + FileName("2025-01-31", 1)));
  ASSERT_EQ(second.size(), 3u);
  EXPECT_NE(second[0].find("line 4"), std::string::npos);
  EXPECT_EQ(Lines(ReadFile(dir_ + "/" + FileName("2025-01-31", 2))).size(), 1u);
}

// The file period is 86400 s counted from the moment the date was taken. Here it runs from 10:00
// to 10:00, so lines written after midnight still go into the file named for the day before.
TEST_F(LogWriterTest, NewFile24HoursAfterTheDateWasTakenNotAtMidnight) {
  auto w = MakeWriter();
  const int level = 20;
  const int tid = 1;
  ASSERT_EQ(w->Log(&level, &tid, "first"), 0);  // 2025-01-31 10:00:00
  now_ = (kJan31_1000 + 14 * 3600 + 1) * kSecond;  // 2025-02-01 00:00:01
  ASSERT_EQ(w->Log(&level, &tid, "after midnight"), 0);
  // One second short of the period, so the file stays the same; at exactly 86400 s below, a new
  // one starts.
  now_ = (kJan31_1000 + 86399) * kSecond;  // 2025-02-01 09:59:59
  ASSERT_EQ(w->Log(&level, &tid, "last of the period"), 0);
  EXPECT_EQ(ListFolder(dir_), std::vector<std::string>{FileName("2025-01-31", 0)});

  // Index 0 of the new date exists already (another run): the lowest free index is taken.
  Touch(dir_ + "/" + FileName("2025-02-01", 0), kJan31_1000);
  now_ = (kJan31_1000 + 86400) * kSecond;  // 2025-02-01 10:00:00
  ASSERT_EQ(w->Log(&level, &tid, "new period"), 0);
  std::string path;
  w->GetLogFilePath(path);
  EXPECT_EQ(path, dir_ + "/" + FileName("2025-02-01", 1));
  EXPECT_EQ(Lines(ReadFile(path)).size(), 1u);
  EXPECT_EQ(Lines(ReadFile(dir_ + "/" + FileName("2025-01-31", 0))).size(), 3u);
  // The file found under index 0 is neither appended to nor truncated.
  EXPECT_EQ(ReadFile(dir_ + "/" + FileName("2025-02-01", 0)), "old\n");
}

TEST_F(LogWriterTest, PurgeKeepsNewestFilesOfThePrefix) {
  const std::string d = dir_ + "/";
  // A higher number means a newer file: app_1.log is the oldest and app_5.log the newest.
  for (int i = 1; i <= 5; ++i) Touch(d + "app_" + std::to_string(i) + ".log", 1000000 * i);
  // These four are older than any app_N.log, so age would pick them first; only their names keep
  // them from being deleted. The suffix test is case-sensitive, as app_x.LOG shows.
  Touch(d + "a.b", 1);
  Touch(d + "app_x.LOG", 1);
  Touch(d + "other_1.log", 1);
  Touch(d + "app", 1);
  // The folder's name matches and it is newer than the five files. It must not use up a kept
  // place: if it did, only app_4.log and app_5.log would remain beside it.
  ASSERT_EQ(mkdir((d + "app_dir.log").c_str(), 0755), 0);

  auto w = MakeWriter();
  for (int32_t keep : {0, -1, 6}) {  // nothing, nothing (unsigned: all), fewer files than kept
    w->SetKeepFileCount(&keep);
    w->PurgeOldFiles();
    EXPECT_EQ(ListFolder(dir_).size(), 10u) << keep;
  }
  const int32_t three = 3;
  w->SetKeepFileCount(&three);
  w->PurgeOldFiles();
  EXPECT_EQ(ListFolder(dir_), (std::vector<std::string>{"a.b", "app", "app_3.log", "app_4.log",
                                                        "app_5.log", "app_dir.log", "app_x.LOG",
                                                        "other_1.log"}));
}

TEST_F(LogWriterTest, PurgeNeverDeletesAFileThatAWriterHoldsOpen) {
  // Two writers with one prefix, as two processes would be; each holds its
  // file open. Both open files are made the oldest, so a plain "newest N"
  // rule would delete them.
  auto mine = MakeWriter();
  auto other = std::make_unique<base::CR5Log>([this] { return now_.load(); });
  other->SetLogPath(dir_.c_str());
  other->SetLogName("app");
  const int level = 20;
  const int tid = 1;
  ASSERT_EQ(mine->Log(&level, &tid, "mine"), 0);
  ASSERT_EQ(other->Log(&level, &tid, "other"), 0);  // same pid and date: next index
  std::string mine_path, other_path;
  mine->GetLogFilePath(mine_path);
  other->GetLogFilePath(other_path);
  ASSERT_NE(mine_path, other_path);
  // Sets both open files to 10 s after 1970, well before the closed files made below.
  for (const auto& p : {mine_path, other_path}) {
    timespec old[2] = {{10, 0}, {10, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), old, 0), 0);
  }
  Touch(dir_ + "/app_closed_1.log", 5000);
  Touch(dir_ + "/app_closed_2.log", 6000);
  Touch(dir_ + "/app_closed_3.log", 7000);

  const int32_t one_kept = 1;
  mine->SetKeepFileCount(&one_kept);
  mine->PurgeOldFiles();
  const auto left = ListFolder(dir_);
  // One kept file, app_closed_3.log, plus the two open ones. The other two closed files are
  // deleted.
  EXPECT_EQ(left.size(), 3u);
  EXPECT_TRUE(std::count(left.begin(), left.end(), "app_closed_3.log"));
  EXPECT_EQ(access(mine_path.c_str(), F_OK), 0);
  EXPECT_EQ(access(other_path.c_str(), F_OK), 0);

  // Once closed, the other writer's file is an ordinary old file.
  other->Close();
  // The closed file still has its old time stamp, so this purge takes it, while the caller's own
  // open file stays.
  mine->PurgeOldFiles();
  EXPECT_EQ(access(other_path.c_str(), F_OK), -1);
  EXPECT_EQ(access(mine_path.c_str(), F_OK), 0);
}

// Eight threads share one writer, first unbuffered and then with a 4096-byte buffer. Each line
// carries its thread and number, so a lost, doubled or torn line shows up when the files are read
// back.
TEST_F(LogWriterTest, ConcurrentWritersLoseNoLine) {
  for (uint32_t buffer : {0u, 4096u}) {
    SCOPED_TRACE(buffer);
    // Each round has its own folder, so the line and file counts of the two do not mix.
    const std::string sub = dir_ + "/b" + std::to_string(buffer);
    auto w = std::make_unique<base::CR5Log>([this] { return now_.load(); });
    w->SetLogPath(sub.c_str());
    w->SetLogName("app");
    // This has to come before the first line, since a size set while a file is open is ignored.
    w->SetBufferSize(&buffer);
    const uint32_t max_lines = 997;  // several rotations while the threads run
    w->SetMaxLines(&max_lines);

    constexpr int kThreads = 8;
    constexpr int kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop variable changes. Its address also
      // serves as the thread id, so the head must repeat the number found in the text.
      threads.emplace_back([&w, t] {
        const int level = 20;
        for (int i = 0; i < kLines; ++i) {
          // The long lines overflow the buffer and go out on their own.
          if (i % 500 == 0) {
            w->Log(&level, &t, "T%d N%d %s", t, i, std::string(5000, 'x').c_str());
          } else {
            w->Log(&level, &t, "T%d N%d", t, i);
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    // Close writes out what is still buffered, so it must come after the joins and before the
    // files are read.
    w->Close();

    std::map<int, std::set<int>> seen;
    size_t total = 0;
    for (const auto& name : ListFolder(sub)) {
      for (const auto& line : Lines(ReadFile(sub + "/" + name))) {
        int t = -1, n = -1;
        const size_t at = line.find("]T");
        ASSERT_NE(at, std::string::npos) << line.substr(0, 80);
        ASSERT_EQ(sscanf(line.c_str() + at + 1, "T%d N%d", &t, &n), 2) << line.substr(0, 80);
        // The bracket and the 23 characters of time text take positions 0 to 23, so the level part
        // starts at 24. A fragment of another line before the head would shift it.
        ASSERT_EQ(line.find("][I][" + std::to_string(t) + "]T"), 24u);
        if (n % 500 == 0) {
          // The last 5001 characters are the space and the whole run of x, so no other thread's
          // text broke into the long line.
          EXPECT_EQ(line.substr(line.size() - 5001), " " + std::string(5000, 'x'));
        }
        seen[t].insert(n);
        ++total;
      }
    }
    // The total counts lines and the sets count distinct numbers; both must match, since a doubled
    // line could otherwise hide a lost one.
    EXPECT_EQ(total, static_cast<size_t>(kThreads * kLines));
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t].size(), static_cast<size_t>(kLines));
    // The quotient is rounded up: 16000 lines at 997 per file make 17 files, the last one partly
    // filled.
    EXPECT_EQ(ListFolder(sub).size(), (kThreads * kLines + max_lines - 1) / max_lines);
  }
}

TEST_F(LogWriterTest, BufferedLinesReachTheFileOnFlushAndClose) {
  auto w = MakeWriter();
  const uint32_t size = 64 * 1024;
  w->SetBufferSize(&size);
  const int level = 20;
  const int tid = 1;
  ASSERT_EQ(w->Log(&level, &tid, "buffered"), 0);
  std::string path;
  w->GetLogFilePath(path);
  // The file is created when the first line is logged, but the line itself is still in memory.
  EXPECT_EQ(ReadFile(path), "");
  // The buffer belongs to the open stream: this is ignored.
  const uint32_t other = 16;
  w->SetBufferSize(&other);
  w->Flush();
  EXPECT_EQ(Lines(ReadFile(path)).size(), 1u);
  ASSERT_EQ(w->Log(&level, &tid, "second"), 0);
  // No Flush precedes this, so the second line can reach the file only through Close.
  w->Close();
  EXPECT_EQ(Lines(ReadFile(path)).size(), 2u);

  // After Close the next line opens the next free index, unbuffered.
  ASSERT_EQ(w->Log(&level, &tid, "after close"), 0);
  std::string next;
  w->GetLogFilePath(next);
  EXPECT_EQ(next, dir_ + "/" + FileName("2025-01-31", 1));
  // The line is there without Flush or Close: neither the first buffer size nor the one ignored
  // above carries over to the new file.
  EXPECT_EQ(Lines(ReadFile(next)).size(), 1u);
}

TEST_F(LogWriterTest, SettingsApplyAtTheNextFileAndFolderErrorsFail) {
  auto w = MakeWriter();
  const int level = 20;
  const int tid = 1;
  ASSERT_EQ(w->Log(&level, &tid, "one"), 0);
  // The doubled slash is deliberate: the setting must be returned unchanged, and the folders must
  // still be created from it.
  const std::string nested = dir_ + "/a//b/c";
  EXPECT_EQ(w->SetLogPath(nested.c_str()), 0);
  EXPECT_EQ(w->SetLogName("next"), 0);
  EXPECT_EQ(w->SetLogPath(nullptr), -1);
  // 260 characters is the longest accepted path; 261 is refused for both path and name.
  EXPECT_EQ(w->SetLogPath(std::string(261, 'a').c_str()), -1);
  EXPECT_EQ(w->SetLogName(std::string(261, 'a').c_str()), -1);
  // Accepted on length alone, since nothing is created at this point. The next line puts the real
  // folder back before any file uses this one.
  EXPECT_EQ(w->SetLogPath(std::string(260, 'a').c_str()), 0);
  EXPECT_EQ(w->SetLogPath(nested.c_str()), 0);
  std::string folder;
  w->GetLogPath(folder);
  EXPECT_EQ(folder, nested);
  ASSERT_EQ(w->Log(&level, &tid, "two"), 0);  // still the open file
  EXPECT_EQ(ListFolder(dir_), std::vector<std::string>{FileName("2025-01-31", 0)});

  // Reopen does not create the folder; the first line after Close does.
  EXPECT_EQ(w->Reopen(), -1);
  ASSERT_EQ(w->Log(&level, &tid, "three"), 0);
  std::string path;
  w->GetLogFilePath(path);
  EXPECT_EQ(path, nested + "/next_" + pid_ + "_2025-01-31_0.log");

  // A folder below a regular file cannot be created.
  std::ofstream(dir_ + "/plain") << "x";
  const std::string bad = dir_ + "/plain/logs";
  w->SetLogPath(bad.c_str());
  // Without Close the next line could still go to the open file, and the bad folder would not be
  // tried.
  w->Close();
  EXPECT_EQ(w->Log(&level, &tid, "lost"), -1);
  // The second call checks that the failure repeats and that the first attempt left no half-open
  // state that would pass for success.
  EXPECT_EQ(w->Log(&level, &tid, "lost"), -1);
}

TEST_F(LogWriterTest, EchoCopiesEveryLineToStandardOutput) {
  auto w = MakeWriter();
  const uint8_t on = 1;
  w->SetEcho(&on);
  const int level = 60;
  const int tid = 77;
  testing::internal::CaptureStdout();
  ASSERT_EQ(w->Log(&level, &tid, "echoed %d", 1), 0);
  const uint8_t off = 0;
  w->SetEcho(&off);
  // Logged with echo off but while output is still captured, so the comparison below fails if this
  // line is echoed as well.
  ASSERT_EQ(w->Log(&level, &tid, "quiet"), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  std::string path;
  w->GetLogFilePath(path);
  EXPECT_EQ(out, Lines(ReadFile(path))[0] + "\n");
  EXPECT_NE(out.find("[E][77]echoed 1"), std::string::npos);
}

// The SDK's data folder follows the user's data folder, never the
// executable's; missing parts are created private.
TEST_F(LogWriterTest, DefaultFolderIsTheUsersDataFolder) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const char* old_home = std::getenv("HOME");
  // Copied at once, because changing the environment can invalidate the pointers that getenv
  // returned.
  const std::string saved_xdg = old_xdg ? old_xdg : "";
  const std::string saved_home = old_home ? old_home : "";
  struct Case {
    const char* what;
    std::string xdg;   // "" unsets
    std::string home;  // "" unsets
    std::string expected;
  } cases[] = {
      {"XDG_DATA_HOME set", dir_ + "/xdg", dir_ + "/home1", dir_ + "/xdg/vantorix/"},
      {"XDG_DATA_HOME unset", "", dir_ + "/home2", dir_ + "/home2/.local/share/vantorix/"},
      {"XDG_DATA_HOME relative", "relative/share", dir_ + "/home3", dir_ + "/home3/.local/share/vantorix/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.xdg.empty() ? unsetenv("XDG_DATA_HOME") : setenv("XDG_DATA_HOME", c.xdg.c_str(), 1);
    setenv("HOME", c.home.c_str(), 1);
    // The call both names the folder and creates it, along with missing parents; the checks below
    // rely on that. A relative XDG_DATA_HOME is passed over in favour of the home folder.
    EXPECT_EQ(base::IBaseLogInterface::GetDefaultLogPath(), c.expected);
    struct stat st{};
    ASSERT_EQ(stat(c.expected.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Only the permission bits are compared; the file type bits are masked off.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  saved_home.empty() ? unsetenv("HOME") : setenv("HOME", saved_home.c_str(), 1);
  saved_xdg.empty() ? unsetenv("XDG_DATA_HOME") : setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
}

// Log lines carry user and phone identifiers: files are the owner's alone,
// and the folders the writer creates for them too.
TEST_F(LogWriterTest, FilesAndCreatedFoldersAreOwnerOnly) {
  auto w = MakeWriter();
  const std::string nested = dir_ + "/a/b";
  ASSERT_EQ(w->SetLogPath(nested.c_str()), 0);
  const int level = 20;
  const int tid = 1;
  ASSERT_EQ(w->Log(&level, &tid, "user u1"), 0);
  std::string path;
  w->GetLogFilePath(path);
  w->Close();
  // The intermediate folder is checked too, because the writer creates it on the way to the nested
  // one. The temporary folder itself is left out, as mkdtemp made it.
  for (const auto& [name, mode] : {std::pair<std::string, unsigned>{dir_ + "/a", 0700u}, {nested, 0700u}, {path, 0600u}}) {
    struct stat st{};
    ASSERT_EQ(stat(name.c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, mode) << name;
  }
}

TEST_F(LogWriterTest, ALineBeforeAnySettingLandsInTheDataFolder) {
  base::CR5Log w([this] { return now_.load(); });
  const int level = 20;
  const int tid = 1;
  ASSERT_EQ(w.Log(&level, &tid, "unset"), 0);
  std::string path;
  w.GetLogFilePath(path);
  w.Close();
  // This file lies outside the temporary folder, so TearDown would not remove it. Deleting it
  // before the check cleans up even when the check fails.
  unlink(path.c_str());
  // The name was never set, so it is empty and the file name begins with the underscore that comes
  // before the process id.
  EXPECT_EQ(path, base::IBaseLogInterface::GetDefaultLogPath() + "_" + pid_ + "_2025-01-31_0.log");
}

TEST_F(LogWriterTest, ProcessWriterAndLogWrite) {
  auto a = base::IBaseLogInterface::GetLogInstance();
  auto b = base::IBaseLogInterface::GetLogInstance();
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(base::IBaseLogInterface::Create(), nullptr);

  char exe[4096] = {};
  // readlink adds no terminator; the zeroed array and the byte held back provide it.
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  std::string exe_folder = exe;
  exe_folder.resize(exe_folder.rfind('/') + 1);
  EXPECT_NE(base::IBaseLogInterface::GetDefaultLogPath(), exe_folder);

  ASSERT_EQ(a->SetLogPath(dir_.c_str()), 0);
  ASSERT_EQ(a->SetLogName("proc"), 0);
  const uint32_t info = 20;
  a->SetLogLevel(&info);
  // Ends any file that the shared writer already has open, so the folder and name set above apply
  // from the next line.
  a->Close();
  EXPECT_EQ(base::LogWrite(base::LOG_LEVEL_DEBUG, "dropped"), 0);
  EXPECT_EQ(base::LogWrite(base::LOG_LEVEL_WARN, "[TAG] value %d", 42), 0);
  // The worker's id is stored by the thread and read only after join, so no further
  // synchronisation is needed.
  int32_t worker_tid = 0;
  std::thread([&] {
    worker_tid = base::GetTid();
    base::LogWrite(base::LOG_LEVEL_INFO, "[TAG] from worker");
  }).join();
  std::string path;
  a->GetLogFilePath(path);
  a->Close();
  // The shared writer outlives this test, so the threshold goes back to the lowest step for
  // whatever logs next.
  const uint32_t debug = 0;
  a->SetLogLevel(&debug);
  const auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2u);
  const std::string me = "][W][" + std::to_string(base::GetTid()) + "][TAG] value 42";
  // This writer runs on the real clock, so the 24 characters of bracket and time text are skipped.
  // [TAG] is part of the message here, and the thread id is filled in by LogWrite.
  EXPECT_EQ(lines[0].substr(24), me);
  EXPECT_EQ(lines[1].substr(24), "][I][" + std::to_string(worker_tid) + "][TAG] from worker");
}

}  // namespace
