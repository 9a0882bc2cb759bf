// The fake phone node driven with the channel's own packers and reader over a
// plain loopback WebSocket client.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/channel_interface/channel_interface.h"
#include "sdk/channel_interface/frame.h"
#include "sdk/channel_interface/proto.h"
#include "sdk/channel_interface/reader.h"
#include "sdk/channel_interface/tests/test_owner.h"
#include "testing/fake_node/fake_node.h"
#include "testing/fake_node/ws_client.h"
#include "testing/test_ca/test_ca.h"

namespace {

using namespace std::chrono_literals;
using channel_interface::IChannelProtoInterface;
using vxtest::FakeNode;
using vxtest::NodeMessage;
using vxtest::TestOwner;
using vxtest::WsClient;

using PackFn = std::function<int(char*, int)>;

// Runs a packer against a 64 KiB scratch buffer and returns just the bytes it says it wrote. A
// result of zero or less is a non-fatal failure and gives an empty string, so the caller still
// runs on; the check on n also keeps a negative count from turning into a huge size_t.
std::string Packed(const PackFn& fn) {
  std::vector<char> buf(1 << 16);
  int n = fn(buf.data(), static_cast<int>(buf.size()));
  EXPECT_GT(n, 0);
  return std::string(buf.data(), n > 0 ? size_t(n) : 0);
}

// The literals packed here are read back field by field in
// AnswersAuthenticationWithTheScriptedCode, so change both together.
std::string AuthFrame(const char* sid = "sid-1") {
  return Packed([&](char* b, int l) {
    return channel_interface::proto::PackAuthReq(b, l, sid, "inst-1", "1.20.2", 3, 0, "", 2,
                                                 channel_interface::proto::NowMs());
  });
}

// The fixed values 2048, 1, 48000 and 2 are expected back in the play answer by the streaming
// test.
std::string PlayFrame(int vCodec, int w, int h, int fps) {
  return Packed([&](char* b, int l) {
    return channel_interface::proto::PackPlayReq(b, l, vCodec, 2048, fps, w, h, 1, 48000, 2, "", "",
                                                 "sid-1", channel_interface::proto::NowMs());
  });
}

// Feeds every message received since `from` to the reader; returns the new mark.
size_t Drain(WsClient& client, TestOwner& owner, size_t from) {
  // Works on a copy of the list, and the returned mark is that copy's size, so a message that
  // arrives meanwhile is left for the next call. The result of ReadFrame is not looked at: a frame
  // the reader rejects shows only as a missing record in owner.
  auto msgs = client.Received();
  for (size_t i = from; i < msgs.size(); ++i)
    channel_interface::ReadFrame(owner, msgs[i].data.data(), msgs[i].data.size());
  return msgs.size();
}

// A message too short to hold the four-byte big-endian type counts as type 0, which also keeps
// GetBE32 inside the data.
uint32_t TypeOf(const WsClient::Message& m) {
  return m.data.size() >= 4 ? channel_interface::GetBE32(m.data.data()) : 0;
}

// Counts over everything passed in, so with Received() the totals are cumulative. A test that
// wants new frames has to add to an earlier count, as firstHad + 3 does below.
size_t CountType(const std::vector<WsClient::Message>& msgs, uint32_t type) {
  size_t n = 0;
  for (auto& m : msgs) n += TypeOf(m) == type;
  return n;
}

// The node is declared first, so it is built before the client and destroyed after it.
struct Connected {
  FakeNode node;
  WsClient client;
  explicit Connected(FakeNode::Options o, const std::string& ca = "")
      : node(std::move(o)), client(ca) {}
  // The order matters: the port is asked for only once the node has started, and the last wait
  // makes sure the node itself counts the connection before a test tells it to send.
  bool Start(bool tls = false) {
    return node.Start() && client.Connect(node.port(), "/", tls) && node.WaitForConnections(1);
  }
};

TEST(FakeNode, AnswersAuthenticationWithTheScriptedCode) {
  for (int code : {0, 5, 60103013}) {
    FakeNode::Options o;
    o.auth_code = code;
    // Code 0 goes with an empty message and the two refusals with a text, so both forms pass
    // through the reader.
    o.auth_msg = code ? "refused" : "";
    o.auth_text2 = "t2";
    o.hub_version = "hub-9";
    Connected c(o);
    ASSERT_TRUE(c.Start());
    c.client.SendBinary(AuthFrame());
    ASSERT_TRUE(c.client.WaitFor([](auto& m) { return m.size() >= 1; })) << code;

    TestOwner owner;
    Drain(c.client, owner, 0);
    ASSERT_EQ(owner.deals.size(), 1u) << code;
    EXPECT_EQ(owner.deals[0].name, "DealAuthRes");
    EXPECT_EQ(owner.deals[0].n[0], code);
    // "264,265" is not set by this test; it is what the node sends when the options leave the
    // codec list alone.
    EXPECT_EQ(owner.deals[0].s, (std::vector<std::string>{o.auth_msg, "t2", "", "hub-9", "264,265"}));

    auto auth = c.node.Received(channel_interface::kAuthReq);
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_TRUE(auth[0].valid);
    EXPECT_EQ(auth[0].S("sessionId"), "sid-1");
    EXPECT_EQ(auth[0].S("instanceNo"), "inst-1");
    EXPECT_EQ(auth[0].S("sdkVersion"), "1.20.2");
    EXPECT_EQ(auth[0].I("clientType"), 3);
    EXPECT_EQ(auth[0].I("protocol"), 2);
    EXPECT_GT(auth[0].I("timestamp"), 0);
  }
}

TEST(FakeNode, AnswersOverTlsWithTheTestCa) {
  FakeNode::Options o;
  o.tls = true;
  // TLS has to be switched on at both ends: o.tls for the node, and the true given to Start for
  // the client, which also needs the CA file.
  Connected c(o, vxtest::GetTestCa().ca_file);
  ASSERT_TRUE(c.Start(true));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // port after it is left open.
  EXPECT_EQ(c.node.Url().rfind("wss://127.0.0.1:", 0), 0u);
  c.client.SendBinary(AuthFrame());
  ASSERT_TRUE(c.client.WaitFor([](auto& m) { return m.size() >= 1; }));
  TestOwner owner;
  Drain(c.client, owner, 0);
  ASSERT_EQ(owner.deals.size(), 1u);
  EXPECT_EQ(owner.deals[0].n[0], 0);
}

// Decodes access units with plain libavcodec; returns the size of every picture.
std::vector<std::pair<int, int>> Decode(AVCodecID id, const std::vector<std::string>& aus) {
  std::vector<std::pair<int, int>> sizes;
  const AVCodec* codec = avcodec_find_decoder(id);
  // Without a decoder, or if opening it fails further down, the result is empty and the caller
  // sees it as a wrong picture count.
  if (!codec) return sizes;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  if (avcodec_open2(ctx, codec, nullptr) == 0) {
    auto drain = [&] {
      while (avcodec_receive_frame(ctx, frame) == 0) sizes.emplace_back(frame->width, frame->height);
    };
    for (auto& au : aus) {
      // libavcodec may read past the end of a packet, so the copy carries zeroed padding;
      // pkt->size leaves that padding out.
      std::vector<uint8_t> data(au.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
      std::copy(au.begin(), au.end(), data.begin());
      pkt->data = data.data();
      pkt->size = static_cast<int>(au.size());
      // Pictures are taken out after every packet, because a decoder whose output is not read can
      // refuse further input.
      if (avcodec_send_packet(ctx, pkt) == 0) drain();
    }
    // A null packet tells the decoder that the stream has ended, so it gives up the pictures it
    // still holds back. Without this step the count could fall short of the access units fed in.
    avcodec_send_packet(ctx, nullptr);
    drain();
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return sizes;
}

TEST(FakeNode, StreamsDecodableVideoAtTheStreamRateAfterPlay) {
  struct Case {
    streams::VideoCodec codec;
    AVCodecID id;
    int vCodec;
  };
  // Each case ties together three names of one codec: the one the node encodes with, the one
  // libavcodec decodes with, and the number carried in the play request.
  for (const Case& k : {Case{streams::VideoCodec::kH264, AV_CODEC_ID_H264, 264},
                        Case{streams::VideoCodec::kH265, AV_CODEC_ID_HEVC, 265}}) {
    FakeNode::Options o;
    streams::VideoSpec spec;
    spec.codec = k.codec;
    spec.width = 320;
    spec.height = 240;
    spec.fps = 25;
    spec.frames = 10;
    spec.gop = 10;
    o.video = spec;
    o.audio = streams::ToneSpec{};
    Connected c(o);
    ASSERT_TRUE(c.Start());
    // Taken before the request is sent, so the time spent sending can only lengthen the measured
    // span.
    const auto play_sent = std::chrono::steady_clock::now();
    c.client.SendBinary(PlayFrame(k.vCodec, 320, 240, 25));

    const size_t kFrames = 12;  // more than the stream holds: it starts over
    ASSERT_TRUE(c.client.WaitFor(
        [&](auto& m) { return CountType(m, channel_interface::kVideoData) >= kFrames; }))
        << k.vCodec;
    TestOwner owner;
    Drain(c.client, owner, 0);

    ASSERT_FALSE(owner.deals.empty());
    EXPECT_EQ(owner.deals[0].name, "DealPlayRes");
    // The answer is the code 0 followed by the values PlayFrame asked for, in the order codec,
    // 2048, frame rate, size and the three audio values.
    EXPECT_EQ(owner.deals[0].n, (std::vector<int64_t>{0, k.vCodec, 2048, 25, 320, 240, 1, 48000, 2}));

    auto video = owner.notic->Calls("OnVideoData");
    ASSERT_GE(video.size(), kFrames);
    std::vector<std::string> aus;
    for (size_t i = 0; i < kFrames; ++i) {
      // Number and time run on when the ten-frame stream starts over: frame 10 is the first
      // picture again but carries 10 and 400 ms, not 0 and 0.
      EXPECT_EQ(video[i].n[0], int64_t(i)) << "first prefix value counts frames";
      EXPECT_EQ(video[i].n[1], int64_t(i) * 40) << "second prefix value is the time in ms";
      aus.push_back(video[i].s[0]);
    }
    // The node never sends faster than the stream's rate (40 ms a frame):
    // frame 11 cannot arrive before 440 ms after the play request. Measured
    // from the request, not from the first frame's arrival: a busy machine
    // can hold the first frames back and hand them over in a burst.
    auto msgs = c.client.Received();
    std::vector<std::chrono::steady_clock::time_point> at;
    // This list may be longer than the one drained above, but messages are only added at the end,
    // so at[i] still belongs to video[i].
    for (auto& m : msgs)
      if (TypeOf(m) == channel_interface::kVideoData) at.push_back(m.arrived);
    // With 12 frames the bound is 40 * 11 - 20 = 420 ms: the 440 ms due, less half a frame of
    // slack.
    EXPECT_GE(at[kFrames - 1] - play_sent, std::chrono::milliseconds(40 * (kFrames - 1) - 20));

    auto sizes = Decode(k.id, aus);
    // All 12 go through a single decoder, so the step from frame 9 back to the first picture has
    // to decode as well.
    EXPECT_EQ(sizes.size(), kFrames);
    for (auto& s : sizes) EXPECT_EQ(s, std::make_pair(320, 240));
    EXPECT_GT(owner.notic->Count("OnAudioData"), 0u);
  }
}

TEST(FakeNode, StreamsToEveryPlayingConnection) {
  FakeNode::Options o;
  streams::VideoSpec spec;
  spec.width = 160;
  spec.height = 120;
  spec.fps = 50;
  spec.frames = 5;
  spec.gop = 5;
  o.video = spec;
  o.stream_every_connection = true;
  // Each connection's frames are reported as they go, numbered from its
  // own play.
  std::mutex sentMu;
  // Declared before the node, as is the mutex, because the callback holds references to both and
  // the node may go on streaming until it is destroyed at the end of the test.
  std::map<int, std::vector<int>> sent;
  o.on_video_sent = [&](int connection, int frame) {
    std::lock_guard<std::mutex> lock(sentMu);
    sent[connection].push_back(frame);
  };
  Connected c(o);
  ASSERT_TRUE(c.Start());
  WsClient second;
  ASSERT_TRUE(second.Connect(c.node.port(), "/", false));
  ASSERT_TRUE(c.node.WaitForConnections(2));
  c.client.SendBinary(PlayFrame(264, 160, 120, 50));
  second.SendBinary(PlayFrame(264, 160, 120, 50));
  // The inner lambda copies n, since the parameter is gone by the time WaitFor calls the
  // predicate.
  auto videoCount = [](size_t n) {
    return [n](auto& m) { return CountType(m, channel_interface::kVideoData) >= n; };
  };
  // Both keep receiving: the second play does not end the first stream.
  ASSERT_TRUE(second.WaitFor(videoCount(3)));
  // Taken after the second client already has three frames. If the first had 4 by then, the wait
  // below needs 7, which it can reach only if its stream outlived the second play.
  const size_t firstHad = CountType(c.client.Received(), channel_interface::kVideoData);
  ASSERT_TRUE(c.client.WaitFor(videoCount(firstHad + 3)));
  EXPECT_EQ(c.node.StreamingConnections(), 2u);
  EXPECT_GE(c.node.VideoFramesSentTo(1), 3);
  EXPECT_GE(c.node.VideoFramesSentTo(2), 3);
  {
    // The lock is dropped at the closing brace, before the waits further down. Held any longer, it
    // would block the callback and could hold up the very frames those waits need.
    std::lock_guard<std::mutex> lock(sentMu);
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& [connection, frames] : sent) {
      ASSERT_GE(frames.size(), 3u) << connection;
      // Numbers must run 0, 1, 2 and so on for each connection; a counter shared by both would
      // leave gaps here.
      for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], int(i)) << connection;
    }
  }
  // A closed connection's stream ends; the other goes on.
  second.Close();
  ASSERT_TRUE(second.WaitClosed());
  // The node learns of the close on its own thread: watch frame by frame.
  size_t seen = firstHad + 3;
  // Each pass waits for one more frame on the first connection, which paces the polling and shows
  // that this stream is still alive. The limit of 200 passes is about 4 seconds at 50 frames a
  // second.
  for (int i = 0; i < 200 && c.node.StreamingConnections() != 1; ++i)
    ASSERT_TRUE(c.client.WaitFor(videoCount(++seen)));
  // Needed after the loop, which also ends when its passes run out.
  EXPECT_EQ(c.node.StreamingConnections(), 1u);
  ASSERT_TRUE(c.client.WaitFor(videoCount(seen + 3)));
}

