/*
 * Tests AudioCapture from its ADTS header through encoding to its error texts and start/stop
 * rules. All but the header test and the last one run it on a fake back end, whose shared state
 * supplies the PCM and the failures and counts the stream calls, while a Recorder keeps the units
 * delivered. A capture is initialised, started with a callback and stopped; the last test does the
 * same with the real PortAudio back end.
 */
#include "app/session/audio_capture.h"

#include <gtest/gtest.h>

#include <memory>

#include "app/session/tests/media_test_support.h"
#include "testing/streams/streams.h"

using mediatest::FakeAudioBackend;
using mediatest::FakeAudioState;
using mediatest::Recorder;
using mediatest::Unit;

namespace {

// Gives 16-bit PCM of a 440 Hz tone, the frequency the decoded sound is later checked for. The
// rate is fixed at 44100 Hz, whatever rate a test passes to init.
std::vector<int16_t> Tone(int channels, int ms) {
  streams::ToneSpec spec;
  spec.sample_rate = 44100;
  spec.channels = channels;
  spec.frequency = 440;
  spec.duration_ms = ms;
  return streams::TonePcm(spec);
}

}  // namespace

// The third byte carries the rate index, the fourth the channel count in its top two bits (2 gives
// 0x80, 1 gives 0x40). The length L is spread over the next two: 1543 >> 3 = 0xC0, and its low
// three bits, 7, become 7 << 5 | 0x1F = 0xFF. For 775 the first of them is 0x60 and the second
// again 0xFF.
TEST(AudioCapture, AdtsHeaderFollowsChannelsSizeAndRate) {
  struct Case {
    int rate, channels;
    unsigned maxBytes;
    std::array<uint8_t, 7> header;
  };
  // Frame length L = maxBytes + 7: 1543 = 0x607 and 775 = 0x307.
  const Case cases[] = {
      {44100, 2, 1536, {0xFF, 0xF1, 0x50, 0x80, 0xC0, 0xFF, 0xFC}},
      {44100, 1, 768, {0xFF, 0xF1, 0x50, 0x40, 0x60, 0xFF, 0xFC}},
      // Index 3 for 48000 Hz: 0x40 | 3 << 2.
      {48000, 2, 1536, {0xFF, 0xF1, 0x4C, 0x80, 0xC0, 0xFF, 0xFC}},
      // Index 8 for 16000 Hz, one channel.
      {16000, 1, 768, {0xFF, 0xF1, 0x60, 0x40, 0x60, 0xFF, 0xFC}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AudioCapture::adtsHeader(c.rate, c.channels, c.maxBytes), c.header)
        << c.rate << " Hz, " << c.channels << " channels";
  }
}

// Sends one second of stereo through the encoder and decodes the units again, so the check is on
// the sound itself and not on exact encoded bytes, of which only the header and the size limit are
// fixed.
TEST(AudioCapture, StereoToneComesBackFromTheEncodedUnits) {
  auto state = std::make_shared<FakeAudioState>();
  state->pcm = Tone(2, 1000);
  AudioCapture capture(std::make_unique<FakeAudioBackend>(state));
  ASSERT_TRUE(capture.init(44100, 2, 128000)) << capture.getLastError();
  // Counted over both channels: 1024 frames of 2 samples. The stream below is opened with 1024,
  // since PortAudio counts frames.
  EXPECT_EQ(capture.getInputSamples(), 2048u);
  EXPECT_EQ(capture.getMaxOutputBytes(), 1536u);

  Recorder recorder;
  ASSERT_TRUE(capture.start(recorder.callback(true))) << capture.getLastError();
  EXPECT_EQ(state->framesPerBuffer, 1024u);
  EXPECT_EQ(state->channels, 2);
  // Stopping before the fake has finished could cut the tone short and leave too few units for the
  // checks below.
  ASSERT_TRUE(mediatest::WaitUntil([&] { return state->finished.load(); }));
  capture.stop();

  const std::vector<Unit> units = recorder.units();
  // One second holds 44100 / 1024, about 43 blocks, so 30 leaves room for what the encoder holds
  // back.
  ASSERT_GT(units.size(), 30u);
  // The header comes first and once, as kind 0; every later unit must be kind 1, encoded audio.
  // The decoder needs the two apart.
  EXPECT_EQ(units[0].kind, 0);
  EXPECT_EQ(units[0].data, (std::vector<uint8_t>{0xFF, 0xF1, 0x50, 0x80, 0xC0, 0xFF, 0xFC}));
  std::vector<std::vector<uint8_t>> aac;
  for (size_t i = 1; i < units.size(); ++i) {
    EXPECT_EQ(units[i].kind, 1);
    EXPECT_LE(units[i].data.size(), 1536u);
    aac.push_back(units[i].data);
  }

  int channels = 0, rate = 0;
  const std::vector<int16_t> pcm = mediatest::DecodeAac(units[0].data, aac, &channels, &rate);
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(rate, 44100);
  // Skip the encoder's start-up and compare the steady part.
  ASSERT_GT(pcm.size(), 2u * 44100 / 2);
  // The samples are interleaved, so this drops 4096 frames at the front and 2048 at the end. The
  // length check above keeps the range valid: 8192 + 4096 = 12288 samples, well under 44100.
  const std::vector<int16_t> steady(pcm.begin() + 2 * 4096, pcm.end() - 2 * 2048);
  EXPECT_GT(streams::ToneShare(steady, 2, 44100, 440), 0.9);
  // A second frequency that was never played shows that the share measured at 440 Hz is not simply
  // high for any sound.
  EXPECT_LT(streams::ToneShare(steady, 2, 44100, 1000), 0.05);
}

