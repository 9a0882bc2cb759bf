// Synchronised operation in the real program on a virtual screen of its
// own, against the loopback service and one supplier-"1" phone node: three
// phones ticked and synchronised from the main window move to their large
// streams; the first phone's window leads, so what is typed, pressed and
// pasted there reaches all three phones once, and with its pause box
// ticked only its own phone; switching off closes the window and returns the
// phones to their previews.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/fake_service/fake_service.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/sign_in_steps.h"
#include "testing/program_runner/skin_points.h"
#include "testing/sw_node/sw_node.h"

namespace {

using namespace std::chrono_literals;
using vxtest::FakeService;
using vxtest::ProgramRunner;
using vxtest::SwNode;

const std::string kRoot = VX_SOURCE_DIR "/resources/";
const std::vector<std::string> kCodes = {"BD20031", "BD20032", "BD20033"};
// Big portrait cards on a 1920-pixel screen, and the room between them.
constexpr int kCardWidth = 180;
constexpr int kCardHeight = 368;
constexpr int kCardMargin = 10;
// The width the preview's login asks for.
constexpr int kPreviewWidth = 288;
// The leading window's pause box, ticked: its sign's colour.
constexpr uint32_t kPausedColour = 0xFFB020;

// Three running supplier-"1" phones in one group, in name order.
Json::Value ThreePhones() {
  Json::Value demo = FakeService::DemoPadList(FakeService::kDemoUserId);
  Json::Value model;
  for (const Json::Value& group : demo)
    for (const Json::Value& pad : group["userPads"])
      if (pad["equipmentId"].asInt() == 2101) model = pad;
  Json::Value pads(Json::arrayValue);
  for (int i = 0; i < 3; ++i) {
    Json::Value pad = model;
    pad["equipmentId"] = 2201 + i;
    pad["padCode"] = kCodes[i];
    pad["padName"] = "同步云机-" + std::to_string(i + 1);
    pads.append(pad);
  }
  Json::Value group(Json::objectValue);
  group["groupId"] = 1;
  group["groupName"] = "默认分组";
  group["defaultFlag"] = true;
  group["notEnoughFlag"] = false;
  group["groupPadCount"] = 3;
  group["userPads"] = pads;
  Json::Value list(Json::arrayValue);
  list.append(group);
  return list;
}

// The node's view of the phones: which connection plays which phone, and
// which stream (the preview's login asks for its small size, a large
// stream's for none).
struct Phones {
  SwNode& node;
  std::string code(int connection) const { return node.Stream(connection).pad_code; }
  std::map<int, bool> largeLogins() const {
    std::map<int, bool> large;
    for (const SwNode::Record& r : node.Received("login")) {
      const std::vector<int> play = r.message.A("play");
      large[r.connection] = play.size() > 1 && play[1] != kPreviewWidth;
    }
    return large;
  }
  // The phones with a logged-in connection that is not among `old` and
  // plays the large stream (wantLarge) or the preview.
  std::set<std::string> playing(const std::set<int>& old, bool wantLarge) const {
    std::set<std::string> codes;
    const std::map<int, bool> large = largeLogins();
    for (int c : node.LoggedIn()) {
      auto it = large.find(c);
      if (old.count(c) || it == large.end() || it->second != wantLarge) continue;
      codes.insert(code(c));
    }
    return codes;
  }
  std::set<int> connections() const {
    const std::vector<int> all = node.LoggedIn();
    return std::set<int>(all.begin(), all.end());
  }
  // The texts of one type each phone received after record index `from`.
  std::map<std::string, std::vector<std::string>> received(const std::string& type, size_t from) const {
    std::map<std::string, std::vector<std::string>> out;
    const auto all = node.Received();
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].message.type == type) out[code(all[i].connection)].push_back(all[i].text);
    return out;
  }
};

bool Xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/xdotool");
  return ProgramRunner::RunTool(std::move(args));
}

// The centre of the leading window's pause box. The names left of it and
// the quality text right of it are measured by the screen's fonts, so the
// box is placed from the delay dot found on the screen (a run of the dot's
// colour, green, yellow or red by the delay, across its middle row) and the
// skin's distance between the two.
bool PauseBoxCentre(ProgramRunner& run, unsigned long window, int* x, int* y) {
  vxtest::SkinRect pause, dot;
  if (!vxtest::ControlRect(kRoot, "vexa/control_form.xml", "chk_sync", &pause, {"chk_sync"}) ||
      !vxtest::ControlRect(kRoot, "vexa/control_form.xml", "image_pad_delay", &dot, {"chk_sync"}))
    return false;
  int w = 0, h = 0;
  if (!run.Size(window, &w, &h)) return false;
  const std::vector<uint32_t> row = run.Pixels(window, 0, (dot.top + dot.bottom) / 2, w, 1);
  const int dotWidth = dot.right - dot.left;
  int length = 0;
  for (int i = 0; i < static_cast<int>(row.size()); ++i) {
    const bool dotColour = row[i] == 0x3CC36B || row[i] == 0xF5B020 || row[i] == 0xF04A4A;
    length = dotColour ? length + 1 : 0;
    // Its edges may be blended with the bar: a pixel off at most.
    if (length == dotWidth - 2) {
      const int left = i - length + 1;
      *x = left + (pause.left + pause.right) / 2 - dot.left;
      *y = (pause.top + pause.bottom) / 2;
      return true;
    }
  }
  return false;
}

