#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/app_db.h"
#include "app/core/debug_log.h"
#include "app/core/storage_manager.h"
#include "app/core/tests/test_home.h"
#include "app/core/text_util.h"
#include "app/core/user_db.h"
#include "platform/win/ini.h"

namespace {

std::string FreshDir(const std::string& name) {
  std::string dir = TestHome() + name + "/";
  std::system(("rm -rf '" + dir + "'").c_str());
  mkdir(dir.c_str(), 0755);
  return dir;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(StorageManager, TypedValuesRoundTripAndSurviveARestart) {
  const std::string path = FreshDir("settings_types") + "UserDefault.xml";
  {
    StorageManager s(path);
    EXPECT_EQ(ModeOf(path), 0600u);  // created at once: it will hold the token
    s.setBoolForKey("app_exit", true);
    s.setIntegerForKey("window_size", 3);
    s.setInt64ForKey("userId", 5000000000123LL);
    s.setInt64ForKey("accountBalance", -4294967297LL);
    s.setDoubleForKey("ratio", 1.5);
    s.setFloatForKey("scale", 0.25f);
    s.setStringForKey("nickName", "云手机用户 <&>");
    s.setStringForKey("empty", "");
    s.setStringForKey("flag", "TRUE");
  }
  StorageManager s(path);
  EXPECT_TRUE(s.getBoolForKey("app_exit", false));
  EXPECT_EQ(s.getIntegerForKey("window_size", 1), 3);
  EXPECT_EQ(s.getStringForKey("window_size"), "3");
  EXPECT_EQ(s.getInt64ForKey("userId"), 5000000000123LL);
  EXPECT_EQ(s.getInt64ForKey("accountBalance"), -4294967297LL);
  EXPECT_EQ(s.getStringForKey("ratio"), "1.500000");
  EXPECT_DOUBLE_EQ(s.getDoubleForKey("ratio"), 1.5);
  EXPECT_FLOAT_EQ(s.getFloatForKey("scale"), 0.25f);
  EXPECT_EQ(s.getStringForKey("nickName"), "云手机用户 <&>");
  EXPECT_EQ(s.getStringForKey("empty", "dflt"), "dflt");  // no text child: the default
  EXPECT_FALSE(s.getBoolForKey("flag", true));            // only "true" is true
  EXPECT_EQ(s.getIntegerForKey("nickName", 9), 0);        // not a number
  EXPECT_EQ(s.getIntegerForKey("absent", 320), 320);
  EXPECT_EQ(s.getStringForKey("key_config", "[]"), "[]");
  EXPECT_FALSE(s.getBoolForKey(nullptr, false));

  std::string file = ReadWholeFile(path);
  EXPECT_EQ(file.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << file;
  EXPECT_NE(file.find("<userDefaultRoot>"), std::string::npos);

  s.deleteValueForKey("absent");
  EXPECT_EQ(ReadWholeFile(path), file);  // untouched
  s.deleteValueForKey("ratio");
  EXPECT_DOUBLE_EQ(s.getDoubleForKey("ratio", 7.0), 7.0);

  // Keys that are not XML names would corrupt the file: refused.
  s.setIntegerForKey("1abc", 1);
  s.setIntegerForKey("a b", 1);
  EXPECT_EQ(s.getIntegerForKey("1abc", 5), 5);
  EXPECT_EQ(StorageManager(path).getStringForKey("nickName"), "云手机用户 <&>");
  EXPECT_EQ(ModeOf(path), 0600u);
}

// Several keys in one rewrite: new keys added, an existing one replaced,
// other keys kept, a key that is no XML name left out; one file replaced.
TEST(StorageManager, SeveralKeysGoInOneRewrite) {
  const std::string path = FreshDir("settings_batch") + "UserDefault.xml";
  StorageManager s(path);
  s.setStringForKey("token", "old");
  s.setIntegerForKey("sort_type", 2);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  s.setStringsForKeys({{"userId", "10001"}, {"token", "new"}, {"1bad", "x"}, {"nickName", "演示 <&>"}});
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not written in place

  StorageManager fresh(path);
  EXPECT_EQ(fresh.getInt64ForKey("userId"), 10001);
  EXPECT_EQ(fresh.getStringForKey("token"), "new");
  EXPECT_EQ(fresh.getStringForKey("nickName"), "演示 <&>");
  EXPECT_EQ(fresh.getIntegerForKey("sort_type"), 2);
  EXPECT_EQ(fresh.getStringForKey("1bad", "absent"), "absent");
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(StorageManager, ConcurrentSetsLoseNothing) {
  const std::string path = FreshDir("settings_threads") + "UserDefault.xml";
  StorageManager s(path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 15; ++i) {
        std::string key = std::string("k").append(std::to_string(t)).append("_").append(std::to_string(i));
        s.setIntegerForKey(key.c_str(), t * 100 + i);
        EXPECT_EQ(s.getIntegerForKey(key.c_str(), -1), t * 100 + i);
      }
    });
  }
  for (auto& th : threads) th.join();
  StorageManager reread(path);
  for (int t = 0; t < 6; ++t) {
    for (int i = 0; i < 15; ++i) {
      std::string key = std::string("k").append(std::to_string(t)).append("_").append(std::to_string(i));
      EXPECT_EQ(reread.getIntegerForKey(key.c_str(), -1), t * 100 + i) << key;
    }
  }
}

TEST(StorageManager, ACorruptFileIsMovedAsideAndAFreshOneStarted) {
  const std::string dir = FreshDir("settings_corrupt");
  const std::string path = dir + "UserDefault.xml";
  const std::string garbage = "<userDefaultRoot><token>abc</token><userId>12";
  std::ofstream(path) << garbage;
  SetDebugLogEcho(false);
  StorageManager s(path);
  EXPECT_EQ(s.getStringForKey("token", "none"), "none");
  SetDebugLogEcho(true);
  std::string aside;
  for (const auto& name : ListFolder(dir)) {
    if (name.rfind("UserDefault.xml.bad-", 0) == 0) aside = name;
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(ReadWholeFile(dir + aside), garbage);  // kept for inspection
  s.setIntegerForKey("autoLogin", 1);
  EXPECT_EQ(StorageManager(path).getIntegerForKey("autoLogin", 0), 1);
}

std::vector<std::string> AsideFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& name : ListFolder(dir)) {
    if (name.rfind("UserDefault.xml.bad-", 0) == 0) out.push_back(name);
  }
  return out;
}

