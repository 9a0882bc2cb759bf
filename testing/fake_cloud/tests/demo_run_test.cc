// The real program against the demo's stand-in cloud as a person uses it
// from one run to the next: quit, the stand-in restarted on other ports,
// run again (signed in by itself, every card still showing its own phone
// although the phones' old ports now belong to other phones), a phone
// renamed in one run named so in the next while the stand-in runs; and signing
// out and in again under scripts/run. No run looks up a name outside
// loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sdk/channel_interface/frame.h"
#include "testing/fake_cloud/demo_cloud.h"
#include "testing/fake_cloud/demo_cloud_run.h"
#include "testing/fake_cloud/demo_process.h"
#include "testing/http_server/held_port.h"
#include "testing/program_runner/card_wall.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/sign_in_steps.h"
#include "testing/program_runner/skin_points.h"
#include "testing/streams/streams.h"

namespace {

using namespace std::chrono_literals;
using vxtest::DemoCloud;
using vxtest::FakeService;
using vxtest::ProgramRunner;
using vxtest::WaitUntil;

const std::string kRoot = VX_SOURCE_DIR "/resources/";
constexpr auto kLong = 60s;
// The cards of the first row read here: the expiry reminder may cover the
// row's last ones.
constexpr int kCardsRead = 4;

// A base port for this process's stand-in clouds, below the ephemeral range
// and apart from other test processes (a taken port falls back anyway).
int BasePort() { return 20000 + static_cast<int>(getpid() % 200) * 50; }

// scripts/run with what is built, on its own ports (BasePort() + offset).
// The script alone points the program at loopback: none of the runner's
// own loopback addresses.
void UseRunScript(ProgramRunner& run, int portOffset) {
  run.FollowCopies(true);
  run.SetEnv("VANTORIX_RUN_NO_BUILD", "1");
  run.SetEnv("VANTORIX_BUILD_DIR", VX_BUILD_DIR);
  run.SetEnv("VANTORIX_RUN_BASE_PORT", std::to_string(BasePort() + portOffset));
  for (const char* name : {"VANTORIX_ANALYTICS_URL", "VANTORIX_H5_URL", "VANTORIX_FILE_HOST_URL", "VANTORIX_SDK_URL",
                           "VANTORIX_STATS_URL"})
    run.SetEnv(name, "");
}

// Whatever happens in a test, nothing its run started outlives it.
struct EndAllCopies {
  ProgramRunner& run;
  ~EndAllCopies() {
    for (pid_t pid : run.Copies()) kill(pid, SIGKILL);
  }
};

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += n + "\n";
  return out;
}

// The number the card's picture shows (-1: none).
int CardNumber(ProgramRunner& run, unsigned long main, const vxtest::PixelRegion& card) {
  return streams::ReadPictureNumber(run.Pixels(main, card.left, card.top, card.width, card.height), card.width,
                                    card.height, 360, 640);
}

class DemoRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    ASSERT_TRUE(display_.Start(1920, 1080));
    use_ = std::make_unique<vxtest::UseDisplay>(display_.name());
    ASSERT_TRUE(vxtest::ControlRect(kRoot, "vexa/main_form.xml", "tabbox_result", &tiles_));
    row_ = vxtest::CardRowPictures(tiles_, 0);
    ASSERT_GE(row_.size(), static_cast<size_t>(kCardsRead));
  }

  // Waits until the first cards show phones 1, 2, ...; false (with what
  // they show in `seen`) at the deadline.
  bool CardsShowTheirPhones(ProgramRunner& run, unsigned long main, std::string* seen) {
    return WaitUntil(
        [&] {
          seen->clear();
          bool all = true;
          for (int i = 0; i < kCardsRead; ++i) {
            const int n = CardNumber(run, main, row_[static_cast<size_t>(i)]);
            *seen += std::to_string(n) + " ";
            all = all && n == i + 1;
          }
          return all;
        },
        kLong);
  }

  vxtest::OwnDisplay display_;
  std::unique_ptr<vxtest::UseDisplay> use_;
  vxtest::SkinRect tiles_;
  std::vector<vxtest::PixelRegion> row_;
};

using StandIn = vxtest::DemoProcess;

// A place on the screen that shows a phone's picture (a card's, or a phone
// window's): whether it streams is told by its picture changing nearly
// everywhere while it shows the phone's number (the demo's gradients slide
// from one picture to the next; a picture that stopped stays the same, and
// a box or text drawn over a stopped one changes only a part).
struct Picture {
  std::string name;
  int number = 0;
  std::function<std::vector<uint32_t>()> pixels;  // empty when it cannot be read
  std::function<int(const std::vector<uint32_t>&)> read;
  std::vector<uint32_t> last;  // the last sample that showed the number
  bool moved = false;          // a sample showing the number differed from the one before
  // Takes a sample; true when it showed the number and differed from the
  // last one that did.
  bool Sample() {
    std::vector<uint32_t> now = pixels();
    if (now.empty() || read(now) != number) return false;
    size_t differ = 0;
    if (last.size() == now.size())
      for (size_t i = 0; i < now.size(); ++i) differ += now[i] != last[i];
    const bool changed = differ > now.size() / 2;
    last = std::move(now);
    moved = moved || changed;
    return changed;
  }
};

