/*
 * Runs the sender end to end with a scripted microphone and a camera file, while a recorder stands
 * in as the external sender. Audio and video units arrive from different threads, so the tests
 * wait on conditions over the recorded units and then compare kinds, order and counts. Within a
 * run the order is external sender, init, start, stop. Failures are checked through the error text
 * and the microphone's open and close counters.
 */
#include "app/session/cloud_phone_sender.h"

#include <gtest/gtest.h>

#include <memory>

#include "app/session/tests/media_test_support.h"
#include "testing/streams/streams.h"

using mediatest::FakeAudioBackend;
using mediatest::FakeAudioState;
using mediatest::Recorder;
using mediatest::Unit;

namespace {

// Built on the first call and then shared by the tests of this program: 60 pictures at 30
// frames/s, about two seconds of video.
const std::string& CameraFile() {
  static const std::string file = mediatest::MakeCameraFile(640, 480, 60, 30);
  return file;
}

// Compared byte for byte with the first unit of a run, so a change of the audio setup passed to
// init can require a change here.
const std::vector<uint8_t> kHeader{0xFF, 0xF1, 0x50, 0x80, 0xC0, 0xFF, 0xFC};

}  // namespace

TEST(CloudPhoneSender, StartFailuresGiveTheirTextsAndLeaveNothingRunning) {
  struct Case {
    const char* name;
    bool setSender;
    bool init;
    std::string cameraFile;
    const char* error;
    // Expected for both opens and closes: a failed start must close whatever it opened, so the
    // last case wants 1 and 1, the others 0 and 0.
    int streamsOpened;
  };
  const Case cases[] = {
      {"start before init", true, false, CameraFile(), "启动音频采集失败: 音频采集器未初始化", 0},
      {"no external sender", false, true, CameraFile(), "未设置外部发送器，请先调用setExternalSender", 0},
      // The audio capture starts and is stopped again.
      {"camera does not start", true, true, "/nonexistent/camera.avi", "启动视频采集失败: 视频采集器未初始化", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mic = mediatest::ToneMicrophone();
    Recorder recorder;
    CloudPhoneSender sender(std::make_unique<FakeAudioBackend>(mic), c.cameraFile);
    if (c.setSender) sender.setExternalSender(&recorder);
    // The result is left unchecked because init itself fails for the missing camera file; start
    // must then still fail with the video text.
    if (c.init) sender.init(0, 1280, 720, 44100, 2);
    EXPECT_FALSE(sender.start());
    EXPECT_EQ(sender.getLastError(), c.error);
    EXPECT_FALSE(sender.isRunning());
    EXPECT_EQ(mic->opened.load(), c.streamsOpened);
    EXPECT_EQ(mic->closed.load(), c.streamsOpened);
    EXPECT_TRUE(recorder.units().empty());
  }
}

TEST(CloudPhoneSender, InitFailuresNameTheCapture) {
  auto mic = mediatest::ToneMicrophone();
  // The code comes back at the end of the expected text, behind the prefixes of the sender and of
  // the audio capture.
  mic->initError = -10000;
  CloudPhoneSender noAudio(std::make_unique<FakeAudioBackend>(mic), CameraFile());
  EXPECT_FALSE(noAudio.init(0, 1280, 720, 44100, 2));
  EXPECT_EQ(noAudio.getLastError(), "音频采集器初始化失败: PortAudio初始化失败: fake error -10000");

  CloudPhoneSender noCamera(std::make_unique<FakeAudioBackend>(mediatest::ToneMicrophone()), "/nonexistent/camera.avi");
  EXPECT_FALSE(noCamera.init(0, 1280, 720, 44100, 2));
  EXPECT_EQ(noCamera.getLastError(), "视频采集器初始化失败: 无法打开摄像头设备");
}

TEST(CloudPhoneSender, RefusedUnitsAreReportedAndTheNextOnesStillSent) {
  Recorder recorder;
  // Refuses the first audio unit and the first video unit of kind 0 with -1, the code both
  // messages must show.
  recorder.refuseFirst(true, 0, -1);
  recorder.refuseFirst(false, 0, -1);
  CloudPhoneSender sender(std::make_unique<FakeAudioBackend>(mediatest::ToneMicrophone()), CameraFile());
  sender.setExternalSender(&recorder);
  ASSERT_TRUE(sender.init(0, 1280, 720, 44100, 2)) << sender.getLastError();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(sender.start()) << sender.getLastError();
  // Kept in a variable so that the sender is stopped and stderr is given back before a failed wait
  // ends the test.
  const bool flowing = recorder.waitFor([](const std::vector<Unit>& units) {
    size_t audio = 0, video = 0;
    for (const auto& u : units) (u.audio ? audio : video) += 1;
    return audio >= 3 && video >= 3;
  });
  sender.stop();
  const std::string errors = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(flowing);
  EXPECT_NE(errors.find("外部发送器音频发送失败，错误码: -1\n"), std::string::npos) << errors;
  EXPECT_NE(errors.find("外部发送器视频发送失败，错误码: -1\n"), std::string::npos) << errors;
  // The refused header and parameter set were followed by the next units.
  EXPECT_GE(recorder.count(true, 1), 2u);
  // Exactly one: the refusal of kind 0 must not make the sender start the parameter sets over.
  EXPECT_EQ(recorder.count(false, 1), 1u);
  EXPECT_GE(recorder.count(false, 2), 1u);
}

TEST(CloudPhoneSender, BlowOnAndOffHandsOverTheHeaderFirstAndStopsWhileThreadsAreInside) {
  auto mic = mediatest::ToneMicrophone();
  Recorder recorder;
  CloudPhoneSender sender(std::make_unique<FakeAudioBackend>(mic), CameraFile());
  sender.setExternalSender(&recorder);
  ASSERT_TRUE(sender.init(0, 1280, 720, 44100, 2)) << sender.getLastError();
  mediatest::MustReturnWithin("start", std::chrono::seconds(10), [&] { ASSERT_TRUE(sender.start()); });
  EXPECT_TRUE(sender.isRunning());
  EXPECT_FALSE(sender.start());
  EXPECT_EQ(sender.getLastError(), "发送器已经在运行");

  ASSERT_TRUE(recorder.waitFor([](const std::vector<Unit>& units) {
    size_t audio = 0, video = 0;
    for (const auto& u : units) (u.audio ? audio : video) += 1;
    return audio >= 3 && video >= 3;
  }));
  // The camera thread stays inside the external sender, holding the
  // sender's lock; the audio thread comes in behind it with its next buffer.
  recorder.holdVideo(true);
  // Both threads must be inside before stop is called, otherwise the test would not exercise
  // stopping under contention.
  ASSERT_TRUE(recorder.waitUntilHeld());
  ASSERT_TRUE(mediatest::WaitUntil([&] { return mic->inCallback.load(); }));

  std::atomic<bool> stopping{false};
  // This thread is blocked in stop below, so another one has to let the camera thread go, and only
  // once stopping has begun.
  std::thread releaser([&] {
    mediatest::WaitUntil([&] { return stopping.load(); });
    recorder.holdVideo(false);
  });
  mediatest::MustReturnWithin("stop", std::chrono::seconds(10), [&] {
    stopping = true;
    sender.stop();
    // Marked as soon as stop returns; lateCalls, checked below, must then stay 0.
    recorder.markStopped();
  });
  releaser.join();
  EXPECT_FALSE(sender.isRunning());
  EXPECT_EQ(mic->stopped.load(), 1);
  EXPECT_EQ(mic->closed.load(), 1);

  const std::vector<Unit> units = recorder.units();
  ASSERT_FALSE(units.empty());
  EXPECT_TRUE(units[0].audio);
  EXPECT_EQ(units[0].kind, 0);
  EXPECT_EQ(units[0].data, kHeader);
  EXPECT_EQ(recorder.count(true, 0), 1u);
  EXPECT_EQ(recorder.count(false, 0), 1u);
  EXPECT_EQ(recorder.lateCalls(), 0);

  // Switching on again starts over with the header.
  Recorder second;
  // The second recorder is declared after the sender and so destroyed before it; the stop below
  // has to finish first.
  sender.setExternalSender(&second);
  ASSERT_TRUE(sender.init(0, 1280, 720, 44100, 2)) << sender.getLastError();
  mediatest::MustReturnWithin("second start", std::chrono::seconds(10), [&] { ASSERT_TRUE(sender.start()); });
  ASSERT_TRUE(second.waitFor([](const std::vector<Unit>& u) { return u.size() >= 2; }));
  mediatest::MustReturnWithin("second stop", std::chrono::seconds(10), [&] { sender.stop(); });
  EXPECT_EQ(second.units()[0].data, kHeader);
}
