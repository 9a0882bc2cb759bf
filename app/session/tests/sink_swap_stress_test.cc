// Windows closed while their controllers restart: a restart (credential
// recovery's or a reassignment's, on the video thread) looks the window's
// renderer up while the window closes. Once the window's close has set the
// card's sink, no frame may reach the renderer, which dies with the window.
// The renderers here are freed at the end of each round, so under the
// sanitizers a late frame is also a use after free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "app/core/user_manager.h"
#include "app/session/pad_control.h"
#include "testing/session_doubles/session_doubles.h"

namespace {

using namespace std::chrono_literals;
using vxtest::FakePhoneFactory;
using vxtest::RecordingPadForm;
using vxtest::RecordingSink;

// A window whose renderer lookup runs a step of the test while the
// controller is inside it.
struct ClosingWindow : RecordingPadForm {
  std::function<void()> duringLookup;
  VideoRenderSink* getDisplay() override {
    VideoRenderSink* sink = RecordingPadForm::getDisplay();
    if (auto step = std::exchange(duringLookup, nullptr)) step();
    return sink;
  }
};

TEST(SinkSwap, NoFrameReachesAClosedWindowsRendererWhileItsControllerRestarts) {
  FakePhoneFactory factory;
  auto pad = makePadInfo();
  pad->equipmentId = 31;
  pad->padCode = "AC32031";
  pad->status = 1;
  pad->cvmStatus = 100;
  pad->accessKey = "ak-31";
  pad->accessSecretKey = "sk-0031";
  auto c = std::make_shared<PadControl>(pad);
  RecordingSink card;  // the card's box: lives through the test
  card.keep = 1;

  // The decode thread: a small picture to whatever sink is set, all the time.
  std::atomic<bool> pumping{true};
  std::thread pump([&] {
    std::vector<char> pixels(8 * 8 * 4, 0x40);
    while (pumping.load()) {
      if (auto phone = factory.last())
        if (auto notic = phone->notic()) notic->OnVideoNotic(8, 8, pixels.data(), static_cast<int>(pixels.size()));
      std::this_thread::yield();
    }
  });

  int lateFrames = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    auto window = std::make_unique<ClosingWindow>();
    auto renderer = std::make_unique<RecordingSink>();
    renderer->keep = 1;
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};
    renderer->hook = [&](const std::shared_ptr<VideoFrame>&) {
      if (closed.load()) ++late;
    };
    window->display = renderer.get();
    {
      auto lock = UserManager::getInstance().lock();
      pad->windowOpen = true;
    }
    // The window opens as the phone window does.
    c->setPadForm(window.get());
    c->setVideoRenderSink(renderer.get());
    // ... and closes as it does: itself first, then the card's sink.
    auto close = [&] {
      {
        auto lock = UserManager::getInstance().lock();
        pad->windowOpen = false;
      }
      c->setPadForm(nullptr);
      c->setVideoRenderSink(&card);
      closed = true;
    };
    std::thread closer;
    if (round % 2 == 0) {
      // The close runs whole between the restart's lookup and its use of
      // what it found (the restart's thread paused there).
      window->duringLookup = close;
    } else {
      // The close on the UI thread while the restart runs on the video
      // thread.
      window->duringLookup = [&] { closer = std::thread(close); };
    }
    std::thread restart([&] {
      c->stop2();
      c->start();
    });
    restart.join();
    if (!closed.load() && !closer.joinable()) closer = std::thread(close);
    if (closer.joinable()) closer.join();
    // Pictures go on, to the card.
    const size_t shown = card.count();
    ASSERT_TRUE(card.waitForFrames(shown + 3, 10s));
    lateFrames += late.load();
    EXPECT_EQ(late.load(), 0);
    window.reset();
    renderer.reset();
  }
  EXPECT_EQ(lateFrames, 0);
  pumping = false;
  pump.join();
  c->stop2();
}

}  // namespace
