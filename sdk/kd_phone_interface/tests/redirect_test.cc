// Camera and microphone redirection over the recording data layer: the
// phone's requests, the crop and turn of the camera picture, the encoded
// streams (decoded back here), refused sizes, pass-through sound, and
// detaching on close and Uninit.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "sdk/base/base.h"
#include "sdk/kd_phone_interface/tests/media_check.h"
#include "sdk/kd_phone_interface/tests/test_support.h"
#include "testing/streams/streams.h"

namespace kdtest {
namespace {

namespace cdc = codec_interface;
using kd_phone_interface::BuildCameraFilter;
using kd_phone_interface::BuildCropFilter;
using kd_phone_interface::CameraEncodeParam;

// A capture object the test drives: it keeps its receivers as a real one
// does and hands them the buffers the test gives it.
class FakeCapture : public capture::ICacpInterface,
                    public std::enable_shared_from_this<FakeCapture> {
 public:
  explicit FakeCapture(capture::CaptureInfo info) : info_(std::make_shared<capture::CaptureInfo>(info)) {}
  void AddNotify(std::shared_ptr<capture::ICaptureNotify> n) override {
    for (const auto& r : receivers_)
      if (r == n) return;
    receivers_.push_back(std::move(n));
  }
  void RemoveNotify(std::shared_ptr<capture::ICaptureNotify> n) override {
    for (size_t i = 0; i < receivers_.size(); ++i)
      if (receivers_[i] == n) receivers_.erase(receivers_.begin() + static_cast<long>(i--));
  }
  std::shared_ptr<capture::CaptureInfo> GetCaptureInfo() override { return info_; }
  int Open(capture::emMEDIA_TYPE, const capture::stCaptureDeviceInfo*, const capture::stCaptureParam*) override {
    return 0;
  }
  void Close() override {}
  int Start() override { return 0; }
  int Stop() override { return 0; }

  void Deliver(std::vector<uint8_t> bytes) {
    auto receivers = receivers_;
    for (const auto& r : receivers) r->OnCaptureData(shared_from_this(), bytes.data(), static_cast<int>(bytes.size()));
  }
  size_t Receivers() const { return receivers_.size(); }

 private:
  std::shared_ptr<capture::CaptureInfo> info_;
  std::vector<std::shared_ptr<capture::ICaptureNotify>> receivers_;
};

capture::CaptureInfo VideoInfo(int type, int w, int h) {
  capture::CaptureInfo i;
  i.type = type;
  i.width = w;
  i.height = h;
  return i;
}

capture::CaptureInfo AudioInfo(int type, int sampleFormat, int rate, int channels) {
  capture::CaptureInfo i;
  i.type = type;
  i.sampleFormat = sampleFormat;
  i.sampleRate = rate;
  i.channels = channels;
  return i;
}

// A moving YUY2 picture (a gradient shifted by `n`).
std::vector<uint8_t> Yuy2Picture(int w, int h, int n) {
  std::vector<uint8_t> p(static_cast<size_t>(w * h * 2));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; x += 2) {
      uint8_t* q = &p[static_cast<size_t>((y * w + x) * 2)];
      q[0] = static_cast<uint8_t>(16 + (x + y + n) % 200);
      q[1] = 128;
      q[2] = static_cast<uint8_t>(16 + (x + 1 + y + n) % 200);
      q[3] = 128;
    }
  return p;
}

TEST(CameraCrop, CentresTheRequestedAspect) {
  struct Case {
    int sw, sh, tw, th;
    const char* text;
    int cw, ch;
  } cases[] = {
      {480, 640, 320, 240, "crop=480:360:0:140", 480, 360},  // wider target: full width
      {480, 640, 720, 1280, "crop=360:640:60:0", 360, 640},  // narrower target: full height
      {480, 640, 240, 320, "crop=480:640:0:0", 480, 640},    // same aspect: second rule, x 0
      {100, 100, 3, 2, "crop=100:66:0:17", 100, 66},         // rounds toward zero
      {100, 100, 2, 3, "crop=66:100:17:0", 66, 100},
  };
  for (const auto& c : cases) {
    char text[64] = "";
    int cw = -1, ch = -1;
    ASSERT_EQ(BuildCropFilter(c.sw, c.sh, c.tw, c.th, text, sizeof text, cw, ch), 0) << c.text;
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(cw, c.cw) << c.text;
    EXPECT_EQ(ch, c.ch) << c.text;
  }
}

TEST(CameraCrop, RefusesEmptySizesAndEmptyResults) {
  const int cases[][4] = {{0, 640, 320, 240}, {480, 0, 320, 240}, {480, 640, 0, 240},
                          {480, 640, 320, 0}, {480, 640, 0, 0},   {-4, 640, 320, 240},
                          {120, 160, 4096, 16}};  // crop height 120*16/4096 = 0
  for (const auto& c : cases) {
    char text[64] = "untouched";
    int cw = 7, ch = 7;
    EXPECT_EQ(BuildCropFilter(c[0], c[1], c[2], c[3], text, sizeof text, cw, ch), -1)
        << c[0] << " " << c[1] << " " << c[2] << " " << c[3];
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(cw, 7);
  }
}

TEST(CameraCrop, TurnFollowsPhoneRotationAndFacing) {
  // rotation, facing, transpose
  const int cases[][3] = {{0, 0, 2}, {0, 1, 3}, {2, 0, 2}, {2, 1, 3},
                          {1, 0, 0}, {1, 1, 1}, {3, 0, 0}, {3, 1, 1}};
  const CameraEncodeParam enc{900000, 20, 40};
  for (const auto& c : cases) {
    cdc::CodecInitParam p;
    std::memset(&p, 0x5a, sizeof p);
    ASSERT_EQ(BuildCameraFilter(cdc::PIX_FMT_YUYV422, 640, 480, 320, 240, c[1], c[0], enc, p), 0);
    EXPECT_EQ(std::string(p.video.szFilter), "transpose=" + std::to_string(c[2]) + ",crop=480:360:0:140")
        << "rotation " << c[0] << " facing " << c[1];
  }
  cdc::CodecInitParam p;
  ASSERT_EQ(BuildCameraFilter(cdc::PIX_FMT_NV12, 1280, 720, 720, 1280, 1, 0, enc, p), 0);
  EXPECT_EQ(p.video.ePixelFormat, cdc::PIX_FMT_NV12);
  EXPECT_EQ(p.video.nSrcWidth, 1280);
  EXPECT_EQ(p.video.nSrcHeight, 720);
  EXPECT_EQ(p.video.nDstWidth, 720);
  EXPECT_EQ(p.video.nDstHeight, 1280);
  EXPECT_EQ(p.video.nBitRate, 900000);
  EXPECT_EQ(p.video.nFps, 20);
  EXPECT_EQ(p.video.nGopSize, 40);
  // Turned: 720 x 1280 already has the target's aspect.
  EXPECT_STREQ(p.video.szFilter, "transpose=3,crop=720:1280:0:0");
  EXPECT_EQ(p.video.nFilterOutWidth, 720);
  EXPECT_EQ(p.video.nFilterOutHeight, 1280);
  EXPECT_FALSE(p.video.bKeepAspectRatio);
  EXPECT_EQ(p.video.pHwDeviceCtx, nullptr);
}

class Redirect : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    Play();
  }
  std::vector<Call> Sent(const std::string& op) { return layer().Calls(op); }
};

