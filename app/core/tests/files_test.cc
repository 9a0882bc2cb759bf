/*
 * Checks the file helpers against real tools and a real disk: badging and unzipping an APK,
 * drawing a QR code that another program reads back, replacing a file as a whole and clearing
 * temporary files. The APK tests share one package, built before the first of them runs. The
 * replacement tests each work in a folder of their own under TestHome, because they compare its
 * complete listing with the names they expect. Writer threads only count their failures; the main
 * thread checks the counts after joining them.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/debug_log.h"
#include "app/core/tests/test_home.h"
#include "app/core/text_util.h"
#include "app/core/utils.h"
#include "platform/win/process.h"
#include "testing/apk_builder/apk_builder.h"

namespace {

// Builds a real APK once with the Android asset tool against the platform's
// framework resources.
class ApkFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = TestHome() + "apk/";
    // The blank in the name makes sure the path reaches the tool as one argument.
    apk_ = dir_ + "my app.apk";
    vxtest::ApkSpec spec;
    spec.package = "com.vantorix.sample";
    spec.label = "测试应用";
    spec.versionName = "4.2.0";
    built_ = vxtest::BuildTestApk(dir_, apk_, spec);
  }
  // A fatal failure in SetUp makes gtest skip the test body, so a failed build is reported by each
  // test of the fixture instead of by misleading errors further on.
  void SetUp() override { ASSERT_TRUE(built_) << "the sample APK could not be built"; }

  static std::string dir_, apk_;
  static bool built_;
};
std::string ApkFixture::dir_, ApkFixture::apk_;
bool ApkFixture::built_ = false;

TEST_F(ApkFixture, BadgingGivesPackageVersionLabelAndIcon) {
  std::string out = runAaptBadging(utf8ToWide(apk_));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(extractQuotedValue(out, "package: name="), "com.vantorix.sample");
  // The fixture's spec sets no version code, so this 42 comes from the APK builder's side and has
  // to change along with it.
  EXPECT_EQ(extractQuotedValue(out, "versionCode="), "42");
  EXPECT_EQ(extractQuotedValue(out, "versionName="), "4.2.0");
  EXPECT_EQ(extractQuotedValue(out, "application-label:"), "测试应用");
  EXPECT_EQ(extractQuotedValue(out, "icon="), "res/drawable/icon.png");
}

TEST_F(ApkFixture, BadgingFailsCleanly) {
  SetDebugLogEcho(false);
  std::string text = dir_ + "not an apk.apk";
  // The unnamed stream is destroyed at the end of the statement, so the text is written out and
  // the file closed before the tool opens it.
  std::ofstream(text) << "just text";
  EXPECT_EQ(runAaptBadging(utf8ToWide(text)), "");
  EXPECT_EQ(runAaptBadging(utf8ToWide(dir_ + "missing.apk")), "");
  EXPECT_EQ(runAaptBadgingWith("/nonexistent/aapt2", utf8ToWide(apk_), 5000), "");
  // A tool that hangs is stopped by the time-out.
  std::string hang = dir_ + "hang.sh";
  // With exec, sleep takes over the shell's process, leaving one process to stop rather than a
  // shell with a child. The script must also be closed before it runs, as Linux refuses to execute
  // a file that is open for writing.
  std::ofstream(hang) << "#!/bin/sh\nexec sleep 30\n";
  chmod(hang.c_str(), 0700);
  EXPECT_EQ(runAaptBadgingWith(hang, utf8ToWide(apk_), 200), "");
  SetDebugLogEcho(true);
}

TEST_F(ApkFixture, UnzipReadsOneEntryAndReportsAMissingOne) {
  auto stream = std::make_shared<std::stringstream>();
  ASSERT_TRUE(unzipFile(apk_, "res/drawable/icon.png", stream));
  std::string bytes((std::istreambuf_iterator<char>(*stream)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, vxtest::TestIconPng());

  // A stringstream made from a text starts writing at its first byte, so anything a failing call
  // wrote would overwrite "keep" and show in the check.
  auto untouched = std::make_shared<std::stringstream>("keep");
  EXPECT_FALSE(unzipFile(apk_, "res/drawable/missing.png", untouched));
  EXPECT_EQ(untouched->str(), "keep");
  EXPECT_FALSE(unzipFile(dir_ + "AndroidManifest.xml", "res/drawable/icon.png", untouched));
  EXPECT_FALSE(unzipFile(dir_ + "absent.zip", "x", untouched));
  EXPECT_EQ(untouched->str(), "keep");
}

TEST(QrCode, DecodesBackToItsText) {
  for (const std::string& text : {std::string("https://h5.vantorix.com/pc-web/invite?code=AbC123"),
                                 std::string("云手机 扫码登录 ✓")}) {
    std::string path = TestHome() + "qr.bmp";
    ASSERT_TRUE(makeQrCodeBitmap(text, utf8ToWide(path)));
    std::string bmp = ReadWholeFile(path);
    // A plain BMP starts with a 14-byte file header and a 40-byte info header, so more than 54
    // bytes means that pixel data follows.
    ASSERT_GT(bmp.size(), 54u);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    // --raw leaves out the symbol type zbarimg otherwise prints before the text, so the output is
    // the text and a line break.
    auto r = win::RunProcess({"/usr/bin/zbarimg", "--raw", "-q", path}, 30000);
    ASSERT_EQ(r.status, win::ProcessResult::kExited);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, text + "\n");
  }
  EXPECT_FALSE(makeQrCodeBitmap("x", utf8ToWide(TestHome() + "no/such/folder/qr.bmp")));
}

// Whole-file replacement from several threads at once: a reader only ever
// sees one writer's complete text, the file stays owner-only, and no
// temporary file is left behind.
TEST(FileReplace, OverlappingWritersNeverLeaveAMixedFile) {
  const std::string dir = TestHome() + "replace/";
  ASSERT_TRUE(makeDirs(dir));
  const std::string path = dir + "record.json";
  constexpr int kWriters = 4;
  constexpr int kRounds = 40;
  std::vector<std::string> texts;
  // Each writer's text repeats a letter of its own, so a cut-off text or a blend of two writers
  // equals none of the four.
  for (int i = 0; i < kWriters; ++i) texts.push_back(std::string(256 * 1024, static_cast<char>('a' + i)));
  // The file must exist before the reader starts: a read that found no file would count as mixed.
  ASSERT_TRUE(writeFileReplacing(path, texts[0]));

  std::atomic<int> failed_writes{0};
  std::atomic<int> writers_left{kWriters};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        if (!writeFileReplacing(path, texts[static_cast<size_t>(i)])) ++failed_writes;
      }
      --writers_left;
    });
  }
  int reads = 0, mixed = 0;
  // The cap bounds the reading only; the writers still finish their rounds and are joined below.
  while (writers_left.load() > 0 && reads < 100000) {
    std::string seen = ReadWholeFile(path);
    ++reads;
    if (std::find(texts.begin(), texts.end(), seen) == texts.end()) ++mixed;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed_writes.load(), 0);
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
  EXPECT_NE(std::find(texts.begin(), texts.end(), ReadWholeFile(path)), texts.end());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ListFolder(dir), std::vector<std::string>{"record.json"});
}

// What cut-short writes left beside a file goes; a write still in progress
// (its lock held, by this process or another) stays, and so does every
// other name, the file itself, and what is no plain file.
TEST(FileReplace, LeftoversOfCutWritesGoButNoWriteInProgress) {
  const std::string dir = TestHome() + "leftovers/";
  // Names left by an earlier run would upset the exact counts and listings below.
  std::system(("rm -rf '" + dir + "'").c_str());
  ASSERT_TRUE(makeDirs(dir));
  const std::string path = dir + "record.json";
  auto put = [&](const std::string& name, const std::string& text) { std::ofstream(dir + name) << text; };
  put("record.json", "real");
  // A temporary file's name is the file's own name, a dot and six letters or digits. This one and
  // the next fit and are unlocked; the five plain files after them each miss that pattern in some
  // way.
  put("record.json.a1B2c3", "cut short");
  put("record.json.ZZZZZZ", "");
  put("record.json.bad-20260101120000", "kept aside");
  put("record.json.abc12", "five letters");
  put("record.json.abc1234", "seven letters");
  put("record.json.ab-123", "not only letters and digits");
  put("other.json.a1B2c3", "another file's");
  // The directory and the link have fitting names, so only their kind can spare them. The link
  // points to the real file, so a check that followed it would take it for a plain one.
  ASSERT_EQ(mkdir((dir + "record.json.d1r2c3").c_str(), 0700), 0);
  ASSERT_EQ(symlink("record.json", (dir + "record.json.l1n2k3").c_str()), 0);
  put("record.json.w1r2t3", "half written");
  // A flock belongs to the open file description, not to the process, so this descriptor stands in
  // for another writer even though the cleaner runs in the same process.
  const int writer = open((dir + "record.json.w1r2t3").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(flock(writer, LOCK_EX), 0);

  // The two are a1B2c3 and ZZZZZZ; w1r2t3 fits as well but is locked.
  EXPECT_EQ(removeLeftoverTemporaries(path), 2);
  std::vector<std::string> names = ListFolder(dir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"other.json.a1B2c3", "record.json", "record.json.ab-123",
                                             "record.json.abc12", "record.json.abc1234",
                                             "record.json.bad-20260101120000", "record.json.d1r2c3",
                                             "record.json.l1n2k3", "record.json.w1r2t3"}));
  EXPECT_EQ(ReadWholeFile(path), "real");
  // The writer ended without finishing: its file goes next time.
  close(writer);
  // Closing the only descriptor released the lock, so w1r2t3 goes now and eight of the nine names
  // remain.
  EXPECT_EQ(removeLeftoverTemporaries(path), 1);
  EXPECT_EQ(ListFolder(dir).size(), names.size() - 1);
  EXPECT_EQ(removeLeftoverTemporaries(dir + "absent/record.json"), 0);
}

// A cleaner running while several threads replace the file takes none of
// their temporary files: every write lands.
TEST(FileReplace, CleaningBesideRunningWritersLosesNoWrite) {
  const std::string dir = TestHome() + "replace_cleaned/";
  ASSERT_TRUE(makeDirs(dir));
  const std::string path = dir + "record.json";
  constexpr int kWriters = 4;
  constexpr int kRounds = 40;
  std::atomic<int> failed_writes{0};
  std::atomic<int> writers_left{kWriters};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      const std::string text(64 * 1024, static_cast<char>('a' + i));
      for (int r = 0; r < kRounds; ++r) {
        if (!writeFileReplacing(path, text)) ++failed_writes;
      }
      --writers_left;
    });
  }
  // A file the cleaner takes in the instant between its making and its
  // lock is one the writer then gives up for another.
  int cleanings = 0;
  // Cleans without pause, so that many passes fall between the making of a temporary file and its
  // move into place. All 160 writes, 40 from each of four threads, must still succeed.
  while (writers_left.load() > 0 && cleanings < 1000000) {
    removeLeftoverTemporaries(path);
    ++cleanings;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed_writes.load(), 0) << "with " << cleanings << " cleanings";
  EXPECT_EQ(ListFolder(dir), std::vector<std::string>{"record.json"});
}

}  // namespace