// Play control as the SDK sends it (its second value keeps the phone's sound
// on) and as a client may: each kind stops after the answer (but for one
// already under way) and comes back on the next request; video comes back
// from its key frame, so a decoder picks it up at once.
TEST(FakeNode, PlayControlStopsAndResumesEachKindOfStream) {
  FakeNode::Options o;
  streams::VideoSpec spec;
  spec.width = 160;
  spec.height = 120;
  spec.fps = 50;
  spec.frames = 10;
  spec.gop = 10;
  o.video = spec;
  o.audio = streams::ToneSpec{};
  Connected c(o);
  ASSERT_TRUE(c.Start());
  c.client.SendBinary(PlayFrame(264, 160, 120, 50));
  auto count = [&](uint32_t type) { return CountType(c.client.Received(), type); };
  auto atLeast = [&](uint32_t type, size_t n) {
    return c.client.WaitFor([=](auto& m) { return CountType(m, type) >= n; });
  };
  // Both streams must be running before the first request, or the first step would have nothing to
  // stop.
  ASSERT_TRUE(atLeast(channel_interface::kVideoData, 3));
  ASSERT_TRUE(atLeast(channel_interface::kAudioData, 3));
  const std::string keyFrame(streams::Video(spec)[0].data.begin(), streams::Video(spec)[0].data.end());

  struct Step {
    bool playVideo, playAudio;
  };
  size_t answers = 0;
  // Each step starts from the state the one before it left: video stops, then video resumes as
  // audio stops, then audio resumes, then both stop.
  for (const Step& step : {Step{false, true}, Step{true, false}, Step{true, true}, Step{false, false}}) {
    SCOPED_TRACE(std::to_string(step.playVideo) + "/" + std::to_string(step.playAudio));
    // In the second step video is off at this point, so this count is also the index of the first
    // frame after the resume.
    const size_t videoBefore = count(channel_interface::kVideoData);
    c.client.SendBinary(Packed([&](char* b, int l) {
      // The packer takes audio before video, the reverse of the order in Step.
      return channel_interface::proto::PackPlayControlReq(b, l, step.playAudio, step.playVideo, "sid-1",
                                                          channel_interface::proto::NowMs());
    }));
    // Answers add up over the steps, so step k waits for answer k; the counts taken next are then
    // from after the node has replied.
    ASSERT_TRUE(atLeast(channel_interface::kAvPlayRes, ++answers));
    const size_t video = count(channel_interface::kVideoData), audio = count(channel_interface::kAudioData);
    // What plays goes on (50 video frames and audio packets a second) ...
    if (step.playVideo) {
      ASSERT_TRUE(atLeast(channel_interface::kVideoData, video + 5));
    }
    if (step.playAudio) {
      ASSERT_TRUE(atLeast(channel_interface::kAudioData, audio + 5));
    }
    if (!step.playVideo && !step.playAudio) std::this_thread::sleep_for(300ms);  // nothing to wait on: 15 frames' time
    // ... and what is off sends at most the one under way.
    if (!step.playVideo) {
      // When audio plays, the wait for five packets above has given video about 100 ms, time
      // enough for several frames had it not stopped.
      EXPECT_LE(count(channel_interface::kVideoData), video + 1);
    }
    if (!step.playAudio) {
      EXPECT_LE(count(channel_interface::kAudioData), audio + 1);
    }
    // Video that was off starts again at the key frame.
    if (step.playVideo && answers == 2) {
      // Only the second step turns video on from off; in the third it is already running and may
      // be anywhere in the stream.
      auto msgs = c.client.Received();
      size_t seen = 0;
      for (const auto& m : msgs) {
        // The type test comes first, so seen counts video messages only. With videoBefore at 8,
        // frames 0 to 7 are passed over and the ninth is compared.
        if (TypeOf(m) != channel_interface::kVideoData || seen++ < videoBefore) continue;
        // Cuts off the frame head and the video prefix, leaving the bare access unit to compare
        // with the stream's first one.
        EXPECT_EQ(m.data.substr(channel_interface::kFrameHeadLen + channel_interface::kVideoPrefixLen), keyFrame);
        break;
      }
    }
  }
}