TEST(SyncRun, TypedPressedAndPastedInTheLeadingWindowReachEveryTickedPhone) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  SwNode::Options options;
  options.max_stream_ms = 180000;
  SwNode node(options);
  ASSERT_TRUE(node.Start());
  FakeService service;
  ASSERT_TRUE(service.Start());
  service.SetSwNode(node.ip(), node.port(), [&node](const std::string& code) { return node.IssueSession(code); });
  service.SetReply("/vantorix/api/userEquipment/list", FakeService::Ok(ThreePhones()));
  Phones phones{node};

  int allX = 0, allY = 0, syncX = 0, syncY = 0;
  ASSERT_TRUE(vxtest::ControlCentre(kRoot, "vexa/main_form.xml", "chk_all", &allX, &allY));
  ASSERT_TRUE(vxtest::ControlCentre(kRoot, "vexa/main_form.xml", "chk_sync", &syncX, &syncY));
  // The first card's picture: the card area's first cell.
  vxtest::SkinRect tiles;
  ASSERT_TRUE(vxtest::ControlRect(kRoot, "vexa/main_form.xml", "tabbox_result", &tiles));
  const int width = tiles.right - tiles.left;
  const int columns = std::max(1, (width - kCardWidth) / (kCardWidth + kCardMargin) + 1);
  const int total = width - kCardMargin * (columns - 1);
  const int firstCardX = tiles.left + (total / columns + (0 < total % columns ? 1 : 0) - kCardWidth) / 2 + kCardWidth / 2;
  const int firstCardY = tiles.top + kCardHeight / 3;

  vxtest::OwnDisplay display;
  ASSERT_TRUE(display.Start(1920, 1080));
  vxtest::UseDisplay use(display.name());
  ProgramRunner run(VX_PROGRAM_PATH);
  run.SetEnv("VANTORIX_API_URL", service.BaseUrl());
  run.SetEnv("VANTORIX_H5_URL", service.BaseUrl());
  run.SetEnv("VANTORIX_CA_FILE", service.ca_file());
  run.SetEnv("VANTORIX_STATS_URL", "https://127.0.0.1:" + std::to_string(vxtest::ClosedLoopbackPort()));
  ASSERT_TRUE(run.Start());
  const unsigned long main =
      vxtest::SignInToMainWindow(run, kRoot, FakeService::kDemoMobile, FakeService::kDemoPassword, false);
  ASSERT_NE(main, 0u) << run.ReadLog();
  // The three cards play their previews: the list is in and the start-up's
  // busy cover gone.
  const std::set<std::string> all(kCodes.begin(), kCodes.end());
  ASSERT_TRUE(node.WaitFor([&] { return phones.playing({}, false) == all; }, 60s)) << run.ReadLog();

  // Tick all three, then "同步操作" and "确定".
  const std::set<int> previews = phones.connections();
  ASSERT_TRUE(run.Click(main, allX, allY));
  ASSERT_TRUE(run.Click(main, syncX, syncY));
  const unsigned long question = run.WaitForWindow("MsgBox", 10s);
  ASSERT_NE(question, 0u) << run.ReadLog();
  ASSERT_TRUE(vxtest::ClickMsgBoxButton(run, question, kRoot, "btn_yes"));
  ASSERT_TRUE(run.WaitForWindowGone("MsgBox", 10s));
  // Each phone restarts on its large stream.
  ASSERT_TRUE(node.WaitFor([&] { return phones.playing(previews, true) == all; }, 60s)) << run.ReadLog();
  EXPECT_NE(run.ReadLog().find("MainForm startSync"), std::string::npos);

  // The first phone's window opens and leads.
  ASSERT_TRUE(run.Click(main, firstCardX, firstCardY));
  const unsigned long leader = run.WaitForWindow("PadFormBD", 20s);
  ASSERT_NE(leader, 0u) << run.ReadLog();
  int w = 0, h = 0;
  ASSERT_TRUE(run.Size(leader, &w, &h));
  // A press in the middle of the picture (the side bar on the right, the
  // title row and the button bar above and below) also gives the window
  // the keyboard.
  size_t from = node.Received().size();
  ASSERT_TRUE(run.Click(leader, (w - 42) / 2, h / 2));
  auto each = [&](const std::string& type, size_t n) {
    return node.WaitFor([&] {
      auto got = phones.received(type, from);
      for (const std::string& code : kCodes)
        if (got[code].size() < n) return false;
      return true;
    }, 20s);
  };
  ASSERT_TRUE(each("touch", 2)) << run.ReadLog();
  for (const auto& [code, touches] : phones.received("touch", from)) {
    ASSERT_EQ(touches.size(), 2u) << code;
    EXPECT_NE(touches[0].find(R"("action":0)"), std::string::npos) << touches[0];
    EXPECT_NE(touches[1].find(R"("action":1)"), std::string::npos) << touches[1];
  }

  // "hi" typed: each phone gets "h" and "i" as text, once, and no key.
  from = node.Received().size();
  ASSERT_TRUE(run.Type("hi"));
  ASSERT_TRUE(each("text", 2)) << run.ReadLog();
  // A press after it: each phone takes the window's input in order, so once
  // its touches are in, any extra text or key of the typing would be too.
  ASSERT_TRUE(run.Click(leader, (w - 42) / 2, h / 2));
  ASSERT_TRUE(each("touch", 2)) << run.ReadLog();
  for (const std::string& code : kCodes) {
    EXPECT_EQ(phones.received("text", from)[code],
              (std::vector<std::string>{R"({"type":"text","text":"h"})", R"({"type":"text","text":"i"})"}))
        << code;
    EXPECT_TRUE(phones.received("key", from)[code].empty()) << code;
  }

  // Ctrl+V with a text on the desktop clipboard: it goes to every phone's
  // clipboard, then left Ctrl and V down and up.
  const std::string clipFile = run.home() + "/clip.txt";
  std::ofstream(clipFile) << "同步粘贴";
  ASSERT_TRUE(ProgramRunner::RunTool({"/usr/bin/xclip", "-selection", "clipboard", "-i", clipFile}));
  from = node.Received().size();
  ASSERT_TRUE(Xdo({"keydown", "ctrl", "keydown", "v", "keyup", "v", "keyup", "ctrl"}));
  ASSERT_TRUE(each("copy", 1)) << run.ReadLog();
  ASSERT_TRUE(each("key", 7)) << run.ReadLog();
  for (const std::string& code : kCodes) {
    const auto copies = phones.received("copy", from)[code];
    ASSERT_EQ(copies.size(), 1u) << code;
    EXPECT_NE(copies[0].find(R"("text":"同步粘贴")"), std::string::npos) << copies[0];
    auto key = [](int action, int code) {
      return R"({"type":"key","action":)" + std::to_string(action) + R"(,"code":)" + std::to_string(code) + "}";
    };
    EXPECT_EQ(phones.received("key", from)[code],
              (std::vector<std::string>{key(1, 29), key(1, 29), key(1, 47), key(2, 29), key(2, 47), key(2, 47),
                                        key(2, 29)}))
        << code;
  }

  // The pause box ticked in A (its sign turns to the ticked colour): a press
  // there reaches A's phone alone. Unticked, the next press reaches all
  // three. A typed letter then shows that each phone has all it will get:
  // each takes the window's input in order.
  int pauseX = 0, pauseY = 0;
  ASSERT_TRUE(PauseBoxCentre(run, leader, &pauseX, &pauseY));
  auto tickPixels = [&] {
    const std::vector<uint32_t> box = run.Pixels(leader, pauseX - 12, pauseY - 12, 24, 24);
    return std::count(box.begin(), box.end(), kPausedColour);
  };
  EXPECT_EQ(tickPixels(), 0);
  from = node.Received().size();
  ASSERT_TRUE(run.Click(leader, pauseX, pauseY));
  ASSERT_TRUE(run.Click(leader, (w - 42) / 2, h / 2));
  ASSERT_TRUE(node.WaitFor([&] { return phones.received("touch", from)[kCodes[0]].size() >= 2; }, 20s))
      << run.ReadLog();
  EXPECT_TRUE(vxtest::WaitUntil([&] { return tickPixels() >= 24; }, 10s));
  ASSERT_TRUE(run.Click(leader, pauseX, pauseY));
  ASSERT_TRUE(run.Click(leader, (w - 42) / 2, h / 2));
  ASSERT_TRUE(run.Type("p"));
  ASSERT_TRUE(each("text", 1)) << run.ReadLog();
  for (const std::string& code : kCodes)
    EXPECT_EQ(phones.received("touch", from)[code].size(), code == kCodes[0] ? 4u : 2u) << code;
  EXPECT_TRUE(vxtest::WaitUntil([&] { return tickPixels() == 0; }, 10s));

  // Switching off: "确定" destroys the leading window and every phone
  // returns to its preview.
  const std::set<int> larges = phones.connections();
  ASSERT_TRUE(run.Click(main, syncX, syncY));
  const unsigned long off = run.WaitForWindow("MsgBox", 10s);
  ASSERT_NE(off, 0u) << run.ReadLog();
  ASSERT_TRUE(vxtest::ClickMsgBoxButton(run, off, kRoot, "btn_yes"));
  ASSERT_TRUE(run.WaitForWindowGone("PadFormBD", 10s)) << run.ReadLog();
  ASSERT_TRUE(node.WaitFor([&] { return phones.playing(larges, false) == all; }, 60s)) << run.ReadLog();
  EXPECT_NE(run.ReadLog().find("MainForm stopSync"), std::string::npos);

  ASSERT_TRUE(vxtest::ExitThroughCloseBox(run, main, kRoot)) << run.ReadLog();
  ASSERT_TRUE(run.WaitForExit(20s)) << run.ReadLog();
  EXPECT_EQ(run.ExitCode(), 0);
}

}  // namespace
