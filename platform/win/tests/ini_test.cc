#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/win/ini.h"

namespace {

class IniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ini_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/app_pos.ini";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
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
  EXPECT_EQ(win::ReadIniString(path_, "crash", "STATUS"), "crashed");
  EXPECT_EQ(win::ReadIniString(path_, "Crash", "quoted"), "  spaced  ");
  EXPECT_EQ(win::ReadIniString(path_, "Crash", "eq"), "a=b");
  EXPECT_EQ(win::ReadIniString(path_, "other", "status"), "x");
  EXPECT_TRUE(win::WriteIniString(path_, "crash", "time", "2024"));
  // New key after the section's last key; comments, blank line and BOM kept.
  EXPECT_EQ(ReadFile(),
            "\xEF\xBB\xBF; layout of the side bar\n[Crash]\n  Status = crashed  \nquoted=\"  spaced  \"\n"
            "eq=a=b\ntime=2024\nno equals sign\n\n[other]\nstatus=x\n");
}

TEST_F(IniTest, RefusesWritesThatWouldInjectLines) {
  for (auto [section, key, value] : std::initializer_list<std::tuple<const char*, const char*, const char*>>{
           {"s", "k", "v\n[evil]\nk=v"}, {"s", "k\r", "v"}, {"s]x", "k", "v"}, {"s", "k=x", "v"},
           {"", "k", "v"}, {"s", "", "v"}, {"s", ";k", "v"}}) {
    EXPECT_FALSE(win::WriteIniString(path_, section, key, value)) << section << "/" << key;
  }
  EXPECT_EQ(access(path_.c_str(), F_OK), -1);  // nothing written
}

TEST_F(IniTest, KeepsTheModeOfAnExistingFile) {
  WriteFile("[a]\nb=c\n");
  chmod(path_.c_str(), 0600);
  ASSERT_TRUE(win::WriteIniString(path_, "a", "b", "d"));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
