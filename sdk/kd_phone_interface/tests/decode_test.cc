// The decode threads over real H.264, H.265 and Opus streams: frames reach
// the program with the stream's size and content, size changes rebuild the
// decoder, and the program may end the session from inside a callback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>
#include <mutex>

#include "sdk/kd_phone_interface/tests/test_support.h"
#include "testing/streams/streams.h"

namespace kdtest {
namespace {

using kd_phone_interface::IsParameterSetPacket;

TEST(ParameterSets, RecognisedByStartCodeAndUnitType) {
  struct Case {
    int format;
    std::vector<uint8_t> bytes;
    bool expected;
  } cases[] = {
      {264, {0, 0, 0, 1, 0x67, 0x42}, true},
      {264, {0, 0, 1, 0x67}, true},
      {264, {0, 0, 1, 0x27}, true},   // nal_ref_idc does not matter
      {264, {0, 0, 0, 1, 0x65}, false},
      {264, {0, 0, 0, 1}, false},
      {264, {0, 0, 1}, false},        // shorter than 4 bytes
      {264, {0, 1, 0x67, 0}, false},
      {265, {0, 0, 0, 1, 0x40, 0x01}, true},
      {265, {0, 0, 1, 0x40, 0x01}, true},
      {265, {0, 0, 0, 1, 0x42, 0x01}, false},  // an SPS alone is no start
      {265, {0, 0, 0, 1, 0x40}, false},
      {266, {0, 0, 0, 1, 0x67, 0x42}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsParameterSetPacket(c.format, c.bytes.data(), c.bytes.size()), c.expected)
        << c.format << " case of " << c.bytes.size() << " bytes";
}

// Where decoding may start again after dropped packets: at a parameter set
// or an IDR (H.265: IRAP) picture, whatever units without a picture (an
// access unit delimiter, SEI) come first; never at another picture.
TEST(ParameterSets, KeyPacketsStartWithAParameterSetOrAKeyPicture) {
  struct Case {
    int format;
    std::vector<uint8_t> bytes;
    bool expected;
  } cases[] = {
      {264, {0, 0, 0, 1, 0x67, 0x42}, true},                    // SPS
      {264, {0, 0, 0, 1, 0x68, 0xce}, true},                    // PPS
      {264, {0, 0, 0, 1, 0x65, 0x88}, true},                    // IDR slice
      {264, {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x65, 0x88}, true},  // delimiter, then IDR
      {264, {0, 0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x65, 0x88}, true},  // SEI, then IDR
      {264, {0, 0, 0, 1, 0x41, 0x9a}, false},                   // another picture
      {264, {0, 0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x41, 0x9a, 0, 0, 1, 0x65}, false},
      {264, {0, 0, 0, 1}, false},
      {265, {0, 0, 0, 1, 0x40, 0x01}, true},                    // VPS
      {265, {0, 0, 0, 1, 0x26, 0x01}, true},                    // IDR_W_RADL
      {265, {0, 0, 0, 1, 0x2a, 0x01}, true},                    // CRA
      {265, {0, 0, 0, 1, 0x02, 0x01}, false},                   // TRAIL_R
      {266, {0, 0, 0, 1, 0x65, 0x88}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kd_phone_interface::IsKeyPacket(c.format, c.bytes.data(), c.bytes.size()), c.expected)
        << c.format << " case of " << c.bytes.size() << " bytes";
}

TEST(ParameterSets, UnknownFormatFallsBackToSoftwareH264) {
  EXPECT_EQ(kd_phone_interface::ChooseVideoCodecType(264, 1), codec_interface::AV_CODEC_TYPE_H264DEC_DXVA2);
  EXPECT_EQ(kd_phone_interface::ChooseVideoCodecType(264, 2), codec_interface::AV_CODEC_TYPE_H264DEC);
  EXPECT_EQ(kd_phone_interface::ChooseVideoCodecType(265, 1), codec_interface::AV_CODEC_TYPE_HEVCDEC_DXVA2);
  EXPECT_EQ(kd_phone_interface::ChooseVideoCodecType(265, 0), codec_interface::AV_CODEC_TYPE_HEVCDEC);
  EXPECT_EQ(kd_phone_interface::ChooseVideoCodecType(7, 1), codec_interface::AV_CODEC_TYPE_H264DEC);
}

// Mean absolute difference of two BGRA pictures over the colour bytes.
double MeanDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;
    sum += std::abs(int(a[i]) - int(b[i]));
    ++n;
  }
  return sum / double(n);
}

class Decoding : public SessionTest {
 protected:
  void Feed(const std::vector<streams::AccessUnit>& aus, size_t from = 0, size_t to = SIZE_MAX) {
    auto o = owner();
    for (size_t i = from; i < aus.size() && i < to; ++i)
      o->OnVideoNotic(i, 0, reinterpret_cast<const char*>(aus[i].data.data()), int(aus[i].data.size()));
  }
  static streams::VideoSpec Spec(int w, int h, streams::VideoCodec codec = streams::VideoCodec::kH264) {
    streams::VideoSpec s;
    s.codec = codec;
    s.width = w;
    s.height = h;
    s.frames = 12;
    s.gop = 12;
    return s;
  }
};

TEST_F(Decoding, FramesReachTheProgramWithSizeAndContent) {
  const auto& aus = streams::Video(Spec(320, 240));
  ASSERT_TRUE(aus[0].key);
  ASSERT_TRUE(IsParameterSetPacket(264, aus[0].data.data(), aus[0].data.size()));
  Play(320, 240);
  Feed(aus, 1, 3);  // before any parameter set: gathered and recycled
  ASSERT_EQ(session->StartOut(), 0);
  Feed(aus);
  ASSERT_TRUE(notic->WaitFor([&] { return notic->Frames() >= 12; }));
  for (const auto& s : notic->FrameSizes()) EXPECT_EQ(s, (std::array<int, 3>{320, 240, 320 * 240 * 4}));
  EXPECT_EQ(notic->Frames(), 12);
  EXPECT_LT(MeanDiff(notic->LastFrame(), streams::PictureBgra(320, 240, 11)), 6.0);
  EXPECT_TRUE(notic->Notices("OnVideoSizeChange").empty());
  // One first-frame report with its timing marks.
  int reports = 0;
  for (const auto& c : layer().Calls("PushStatus"))
    if (c.ints == std::vector<int>{1, 2, 0}) ++reports;
  EXPECT_EQ(reports, 1);
  std::vector<std::string> marks;
  for (const auto& c : layer().Calls("MarkTime")) marks.push_back(c.text);
  EXPECT_EQ(std::count(marks.begin(), marks.end(), "endPlay"), 1);
  EXPECT_EQ(std::count(marks.begin(), marks.end(), "startDecode"), 1);
}

TEST_F(Decoding, OutputSizeScalesFrames) {
  const auto& aus = streams::Video(Spec(320, 240));
  Play(320, 240);
  ASSERT_EQ(session->SetOutSize(160, 120), 0);
  ASSERT_EQ(session->StartOut(), 0);
  Feed(aus);
  ASSERT_TRUE(notic->WaitFor([&] { return notic->Frames() >= 12; }));
  EXPECT_EQ(notic->FrameSizes().back(), (std::array<int, 3>{160, 120, 160 * 120 * 4}));
}

TEST_F(Decoding, NewSizeRebuildsTheDecoderAndIsAnnouncedOnce) {
  const auto& small = streams::Video(Spec(320, 240));
  const auto& large = streams::Video(Spec(640, 360));
  Play(320, 240);
  ASSERT_EQ(session->StartOut(), 0);
  Feed(small);
  ASSERT_TRUE(notic->WaitFor([&] { return notic->Frames() >= 12; }));
  Feed(large);
  ASSERT_TRUE(notic->WaitFor([&] { return notic->Frames() >= 24; }));
  auto sizes = notic->Notices("OnVideoSizeChange");
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0].ints, (std::vector<int>{640, 360}));
  EXPECT_EQ(notic->FrameSizes().back(), (std::array<int, 3>{640, 360, 640 * 360 * 4}));
  EXPECT_EQ(session->VideoParam()->width, 640);
  EXPECT_LT(MeanDiff(notic->LastFrame(), streams::PictureBgra(640, 360, 11)), 6.0);
}