TEST(FakeNode, EchoesDelayProbesUntilToldToStop) {
  Connected c(FakeNode::Options{});
  ASSERT_TRUE(c.Start());
  // Larger than 32 bits can hold, so a timestamp cut short on the way would not compare equal.
  const uint64_t sent = 1700000000123ull;
  c.client.SendBinary(Packed([&](char* b, int l) { return channel_interface::proto::PackDelayReq(b, l, sent, "sid-1"); }));
  ASSERT_TRUE(c.client.WaitFor([](auto& m) { return m.size() >= 1; }));
  TestOwner owner;
  size_t mark = Drain(c.client, owner, 0);
  ASSERT_EQ(owner.deals.size(), 1u);
  EXPECT_EQ(owner.deals[0].name, "DealDelayEcho");
  EXPECT_EQ(uint64_t(owner.deals[0].n[0]), sent);

  c.node.SetEchoDelay(false);
  c.client.SendBinary(Packed([&](char* b, int l) { return channel_interface::proto::PackDelayReq(b, l, sent + 1000, "sid-1"); }));
  // Replies keep their order: once the rotation result is in, no echo came before it.
  c.client.SendBinary(Packed([](char* b, int l) { return IChannelProtoInterface::PackSetRotation(b, l, 1, 0, 5); }));
  // One new message is enough: an echo sent in spite of the switch would come before the rotation
  // result and raise the deals count checked below.
  ASSERT_TRUE(c.client.WaitFor([&](auto& m) { return m.size() > mark; }));
  Drain(c.client, owner, mark);
  EXPECT_EQ(owner.deals.size(), 1u) << "no second echo";
  EXPECT_EQ(owner.notic->Count("OnSetRotationRes"), 1u);
  // The node still records the probe it does not answer.
  EXPECT_EQ(c.node.Count(channel_interface::kDelayReq), 2u);
}

