// The capture objects end to end over the virtual devices (a test-pattern
// camera and a sine microphone), and the real back ends on this machine.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include "sdk/capture/capture.h"
#include "sdk/capture/capture_impl.h"
#include "sdk/capture/capture_internal.h"
#include "sdk/capture/tests/test_support.h"

namespace capture {
namespace {

using capture_test::LogFile;
using capture_test::WaitFor;
using std::chrono::milliseconds;

// Before anything lists devices: the virtual ones join the listing, the
// encoders of the virtual camera keep their banners to themselves.
const bool kSetUp = [] {
  // Initialisers at namespace scope run ahead of the tests, so none of them can list devices
  // first. They run again in the child process of the threadsafe death test below, which starts
  // the binary anew.
  capture_test::UseVirtualDevices();
  av_log_set_level(AV_LOG_ERROR);
  LogFile::Get();
  return true;
}();

bool PathExists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// Counts and keeps the buffers it gets; tests wait on it.
class Recorder : public ICaptureNotify {
 public:
  // Records under mu_, then releases it before waking waiters and running action_. The action may
  // therefore call the capture object, or read this recorder, without a deadlock. action_ itself
  // has no lock, so a test sets it before adding the recorder to a session.
  void OnCaptureData(std::shared_ptr<ICacpInterface> capture, unsigned char* data,
                     int length) override {
    // Linux limits thread names to 16 bytes including the terminator, so a name fits whole.
    char name[16] = {0};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Only the first keep_ buffers are copied. With keep_ 0 no bytes are stored, yet the count
      // and the lengths still grow.
      if (keep_ > 0 && static_cast<int>(buffers_.size()) < keep_) {
        buffers_.emplace_back(data, data + length);
      }
      lengths_.push_back(length);
      threads_.insert(name);
      // Latches: one buffer with a null or unexpected source leaves it false for good. Without an
      // expected object, only null counts as wrong.
      sameSource_ = sameSource_ && capture != nullptr &&
                    (expected_ == nullptr || capture.get() == expected_);
      ++count_;
    }
    cv_.notify_all();
    if (action_) action_();
  }

  explicit Recorder(int keep = 4, ICacpInterface* expected = nullptr)
      : keep_(keep), expected_(expected) {}

  // n is a total since construction, not a number of further buffers, so callers add it to an
  // earlier count. The result is false when the limit runs out first. Count, lengths and buffers
  // change under one lock, so after a successful wait for 3 there are at least three lengths and,
  // with keep_ 3, three buffers.
  bool WaitForCount(int n, milliseconds limit = milliseconds(10000)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }
  // Returns a copy taken under the lock, so a test can examine it while the capture thread goes on
  // recording.
  std::vector<std::vector<unsigned char>> buffers() {
    std::lock_guard<std::mutex> lock(mu_);
    return buffers_;
  }
  std::vector<int> lengths() {
    std::lock_guard<std::mutex> lock(mu_);
    return lengths_;
  }
  std::set<std::string> threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }
  bool sameSource() {
    std::lock_guard<std::mutex> lock(mu_);
    return sameSource_;
  }
  // Runs on the capture thread after each recorded buffer.
  std::function<void()> action_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const int keep_;
  // Used for comparison alone. It holds no reference, so a recorder does not prolong the life of
  // the capture object.
  ICacpInterface* const expected_;
  int count_ = 0;
  bool sameSource_ = true;
  std::vector<std::vector<unsigned char>> buffers_;
  std::vector<int> lengths_;
  std::set<std::string> threads_;
};

// The result points into the array that GetCaptureDevices hands out. Nothing here frees it, and
// callers rely on later listing calls returning the same array, which a test below checks. Null
// when no device has the path.
const stCaptureDeviceInfo* FindListed(emMEDIA_TYPE type, const char* path) {
  unsigned int count = 0;
  stCaptureDeviceInfo* devices = nullptr;
  EXPECT_EQ(ICacpInterface::GetCaptureDevices(type, count, &devices), 0);
  for (unsigned int i = 0; i < count; ++i) {
    if (std::strcmp(devices[i].devicePath, path) == 0) return &devices[i];
  }
  return nullptr;
}

const stCaptureDeviceInfo* Camera() { return FindListed(MEDIA_TYPE_VIDEO, "lavfi:testsrc2"); }
const stCaptureDeviceInfo* Mic() { return FindListed(MEDIA_TYPE_AUDIO, "lavfi:sine"); }

// Returns a copy, so a test may alter fields without touching the shared listing. A missing camera
// or format records a failure but does not stop the test, which then goes on with a zeroed record.
stCaptureParam VideoParam(int type, int w, int h, int64_t interval) {
  const stCaptureDeviceInfo* cam = Camera();
  for (uint32_t i = 0; cam != nullptr && i < cam->paramCount; ++i) {
    const stCaptureVideoParam& v = cam->params[i].video;
    if (v.captureType == type && v.width == w && v.height == h && v.frameInterval == interval) {
      return cam->params[i];
    }
  }
  ADD_FAILURE() << "no listed format " << type << " " << w << "x" << h;
  stCaptureParam none;
  std::memset(&none, 0, sizeof(none));
  return none;
}