// Quit and run again with the stand-in restarted one port further on: the
// sessions kept from the first run belong to the first stand-in's platform
// address, so none is shown to a node (the old ports now belong to other
// phones' nodes, or to nobody): every phone's session is asked for afresh
// and every card shows its own phone. The saved automatic sign-in still
// counts with the new stand-in.
TEST_F(DemoRun, RestartedOnOtherPortsEveryCardShowsItsOwnPhoneAndSignsInByItself) {
  const int base = BasePort();
  const std::string token = "5eed0fdeadbeef0123456789abcdef01";
  DemoCloud::Options options;
  options.base_port = base;
  options.demo_token = token;
  options.follow_requested_video = true;  // as fake_cloud --demo runs it
  auto cloud = std::make_unique<DemoCloud>();
  ASSERT_TRUE(cloud->Start(options));
  std::vector<int> oldPorts(DemoCloud::kPhones + 1, 0);
  for (int n = 1; n <= DemoCloud::kPhones; ++n)
    if (vxtest::FakeNode* node = cloud->node(n)) oldPorts[static_cast<size_t>(n)] = node->port();

  ProgramRunner first(VX_PROGRAM_PATH);
  vxtest::PointAtDemoCloud(first, *cloud);
  first.SetEnv("SDL_AUDIODRIVER", "dummy");
  ASSERT_TRUE(first.Start());
  const unsigned long main =
      vxtest::SignInToMainWindow(first, kRoot, FakeService::kDemoMobile, FakeService::kDemoPassword, true, kLong);
  ASSERT_NE(main, 0u) << first.Output() << first.ReadLog();
  std::string seen;
  ASSERT_TRUE(CardsShowTheirPhones(first, main, &seen)) << seen << "\n" << first.ReadLog();
  // The cards' previews stream at the level the cards ask for (the width
  // made even), not at the phones' own size and rate.
  {
    vxtest::FakeNode& phone1 = *cloud->node(1);
    bool preview = false;
    for (int c = 1; c <= static_cast<int>(phone1.ConnectionCount()); ++c) {
      streams::VideoSpec v;
      preview = preview || (phone1.StreamVideoOf(c, &v) && v.width == 182 && v.height == 322 && v.fps == 1);
    }
    EXPECT_TRUE(preview) << "phone 1 streams no 182x322 preview at 1 fps";
  }
  // Phone 1 renamed from its card's menu (the right button): its seventh
  // shown entry, below copy, move, reboot, scheduled reboot, change of
  // machine and renewal.
  // A name that keeps the card's place in name order.
  const std::string renamed = "云手机01号";
  {
    const vxtest::PixelRegion& card = row_[0];
    unsigned long menu = 0;
    for (int attempt = 0; attempt < 5 && menu == 0; ++attempt) {
      ASSERT_TRUE(first.MoveTo(main, card.left + card.width / 2, card.top + card.height / 2));
      ASSERT_TRUE(ProgramRunner::RunTool({"/usr/bin/xdotool", "click", "3"}));
      menu = first.WaitForWindow("MenuWnd", 5s);
    }
    ASSERT_NE(menu, 0u) << first.ReadLog();
    ASSERT_TRUE(first.Click(menu, 100, 4 + 6 * 32 + 16));
    const unsigned long form = first.WaitForWindow("RenameForm", kLong);
    ASSERT_NE(form, 0u) << first.ReadLog();
    int editX = 0, editY = 0, okX = 0, okY = 0;
    ASSERT_TRUE(vxtest::ControlCentre(kRoot, "vexa/rename_form.xml", "edit_rename", &editX, &editY));
    ASSERT_TRUE(vxtest::ControlCentre(kRoot, "vexa/rename_form.xml", "btn_ok", &okX, &okY));
    ASSERT_TRUE(first.Click(form, editX, editY));
    ASSERT_TRUE(first.Key("ctrl+a"));
    ASSERT_TRUE(first.MapKeysFor(renamed));
    ASSERT_TRUE(first.Type(renamed));
    ASSERT_TRUE(first.Click(form, okX, okY));
    const std::string path = "/vantorix/api/userEquipment/updateUserEquipment";
    ASSERT_TRUE(cloud->service().WaitForRequests(1, kLong, path)) << first.ReadLog();
  }
  ASSERT_TRUE(first.Signal(SIGTERM));
  ASSERT_TRUE(first.WaitForExit(kLong)) << first.ReadLog();
  EXPECT_EQ(first.ExitCode(), 0);

  // Run again against the same stand-in: the list shows the new name (phone
  // 1's window carries it).
  {
    ProgramRunner middle(VX_PROGRAM_PATH);
    middle.ShareFoldersWith(first);
    vxtest::PointAtDemoCloud(middle, *cloud);
    middle.SetEnv("SDL_AUDIODRIVER", "dummy");
    ASSERT_TRUE(middle.Start());
    const unsigned long mainM = middle.WaitForWindow("MainForm", kLong);
    ASSERT_NE(mainM, 0u) << middle.ReadLog();
    // Where phone 1's card is now (the new name may sort it elsewhere).
    size_t at = row_.size();
    std::string shown;
    const bool found = WaitUntil(
        [&] {
          shown.clear();
          for (size_t i = 0; i < row_.size(); ++i) {
            const int n = CardNumber(middle, mainM, row_[i]);
            shown += std::to_string(n) + " ";
            if (n == 1) at = i;
          }
          return at < row_.size();
        },
        kLong);
    ASSERT_TRUE(found) << shown << "\n" << middle.ReadLog();
    const vxtest::PixelRegion& card = row_[at];
    ASSERT_TRUE(middle.Click(mainM, card.left + card.width / 2, card.top + card.height / 2));
    const unsigned long window = middle.WaitForWindow("PadForm", kLong);
    ASSERT_NE(window, 0u) << middle.ReadLog();
    EXPECT_TRUE(WaitUntil([&] { return middle.Title(window) == renamed; }, kLong)) << middle.Title(window);
    ASSERT_TRUE(middle.Signal(SIGTERM));
    ASSERT_TRUE(middle.WaitForExit(kLong)) << middle.ReadLog();
  }
  cloud.reset();  // every part of the first stand-in ends

  options.base_port = base + 1;
  auto again = std::make_unique<DemoCloud>();
  ASSERT_TRUE(again->Start(options));
  // The phones whose old port now belongs to another phone's node; on the
  // old ports that no node took, a listener of the test's own notes every
  // connection made to them.
  std::vector<std::pair<int, vxtest::FakeNode*>> moved;  // phone, node now on its old port
  std::vector<std::pair<int, int>> listeners;            // phone, listening socket on its old port
  struct CloseAll {
    std::vector<std::pair<int, int>>& fds;
    ~CloseAll() {
      for (const auto& [phone, fd] : fds) close(fd);
    }
  } closeListeners{listeners};
  for (int n = 1; n <= DemoCloud::kPhones; ++n) {
    bool taken = false;
    for (int m = 1; m <= DemoCloud::kPhones; ++m)
      if (again->node(m) && again->node(m)->port() == oldPorts[static_cast<size_t>(n)]) {
        taken = true;
        if (m != n) moved.emplace_back(n, again->node(m));
      }
    if (taken || oldPorts[static_cast<size_t>(n)] == 0) continue;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<uint16_t>(oldPorts[static_cast<size_t>(n)]));
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // A port that another program holds now is left out.
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(fd, 64) != 0) {
      close(fd);
      continue;
    }
    listeners.emplace_back(n, fd);
  }
  ASSERT_FALSE(moved.empty()) << "no old port of a phone went to another phone";

  ProgramRunner second(VX_PROGRAM_PATH);
  second.ShareFoldersWith(first);
  vxtest::PointAtDemoCloud(second, *again);
  second.SetEnv("SDL_AUDIODRIVER", "dummy");
  ASSERT_TRUE(second.Start());
  const unsigned long main2 = second.WaitForWindow("MainForm", kLong);
  ASSERT_NE(main2, 0u) << second.ReadLog();
  EXPECT_TRUE(second.WaitForWindowGone("LoginForm", kLong)) << "signed in by itself";
  EXPECT_TRUE(CardsShowTheirPhones(second, main2, &seen)) << seen << "\n" << second.ReadLog();
  // No kept session was shown to the node now on its phone's old port, and
  // nothing dialled an old port that no node took; each card's phone was
  // asked for afresh.
  for (const auto& [phone, node] : moved) {
    const std::string kept = DemoCloud::SessionIdOf(DemoCloud::PhoneByNumber(phone).padCode);
    size_t shown = 0;
    for (const auto& m : node->Received(channel_interface::kAuthReq)) shown += m.S("sessionId") == kept;
    EXPECT_EQ(shown, 0u) << "phone " << phone << "'s kept session was shown to the node on its old port";
  }
  for (const auto& [phone, fd] : listeners) {
    int dialled = 0;
    for (int c; (c = accept(fd, nullptr, nullptr)) >= 0; ++dialled) close(c);
    EXPECT_EQ(dialled, 0) << "phone " << phone << "'s old port " << oldPorts[static_cast<size_t>(phone)];
  }
  for (int phone = 1; phone <= kCardsRead; ++phone) {
    size_t asked = 0;
    for (const auto& r : again->platform().Requests("/sdk/instance/phone-connect"))
      asked += r.http.body.find(DemoCloud::PhoneByNumber(phone).padCode) != std::string::npos;
    EXPECT_GE(asked, 1u) << "phone " << phone;
  }
  ASSERT_TRUE(second.Signal(SIGTERM));
  ASSERT_TRUE(second.WaitForExit(kLong)) << second.ReadLog();
  EXPECT_EQ(second.ExitCode(), 0);
  // Neither run looked up a name outside loopback.
  EXPECT_TRUE(second.ForeignLookups().empty()) << Joined(second.ForeignLookups());
}