TEST(FakeNode, EveryServerMessageDecodesOnTheClient) {
  Connected c(FakeNode::Options{});
  ASSERT_TRUE(c.Start());
  FakeNode& n = c.node;
  ASSERT_TRUE(n.SendAuthRes(0, "", "a", "b", "hub", "265"));
  ASSERT_TRUE(n.SendPlayRes(0, "ok", 265, 1, 2, 3, 4, 5, 6, 7));
  ASSERT_TRUE(n.SendOfferRes(1, "m", "v=0"));
  ASSERT_TRUE(n.SendAnswerRes(2, "ans"));
  ASSERT_TRUE(n.SendCandidateReq(1, "video", "candidate:2"));
  ASSERT_TRUE(n.SendCandidateRes(3, "cand"));
  ASSERT_TRUE(n.SendError(60103013, "expired"));
  ASSERT_TRUE(n.SendAppRes(0, "m", "app"));
  ASSERT_TRUE(n.SendAvConfRes(0, "", 24, 1000, 640, 360));
  ASSERT_TRUE(n.SendAvPlayRes(4, "avp"));
  ASSERT_TRUE(n.SendMsgTransReq("svc", "hello"));
  ASSERT_TRUE(n.SendMsgTransRes(5, "svc", "res"));
  ASSERT_TRUE(n.SendSetRotationRes(6));
  ASSERT_TRUE(n.SendOutScreen(90, 30, 2048, 1280, 720));
  ASSERT_TRUE(n.SendClipboard("clip"));
  ASSERT_TRUE(n.SendCloudNotify(7, "note"));
  ASSERT_TRUE(n.SendAppEvent(8, 1));
  ASSERT_TRUE(n.SendSensorRequest(9, 1));
  ASSERT_TRUE(n.SendMicRequest(1, 1, 960));
  ASSERT_TRUE(n.SendCameraRequest(1, 1, 640, 480));
  ASSERT_TRUE(n.SendCursor(1));
  ASSERT_TRUE(n.SendVideo(11, 22, {0, 0, 0, 1, 0x65}));
  ASSERT_TRUE(n.SendAudio({1, 2, 3}));
  // One message for each of the 23 sends above; adding a send means raising this number.
  ASSERT_TRUE(c.client.WaitFor([](auto& m) { return m.size() >= 23; }));

  TestOwner owner;
  Drain(c.client, owner, 0);
  std::vector<std::string> deals;
  for (auto& d : owner.deals) deals.push_back(d.name);
  // Calls on the owner and on its notic are recorded apart, so each list proves the order only
  // within itself. Neither has an entry named after SendAppRes.
  EXPECT_EQ(deals, (std::vector<std::string>{"DealAuthRes", "DealPlayRes", "DealError", "UpdateVideoParam"}));
  std::vector<std::string> slots;
  for (auto& s : owner.notic->Calls()) slots.push_back(s.name);
  EXPECT_EQ(slots, (std::vector<std::string>{
                       "OnOfferRes", "OnAnswerRes", "OnCandidateReq", "OnCandidateRes",
                       "OnAvConfRes", "OnAvPlayRes", "OnMsgTransReq", "OnMsgTransRes",
                       "OnSetRotationRes", "OnOutScreen", "OnOutCopy", "OnOutCloudNotify",
                       "OnAppEvent", "OnOutSensor", "OnOutMic", "OnOutCamera", "OnCursor",
                       "OnVideoData", "OnAudioData"}));
  // The indexes below are positions in the slot list just checked, such as 4 for OnAvConfRes and
  // 17 for OnVideoData. A slot inserted earlier shifts them.
  auto calls = owner.notic->Calls();
  EXPECT_EQ(calls[2].s, (std::vector<std::string>{"video", "candidate:2"}));
  EXPECT_EQ(calls[4].n, (std::vector<int64_t>{0, 24, 1000, 640, 360}));
  EXPECT_EQ(calls[6].s, (std::vector<std::string>{"svc", "hello"}));
  EXPECT_EQ(calls[9].n, (std::vector<int64_t>{90, 30, 2048, 1280, 720}));
  EXPECT_EQ(calls[10].s[0], "clip");
  EXPECT_EQ(calls[15].n, (std::vector<int64_t>{1, 1, 640, 480}));
  // The two prefix values, then the payload length: the five bytes given to SendVideo.
  EXPECT_EQ(calls[17].n, (std::vector<int64_t>{11, 22, 5}));
  EXPECT_EQ(owner.deals[2].n[0], 60103013);
}

