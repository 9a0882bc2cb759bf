// The audio output's queue policies, driven through its callback with an
// injected clock on a paused device, and real playback into SDL's disk
// driver.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sdk/audio_output/sdl_audio_output.h"

namespace audio_output_interface {
namespace {

// Picks SDL's audio driver for this process, if nothing chose one yet.
bool UseDriver(const char* driver) {
  if (SDL_WasInit(SDL_INIT_AUDIO) == 0) setenv("SDL_AUDIODRIVER", driver, 1);
  return true;
}

// Real playback: everything written through the output lands in SDL's disk
// driver's file, in order. Runs first, so that this process picks the disk
// driver (ctest runs every case in its own process).
TEST(AudioOutputDisk, PcmLandsInTheDiskFile) {
  if (SDL_WasInit(SDL_INIT_AUDIO) != 0 && std::string(SDL_GetCurrentAudioDriver()) != "disk")
    GTEST_SKIP() << "another audio driver already runs in this process";
  const std::string path = ::testing::TempDir() + "audio_output_disk_" + std::to_string(getpid()) + ".raw";
  std::remove(path.c_str());
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);

  // A ramp of 16-bit stereo samples in blocks of 1920 samples.
  constexpr int kBlocks = 6, kSamples = 1920, kChannels = 2;
  std::vector<int16_t> pcm(kBlocks * kSamples * kChannels);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i * 7 - 20000);

  auto out = IAudioOutputInterface::CreateAudioOutput();
  ASSERT_EQ(out->Init(kChannels, kSamples, 48000, 3, 16, 4), 0);
  for (int b = 0; b < kBlocks; ++b) {
    codec_interface::CAudioDecodeOutParam rec;
    rec.data[0].data = reinterpret_cast<uint8_t*>(&pcm[b * kSamples * kChannels]);
    rec.data[0].size = kSamples * kChannels * 2;
    rec.count = 1;
    ASSERT_EQ(out->PushPcm(&rec), 0);
    rec.count = 0;  // the record only borrowed the bytes
  }
  out->Play();
  // While paused, SDL's audio thread still feeds the device silence, so the
  // file may begin with zeros; our ramp starts at a non-zero sample.
  const size_t want = pcm.size() * 2;
  const size_t cap = want + (1u << 20);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<char> bytes;
  size_t start = 0;
  bool found = false;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    std::ifstream f(path, std::ios::binary);
    bytes.assign(cap, 0);
    f.read(bytes.data(), static_cast<std::streamsize>(cap));
    bytes.resize(static_cast<size_t>(f.gcount()));
    start = 0;
    while (start < bytes.size() && bytes[start] == 0) ++start;
    start -= start % 4;  // whole stereo frames
    found = bytes.size() >= start + want;
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling the file, bounded
  }
  out->Stop();
  ASSERT_TRUE(found);
  EXPECT_EQ(std::memcmp(bytes.data() + start, pcm.data(), want), 0);
  std::remove(path.c_str());
  // Later cases of this process open devices of the same driver.
  setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
}

// A program starts the audio system ahead of its first output, from any
// thread, several at once; the start happens once and outputs made later
// open their devices on it.
TEST(AudioOutputStart, StartedAheadFromManyThreadsThenUsedByAnOutput) {
  UseDriver("dummy");
  constexpr int kThreads = 4;
  std::atomic<int> ready{0}, started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();  // bounded: every thread arrives
      if (IAudioOutputInterface::StartAudioSystem()) ++started;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), kThreads);
  ASSERT_NE(SDL_WasInit(SDL_INIT_AUDIO), 0u);
  const std::string driver = SDL_GetCurrentAudioDriver();

  auto out = IAudioOutputInterface::CreateAudioOutput();
  ASSERT_EQ(out->Init(2, 1024, 48000, 3, 8, 2), 0);
  EXPECT_EQ(driver, SDL_GetCurrentAudioDriver());
  out->Stop();
}

// One block of `bytes` bytes, every byte `value`, split into `parts` entries.
struct Block {
  std::vector<std::vector<uint8_t>> parts;
  codec_interface::CAudioDecodeOutParam out;
  Block(int bytes, uint8_t value, int parts_count = 1) {
    for (int p = 0; p < parts_count; ++p) parts.emplace_back(bytes / parts_count, value);
    for (int p = 0; p < parts_count; ++p) {
      out.data[p].data = parts[p].data();
      out.data[p].size = static_cast<int>(parts[p].size());
    }
    out.count = parts_count;
  }
};

// Mono S16 with 4 samples a callback: 8 bytes a callback.
constexpr int kCallbackBytes = 8;

class AudioQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    UseDriver("dummy");
    out_.SetClockForTesting([this] { return now_; });
  }
  void TearDown() override { out_.Stop(); }
  std::vector<uint8_t> Pull(int len = kCallbackBytes) {
    std::vector<uint8_t> buf(static_cast<size_t>(len), 0xEE);
    out_.OnAudioCallback(buf.data(), len);
    return buf;
  }
  int Push(int bytes, uint8_t value, int parts = 1) {
    Block b(bytes, value, parts);
    return out_.PushPcm(&b.out);
  }
  int64_t now_ = 1000;
  CSDLAudioOutput out_;  // device stays paused: only the test calls the callback
};