TEST_F(Redirect, CameraRequestThenCaptureGivesH264OfTheRequestedSize) {
  auto cam = std::make_shared<FakeCapture>(VideoInfo(capture::CAPTURE_TYPE_YUY2, 160, 120));
  // The request alone only records; a capture attached later starts frames.
  owner()->OnCameraNotic(1, true, 64, 48);
  EXPECT_EQ(notic->Notices("OnCameraNotic").back().ints, (std::vector<int>{1, 1, 64, 48}));
  const CameraEncodeParam enc{300000, 15, 15};
  ASSERT_EQ(session->SetCameraCapture(cam, &enc), 0);
  EXPECT_EQ(cam->Receivers(), 1u);
  for (int i = 0; i < 8; ++i) cam->Deliver(Yuy2Picture(160, 120, i));

  auto head = Sent("SendInCameraParamReq");
  ASSERT_EQ(head.size(), 1u);  // once per opening
  EXPECT_EQ(head[0].ints[0], 264);
  EXPECT_EQ(head[0].ints[1], 64);
  EXPECT_EQ(head[0].ints[2], 48);
  EXPECT_EQ(head[0].ints[3], static_cast<int>(head[0].text.size()));
  EXPECT_EQ(SpsSize(head[0].text), (std::pair<int, int>{64, 48}));
  auto units = Sent("SendInCameraDataReq");
  ASSERT_GE(units.size(), 6u);
  // The head comes before the first data unit.
  auto all = layer().Calls();
  size_t headAt = 0, firstUnit = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].op == "SendInCameraParamReq") headAt = i;
    if (all[i].op == "SendInCameraDataReq" && firstUnit == 0) firstUnit = i;
  }
  EXPECT_LT(headAt, firstUnit);
  std::vector<std::string> unitBytes;
  for (const auto& u : units) unitBytes.push_back(u.text);
  const auto sizes = DecodeH264Sizes(unitBytes);
  ASSERT_GE(sizes.size(), 5u);
  for (const auto& s : sizes) EXPECT_EQ(s, (std::pair<int, int>{64, 48}));

  // The phone closes: the capture is let go and nothing more is sent.
  owner()->OnCameraNotic(1, false, 64, 48);
  EXPECT_EQ(cam->Receivers(), 0u);
  const size_t before = Sent("SendInCameraDataReq").size();
  session->OnCaptureData(cam, Yuy2Picture(160, 120, 9).data(), 160 * 120 * 2);
  EXPECT_EQ(Sent("SendInCameraDataReq").size(), before);

  // A new opening needs a capture again and announces the stream again.
  owner()->OnCameraNotic(0, true, 96, 128);
  cam->Deliver(Yuy2Picture(160, 120, 10));
  EXPECT_EQ(Sent("SendInCameraDataReq").size(), before);
  ASSERT_EQ(session->SetCameraCapture(cam, nullptr), 0);
  cam->Deliver(Yuy2Picture(160, 120, 11));
  head = Sent("SendInCameraParamReq");
  ASSERT_EQ(head.size(), 2u);
  EXPECT_EQ(SpsSize(head[1].text), (std::pair<int, int>{96, 128}));
  EXPECT_GT(Sent("SendInCameraDataReq").size(), before);
}