stCaptureParam AudioParam(int channels, int rate, int bits) {
  const stCaptureDeviceInfo* mic = Mic();
  for (uint32_t i = 0; mic != nullptr && i < mic->paramCount; ++i) {
    const stCaptureAudioParam& a = mic->params[i].audio;
    // samplesPerBuffer is not part of the match: the listing has 0 there, and a test sets the size
    // it wants in the returned copy.
    if (a.channels == channels && a.samplesPerSec == rate && a.bitsPerSample == bits) {
      return mic->params[i];
    }
  }
  ADD_FAILURE() << "no listed format " << channels << " " << rate << " " << bits;
  stCaptureParam none;
  std::memset(&none, 0, sizeof(none));
  return none;
}

// ---- listing ----

TEST(CaptureDevices, ListsTheVirtualCameraWithItsFormats) {
  const stCaptureDeviceInfo* cam = Camera();
  ASSERT_NE(cam, nullptr);
  EXPECT_STREQ(cam->name, "Virtual Test Camera");
  // The camera's own list has eleven entries; the 29.97 fps repeat of entry
  // 0 (also 33 ms) and the grey entry (no capture type) are left out.
  struct Want {
    int type, w, h;
    int64_t interval;
    // The place in the camera's own list, so it jumps over 1 and 7, the two entries left out. As
    // for the repeat, 1000 / 29.97 is about 33.4 and is stored as 33, the same as entry 0.
    int index;
  } want[] = {
      {1, 640, 480, 33, 0},  {1, 640, 480, 66, 2}, {1, 320, 240, 33, 3},
      {3, 640, 480, 33, 4},  {3, 1280, 720, 33, 5}, {2, 320, 240, 33, 6},
      {5, 640, 480, 33, 8},  {5, 1280, 720, 33, 9}, {4, 640, 480, 33, 10},
  };
  // Fatal, because with a shorter listing the loop would read past the end of params.
  ASSERT_EQ(cam->paramCount, std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const stCaptureVideoParam& v = cam->params[i].video;
    EXPECT_EQ(v.captureType, want[i].type) << i;
    EXPECT_EQ(v.width, want[i].w) << i;
    EXPECT_EQ(v.height, want[i].h) << i;
    EXPECT_EQ(v.frameInterval, want[i].interval) << i;
    EXPECT_EQ(v.capsIndex, want[i].index) << i;
    // Derives the type afresh from the subtype, so the two fields of a record cannot disagree
    // unnoticed.
    EXPECT_EQ(detail::CaptureTypeOf(v.subtype), want[i].type) << i;
  }
}

TEST(CaptureDevices, ListsTheVirtualMicrophoneWithItsFormats) {
  const stCaptureDeviceInfo* mic = Mic();
  ASSERT_NE(mic, nullptr);
  EXPECT_STREQ(mic->name, "Virtual Sine Microphone");
  struct Want {
    // avg is channels x rate x bits / 8: 2 x 44100 x 16 / 8 = 176400, and 1 x 8000 x 8 / 8 = 8000.
    int channels, rate, avg, bits;
  } want[] = {{1, 48000, 96000, 16}, {2, 48000, 192000, 16}, {1, 16000, 32000, 16},
              {2, 44100, 176400, 16}, {1, 8000, 8000, 8},    {2, 48000, 384000, 32}};
  ASSERT_EQ(mic->paramCount, std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const stCaptureAudioParam& a = mic->params[i].audio;
    EXPECT_EQ(a.channels, want[i].channels) << i;
    EXPECT_EQ(a.samplesPerSec, want[i].rate) << i;
    EXPECT_EQ(a.avgBytesPerSec, want[i].avg) << i;
    EXPECT_EQ(a.bitsPerSample, want[i].bits) << i;
    EXPECT_EQ(a.samplesPerBuffer, 0) << i;
    EXPECT_EQ(a.captureType, CAPTURE_TYPE_PCM) << i;
    // No gaps here: index and position coincide, unlike in the camera's listing.
    EXPECT_EQ(a.capsIndex, static_cast<int>(i));
  }
}