// A file the store cannot take as its own (not XML, or XML with another
// root) is kept aside once; the store starts empty and every later save
// reads back, so no key set afterwards is lost.
TEST(StorageManager, AFileWithAForeignRootIsKeptAsideAndLaterSavesHold) {
  const std::string texts[] = {
      "<?xml version=\"1.0\"?>\n<settings>\n  <token>abc</token>\n</settings>\n",
      "<token>abc</token>",
      "<userDefaultRoot><token>abc</token>",
  };
  SetDebugLogEcho(false);
  for (const std::string& text : texts) {
    const std::string dir = FreshDir("settings_foreign");
    const std::string path = dir + "UserDefault.xml";
    std::ofstream(path) << text;
    StorageManager s(path);
    EXPECT_EQ(s.getStringForKey("token", "none"), "none") << text;
    s.setStringForKey("token", "t1");
    s.setIntegerForKey("autoLogin", 1);
    StorageManager reread(path);
    EXPECT_EQ(reread.getStringForKey("token"), "t1") << text;
    EXPECT_EQ(reread.getIntegerForKey("autoLogin"), 1) << text;
    EXPECT_NE(ReadWholeFile(path).find("<userDefaultRoot>"), std::string::npos);
    std::vector<std::string> aside = AsideFiles(dir);
    ASSERT_EQ(aside.size(), 1u) << text;  // once, not again at the later saves
    EXPECT_EQ(ReadWholeFile(dir + aside[0]), text);
  }
  SetDebugLogEcho(true);
}