TEST_F(Redirect, CameraSizeOutsideOneTo4096IsRefusedAndLogged) {
  auto cam = std::make_shared<FakeCapture>(VideoInfo(capture::CAPTURE_TYPE_YUY2, 160, 120));
  ASSERT_EQ(session->SetCameraCapture(cam, nullptr), 0);
  const int sizes[][2] = {{0, 0}, {0, 48}, {64, 0}, {4097, 48}, {64, 4097}, {65535, 65535}};
  for (const auto& s : sizes) {
    owner()->OnCameraNotic(0, true, s[0], s[1]);
    // The program still hears what the phone asked.
    EXPECT_EQ(notic->Notices("OnCameraNotic").back().ints, (std::vector<int>{0, 1, s[0], s[1]}));
    cam->Deliver(Yuy2Picture(160, 120, 0));
    const std::string line = "camera request refused: size[" + std::to_string(s[0]) + "*" +
                             std::to_string(s[1]) + "]";
    EXPECT_NE(LogText().find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(Sent("SendInCameraParamReq").empty());
  EXPECT_TRUE(Sent("SendInCameraDataReq").empty());
  // A refused request does not undo the attachment; a good one then streams.
  owner()->OnCameraNotic(0, true, 64, 48);
  cam->Deliver(Yuy2Picture(160, 120, 1));
  ASSERT_EQ(Sent("SendInCameraParamReq").size(), 1u);
  EXPECT_EQ(SpsSize(Sent("SendInCameraParamReq")[0].text), (std::pair<int, int>{64, 48}));
  // The largest allowed side is accepted (a close while no capture follows).
  owner()->OnCameraNotic(0, false, 0, 0);
  owner()->OnCameraNotic(0, true, 4096, 4096);
  EXPECT_EQ(LogText().find("camera request refused: size[4096*4096]"), std::string::npos);
}

TEST_F(Redirect, FailedCameraHeadHoldsBackDataAndIsRetried) {
  auto cam = std::make_shared<FakeCapture>(VideoInfo(capture::CAPTURE_TYPE_YUY2, 160, 120));
  owner()->OnCameraNotic(0, true, 64, 48);
  ASSERT_EQ(session->SetCameraCapture(cam, nullptr), 0);
  layer().media_param_result = -1;
  cam->Deliver(Yuy2Picture(160, 120, 0));
  EXPECT_EQ(Sent("SendInCameraParamReq").size(), 1u);
  EXPECT_TRUE(Sent("SendInCameraDataReq").empty());
  layer().media_param_result = 0;
  // x264 repeats the parameter sets only with key frames: the next frame's
  // head is searched in its own packet, so keep delivering until one has them.
  for (int i = 1; i < 40 && Sent("SendInCameraDataReq").empty(); ++i)
    cam->Deliver(Yuy2Picture(160, 120, i));
  EXPECT_GE(Sent("SendInCameraParamReq").size(), 2u);
  EXPECT_FALSE(Sent("SendInCameraDataReq").empty());
}

TEST_F(Redirect, MicrophoneRequestAndPcmGiveOpusOfTheTone) {
  // Rate 0 is recorded and reported as 8000.
  owner()->OnMicNotic(true, 0);
  EXPECT_EQ(notic->Notices("OnMicNotic").back().ints, (std::vector<int>{1, 8000}));
  auto mic = std::make_shared<FakeCapture>(AudioInfo(capture::CAPTURE_TYPE_PCM, 1, 16000, 1));
  ASSERT_EQ(session->SetMicCapture(mic), 0);
  streams::ToneSpec tone;
  tone.sample_rate = 16000;
  tone.channels = 1;
  tone.duration_ms = 1000;
  const auto& pcm = streams::TonePcm(tone);
  const size_t chunk = 320;  // 20 ms
  for (size_t pos = 0; pos + chunk <= pcm.size(); pos += chunk) {
    std::vector<uint8_t> bytes(chunk * 2);
    std::memcpy(bytes.data(), &pcm[pos], bytes.size());
    mic->Deliver(bytes);
  }
  auto head = Sent("SendInMicParamReq");
  ASSERT_EQ(head.size(), 1u);
  EXPECT_EQ(head[0].ints, (std::vector<int>{1, 48000, 1}));
  auto packets = Sent("SendInMicDataReq");
  ASSERT_GE(packets.size(), 40u);
  std::vector<std::string> opus;
  for (const auto& pk : packets) opus.push_back(pk.text);
  const auto decoded = DecodeOpus(opus, 1);
  // Skip the encoder's start-up, then the energy sits at 440 Hz.
  ASSERT_GT(decoded.size(), 9600u);
  std::vector<int16_t> steady(decoded.begin() + 4800, decoded.end());
  EXPECT_GT(ToneShare(steady, 1, 48000, 440), 0.9);
  EXPECT_LT(ToneShare(steady, 1, 48000, 1000), 0.05);

  // Closing lets the capture go.
  owner()->OnMicNotic(false, 16000);
  EXPECT_EQ(notic->Notices("OnMicNotic").back().ints, (std::vector<int>{0, 16000}));
  EXPECT_EQ(mic->Receivers(), 0u);
}

TEST_F(Redirect, EncodedSoundPassesThroughWithItsCodecAndRate) {
  // capture kind, phone rate, announced codec, announced rate
  const int cases[][4] = {{7, 16000, 1, 48000}, {8, 16000, 2, 16000}, {9, 0, 3, 8000}};
  for (const auto& c : cases) {
    layer().ClearCalls();
    owner()->OnMicNotic(true, c[1]);
    auto mic = std::make_shared<FakeCapture>(AudioInfo(c[0], 1, 44100, 2));
    ASSERT_EQ(session->SetMicCapture(mic), 0);
    mic->Deliver({1, 2, 3, 4, 5});
    mic->Deliver({6, 7});
    auto head = Sent("SendInMicParamReq");
    ASSERT_EQ(head.size(), 1u) << c[0];
    EXPECT_EQ(head[0].ints, (std::vector<int>{c[2], c[3], 2})) << c[0];
    auto data = Sent("SendInMicDataReq");
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].text, std::string("\1\2\3\4\5", 5));
    EXPECT_EQ(data[1].text, std::string("\6\7", 2));
    owner()->OnMicNotic(false, 0);
    EXPECT_EQ(mic->Receivers(), 0u);
  }
}

