// The reader of server messages: every type reaches the right callback with
// the right fields, and every malformed frame is dropped.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sdk/channel_interface/reader.h"
#include "sdk/channel_interface/tests/recording_notic.h"
#include "sdk/channel_interface/tests/test_owner.h"
#include "sdk/channel_interface/tests/test_frames.h"

namespace {

using vxtest::NoticCall;
using vxtest::TableBuilder;
using vxtest::TestOwner;

// The result speaks about the frame head alone: true means that the length field matched the bytes
// received. A payload that is then dropped still gives true, so tests have to look at the recorded
// calls too.
bool Read(TestOwner& o, const std::vector<uint8_t>& frame) {
  return channel_interface::ReadFrame(o, frame.data(), frame.size());
}

struct Case {
  const char* what;
  uint32_t type;
  TableBuilder table;
  std::vector<NoticCall> expect;  // hooks first, then slots
};

// The size assertion leaves this helper before the loop could index past the end of got. It
// returns from the helper only, so the caller's remaining cases still run.
void ExpectCalls(const std::vector<NoticCall>& got, const std::vector<NoticCall>& want,
                 const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name) << what;
    EXPECT_EQ(got[i].n, want[i].n) << what << " " << want[i].name;
    EXPECT_EQ(got[i].s, want[i].s) << what << " " << want[i].name;
  }
}

