// The real program under a window manager, signed in to the demo account's
// stand-in cloud: what it keeps streaming once the user has scrolled the
// card wall down and back, typed a search that hides cards, closed a phone
// window whose card is out of view or hidden, or paged a window through the
// phones and closed it, and that none of its threads runs at a lowered
// priority. Read as the system shows it: the process's established TCP connections to the phones' nodes
// (/proc/<pid>/fd and /proc/net/tcp) and its decoding threads
// (/proc/<pid>/task/*/comm), not the program's own counters.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fake_cloud/demo_cloud.h"
#include "testing/fake_cloud/demo_cloud_run.h"
#include "testing/program_runner/card_wall.h"
#include "testing/program_runner/demo_pictures.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/signed_in_run.h"
#include "testing/program_runner/skin_points.h"

namespace {

using namespace std::chrono_literals;
using vxtest::DemoCloud;
using vxtest::PixelRegion;
using vxtest::ProgramRunner;
using vxtest::WaitUntil;

const std::string kRoot = VX_SOURCE_DIR "/resources/";
constexpr char kMain[] = "vexa/main_form.xml";
// Generous: the machine may be loaded.
constexpr auto kLong = 60s;
// What the user may wait for a stream out of sight to end.
constexpr auto kSettle = 2s;

// The socket inodes a process holds open.
std::set<unsigned long> SocketInodes(pid_t pid) {
  std::set<unsigned long> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char target[128];
    const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (sscanf(target, "socket:[%lu]", &inode) == 1) out.insert(inode);
  }
  closedir(d);
  return out;
}

// The remote port of each established TCP connection of the process, by
// port: how many.
std::map<int, int> EstablishedByRemotePort(pid_t pid) {
  const std::set<unsigned long> inodes = SocketInodes(pid);
  std::map<int, int> out;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      if (state != "01" || !inodes.count(inode)) continue;  // 01: established
      const size_t colon = remote.rfind(':');
      if (colon == std::string::npos) continue;
      ++out[static_cast<int>(std::stoul(remote.substr(colon + 1), nullptr, 16))];
    }
  }
  return out;
}

// The process's threads: each one's id and name.
std::vector<std::pair<pid_t, std::string>> Threads(pid_t pid) {
  std::vector<std::pair<pid_t, std::string>> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/comm");
    std::string comm;
    std::getline(in, comm);
    out.emplace_back(static_cast<pid_t>(atoi(e->d_name)), comm);
  }
  closedir(d);
  return out;
}

// How many threads of the process carry the name.
int ThreadsNamed(pid_t pid, const std::string& name) {
  int n = 0;
  for (const auto& [tid, comm] : Threads(pid)) n += comm == name;
  return n;
}

// The threads of the process that run at a lowered priority, by name: those
// the kernel runs only when nothing else wants the processor (batch or idle
// scheduling), and those with a nice value above the process's first
// thread's (a test run under nice leaves the program there too).
std::vector<std::string> LoweredPriorityThreads(pid_t pid) {
  std::vector<std::string> out;
  errno = 0;
  const int first = getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  if (errno != 0) return out;
  for (const auto& [tid, comm] : Threads(pid)) {
    const int policy = sched_getscheduler(tid);
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (policy < 0 || errno != 0) continue;  // ended meanwhile
    const int kind = policy & ~SCHED_RESET_ON_FORK;
    if (kind == SCHED_IDLE || kind == SCHED_BATCH || nice > first)
      out.push_back(comm + " (nice " + std::to_string(nice) + ")");
  }
  return out;
}

// What the program holds: the supplier-"5" phones with a connection to
// their node, the connections to the supplier-"1" node, decoding threads.
struct Held {
  std::set<int> phones;
  int swConnections = 0;
  int decoders = 0;
  std::string Text() const {
    std::string s = "supplier-5 phones connected:";
    for (int n : phones) s += " " + std::to_string(n);
    return s + "; supplier-1 connections " + std::to_string(swConnections) + "; SWDecode threads " +
           std::to_string(decoders);
  }
};

class ViewSessionsRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    ASSERT_TRUE(cloud_.Start());
    ASSERT_TRUE(screen_.Start());
    ASSERT_TRUE(screen_.display().HasWindowManager());
    vxtest::PointAtDemoCloud(run_, cloud_);
    run_.SetEnv("SDL_AUDIODRIVER", "dummy");
    Configure();
    main_ = vxtest::StartSignedIn(run_, kRoot, kLong);
    ASSERT_NE(main_, 0u) << run_.ReadLog();
    ASSERT_TRUE(vxtest::ControlRect(kRoot, kMain, "tabbox_result", &tiles_));
    ASSERT_TRUE(vxtest::ControlRect(kRoot, kMain, "box_search", &search_));
    row_ = vxtest::CardRowPictures(tiles_, 0);
    // The wall's top: the rows that begin above the list's foot, one card
    // a column, in card (= number) order.
    int rows = 0;
    while (tiles_.top + 1 + rows * (vxtest::kBigCardHeight + vxtest::kCardMargin) <= tiles_.bottom) ++rows;
    const int cards = std::min<int>(DemoCloud::kPhones, rows * static_cast<int>(row_.size()));
    for (int n = 1; n <= cards; ++n)
      if (DemoCloud::PhoneByNumber(n).streams()) inView_.insert(n);
    ASSERT_FALSE(inView_.empty());
    ASSERT_TRUE(WaitForCard(row_[0], 1)) << run_.ReadLog();
  }
  // More of the program's environment, set before it starts.
  virtual void Configure() {}
  void TearDown() override {
    if (run_.Running()) {
      run_.Signal(SIGTERM);
      run_.WaitForExit(kLong);
    }
  }

  Held Holding() {
    const std::map<int, int> ports = EstablishedByRemotePort(run_.pid());
    Held held;
    for (const DemoCloud::Phone& p : DemoCloud::Phones()) {
      const vxtest::FakeNode* node = p.supplierType == "5" ? cloud_.node(p.number) : nullptr;
      if (node && ports.count(node->port())) held.phones.insert(p.number);
    }
    auto sw = ports.find(cloud_.sw_node().port());
    held.swConnections = sw == ports.end() ? 0 : sw->second;
    held.decoders = ThreadsNamed(run_.pid(), "SWDecode");
    return held;
  }

  // Within kSettle the program holds streams only for the cards at the
  // wall's top (no supplier-"1" phone among them), and it keeps all of
  // theirs.
  void ExpectOnlyTheTopOfTheWall() { ExpectOnly(inView_); }
  // The same for the supplier-"5" phones whose cards are in view.
  void ExpectOnly(const std::set<int>& shown) {
    Held held;
    EXPECT_TRUE(WaitUntil(
        [&] {
          held = Holding();
          return std::includes(shown.begin(), shown.end(), held.phones.begin(), held.phones.end()) &&
                 held.swConnections == 0 && held.decoders == 0;
        },
        kSettle))
        << held.Text();
    EXPECT_TRUE(WaitUntil(
        [&] {
          held = Holding();
          return held.phones == shown;
        },
        kLong))
        << "the cards in view keep theirs: " << held.Text();
  }

  bool WaitForCard(const PixelRegion& card, int number) {
    return WaitUntil([&] { return vxtest::CardNumber(run_, main_, card) == number; }, kLong);
  }
  bool Search(const std::string& text) {
    return run_.Focus(main_) && run_.Click(main_, search_.left + 40, (search_.top + search_.bottom) / 2) &&
           run_.Key("ctrl+a") && run_.Key("BackSpace") && (text.empty() || run_.Type(text));
  }
  // The window of phone `number`, opened from its card found by the search
  // box; 0 when it did not come.
  unsigned long OpenFound(int number) {
    const DemoCloud::Phone phone = DemoCloud::PhoneByNumber(number);
    if (!Search(phone.padCode) || !WaitForCard(row_[0], number)) return 0;
    const unsigned long window = vxtest::OpenFromCard(run_, main_, row_[0], RoleOf(number), kLong);
    if (window == 0 || !WaitUntil([&] { return run_.Title(window) == phone.padName; }, kLong)) return 0;
    return window;
  }
  static std::string RoleOf(int number) {
    return DemoCloud::PhoneByNumber(number).supplierType == "1" ? "PadFormBD" : "PadForm";
  }

  DemoCloud cloud_;
  vxtest::OwnScreen screen_;
  ProgramRunner run_{VX_PROGRAM_PATH};
  unsigned long main_ = 0;
  vxtest::SkinRect tiles_, search_;
  std::vector<PixelRegion> row_;
  // The streaming phones whose cards the wall's top shows.
  std::set<int> inView_;
};

