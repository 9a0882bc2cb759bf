// The real program against the demo account's stand-in cloud, where its
// sessions are made and ended: quit while the card previews start and stop,
// and a phone window opened, closed and opened again on a machine that has
// no sound device.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "sdk/channel_interface/frame.h"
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
// Generous: the machine may be loaded.
constexpr auto kLong = 60s;

class SessionRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    ASSERT_TRUE(screen_.Start());
  }

  // A run of the program against the cloud; later runs share the first
  // run's folders (the same user, signed in by itself). `sound` names the
  // sound library's driver.
  std::unique_ptr<ProgramRunner> NewRun(const std::string& sound) {
    auto run = std::make_unique<ProgramRunner>(VX_PROGRAM_PATH);
    vxtest::PointAtDemoCloud(*run, cloud_);
    run->SetEnv("SDL_AUDIODRIVER", sound);
    if (first_) run->ShareFoldersWith(*first_);
    return run;
  }

  DemoCloud cloud_;
  vxtest::OwnScreen screen_;
  ProgramRunner* first_ = nullptr;
};

TEST_F(SessionRun, QuittingWhilePreviewsStartAndStopEndsNormally) {
  DemoCloud::Options options;
  // Short streams: every preview ends and connects again all the time.
  options.max_stream_ms = 400;
  ASSERT_TRUE(cloud_.Start(options));
  auto first = NewRun("dummy");
  first_ = first.get();
  const unsigned long main = vxtest::StartSignedIn(*first, kRoot, kLong, true);
  ASSERT_NE(main, 0u) << first->Output() << first->ReadLog();
  ASSERT_TRUE(first->Signal(SIGTERM));
  ASSERT_TRUE(first->WaitForExit(kLong)) << first->ReadLog();
  EXPECT_EQ(first->ExitCode(), 0) << "signal " << first->TermSignal() << "\n" << first->Output();

  // Signed in by itself from now on; quit 0 to 1.8 s after the main window
  // shows, the card list scrolled to and fro meanwhile so that previews
  // also stop and start for leaving and entering the view.
  vxtest::SkinRect tiles;
  ASSERT_TRUE(vxtest::ControlRect(kRoot, "vexa/main_form.xml", "tabbox_result", &tiles));
  const int wheelX = (tiles.left + tiles.right) / 2, wheelY = (tiles.top + tiles.bottom) / 2;
  for (int i = 0; i < 7; ++i) {
    auto run = NewRun("dummy");
    ASSERT_TRUE(run->Start());
    const unsigned long window = run->WaitForWindow("MainForm", kLong);
    ASSERT_NE(window, 0u) << run->ReadLog();
    const auto until = Clock::now() + std::chrono::milliseconds(300 * i);
    for (int step = 0; Clock::now() < until; ++step) run->Wheel(window, wheelX, wheelY, step % 2 ? -3 : 3);
    ASSERT_TRUE(run->Signal(SIGTERM));
    ASSERT_TRUE(run->WaitForExit(kLong)) << run->ReadLog();
    EXPECT_EQ(run->ExitCode(), 0) << "run " << i << " signal " << run->TermSignal() << "\n" << run->Output();
  }
}

TEST_F(SessionRun, WithoutASoundDeviceAPhoneWindowShowsTakesInputAndOpensAgainAtOnce) {
  DemoCloud::Options options;
  // The phones stream at the size asked: a click on a freshly opened window
  // lands while the stream changes from the card's size to the window's.
  options.follow_requested_video = true;
  ASSERT_TRUE(cloud_.Start(options));
  // A sound driver that does not exist: no sound device at all.
  auto run = NewRun("vx-no-sound-device");
  const unsigned long main = vxtest::StartSignedIn(*run, kRoot, kLong);
  ASSERT_NE(main, 0u) << run->Output() << run->ReadLog();
  const std::vector<vxtest::PixelRegion> row = vxtest::FirstCardRow(kRoot);
  ASSERT_FALSE(row.empty());
  const vxtest::PixelRegion card = row.front();
  ASSERT_TRUE(WaitUntil([&] { return vxtest::CardNumber(*run, main, card) == 1; }, kLong)) << run->ReadLog();
  vxtest::FakeNode& phone1 = *cloud_.node(1);

  for (int open = 0; open < 2; ++open) {
    // The same spot clicked again: the second open is as quick as the
    // first (a click's pointer move once waited out its 15 s limit here).
    const auto clicked = Clock::now();
    const unsigned long window = vxtest::OpenFromCard(*run, main, card, "PadForm", kLong);
    ASSERT_NE(window, 0u) << run->ReadLog();
    EXPECT_LT(Clock::now() - clicked, 10s) << "open " << open;
    // The picture shows phone 1 below the title row, left of the tools.
    auto windowShows = [&] { return vxtest::PhoneWindowNumber(*run, window) == 1; };
    EXPECT_TRUE(WaitUntil(windowShows, kLong)) << "open " << open << "\n" << run->ReadLog();
    // A click on the picture reaches the phone.
    int width = 0, height = 0;
    ASSERT_TRUE(run->Size(window, &width, &height));
    phone1.ClearReceived();
    ASSERT_TRUE(run->Click(window, (width - 42) / 2, 40 + (height - 80) / 2));
    EXPECT_TRUE(WaitUntil([&] { return phone1.Count(channel_interface::kTouchReq) >= 2; }, kLong))
        << "open " << open << "\n" << run->ReadLog();
    ASSERT_TRUE(run->CloseWindow(window));
    ASSERT_TRUE(run->WaitForWindowGone("PadForm", kLong));
  }
  // Quietly: no error reached the window, the missing sound was logged once.
  const std::string log = run->ReadLog();
  EXPECT_EQ(log.find("onSessionError"), std::string::npos) << log;
  size_t said = 0;
  for (size_t at = log.find("playing without sound"); at != std::string::npos;
       at = log.find("playing without sound", at + 1))
    ++said;
  EXPECT_EQ(said, 1u) << log;
  ASSERT_TRUE(run->Signal(SIGTERM));
  ASSERT_TRUE(run->WaitForExit(kLong)) << run->ReadLog();
  EXPECT_EQ(run->ExitCode(), 0) << "signal " << run->TermSignal();
}

}  // namespace