TEST_F(Redirect, NothingIsSentWithoutRequestOrFromAnotherCapture) {
  auto mic = std::make_shared<FakeCapture>(AudioInfo(capture::CAPTURE_TYPE_PCM, 1, 48000, 1));
  ASSERT_EQ(session->SetMicCapture(mic), 0);
  mic->Deliver(std::vector<uint8_t>(1920, 0));  // no request yet
  owner()->OnMicNotic(true, 48000);
  // A capture that is not the attached one (a replaced one still busy).
  auto other = std::make_shared<FakeCapture>(AudioInfo(capture::CAPTURE_TYPE_PCM, 1, 48000, 1));
  std::vector<uint8_t> bytes(1920, 0);
  session->OnCaptureData(other, bytes.data(), static_cast<int>(bytes.size()));
  // A sample format the encoder cannot take: the head goes out, no data.
  auto odd = std::make_shared<FakeCapture>(AudioInfo(capture::CAPTURE_TYPE_PCM, 3, 48000, 1));
  ASSERT_EQ(session->SetMicCapture(odd), 0);
  EXPECT_EQ(mic->Receivers(), 0u);  // the replaced capture was let go
  odd->Deliver(bytes);
  EXPECT_TRUE(Sent("SendInMicDataReq").empty());
  EXPECT_NE(LogText().find("unsupported SampleFormat[3]"), std::string::npos);
  // Camera frames without a request.
  auto cam = std::make_shared<FakeCapture>(VideoInfo(capture::CAPTURE_TYPE_YUY2, 160, 120));
  ASSERT_EQ(session->SetCameraCapture(cam, nullptr), 0);
  cam->Deliver(Yuy2Picture(160, 120, 0));
  EXPECT_TRUE(Sent("SendInCameraDataReq").empty());
  EXPECT_TRUE(Sent("SendInCameraParamReq").empty());
}

TEST_F(Redirect, UninitLetsTheCapturesGo) {
  auto cam = std::make_shared<FakeCapture>(VideoInfo(capture::CAPTURE_TYPE_YUY2, 160, 120));
  auto mic = std::make_shared<FakeCapture>(AudioInfo(capture::CAPTURE_TYPE_PCM, 1, 48000, 1));
  owner()->OnCameraNotic(0, true, 64, 48);
  owner()->OnMicNotic(true, 48000);
  ASSERT_EQ(session->SetCameraCapture(cam, nullptr), 0);
  ASSERT_EQ(session->SetMicCapture(mic), 0);
  cam->Deliver(Yuy2Picture(160, 120, 0));
  EXPECT_EQ(session->Uninit(), 0);
  EXPECT_EQ(cam->Receivers(), 0u);
  EXPECT_EQ(mic->Receivers(), 0u);
  // The session is no longer held by the captures.
  std::weak_ptr<kd_phone_interface::CKDPhoneControl> weak = session;
  session.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace kdtest