TEST(CaptureDevices, EveryCallGivesTheSameListAndAnyNonZeroKindIsAudio) {
  unsigned int c1 = 0, c2 = 0, c3 = 0;
  stCaptureDeviceInfo *d1 = nullptr, *d2 = nullptr, *d3 = nullptr;
  EXPECT_EQ(ICacpInterface::GetCaptureDevices(MEDIA_TYPE_AUDIO, c1, &d1), 0);
  EXPECT_EQ(ICacpInterface::GetCaptureDevices(MEDIA_TYPE_AUDIO, c2, &d2), 0);
  EXPECT_EQ(ICacpInterface::GetCaptureDevices(static_cast<emMEDIA_TYPE>(2), c3, &d3), 0);
  // Keeps the comparisons below from passing on empty lists.
  EXPECT_GE(c1, 1u);
  EXPECT_EQ(c1, c2);
  // Equal pointers, not just equal contents: a record found earlier stays usable after another
  // listing call.
  EXPECT_EQ(d1, d2);
  EXPECT_EQ(c1, c3);
  EXPECT_EQ(d1, d3);
}

// Emptiness can be asserted only where there is no hardware, so the test first looks for signs of
// it: video nodes 0 to 63, the ALSA directory, a PULSE_SERVER setting, and the PulseAudio and
// PipeWire sockets. Where one is found, the matching emptiness check is skipped, and the path
// prefixes and the one-kind rule are still tested.
TEST(CaptureDevices, RealBackEndsListNothingOnAMachineWithoutDevices) {
  bool cameras = false;
  for (int i = 0; i < 64 && !cameras; ++i) {
    cameras = PathExists(("/dev/video" + std::to_string(i)).c_str());
  }
  const std::string runtime = "/run/user/" + std::to_string(getuid());
  const bool sound = PathExists("/dev/snd") || std::getenv("PULSE_SERVER") != nullptr ||
                     PathExists((runtime + "/pulse/native").c_str()) ||
                     PathExists((runtime + "/pipewire-0").c_str());
  // The sound libraries' complaints about absent cards stay off stderr.
  testing::internal::CaptureStderr();
  const std::vector<detail::RawDevice> mics = detail::PortAudioBackend()->List(true);
  // Ends the stderr capture before the V4L2 listing, so noise holds the output of the sound
  // listing alone.
  const std::string noise = testing::internal::GetCapturedStderr();
  const std::vector<detail::RawDevice> cams = detail::V4l2Backend()->List(false);
  if (!cameras) {
    EXPECT_TRUE(cams.empty());
  }
  if (!sound) {
    EXPECT_TRUE(mics.empty());
    EXPECT_EQ(noise.find("ALSA lib"), std::string::npos) << noise;
    EXPECT_EQ(noise.find("jack"), std::string::npos) << noise;
  }
  // rfind with start 0 can match only at position 0, which makes this a starts-with test.
  for (const auto& d : cams) EXPECT_EQ(d.path.rfind("/dev/video", 0), 0u) << d.path;
  for (const auto& d : mics) EXPECT_EQ(d.path.rfind("portaudio:", 0), 0u) << d.path;
  // Each back end serves one kind only.
  EXPECT_TRUE(detail::V4l2Backend()->List(true).empty());
  EXPECT_TRUE(detail::PortAudioBackend()->List(false).empty());
}

// In a fresh process, where nothing has listed the devices yet.
TEST(CaptureOpen, FailsBeforeTheDevicesWereListedAndWorksAfterwards) {
  // This style runs the binary again for the child and goes straight to this test. A plain fork
  // would inherit a listing made by earlier tests, and the first Open would then succeed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A failed expectation in the child would not reach the parent, so each check sets its own bit
  // in the exit status. A status of 10, for instance, is 2 + 8: the log line was missing, and Open
  // still failed after the listing.
  EXPECT_EXIT(
      {
        // Records made by hand, as a caller that kept them from an earlier
        // run would hold them; the format index is deliberately wrong.
        stCaptureDeviceInfo cam;
        std::memset(&cam, 0, sizeof(cam));
        std::strcpy(cam.devicePath, "lavfi:testsrc2");
        std::strcpy(cam.name, "Virtual Test Camera");
        stCaptureParam p;
        std::memset(&p, 0, sizeof(p));
        p.video.width = 320;
        p.video.height = 240;
        p.video.frameInterval = 33;
        p.video.captureType = CAPTURE_TYPE_YUY2;
        p.video.subtype = detail::kSubtypeYUY2;
        p.video.capsIndex = 7;
        auto capture = ICacpInterface::Create();
        const size_t mark = LogFile::Get().Mark();
        int failures = 0;
        if (capture->Open(MEDIA_TYPE_VIDEO, &cam, &p) != -1) failures |= 1;
        if (LogFile::Get().Since(mark).find("[CAPTURE]Do not have [video] capture device") ==
            std::string::npos) {
          failures |= 2;
        }
        if (capture->GetCaptureInfo() != nullptr) failures |= 4;
        unsigned int count = 0;
        stCaptureDeviceInfo* devices = nullptr;
        ICacpInterface::GetCaptureDevices(MEDIA_TYPE_VIDEO, count, &devices);
        if (capture->Open(MEDIA_TYPE_VIDEO, &cam, &p) != 0) failures |= 8;
        auto info = capture->GetCaptureInfo();
        if (!info || info->width != 320 || info->height != 240) failures |= 16;
        capture->Close();
        std::exit(failures);
      },
      testing::ExitedWithCode(0), "");
}

