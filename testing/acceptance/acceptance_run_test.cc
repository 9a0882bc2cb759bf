// The whole program on loopback, as a user drives it: the real `vantorix`
// on a virtual screen of its own, against the demo account's stand-in cloud
// (every phone's picture shows its number, every phone records what it
// receives), with the mouse and keyboard of xdotool.
//
// One run, step after step, each depending on the last: signing in (the
// automatic sign-in ticked), the card wall's live pictures with the numbers
// of their cards, a phone's window with its picture, a click, a key, typed
// Chinese text and a pasted clipboard text reaching that phone with the
// right fields, the phone turning and the window with it, a setting changed
// and kept over a restart that signs in by itself, and the program killed
// during a settings save finding its settings whole on the next start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sdk/channel_interface/frame.h"
#include "testing/fake_cloud/demo_cloud.h"
#include "testing/program_runner/card_wall.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/sign_in_steps.h"
#include "testing/program_runner/skin_points.h"
#include "testing/streams/streams.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vxtest::DemoCloud;
using vxtest::FakeService;
using vxtest::ProgramRunner;

const std::string kRoot = VX_SOURCE_DIR "/resources/";
// The demo phones' portrait pictures.
constexpr int kPictureWidth = 360;
constexpr int kPictureHeight = 640;
// The phone window: the picture below the 40-pixel title row, above the
// 40-pixel bar, left of the 42-pixel tool strip.
constexpr int kTitleRow = 40;
constexpr int kChrome = 80;
constexpr int kToolStrip = 42;
// The view menu (160 wide, 4 pixels of padding above 32-pixel entries):
// the middle of its first shown entry, the other orientation.
constexpr int kMenuFirstX = 80;
constexpr int kMenuFirstY = 4 + 16;
// Once its reminder is closed, the button that opens it again stays in the
// card area's tool row.
const std::vector<std::string> kReminderShown = {"btn_expire_remind"};
// Generous: the machine may be loaded.
constexpr auto kLong = 60s;

using Region = vxtest::PixelRegion;