// The size changes twice mid-stream. Every frame the program gets is whole
// (the picture of its own index), in order and of the size of its part of
// the stream, and its bytes do not change while the program holds them,
// even with the rest of the part waiting behind it. (Each part is fed once
// the one before has been shown: a new size drops the old size's frames
// that still wait.)
TEST_F(Decoding, FramesStayWholeAndInOrderAcrossSizeChanges) {
  struct Part {
    int w, h;
  } parts[] = {{320, 240}, {640, 360}, {320, 240}};
  std::mutex m;
  std::condition_variable fed_cv;
  bool fed = false;
  int part_w = 0, part_h = 0, expected = 0, handled = 0;
  std::vector<std::string> faults;
  notic->on_frame = [&](int w, int h, const char* frame, int length) {
    const std::vector<uint8_t> held(frame, frame + length);
    std::unique_lock<std::mutex> lock(m);
    struct Done {
      std::condition_variable& cv;
      int& n;
      ~Done() {
        ++n;
        cv.notify_all();
      }
    } done{fed_cv, handled};
    const int index = expected++;
    // A part's first frame is held until the whole part waits in the queue.
    if (index == 0) fed_cv.wait_for(lock, std::chrono::seconds(10), [&] { return fed; });
    const std::string name = std::to_string(part_w) + "x" + std::to_string(part_h) + " frame " + std::to_string(index);
    if (w != part_w || h != part_h || length != part_w * part_h * 4) {
      faults.push_back(name + " came as " + std::to_string(w) + "x" + std::to_string(h));
      return;
    }
    const double own = MeanDiff(held, streams::PictureBgra(w, h, index));
    const double before = index > 0 ? MeanDiff(held, streams::PictureBgra(w, h, index - 1)) : 1e9;
    const double after = index < 11 ? MeanDiff(held, streams::PictureBgra(w, h, index + 1)) : 1e9;
    if (own >= 6.0 || own >= before || own >= after) faults.push_back(name + " is another picture");
    if (std::memcmp(held.data(), frame, held.size()) != 0) faults.push_back(name + " changed while held");
  };
  Play(320, 240);
  ASSERT_EQ(session->StartOut(), 0);
  int total = 0;
  for (const auto& p : parts) {
    {
      std::lock_guard<std::mutex> lock(m);
      part_w = p.w;
      part_h = p.h;
      expected = 0;
      fed = false;
    }
    Feed(streams::Video(Spec(p.w, p.h)));
    {
      std::lock_guard<std::mutex> lock(m);
      fed = true;
    }
    fed_cv.notify_all();
    total += 12;
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(fed_cv.wait_for(lock, std::chrono::seconds(10), [&] { return handled >= total; }))
        << p.w << "x" << p.h;
  }
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(notic->Frames(), 36);
  EXPECT_TRUE(faults.empty()) << faults.front();
  auto sizes = notic->Notices("OnVideoSizeChange");
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0].ints, (std::vector<int>{640, 360}));
  EXPECT_EQ(sizes[1].ints, (std::vector<int>{320, 240}));
}