// ---- opening and delivery ----

struct VideoCase {
  int type, w, h;
  int frameBytes;  // 0 for compressed kinds
};

// Uncompressed sizes follow from the pixel layout: YUY2 takes 2 bytes a pixel (320 x 240 gives
// 153600), NV12 one and a half (640 x 480 gives 460800) and RGB24 three (320 x 240 gives 230400).
// Compressed pictures vary in length, so their content is checked instead.
TEST(CaptureOpen, OpensTheRequestedFormatAndDeliversItsPictures) {
  const VideoCase cases[] = {
      {CAPTURE_TYPE_YUY2, 320, 240, 320 * 240 * 2},
      {CAPTURE_TYPE_NV12, 640, 480, 640 * 480 * 3 / 2},
      {CAPTURE_TYPE_RGB24, 320, 240, 320 * 240 * 3},
      {CAPTURE_TYPE_MJPG, 640, 480, 0},
      {CAPTURE_TYPE_H264, 640, 480, 0},
  };
  const stCaptureDeviceInfo* cam = Camera();
  ASSERT_NE(cam, nullptr);
  for (const VideoCase& c : cases) {
    SCOPED_TRACE(c.type);
    auto capture = ICacpInterface::Create();
    stCaptureParam p = VideoParam(c.type, c.w, c.h, 33);
    p.video.capsIndex = 99;  // found again by value, not by index
    ASSERT_EQ(capture->Open(MEDIA_TYPE_VIDEO, cam, &p), 0);
    auto info = capture->GetCaptureInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->type, c.type);
    EXPECT_EQ(info->width, c.w);
    EXPECT_EQ(info->height, c.h);
    EXPECT_EQ(info->channels, 0);
    auto r = std::make_shared<Recorder>(3, capture.get());
    capture->AddNotify(r);
    ASSERT_EQ(capture->Start(), 0);
    ASSERT_TRUE(r->WaitForCount(3));
    // Closing first ends delivery, so the record examined below is final.
    capture->Close();
    const auto buffers = r->buffers();
    ASSERT_GE(buffers.size(), 3u);
    for (const auto& b : buffers) {
      if (c.frameBytes > 0) {
        EXPECT_EQ(static_cast<int>(b.size()), c.frameBytes);
      }
      if (c.type == CAPTURE_TYPE_MJPG) {
        // JPEG data begins with the marker FF D8 and ends with FF D9, so a truncated picture fails
        // here. Four bytes are the least that can hold both markers.
        ASSERT_GE(b.size(), 4u);
        EXPECT_EQ(b[0], 0xFF);
        EXPECT_EQ(b[1], 0xD8);
        EXPECT_EQ(b[b.size() - 2], 0xFF);
        EXPECT_EQ(b[b.size() - 1], 0xD9);
      }
    }
    if (c.type == CAPTURE_TYPE_H264) {
      // SampleDelivery::Deliver drops H.264 buffers until one begins with a sequence parameter
      // set, so the first recorded buffer must have it.
      EXPECT_TRUE(detail::BeginsWithSps(buffers[0].data(), static_cast<int>(buffers[0].size())));
    }
    if (c.type == CAPTURE_TYPE_YUY2) {
      // A moving test pattern: consecutive pictures differ.
      EXPECT_NE(buffers[0], buffers[2]);
    }
    EXPECT_TRUE(r->sameSource());
    // Session::Loop names its thread. A set with this single name shows that no buffer came in on
    // a thread named otherwise.
    EXPECT_EQ(r->threads(), (std::set<std::string>{"Capture"}));
  }
}