TEST(FakeNode, RecordsDecodedInput) {
  Connected c(FakeNode::Options{});
  ASSERT_TRUE(c.Start());
  using P = IChannelProtoInterface;
  // The packer takes x and y as parallel arrays and the node reports pairs, so these become (5, 7)
  // and (6, 8).
  const int xs[] = {5, 6}, ys[] = {7, 8};
  c.client.SendBinary(Packed([&](char* b, int l) { return P::PackInTouchReq(b, l, 2, 2, xs, ys); }));
  c.client.SendBinary(Packed([](char* b, int l) { return P::PackInKeyboardReq(b, l, 24, false); }));
  c.client.SendBinary(Packed([](char* b, int l) { return P::PackInStringReq(b, l, "typed"); }));
  c.client.SendBinary(Packed([](char* b, int l) { return P::PackInMicData(b, l, "pcm", 3); }));
  c.client.SendBinary(Packed([](char* b, int l) { return P::PackDummy(b, l); }));
  // Waits for all five messages, since the checks below index the record by the order of sending.
  ASSERT_TRUE(c.node.WaitFor([](auto& all) { return all.size() >= 5; }));
  auto got = c.node.Received();
  for (auto& m : got) EXPECT_TRUE(m.valid) << m.type;
  EXPECT_EQ(got[0].type, 3007u);
  EXPECT_EQ(got[0].I("action"), 2);
  EXPECT_EQ(got[0].points, (std::vector<std::pair<int, int>>{{5, 7}, {6, 8}}));
  EXPECT_EQ(got[1].I("key"), 24);
  EXPECT_EQ(got[1].I("down"), 0);
  EXPECT_EQ(got[2].S("text"), "typed");
  EXPECT_EQ(got[3].bytes, "pcm");
  EXPECT_EQ(got[4].type, 3999u);
}

