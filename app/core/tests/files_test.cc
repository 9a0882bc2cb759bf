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

namespace {

// A one-pixel PNG, the launcher icon of the sample package.
const unsigned char kIconPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00,
    0x0c, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0xc9,
    0xfe, 0x92, 0xef, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

bool RunTool(const std::vector<std::string>& argv) {
  auto r = win::RunProcess(argv, 60000);
  return r.status == win::ProcessResult::kExited && r.exit_code == 0;
}

// Builds a real APK once with the Android asset tool against the platform's
// framework resources.
class ApkFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = TestHome() + "apk/";
    mkdir(dir_.c_str(), 0755);
    mkdir((dir_ + "res").c_str(), 0755);
    mkdir((dir_ + "res/values").c_str(), 0755);
    mkdir((dir_ + "res/drawable").c_str(), 0755);
    std::ofstream(dir_ + "AndroidManifest.xml")
        << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<manifest xmlns:android=\"http://schemas.android.com/apk/res/android\" "
           "package=\"com.vantorix.sample\" android:versionCode=\"42\" android:versionName=\"4.2.0\">\n"
           "  <application android:label=\"@string/app_name\" android:icon=\"@drawable/icon\"/>\n"
           "</manifest>\n";
    std::ofstream(dir_ + "res/values/strings.xml")
        << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<resources><string name=\"app_name\">测试应用</string></resources>\n";
    std::ofstream(dir_ + "res/drawable/icon.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(kIconPng), sizeof(kIconPng));
    apk_ = dir_ + "my app.apk";
    built_ = RunTool({"/usr/bin/aapt2", "compile", "--no-crunch", "--dir", dir_ + "res", "-o", dir_ + "compiled.zip"}) &&
             RunTool({"/usr/bin/aapt2", "link", "-o", dir_ + "unaligned.apk", "-I",
                  "/usr/share/android-framework-res/framework-res.apk", "--manifest", dir_ + "AndroidManifest.xml",
                  dir_ + "compiled.zip"}) &&
             RunTool({"/usr/bin/zipalign", "-f", "4", dir_ + "unaligned.apk", apk_});
  }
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
  EXPECT_EQ(extractQuotedValue(out, "versionCode="), "42");
  EXPECT_EQ(extractQuotedValue(out, "versionName="), "4.2.0");
  EXPECT_EQ(extractQuotedValue(out, "application-label:"), "测试应用");
  EXPECT_EQ(extractQuotedValue(out, "icon="), "res/drawable/icon.png");
}

TEST_F(ApkFixture, BadgingFailsCleanly) {
  SetDebugLogEcho(false);
  std::string text = dir_ + "not an apk.apk";
  std::ofstream(text) << "just text";
  EXPECT_EQ(runAaptBadging(utf8ToWide(text)), "");
  EXPECT_EQ(runAaptBadging(utf8ToWide(dir_ + "missing.apk")), "");
  EXPECT_EQ(runAaptBadgingWith("/nonexistent/aapt2", utf8ToWide(apk_), 5000), "");
  // A tool that hangs is stopped by the time-out.
  std::string hang = dir_ + "hang.sh";
  std::ofstream(hang) << "#!/bin/sh\nexec sleep 30\n";
  chmod(hang.c_str(), 0700);
  EXPECT_EQ(runAaptBadgingWith(hang, utf8ToWide(apk_), 200), "");
  SetDebugLogEcho(true);
}

TEST_F(ApkFixture, UnzipReadsOneEntryAndReportsAMissingOne) {
  auto stream = std::make_shared<std::stringstream>();
  ASSERT_TRUE(unzipFile(apk_, "res/drawable/icon.png", stream));
  std::string bytes((std::istreambuf_iterator<char>(*stream)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(kIconPng), sizeof(kIconPng)));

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
    ASSERT_GT(bmp.size(), 54u);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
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
  for (int i = 0; i < kWriters; ++i) texts.push_back(std::string(256 * 1024, static_cast<char>('a' + i)));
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

}  // namespace