// scripts/run with what is built: signing out restarts the program, and the
// stand-in cloud stays for the copy, where the user signs in again and sees
// the wall; quitting that copy ends the script and the stand-in.
TEST_F(DemoRun, SignOutAndSignInAgainUnderTheRunScript) {
  ProgramRunner run(VX_SOURCE_DIR "/scripts/run");
  UseRunScript(run, 20);
  run.SetEnv("SDL_AUDIODRIVER", "dummy");
  EndAllCopies endAll{run};
  ASSERT_TRUE(run.Start());
  const std::string pidFile = run.home() + "/.local/state/vantorix/stand-in-cloud.pid";
  const unsigned long main =
      vxtest::SignInToMainWindow(run, kRoot, FakeService::kDemoMobile, FakeService::kDemoPassword, false, 120s);
  ASSERT_NE(main, 0u) << run.Output();
  std::string seen;
  ASSERT_TRUE(CardsShowTheirPhones(run, main, &seen)) << seen << "\n" << run.Output();
  ASSERT_TRUE(WaitUntil([&] { return std::ifstream(pidFile).good(); }, kLong));

  // Sign out from the gear's menu (its fourth entry); the busy cover of the
  // start-up takes clicks for a while, so the gear is clicked until the
  // menu shows.
  int gearX = 0, gearY = 0;
  ASSERT_TRUE(vxtest::ControlCentre(kRoot, "vexa/main_form.xml", "btn_setting", &gearX, &gearY));
  unsigned long menu = 0;
  for (int attempt = 0; attempt < 10 && menu == 0; ++attempt) {
    ASSERT_TRUE(run.Click(main, gearX, gearY));
    menu = run.WaitForWindow("MenuWnd", 4s);
  }
  ASSERT_NE(menu, 0u) << run.Output();
  ASSERT_TRUE(run.Click(menu, 90, 4 + 3 * 32 + 16));
  // The copy signs in again; the stand-in still answers.
  const unsigned long login = run.WaitForWindow("LoginForm", kLong);
  ASSERT_NE(login, 0u) << run.Output();
  EXPECT_TRUE(run.WaitForWindowGone("MainForm", kLong));
  // The copy opens on the password page with the number and the
  // agreement kept from the first sign-in (ticking it saved it): the
  // password, then sign in. A click on the agreement would untick it, and a
  // sign-in that is merely slow would then be refused.
  int secretX = 0, secretY = 0, loginX = 0, loginY = 0;
  ASSERT_TRUE(vxtest::ControlCentre(kRoot, "vexa/login_form.xml", "rich_code", &secretX, &secretY));
  ASSERT_TRUE(vxtest::ControlCentre(kRoot, "vexa/login_form.xml", "btn_login", &loginX, &loginY));
  ASSERT_TRUE(run.Click(login, secretX, secretY));
  ASSERT_TRUE(run.Type(FakeService::kDemoPassword));
  ASSERT_TRUE(run.Click(login, loginX, loginY));
  const unsigned long main2 = run.WaitForWindow("MainForm", kLong);
  ASSERT_NE(main2, 0u) << run.Output();
  EXPECT_TRUE(CardsShowTheirPhones(run, main2, &seen)) << seen << "\n" << run.Output();
  EXPECT_TRUE(run.Running()) << "the script waits for the copy";

  // Quitting the copy ends the script and the stand-in with it.
  ASSERT_TRUE(vxtest::ExitThroughCloseBox(run, main2, kRoot));
  ASSERT_TRUE(run.WaitForExit(kLong)) << run.Output();
  EXPECT_EQ(run.ExitCode(), 0) << run.Output();
  EXPECT_FALSE(std::ifstream(pidFile).good()) << "the stand-in cloud ended";
  EXPECT_TRUE(run.Copies().empty());
  EXPECT_TRUE(run.ForeignLookups().empty()) << Joined(run.ForeignLookups());
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// scripts/run as a newcomer starts it, on a machine without a sound device
// (ALSA alone, asked for a card that is not there): from the start to the
// main window the terminal gets at most a screenful (24 lines), and two
// phone windows opened one after the other add no line of the sound
// library's probing and say only once that they play without sound; the
// log file holds the rest.
TEST_F(DemoRun, TheRunScriptPrintsAScreenfulAtMostWithoutASoundDevice) {
  ProgramRunner run(VX_SOURCE_DIR "/scripts/run");
  UseRunScript(run, 10);
  run.SetEnv("SDL_AUDIODRIVER", "alsa");
  run.SetEnv("ALSA_CARD", "vx_no_such_card");
  EndAllCopies endAll{run};
  ASSERT_TRUE(run.Start());
  const unsigned long main =
      vxtest::SignInToMainWindow(run, kRoot, FakeService::kDemoMobile, FakeService::kDemoPassword, false, 120s);
  ASSERT_NE(main, 0u) << run.Output();
  std::string seen;
  ASSERT_TRUE(CardsShowTheirPhones(run, main, &seen)) << seen << "\n" << run.Output();
  const std::string untilMain = run.Output();
  EXPECT_LE(Count(untilMain, "\n"), 24u) << untilMain;

  // Phone 1's window, closed, then phone 2's: each finds no sound device.
  for (int i = 0; i < 2; ++i) {
    const vxtest::PixelRegion& card = row_[static_cast<size_t>(i)];
    ASSERT_TRUE(run.Click(main, card.left + card.width / 2, card.top + card.height / 2));
    const unsigned long window = run.WaitForWindow("PadForm", kLong);
    ASSERT_NE(window, 0u) << run.Output();
    ASSERT_TRUE(WaitUntil([&] { return Count(run.ReadLog(), ": playing without sound") >= size_t(i + 1); }, kLong))
        << run.ReadLog();
    ASSERT_TRUE(run.CloseWindow(window));
    ASSERT_TRUE(run.WaitForWindowGone("PadForm", kLong));
  }
  const std::string out = run.Output();
  EXPECT_EQ(Count(out, "ALSA lib"), 0u) << out;
  EXPECT_EQ(Count(out, "playing without sound"), 1u) << out;
  EXPECT_LE(Count(out, "\n"), 24u) << out;
  ASSERT_TRUE(vxtest::ExitThroughCloseBox(run, main, kRoot));
  EXPECT_TRUE(run.WaitForExit(kLong)) << run.Output();
}

// Whether a process still runs (one that ended and waits to be reaped does
// not), read from /proc.
bool ProcessRuns(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// scripts/run ended by a signal while the user is signed in and the cards
// stream: the script, the program and the stand-in cloud (every process of
// the run) are gone within 3 s, and the script exits with 128 + the
// signal. Ctrl+C reaches every process of the terminal's foreground group
// (the script, the program, the stand-in); kill and a closed terminal's
// hang-up reach the script alone.
TEST_F(DemoRun, TheRunScriptEndsTheProgramAndTheStandInWithinThreeSecondsOfASignal) {
  struct Case {
    const char* name;
    int signal;
    bool wholeGroup;
    int exitCode;
  } cases[] = {
      {"kill -TERM", SIGTERM, false, 143},
      {"Ctrl+C", SIGINT, true, 130},
      {"kill -HUP", SIGHUP, false, 129},
  };
  int offset = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRunner run(VX_SOURCE_DIR "/scripts/run");
    UseRunScript(run, offset);
    offset += 10;
    run.SetEnv("SDL_AUDIODRIVER", "dummy");
    EndAllCopies endAll{run};
    ASSERT_TRUE(run.Start());
    const std::string pidFile = run.home() + "/.local/state/vantorix/stand-in-cloud.pid";
    const unsigned long main =
        vxtest::SignInToMainWindow(run, kRoot, FakeService::kDemoMobile, FakeService::kDemoPassword, false, 120s);
    ASSERT_NE(main, 0u) << run.Output();
    std::string seen;
    ASSERT_TRUE(CardsShowTheirPhones(run, main, &seen)) << seen << "\n" << run.Output();
    pid_t standIn = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::ifstream in(pidFile);
          return static_cast<bool>(in >> standIn) && standIn > 0;
        },
        kLong));
    const std::vector<pid_t> processes = run.Copies();  // the program, the stand-in, their helpers
    ASSERT_NE(std::find(processes.begin(), processes.end(), standIn), processes.end());
    ASSERT_GE(processes.size(), 2u) << "the program and the stand-in";

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.Signal(c.signal));
    if (c.wholeGroup)
      for (pid_t pid : processes) kill(pid, c.signal);
    // The end is waited for with a generous deadline; its time is judged
    // against the 3 s afterwards (polled every 10 ms: the measure is late
    // by that much at most).
    std::map<pid_t, std::string> names;  // for the report of what outlived the bound
    for (pid_t pid : processes) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
      std::getline(in, names[pid]);
    }
    auto left = [&] {
      std::string out;
      for (pid_t pid : processes)
        if (ProcessRuns(pid)) out += std::to_string(pid) + " (" + names[pid] + ") ";
      return out;
    };
    std::string leftAtBound;
    while (run.Running() || !left().empty()) {
      const auto now = std::chrono::steady_clock::now();
      ASSERT_LT(now - sent, kLong) << "still running: " << (run.Running() ? "the script " : "") << left() << "\n"
                                   << run.Output();
      if (now - sent >= 3s && leftAtBound.empty()) leftAtBound = (run.Running() ? "the script " : "") + left();
      std::this_thread::sleep_for(10ms);
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    std::printf("%s: every process of the run ended %lld ms after the signal\n", c.name,
                static_cast<long long>(took.count()));
    EXPECT_LT(took.count(), 3000) << "ms from the signal to the end of every process of the run; running at 3 s: "
                                  << leftAtBound;
    EXPECT_EQ(run.ExitCode(), c.exitCode) << run.Output();
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A folder of the test's own, removed with everything in it at the end.
struct OwnFolder {
  std::string path;
  OwnFolder() {
    char name[] = "/tmp/demo_run_XXXXXX";
    if (mkdtemp(name)) path = name;
  }
  ~OwnFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// scripts/run started from a terminal, which is closed while the user is
// signed in: the terminal's shell hangs up its job (the script, the
// program, the stand-in). The program ends in order and keeps the text the
// user copied during the run. The terminal is `script` on a pty of its own
// with an interactive shell in it; killed, its side of the pty goes, as a
// terminal's window that is closed.
TEST_F(DemoRun, TheProgramInATerminalThatClosesEndsInOrderAndKeepsTheCopiedText) {
  OwnFolder folder;
  ASSERT_FALSE(folder.path.empty());
  const std::string terminal = folder.path + "/terminal";
  std::ofstream(terminal) << "#!/bin/sh\nexec /usr/bin/script -qec \"/bin/bash --norc --noprofile -i -c '"
                          << VX_SOURCE_DIR << "/scripts/run; :'\" /dev/null\n";
  std::filesystem::permissions(terminal, std::filesystem::perms::owner_all);
  ProgramRunner run(terminal);
  UseRunScript(run, 90);
  run.SetEnv("SDL_AUDIODRIVER", "dummy");
  EndAllCopies endAll{run};
  ASSERT_TRUE(run.Start());
  const unsigned long main =
      vxtest::SignInToMainWindow(run, kRoot, FakeService::kDemoMobile, FakeService::kDemoPassword, false, 120s);
  ASSERT_NE(main, 0u) << run.Output();
  // A copy by another program enters the history (the log counts it).
  const size_t before = vxtest::CountIn(run.ReadLog(), "剪切板 ");
  const std::string copied = "copied before the terminal closed";
  ASSERT_TRUE(run.CopyWithXclip(copied));
  ASSERT_TRUE(WaitUntil([&] { return vxtest::CountIn(run.ReadLog(), "剪切板 ") > before; }, kLong)) << run.ReadLog();

  ASSERT_TRUE(run.Signal(SIGKILL));
  ASSERT_TRUE(WaitUntil([&] { return run.Copies().empty(); }, kLong)) << run.Copies().size() << " still run";
  const std::string log = run.ReadLog();
  EXPECT_NE(log.find("wWinMain exit signal received"), std::string::npos) << log;
  EXPECT_NE(log.find("wWinMain mark normal exit"), std::string::npos) << log;
  const std::string history = ReadFile(run.dataDir() + "record.json");
  EXPECT_NE(history.find(R"({"content":")" + copied + R"(","isLock":false})"), std::string::npos) << history;
}

// The parent of a process (0 when it is gone).
pid_t ParentOf(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

bool IsTheProgram(pid_t pid) {
  std::error_code ec;
  return std::filesystem::equivalent("/proc/" + std::to_string(pid) + "/exe", VX_PROGRAM_PATH, ec);
}

// The program a run started: not a child it is starting (which is the
// program until it has started what it starts).
bool IsTheRunsProgram(pid_t pid) { return IsTheProgram(pid) && !IsTheProgram(ParentOf(pid)); }

// A stand-in browser in `dir` made the user's handler of web addresses in
// the run's home, as a desktop's settings make a browser so: xdg-open runs
// it, and it writes its pid ("pid") and environment ("env") there and
// stays until it is killed. Returns the browser's path.
std::string InstallStandInBrowser(ProgramRunner& run, const std::string& dir) {
  std::filesystem::create_directories(dir);
  const std::string browser = dir + "/browser";
  std::ofstream(browser) << "#!/bin/sh\necho $$ >\"" << dir << "/pid\"\nenv >\"" << dir << "/env.tmp\" && mv \"" << dir
                         << "/env.tmp\" \"" << dir << "/env\"\nexec sleep 600\n";
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(run.home() + "/.local/share/applications");
  std::filesystem::create_directories(run.home() + "/.config");
  std::ofstream(run.home() + "/.local/share/applications/stand-in-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=" << browser
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  std::ofstream(run.home() + "/.config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=stand-in-browser.desktop\n"
         "x-scheme-handler/https=stand-in-browser.desktop\n";
  return browser;
}

// The program opens a page in the user's browser (the user agreement on the
// sign-in window, through the desktop's opener, xdg-open, which finds a
// stand-in browser as the user's handler of web addresses). A signal to
// scripts/run ends the run within 3 s and leaves the browser running, with
// none of what the program and the script set for their own use in its
// environment: the user's own choice stays. The same where the decimal
// mark is a comma (a locale the test makes), with the program held still
// so that the script's TERM goes unheard and only its KILL ends it.
TEST_F(DemoRun, TheRunScriptEndsItsOwnProcessesAndLeavesTheBrowserTheProgramOpened) {
  OwnFolder folder;
  ASSERT_FALSE(folder.path.empty());
  const std::string locales = folder.path + "/locales";
  std::filesystem::create_directories(locales);
  ASSERT_EQ(std::system(("/usr/bin/localedef -i de_DE -f UTF-8 " + locales +
                         "/de_DE.UTF-8 </dev/null >/dev/null 2>&1")
                            .c_str()),
            0);
  // The locale takes: the shell's clock reads with a comma.
  ASSERT_EQ(std::system(("LOCPATH=" + locales + " LC_ALL=de_DE.UTF-8 /bin/bash -c 'case $EPOCHREALTIME in *,*) exit 0;; "
                         "esac; exit 1' </dev/null >/dev/null 2>&1")
                            .c_str()),
            0);
  struct Case {
    const char* name;
    std::string mesa;  // the user's MESA_SHADER_CACHE_DISABLE, empty: none
    bool comma;
    bool held;  // the program stopped before the signal
  } const cases[] = {
      {"decimal point", "", false, false},
      {"decimal comma, the program holds still, the user's shader cache setting", "false", true, true},
  };
  int offset = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string browserDir = folder.path + "/browser" + std::to_string(offset);
    ProgramRunner run(VX_SOURCE_DIR "/scripts/run");
    UseRunScript(run, offset);
    offset += 10;
    run.SetEnv("SDL_AUDIODRIVER", "dummy");
    run.SetEnv("MESA_SHADER_CACHE_DISABLE", c.mesa);
    if (c.comma) {
      run.SetEnv("LOCPATH", locales);
      run.SetEnv("LC_ALL", "de_DE.UTF-8");
    }
    // The user's handler of web addresses.
    InstallStandInBrowser(run, browserDir);
    EndAllCopies endAll{run};
    ASSERT_TRUE(run.Start());
    const unsigned long login = run.WaitForWindow("LoginForm", 120s);
    ASSERT_NE(login, 0u) << run.Output();
    int x = 0, y = 0;
    ASSERT_TRUE(vxtest::ControlCentre(kRoot, "vexa/login_form.xml", "btn_agreement", &x, &y));
    ASSERT_TRUE(run.Click(login, x, y));
    std::string env;
    ASSERT_TRUE(WaitUntil(
        [&] {
          env = ReadFile(browserDir + "/env");
          return !env.empty();
        },
        kLong))
        << run.Output();
    pid_t browserPid = 0;
    std::istringstream(ReadFile(browserDir + "/pid")) >> browserPid;
    ASSERT_GT(browserPid, 0);
    // The browser and the opener that waits for it are the user's; the
    // rest is the run's.
    std::vector<pid_t> users;
    for (pid_t p = browserPid; p > 1 && !IsTheProgram(p); p = ParentOf(p)) users.push_back(p);
    std::vector<pid_t> processes;
    for (pid_t pid : run.Copies())
      if (std::find(users.begin(), users.end(), pid) == users.end()) processes.push_back(pid);
    ASSERT_GE(processes.size(), 2u) << "the program and the stand-in";
    if (c.held) {
      for (pid_t pid : processes) {
        if (IsTheProgram(pid)) {
          ASSERT_EQ(kill(pid, SIGSTOP), 0);
        }
      }
    }

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.Signal(SIGTERM));
    auto left = [&] {
      std::string out;
      for (pid_t pid : processes)
        if (ProcessRuns(pid)) out += std::to_string(pid) + " ";
      return out;
    };
    while (run.Running() || !left().empty()) {
      ASSERT_LT(std::chrono::steady_clock::now() - sent, kLong)
          << "still running: " << (run.Running() ? "the script " : "") << left() << "\n"
          << run.Output();
      std::this_thread::sleep_for(10ms);
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    std::printf("%s: every process of the run ended %lld ms after the signal\n", c.name,
                static_cast<long long>(took.count()));
    EXPECT_LT(took.count(), 3000) << "ms from the signal to the end of every process of the run";
    EXPECT_EQ(run.ExitCode(), 143) << run.Output();
    EXPECT_TRUE(ProcessRuns(browserPid)) << "the browser the program opened was ended";
    kill(browserPid, SIGKILL);
    env.insert(env.begin(), '\n');  // every line then begins with "\n"
    EXPECT_EQ(env.find("\nVANTORIX_RUN_MARK="), std::string::npos) << env;
    if (c.mesa.empty())
      EXPECT_EQ(env.find("\nMESA_SHADER_CACHE_DISABLE="), std::string::npos) << env;
    else
      EXPECT_NE(env.find("\nMESA_SHADER_CACHE_DISABLE=" + c.mesa + "\n"), std::string::npos) << env;
  }
}

// The field of a process's stat after its name: 0 the state, 1 the
// parent, 2 the process group, 3 the session, 4 the terminal, 5 the
// terminal's foreground process group (-1 when it is gone).
long StatField(pid_t pid, int field) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string value;
  for (int i = 0; i <= field; ++i)
    if (!(rest >> value)) return -1;
  return field == 0 ? -1 : std::stol(value);
}

// scripts/run started from a terminal (`script` on a pty of its own, an
// interactive shell in it with job control, the run its foreground job):
// the user opens the user agreement from the sign-in window, and the
// stand-in browser it opens in shows it. Then the user ends the run with
// Ctrl+C (SIGINT to the terminal's foreground process group), or closes
// the terminal (its side of the pty goes): the run ends, and the browser,
// the user's own as one a desktop's launcher started, still runs 5 s later.
TEST_F(DemoRun, TheBrowserTheProgramOpenedOutlivesCtrlCAndTheTerminalsEnd) {
  OwnFolder folder;
  ASSERT_FALSE(folder.path.empty());
  const std::string terminal = folder.path + "/terminal";
  std::ofstream(terminal) << "#!/bin/sh\nexec /usr/bin/script -qec \"/bin/bash --norc --noprofile -i -c '"
                          << VX_SOURCE_DIR << "/scripts/run; :'\" /dev/null\n";
  std::filesystem::permissions(terminal, std::filesystem::perms::owner_all);
  struct Case {
    const char* name;
    bool ctrlC;  // else the terminal closes
  } const cases[] = {
      {"Ctrl+C", true},
      {"the terminal closes", false},
  };
  int offset = 120;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string browserDir = folder.path + "/browser" + std::to_string(offset);
    ProgramRunner run(terminal);
    UseRunScript(run, offset);
    offset += 10;
    run.SetEnv("SDL_AUDIODRIVER", "dummy");
    InstallStandInBrowser(run, browserDir);
    EndAllCopies endAll{run};
    ASSERT_TRUE(run.Start());
    const unsigned long login = run.WaitForWindow("LoginForm", 120s);
    ASSERT_NE(login, 0u) << run.Output();
    int x = 0, y = 0;
    ASSERT_TRUE(vxtest::ControlCentre(kRoot, "vexa/login_form.xml", "btn_agreement", &x, &y));
    ASSERT_TRUE(run.Click(login, x, y));
    ASSERT_TRUE(WaitUntil([&] { return !ReadFile(browserDir + "/env").empty(); }, kLong)) << run.Output();
    pid_t browserPid = 0;
    std::istringstream(ReadFile(browserDir + "/pid")) >> browserPid;
    ASSERT_GT(browserPid, 0);
    struct KillBrowser {
      pid_t pid;
      ~KillBrowser() { kill(pid, SIGKILL); }
    } killBrowser{browserPid};
    // The run's own processes: the program and what is not the browser's.
    std::vector<pid_t> users;
    for (pid_t p = browserPid; p > 1 && !IsTheProgram(p); p = ParentOf(p)) users.push_back(p);
    std::vector<pid_t> program;
    for (pid_t pid : run.Copies())
      if (IsTheRunsProgram(pid)) program.push_back(pid);
    ASSERT_EQ(program.size(), 1u);
    // The run is the terminal's foreground job.
    const long foreground = StatField(program[0], 5);
    ASSERT_GT(foreground, 0);
    ASSERT_EQ(StatField(program[0], 2), foreground) << "the program is in the terminal's foreground job";

    const auto sent = std::chrono::steady_clock::now();
    if (c.ctrlC)
      ASSERT_EQ(kill(-static_cast<pid_t>(foreground), SIGINT), 0);
    else
      ASSERT_TRUE(run.Signal(SIGKILL));
    // The run ends (the program first of all), then 5 s from the signal
    // pass.
    ASSERT_TRUE(WaitUntil([&] { return !ProcessRuns(program[0]); }, kLong)) << run.Output();
    const auto fiveSeconds = sent + 5s;
    if (std::chrono::steady_clock::now() < fiveSeconds) std::this_thread::sleep_until(fiveSeconds);
    EXPECT_TRUE(ProcessRuns(browserPid)) << "the browser the program opened was ended";
    const std::string env = "\n" + ReadFile(browserDir + "/env");
    EXPECT_EQ(env.find("\nVANTORIX_RUN_MARK="), std::string::npos) << env;
    // The script's run ends too.
    EXPECT_TRUE(WaitUntil(
        [&] {
          for (pid_t pid : run.Copies())
            if (std::find(users.begin(), users.end(), pid) == users.end() && ProcessRuns(pid)) return false;
          return true;
        },
        kLong));
  }
}

// scripts/run under nohup (`setsid nohup scripts/run`, no terminal): a
// hang-up to every process of the run (the script, the program, the
// stand-in) is ignored as nohup asks, by the program as by the script and
// the stand-in: 5 s later the sign-in window is still there and the
// program has heard no exit signal. Closed by its window, it ends as ever.
TEST_F(DemoRun, UnderNohupAHangUpLeavesTheRunRunning) {
  OwnFolder folder;
  ASSERT_FALSE(folder.path.empty());
  const std::string launcher = folder.path + "/nohup-run";
  std::ofstream(launcher) << "#!/bin/sh\nexec /usr/bin/nohup " << VX_SOURCE_DIR << "/scripts/run\n";
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
  ProgramRunner run(launcher);
  UseRunScript(run, 140);
  run.SetEnv("SDL_AUDIODRIVER", "dummy");
  EndAllCopies endAll{run};
  ASSERT_TRUE(run.Start());
  const unsigned long login = run.WaitForWindow("LoginForm", 120s);
  ASSERT_NE(login, 0u) << run.Output();
  ASSERT_TRUE(run.WaitForLaunchStatus("ready", kLong));
  pid_t program = 0, standIn = 0;
  for (pid_t pid : run.Copies())
    if (IsTheRunsProgram(pid)) program = pid;
  ASSERT_GT(program, 0);
  std::istringstream(ReadFile(run.home() + "/.local/state/vantorix/stand-in-cloud.pid")) >> standIn;
  ASSERT_GT(standIn, 0);
  // Every process of the run at the hang-up (the program's helpers too).
  const std::vector<pid_t> processes = run.Copies();

  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.Signal(SIGHUP));
  for (pid_t pid : processes) kill(pid, SIGHUP);
  std::this_thread::sleep_until(sent + 5s);
  EXPECT_TRUE(run.Running()) << "the script\n" << run.Output();
  EXPECT_TRUE(ProcessRuns(program)) << "the program\n" << run.Output();
  EXPECT_TRUE(ProcessRuns(standIn)) << "the stand-in cloud";
  EXPECT_EQ(run.WaitForWindow("LoginForm", 1s), login);
  const std::string log = run.ReadLog();
  EXPECT_EQ(log.find("wWinMain exit signal received"), std::string::npos) << log;

  ASSERT_TRUE(run.CloseWindow(login));
  EXPECT_TRUE(run.WaitForExit(kLong)) << run.Output();
  EXPECT_EQ(run.ExitCode(), 0) << run.Output();
}

// scripts/run with what is built, quit, and run again 5 s later: the
// connections of the first run still wait out their time on the stand-in's
// ports, and the second stand-in gets those ports all the same.
TEST_F(DemoRun, RunAgainFiveSecondsAfterQuittingTheStandInHasItsKeptPorts) {
  const int base = BasePort() + 40;
  auto script = [&] {
    auto run = std::make_unique<ProgramRunner>(VX_SOURCE_DIR "/scripts/run");
    run->FollowCopies(true);
    run->SetEnv("VANTORIX_RUN_NO_BUILD", "1");
    run->SetEnv("VANTORIX_BUILD_DIR", VX_BUILD_DIR);
    run->SetEnv("VANTORIX_RUN_BASE_PORT", std::to_string(base));
    run->SetEnv("SDL_AUDIODRIVER", "dummy");
    for (const char* name : {"VANTORIX_ANALYTICS_URL", "VANTORIX_H5_URL", "VANTORIX_FILE_HOST_URL", "VANTORIX_SDK_URL",
                             "VANTORIX_STATS_URL"})
      run->SetEnv(name, "");
    return run;
  };
  // The addresses the script says the program runs against.
  const std::string kept = "service API  https://localhost:" + std::to_string(base) + " ";
  const std::string keptPlatform = "platform API https://localhost:" + std::to_string(base + 1) + "\n";

  auto first = script();
  struct EndAll {
    ProgramRunner& run;
    ~EndAll() {
      for (pid_t pid : run.Copies()) kill(pid, SIGKILL);
    }
  } endFirst{*first};
  ASSERT_TRUE(first->Start());
  const unsigned long main =
      vxtest::SignInToMainWindow(*first, kRoot, FakeService::kDemoMobile, FakeService::kDemoPassword, false, 120s);
  ASSERT_NE(main, 0u) << first->Output();
  std::string seen;
  ASSERT_TRUE(CardsShowTheirPhones(*first, main, &seen)) << seen << "\n" << first->Output();
  EXPECT_NE(first->Output().find(kept), std::string::npos) << first->Output();
  ASSERT_TRUE(vxtest::ExitThroughCloseBox(*first, main, kRoot));
  ASSERT_TRUE(first->WaitForExit(kLong)) << first->Output();

  std::this_thread::sleep_for(5s);  // the wait a person leaves before running it again
  auto second = script();
  second->ShareFoldersWith(*first);
  EndAll endSecond{*second};
  ASSERT_TRUE(second->Start());
  EXPECT_TRUE(WaitUntil([&] { return second->Output().find("Demo account") != std::string::npos; }, kLong))
      << second->Output();
  EXPECT_NE(second->Output().find(kept), std::string::npos) << second->Output();
  EXPECT_NE(second->Output().find(keptPlatform), std::string::npos) << second->Output();
  const unsigned long login = second->WaitForWindow("LoginForm", kLong);
  ASSERT_NE(login, 0u) << second->Output();
  ASSERT_TRUE(second->CloseWindow(login));
  EXPECT_TRUE(second->WaitForExit(kLong)) << second->Output();
}

// The stand-in cloud ended and started again on the same ports while the
// program runs, as the demo allows: the new stand-in serves the certificates
// the program already trusts on the same addresses, and every card and
// phone window streams again within 30 s without anyone touching anything.
TEST_F(DemoRun, RestartedOnItsOwnPortsWhileTheProgramRunsEveryCardAndWindowStreamsAgain) {
  char templ[] = "/tmp/vx_demo_state_XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string state = templ;
  struct Remove {
    std::string dir;
    ~Remove() { std::filesystem::remove_all(dir); }
  } remove{state};
  const int base = BasePort() + 30;
  StandIn cloud;
  ASSERT_TRUE(cloud.Start(state, base)) << cloud.addresses();
  const std::string addresses = cloud.addresses();
  ASSERT_NE(cloud.Address("service"), "") << addresses;

  ProgramRunner run(VX_PROGRAM_PATH);
  cloud.PointAt(run);
  run.SetEnv("SDL_AUDIODRIVER", "dummy");
  ASSERT_TRUE(run.Start());
  const unsigned long main =
      vxtest::SignInToMainWindow(run, kRoot, FakeService::kDemoMobile, FakeService::kDemoPassword, false, kLong);
  ASSERT_NE(main, 0u) << run.Output() << run.ReadLog();
  std::string seen;
  ASSERT_TRUE(CardsShowTheirPhones(run, main, &seen)) << seen << "\n" << run.ReadLog();
  // Phone 1's window; the cards of phones 2 .. 4 beside it.
  const vxtest::PixelRegion& first = row_[0];
  ASSERT_TRUE(run.Click(main, first.left + first.width / 2, first.top + first.height / 2));
  const unsigned long window = run.WaitForWindow("PadForm", kLong);
  ASSERT_NE(window, 0u) << run.ReadLog();
  // The window to the screen's right edge, off the cards read here (a
  // window over a card would be read as the card).
  {
    int width = 0, height = 0, mainX = 0, mainY = 0;
    ASSERT_TRUE(WaitUntil([&] { return run.Size(window, &width, &height) && width > 0; }, kLong));
    ASSERT_TRUE(ProgramRunner::RunTool(
        {"/usr/bin/xdotool", "windowmove", std::to_string(window), std::to_string(1920 - width), "0"}));
    ASSERT_TRUE(run.Position(main, &mainX, &mainY));
    const vxtest::PixelRegion& last = row_[static_cast<size_t>(kCardsRead - 1)];
    int x = 0, y = 0;
    EXPECT_TRUE(WaitUntil([&] { return run.Position(window, &x, &y) && x > mainX + last.left + last.width; }, kLong))
        << "phone 1's window still covers a card read here: at " << x;
  }

  auto readCard = [&](const vxtest::PixelRegion& card) {
    return [card](const std::vector<uint32_t>& pixels) {
      return streams::ReadPictureNumber(pixels, card.width, card.height, 360, 640);
    };
  };
  std::vector<Picture> pictures;
  for (int i = 1; i < kCardsRead; ++i) {
    const vxtest::PixelRegion card = row_[static_cast<size_t>(i)];
    pictures.push_back(Picture{"card of phone " + std::to_string(i + 1), i + 1,
                               [&run, main, card] { return run.Pixels(main, card.left, card.top, card.width, card.height); },
                               readCard(card), {}, false});
  }
  // The window's picture: below the title row, left of the tools.
  auto windowArea = [&run, window](int* width, int* height) {
    return run.Size(window, width, height) && *width > 42 && *height > 80;
  };
  pictures.push_back(Picture{"phone 1's window", 1,
                             [&run, window, windowArea] {
                               int width = 0, height = 0;
                               if (!windowArea(&width, &height)) return std::vector<uint32_t>();
                               return run.Pixels(window, 0, 40, width - 42, height - 80);
                             },
                             [windowArea](const std::vector<uint32_t>& pixels) {
                               int width = 0, height = 0;
                               if (!windowArea(&width, &height) ||
                                   pixels.size() != static_cast<size_t>(width - 42) * static_cast<size_t>(height - 80))
                                 return -1;
                               return streams::ReadPictureNumber(pixels, width - 42, height - 80, 360, 640);
                             },
                             {},
                             false});
  auto report = [&] {
    std::string out;
    for (const Picture& p : pictures) out += p.name + (p.moved ? ": streams\n" : ": still\n");
    return out;
  };
  // Everything streams to begin with (cards show a new picture every second).
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (Picture& p : pictures) p.Sample();
        return std::all_of(pictures.begin(), pictures.end(), [](const Picture& p) { return p.moved; });
      },
      kLong))
      << report() << run.ReadLog();

  // The stand-in ends: every picture stops (3 s without a change).
  ASSERT_TRUE(cloud.Stop());
  auto stillSince = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (Picture& p : pictures)
          if (p.Sample()) stillSince = std::chrono::steady_clock::now();
        return std::chrono::steady_clock::now() - stillSince > 3s;
      },
      kLong))
      << "the pictures went on changing without the stand-in";

  // Started again at once, on the ports of the first (the old connections'
  // ends still wait out their time on them).
  ASSERT_TRUE(cloud.Start(state, base)) << cloud.addresses();
  EXPECT_EQ(cloud.addresses(), addresses);
  for (Picture& p : pictures) p.moved = false;
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (Picture& p : pictures) p.Sample();
        return std::all_of(pictures.begin(), pictures.end(), [](const Picture& p) { return p.moved; });
      },
      30s))
      << report() << run.ReadLog();
  EXPECT_EQ(run.CountWindows("PadForm"), 1u);
  ASSERT_TRUE(run.Signal(SIGTERM));
  ASSERT_TRUE(run.WaitForExit(kLong)) << run.ReadLog();
}

