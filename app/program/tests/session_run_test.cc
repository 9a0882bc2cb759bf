// The real program against the demo account's stand-in cloud, where its
// sessions are made and ended: quit while the card previews start and stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "testing/fake_cloud/demo_cloud.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/sign_in_steps.h"
#include "testing/program_runner/skin_points.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vxtest::DemoCloud;
using vxtest::FakeService;
using vxtest::ProgramRunner;

const std::string kRoot = VX_SOURCE_DIR "/resources/";
// Generous: the machine may be loaded.
constexpr auto kLong = 60s;

class SessionRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    ASSERT_TRUE(display_.Start(1920, 1080));
    use_ = std::make_unique<vxtest::UseDisplay>(display_.name());
  }

  // A run of the program against the cloud; later runs share the first
  // run's folders (the same user, signed in by itself). `sound` names the
  // sound library's driver.
  std::unique_ptr<ProgramRunner> NewRun(const std::string& sound) {
    auto run = std::make_unique<ProgramRunner>(VX_PROGRAM_PATH);
    run->SetEnv("VANTORIX_API_URL", cloud_.service().BaseUrl());
    run->SetEnv("VANTORIX_H5_URL", cloud_.service().BaseUrl());
    run->SetEnv("VANTORIX_CA_FILE", cloud_.platform().ca_file());
    run->SetEnv("VANTORIX_SDK_URL", cloud_.platform().BaseUrl());
    run->SetEnv("VANTORIX_STATS_URL", cloud_.platform().BaseUrl());
    run->SetEnv("SDL_AUDIODRIVER", sound);
    if (first_) run->ShareFoldersWith(*first_);
    return run;
  }

  DemoCloud cloud_;
  vxtest::OwnDisplay display_;
  std::unique_ptr<vxtest::UseDisplay> use_;
  ProgramRunner* first_ = nullptr;
};

TEST_F(SessionRun, QuittingWhilePreviewsStartAndStopEndsNormally) {
  DemoCloud::Options options;
  // Short streams: every preview ends and connects again all the time.
  options.max_stream_ms = 400;
  ASSERT_TRUE(cloud_.Start(options));
  auto first = NewRun("dummy");
  first_ = first.get();
  ASSERT_TRUE(first->Start());
  const unsigned long main =
      vxtest::SignInToMainWindow(*first, kRoot, FakeService::kDemoMobile, FakeService::kDemoPassword, true, kLong);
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

}  // namespace