TEST(StorageManager, TextsAndDoublesReadBackExactly) {
  const std::string path = FreshDir("settings_exact") + "UserDefault.xml";
  StorageManager s(path);
  const std::string texts[] = {" ",        "   ",     "\t",       "\n",          " \r\n ",    "\r",
                               "a\rb",     "a\r\nb",  "  lead",   "trail  ",     "<&>\"'",    "&#13;&amp;",
                               "]]>",      "\x01\x1f", "a\n\nb",  "\xE4\xBA\x91 \xE6\x89\x8B"};
  for (size_t i = 0; i < std::size(texts); ++i) {
    std::string key = "t" + std::to_string(i);
    s.setStringForKey(key.c_str(), texts[i]);
  }
  const double doubles[] = {1e60, 1e-9, 1e49, -1e308, 5e-324, 0.1, 1.0 / 3, 1.7976931348623157e308, -2.5e-7};
  for (size_t i = 0; i < std::size(doubles); ++i) {
    std::string key = "d" + std::to_string(i);
    s.setDoubleForKey(key.c_str(), doubles[i]);
  }
  s.setFloatForKey("f", 3.4e38f);
  s.setDoubleForKey("usual", 1.5);

  StorageManager reread(path);
  for (size_t i = 0; i < std::size(texts); ++i) {
    std::string key = "t" + std::to_string(i);
    EXPECT_EQ(reread.getStringForKey(key.c_str(), "absent"), texts[i]) << i;
  }
  for (size_t i = 0; i < std::size(doubles); ++i) {
    std::string key = "d" + std::to_string(i);
    EXPECT_EQ(reread.getDoubleForKey(key.c_str(), -1), doubles[i]) << i;
  }
  EXPECT_EQ(reread.getFloatForKey("f"), 3.4e38f);
  EXPECT_EQ(reread.getStringForKey("usual"), "1.500000");  // six decimals where they are exact
}

// Two program processes (a restart overlapping the old copy) each setting
// their own keys: all of them are in the file afterwards.
TEST(StorageManager, TwoProcessesLoseNoUpdates) {
  // In memory where possible: 600 saves to disk spend seconds in fsync.
  char shm[] = "/dev/shm/vx_settings_XXXXXX";
  const std::string dir = mkdtemp(shm) ? std::string(shm) + "/" : FreshDir("settings_processes");
  const std::string path = dir + "UserDefault.xml";
  StorageManager(path).setStringForKey("before", "1");
  constexpr int kKeys = 300;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      StorageManager s(path);
      for (int i = 0; i < kKeys; ++i) {
        std::string key = "p" + std::to_string(c) + "_" + std::to_string(i);
        s.setStringForKey(key.c_str(), std::to_string(i));
      }
      _exit(0);
    }
  }
  for (pid_t child : children) {
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  StorageManager s(path);
  int found = 0;
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < kKeys; ++i) {
      std::string key = "p" + std::to_string(c) + "_" + std::to_string(i);
      found += s.getStringForKey(key.c_str()) == std::to_string(i);
    }
  }
  EXPECT_EQ(found, 2 * kKeys);
  EXPECT_EQ(s.getStringForKey("before"), "1");
  std::system(("rm -rf '" + dir + "'").c_str());
}

// Writers killed in the middle of a save leave their temporary file, with
// every value (the token too), beside the settings: the next save removes
// such leftovers and nothing else.
TEST(StorageManager, TheNextSaveRemovesLeftoversOfInterruptedSaves) {
  const std::string dir = FreshDir("settings_leftovers");
  const std::string path = dir + "UserDefault.xml";
  StorageManager(path).setStringForKey("token", "secret-token");
  // Some killed for real while saving over and over...
  for (int round = 0; round < 10; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      StorageManager s(path);
      for (int i = 0;; ++i) s.setStringForKey("n", std::to_string(i));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
  }
  // ... and some left as such a writer leaves them.
  for (const char* name : {"UserDefault.xml.Ab12Cd", "UserDefault.xml.zzzzzz"})
    std::ofstream(dir + name) << "<token>secret-token</token>";
  // Names that are no such leftover stay.
  const std::vector<std::string> others = {"UserDefault.xml.lock", "UserDefault.xml.bad-20261214", "UserDefault.xml.Ab12C",
                                           "Other.xml.Ab12Cd", "UserDefault.xml.Ab-2Cd"};
  for (const std::string& name : others) std::ofstream(dir + name) << "x";

  StorageManager(path).setStringForKey("after", "1");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = others;
  expected.push_back("UserDefault.xml");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_EQ(StorageManager(path).getStringForKey("token"), "secret-token");
}