// The stand-in cloud (service, platform and nodes) stopped for 45 s
// (SIGSTOP) while phone 1's window is opened, then let go on (SIGCONT):
// the window plays again within 15 s of that by itself; at no time are two
// boxes up (the main window's network box and the window's own box would
// stand at the same spot), and once the window plays no box stands over
// it. Before, the window's box opened over the network box, and the window
// stayed black after the outage until it was closed and opened again.
TEST_F(DemoRun, AWindowOpenedWhileTheStandInIsStoppedPlaysOnceItGoesOnWithOneBoxAtMost) {
  char templ[] = "/tmp/vx_demo_state_XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string state = templ;
  struct Remove {
    std::string dir;
    ~Remove() { std::filesystem::remove_all(dir); }
  } remove{state};
  StandIn cloud;
  ASSERT_TRUE(cloud.Start(state, BasePort() + 40)) << cloud.addresses();
  // Whatever happens, the stand-in is not left stopped.
  struct GoOn {
    StandIn& cloud;
    ~GoOn() { cloud.Signal(SIGCONT); }
  } goOn{cloud};

  ProgramRunner run(VX_PROGRAM_PATH);
  cloud.PointAt(run);
  run.SetEnv("SDL_AUDIODRIVER", "dummy");
  ASSERT_TRUE(run.Start());
  const unsigned long main =
      vxtest::SignInToMainWindow(run, kRoot, FakeService::kDemoMobile, FakeService::kDemoPassword, false, kLong);
  ASSERT_NE(main, 0u) << run.Output() << run.ReadLog();
  std::string seen;
  ASSERT_TRUE(CardsShowTheirPhones(run, main, &seen)) << seen << "\n" << run.ReadLog();

  // Boxes are counted at every step from here on.
  size_t mostBoxes = 0;
  auto countBoxes = [&] {
    const size_t n = run.CountWindows("MsgBox");
    mostBoxes = std::max(mostBoxes, n);
    return n;
  };
  auto wait = [&](std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      countBoxes();
      std::this_thread::sleep_for(100ms);
    }
  };

  ASSERT_TRUE(cloud.Signal(SIGSTOP));
  const auto stopped = std::chrono::steady_clock::now();
  // The card's session has noticed its node gone silent by then, so the
  // window starts a session of its own while nothing answers.
  wait(10s);
  const vxtest::PixelRegion& first = row_[0];
  ASSERT_TRUE(run.Click(main, first.left + first.width / 2, first.top + first.height / 2));
  const unsigned long window = run.WaitForWindow("PadForm", kLong);
  ASSERT_NE(window, 0u) << run.ReadLog();
  int width = 0, height = 0;
  ASSERT_TRUE(WaitUntil([&] { return run.Size(window, &width, &height) && width > 42 && height > 80; }, kLong));
  // The window to the screen's right edge, its boxes with it.
  ASSERT_TRUE(ProgramRunner::RunTool(
      {"/usr/bin/xdotool", "windowmove", std::to_string(window), std::to_string(1920 - width), "0"}));
  const auto rest = std::chrono::seconds(45) - (std::chrono::steady_clock::now() - stopped);
  if (rest > 0s) wait(std::chrono::duration_cast<std::chrono::milliseconds>(rest));
  EXPECT_LE(mostBoxes, 1u) << "two boxes while the stand-in was stopped\n" << run.ReadLog();

  ASSERT_TRUE(cloud.Signal(SIGCONT));
  const auto resumed = std::chrono::steady_clock::now();
  Picture picture{"phone 1's window", 1,
                  [&run, window] {
                    int w = 0, h = 0;
                    if (!run.Size(window, &w, &h) || w <= 42 || h <= 80) return std::vector<uint32_t>();
                    return run.Pixels(window, 0, 40, w - 42, h - 80);
                  },
                  [&run, window](const std::vector<uint32_t>& pixels) {
                    int w = 0, h = 0;
                    if (!run.Size(window, &w, &h) || pixels.size() != static_cast<size_t>(w - 42) * static_cast<size_t>(h - 80))
                      return -1;
                    return streams::ReadPictureNumber(pixels, w - 42, h - 80, 360, 640);
                  },
                  {},
                  false};
  const bool plays = WaitUntil(
      [&] {
        countBoxes();
        picture.Sample();
        return picture.moved;
      },
      30s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - resumed);
  std::printf("phone 1's window played %lld ms after the stand-in went on\n", static_cast<long long>(took.count()));
  ASSERT_TRUE(plays) << "the window stayed still after the stand-in went on\n" << run.ReadLog();
  EXPECT_LE(took, 15s) << run.ReadLog();
  // No box left once it plays: the window's own closed with the picture,
  // and the main window's network box is taken back once the service
  // answers again.
  EXPECT_TRUE(WaitUntil(
      [&] {
        countBoxes();
        return run.CountWindows("MsgBox") == 0;
      },
      30s))
      << "a box is left after the window plays\n"
      << run.ReadLog();
  wait(3s);
  EXPECT_LE(mostBoxes, 1u) << "two boxes at a time\n" << run.ReadLog();
  EXPECT_EQ(run.CountWindows("PadForm"), 1u);
  ASSERT_TRUE(run.Signal(SIGTERM));
  ASSERT_TRUE(run.WaitForExit(kLong)) << run.ReadLog();
}