TEST_F(Decoding, H265Stream) {
  const auto& aus = streams::Video(Spec(320, 240, streams::VideoCodec::kH265));
  Play(320, 240, 265);
  ASSERT_EQ(session->StartOut(), 0);
  Feed(aus);
  ASSERT_TRUE(notic->WaitFor([&] { return notic->Frames() >= 12; }));
  EXPECT_EQ(notic->FrameSizes().back(), (std::array<int, 3>{320, 240, 320 * 240 * 4}));
  EXPECT_LT(MeanDiff(notic->LastFrame(), streams::PictureBgra(320, 240, 11)), 6.0);
}

TEST_F(Decoding, UninitFromInsideTheFrameCallback) {
  const auto& aus = streams::Video(Spec(320, 240));
  Play(320, 240);
  std::atomic<int> result{99};
  notic->on_frame = [&](int, int, const char*, int) {
    if (result.load() == 99) result.store(session->Uninit());
  };
  ASSERT_EQ(session->StartOut(), 0);
  Feed(aus);
  ASSERT_TRUE(notic->WaitFor([&] { return result.load() != 99 && session->State() == 0; }));
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(notic->Frames(), 1);  // the session stopped after the frame
}

TEST_F(Decoding, UninitFromInsideTheSizeNotice) {
  const auto& aus = streams::Video(Spec(320, 240));
  Play();  // the record says 720 x 1280: the stream's size is news
  std::atomic<int> result{99};
  notic->on_size = [&](int, int) { result.store(session->Uninit()); };
  ASSERT_EQ(session->StartOut(), 0);
  Feed(aus);
  ASSERT_TRUE(notic->WaitFor([&] { return result.load() != 99 && session->State() == 0; }));
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(notic->Notices("OnVideoSizeChange")[0].ints, (std::vector<int>{320, 240}));
}