// A program that only reads its settings removes the leftovers at its
// start all the same; a save still being written (its temporary file
// locked, as a writer holds it) stays until that writer has gone.
TEST(StorageManager, AStartRemovesLeftoversOfInterruptedSavesButNoSaveInProgress) {
  const std::string dir = FreshDir("settings_leftovers_start");
  const std::string path = dir + "UserDefault.xml";
  StorageManager(path).setStringForKey("token", "secret-token");
  for (const char* name : {"UserDefault.xml.Ab12Cd", "UserDefault.xml.000000", "UserDefault.xml.w1r2t3"})
    std::ofstream(dir + name) << "<token>secret-token</token>";
  std::ofstream(dir + "UserDefault.xml.Ab12C") << "x";
  const int writer = open((dir + "UserDefault.xml.w1r2t3").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(flock(writer, LOCK_EX), 0);
  auto names = [&] {
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    return left;
  };

  EXPECT_EQ(StorageManager(path).getStringForKey("token"), "secret-token");
  EXPECT_EQ(names(), (std::vector<std::string>{"UserDefault.xml", "UserDefault.xml.Ab12C", "UserDefault.xml.lock",
                                               "UserDefault.xml.w1r2t3"}));
  close(writer);
  EXPECT_EQ(StorageManager(path).getStringForKey("token"), "secret-token");
  EXPECT_EQ(names(), (std::vector<std::string>{"UserDefault.xml", "UserDefault.xml.Ab12C", "UserDefault.xml.lock"}));
}

TEST(StorageManager, AChangeByAnotherStoreOrByHandIsSeenAtTheNextGet) {
  const std::string path = FreshDir("settings_changes") + "UserDefault.xml";
  StorageManager mine(path);
  mine.setStringForKey("k", "1");
  auto rewriteInPlace = [&](const std::string& from, const std::string& to) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, from.size(), to);
    std::ofstream(path, std::ios::trunc) << text;  // same inode, same size
  };
  // Let the file settle, so that its values may be answered from memory.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(mine.getStringForKey("k"), "1");
  EXPECT_EQ(mine.getStringForKey("absent", "d"), "d");

  StorageManager(path).setStringForKey("k", "2");  // another store, as another process would
  EXPECT_EQ(mine.getStringForKey("k"), "2");

  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(mine.getStringForKey("k"), "2");
  rewriteInPlace("<k>2</k>", "<k>3</k>");
  EXPECT_EQ(mine.getStringForKey("k"), "3");
  // Changed again at once: the file's times may not have moved.
  rewriteInPlace("<k>3</k>", "<k>4</k>");
  EXPECT_EQ(mine.getStringForKey("k"), "4");
  mine.setStringForKey("other", "x");
  EXPECT_EQ(mine.getStringForKey("k"), "4");
  EXPECT_EQ(mine.getStringForKey("other"), "x");
}

// Gets read the file only after it changed: values once read are answered
// from memory while the file stays as it was (a wall of cards reads settings
// at every paint). The store's folder is reached through a link that is
// then pointed elsewhere, which leaves the folder and the file untouched
// but makes the path name no file: a get that looked at the file would
// find none. A change of the file itself is still seen.
TEST(StorageManager, GetsLookAtTheFileOnlyAfterItChanged) {
  const std::string root = FreshDir("settings_unlooked");
  ASSERT_EQ(::mkdir((root + "real").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root + "empty").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((root + "real").c_str(), (root + "link").c_str()), 0);
  StorageManager store(root + "link/UserDefault.xml");
  store.setStringForKey("k", "1");
  // Settled, so its values may be answered from memory.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(store.getStringForKey("k"), "1");
  ASSERT_EQ(::symlink((root + "empty").c_str(), (root + "other").c_str()), 0);
  ASSERT_EQ(::rename((root + "other").c_str(), (root + "link").c_str()), 0);
  EXPECT_EQ(store.getStringForKey("k"), "1");
  // The file itself rewritten (through its real folder): seen at once.
  StorageManager(root + "real/UserDefault.xml").setStringForKey("k", "2");
  EXPECT_EQ(StorageManager(root + "real/UserDefault.xml").getStringForKey("k"), "2");
  EXPECT_NE(store.getStringForKey("k"), "1");
}

TEST(StorageManager, MakesAMissingFolder) {
  const std::string dir = FreshDir("settings_folder") + "data/vantorix/";
  StorageManager s(dir + "UserDefault.xml");
  EXPECT_EQ(access((dir + "UserDefault.xml").c_str(), F_OK), 0);
  std::system(("rm -rf '" + dir + "'").c_str());  // gone while the program runs
  s.setStringForKey("token", "abc");
  EXPECT_EQ(StorageManager(dir + "UserDefault.xml").getStringForKey("token"), "abc");
}

class AppDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = FreshDir("sidebar") + "app_pos.ini";
    AppDb::setIniPathForTesting(utf8ToWide(path_));
    SetDebugLogEcho(false);
  }
  void TearDown() override {
    AppDb::setIniPathForTesting(L"");
    SetDebugLogEcho(true);
  }
  static std::vector<std::string> Ids(const std::vector<AppEntry>& entries) {
    std::vector<std::string> ids;
    for (const auto& e : entries) ids.push_back(e.id);
    return ids;
  }
  std::string path_;
};

TEST_F(AppDbTest, FirstLoadReturnsAndWritesTheDefaults) {
  std::vector<AppEntry> entries{AppEntry{"x", L"stale", L"", L"", L"", 99}};
  EXPECT_EQ(AppDb::LoadFromIni(entries, 1), 1);  // the mode does not apply to the defaults
  ASSERT_EQ(entries.size(), 10u);
  EXPECT_EQ(Ids(entries), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
  EXPECT_EQ(entries[0].name, L"音量+");
  EXPECT_EQ(entries[0].icon, L"pad2/pad_audio_add.png");
  EXPECT_EQ(entries[6].icon_se, L"pad2/pad_keyboard_selected.png");
  EXPECT_EQ(entries[9].mark, L"shake");
  win::IniFile ini;
  ASSERT_TRUE(ini.Load(path_));
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(ini.Keys(std::to_string(i)), (std::vector<std::string>{"icon", "icon_se", "name", "col", "mark"}));
  }
  EXPECT_EQ(ini.Get("6", "name").value_or(""), "云机截图");
  EXPECT_EQ(ini.Get("10", "col").value_or(""), "10");
}

TEST_F(AppDbTest, SavedOrderComesBackSortedAndModesPickTexts) {
  std::vector<AppEntry> entries;
  AppDb::LoadFromIni(entries, 0);
  std::vector<AppEntry> reversed(entries.rbegin(), entries.rend());
  AppDb::SaveToIni(reversed);
  AppDb::LoadFromIni(entries, 0);
  EXPECT_EQ(Ids(entries), (std::vector<std::string>{"10", "9", "8", "7", "6", "5", "4", "3", "2", "1"}));
  EXPECT_EQ(entries[0].name, L"摇一摇");
  EXPECT_EQ(entries[0].icon, L"pad2/pad_shake.png");
  EXPECT_EQ(entries[3].icon_se, L"");  // not loaded from the file
  EXPECT_EQ(entries[3].mark, L"");
  EXPECT_EQ(entries[0].col, 1);
  AppDb::LoadFromIni(entries, 1);
  EXPECT_EQ(entries[0].name, L"");
  EXPECT_EQ(entries[0].icon, L"pad2/pad_shake.png");
  AppDb::LoadFromIni(entries, 2);
  EXPECT_EQ(entries[0].name, L"摇一摇");
  EXPECT_EQ(entries[0].icon, L"");

  // A shorter list renumbers only its own entries.
  AppDb::SaveToIni({AppEntry{"3", L"", L"", L"", L"", 8}, AppEntry{"5", L"", L"", L"", L"", 6}});
  win::IniFile ini;
  ini.Load(path_);
  EXPECT_EQ(ini.Get("3", "col").value_or(""), "1");
  EXPECT_EQ(ini.Get("5", "col").value_or(""), "2");
  EXPECT_EQ(ini.Get("1", "col").value_or(""), "10");
  EXPECT_EQ(ini.Get("3", "name").value_or(""), "旋转");  // nothing else changes

  // A column that is no number loads as 0 and comes first.
  ASSERT_TRUE(win::WriteIniString(path_, "8", "col", "abc"));
  AppDb::LoadFromIni(entries, 0);
  EXPECT_EQ(entries[0].id, "8");
  EXPECT_EQ(entries[0].col, 0);
}