TEST(CaptureOpen, DeliversPcmInTheRequestedBufferSize) {
  struct Case {
    int channels, rate, bits, samplesPerBuffer;
    // bufferBytes is samples x channels x bytes per sample. With samplesPerBuffer 0, 20 ms at
    // 16000 Hz are 320 samples, or 640 bytes at 16 bits; at 8000 Hz they are 160 samples of one
    // byte. The last case gives 480 x 2 x 4 = 3840.
    int sampleFormat, bufferBytes;
  } cases[] = {
      {2, 48000, 16, 960, 1, 3840},  // 960 samples x 2 channels x 2 bytes
      {1, 16000, 16, 0, 1, 640},     // the device's own 20 ms
      {1, 8000, 8, 0, 0, 160},
      {2, 48000, 32, 480, 2, 3840},
  };
  const stCaptureDeviceInfo* mic = Mic();
  ASSERT_NE(mic, nullptr);
  for (const Case& c : cases) {
    // Packs the case into one number: 48000 Hz at 16 bits shows as 4800016.
    SCOPED_TRACE(c.rate * 100 + c.bits);
    auto capture = ICacpInterface::Create();
    stCaptureParam p = AudioParam(c.channels, c.rate, c.bits);
    p.audio.samplesPerBuffer = c.samplesPerBuffer;
    ASSERT_EQ(capture->Open(MEDIA_TYPE_AUDIO, mic, &p), 0);
    auto info = capture->GetCaptureInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->type, CAPTURE_TYPE_PCM);
    EXPECT_EQ(info->sampleFormat, c.sampleFormat);
    EXPECT_EQ(info->sampleRate, c.rate);
    EXPECT_EQ(info->channels, c.channels);
    auto r = std::make_shared<Recorder>(3);
    capture->AddNotify(r);
    ASSERT_EQ(capture->Start(), 0);
    ASSERT_TRUE(r->WaitForCount(3));
    capture->Close();
    // Covers every buffer that arrived, not just the three whose bytes were kept.
    for (int length : r->lengths()) EXPECT_EQ(length, c.bufferBytes);
    if (c.bits == 16) {
      // A sine tone, not silence.
      const auto b = r->buffers()[1];
      bool loud = false;
      for (size_t i = 0; i + 1 < b.size(); i += 2) {
        // Low byte first: the bytes F0 D8 give 0xD8F0, which is 55536 unsigned and -10000 as
        // int16_t.
        const int16_t s = static_cast<int16_t>(b[i] | (b[i + 1] << 8));
        // One sample beyond 1000 in either direction is enough, since a sine also passes through
        // zero.
        loud = loud || s > 1000 || s < -1000;
      }
      EXPECT_TRUE(loud);
    }
  }
}

TEST(CaptureOpen, RefusesWhatIsNotAListedDeviceOrFormat) {
  const stCaptureDeviceInfo* cam = Camera();
  ASSERT_NE(cam, nullptr);
  auto capture = ICacpInterface::Create();
  auto& log = LogFile::Get();

  // A width the camera does not list.
  stCaptureParam p = VideoParam(CAPTURE_TYPE_YUY2, 320, 240, 33);
  p.video.width = 800;
  // The search starts at this mark, so lines logged by earlier tests cannot satisfy the checks
  // below.
  size_t mark = log.Mark();
  EXPECT_EQ(capture->Open(MEDIA_TYPE_VIDEO, cam, &p), -1);
  std::string lines = log.Since(mark);
  EXPECT_NE(lines.find("[CAPTURE]Can not find device with param[800|240|33]"), std::string::npos);
  EXPECT_NE(lines.find("[CAPTURE]ApplyPreferredImageSize failed"), std::string::npos);
  EXPECT_EQ(capture->GetCaptureInfo(), nullptr);

  // Another subtype at a listed size.
  p = VideoParam(CAPTURE_TYPE_YUY2, 320, 240, 33);
  // captureType still says YUY2 and only the subtype differs, so a lookup that compared type and
  // size alone would wrongly accept this record.
  p.video.subtype = detail::kSubtypeNV12;
  EXPECT_EQ(capture->Open(MEDIA_TYPE_VIDEO, cam, &p), -1);

  // A camera record while the kind says audio is not found among the mics.
  p = VideoParam(CAPTURE_TYPE_YUY2, 320, 240, 33);
  mark = log.Mark();
  EXPECT_EQ(capture->Open(MEDIA_TYPE_AUDIO, cam, &p), -1);
  EXPECT_NE(log.Since(mark).find("[CAPTURE]No audio capture device was detected on your system"),
            std::string::npos);

  // An unknown device.
  stCaptureDeviceInfo ghost = *cam;
  // Path and name both have to change, because either one alone would still find the camera.
  std::strcpy(ghost.devicePath, "/dev/video99");
  std::strcpy(ghost.name, "Ghost");
  EXPECT_EQ(capture->Open(MEDIA_TYPE_VIDEO, &ghost, &p), -1);
  EXPECT_EQ(capture->Open(MEDIA_TYPE_VIDEO, nullptr, &p), -1);
  EXPECT_EQ(capture->Open(MEDIA_TYPE_VIDEO, cam, nullptr), -1);

  // Every failure left the object closed: the listed format opens.
  EXPECT_EQ(capture->Open(MEDIA_TYPE_VIDEO, cam, &p), 0);
  capture->Close();
}

TEST(CaptureOpen, FindsADeviceByItsPathEvenUnderAnotherName) {
  const stCaptureDeviceInfo* cam = Camera();
  ASSERT_NE(cam, nullptr);
  stCaptureDeviceInfo renamed = *cam;
  std::strcpy(renamed.name, "Virtual Test Camera_1");
  stCaptureParam p = VideoParam(CAPTURE_TYPE_YUY2, 320, 240, 33);
  auto capture = ICacpInterface::Create();
  EXPECT_EQ(capture->Open(MEDIA_TYPE_VIDEO, &renamed, &p), 0);
  capture->Close();
  // And by its name when the path is unknown.
  stCaptureDeviceInfo moved = *cam;
  std::strcpy(moved.devicePath, "lavfi:elsewhere");
  EXPECT_EQ(capture->Open(MEDIA_TYPE_VIDEO, &moved, &p), 0);
  capture->Close();
}