TEST_F(Decoding, VideoOffDropsPacketsAndOnRebuildsAtTheNextKeyFrame) {
  const auto& aus = streams::Video(Spec(320, 240));
  Play(320, 240);
  ASSERT_EQ(session->StartOut(), 0);
  Feed(aus, 0, 4);
  ASSERT_TRUE(notic->WaitFor([&] { return notic->Frames() >= 4; }));
  ASSERT_EQ(session->SendPlayControl(false, false), 0);
  Feed(aus, 4, 8);  // dropped at once
  ASSERT_EQ(session->SendPlayControl(true, false), 0);
  Feed(aus, 8, 12);  // no parameter set: nothing to decode with
  Feed(aus);         // from the key frame on
  ASSERT_TRUE(notic->WaitFor([&] { return notic->Frames() >= 16; }));
  EXPECT_EQ(notic->Frames(), 16);
  EXPECT_TRUE(notic->Notices("OnVideoSizeChange").empty());
}

// Decoding held up (the program's frame callback blocks on the first
// picture) while 120 pictures arrive, a key frame every 30: of what waits,
// at most 30 packets are kept, and what goes is never decoded in part.
// Packets 1-30 wait; 31 would be the 31st, so the wait goes and 31-59 are
// dropped up to the key frame 60; 60-89 wait; the key frame 90 finds 30
// waiting and starts afresh. Decoding then resumes with pictures 90-119.
TEST_F(Decoding, DecodingThatFallsBehindSkipsToTheNextKeyFrame) {
  streams::VideoSpec spec = Spec(160, 120);
  spec.frames = 120;
  spec.gop = 30;
  const auto& aus = streams::Video(spec);
  ASSERT_EQ(kd_phone_interface::kMaxQueuedVideoPackets, 30u);
  for (int i : {0, 30, 60, 90}) ASSERT_TRUE(IsParameterSetPacket(264, aus[i].data.data(), aus[i].data.size())) << i;

  std::mutex mutex;
  std::condition_variable cv;
  bool held = false, release = false;
  std::vector<std::vector<uint8_t>> frames;
  notic->on_frame = [&](int, int, const char* frame, int length) {
    std::unique_lock<std::mutex> lock(mutex);
    frames.emplace_back(frame, frame + length);
    cv.notify_all();
    if (frames.size() != 1) return;
    held = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
  };
  auto letGo = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    cv.notify_all();
  };
  struct LetGo {
    std::function<void()> f;
    ~LetGo() { f(); }
  } atEnd{letGo};

  Play(160, 120);
  ASSERT_EQ(session->StartOut(), 0);
  Feed(aus, 0, 1);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
  }
  Feed(aus, 1);
  letGo();
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return frames.size() >= 31; }));
  // The picture a decoded frame shows: the nearest of the stream's.
  auto shows = [&](const std::vector<uint8_t>& frame) {
    int best = -1;
    double bestDiff = 1e9;
    for (int i = 0; i < 120; ++i) {
      const double d = MeanDiff(frame, streams::PictureBgra(160, 120, i));
      if (d < bestDiff) bestDiff = d, best = i;
    }
    return best;
  };
  EXPECT_EQ(shows(frames[0]), 0);
  EXPECT_EQ(shows(frames[1]), 90);
  EXPECT_EQ(shows(frames[30]), 119);
  EXPECT_EQ(frames.size(), 31u);
}

