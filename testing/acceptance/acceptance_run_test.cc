// The whole program on loopback, as a user drives it: the real `vantorix`
// on a virtual screen of its own, against the demo account's stand-in cloud
// (every phone's picture shows its number, every phone records what it
// receives), with the mouse and keyboard of xdotool.
//
// One run, step after step, each depending on the last: signing in (the
// automatic sign-in ticked), the card wall's live pictures with the numbers
// of their cards, a phone's window with its picture, a click, a key, typed
// Chinese text and a pasted clipboard text reaching that phone with the
// right fields, the phone turning and the window with it, the window's
// rotation tool, an APK built here uploaded through the window's file
// dialog and sent to the phone to install, the window handing over to the
// next phone, synchronised operation over three phones, a supplier-1
// phone's window found through the search, a setting changed and kept over
// a restart that signs in by itself, and the program killed during a
// settings save finding its settings whole on the next start.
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

#include <json/json.h>

#include "sdk/channel_interface/frame.h"
#include "testing/apk_builder/apk_builder.h"
#include "testing/fake_cloud/demo_cloud.h"
#include "testing/fake_cloud/demo_cloud_run.h"
#include "testing/program_runner/card_wall.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/sign_in_steps.h"
#include "testing/program_runner/signed_in_run.h"
#include "testing/program_runner/skin_points.h"
#include "testing/streams/streams.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vxtest::DemoCloud;
using vxtest::FakeService;
using vxtest::ProgramRunner;
using vxtest::WaitUntil;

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

// Waits until a phone window's picture shows `number`; the last number
// read goes to `seen`.
bool WindowShows(ProgramRunner& run, unsigned long window, int number, int* seen) {
  return ShowsNumber(run, window, [&] { return WindowPicture(run, window); }, number, kPictureWidth, kPictureHeight,
                     seen);
}

// Opens the window of the phone whose card's picture is `card` with a
// click on it; the window of that role (waited for), 0 when none came.
unsigned long OpenFromCard(ProgramRunner& run, unsigned long main, const vxtest::PixelRegion& card,
                           const std::string& role) {
  if (!run.Click(main, card.left + card.width / 2, card.top + card.height / 2)) return 0;
  return run.WaitForWindow(role, kLong);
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

// The phone window's side bar: its tools in the layout file's order, each
// 50 high below the 22-pixel hide button (the title row above), in the
// 42-pixel strip on the right. A window holds (height - 80) / 58 - 1 of
// them; when all do not fit, the last place is "more", whose pop-up beside
// the window (40 wide) lists the rest, 50 each.
const std::vector<std::string> kTools = {"volume_up", "volume_down", "rotation", "upper",  "below",
                                         "screenshot", "keyboard",   "clipboard", "upload", "shake"};
constexpr int kToolTop = kTitleRow + 22;
constexpr int kToolHeight = 50;

// How many times the program's log says a phone window acted on a tool.
size_t ToolClicks(ProgramRunner& run, const std::string& mark) {
  const std::string log = run.ReadLog(), line = "PadForm::OnClick " + mark + "\n";
  size_t count = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  return count;
}

// Clicks a side-bar tool of a phone window, through the pop-up when it
// does not fit. The bar is built again whenever the window changes size,
// so a click while it is rebuilt (the window just turned) may find no
// button: as a person would, it clicks again when the window did not act
// (a few times, each with a deadline).
bool ClickTool(ProgramRunner& run, unsigned long window, const std::string& mark) {
  const int tools = static_cast<int>(kTools.size());
  const int index = static_cast<int>(std::find(kTools.begin(), kTools.end(), mark) - kTools.begin());
  if (index >= tools) return false;
  auto place = [&](int i) { return kToolTop + kToolHeight * i + kToolHeight / 2; };
  const size_t before = ToolClicks(run, mark);
  for (int attempt = 0; attempt < 5; ++attempt) {
    int width = 0, height = 0;
    if (!run.Size(window, &width, &height)) return false;
    const int slots = std::max(0, (height - kChrome) / 58 - 1);
    const int shown = tools <= slots ? tools : std::max(0, slots - 1);
    if (index < shown) {
      if (!run.Click(window, width - kToolStrip / 2, place(index))) return false;
    } else {
      // "more" opens the pop-up, or closes it when it is open.
      unsigned long popup = run.WaitForWindow("ToolbarForm", std::chrono::milliseconds(0));
      if (popup == 0) {
        if (!run.Click(window, width - kToolStrip / 2, place(shown))) return false;
        popup = run.WaitForWindow("ToolbarForm", std::chrono::seconds(5));
      }
      if (popup != 0 && !run.Click(popup, 20, kToolHeight * (index - shown) + kToolHeight / 2)) return false;
    }
    if (WaitUntil([&] { return ToolClicks(run, mark) > before; }, std::chrono::seconds(5))) return true;
  }
  return false;
}

// Picks a file in the desktop's open-file dialog as a person does: the
// location field (Ctrl+L), the path typed over what it holds, Enter for
// "Open". Keys typed while the dialog is still setting itself up go
// nowhere, so the steps are repeated until it closes (a few times, each
// with a deadline).
bool PickFile(ProgramRunner& run, unsigned long chooser, const std::string& path) {
  const std::string role = "GtkFileChooserDialog";
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (run.WaitForWindowGone(role, std::chrono::milliseconds(0))) return true;
    // Keys may fail only because the dialog closed meanwhile.
    if (run.Focus(chooser)) {
      run.Key("ctrl+l");
      run.Key("ctrl+a");
      run.Type(path);
      run.Key("Return");
    }
    if (run.WaitForWindowGone(role, std::chrono::seconds(5))) return true;
  }
  return run.WaitForWindowGone(role, kLong);
}

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &value, &errors)) return Json::Value();
  return value;
}