// ---- states ----

// Waits until `clock` (another running capture) has delivered `n` more
// buffers: a measure of time passing without a fixed sleep.
void LetTimePass(Recorder& clock, int n) {
  // The target is relative: at count 40 with n 5 it waits for 45. Five clock buffers of 20 ms are
  // about 100 ms, time for roughly three pictures at 33 ms, so a camera that was still running
  // would show. A failed assertion leaves only this helper, not the calling test.
  ASSERT_TRUE(clock.WaitForCount(clock.count() + n));
}

class CaptureStates : public testing::Test {
 protected:
  void SetUp() override {
    cam_ = Camera();
    // A fatal failure in SetUp keeps the test body from running with a null camera.
    ASSERT_NE(cam_, nullptr);
    param_ = VideoParam(CAPTURE_TYPE_YUY2, 320, 240, 33);
    // The microphone runs throughout as the tests' clock: 20 ms a buffer.
    clockCapture_ = ICacpInterface::Create();
    stCaptureParam a = AudioParam(1, 16000, 16);
    ASSERT_EQ(clockCapture_->Open(MEDIA_TYPE_AUDIO, Mic(), &a), 0);
    clockCapture_->AddNotify(clock_);
    ASSERT_EQ(clockCapture_->Start(), 0);
  }
  void TearDown() override { clockCapture_->Close(); }

  const stCaptureDeviceInfo* cam_ = nullptr;
  stCaptureParam param_{};
  std::shared_ptr<ICacpInterface> clockCapture_;
  std::shared_ptr<Recorder> clock_ = std::make_shared<Recorder>(0);
};

TEST_F(CaptureStates, OperationsOutsideAnOpenSessionFail) {
  auto capture = std::static_pointer_cast<CCapture>(ICacpInterface::Create());
  auto& log = LogFile::Get();
  size_t mark = log.Mark();
  EXPECT_EQ(capture->Start(), -1);
  EXPECT_NE(log.Since(mark).find("[CAPTURE]Capture is not ready"), std::string::npos);
  // One mark covers both Stop and Close, so the search below would find a line from either.
  mark = log.Mark();
  EXPECT_EQ(capture->Stop(), -1);
  capture->Close();
  EXPECT_EQ(log.Since(mark).find("[CAPTURE]"), std::string::npos);  // Stop and Close say nothing
  EXPECT_EQ(capture->Pause(), -1);
  EXPECT_EQ(capture->GetCaptureInfo(), nullptr);

  // A receiver added before Open belongs to no session.
  auto early = std::make_shared<Recorder>(0);
  capture->AddNotify(early);
  ASSERT_EQ(capture->Open(MEDIA_TYPE_VIDEO, cam_, &param_), 0);
  // A second Open is refused silently and leaves the session running.
  auto r = std::make_shared<Recorder>(0);
  capture->AddNotify(r);
  ASSERT_EQ(capture->Start(), 0);
  mark = log.Mark();
  // Differs from the open format, so the width check below would read 640 had this second Open
  // taken effect.
  stCaptureParam other = VideoParam(CAPTURE_TYPE_NV12, 640, 480, 33);
  EXPECT_EQ(capture->Open(MEDIA_TYPE_VIDEO, cam_, &other), -1);
  EXPECT_EQ(log.Since(mark).find("[CAPTURE]"), std::string::npos);
  EXPECT_EQ(capture->GetCaptureInfo()->width, 320);
  const int before = r->count();
  // Three more buffers after the refusal show that the first session still runs.
  ASSERT_TRUE(r->WaitForCount(before + 3));
  capture->Close();
  EXPECT_EQ(early->count(), 0);
  // Only the test's own pointer is left, so the capture object holds no reference to the early
  // receiver.
  EXPECT_EQ(early.use_count(), 1);

  // Closed again: Start complains, the last format stays readable.
  mark = log.Mark();
  EXPECT_EQ(capture->Start(), -1);
  EXPECT_NE(log.Since(mark).find("[CAPTURE]Capture is not ready"), std::string::npos);
  ASSERT_NE(capture->GetCaptureInfo(), nullptr);
  EXPECT_EQ(capture->GetCaptureInfo()->width, 320);
}