// scripts/run signed in (automatic sign-in ticked), ended by a signal and
// run again at once with the same HOME and ports, five times, while another
// program holds the old node ports of phones 1 and 2 (one port accepts each
// connection and closes it, the other accepts and says nothing): the
// stand-in gives those phones' nodes other ports, and the sessions the
// program kept for them name the old ones (in later runs, the ports the
// run before gave them, where nobody listens now). Every card in view
// streams its own phone, read on the screen (the root window) as a person
// sees it. How long that took is printed: a few seconds (the silent port
// costs the connect time-out); the verdict waits longer, so that a busy
// machine does not decide it. Before, those cards stayed black for good.
TEST_F(DemoRun, RunAgainAtOnceWhileOldNodePortsAreHeldEveryCardInViewStreams) {
  const int offset = 20;
  const int base = BasePort() + offset;
  auto script = [&] {
    auto run = std::make_unique<ProgramRunner>(VX_SOURCE_DIR "/scripts/run");
    UseRunScript(*run, offset);
    run->SetEnv("SDL_AUDIODRIVER", "dummy");
    return run;
  };
  std::vector<std::unique_ptr<ProgramRunner>> runs;
  struct EndAll {
    std::vector<std::unique_ptr<ProgramRunner>>& runs;
    ~EndAll() {
      for (auto& run : runs)
        for (pid_t pid : run->Copies()) kill(pid, SIGKILL);
    }
  } endAll{runs};
  runs.push_back(script());
  ProgramRunner& first = *runs.back();
  ASSERT_TRUE(first.Start());
  unsigned long main =
      vxtest::SignInToMainWindow(first, kRoot, FakeService::kDemoMobile, FakeService::kDemoPassword, true, 120s);
  ASSERT_NE(main, 0u) << first.Output();
  std::string seen;
  ASSERT_TRUE(CardsShowTheirPhones(first, main, &seen)) << seen << "\n" << first.Output();

  // Phones 1 and 2's nodes listen on their kept ports while this run lasts.
  const int heldPorts[] = {base + DemoCloud::kNodePortOffset + 1, base + DemoCloud::kNodePortOffset + 2};
  auto listening = [](int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    close(fd);
    return ok;
  };
  for (int port : heldPorts) ASSERT_TRUE(listening(port)) << "no node on port " << port;

  // The other program: phone 1's old port accepts and closes, phone 2's
  // accepts and keeps the connection without a word. It runs until the
  // test ends.
  std::unique_ptr<vxtest::HeldPort> closing, silent;

  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("run " + std::to_string(round + 1));
    ProgramRunner& last = *runs.back();
    ASSERT_TRUE(last.Signal(SIGTERM));
    ASSERT_TRUE(last.WaitForExit(kLong)) << last.Output();
    if (round == 1) {
      // The ended run's node may hold its port a moment longer.
      auto hold = [](std::unique_ptr<vxtest::HeldPort>& holder, int port, vxtest::HeldPort::Mode mode) {
        return WaitUntil(
            [&] {
              holder = std::make_unique<vxtest::HeldPort>(port, mode);
              return holder->ok();
            },
            kLong);
      };
      ASSERT_TRUE(hold(closing, heldPorts[0], vxtest::HeldPort::kAcceptAndClose)) << heldPorts[0];
      ASSERT_TRUE(hold(silent, heldPorts[1], vxtest::HeldPort::kAcceptAndSilent)) << heldPorts[1];
    }
    runs.push_back(script());
    ProgramRunner& run = *runs.back();
    run.ShareFoldersWith(first);
    ASSERT_TRUE(run.Start());
    main = run.WaitForWindow("MainForm", 120s);
    ASSERT_NE(main, 0u) << run.Output() << run.ReadLog();
    const auto opened = std::chrono::steady_clock::now();
    int mainX = 0, mainY = 0;
    ASSERT_TRUE(run.Position(main, &mainX, &mainY));
    const unsigned long root = run.Root();
    ASSERT_NE(root, 0u);
    // The cards wholly in view: the first two rows, but for the first
    // row's last ones, whose pictures the expiry reminder covers.
    int mainWidth = 0, mainHeight = 0;
    ASSERT_TRUE(run.Size(main, &mainWidth, &mainHeight));
    std::vector<std::pair<int, vxtest::PixelRegion>> inView;  // phone, picture
    for (int r = 0; r < 2; ++r) {
      const std::vector<vxtest::PixelRegion> cards = vxtest::CardRowPictures(tiles_, r);
      for (size_t i = 0; i < cards.size(); ++i) {
        if (r == 0 && i >= static_cast<size_t>(kCardsRead)) continue;
        if (cards[i].top + cards[i].height > mainHeight) continue;
        inView.emplace_back(r * static_cast<int>(cards.size()) + static_cast<int>(i) + 1, cards[i]);
      }
    }
    ASSERT_GE(inView.size(), static_cast<size_t>(kCardsRead));
    std::vector<Picture> pictures;
    for (const auto& [phone, card] : inView) {
      pictures.push_back(Picture{
          "card of phone " + std::to_string(phone), phone,
          [&run, root, card, mainX, mainY] {
            return run.Pixels(root, mainX + card.left, mainY + card.top, card.width, card.height);
          },
          [card](const std::vector<uint32_t>& pixels) {
            return streams::ReadPictureNumber(pixels, card.width, card.height, 360, 640);
          },
          {}, false});
    }
    auto report = [&] {
      std::string out;
      for (const Picture& p : pictures) out += p.name + (p.moved ? ": streams\n" : ": still or black\n");
      return out;
    };
    const bool live = WaitUntil(
        [&] {
          for (Picture& p : pictures) p.Sample();
          return std::all_of(pictures.begin(), pictures.end(), [](const Picture& p) { return p.moved; });
        },
        kLong);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened);
    std::printf("[ run %d ] %s %lld ms after the main window showed\n", round + 1,
                live ? "every card in view streams" : "not every card in view streams", static_cast<long long>(took.count()));
    EXPECT_TRUE(live) << report() << run.ReadLog();
  }
  // The held ports were dialled (the kept sessions named them) and given up.
  EXPECT_GE(closing->accepted(), 1);
  EXPECT_GE(silent->accepted(), 1);
  ProgramRunner& last = *runs.back();
  ASSERT_TRUE(last.Signal(SIGTERM));
  ASSERT_TRUE(last.WaitForExit(kLong)) << last.Output();
  EXPECT_TRUE(last.ForeignLookups().empty()) << Joined(last.ForeignLookups());
}

}  // namespace