TEST(ChannelReader, EveryServerMessageReachesItsCallback) {
  const uint64_t ts = 1700000000123ull;
  // Absent fields are part of the expectations: a missing string arrives as empty text, not null.
  // States are mapped too: 7 becomes true for app event, sensor, microphone and camera, while the
  // cursor is true for 1 and false for 2. In candidate and msgtrans requests the callback receives
  // the two strings in the reverse of their field order.
  std::vector<Case> cases = {
      {"auth ok", 1001,
       TableBuilder().I32(0, 0).Str(1, "").Str(2, "t2").Str(3, "t3").Str(4, "hub1").Str(5, "264,265"),
       {{"DealAuthRes", {0}, {"", "t2", "t3", "hub1", "264,265"}}}},
      {"auth refused", 1001, TableBuilder().I32(0, 5).Str(1, "denied"),
       {{"DealAuthRes", {5}, {"denied", "", "", "", ""}}}},
      {"play", 1003,
       TableBuilder().I32(0, 0).Str(1, "ok").I32(2, 264).I32(3, 2048).I32(4, 30).I32(5, 720)
           .I32(6, 1280).I32(7, 1).I32(8, 48000).I32(9, 2),
       {{"DealPlayRes", {0, 264, 2048, 30, 720, 1280, 1, 48000, 2}, {"ok"}}}},
      {"offer without msg", 1005, TableBuilder().I32(0, 3).Str(2, "v=0"),
       {{"OnOfferRes", {3}, {"", "v=0"}}}},
      {"answer", 1007, TableBuilder().I32(0, 0).Str(1, "ok"), {{"OnAnswerRes", {0}, {"ok"}}}},
      {"candidate", 1008, TableBuilder().Str(0, "candidate:1").Str(1, "audio").I32(2, 1),
       {{"OnCandidateReq", {1}, {"audio", "candidate:1"}}}},
      {"candidate result", 1009, TableBuilder().I32(0, 5).Str(1, "bad"),
       {{"OnCandidateRes", {5}, {"bad"}}}},
      {"error", 1099, TableBuilder().I32(0, 60103013).Str(1, "expired"),
       {{"DealError", {60103013}, {"expired"}}}},
      {"app result is only logged", 2001, TableBuilder().I32(0, 0).Str(2, "app"), {}},
      {"avconf ok updates the video parameters first", 2003,
       TableBuilder().I32(0, 0).I32(2, 30).I32(3, 2048).I32(4, 720).I32(5, 1280),
       {{"UpdateVideoParam", {30, 2048, 720, 1280}, {}},
        {"OnAvConfRes", {0, 30, 2048, 720, 1280}, {""}}}},
      {"avconf refused leaves them", 2003,
       TableBuilder().I32(0, 1).Str(1, "no").I32(2, 60).I32(3, 1).I32(4, 2).I32(5, 3),
       {{"OnAvConfRes", {1, 60, 1, 2, 3}, {"no"}}}},
      {"avplay", 2005, TableBuilder().I32(0, 2).Str(1, "busy"), {{"OnAvPlayRes", {2}, {"busy"}}}},
      {"msgtrans request", 2007, TableBuilder().Str(0, "{\"a\":1}").Str(1, "svc"),
       {{"OnMsgTransReq", {}, {"svc", "{\"a\":1}"}}}},
      {"msgtrans result", 2008, TableBuilder().I32(0, 4).Str(1, "svc").Str(2, "m"),
       {{"OnMsgTransRes", {4}, {"svc", "m"}}}},
      {"delay echo", 2009, TableBuilder().U64(0, ts).Str(1, "sid").U64(2, ts),
       {{"DealDelayEcho", {static_cast<int64_t>(ts)}, {}}}},
      {"delay ack is ignored", 2010, TableBuilder().I32(2, 3), {}},
      {"rotation result", 2013, TableBuilder().I32(0, 1), {{"OnSetRotationRes", {1}, {}}}},
      {"screen", 4000, TableBuilder().I32(0, 90).I32(1, 30).I32(2, 4000).I32(3, 1080).I32(4, 1920),
       {{"OnOutScreen", {90, 30, 4000, 1080, 1920}, {}}}},
      {"clipboard", 4001, TableBuilder().Str(0, "secret clip"), {{"OnOutCopy", {}, {"secret clip"}}}},
      {"cloud notify without msg", 4003, TableBuilder().I32(0, 2),
       {{"OnOutCloudNotify", {2}, {""}}}},
      {"app event state 7", 4004, TableBuilder().I32(0, 3).I32(1, 7), {{"OnAppEvent", {3, 1}, {}}}},
      {"sensor on", 4005, TableBuilder().I32(0, 1).I32(1, 7), {{"OnOutSensor", {1, 1}, {}}}},
      {"sensor off", 4005, TableBuilder().I32(0, 1).I32(1, 0), {{"OnOutSensor", {1, 0}, {}}}},
      {"mic", 4006, TableBuilder().I32(0, 9).I32(1, 7).I32(2, 960), {{"OnOutMic", {1, 960}, {}}}},
      {"camera", 4007, TableBuilder().I32(0, 1).I32(1, 7).U16(2, 640).U16(3, 65535),
       {{"OnOutCamera", {1, 1, 640, 65535}, {}}}},
      {"cursor state 2", 4008, TableBuilder().I32(0, 2), {{"OnCursor", {0}, {}}}},
      {"cursor state 1", 4008, TableBuilder().I32(0, 1), {{"OnCursor", {1}, {}}}},
  };
  for (auto& c : cases) {
    // A new owner per case keeps the calls of one message out of the next comparison.
    TestOwner owner;
    EXPECT_TRUE(Read(owner, vxtest::TableFrame(c.type, c.table))) << c.what;
    // The comparison goes by position, so a case that triggers both an owner hook and a callback
    // must list the hook first, as the avconf case does.
    ExpectCalls(owner.All(), c.expect, c.what);
    // Every callback must hand back the owner's user pointer. The owner hooks take no such
    // argument, so just the callback object's records are checked.
    for (auto& call : owner.notic->Calls()) EXPECT_EQ(call.user, &owner.user_tag) << c.what;
  }
}