TEST_F(AudioQueue, InitRefusesBadArgumentsAndStartsAgainAfterStop) {
  EXPECT_EQ(out_.Init(1, 0, 48000, 3, 16, 8), -1);  // zero samples per callback
  EXPECT_EQ(out_.Init(1, 4, 48000, 3, 4, 8), -1);   // pre-buffer above the maximum
  out_.Play();                                      // not ready: nothing happens
  ASSERT_EQ(out_.Init(1, 4, 48000, 3, 4, 2), 0);
  EXPECT_EQ(out_.Init(1, 4, 48000, 3, 4, 2), -1);  // not idle
  EXPECT_EQ(out_.Stop(), 0);
  out_.Play();
  EXPECT_EQ(Push(8, 1), -1);  // stopped
  ASSERT_EQ(out_.Init(1, 4, 48000, 3, 4, 2), 0);
  EXPECT_EQ(Push(8, 1), 0);
}

TEST_F(AudioQueue, WaitLimitIsThePrebufferedPlayingTime) {
  // 8 blocks of 1920 samples at 48 kHz play for 320 ms.
  ASSERT_EQ(out_.Init(2, 1920, 48000, 3, 16, 8), 0);
  EXPECT_EQ(out_.WaitLimitMs(), 320);
  out_.Stop();
  ASSERT_EQ(out_.Init(1, 960, 16000, 3, 16, 8), 0);
  EXPECT_EQ(out_.WaitLimitMs(), 480);
}

TEST_F(AudioQueue, AfterAnUnderrunPlaybackWaitsForThePrebufferOrTheLimit) {
  ASSERT_EQ(out_.Init(1, 4, 1000, 3, 16, 3), 0);  // limit 3 x 4 x 1000 / 1000 = 12 ms
  EXPECT_EQ(Pull(), std::vector<uint8_t>(8, 0));  // empty: silence, waiting
  ASSERT_EQ(Push(8, 7), 0);
  now_ += 11;
  EXPECT_EQ(Pull(), std::vector<uint8_t>(8, 0));  // 1 block < 3, younger than 12 ms
  now_ += 1;
  EXPECT_EQ(Pull(), std::vector<uint8_t>(8, 7));  // old enough: plays
  // Underrun again, then the pre-buffer count releases it at once.
  EXPECT_EQ(Pull(), std::vector<uint8_t>(8, 0));
  ASSERT_EQ(Push(8, 1), 0);
  ASSERT_EQ(Push(8, 2), 0);
  EXPECT_EQ(Pull(), std::vector<uint8_t>(8, 0));
  ASSERT_EQ(Push(8, 3), 0);
  EXPECT_EQ(Pull(), std::vector<uint8_t>(8, 1));
}

TEST_F(AudioQueue, BlocksSpanAndShareCallbacks) {
  ASSERT_EQ(out_.Init(1, 4, 1000, 3, 16, 1), 0);
  ASSERT_EQ(Push(12, 5, 3), 0);  // 12 bytes in three entries: a callback and a half
  ASSERT_EQ(Push(4, 6), 0);      // finishes the second callback
  ASSERT_EQ(Push(2, 9), 0);
  EXPECT_EQ(Pull(), std::vector<uint8_t>(8, 5));
  EXPECT_EQ(Pull(), (std::vector<uint8_t>{5, 5, 5, 5, 6, 6, 6, 6}));
  EXPECT_EQ(Pull(), (std::vector<uint8_t>{9, 9, 0, 0, 0, 0, 0, 0}));  // rest silent
  EXPECT_EQ(out_.QueueSize(), 0u);
}

TEST_F(AudioQueue, LongQueueDropsBlocksAndAFullQueueRefuses) {
  ASSERT_EQ(out_.Init(1, 4, 1000, 3, 4, 2), 0);
  for (uint8_t v = 1; v <= 4; ++v) ASSERT_EQ(Push(8, v), 0);
  EXPECT_EQ(out_.DropInterval(), 0);
  ASSERT_EQ(Push(8, 5), 0);  // maximum + 1
  EXPECT_EQ(out_.DropInterval(), 2);
  EXPECT_EQ(Pull(), std::vector<uint8_t>(8, 1));
  EXPECT_EQ(Pull(), std::vector<uint8_t>(8, 2));
  EXPECT_EQ(Pull(), std::vector<uint8_t>(8, 4));  // block 3 dropped unplayed
  EXPECT_EQ(out_.DropInterval(), 0);
  EXPECT_EQ(Pull(), std::vector<uint8_t>(8, 5));

  // 2 x 4 - 1 = 7 blocks fill the queue.
  for (uint8_t v = 0; v < 7; ++v) ASSERT_EQ(Push(8, v), 0);
  EXPECT_EQ(Push(8, 99), -1);
  EXPECT_EQ(out_.QueueSize(), 7u);
}

}  // namespace
}  // namespace audio_output_interface
