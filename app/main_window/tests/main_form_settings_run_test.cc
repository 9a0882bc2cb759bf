// The settings page in the real program on a virtual screen of its own:
// the avatar leads to it, the phone app's download link shows as a QR code
// that a reader decodes from the screen, and a preview of the side-bar row
// dragged with the real mouse moves and is saved in the program's
// "app_pos.ini".
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/win/ini.h"
#include "platform/win/process.h"
#include "testing/fake_service/fake_service.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/sign_in_steps.h"
#include "testing/program_runner/skin_points.h"

namespace {

using namespace std::chrono_literals;
using vxtest::FakeService;
using vxtest::ProgramRunner;

const std::string kRoot = VX_SOURCE_DIR "/resources/";
constexpr char kSkin[] = "vexa/main_form.xml";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The program's own side-bar file (beside it), put back as it was.
class KeptFile {
 public:
  explicit KeptFile(std::string path) : path_(std::move(path)), existed_(std::filesystem::exists(path_)) {
    if (existed_) bytes_ = ReadFile(path_);
  }
  ~KeptFile() {
    if (!existed_) {
      std::filesystem::remove(path_);
      return;
    }
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes_;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool existed_;
  std::string bytes_;
};

std::string StoredOrder(const std::string& path) {
  win::IniFile ini;
  if (!ini.Load(path)) return "";
  std::string out;
  for (int id = 1; id <= 10; ++id)
    out += (out.empty() ? "" : " ") + std::to_string(id) + ":" + ini.Get(std::to_string(id), "col").value_or("?");
  return out;
}

bool Xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/xdotool");
  const win::ProcessResult result = win::RunProcess(args, 10000);
  return result.status == win::ProcessResult::kExited && result.exit_code == 0;
}

TEST(SettingsPageRun, TheQrCodeShowsAndADraggedPreviewMovesAndIsSaved) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  vxtest::SkinRect avatar, row, qr;
  ASSERT_TRUE(vxtest::ControlRect(kRoot, kSkin, "btnbox_avatar", &avatar));
  const std::vector<std::string> settingsPage = {"page_settings"};
  ASSERT_TRUE(vxtest::ControlRect(kRoot, kSkin, "frequent_app", &row, settingsPage));
  ASSERT_TRUE(vxtest::ControlRect(kRoot, kSkin, "ctrl_download_qr", &qr, settingsPage));
  ASSERT_GT(row.bottom, row.top) << "the settings page is not laid out";
  ASSERT_LT(qr.bottom, 900) << "the QR code is below the window's bottom";

  FakeService service;
  ASSERT_TRUE(service.Start());
  KeptFile sideBar(std::filesystem::path(VX_PROGRAM_PATH).parent_path().string() +
                   "/resources/themes/default/app_pos.ini");
  std::filesystem::copy_file(kRoot + "themes/default/app_pos.ini", sideBar.path(),
                             std::filesystem::copy_options::overwrite_existing);
  vxtest::OwnDisplay screen;
  ASSERT_TRUE(screen.Start(1920, 1080));
  vxtest::UseDisplay use(screen.name());
  ProgramRunner run(VX_PROGRAM_PATH);
  run.SetEnv("VANTORIX_API_URL", service.BaseUrl());
  run.SetEnv("VANTORIX_CA_FILE", service.ca_file());
  ASSERT_TRUE(run.Start());
  const unsigned long main =
      vxtest::SignInToMainWindow(run, kRoot, FakeService::kDemoMobile, FakeService::kDemoPassword, false);
  ASSERT_NE(main, 0u) << run.Output();

  // The avatar opens the page, which asks for the link (the start-up's busy
  // cover may take the first clicks).
  const std::string picture = run.dataDir() + "cache/" + FakeService::kDemoAppMd5;
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (!std::filesystem::exists(picture) && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(run.Click(main, (avatar.left + avatar.right) / 2, (avatar.top + avatar.bottom) / 2));
    service.WaitForRequests(service.RequestCount("/vantorix/api/appVersion/checkUpdateInfo") + 1, 3s,
                            "/vantorix/api/appVersion/checkUpdateInfo");
    for (int i = 0; i < 100 && !std::filesystem::exists(picture); ++i) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(std::filesystem::exists(picture)) << run.ReadLog();

  // What the screen shows in the QR control decodes to the link.
  const std::string link = service.Url(FakeService::kAppDownloadPath);
  const int width = qr.right - qr.left, height = qr.bottom - qr.top;
  std::string decoded;
  std::vector<uint32_t> pixels;
  char shot[] = "/tmp/vx_qr_shot_XXXXXX";
  const int fd = mkstemp(shot);
  ASSERT_GE(fd, 0);
  close(fd);
  for (int attempt = 0; attempt < 50 && decoded != link + "\n"; ++attempt) {
    std::this_thread::sleep_for(100ms);
    pixels = run.Pixels(main, qr.left, qr.top, width, height);
    if (static_cast<int>(pixels.size()) != width * height) continue;
    std::ofstream out(shot, std::ios::binary | std::ios::trunc);
    out << "P5\n" << width << " " << height << "\n255\n";
    for (uint32_t p : pixels) out.put(static_cast<char>(((p >> 16 & 255) + (p >> 8 & 255) + (p & 255)) / 3));
    out.close();
    decoded = win::RunProcess({"/usr/bin/zbarimg", "--raw", "-q", shot}, 30000).output;
  }
  std::filesystem::remove(shot);
  EXPECT_EQ(decoded, link + "\n");
  int dark = 0;
  for (uint32_t p : pixels) dark += (p & 255) < 128;
  EXPECT_GT(dark, static_cast<int>(pixels.size()) / 10);
  EXPECT_LT(dark, static_cast<int>(pixels.size()) * 9 / 10);

  // The first preview, pressed and moved along the row with the real mouse,
  // dropped right of the last one: it goes last.
  ASSERT_EQ(StoredOrder(sideBar.path()), "1:1 2:2 3:3 4:4 5:5 6:6 7:7 8:8 9:9 10:10");
  const int y = row.top + 40;
  const std::string id = std::to_string(main);
  ASSERT_TRUE(Xdotool({"mousemove", "--sync", "--window", id, std::to_string(row.left + 40), std::to_string(y)}));
  ASSERT_TRUE(Xdotool({"mousedown", "1"}));
  for (int x = row.left + 44; x <= row.left + 9 * 90 + 40; x += 60)
    ASSERT_TRUE(Xdotool({"mousemove", "--sync", "--window", id, std::to_string(x), std::to_string(y)}));
  ASSERT_TRUE(
      Xdotool({"mousemove", "--sync", "--window", id, std::to_string(row.left + 9 * 90 + 40), std::to_string(y)}));
  ASSERT_TRUE(Xdotool({"mouseup", "1"}));
  const std::string moved = "1:10 2:1 3:2 4:3 5:4 6:5 7:6 8:7 9:8 10:9";
  for (int i = 0; i < 250 && StoredOrder(sideBar.path()) != moved; ++i) std::this_thread::sleep_for(40ms);
  EXPECT_EQ(StoredOrder(sideBar.path()), moved) << run.ReadLog();

  ASSERT_TRUE(vxtest::ExitThroughCloseBox(run, main, kRoot)) << run.ReadLog();
  ASSERT_TRUE(run.WaitForExit(20s)) << run.ReadLog();
  EXPECT_EQ(run.ExitCode(), 0);
}

}  // namespace