TEST(ChannelReader, VideoDataPrefixIsTwoLittleEndianValues) {
  // Frame written out byte by byte: type 4009, length 19, prefix, "abc".
  const std::vector<uint8_t> frame = {
      0x00, 0x00, 0x0F, 0xA9, 0x00, 0x00, 0x00, 0x13,           // head
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,           // first value
      0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80,           // second value
      'a',  'b',  'c'};
  // The head is big-endian but the two prefix values are little-endian: bytes 01 to 08 read as
  // 0x0807060504030201. The length 0x13 is 19, made of 16 prefix bytes and 3 data bytes.
  TestOwner owner;
  ASSERT_TRUE(Read(owner, frame));
  auto calls = owner.notic->Calls("OnVideoData");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(static_cast<uint64_t>(calls[0].n[0]), 0x0807060504030201ull);
  // Numbers are recorded as int64_t and this one has its top bit set, so it is stored as a
  // negative value. The cast back to uint64_t restores it for the comparison.
  EXPECT_EQ(static_cast<uint64_t>(calls[0].n[1]), 0x8070605040302010ull);
  EXPECT_EQ(calls[0].n[2], 3);
  EXPECT_EQ(calls[0].s[0], "abc");
}

TEST(ChannelReader, ShortStreamPayloadsAreDropped) {
  TestOwner owner;
  // The prefix alone is 16 bytes, so this is the shortest payload that is accepted, with 0 bytes
  // of data left. One byte less cannot hold both values and produces no callback.
  Read(owner, vxtest::MakeFrame(4009, std::vector<uint8_t>(16, 0)));
  Read(owner, vxtest::MakeFrame(4009, std::vector<uint8_t>(15, 0)));
  auto video = owner.notic->Calls("OnVideoData");
  ASSERT_EQ(video.size(), 1u) << "16 bytes give an empty access unit, 15 nothing";
  EXPECT_EQ(video[0].n[2], 0);

  // Audio needs at least two bytes. The single call recorded has length 2, which shows that the
  // first frame was dropped and that the second was passed on whole, first byte included.
  Read(owner, vxtest::MakeFrame(4010, {0x7F}));
  Read(owner, vxtest::MakeFrame(4010, {0x7F, 0x01}));
  auto audio = owner.notic->Calls("OnAudioData");
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].n[0], 2);
  EXPECT_EQ(audio[0].s[0], std::string("\x7F\x01", 2));
}

