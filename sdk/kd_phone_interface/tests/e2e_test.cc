// The whole SDK driven as the program drives it: the facade over the real
// data layer, control channel, platform API client and session store,
// against the fake platform (signed HTTPS) and a fake phone node (wss with
// the test CA) on loopback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "sdk/base/base.h"
#include "sdk/kd_phone_interface/tests/media_check.h"
#include "sdk/kd_phone_interface/tests/test_support.h"
#include "testing/fake_node/fake_node.h"
#include "testing/fake_platform/fake_platform.h"
#include "testing/streams/streams.h"
#include "testing/test_ca/test_ca.h"

namespace kdtest {
namespace {

using kd_phone_interface::IKDPhoneInterface;

constexpr char kConnectPath[] = "/sdk/instance/phone-connect";
constexpr int kW = 320, kH = 240, kFrames = 30;

// The smallest mean colour difference of a frame from the node's pictures.
double BestMatch(const std::vector<uint8_t>& frame) {
  return streams::NearestPictureDifference(frame.data(), frame.size(), kW, kH, kFrames);
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process trusts the test CA for HTTPS and WSS alike.
    setenv("VANTORIX_CA_FILE", vxtest::GetTestCa().ca_file.c_str(), 1);
    vxtest::FakeNode::Options o;
    o.tls = true;
    streams::VideoSpec v;
    v.width = kW;
    v.height = kH;
    v.frames = kFrames;
    v.gop = kFrames;
    o.video = v;
    o.max_stream_ms = 30000;
    node = std::make_unique<vxtest::FakeNode>(o);
    ASSERT_TRUE(platform.Start());
    ASSERT_TRUE(node->Start());
    platform.SetStreamAddress("127.0.0.1", node->port());
    // The statistics service is the same fake.
    gate_interface::IGateInterface::SetStatBaseUrl(platform.BaseUrl().c_str());
    // A pad code of its own, so that no earlier run's cached session applies.
    pad = "E2E-" + std::to_string(getpid()) + "-" +
          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  }

  // What the session controller does: records, Init, Start, StartOut on
  // every play notice.
  std::shared_ptr<IKDPhoneInterface> Open(const std::shared_ptr<RecordingNotic>& notic) {
    kd_phone_interface::KdDataParam data;
    std::snprintf(data.baseUrl, sizeof data.baseUrl, "%s", platform.BaseUrl().c_str());
    std::snprintf(data.userId, sizeof data.userId, "%s", "pc_1001");
    std::snprintf(data.accessKey, sizeof data.accessKey, "%s", platform.access_key().c_str());
    std::snprintf(data.secretKey, sizeof data.secretKey, "%s", platform.secret_key().c_str());
    std::snprintf(data.padCode, sizeof data.padCode, "%s", pad.c_str());
    data.inputMode = 1;
    kd_phone_interface::KdVideoParam video;
    video.width = kW;
    video.height = kH;
    kd_phone_interface::KdSysParam sys;
    sys.reconnectInterval = 1000;
    kd_phone_interface::KdOutParam out;
    out.renderInWindow = false;
    out.outPixelFormat = codec_interface::PIX_FMT_BGRA;
    out.sdkPlaysAudio = false;
    auto phone = IKDPhoneInterface::CreateKDPhone();
    EXPECT_TRUE(phone);
    std::weak_ptr<IKDPhoneInterface> weak = phone;
    notic->on_play = [weak] {
      if (auto p = weak.lock()) p->StartOut();
    };
    EXPECT_EQ(phone->Init(notic, &data, &video, &sys, &out), 0);
    EXPECT_EQ(phone->Start(), 0);
    return phone;
  }