TEST_F(AppDbTest, SaveWithoutAFileWritesNothingAndSaysSo) {
  std::vector<AppEntry> entries = AppDb::DefaultEntries();
  EXPECT_EQ(AppDb::SaveToIni(entries), 0);
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

TEST_F(AppDbTest, AFailedWriteIsReportedAndLeavesTheFileAsItWas) {
  std::vector<AppEntry> entries;
  AppDb::LoadFromIni(entries, 0);
  std::ifstream before(path_, std::ios::binary);
  const std::string original((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(original.empty());
  // No file of this process may grow past 16 bytes for the moment (this
  // holds for root too): the new file cannot be written.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = old;
  tiny.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  std::vector<AppEntry> reversed(entries.rbegin(), entries.rend());
  const int result = AppDb::SaveToIni(reversed);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldSignal);
  EXPECT_EQ(result, 0);
  std::ifstream after(path_, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()), original);
  // Writable again: the same order is saved and reported so.
  EXPECT_EQ(AppDb::SaveToIni(reversed), 1);
}

class UserDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshDir("accounts");
    db_ = std::make_unique<UserDB>(dir_ + "app.db");
    db_->setClockForTesting([this] { return clock_++; });
  }
  static UserInfo User(int64_t id, const std::string& phone, const std::string& password = "p") {
    UserInfo u;
    u.userId = id;
    u.mobilePhone = phone;
    u.password = password;
    u.channelCode = "pc";
    return u;
  }
  std::string dir_;
  std::unique_ptr<UserDB> db_;
  int64_t clock_ = 1704067200;
};

TEST_F(UserDbTest, KeepsTheLastTenNewestFirstAndMovesAResavedAccountToTheFront) {
  for (int i = 1; i <= 11; ++i) ASSERT_TRUE(db_->saveUser(User(i, std::string("1380000000").append(std::to_string(i % 10)))));
  std::vector<UserInfo> users{User(99, "stale")};
  ASSERT_TRUE(db_->queryUsers(users));
  ASSERT_EQ(users.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(users[static_cast<size_t>(i)].userId, 11 - i);
  EXPECT_EQ(users[0].registerChannelCode, "pc");

  ASSERT_TRUE(db_->saveUser(User(5, "13800000005")));  // saved again: one row, first
  ASSERT_TRUE(db_->queryUsers(users));
  EXPECT_EQ(users[0].userId, 5);
  EXPECT_EQ(std::count_if(users.begin(), users.end(), [](const UserInfo& u) { return u.userId == 5; }), 1);
  EXPECT_EQ(ModeOf(dir_ + "app.db"), 0600u);
}

TEST_F(UserDbTest, StoresTheDigestNeverThePassword) {
  const std::string digest = "0123456789abcdef0123456789ABCDEF";
  ASSERT_TRUE(db_->saveUser(User(1, "13811112222", "my secret pw")));
  ASSERT_TRUE(db_->saveUser(User(2, "13833334444", digest)));  // account switch: passed back unchanged
  const std::string long_phone(40, '7'), long_password(300, 'x');
  ASSERT_TRUE(db_->saveUser(User(3, long_phone, long_password)));
  ASSERT_TRUE(db_->saveUser(User(4, "13855556666", "")));  // SMS-code sign-in, empty password field
  std::vector<UserInfo> users;
  ASSERT_TRUE(db_->queryUsers(users));
  ASSERT_EQ(users.size(), 4u);
  EXPECT_EQ(users[3].password, "96c3725cb386e03badf9eb8af26d568d");  // md5sum of "my secret pw"
  EXPECT_EQ(users[2].password, digest);
  EXPECT_EQ(users[1].mobilePhone, long_phone);  // stored whole
  EXPECT_TRUE(isMd5Hex(users[1].password));
  EXPECT_EQ(users[0].password, "");
  db_.reset();
  EXPECT_EQ(ReadWholeFile(dir_ + "app.db").find("my secret pw"), std::string::npos);
}

TEST_F(UserDbTest, DeletesEveryRowOfAPhone) {
  ASSERT_TRUE(db_->saveUser(User(1, "13800000000")));
  ASSERT_TRUE(db_->saveUser(User(2, "13800000000")));
  ASSERT_TRUE(db_->saveUser(User(3, "13900000000")));
  EXPECT_TRUE(db_->deleteUser("13800000000"));
  EXPECT_TRUE(db_->deleteUser("none"));
  std::vector<UserInfo> users;
  ASSERT_TRUE(db_->queryUsers(users));
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].userId, 3);
}

TEST(UserDb, AMissingFolderMakesEveryOperationFailQuietly) {
  UserDB db(TestHome() + "no/such/folder/app.db");
  std::vector<UserInfo> users{UserInfo{}};
  EXPECT_FALSE(db.saveUser(UserInfo{}));
  EXPECT_FALSE(db.queryUsers(users));
  EXPECT_TRUE(users.empty());
  EXPECT_FALSE(db.deleteUser("1"));
}

}  // namespace