// Waits until `ready` holds, polling; false at the deadline.
template <typename F>
bool WaitUntil(F ready, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!ready()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The number the picture in a region of a window shows (-1: none), the
// region showing the whole picture of the given size.
int NumberIn(ProgramRunner& run, unsigned long window, const Region& r, int pictureWidth, int pictureHeight) {
  return streams::ReadPictureNumber(run.Pixels(window, r.left, r.top, r.width, r.height), r.width, r.height,
                                    pictureWidth, pictureHeight);
}

// Waits until the region shows `number`; the last number read goes to
// `seen`.
bool ShowsNumber(ProgramRunner& run, unsigned long window, const std::function<Region()>& region, int number,
                 int pictureWidth, int pictureHeight, int* seen, std::chrono::milliseconds timeout = kLong) {
  return WaitUntil(
      [&] { return (*seen = NumberIn(run, window, region(), pictureWidth, pictureHeight)) == number; }, timeout);
}

// The picture area of a phone window as it is now.
Region WindowPicture(ProgramRunner& run, unsigned long window) {
  int width = 0, height = 0;
  if (!run.Size(window, &width, &height)) return Region{};
  return Region{0, kTitleRow, std::max(0, width - kToolStrip), std::max(0, height - kChrome)};
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value of a key in the settings file's text ("<key>value</key>");
// empty when absent.
std::string SettingIn(const std::string& text, const std::string& key) {
  const std::string open = "<" + key + ">";
  const size_t at = text.find(open);
  if (at == std::string::npos) return "";
  const size_t end = text.find("</" + key + ">", at);
  return end == std::string::npos ? "" : text.substr(at + open.size(), end - at - open.size());
}

// The fields of the touches a node received, as "action x,y".
std::vector<std::string> Touches(vxtest::FakeNode& node) {
  std::vector<std::string> out;
  for (const auto& m : node.Received(channel_interface::kTouchReq)) {
    std::string t = std::to_string(m.I("action"));
    for (const auto& [x, y] : m.points) t += " " + std::to_string(x) + "," + std::to_string(y);
    out.push_back(t);
  }
  return out;
}

std::vector<std::string> Texts(vxtest::FakeNode& node) {
  std::vector<std::string> out;
  for (const auto& m : node.Received(channel_interface::kInputStringReq)) out.push_back(m.S("text"));
  return out;
}

std::vector<std::string> Keys(vxtest::FakeNode& node) {
  std::vector<std::string> out;
  for (const auto& m : node.Received(channel_interface::kKeyboardReq))
    out.push_back(std::to_string(m.I("down")) + ":" + std::to_string(m.I("key")));
  return out;
}

// The expiry reminder at the card area's top right: waited for, then
// closed with its ✕. It keeps inside the area's padding (16 across, 12
// down), 44 below its top, 280 x 150; the ✕ (24 x 24) sits in its own
// padding. False when it did not show or did not close.
bool CloseExpiryReminder(ProgramRunner& run, unsigned long main, const vxtest::SkinRect& cardArea) {
  const int closeX = cardArea.right - 16 - 16 - 12, closeY = cardArea.top + 12 + 44 + 12 + 12;
  // Its white bottom padding, over a card's picture when it is gone.
  const int paperX = closeX - 100, paperY = cardArea.top + 12 + 44 + 150 - 6;
  return WaitUntil([&] { return run.Pixel(main, paperX, paperY) == 0xFFFFFF; }, kLong) &&
         run.Click(main, closeX, closeY) &&
         WaitUntil([&] { return run.Pixel(main, paperX, paperY) != 0xFFFFFF; }, kLong);
}

class Acceptance : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    ASSERT_TRUE(cloud_.Start());
    ASSERT_TRUE(display_.Start(1920, 1080));
    use_ = std::make_unique<vxtest::UseDisplay>(display_.name());
  }

  // A run of the program against the cloud, sharing the first run's folders
  // (the same user starting it again).
  std::unique_ptr<ProgramRunner> NewRun() {
    auto run = std::make_unique<ProgramRunner>(VX_PROGRAM_PATH);
    run->SetEnv("VANTORIX_API_URL", cloud_.service().BaseUrl());
    run->SetEnv("VANTORIX_H5_URL", cloud_.service().BaseUrl());
    run->SetEnv("VANTORIX_CA_FILE", cloud_.platform().ca_file());
    run->SetEnv("VANTORIX_SDK_URL", cloud_.platform().BaseUrl());
    run->SetEnv("VANTORIX_STATS_URL", cloud_.platform().BaseUrl());
    if (first_) run->ShareFoldersWith(*first_);
    // Sound goes to a file instead of a sound card (48 kHz, 2 channels,
    // 16 bits, as the session asks for it), in real time.
    run->SetEnv("SDL_AUDIODRIVER", "disk");
    run->SetEnv("SDL_DISKAUDIOFILE", run->home() + "/played.raw");
    return run;
  }

  DemoCloud cloud_;
  vxtest::OwnDisplay display_;
  std::unique_ptr<vxtest::UseDisplay> use_;
  ProgramRunner* first_ = nullptr;
};