TEST_F(CaptureStates, DeliveryFollowsStartStopPauseAndClose) {
  auto capture = std::static_pointer_cast<CCapture>(ICacpInterface::Create());
  ASSERT_EQ(capture->Open(MEDIA_TYPE_VIDEO, cam_, &param_), 0);
  auto r = std::make_shared<Recorder>(0);
  capture->AddNotify(r);
  capture->AddNotify(r);  // one entry

  // Opened but not started: nothing arrives.
  LetTimePass(*clock_, 5);
  EXPECT_EQ(r->count(), 0);

  EXPECT_EQ(capture->Start(), 0);
  EXPECT_EQ(capture->Start(), 0);
  ASSERT_TRUE(r->WaitForCount(2));

  // Once Stop has returned no buffer comes, however long we wait.
  EXPECT_EQ(capture->Stop(), 0);
  // Can be read at once: Session::Post returns only after Loop has run the command, which happens
  // between two deliveries and never during one.
  int frozen = r->count();
  LetTimePass(*clock_, 5);
  EXPECT_EQ(r->count(), frozen);
  EXPECT_EQ(capture->state(), CCapture::kOpen);

  // The same session runs again.
  EXPECT_EQ(capture->Start(), 0);
  // The recorder's count carries on across stops, hence frozen + 2 and not 2.
  ASSERT_TRUE(r->WaitForCount(frozen + 2));

  // Session::Execute treats pause like stop, so the same checks apply.
  EXPECT_EQ(capture->Pause(), 0);
  frozen = r->count();
  LetTimePass(*clock_, 5);
  EXPECT_EQ(r->count(), frozen);
  EXPECT_EQ(capture->state(), CCapture::kOpen);
  EXPECT_EQ(capture->Start(), 0);
  ASSERT_TRUE(r->WaitForCount(frozen + 2));

  // Close on a running session stops it and drops its receivers.
  capture->Close();
  frozen = r->count();
  EXPECT_EQ(capture->state(), CCapture::kClosed);
  EXPECT_EQ(r.use_count(), 1);
  LetTimePass(*clock_, 5);
  EXPECT_EQ(r->count(), frozen);

  // A new session needs its receivers again.
  ASSERT_EQ(capture->Open(MEDIA_TYPE_VIDEO, cam_, &param_), 0);
  ASSERT_EQ(capture->Start(), 0);
  auto second = std::make_shared<Recorder>(0);
  capture->AddNotify(second);
  // Two buffers for the second receiver prove that the new session delivers, so the unchanged
  // count of r below is not just a matter of looking too early.
  ASSERT_TRUE(second->WaitForCount(2));
  EXPECT_EQ(r->count(), frozen);
  capture->Close();
}

// ---- closing while buffers arrive ----

TEST_F(CaptureStates, ClosingWhileBuffersArriveEndsDeliveryAtOnce) {
  const stCaptureParam big = VideoParam(CAPTURE_TYPE_NV12, 1280, 720, 33);
  std::vector<std::shared_ptr<Recorder>> all;
  // Even rounds open the small YUY2 format, odd ones NV12 at 1280x720. The wait for 1 + round % 3
  // buffers shifts the moment of closing: rounds 0 to 5 wait for 1, 2, 3, 1, 2 and 3.
  for (int round = 0; round < 12; ++round) {
    auto capture = ICacpInterface::Create();
    ASSERT_EQ(capture->Open(MEDIA_TYPE_VIDEO, cam_, round % 2 ? &big : &param_), 0);
    auto a = std::make_shared<Recorder>(1);
    auto b = std::make_shared<Recorder>(1);
    // A receiver that keeps the list busy from inside its calls.
    auto c = std::make_shared<Recorder>(0);
    // Weak pointers, since the session stores c and c stores the action: a strong pointer to
    // capture would form a cycle while the session is open, and one to b would spoil the use_count
    // check after Close.
    std::weak_ptr<ICacpInterface> weak = capture;
    std::weak_ptr<Recorder> weakB = b;
    c->action_ = [weak, weakB] {
      auto cap = weak.lock();
      auto rb = weakB.lock();
      if (cap && rb) {
        // Deliver walks a copy of the list without holding its lock, so the list may change here.
        // The change moves b to the end for later buffers, while the current one still reaches it
        // through the copy.
        cap->RemoveNotify(rb);
        cap->AddNotify(rb);
      }
    };
    capture->AddNotify(a);
    capture->AddNotify(c);
    capture->AddNotify(b);
    ASSERT_EQ(capture->Start(), 0);
    ASSERT_TRUE(a->WaitForCount(1 + round % 3));
    // Another thread changes the receivers while we close.
    std::atomic<bool> stop{false};
    std::thread churn([&] {
      auto extra = std::make_shared<Recorder>(0);
      for (int i = 0; i < 2000 && !stop.load(); ++i) {
        capture->AddNotify(extra);
        capture->RemoveNotify(extra);
      }
    });
    capture->Close();
    // Raised only after Close has returned, so the list changes can go on throughout the closing.
    // The join must follow within the round, because the thread uses capture and stop by
    // reference.
    stop = true;
    churn.join();
    // Checked without polling: a close from outside the capture thread waits for that thread to
    // end, so Deliver's copy of the list is gone as well.
    EXPECT_EQ(a.use_count(), 1);
    EXPECT_EQ(b.use_count(), 1);
    all.push_back(a);
    all.push_back(b);
    all.push_back(c);
  }
  std::vector<int> counts;
  for (auto& r : all) counts.push_back(r->count());
  LetTimePass(*clock_, 5);
  // The counts of all 36 recorders, three from each of twelve rounds, are compared after a single
  // pause.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]->count(), counts[i]) << i;
}