  vxtest::FakePlatform platform;
  std::unique_ptr<vxtest::FakeNode> node;
  std::string pad;
};

// Replies a hostile or broken platform could send: nested far deeper than
// any reply, or a 2 MiB list of numbers where sub-streams belong (a million
// entries; the readers' own tests show that none is sized up front). Each is
// an unreadable reply (60702002 to the program); the process goes on.
TEST_F(EndToEnd, HostileConnectRepliesAreUnreadableNotFatal) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string zeros = "0";
  zeros.reserve(2 << 20);
  while (zeros.size() < (2u << 20)) zeros += ",0";
  const std::string cases[] = {
      R"({"code":0,"msg":"","data":)" + deep + "}",
      R"({"code":0,"msg":"","data":{"sessionId":"s","streamInfo":{"webSocketDomain":"127.0.0.1",)"
      R"("webSocketPort":1},"subStreamInfoList":[)" + zeros + "]}}",
  };
  for (const std::string& body : cases) {
    platform.SetReply(kConnectPath, vxtest::HttpReply(200, body));
    auto notic = std::make_shared<RecordingNotic>();
    auto phone = Open(notic);
    ASSERT_TRUE(notic->WaitFor(
        [&] {
          for (const auto& e : notic->Notices("OnError"))
            if (e.ints[0] == 60702002) return true;
          return false;
        },
        std::chrono::seconds(60)))
        << body.size() << " bytes";
    EXPECT_EQ(notic->Notices("OnPlayNotic").size(), 0u);
    phone->Uninit();
  }
  EXPECT_EQ(platform.RequestCount(kConnectPath), 2u);
}

TEST_F(EndToEnd, SessionFromStartToUninitThenFromTheCache) {
  // The platform first calls the keys expired; the program renews them.
  vxtest::HttpReply expired(200, R"({"code":60102029,"msg":"access key expired","data":null})");
  platform.SetReply(kConnectPath, expired);
  auto notic = std::make_shared<RecordingNotic>();
  const std::string ak = platform.access_key(), sk = platform.secret_key();
  notic->credential = [&](char* a, int as, char* s, int ss) {
    platform.ResetReply(kConnectPath);
    std::snprintf(a, static_cast<size_t>(as), "%s", ak.c_str());
    std::snprintf(s, static_cast<size_t>(ss), "%s", sk.c_str());
  };
  auto phone = Open(notic);

  ASSERT_TRUE(notic->WaitNotice("OnPlayNotic", 1, std::chrono::seconds(20)));
  EXPECT_EQ(notic->Notices("OnCredentialNotic").size(), 1u);
  EXPECT_EQ(notic->Notices("OnCredentialNotic")[0].ints, (std::vector<int>{256, 256}));
  EXPECT_EQ(platform.RequestCount(kConnectPath), 2u);
  auto play = notic->Notices("OnPlayNotic")[0].ints;
  EXPECT_EQ(play[0], 0);  // audio accepted
  EXPECT_EQ(play[1], 0);  // video accepted
  EXPECT_EQ(play[4], kW);
  EXPECT_EQ(play[5], kH);

  // Decoded frames of the node's stream.
  ASSERT_TRUE(notic->WaitFor([&] { return notic->Frames() >= 10; }, std::chrono::seconds(20)));
  EXPECT_EQ(notic->FrameSizes().front(), (std::array<int, 3>{kW, kH, kW * kH * 4}));
  EXPECT_LT(BestMatch(notic->LastFrame()), 6.0);
  // The channel reports its connection as OnError(0, "success"); nothing else.
  for (const auto& e : notic->Notices("OnError"))
    if (e.ints[0] != 0) ADD_FAILURE() << "OnError " << e.ints[0] << " " << e.text;

  // Touches, keys and text as the node records them.
  int x = 100, y = 200;
  EXPECT_EQ(phone->SendTouchMulti(0, &x, &y, 1), 0);
  x = 110;
  EXPECT_EQ(phone->SendTouchMulti(2, &x, &y, 1), 0);
  EXPECT_EQ(phone->SendTouchMulti(1, &x, &y, 1), 0);
  EXPECT_EQ(phone->SendKey(true, 0x41), 0);
  EXPECT_EQ(phone->SendKey(false, 0x41), 0);
  EXPECT_EQ(phone->SendControlKey(1), 0);
  EXPECT_EQ(phone->SendInputString("h\xc3\xa9llo"), 0);
  ASSERT_TRUE(node->SendCursor(1));
  ASSERT_TRUE(notic->WaitNotice("OnCursorNotic"));
  char typed[4];
  EXPECT_EQ(phone->OnWindowMessage(nullptr, WM_CHAR, 'q', 0, typed, sizeof typed), 0);
  EXPECT_STREQ(typed, "q");

  ASSERT_TRUE(node->WaitFor([](const std::vector<vxtest::NodeMessage>& all) {
    int touches = 0, keys = 0, texts = 0;
    for (const auto& m : all) {
      touches += m.type == 3007 && m.I("action") != 3;
      keys += m.type == 3003;
      texts += m.type == 3000;
    }
    return touches >= 3 && keys >= 4 && texts >= 2;
  }));
  std::vector<std::pair<int64_t, std::vector<std::pair<int, int>>>> touches;
  for (const auto& m : node->Received(3007)) touches.push_back({m.I("action"), m.points});
  ASSERT_GE(touches.size(), 4u);
  EXPECT_EQ(touches[0].first, 3);  // the reset touch of the play result
  EXPECT_EQ(touches[1], (std::pair<int64_t, std::vector<std::pair<int, int>>>{0, {{100, 200}}}));
  EXPECT_EQ(touches[2], (std::pair<int64_t, std::vector<std::pair<int, int>>>{2, {{110, 200}}}));
  EXPECT_EQ(touches[3], (std::pair<int64_t, std::vector<std::pair<int, int>>>{1, {{-1, -1}}}));
  auto keys = node->Received(3003);
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0].I("key"), 30);
  EXPECT_EQ(keys[0].I("down"), 1);
  EXPECT_EQ(keys[1].I("key"), 30);
  EXPECT_EQ(keys[1].I("down"), 0);
  EXPECT_EQ(static_cast<uint8_t>(keys[2].I("key")), 158);  // BACK, sent as one byte
  auto texts = node->Received(3000);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].S("text"), "h\xc3\xa9llo");
  EXPECT_EQ(texts[1].S("text"), "q");

  // Notices from the phone: clipboard and a turn to landscape.
  ASSERT_TRUE(node->SendClipboard("from the phone"));
  ASSERT_TRUE(node->SendOutScreen(1, 30, 2048, 1280, 720));
  ASSERT_TRUE(notic->WaitNotice("OnClipboardNotic"));
  ASSERT_TRUE(notic->WaitNotice("OnScreenNotic"));
  EXPECT_EQ(notic->Notices("OnClipboardNotic")[0].text, "from the phone");
  EXPECT_EQ(notic->Notices("OnScreenNotic")[0].ints, (std::vector<int>{1280, 720, 2048, 30, 1}));

  EXPECT_EQ(phone->Uninit(), 0);
  phone.reset();

  // A second session of the same phone starts from the cached session.
  platform.ClearRequests();
  auto notic2 = std::make_shared<RecordingNotic>();
  auto phone2 = Open(notic2);
  ASSERT_TRUE(notic2->WaitNotice("OnPlayNotic", 1, std::chrono::seconds(20)));
  ASSERT_TRUE(notic2->WaitFor([&] { return notic2->Frames() >= 5; }, std::chrono::seconds(20)));
  EXPECT_EQ(platform.RequestCount(kConnectPath), 0u);
  EXPECT_TRUE(notic2->Notices("OnCredentialNotic").empty());
  EXPECT_EQ(phone2->Uninit(), 0);
}