TEST_F(ViewSessionsRun, ScrollingTheWallDownAndBackLeavesOnlyTheCardsInViewStreaming) {
  const int x = (tiles_.left + tiles_.right) / 2, y = (tiles_.top + tiles_.bottom) / 2;
  ASSERT_TRUE(run_.Wheel(main_, x, y, 40));
  // The wall's foot holds supplier-"1" phones (30, 36): they stream.
  Held held;
  ASSERT_TRUE(WaitUntil(
      [&] {
        held = Holding();
        return held.swConnections > 0 && held.decoders > 0;
      },
      kLong))
      << held.Text() << "\n"
      << run_.ReadLog();
  ASSERT_TRUE(run_.Wheel(main_, x, y, -40));
  ASSERT_TRUE(WaitForCard(row_[0], 1));
  ExpectOnlyTheTopOfTheWall();
}

// The same program with its sound on ALSA, as on a desktop without a sound
// server (asked for a card that is not there, so that nothing sounds).
class ViewSessionsRunOnAlsa : public ViewSessionsRun {
 protected:
  void Configure() override {
    run_.SetEnv("SDL_AUDIODRIVER", "alsa");
    run_.SetEnv("ALSA_CARD", "vx_no_such_card");
  }
};

// The end of the process waits for every thread of it to leave, and a
// thread of a lowered priority may be given the processor seconds later
// while other programs keep the machine busy: the program ends on SIGTERM
// in its bound only if it has none. Watched with a phone window's sound
// started (the sound library watches for devices on a thread of its own)
// and the supplier-"1" cards at the wall's foot streaming (their pictures
// are drawn through the software GL, whose threads come with the first of
// them).
TEST_F(ViewSessionsRunOnAlsa, TheSignedInProgramRunsNoThreadAtALoweredPriority) {
  const unsigned long window = OpenFound(33);
  ASSERT_NE(window, 0u) << run_.ReadLog();
  ASSERT_TRUE(WaitUntil([&] { return run_.ReadLog().find(": playing without sound") != std::string::npos; }, kLong))
      << run_.ReadLog();
  ASSERT_TRUE(Search(""));
  ASSERT_TRUE(WaitForCard(row_[0], 1));
  const int x = (tiles_.left + tiles_.right) / 2, y = (tiles_.top + tiles_.bottom) / 2;
  ASSERT_TRUE(run_.Wheel(main_, x, y, 40));
  ASSERT_TRUE(WaitUntil([&] { return Holding().decoders > 0; }, kLong)) << Holding().Text() << "\n" << run_.ReadLog();
  std::vector<std::string> names;
  EXPECT_FALSE(WaitUntil(
      [&] {
        names = LoweredPriorityThreads(run_.pid());
        return !names.empty();
      },
      10s))
      << "threads:" << [&] {
           std::string text;
           for (const std::string& n : names) text += " " + n;
           return text;
         }();
}

TEST_F(ViewSessionsRun, ClosingWindowsWhoseCardsLeftTheViewEndsTheirStreams) {
  // Phones 33 (supplier "5") and 36 (supplier "1"), each opened from its
  // card found by the search; the search then emptied, so their cards lie
  // far below the wall's top while the windows are open.
  const unsigned long five = OpenFound(33);
  ASSERT_NE(five, 0u) << run_.ReadLog();
  const unsigned long one = OpenFound(36);
  ASSERT_NE(one, 0u) << run_.ReadLog();
  ASSERT_TRUE(Search(""));
  ASSERT_TRUE(WaitForCard(row_[0], 1));
  ASSERT_TRUE(run_.CloseWindow(five));
  ASSERT_TRUE(run_.CloseWindow(one));
  ASSERT_TRUE(run_.WaitForWindowGone("PadForm", kLong));
  ASSERT_TRUE(run_.WaitForWindowGone("PadFormBD", kLong));
  ExpectOnlyTheTopOfTheWall();
}