TEST_F(CaptureStates, AReceiverMayCloseTheSessionFromItsCallback) {
  auto capture = ICacpInterface::Create();
  ASSERT_EQ(capture->Open(MEDIA_TYPE_VIDEO, cam_, &param_), 0);
  auto r = std::make_shared<Recorder>(0);
  auto after = std::make_shared<Recorder>(0);
  std::weak_ptr<ICacpInterface> weak = capture;
  std::atomic<bool> closed{false};
  // exchange lets only the first call close the capture, and it is not reached when the capture is
  // already gone. Inside a receiver the session cannot join its own thread, so it lets the thread
  // go and the current Deliver finishes its copy of the list.
  r->action_ = [weak, &closed] {
    if (auto cap = weak.lock(); cap && !closed.exchange(true)) cap->Close();
  };
  capture->AddNotify(r);
  capture->AddNotify(after);
  ASSERT_EQ(capture->Start(), 0);
  // closed turns true before Close is entered, so this wait alone does not show that the session
  // ended. The next one does more: the use counts fall to 1 once the list and Deliver's copy have
  // both let go.
  ASSERT_TRUE(WaitFor([&] { return closed.load(); }));
  ASSERT_TRUE(WaitFor([&] { return r.use_count() == 1 && after.use_count() == 1; }));
  LetTimePass(*clock_, 5);
  // Loop tests exit_ after a delivery and before the next Read, so the buffer that triggered the
  // close is the last one.
  EXPECT_EQ(r->count(), 1);
  EXPECT_LE(after->count(), 1);  // the buffer being delivered may still reach it
  // The object is closed and opens again.
  EXPECT_EQ(capture->Start(), -1);
  ASSERT_EQ(capture->Open(MEDIA_TYPE_VIDEO, cam_, &param_), 0);
  capture->Close();
}

TEST_F(CaptureStates, DroppingTheLastReferenceStopsTheDevice) {
  auto capture = ICacpInterface::Create();
  ASSERT_EQ(capture->Open(MEDIA_TYPE_VIDEO, cam_, &param_), 0);
  auto r = std::make_shared<Recorder>(0);
  capture->AddNotify(r);
  ASSERT_EQ(capture->Start(), 0);
  ASSERT_TRUE(r->WaitForCount(2));
  // Observes the object without prolonging its life; after the reset it is how the test sees the
  // object end.
  std::weak_ptr<ICacpInterface> weak = capture;
  capture.reset();  // no Close
  // A delivery running at this moment holds the object until it returns;
  // then the object closes its session on its own.
  ASSERT_TRUE(WaitFor([&] { return weak.expired() && r.use_count() == 1; }));
  const int frozen = r->count();
  LetTimePass(*clock_, 5);
  EXPECT_EQ(r->count(), frozen);
}

TEST_F(CaptureStates, TheLastReferenceMayGoWhileAReceiverRuns) {
  auto capture = ICacpInterface::Create();
  ASSERT_EQ(capture->Open(MEDIA_TYPE_VIDEO, cam_, &param_), 0);
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false;
  bool released = false;
  auto r = std::make_shared<Recorder>(0);
  r->action_ = [&] {
    // Only the first call blocks, and it keeps the capture thread inside Deliver until released is
    // set. Waiting on cv frees mu, so the test can see inside and later change released.
    std::unique_lock<std::mutex> lock(mu);
    if (inside) return;
    inside = true;
    cv.notify_all();
    // The caller lets go while this call still holds the capture object.
    cv.wait(lock, [&] { return released; });
  };
  capture->AddNotify(r);
  ASSERT_EQ(capture->Start(), 0);
  {
    std::unique_lock<std::mutex> lock(mu);
    // Bounded, so a missing buffer fails the test instead of hanging it.
    ASSERT_TRUE(cv.wait_for(lock, milliseconds(10000), [&] { return inside; }));
  }
  std::weak_ptr<ICacpInterface> weak = capture;
  capture.reset();
  // Deliver turns its weak owner into a strong pointer for the whole round of calls, and that
  // pointer keeps the object alive here.
  EXPECT_FALSE(weak.expired());  // the running call holds it
  {
    std::lock_guard<std::mutex> lock(mu);
    // Set under the mutex the receiver waits with, so the change cannot fall between its check of
    // the flag and its sleep.
    released = true;
  }
  cv.notify_all();
  // The object ends on the capture thread once the call returns.
  ASSERT_TRUE(WaitFor([&] { return weak.expired() && r.use_count() == 1; }));
  const int frozen = r->count();
  LetTimePass(*clock_, 5);
  EXPECT_EQ(r->count(), frozen);
}

}  // namespace
}  // namespace capture