class Acceptance : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    ASSERT_TRUE(cloud_.Start());
    ASSERT_TRUE(screen_.Start());
  }

  // A run of the program against the cloud, sharing the first run's folders
  // (the same user starting it again).
  std::unique_ptr<ProgramRunner> NewRun() {
    auto run = std::make_unique<ProgramRunner>(VX_PROGRAM_PATH);
    vxtest::PointAtDemoCloud(*run, cloud_);
    if (first_) run->ShareFoldersWith(*first_);
    // Sound goes to a file instead of a sound card (48 kHz, 2 channels,
    // 16 bits, as the session asks for it), in real time.
    run->SetEnv("SDL_AUDIODRIVER", "disk");
    run->SetEnv("SDL_DISKAUDIOFILE", run->home() + "/played.raw");
    return run;
  }

  DemoCloud cloud_;
  vxtest::OwnScreen screen_;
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
  const unsigned long window = OpenFromCard(*run, main, row[0], "PadForm");
  ASSERT_NE(window, 0u) << run->ReadLog();
  {
    int seen = -1;
    EXPECT_TRUE(WindowShows(*run, window, 1, &seen))
        << "the window shows " << seen;
  }
  // Sound: the window plays phone 1's tone (320 Hz), not phone 2's (340):
  // the share of each over tenths of a second of the last two seconds
  // played (a gap in the sound, which a loaded machine makes, breaks a
  // longer measure). The cleanest tenth is phone 1's tone, and phone 2's
  // tone is missing from it and from most others.
  {
    const std::string played = run->home() + "/played.raw";
    constexpr size_t kSecond = 48000 * 2 * 2;
    constexpr size_t kTenth = 4800 * 2;  // samples of both channels
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(played).size() >= 3 * kSecond; }, kLong))
        << ReadFile(played).size() << " bytes played\n"
        << run->ReadLog();
    const std::string bytes = ReadFile(played);
    if (bytes.size() >= 3 * kSecond) {
      std::vector<int16_t> last(kSecond);
      std::memcpy(last.data(), bytes.data() + (bytes.size() / 4 * 4 - 2 * kSecond), 2 * kSecond);
      double bestOwn = 0, otherInBest = 1;
      std::vector<double> others;
      for (size_t at = 0; at + kTenth <= last.size(); at += kTenth) {
        const std::vector<int16_t> tenth(last.begin() + at, last.begin() + at + kTenth);
        const double own = streams::ToneShare(tenth, 2, 48000, DemoCloud::DemoTone(1));
        others.push_back(streams::ToneShare(tenth, 2, 48000, DemoCloud::DemoTone(2)));
        if (own > bestOwn) {
          bestOwn = own;
          otherInBest = others.back();
        }
      }
      EXPECT_GT(bestOwn, 0.8);
      EXPECT_LT(otherInBest, 0.2);
      std::sort(others.begin(), others.end());
      EXPECT_LT(others[others.size() / 2], 0.2);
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
    EXPECT_TRUE(WaitUntil([&] { return run->Size(window, &width, &height) && width < height; }, kLong))
        << width << "x" << height << "\n"
        << run->ReadLog();
  }

  // ---- the rotation tool turns the window, and back again ----
  {
    int width = 0, height = 0;
    ASSERT_TRUE(ClickTool(*run, window, "rotation")) << run->ReadLog();
    EXPECT_TRUE(WaitUntil([&] { return run->Size(window, &width, &height) && width > height; }, kLong))
        << width << "x" << height << "\n"
        << run->ReadLog();
    ASSERT_TRUE(ClickTool(*run, window, "rotation")) << run->ReadLog();
    EXPECT_TRUE(WaitUntil([&] { return run->Size(window, &width, &height) && width < height; }, kLong));
    // Upright again: the number reads.
    int seen = -1;
    EXPECT_TRUE(WindowShows(*run, window, 1, &seen))
        << "the window shows " << seen;
  }

  // ---- an APK built here, picked with the upload tool's file dialog ----
  // It lands in the cloud space whole, and phone 1 gets the task to
  // install it.
  {
    const std::string apk = run->home() + "/probe-upload.apk";
    vxtest::ApkSpec spec;
    spec.package = "com.vantorix.acceptance";
    spec.label = "Acceptance";
    ASSERT_TRUE(vxtest::BuildTestApk(run->home() + "/apk-sources", apk, spec));
    const std::string bytes = ReadFile(apk);
    ASSERT_FALSE(bytes.empty());
    cloud_.object_store().KeepBytes(true);
    const std::string installPath = "/vantorix/api/padTask/addPadTaskByJiGuang";
    ASSERT_TRUE(ClickTool(*run, window, "upload")) << run->ReadLog();
    const unsigned long chooser = run->WaitForWindow("GtkFileChooserDialog", kLong);
    ASSERT_NE(chooser, 0u) << run->ReadLog();
    ASSERT_TRUE(PickFile(*run, chooser, apk)) << run->ReadLog();
    ASSERT_TRUE(cloud_.service().WaitForRequests(1, kLong, installPath)) << run->ReadLog();
    Json::Value task;
    for (const auto& r : cloud_.service().Requests())
      if (r.path == installPath) task = ParseJson(r.body)["taskList"][0];
    const DemoCloud::Phone one = DemoCloud::PhoneByNumber(1);
    EXPECT_EQ(task["equipmentId"].asString(), std::to_string(one.equipmentId)) << task;
    EXPECT_EQ(task["padCode"].asString(), one.padCode);
    EXPECT_EQ(task["taskType"].asInt(), 10000);
    const Json::Value content = ParseJson(task["taskContent"].asString());
    EXPECT_EQ(content["fileName"].asString(), "probe-upload.apk") << task;
    EXPECT_EQ(content["fileType"].asInt(), 2);
    // What the phone is told to fetch is the file picked, byte for byte.
    const std::string url = content["downloadUrl"].asString();
    bool stored = false;
    for (const auto& o : cloud_.object_store().Objects()) {
      if (o.key.empty() || url.size() < o.key.size() || url.compare(url.size() - o.key.size(), o.key.size(), o.key))
        continue;
      stored = true;
      EXPECT_EQ(o.size, static_cast<int64_t>(bytes.size())) << o.key;
      EXPECT_TRUE(o.bytes == bytes) << o.key;
    }
    EXPECT_TRUE(stored) << url;
    // The cloud space lists it, finished, with its package.
    bool listed = false;
    for (const auto& f : cloud_.service().CloudFiles()) {
      if (f.fileName != "probe-upload.apk") continue;
      listed = true;
      EXPECT_TRUE(f.finished);
      EXPECT_EQ(f.fileType, 2);
      EXPECT_NE(f.apkInfo.find(spec.package), std::string::npos) << f.apkInfo;
    }
    EXPECT_TRUE(listed);
  }

  // ---- the next phone: phone 1's window hands over to phone 2's ----
  ASSERT_TRUE(ClickTool(*run, window, "below")) << run->ReadLog();
  const unsigned long window2 = run->WaitForWindowExcept("PadForm", {window}, kLong);
  ASSERT_NE(window2, 0u) << run->ReadLog();
  {
    int seen = -1;
    EXPECT_TRUE(WindowShows(*run, window2, 2, &seen))
        << "the next phone's window shows " << seen;
    int width = 0, height = 0;
    EXPECT_TRUE(WaitUntil([&] { return !run->Size(window, &width, &height); }, kLong)) << "phone 1's window stays";
  }
  run->CloseWindow(window2);
  ASSERT_TRUE(run->WaitForWindowGone("PadForm", kLong));

  // ---- synchronised operation over phones 1, 2 and 3 ----
  // Their cards ticked, "同步操作" and "确定"; phone 1's window leads, and a
  // click in it reaches all three phones. Switched off, the window closes.
  {
    for (size_t column = 0; column < 3; ++column) ASSERT_TRUE(vxtest::TickCard(*run, main, row[column]));
    // A tick opens no window (the question below needs none open).
    ASSERT_TRUE(run->WaitForWindowGone("PadForm", std::chrono::milliseconds(0)));
    int syncX = 0, syncY = 0;
    ASSERT_TRUE(vxtest::ControlCentre(kRoot, "vexa/main_form.xml", "chk_sync", &syncX, &syncY, kReminderShown));
    ASSERT_TRUE(run->Click(main, syncX, syncY));
    ASSERT_TRUE(vxtest::AnswerMsgBox(*run, kRoot, "btn_yes", kLong)) << run->ReadLog();
    const unsigned long leader = OpenFromCard(*run, main, row[0], "PadForm");
    ASSERT_NE(leader, 0u) << run->ReadLog();
    // The window settled: its picture shows phone 1.
    int seen = -1;
    EXPECT_TRUE(WindowShows(*run, leader, 1, &seen))
        << "the leading window shows " << seen;
    std::vector<vxtest::FakeNode*> three = {cloud_.node(1), cloud_.node(2), cloud_.node(3)};
    for (vxtest::FakeNode* node : three) node->ClearReceived();
    const Region picture = WindowPicture(*run, leader);
    ASSERT_TRUE(run->Click(leader, picture.left + picture.width / 2, picture.top + picture.height / 2));
    for (size_t n = 0; n < three.size(); ++n) {
      EXPECT_TRUE(WaitUntil([&] { return Touches(*three[n]).size() >= 2; }, kLong))
          << "phone " << n + 1 << "\n"
          << run->ReadLog();
      const std::vector<std::string> touches = Touches(*three[n]);
      ASSERT_EQ(touches.size(), 2u) << "phone " << n + 1;
      EXPECT_EQ(touches[0].substr(0, 2), "0 ") << touches[0];
      EXPECT_EQ(touches[1], "1 -1,-1");
    }
    ASSERT_TRUE(run->Click(main, syncX, syncY));
    ASSERT_TRUE(vxtest::AnswerMsgBox(*run, kRoot, "btn_yes", kLong)) << run->ReadLog();
    EXPECT_TRUE(run->WaitForWindowGone("PadForm", kLong)) << run->ReadLog();
    // "取消选择" unticks the cards.
    int cancelX = 0, cancelY = 0;
    ASSERT_TRUE(vxtest::ControlCentre(kRoot, "vexa/main_form.xml", "btn_cancel", &cancelX, &cancelY, kReminderShown));
    ASSERT_TRUE(run->Click(main, cancelX, cancelY));
    for (size_t column = 0; column < 3; ++column)
      EXPECT_TRUE(WaitUntil([&] { return !vxtest::CardTicked(*run, main, row[column]); }, kLong))
          << "card " << column + 1;
  }

  // ---- a supplier-1 phone, found by its code: its window shows it ----
  {
    vxtest::SkinRect search;
    ASSERT_TRUE(vxtest::ControlRect(kRoot, "vexa/main_form.xml", "box_search", &search));
    ASSERT_TRUE(run->Focus(main));
    ASSERT_TRUE(run->Click(main, search.left + 40, (search.top + search.bottom) / 2));
    const DemoCloud::Phone phone23 = DemoCloud::PhoneByNumber(23);
    ASSERT_EQ(phone23.supplierType, "1");
    ASSERT_TRUE(run->Type(phone23.padCode));
    // The only card left is phone 23's, live.
    expectNumber(row[0], 23);
    const unsigned long bd = OpenFromCard(*run, main, row[0], "PadFormBD");
    ASSERT_NE(bd, 0u) << run->ReadLog();
    int seen = -1;
    EXPECT_TRUE(
        WindowShows(*run, bd, 23, &seen))
        << "the supplier-1 window shows " << seen << "\n"
        << run->ReadLog();
    run->CloseWindow(bd);
    ASSERT_TRUE(run->WaitForWindowGone("PadFormBD", kLong));
    // The search's ✕ (28 wide, at the box's right while it holds text)
    // brings every card back.
    ASSERT_TRUE(run->Click(main, search.right - 14, (search.top + search.bottom) / 2));
    expectNumber(row[0], 1);
  }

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