// The stages share one connection and run in order: mark carries on from one to the next, and the
// close has to come after everything that still needs the first client.
TEST(FakeNode, FaultsBehaveAsScripted) {
  FakeNode::Options o;
  o.video = streams::VideoSpec{};
  Connected c(o);
  ASSERT_TRUE(c.Start());

  // Garbage: neither message reaches a callback; the next good one does.
  ASSERT_TRUE(c.node.SendGarbage());
  ASSERT_TRUE(c.node.SendCursor(1));
  // Three messages: the two that SendGarbage sends and the cursor.
  ASSERT_TRUE(c.client.WaitFor([](auto& m) { return m.size() >= 3; }));
  TestOwner owner;
  size_t mark = Drain(c.client, owner, 0);
  EXPECT_EQ(owner.All().size(), 1u);
  EXPECT_EQ(owner.notic->Count("OnCursor"), 1u);

  // A refused play: code and message, and no stream.
  c.node.SetPlayReply(7, "no");
  c.client.SendBinary(PlayFrame(264, 320, 240, 30));
  // The rotation request serves as a fence: once its answer has followed the play answer, the node
  // has dealt with the refusal, and the frame count can be checked.
  c.client.SendBinary(Packed([](char* b, int l) { return IChannelProtoInterface::PackSetRotation(b, l, 1, 0, 5); }));
  ASSERT_TRUE(c.client.WaitFor([&](auto& m) { return m.size() >= mark + 2; }));
  mark = Drain(c.client, owner, mark);
  // Still one deal in total, as the earlier stage left only a call on notic.
  ASSERT_EQ(owner.deals.size(), 1u);
  EXPECT_EQ(owner.deals[0].n[0], 7);
  EXPECT_EQ(owner.deals[0].s[0], "no");
  EXPECT_EQ(c.node.VideoFramesSent(), 0);

  // Delayed replies come no earlier than scripted.
  c.node.SetReplyDelay(300);
  auto sent = std::chrono::steady_clock::now();
  c.client.SendBinary(AuthFrame());
  ASSERT_TRUE(c.client.WaitFor([&](auto& m) { return m.size() > mark; }));
  // mark is the size of the list before this request, so it is the index of the delayed reply.
  EXPECT_GE(c.client.Received()[mark].arrived - sent, 300ms);

  // Close: the client sees the connection end.
  ASSERT_TRUE(c.node.CloseConnection(4000));
  ASSERT_TRUE(c.client.WaitClosed());

  // Refused connections: connecting fails and is counted.
  c.node.SetAcceptConnections(false);
  WsClient second;
  EXPECT_FALSE(second.Connect(c.node.port(), "/", false));
  EXPECT_EQ(c.node.RefusedCount(), 1);
}

}  // namespace