TEST_F(ViewSessionsRun, AWindowPagedTwentySevenTimesAndClosedLeavesOnlyTheCardsInViewStreaming) {
  // Where "下一台", the fifth tool, lies in each window: the first tool's
  // middle and the distance between tools, from the right-hand strip.
  struct Tools {
    int firstMiddle, pitch;
  };
  const std::map<std::string, Tools> tools = {{"PadForm", {40 + 22 + 25, 50}}, {"PadFormBD", {40 + 25, 58}}};
  constexpr int kNextTool = 4;

  // The phones in card order that a window pages to: billed ones.
  std::vector<int> order;
  for (const DemoCloud::Phone& p : DemoCloud::Phones())
    if (p.status == 1) order.push_back(p.number);
  ASSERT_GE(order.size(), 28u);
  ASSERT_EQ(order[0], 1);
  unsigned long window = vxtest::OpenPhoneWindowFromCard(run_, main_, row_[0], "PadForm", 1, kLong);
  ASSERT_NE(window, 0u) << run_.ReadLog();
  for (size_t i = 1; i <= 27; ++i) {
    const int from = order[i - 1], to = order[i];
    const Tools& at = tools.at(RoleOf(from));
    int w = 0, h = 0;
    ASSERT_TRUE(run_.Size(window, &w, &h));
    ASSERT_TRUE(run_.Click(window, w - vxtest::kPhoneWindowToolStrip / 2, at.firstMiddle + at.pitch * kNextTool));
    const unsigned long next = run_.WaitForWindowExcept(RoleOf(to), {window}, kLong);
    ASSERT_NE(next, 0u) << "page " << i << " to phone " << to << "\n" << run_.ReadLog();
    ASSERT_TRUE(WaitUntil([&] { return run_.Title(next) == DemoCloud::PhoneByNumber(to).padName; }, kLong))
        << "page " << i << ": " << run_.Title(next);
    // Paged on once the phone shows (a landscape phone's turned picture is
    // not read).
    if (!DemoCloud::PhoneByNumber(to).landscape) {
      ASSERT_TRUE(WaitUntil([&] { return vxtest::PhoneWindowNumber(run_, next) == to; }, kLong)) << "page " << i;
    }
    window = next;
  }
  ASSERT_TRUE(run_.CloseWindow(window));
  ASSERT_TRUE(run_.WaitForWindowGone("PadForm", kLong));
  ASSERT_TRUE(run_.WaitForWindowGone("PadFormBD", kLong));
  ExpectOnlyTheTopOfTheWall();
}

TEST_F(ViewSessionsRun, ASearchTypedKeyByKeyLeavesOnlyTheFoundCardStreaming) {
  // "03" finds phones 3 and 30 .. 36 (supplier "1": 30, 36), "033" only
  // phone 33: typed as a person does, each prefix's cards come into view
  // and stream before the next key hides them.
  ASSERT_TRUE(Search("0"));
  ASSERT_TRUE(run_.Type("3"));
  ASSERT_TRUE(WaitForCard(row_[0], 3));
  Held held;
  ASSERT_TRUE(WaitUntil(
      [&] {
        held = Holding();
        return held.phones.count(31) && held.phones.count(32) && held.swConnections > 0 && held.decoders > 0;
      },
      kLong))
      << held.Text() << "\n"
      << run_.ReadLog();
  ASSERT_TRUE(run_.Type("3"));
  ASSERT_TRUE(WaitForCard(row_[0], 33));
  ExpectOnly({33});
}

TEST_F(ViewSessionsRun, AWindowWhoseCardASearchHidStreamsOnAndClosedGivesItsSessionBackOutOfView) {
  const unsigned long window = OpenFound(33);
  ASSERT_NE(window, 0u) << run_.ReadLog();
  // Another search hides card 33 while its window is open: the window's
  // stream goes on.
  ASSERT_TRUE(Search(DemoCloud::PhoneByNumber(31).padCode));
  ASSERT_TRUE(WaitForCard(row_[0], 31));
  vxtest::FakeNode* node = cloud_.node(33);
  ASSERT_NE(node, nullptr);
  const int frames = node->VideoFramesSent();
  EXPECT_TRUE(WaitUntil([&] { return node->VideoFramesSent() > frames + 2 * DemoCloud::Options{}.fps; }, kLong))
      << "frames sent to the window: " << frames << " then " << node->VideoFramesSent();
  EXPECT_TRUE(Holding().phones.count(33)) << Holding().Text();
  // Closed, the session goes back to a card out of view: it ends.
  ASSERT_TRUE(run_.CloseWindow(window));
  ASSERT_TRUE(run_.WaitForWindowGone("PadForm", kLong));
  ExpectOnly({31});
}

}  // namespace