TEST_F(Decoding, SoundReachesTheProgram) {
  out.audioOff = false;
  streams::ToneSpec tone;
  tone.duration_ms = 200;
  const auto& opus = streams::ToneOpus(tone);
  Play();
  ASSERT_TRUE(session->AudioThreadRunning());
  auto o = owner();
  for (const auto& p : opus.packets) o->OnAudioNotic(reinterpret_cast<const char*>(p.data.data()), int(p.data.size()));
  ASSERT_TRUE(notic->WaitFor([&] { return notic->audio_chunks >= int(opus.packets.size()); }));
  EXPECT_EQ(notic->audio_info[0], 1);
  EXPECT_EQ(notic->audio_info[1], 48000);
  EXPECT_EQ(notic->audio_info[2], 2);
  EXPECT_EQ(notic->audio_info[3], 960 * 2 * 2);  // 20 ms of 16-bit stereo
  // Audio switched off: packets are dropped at once and the thread ends.
  ASSERT_EQ(session->SendPlayControl(true, false), 0);
  EXPECT_FALSE(session->AudioThreadRunning());
}

// A machine without a playback device (SDL's OSS driver, which finds no
// /dev/dsp): the program hears that the sound cannot play and the session
// plays on, but no error record (which takes the log file along) goes to
// the statistics service.
TEST_F(Decoding, NoPlaybackDeviceIsToldButMakesNoErrorRecord) {
  if (access("/dev/dsp", F_OK) == 0) GTEST_SKIP() << "this machine has an OSS playback device";
  setenv("SDL_AUDIODRIVER", "dsp", 1);
  out.audioOff = false;
  out.sdkPlaysAudio = true;
  Play();
  ASSERT_TRUE(notic->WaitNotice("OnError"));
  EXPECT_EQ(notic->Notices("OnError")[0].ints[0], kd_phone_interface::KD_PHONE_AUDIO_PLAY_FAILED);
  EXPECT_EQ(notic->Notices("OnError")[0].text, "Start Audio Play failed");
  EXPECT_TRUE(session->AudioThreadRunning());
  for (const auto& c : layer().Calls("PushStatus"))
    EXPECT_NE(c.ints[2], kd_phone_interface::KD_PHONE_AUDIO_PLAY_FAILED) << "an error record";
  unsetenv("SDL_AUDIODRIVER");
}

TEST_F(Decoding, SoundSwitchedOffFromInsideTheSoundCallback) {
  out.audioOff = false;
  streams::ToneSpec tone;
  tone.duration_ms = 200;
  const auto& opus = streams::ToneOpus(tone);
  Play();
  std::atomic<int> result{99};
  notic->on_audio = [&] {
    if (result.load() == 99) result.store(session->SendPlayControl(true, false));
  };
  auto o = owner();
  for (const auto& p : opus.packets) o->OnAudioNotic(reinterpret_cast<const char*>(p.data.data()), int(p.data.size()));
  // The AudioDecode thread is let go, not joined by itself.
  ASSERT_TRUE(notic->WaitFor([&] { return result.load() != 99; }));
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(session->AudioThreadRunning());
  // Sound can be switched on again from outside.
  notic->on_audio = nullptr;
  EXPECT_EQ(session->SendPlayControl(true, true), 0);
  EXPECT_TRUE(session->AudioThreadRunning());
}

}  // namespace
}  // namespace kdtest