TEST_F(Acceptance, ADemoUserSessionFromSignInToRestart) {
  auto run = NewRun();
  first_ = run.get();
  ASSERT_TRUE(run->Start());
  const std::string settingsPath = run->dataDir() + "UserDefault.xml";

  // ---- sign in with the demo account, automatic sign-in ticked ----
  const unsigned long main =
      vxtest::SignInToMainWindow(*run, kRoot, FakeService::kDemoMobile, FakeService::kDemoPassword, true, kLong);
  ASSERT_NE(main, 0u) << run->Output() << run->ReadLog();

  // ---- the card wall: live pictures showing their cards' numbers ----
  // The default group's phones in name order: 云手机01, 云手机02, ... so the
  // first row's cards are phones 1, 2, 3 ...
  vxtest::SkinRect tiles, cardArea;
  ASSERT_TRUE(vxtest::ControlRect(kRoot, "vexa/main_form.xml", "tabbox_result", &tiles));
  ASSERT_TRUE(vxtest::ControlRect(kRoot, "vexa/main_form.xml", "card_area", &cardArea));
  const std::vector<Region> row = vxtest::CardRowPictures(tiles, 0);
  const std::vector<Region> row2 = vxtest::CardRowPictures(tiles, 1);
  ASSERT_GE(row.size(), 6u);
  auto expectNumber = [&](const Region& r, int number) {
    int seen = -1;
    EXPECT_TRUE(ShowsNumber(*run, main, [&] { return r; }, number, kPictureWidth, kPictureHeight, &seen))
        << "the card of phone " << number << " shows " << seen << "\n"
        << run->ReadLog();
  };
  // The first four cards of the first row, and the whole second row.
  for (size_t column = 0; column < 4; ++column) expectNumber(row[column], static_cast<int>(column) + 1);
  for (size_t column = 0; column < row2.size(); ++column)
    expectNumber(row2[column], static_cast<int>(row.size() + column) + 1);
  // Phone 3 expires within two days: the reminder floats over the first
  // row's last cards; closed with its ✕, those cards show their numbers.
  ASSERT_TRUE(CloseExpiryReminder(*run, main, cardArea)) << "no expiry reminder";
  for (size_t column = 4; column < row.size(); ++column) expectNumber(row[column], static_cast<int>(column) + 1);
  // Live: the first card's picture changes while its number stays.
  {
    const Region r = row[0];
    const std::vector<uint32_t> before = run->Pixels(main, r.left, r.top, r.width, r.height);
    EXPECT_TRUE(WaitUntil([&] { return run->Pixels(main, r.left, r.top, r.width, r.height) != before; }, kLong));
  }

  // ---- open phone 1: its window shows its picture ----
  vxtest::FakeNode& phone1 = *cloud_.node(1);
  ASSERT_TRUE(run->Click(main, row[0].left + row[0].width / 2, row[0].top + row[0].height / 2));
  const unsigned long window = run->WaitForWindow("PadForm", kLong);
  ASSERT_NE(window, 0u) << run->ReadLog();
  {
    int seen = -1;
    EXPECT_TRUE(ShowsNumber(*run, window, [&] { return WindowPicture(*run, window); }, 1, kPictureWidth,
                            kPictureHeight, &seen))
        << "the window shows " << seen;
  }
  // Sound: the window plays phone 1's tone (320 Hz), not phone 2's (340):
  // the share of each in the last second played, over tenths of a second
  // (a gap in the sound breaks a longer measure), the median.
  {
    const std::string played = run->home() + "/played.raw";
    constexpr size_t kSecond = 48000 * 2 * 2;
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(played).size() >= 2 * kSecond; }, kLong))
        << ReadFile(played).size() << " bytes played\n"
        << run->ReadLog();
    const std::string bytes = ReadFile(played);
    if (bytes.size() >= 2 * kSecond) {
      std::vector<int16_t> last(kSecond / 2);
      std::memcpy(last.data(), bytes.data() + (bytes.size() / 4 * 4 - kSecond), kSecond);
      auto medianShare = [&](int hz) {
        std::vector<double> shares;
        for (size_t at = 0; at + 9600 <= last.size(); at += 9600)
          shares.push_back(streams::ToneShare(std::vector<int16_t>(last.begin() + at, last.begin() + at + 9600), 2,
                                              48000, hz));
        std::sort(shares.begin(), shares.end());
        return shares[shares.size() / 2];
      };
      EXPECT_GT(medianShare(DemoCloud::DemoTone(1)), 0.8);
      EXPECT_LT(medianShare(DemoCloud::DemoTone(2)), 0.2);
    }
  }

  // ---- a click on the picture reaches phone 1 where it was made ----
  // The middle of the picture is the middle of the phone's screen in the
  // session's picture size (what the play request asked for and the phone
  // confirmed): a press there, then a lift without a point.
  {
    // The size last asked for: the play request's, or a later level's.
    int64_t playWidth = 0, playHeight = 0;
    for (const auto& m : phone1.Received()) {
      if (m.type != channel_interface::kPlayReq && m.type != channel_interface::kSetVideoParamReq) continue;
      playWidth = m.I("width");
      playHeight = m.I("height");
    }
    ASSERT_GT(playWidth, 0);
    const Region picture = WindowPicture(*run, window);
    ASSERT_GT(picture.width, 0);
    phone1.ClearReceived();
    ASSERT_TRUE(run->Click(window, picture.left + picture.width / 2, picture.top + picture.height / 2));
    ASSERT_TRUE(WaitUntil([&] { return Touches(phone1).size() >= 2; }, kLong)) << run->ReadLog();
    const auto touches = phone1.Received(channel_interface::kTouchReq);
    EXPECT_EQ(touches.front().I("action"), 0);
    ASSERT_EQ(touches.front().points.size(), 1u);
    const auto [x, y] = touches.front().points.front();
    // Within a few pixels of rounding (the click lands on a whole pixel of
    // a picture a third the phone's size or so).
    EXPECT_NEAR(x, playWidth / 2, 4) << playWidth << "x" << playHeight;
    EXPECT_NEAR(y, playHeight / 2, 4) << playWidth << "x" << playHeight;
    EXPECT_EQ(Touches(phone1).back(), "1 -1,-1");
  }

  // ---- a key, typed Chinese text and a pasted clipboard text ----
  ASSERT_TRUE(run->Focus(window));
  phone1.ClearReceived();
  // "v" is a key event (Android's V, 47) pressed and released.
  ASSERT_TRUE(run->Key("v"));
  EXPECT_TRUE(WaitUntil([&] { return Keys(phone1).size() >= 2; }, kLong)) << run->ReadLog();
  EXPECT_EQ(Keys(phone1), (std::vector<std::string>{"1:47", "0:47"}));
  // Chinese characters typed arrive as text, each as it is typed.
  phone1.ClearReceived();
  ASSERT_TRUE(run->MapKeysFor("云手机"));
  ASSERT_TRUE(run->Focus(window));
  ASSERT_TRUE(run->Type("云手机"));
  EXPECT_TRUE(WaitUntil([&] { return Texts(phone1).size() >= 3; }, kLong)) << run->ReadLog();
  {
    std::string joined;
    for (const std::string& t : Texts(phone1)) joined += t;
    EXPECT_EQ(joined, "云手机");
  }
  // The desktop clipboard's text, put there by another program, pasted
  // with Ctrl+V: one text, whole.
  phone1.ClearReceived();
  ASSERT_TRUE(run->CopyWithXclip("剪贴板 text 1"));
  ASSERT_TRUE(run->Focus(window));
  ASSERT_TRUE(run->Key("ctrl+v"));
  EXPECT_TRUE(WaitUntil([&] { return !Texts(phone1).empty(); }, kLong)) << run->ReadLog();
  EXPECT_EQ(Texts(phone1), (std::vector<std::string>{"剪贴板 text 1"}));

  // ---- the phone turns to landscape: the window turns with it ----
  {
    int width = 0, height = 0;
    ASSERT_TRUE(run->Size(window, &width, &height));
    ASSERT_LT(width, height);
    ASSERT_TRUE(phone1.SendOutScreen(1, 30, 2097152, 1280, 720));
    EXPECT_TRUE(WaitUntil([&] { return run->Size(window, &width, &height) && width > height; }, kLong))
        << width << "x" << height << "\n"
        << run->ReadLog();
    ASSERT_TRUE(phone1.SendOutScreen(0, 30, 2097152, 720, 1280));
    EXPECT_TRUE(WaitUntil([&] { return run->Size(window, &width, &height) && width < height; }, kLong));
  }
  run->CloseWindow(window);
  ASSERT_TRUE(run->WaitForWindowGone("PadForm", kLong));

  // ---- a setting changed: the cards turn to landscape ----
  // The view menu's first entry is the other orientation.
  {
    int viewX = 0, viewY = 0;
    ASSERT_TRUE(vxtest::ControlCentre(kRoot, "vexa/main_form.xml", "btn_view", &viewX, &viewY, kReminderShown));
    ASSERT_TRUE(run->Click(main, viewX, viewY));
    const unsigned long menu = run->WaitForWindow("MenuWnd", kLong);
    ASSERT_NE(menu, 0u) << viewX << "," << viewY << "\n" << run->ReadLog();
    ASSERT_TRUE(run->Click(menu, kMenuFirstX, kMenuFirstY));
    EXPECT_TRUE(WaitUntil([&] { return SettingIn(ReadFile(settingsPath), "card_dirction") == "1"; }, kLong));
  }
  ASSERT_TRUE(vxtest::ExitThroughCloseBox(*run, main, kRoot));
  ASSERT_TRUE(run->WaitForExit(kLong)) << run->ReadLog();
  EXPECT_EQ(run->ExitCode(), 0) << "signal " << run->TermSignal() << "\n" << run->Output();

  // ---- started again: signed in by itself, the setting kept ----
  auto second = NewRun();
  ASSERT_TRUE(second->Start());
  const unsigned long main2 = second->WaitForWindow("MainForm", kLong);
  ASSERT_NE(main2, 0u) << second->ReadLog();
  // No sign-in window stays (the start may map it for a moment).
  EXPECT_TRUE(second->WaitForWindowGone("LoginForm", kLong));
  EXPECT_EQ(SettingIn(ReadFile(settingsPath), "card_dirction"), "1");
  EXPECT_EQ(SettingIn(ReadFile(settingsPath), "autoLogin"), "1");
  ASSERT_TRUE(CloseExpiryReminder(*second, main2, cardArea)) << second->ReadLog();

  // ---- killed during a settings save: the file is whole next time ----
  // The orientation back to portrait, and SIGKILL as soon as the click is
  // in: the save is under way or just done, never half written.
  {
    int viewX = 0, viewY = 0;
    ASSERT_TRUE(vxtest::ControlCentre(kRoot, "vexa/main_form.xml", "btn_view", &viewX, &viewY, kReminderShown));
    ASSERT_TRUE(second->Click(main2, viewX, viewY));
    const unsigned long menu = second->WaitForWindow("MenuWnd", kLong);
    ASSERT_NE(menu, 0u);
    ASSERT_TRUE(second->Click(menu, kMenuFirstX, kMenuFirstY));
    ASSERT_TRUE(second->Signal(SIGKILL));
    ASSERT_TRUE(second->WaitForExit(kLong));
    EXPECT_EQ(second->TermSignal(), SIGKILL);
  }
  const std::string text = ReadFile(settingsPath);
  EXPECT_NE(text.find("<userDefaultRoot>"), std::string::npos) << text;
  EXPECT_NE(text.find("</userDefaultRoot>"), std::string::npos) << text;
  const std::string direction = SettingIn(text, "card_dirction");
  EXPECT_TRUE(direction == "0" || direction == "1") << text;
  {
    struct stat st {};
    ASSERT_EQ(stat(settingsPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds the sign-in token
  }
  std::vector<size_t> connectionsBefore;
  for (int n = 1; n <= 6; ++n) connectionsBefore.push_back(cloud_.node(n)->ConnectionCount());
  auto third = NewRun();
  ASSERT_TRUE(third->Start());
  const unsigned long main3 = third->WaitForWindow("MainForm", kLong);
  ASSERT_NE(main3, 0u) << third->ReadLog();
  // Nothing was moved aside as damaged.
  for (const std::string& name : third->Files(""))
    EXPECT_EQ(name.find("UserDefault.xml.bad"), std::string::npos) << name;
  EXPECT_EQ(SettingIn(ReadFile(settingsPath), "card_dirction"), direction);
  // The first row's phones connected again before the user quits.
  for (int n = 1; n <= 6; ++n)
    EXPECT_TRUE(WaitUntil([&] { return cloud_.node(n)->ConnectionCount() > connectionsBefore[n - 1]; }, kLong)) << n;
  ASSERT_TRUE(vxtest::ExitThroughCloseBox(*third, main3, kRoot));
  ASSERT_TRUE(third->WaitForExit(kLong)) << third->ReadLog();
  EXPECT_EQ(third->ExitCode(), 0) << "signal " << third->TermSignal() << "\n" << third->Output();
}

}  // namespace