// A receiver next to the session's that counts the capture's buffers, so
// the test can wait for the device to have delivered more.
class CountingNotify : public capture::ICaptureNotify {
 public:
  void OnCaptureData(std::shared_ptr<capture::ICacpInterface>, unsigned char*, int) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
    }
    cv_.notify_all();
  }
  int Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  // Waits for `more` buffers after the current count.
  bool WaitMore(int more, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    const int target = count_ + more;
    return cv_.wait_for(lock, timeout, [&] { return count_ >= target; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A virtual device opened (stopped) with its first listed format of the
// capture type, with a counting receiver; null when none is listed or it
// does not open.
std::shared_ptr<capture::ICacpInterface> OpenVirtual(capture::emMEDIA_TYPE type, const char* path,
                                                     int captureType, int samplesPerBuffer,
                                                     const std::shared_ptr<CountingNotify>& counter) {
  unsigned count = 0;
  capture::stCaptureDeviceInfo* devices = nullptr;
  capture::ICacpInterface::GetCaptureDevices(type, count, &devices);
  for (unsigned i = 0; i < count; ++i) {
    if (std::strcmp(devices[i].devicePath, path) != 0) continue;
    for (unsigned f = 0; f < devices[i].paramCount; ++f) {
      capture::stCaptureParam param = devices[i].params[f];
      const bool video = type == capture::MEDIA_TYPE_VIDEO;
      if ((video ? param.video.captureType : param.audio.captureType) != captureType) continue;
      if (!video) param.audio.samplesPerBuffer = samplesPerBuffer;
      auto c = capture::ICacpInterface::Create();
      if (c->Open(type, &devices[i], &param) != 0) return nullptr;
      c->AddNotify(counter);
      return c;
    }
  }
  return nullptr;
}

std::vector<std::string> Bytes(const std::vector<vxtest::NodeMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.bytes);
  return out;
}

// The node asks for the camera and the microphone; the program attaches
// the virtual devices; encoded pictures and sound reach the node.
TEST_F(EndToEnd, CameraAndMicrophoneRedirectionToTheNode) {
  setenv("VANTORIX_CAPTURE_VIRTUAL", "1", 1);
  auto notic = std::make_shared<RecordingNotic>();
  auto phone = Open(notic);
  ASSERT_TRUE(notic->WaitNotice("OnPlayNotic", 1, std::chrono::seconds(20)));
  int keys = 0;
  // Messages on the connection keep their order: once a key sent after some
  // point has arrived, everything sent before it has too.
  auto flush = [&] {
    EXPECT_EQ(phone->SendKey(true, 0x41), 0);
    ++keys;
    ASSERT_TRUE(node->WaitForCount(3003, static_cast<size_t>(keys)));
  };

  // A size of 0 is refused: nothing is captured for it, though the program
  // hears of it and has a camera attached and running.
  ASSERT_TRUE(node->SendCameraRequest(0, 1, 0, 0));
  ASSERT_TRUE(notic->WaitNotice("OnCameraNotic"));
  EXPECT_EQ(notic->Notices("OnCameraNotic")[0].ints, (std::vector<int>{0, 1, 0, 0}));
  auto camCount = std::make_shared<CountingNotify>();
  auto cam = OpenVirtual(capture::MEDIA_TYPE_VIDEO, "lavfi:testsrc2", capture::CAPTURE_TYPE_YUY2, 0,
                         camCount);
  ASSERT_TRUE(cam);
  kd_phone_interface::CameraEncodeParam enc;
  enc.gop = 10;
  ASSERT_EQ(phone->SetCameraCapture(cam, &enc), 0);
  ASSERT_EQ(cam->Start(), 0);
  ASSERT_TRUE(camCount->WaitMore(5));
  flush();
  EXPECT_EQ(node->Count(3012), 0u);
  EXPECT_EQ(node->Count(3013), 0u);
  EXPECT_NE(LogText().find("camera request refused: size[0*0]"), std::string::npos);

  // The node asks for 320 x 240: parameter sets of that size, then pictures.
  ASSERT_TRUE(node->SendCameraRequest(0, 1, 320, 240));
  ASSERT_TRUE(node->WaitForCount(3013, 15, std::chrono::seconds(20)));
  auto heads = node->Received(3012);
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].I("value1"), 264);
  EXPECT_EQ(heads[0].I("value2"), 320);
  EXPECT_EQ(heads[0].I("value3"), 240);
  EXPECT_EQ(SpsSize(heads[0].bytes), (std::pair<int, int>{320, 240}));
  auto sizes = DecodeH264Sizes(Bytes(node->Received(3013)));
  ASSERT_GE(sizes.size(), 10u);
  for (const auto& s : sizes) EXPECT_EQ(s, (std::pair<int, int>{320, 240}));

  // The microphone: PCM of a 440 Hz tone in 20 ms buffers (the first
  // listed format: mono, 16 bits, 48000 Hz).
  ASSERT_TRUE(node->SendMicRequest(0, 1, 48000));
  ASSERT_TRUE(notic->WaitNotice("OnMicNotic"));
  EXPECT_EQ(notic->Notices("OnMicNotic")[0].ints, (std::vector<int>{1, 48000}));
  auto micCount = std::make_shared<CountingNotify>();
  auto mic = OpenVirtual(capture::MEDIA_TYPE_AUDIO, "lavfi:sine", capture::CAPTURE_TYPE_PCM,
                         IKDPhoneInterface::GetMicCaptureSampleCount(capture::CAPTURE_TYPE_PCM, 48000),
                         micCount);
  ASSERT_TRUE(mic);
  ASSERT_EQ(phone->SetMicCapture(mic), 0);
  ASSERT_EQ(mic->Start(), 0);
  ASSERT_TRUE(node->WaitForCount(3011, 50, std::chrono::seconds(20)));
  auto micHeads = node->Received(3010);
  ASSERT_EQ(micHeads.size(), 1u);
  EXPECT_EQ(micHeads[0].I("format"), 1);
  EXPECT_EQ(micHeads[0].I("samplerate"), 48000);
  EXPECT_EQ(micHeads[0].I("value"), 1);
  const auto pcm = DecodeOpus(Bytes(node->Received(3011)), 1);
  ASSERT_GT(pcm.size(), 48000u * 3 / 4);
  // Past the encoder's start-up the sound is the tone.
  const std::vector<int16_t> steady(pcm.begin() + 4800, pcm.end());
  EXPECT_GT(ToneShare(steady, 1, 48000, 440), 0.9);
  EXPECT_LT(ToneShare(steady, 1, 48000, 1000), 0.05);

  // Releases: the devices keep running, yet nothing more reaches the node.
  ASSERT_TRUE(node->SendCameraRequest(0, 0, 320, 240));
  ASSERT_TRUE(node->SendMicRequest(0, 0, 0));
  ASSERT_TRUE(notic->WaitNotice("OnMicNotic", 2));
  ASSERT_TRUE(notic->WaitNotice("OnCameraNotic", 3));
  flush();
  const size_t pictures = node->Count(3013), sounds = node->Count(3011);
  ASSERT_TRUE(camCount->WaitMore(5));
  ASSERT_TRUE(micCount->WaitMore(10));
  flush();
  EXPECT_EQ(node->Count(3013), pictures);
  EXPECT_EQ(node->Count(3011), sounds);
  cam->Close();
  mic->Close();

  // A new opening from the front camera, with a camera that delivers MJPG
  // pictures (decoded, then encoded like raw ones), at a portrait size.
  ASSERT_TRUE(node->SendCameraRequest(1, 1, 240, 320));
  ASSERT_TRUE(notic->WaitNotice("OnCameraNotic", 4));
  auto mjpgCount = std::make_shared<CountingNotify>();
  auto mjpg = OpenVirtual(capture::MEDIA_TYPE_VIDEO, "lavfi:testsrc2", capture::CAPTURE_TYPE_MJPG, 0,
                          mjpgCount);
  ASSERT_TRUE(mjpg);
  ASSERT_EQ(phone->SetCameraCapture(mjpg, &enc), 0);
  ASSERT_EQ(mjpg->Start(), 0);
  ASSERT_TRUE(node->WaitForCount(3012, 2, std::chrono::seconds(20)));
  ASSERT_TRUE(node->WaitForCount(3013, pictures + 10, std::chrono::seconds(20)));
  heads = node->Received(3012);
  EXPECT_EQ(heads[1].I("value2"), 240);
  EXPECT_EQ(heads[1].I("value3"), 320);
  EXPECT_EQ(SpsSize(heads[1].bytes), (std::pair<int, int>{240, 320}));
  auto all = Bytes(node->Received(3013));
  sizes = DecodeH264Sizes(std::vector<std::string>(all.begin() + static_cast<long>(pictures), all.end()));
  ASSERT_GE(sizes.size(), 5u);
  for (const auto& s : sizes) EXPECT_EQ(s, (std::pair<int, int>{240, 320}));

  // The program left the camera to the session: the phone's release while
  // it runs lets the last reference go, which closes the device.
  std::weak_ptr<capture::ICacpInterface> weakCam = mjpg;
  mjpg.reset();
  ASSERT_TRUE(mjpgCount->WaitMore(2));
  ASSERT_TRUE(node->SendCameraRequest(1, 0, 240, 320));
  ASSERT_TRUE(notic->WaitNotice("OnCameraNotic", 5));
  // A buffer being delivered holds the device until its delivery ends.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!weakCam.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(weakCam.expired());
  EXPECT_EQ(phone->Uninit(), 0);
}

}  // namespace
}  // namespace kdtest