// Each case breaks one step. The first three fail in init; the others pass init and fail in start,
// because the device is looked up and the stream opened only there.
TEST(AudioCapture, FailuresGiveTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(FakeAudioState&)> setup;
    int rate, channels;
    bool initOk;
    const char* error;
  };
  const Case cases[] = {
      {"back end refuses", [](FakeAudioState& s) { s.initError = -9999; }, 44100, 2, false,
       "PortAudio初始化失败: fake error -9999"},
      {"no channels", [](FakeAudioState&) {}, 44100, 0, false, "FAAC编码器打开失败"},
      {"rate the encoder refuses", [](FakeAudioState&) {}, 12345, 2, false, "设置FAAC配置失败"},
      {"no input device", [](FakeAudioState& s) { s.hasDevice = false; }, 44100, 2, true,
       "没有找到默认音频输入设备"},
      {"stream does not open", [](FakeAudioState& s) { s.openError = -9996; }, 44100, 2, true,
       "打开音频流失败: fake error -9996"},
      {"stream does not start", [](FakeAudioState& s) { s.startError = -9986; }, 44100, 2, true,
       "启动音频流失败: fake error -9986"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<FakeAudioState>();
    state->pcm = Tone(2, 100);
    c.setup(*state);
    Recorder recorder;
    {
      // The inner scope destroys the capture before the counts are read, so they include what its
      // destructor releases. The test's own pointer keeps the state alive.
      AudioCapture capture(std::make_unique<FakeAudioBackend>(state));
      ASSERT_EQ(capture.init(c.rate, c.channels, 128000), c.initOk);
      if (c.initOk) {
        EXPECT_FALSE(capture.start(recorder.callback(true)));
      }
      EXPECT_EQ(capture.getLastError(), c.error);
      EXPECT_FALSE(capture.isRunning());
    }
    EXPECT_TRUE(recorder.units().empty());
    // Whatever was opened is closed again, and the back end is let go once.
    EXPECT_EQ(state->opened.load(), state->closed.load());
    // A back end that failed to initialise must not be terminated. When only the encoder fails,
    // the back end is already up and still needs its one terminate.
    EXPECT_EQ(state->terminated.load(), state->initError != 0 ? 0 : 1);
  }
}

TEST(AudioCapture, StartBeforeInitAndSecondStartLeaveARunningCaptureAlone) {
  auto state = std::make_shared<FakeAudioState>();
  state->pcm = Tone(2, 200);
  state->loop = true;
  state->paced = true;
  AudioCapture capture(std::make_unique<FakeAudioBackend>(state));
  Recorder first, second;
  EXPECT_FALSE(capture.start(first.callback(true)));
  EXPECT_EQ(capture.getLastError(), "音频采集器未初始化");

  ASSERT_TRUE(capture.init(44100, 2, 128000));
  ASSERT_TRUE(capture.start(first.callback(true)));
  // The refused start must leave the running stream and its receiver as they were, though it does
  // replace the last error text.
  EXPECT_FALSE(capture.start(second.callback(true)));
  EXPECT_EQ(capture.getLastError(), "音频采集器已经在运行");
  EXPECT_TRUE(capture.isRunning());
  // The first receiver keeps getting units; the second gets none.
  EXPECT_TRUE(first.waitFor([](const std::vector<Unit>& u) { return u.size() >= 4; }));
  capture.stop();
  EXPECT_FALSE(capture.isRunning());
  EXPECT_TRUE(second.units().empty());
  EXPECT_EQ(state->stopped.load(), 1);
  EXPECT_EQ(state->closed.load(), 1);
  // Counted after stop has returned, so the comparison at the end shows that the second stop
  // delivers nothing more.
  const size_t after = first.units().size();
  capture.stop();  // not running: nothing happens
  EXPECT_EQ(state->stopped.load(), 1);
  EXPECT_EQ(first.units().size(), after);
}

// The outcome depends on the machine, so a separate back end is asked first whether there is an
// input device, and that answer decides which result is expected.
TEST(AudioCapture, RealDeviceRecordsOrReportsThatThereIsNone) {
  bool hasInput = false;
  {
    auto probe = makePortAudioBackend();
    if (probe->initialize() != 0) {
      GTEST_SKIP() << "PortAudio does not initialise here";
    }
    // PortAudio reports a missing default device as a negative index. The probe is terminated
    // before the capture brings up its own back end.
    hasInput = probe->defaultInputDevice() >= 0;
    probe->terminate();
  }
  AudioCapture capture;
  // Must succeed even without a microphone, as a missing device is reported by start.
  ASSERT_TRUE(capture.init(44100, 2, 128000)) << capture.getLastError();
  Recorder recorder;
  const bool started = capture.start(recorder.callback(true));
  if (!hasInput) {
    EXPECT_FALSE(started);
    EXPECT_EQ(capture.getLastError(), "没有找到默认音频输入设备");
    return;
  }
  ASSERT_TRUE(started) << capture.getLastError();
  EXPECT_TRUE(recorder.waitFor([](const std::vector<Unit>& u) { return u.size() >= 3; }));
  capture.stop();
  EXPECT_EQ(recorder.units()[0].kind, 0);
}
