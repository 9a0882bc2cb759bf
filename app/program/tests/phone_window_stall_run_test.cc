// A stream that stalls in the real program's phone windows, on a virtual
// screen with a window manager. The stand-in cloud runs as a process of its
// own with two phones on the wall (1 of supplier "5", 23 of supplier "1");
// SIGSTOP holds it still with every connection open, as a node that stopped
// answering does. Within 5 s each window's delay indicator leaves its green
// live delay for the red "未测得", and once the stand-in goes on (SIGCONT)
// it shows a live delay again by itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/fake_cloud/demo_process.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/signed_in_run.h"
#include "testing/program_runner/skin_points.h"

namespace {

using namespace std::chrono_literals;
using vxtest::ProgramRunner;
using vxtest::WaitUntil;

const std::string kRoot = VX_SOURCE_DIR "/resources/";
constexpr auto kLong = 60s;
// The delay dot's colours: green below 90 ms, red for 150 ms or more and
// for no delay measured.
constexpr uint32_t kGreen = 0x3CC36B, kRed = 0xF04A4A;

struct WindowKind {
  std::string role;
  std::string skin;
  size_t column = 0;  // of its card
  int phone = 0;
};
const WindowKind kKinds[] = {{"PadForm", "vexa/control_form_01.xml", 0, 1},
                             {"PadFormBD", "vexa/control_form.xml", 1, 23}};

// Ports of this process's stand-in (a taken port falls back anyway).
int BasePort() { return 25500 + static_cast<int>(getpid() % 20) * 50; }

class StalledStreamRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    char templ[] = "/tmp/vx-stall-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    state_ = templ;
    ASSERT_TRUE(cloud_.Start(state_, BasePort(), 180s, {"--phones", "1,23"})) << cloud_.addresses();
    cloud_.PointAt(*run_);
    ASSERT_TRUE(program_.Start(kLong)) << run_->Output() << run_->ReadLog();
    ASSERT_GE(program_.cards().size(), 2u);
  }
  void TearDown() override {
    cloud_.Signal(SIGCONT);
    EXPECT_TRUE(program_.End(kLong));
    cloud_.Stop();
    if (!state_.empty()) std::system(("rm -rf '" + state_ + "'").c_str());
  }

  // Opens the window of the kind's card once the card shows its phone; the
  // window once its picture shows the phone too, else 0.
  unsigned long Open(const WindowKind& kind) {
    return program_.OpenPhoneWindow(kind.column, kind.role, kind.phone, kLong);
  }

  // The colour of the window's delay dot: a run of green or red across the
  // dot's middle row at least as wide as the dot but for its blended edges
  // (the dot's place along the title row follows texts the screen's fonts
  // measure). 0 when there is none.
  uint32_t DotColour(unsigned long window, const WindowKind& kind) {
    vxtest::SkinRect dot;
    int w = 0, h = 0;
    if (!vxtest::ControlRect(kRoot, kind.skin, "image_pad_delay", &dot) || !run_->Size(window, &w, &h)) return 0;
    const std::vector<uint32_t> row = run_->Pixels(window, 0, (dot.top + dot.bottom) / 2, w, 1);
    const int needed = dot.right - dot.left - 2;
    uint32_t colour = 0;
    int length = 0;
    for (uint32_t p : row) {
      length = p == colour ? length + 1 : 1;
      colour = p;
      if ((colour == kGreen || colour == kRed) && length >= needed) return colour;
    }
    return 0;
  }

  size_t StallLines(const WindowKind& kind) {
    return vxtest::CountIn(run_->ReadLog(), kind.role + ": the stream stalled");
  }

  std::string state_;
  vxtest::DemoProcess cloud_;
  vxtest::SignedInRun program_;
  ProgramRunner* run_ = &program_.run();
};

TEST_F(StalledStreamRun, BothWindowsLeaveGreenWhenTheNodeStopsAndComeBackAfterIt) {
  for (const WindowKind& kind : kKinds) {
    SCOPED_TRACE(kind.role);
    const unsigned long window = Open(kind);
    ASSERT_NE(window, 0u) << run_->ReadLog();
    ASSERT_TRUE(WaitUntil([&] { return DotColour(window, kind) == kGreen; }, kLong)) << run_->ReadLog();
    const size_t stalls = StallLines(kind);

    ASSERT_TRUE(cloud_.Signal(SIGSTOP));
    // Red because nothing is measured, not a long delay: the window says
    // so in its log as it turns.
    const bool left = WaitUntil([&] { return DotColour(window, kind) == kRed && StallLines(kind) > stalls; }, 5s);
    ASSERT_TRUE(cloud_.Signal(SIGCONT));
    EXPECT_TRUE(left) << "dot " << std::hex << DotColour(window, kind) << "\n" << run_->ReadLog();

    EXPECT_TRUE(WaitUntil([&] { return DotColour(window, kind) == kGreen; }, kLong)) << run_->ReadLog();
    ASSERT_TRUE(run_->CloseWindow(window));
    ASSERT_TRUE(run_->WaitForWindowGone(kind.role, kLong));
  }
}

}  // namespace
