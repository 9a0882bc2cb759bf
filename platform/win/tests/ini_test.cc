/*
 * Checks the INI reader and writer against real files, comparing the file's raw bytes after a
 * write. The fixture gives a test its own empty directory, so path_ names nothing until the test
 * creates it. Tests seed text with WriteFile, change it through win::WriteIniString or
 * win::IniFile, and look at it again with ReadFile, so a changed line end or lost comment shows.
 * The last test reads while two threads save.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win/ini.h"

namespace {

class IniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/ini_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/app_pos.ini";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the next call.
  void WriteFile(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string ReadFile() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_, path_;
};

TEST_F(IniTest, RoundTripsValuesIncludingChineseAndReportsMissingKeys) {
  EXPECT_TRUE(win::WriteIniString(path_, "1", "col", "3"));
  EXPECT_TRUE(win::WriteIniString(path_, "设置", "名称", "云手机 一号"));
  EXPECT_TRUE(win::WriteIniString(path_, "1", "name", "截图"));
  EXPECT_TRUE(win::WriteIniString(path_, "1", "col", "4"));  // replaced in place
  EXPECT_EQ(ReadFile(), "[1]\ncol=4\nname=截图\n[设置]\n名称=云手机 一号\n");
  EXPECT_EQ(win::ReadIniString(path_, "1", "col"), "4");
  EXPECT_EQ(win::ReadIniString(path_, "设置", "名称"), "云手机 一号");
  EXPECT_EQ(win::ReadIniString(path_, "1", "missing"), "");
  EXPECT_EQ(win::ReadIniString(path_, "nosection", "col", "dflt"), "dflt");
  EXPECT_EQ(win::ReadIniString(dir_ + "/absent.ini", "1", "col", "x"), "x");
}

TEST_F(IniTest, ReadsTheWindowsDialectAndKeepsOtherLines) {
  WriteFile(
      "\xEF\xBB\xBF; layout of the side bar\r\n"
      "[Crash]\r\n"
      "  Status = crashed  \r\n"
      "quoted=\"  spaced  \"\r\n"
      "eq=a=b\r\n"
      "no equals sign\r\n"
      "\r\n"
      "[other]\r\n"
      "status=x\r\n");
  // Names match whatever their case, and blanks around key and value are dropped unless quotes
  // hold them, as checked next.
  EXPECT_EQ(win::ReadIniString(path_, "crash", "STATUS"), "crashed");
  EXPECT_EQ(win::ReadIniString(path_, "Crash", "quoted"), "  spaced  ");
  EXPECT_EQ(win::ReadIniString(path_, "Crash", "eq"), "a=b");
  EXPECT_EQ(win::ReadIniString(path_, "other", "status"), "x");
  EXPECT_TRUE(win::WriteIniString(path_, "crash", "time", "2024"));
  // New key after the section's last key, ending like the other lines;
  // comments, blank line, BOM and line ends kept.
  EXPECT_EQ(ReadFile(),
            "\xEF\xBB\xBF; layout of the side bar\r\n[Crash]\r\n  Status = crashed  \r\nquoted=\"  spaced  \"\r\n"
            "eq=a=b\r\ntime=2024\r\nno equals sign\r\n\r\n[other]\r\nstatus=x\r\n");
}

// Whatever a file's line ends are, a save writes back the bytes it read, and
// a change touches only its own line.
TEST_F(IniTest, SavesWriteBackWhatTheyRead) {
  const std::string original =
      "[a]\r\n"
      "k=v\r\r\n"     // two carriage returns: one belongs to the line
      "lf=only\n"
      "cr=\rmid\r\n"  // a lone carriage return inside the line
      "\r\r\n"
      "[b]\r\n"
      "last=no line end";
  WriteFile(original);
  for (int i = 0; i < 10; ++i) {
    win::IniFile ini;
    ASSERT_TRUE(ini.Load(path_));
    ASSERT_TRUE(ini.Save(path_));
  }
  EXPECT_EQ(ReadFile(), original);

  ASSERT_TRUE(win::WriteIniString(path_, "a", "lf", "changed"));
  // The last line must first be given an end, or the new key would run on from it.
  ASSERT_TRUE(win::WriteIniString(path_, "b", "new", "1"));
  EXPECT_EQ(ReadFile(),
            "[a]\r\nk=v\r\r\nlf=changed\ncr=\rmid\r\n\r\r\n[b]\r\nlast=no line end\r\nnew=1\r\n");

  // A last line ending in a carriage return keeps it when a line follows.
  WriteFile("[b]\nk=v\r");
  // A bare line feed here would turn the line's own carriage return into half of a CR LF. The end
  // added to the old line is therefore CR LF, giving "k=v\r\r\n", while the new line gets the
  // file's bare line feed.
  ASSERT_TRUE(win::WriteIniString(path_, "b", "n", "1"));
  EXPECT_EQ(ReadFile(), "[b]\nk=v\r\r\nn=1\n");
}

TEST_F(IniTest, CarriageReturnOnlyFilesAreReadAndKeepTheirLineEnds) {
  // With no line feed in the file, the carriage return is the line end and not part of a line's
  // text.
  WriteFile("[1]\rname=a\rcol=2\r[2]\rcol=1\r");
  win::IniFile ini;
  ASSERT_TRUE(ini.Load(path_));
  EXPECT_EQ(ini.Get("1", "name").value_or("<none>"), "a");
  EXPECT_EQ(ini.Get("1", "col").value_or("<none>"), "2");
  EXPECT_EQ(ini.Get("2", "col").value_or("<none>"), "1");
  ASSERT_TRUE(win::WriteIniString(path_, "1", "col", "5"));
  ASSERT_TRUE(win::WriteIniString(path_, "2", "icon", "x.png"));
  ASSERT_TRUE(win::WriteIniString(path_, "3", "col", "3"));
  EXPECT_EQ(ReadFile(), "[1]\rname=a\rcol=5\r[2]\rcol=1\ricon=x.png\r[3]\rcol=3\r");
  // Without a final line end, too.
  WriteFile("[1]\rcol=2");
  ASSERT_TRUE(win::WriteIniString(path_, "1", "name", "b"));
  EXPECT_EQ(ReadFile(), "[1]\rcol=2\rname=b\r");
}

TEST_F(IniTest, RefusesWritesThatWouldInjectLines) {
  // Each triple breaks one rule: a line break in value or key, a bracket in the section, an equals
  // sign in the key, an empty name, or a key that would read back as a comment.
  for (auto [section, key, value] : std::initializer_list<std::tuple<const char*, const char*, const char*>>{
           {"s", "k", "v\n[evil]\nk=v"}, {"s", "k\r", "v"}, {"s]x", "k", "v"}, {"s", "k=x", "v"},
           {"", "k", "v"}, {"s", "", "v"}, {"s", ";k", "v"}}) {
    EXPECT_FALSE(win::WriteIniString(path_, section, key, value)) << section << "/" << key;
  }
  EXPECT_EQ(access(path_.c_str(), F_OK), -1);  // nothing written
}

TEST_F(IniTest, KeepsTheModeOfAnExistingFile) {
  WriteFile("[a]\nb=c\n");
  // Set explicitly, so that the expected mode does not depend on the umask.
  chmod(path_.c_str(), 0600);
  ASSERT_TRUE(win::WriteIniString(path_, "a", "b", "d"));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Two threads saving the same file at once: every read finds one whole
// file, and no temporary file stays behind.
TEST_F(IniTest, OverlappingSavesNeverMixTheirTexts) {
  // Both texts have the same keys and lengths and differ in the letter, 40 a's against 40 b's, so
  // a mixture matches neither. 4000 keys make a half-done write easier to catch.
  std::vector<win::IniFile> files(2);
  std::vector<std::string> texts;
  for (size_t i = 0; i < files.size(); ++i) {
    for (int k = 0; k < 4000; ++k) {
      std::string key = "k";
      key += std::to_string(k);
      ASSERT_TRUE(files[i].Set("s", key, std::string(40, static_cast<char>('a' + i))));
    }
    texts.push_back(files[i].ToString());
  }
  // Puts a whole file there before reading starts; an absent one would read as "" and count as
  // mixed.
  ASSERT_TRUE(files[0].Save(path_));
  std::atomic<int> savers_left{2};
  std::atomic<int> failed{0};
  std::vector<std::thread> savers;
  for (size_t i = 0; i < files.size(); ++i) {
    // i is copied because the loop moves on while the thread runs. The rest outlives the threads,
    // provided nothing returns before the joins below: destroying a joinable std::thread ends the
    // program.
    savers.emplace_back([&, i] {
      for (int r = 0; r < 30; ++r) {
        if (!files[i].Save(path_)) ++failed;
      }
      --savers_left;
    });
  }
  int reads = 0, mixed = 0;
  while (savers_left.load() > 0 && reads < 100000) {
    std::string seen = ReadFile();
    ++reads;
    if (seen != texts[0] && seen != texts[1]) ++mixed;
  }
  for (auto& t : savers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
  std::error_code ec;
  int entries = 0;
  // If the listing cannot start, the count stays 0 and the check below fails.
  for (auto it = std::filesystem::directory_iterator(dir_, ec); !ec && it != std::filesystem::directory_iterator();
       ++it) {
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

}  // namespace