TEST(ChannelReader, FramesThatDisagreeWithTheMessageAreDropped) {
  // The variants below are derived from this valid frame, so each differs from an accepted one by
  // a single defect.
  auto good = vxtest::TableFrame(4008, TableBuilder().I32(0, 1));
  auto longer = good;
  longer.push_back(0);
  auto hugeLength = good;
  // With 0xFFFFFFFF in the length field, adding the 8-byte head in 32 bits wraps to 7, which is
  // smaller than the message. The length check must not be fooled by that.
  for (int i = 4; i < 8; ++i) hugeLength[i] = 0xFF;
  // Length 10 while 9 payload bytes follow.
  std::vector<uint8_t> nineOfTen(17, 1);
  const uint8_t head[8] = {0x00, 0x00, 0x0F, 0xAA, 0x00, 0x00, 0x00, 0x0A};
  std::copy(head, head + 8, nineOfTen.begin());
  struct Bad {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Bad> bad = {
      {"seven bytes", std::vector<uint8_t>(good.begin(), good.begin() + 7)},
      {"one payload byte missing", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"one byte too many", longer},
      {"length field 0xFFFFFFFF", hugeLength},
      {"length 10, 9 bytes follow", nineOfTen},
  };
  for (auto& b : bad) {
    TestOwner owner;
    EXPECT_FALSE(Read(owner, b.bytes)) << b.what;
    EXPECT_TRUE(owner.All().empty()) << b.what;
  }
  TestOwner owner;
  // The unmodified frame is accepted, which proves that the rejections above come from the changes
  // and not from the base frame.
  EXPECT_TRUE(Read(owner, good));
  EXPECT_EQ(owner.notic->Count("OnCursor"), 1u);
}

TEST(ChannelReader, UnverifiableAndUnknownPayloadsAreDropped) {
  auto clip = vxtest::TableBuilder().Str(0, "clip").Payload();
  // The string's length word sits right before its bytes.
  auto pos = std::search(clip.begin(), clip.end(), std::begin("clip"), std::begin("clip") + 4);
  ASSERT_NE(pos, clip.end());
  auto longString = clip;
  size_t at = static_cast<size_t>(pos - clip.begin()) - 4;
  // FlatBuffers stores the length little-endian, so FF FF FF 7F is 0x7FFFFFFF, far beyond the
  // payload, in place of the original 4. The verifier has to refuse it before the string is used.
  longString[at] = 0xFF;
  longString[at + 1] = 0xFF;
  longString[at + 2] = 0xFF;
  longString[at + 3] = 0x7F;

  // A well-formed table, reused with types the reader does not handle. Those cases can then fail
  // on the type alone, not on the payload.
  auto auth = vxtest::TableBuilder().I32(0, 0).Str(4, "hub").Payload();

  struct Bad {
    const char* what;
    uint32_t type;
    std::vector<uint8_t> payload;
  };
  // The third entry has a root offset of 65535 in an 8-byte payload. In the number-for-string
  // entry, 12345 would be followed as an offset and lead outside the table.
  std::vector<Bad> bad = {
      {"empty table payload", 4001, {}},
      {"too short for a root offset", 4001, {0x04, 0x00}},
      {"root offset outside", 4001, {0xFF, 0xFF, 0x00, 0x00, 0, 0, 0, 0}},
      {"string running past the end", 4001, longString},
      {"truncated table", 1001, std::vector<uint8_t>(auth.begin(), auth.end() - 6)},
      {"string field holding a number", 1001, vxtest::TableBuilder().I32(0, 0).I32(1, 12345).Payload()},
      {"client-only type", 1002, auth},
      {"unknown type", 4002, auth},
      {"unassigned type", 2006, auth},
      {"huge type", 0xFFFFFFFF, auth},
  };
  for (auto& b : bad) {
    TestOwner owner;
    // MakeFrame writes a matching head, so the frame check passes and ReadFrame returns true. The
    // drop happens later, and its visible sign is that neither hook nor callback was called.
    EXPECT_TRUE(Read(owner, vxtest::MakeFrame(b.type, b.payload))) << b.what;
    EXPECT_TRUE(owner.All().empty()) << b.what;
  }
}

TEST(ChannelReader, UnalignedFramesDecode) {
  auto frame = vxtest::TableFrame(4000, TableBuilder().I32(0, 90).I32(3, 1080).I32(4, 1920));
  std::vector<uint8_t> shifted(frame.size() + 3);
  // Starting three bytes into the allocation puts the table's 32-bit values at odd addresses.
  // Received messages may start anywhere in a buffer, so decoding must not depend on alignment.
  std::memcpy(shifted.data() + 3, frame.data(), frame.size());
  TestOwner owner;
  ASSERT_TRUE(channel_interface::ReadFrame(owner, shifted.data() + 3, frame.size()));
  auto calls = owner.notic->Calls("OnOutScreen");
  ASSERT_EQ(calls.size(), 1u);
  // Fields 1 and 2 were never set and arrive as 0, in their usual argument positions.
  EXPECT_EQ(calls[0].n, (std::vector<int64_t>{90, 0, 0, 1080, 1920}));
}

TEST(ChannelReader, WithoutCallbackTheConnectionStillActs) {
  TestOwner owner;
  owner.give_notic = false;
  // Clipboard text and video data have no other recipient than the callback, so these messages
  // leave no trace. The avconf and error messages also concern the connection itself and still
  // reach the owner.
  Read(owner, vxtest::TableFrame(4001, TableBuilder().Str(0, "x")));
  Read(owner, vxtest::TableFrame(2003, TableBuilder().I32(0, 0).I32(2, 24)));
  Read(owner, vxtest::TableFrame(1099, TableBuilder().I32(0, 7)));
  Read(owner, vxtest::MakeFrame(4009, vxtest::VideoPayload(1, 2, "xyz")));
  EXPECT_EQ(owner.notic->Calls().size(), 0u);
  // The two hooks appear in the order the frames were read. The avconf table has result 0, without
  // which its video parameters would not be applied.
  ASSERT_EQ(owner.deals.size(), 2u);
  EXPECT_EQ(owner.deals[0].name, "UpdateVideoParam");
  EXPECT_EQ(owner.deals[1].name, "DealError");
}

}  // namespace
