// Byte fixtures of every client message: the frame head is compared with bytes
// written out here, and the payload is read back field by field id.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sdk/channel_interface/channel_interface.h"
#include "sdk/channel_interface/control_generated.h"
#include "sdk/channel_interface/proto.h"
#include "sdk/channel_interface/tests/test_frames.h"

namespace {

using channel_interface::IChannelProtoInterface;
using namespace channel_interface::proto;
using vxtest::TableView;

using PackFn = std::function<int(char*, int)>;

// Packs into a generous buffer and returns exactly the frame.
std::vector<uint8_t> Pack(const PackFn& fn) {
  // EXPECT_GT records a failure without leaving the function, so the n <= 0 branch is what keeps a
  // failed pack from building a vector with a negative length. The caller then gets an empty
  // vector and the test goes on with its remaining checks.
  std::vector<char> buf(1 << 16, 0);
  int n = fn(buf.data(), static_cast<int>(buf.size()));
  EXPECT_GT(n, 0);
  if (n <= 0) return {};
  return std::vector<uint8_t>(buf.begin(), buf.begin() + n);
}

// The first four bytes are the message type, big-endian. The count is clamped to the frame's size,
// so the empty vector of a failed Pack gives an unequal comparison instead of a read past the end.
std::vector<uint8_t> Head(const std::vector<uint8_t>& f) {
  return std::vector<uint8_t>(f.begin(), f.begin() + std::min<size_t>(4, f.size()));
}

// Bytes 4 to 7 hold the payload length, big-endian: 00 00 00 64 gives 100. Each byte is widened to
// uint32_t before the shift, because shifting a promoted int left by 24 could run into its sign
// bit.
uint32_t LengthField(const std::vector<uint8_t>& f) {
  return (uint32_t(f[4]) << 24) | (uint32_t(f[5]) << 16) | (uint32_t(f[6]) << 8) | f[7];
}

// A frame is an 8-byte head followed by the payload, so the length field must equal the frame size
// minus 8. The view starts behind the head, since table offsets count from the payload's first
// byte.
TableView Payload(const std::vector<uint8_t>& f) {
  EXPECT_GE(f.size(), 8u);
  EXPECT_EQ(LengthField(f), f.size() - 8) << "length field counts the payload only";
  return TableView(f.data() + 8, f.size() - 8);
}

// The value needs more than 32 bits, so a packer that narrowed a timestamp on its way into the
// uint64 field would fail the comparison.
constexpr uint64_t kTs = 1700000000123ull;

// Each argument is checked at its own field id, which is what the two ends agree on. The client
// type is 3 because a value equal to the field default would be left out of the table and leave
// nothing to read.
TEST(ChannelProto, AuthReqCarriesEveryAuthenticationField) {
  auto f = Pack([](char* b, int l) {
    return PackAuthReq(b, l, "sid-1", "inst-7", "1.20.2", 3, 1, "", 2, kTs);
  });
  EXPECT_EQ(Head(f), (std::vector<uint8_t>{0x00, 0x00, 0x03, 0xE8}));
  TableView t = Payload(f);
  ASSERT_TRUE(t.valid());
  EXPECT_EQ(t.Str(0), "sid-1");
  EXPECT_EQ(t.Str(1), "inst-7");
  EXPECT_EQ(t.Str(2), "1.20.2");
  EXPECT_EQ(t.Get<int32_t>(3), 3);
  EXPECT_EQ(t.Get<int32_t>(4), 1);
  // An empty string is stored as a present field of length zero, while a null pointer leaves the
  // field out, as the next test shows. Has() tells the two apart, which Str() alone might not.
  EXPECT_TRUE(t.Has(5));
  EXPECT_EQ(t.Str(5), "");
  EXPECT_EQ(t.Get<int32_t>(6), 2);
  EXPECT_EQ(t.Get<uint64_t>(7), kTs);
  // The generated reader agrees.
  auto g = flatbuffers::GetRoot<channel_interface::wire::AuthReq>(f.data() + 8);
  // This reads the same bytes through the schema's generated accessor, so the hand-numbered field
  // ids above cannot drift from the schema for this field without a failure.
  EXPECT_EQ(g->clientType(), 3);
}

// FlatBuffers omits a scalar equal to its schema default, and the reader supplies that default
// again. A changed default on one side would therefore alter the meaning of frames that carry no
// such field.
TEST(ChannelProto, AuthReqLeavesDefaultsOut) {
  // Field 3 defaults to 1; a zero play mode and protocol are defaults too.
  auto f = Pack([](char* b, int l) {
    return PackAuthReq(b, l, "s", "i", "v", 1, 0, nullptr, 0, 0);
  });
  TableView t = Payload(f);
  EXPECT_FALSE(t.Has(3));
  EXPECT_FALSE(t.Has(4));
  EXPECT_FALSE(t.Has(5));
  EXPECT_FALSE(t.Has(6));
  EXPECT_FALSE(t.Has(7));
  // The second argument of Get is the value returned for an absent field. Passing 1 here mirrors
  // how a reader recovers a client type that was never written.
  EXPECT_EQ(t.Get<int32_t>(3, 1), 1);
}

TEST(ChannelProto, PlayReqCarriesVideoAudioAndEmptyTexts) {
  auto f = Pack([](char* b, int l) {
    return PackPlayReq(b, l, 265, 4096, 60, 1080, 1920, 1, 48000, 2, "", "", "sid", kTs);
  });
  EXPECT_EQ(Head(f), (std::vector<uint8_t>{0x00, 0x00, 0x03, 0xEA}));
  TableView t = Payload(f);
  // The eight numbers all differ, so two swapped arguments in the packer cannot go unnoticed. They
  // sit in fields 0 to 7 in argument order, followed by two texts, the session id at 10 and the
  // timestamp at 11.
  const int32_t want[] = {265, 4096, 60, 1080, 1920, 1, 48000, 2};
  for (int id = 0; id < 8; ++id) EXPECT_EQ(t.Get<int32_t>(id), want[id]) << "field " << id;
  EXPECT_TRUE(t.Has(8));
  EXPECT_TRUE(t.Has(9));
  EXPECT_EQ(t.Str(8), "");
  EXPECT_EQ(t.Str(10), "sid");
  EXPECT_EQ(t.Get<uint64_t>(11), kTs);
}

TEST(ChannelProto, WebRtcRequests) {
  // The offer request takes no text from the caller, yet its table still holds an empty string in
  // field 0, which pushes the session id to field 1 and the timestamp to field 2.
  auto offer = Pack([](char* b, int l) { return PackOfferReq(b, l, "sid", kTs); });
  EXPECT_EQ(Head(offer), (std::vector<uint8_t>{0x00, 0x00, 0x03, 0xEC}));
  TableView o = Payload(offer);
  EXPECT_TRUE(o.Has(0)) << "field 0 is always an empty string";
  EXPECT_EQ(o.Str(0), "");
  EXPECT_EQ(o.Str(1), "sid");
  EXPECT_EQ(o.Get<uint64_t>(2), kTs);

  auto answer = Pack([](char* b, int l) { return PackAnswerReq(b, l, "v=0 sdp", "sid", kTs); });
  EXPECT_EQ(Head(answer), (std::vector<uint8_t>{0x00, 0x00, 0x03, 0xEE}));
  TableView a = Payload(answer);
  EXPECT_EQ(a.Str(0), "v=0 sdp");
  EXPECT_EQ(a.Str(1), "sid");
  EXPECT_EQ(a.Get<uint64_t>(2), kTs);

  // Field 3 stays unset although fields 4 and 5 follow it. The ids are fixed by the schema, so
  // closing this gap would shift the session id and timestamp to ids the reader does not look at.
  auto cand = Pack([](char* b, int l) {
    return PackCandidateReq(b, l, "candidate:1 udp", "video", 2, "sid", kTs);
  });
  EXPECT_EQ(Head(cand), (std::vector<uint8_t>{0x00, 0x00, 0x03, 0xF0}));
  TableView c = Payload(cand);
  EXPECT_EQ(c.Str(0), "candidate:1 udp");
  EXPECT_EQ(c.Str(1), "video");
  EXPECT_EQ(c.Get<int32_t>(2), 2);
  EXPECT_FALSE(c.Has(3));
  EXPECT_EQ(c.Str(4), "sid");
  EXPECT_EQ(c.Get<uint64_t>(5), kTs);
}

TEST(ChannelProto, SetVideoParamReq) {
  // The four numbers keep the argument order in fields 0 to 3. They are all different and nonzero,
  // so each must be present and a swapped pair shows up.
  auto f = Pack([](char* b, int l) { return PackSetVideoParamReq(b, l, 30, 2048, 720, 1280, "sid", kTs); });
  EXPECT_EQ(Head(f), (std::vector<uint8_t>{0x00, 0x00, 0x07, 0xD2}));
  TableView t = Payload(f);
  EXPECT_EQ(t.Get<int32_t>(0), 30);
  EXPECT_EQ(t.Get<int32_t>(1), 2048);
  EXPECT_EQ(t.Get<int32_t>(2), 720);
  EXPECT_EQ(t.Get<int32_t>(3), 1280);
  EXPECT_EQ(t.Str(4), "sid");
  EXPECT_EQ(t.Get<uint64_t>(5), kTs);
}

// Both flags have true as their default, so true is expressed by absence and false by a stored 0.
// A reader that took a missing flag for false would switch off both streams on the first frame
// here.
TEST(ChannelProto, PlayControlReqWritesOnlyFlagsThatAreOff) {
  auto both = Pack([](char* b, int l) { return PackPlayControlReq(b, l, true, true, "sid", kTs); });
  EXPECT_EQ(Head(both), (std::vector<uint8_t>{0x00, 0x00, 0x07, 0xD4}));
  TableView t = Payload(both);
  EXPECT_FALSE(t.Has(0));
  EXPECT_FALSE(t.Has(1));
  EXPECT_EQ(t.Str(2), "sid");
  EXPECT_EQ(t.Get<uint64_t>(3), kTs);

  // playAudio false, playVideo true.
  auto audioOff = Pack([](char* b, int l) { return PackPlayControlReq(b, l, false, true, "sid", kTs); });
  TableView u = Payload(audioOff);
  ASSERT_TRUE(u.Has(0));
  // The fallback of 1 matters: if the field were missing, Get would return 1 and the check would
  // fail, whereas a fallback of 0 would hide the loss.
  EXPECT_EQ(u.Get<uint8_t>(0, 1), 0);
  EXPECT_FALSE(u.Has(1));
}

TEST(ChannelProto, MessageTransfer) {
  auto req = Pack([](char* b, int l) { return PackMsgTransReq(b, l, "{\"k\":1}", "svc", "sid", kTs); });
  EXPECT_EQ(Head(req), (std::vector<uint8_t>{0x00, 0x00, 0x07, 0xD7}));
  TableView r = Payload(req);
  EXPECT_EQ(r.Str(0), "{\"k\":1}");
  EXPECT_EQ(r.Str(1), "svc");
  EXPECT_EQ(r.Str(2), "sid");
  EXPECT_EQ(r.Get<uint64_t>(3), kTs);

  // A result of 0 equals the default and is left out, so success is signalled by a missing field
  // 0. Field 2 is an empty string the caller has no argument for, and the session id and timestamp
  // come after it.
  auto res0 = Pack([](char* b, int l) { return PackMsgTransRes(b, l, 0, "svc", "sid", kTs); });
  EXPECT_EQ(Head(res0), (std::vector<uint8_t>{0x00, 0x00, 0x07, 0xD8}));
  TableView s = Payload(res0);
  EXPECT_FALSE(s.Has(0));
  EXPECT_EQ(s.Str(1), "svc");
  EXPECT_TRUE(s.Has(2));
  EXPECT_EQ(s.Str(2), "");
  EXPECT_EQ(s.Str(3), "sid");
  EXPECT_EQ(s.Get<uint64_t>(4), kTs);

  // The nonzero counterpart: 7 differs from the default and so has to be stored in field 0.
  auto res7 = Pack([](char* b, int l) { return PackMsgTransRes(b, l, 7, "svc", "sid", kTs); });
  EXPECT_EQ(Payload(res7).Get<int32_t>(0), 7);
}

TEST(ChannelProto, DelayProbeAndAck) {
  // One timestamp argument fills both field 0 and field 2, with the session id between them. The
  // reader test feeds the same layout back as type 2009 and expects field 0 as the echo value.
  auto req = Pack([](char* b, int l) { return PackDelayReq(b, l, kTs, "sid"); });
  EXPECT_EQ(Head(req), (std::vector<uint8_t>{0x00, 0x00, 0x07, 0xD9}));
  TableView r = Payload(req);
  EXPECT_EQ(r.Get<uint64_t>(0), kTs);
  EXPECT_EQ(r.Str(1), "sid");
  EXPECT_EQ(r.Get<uint64_t>(2), kTs);

  // The ack leaves field 0 out and writes an empty string in field 1, so its number lands in field
  // 2. The timestamp is kTs + 7, which keeps it distinct from the one used in the probe.
  auto ack = Pack([](char* b, int l) { return PackDelayAck(b, l, 3, "sid", kTs + 7); });
  EXPECT_EQ(Head(ack), (std::vector<uint8_t>{0x00, 0x00, 0x07, 0xDA}));
  TableView a = Payload(ack);
  EXPECT_FALSE(a.Has(0));
  EXPECT_TRUE(a.Has(1));
  EXPECT_EQ(a.Str(1), "");
  EXPECT_EQ(a.Get<int32_t>(2), 3);
  EXPECT_EQ(a.Str(3), "sid");
  EXPECT_EQ(a.Get<uint64_t>(4), kTs + 7);
}

TEST(ChannelProto, RotationAndInputMode) {
  // This packer takes no session id: after its two numbers the timestamp follows directly in field
  // 2, where the input-mode frame has it too, though there field 1 is the session id.
  auto rot = Pack([](char* b, int l) { return IChannelProtoInterface::PackSetRotation(b, l, 1, 9, kTs); });
  EXPECT_EQ(Head(rot), (std::vector<uint8_t>{0x00, 0x00, 0x07, 0xDC}));
  TableView r = Payload(rot);
  EXPECT_EQ(r.Get<int32_t>(0), 1);
  EXPECT_EQ(r.Get<int32_t>(1), 9);
  EXPECT_EQ(r.Get<uint64_t>(2), kTs);

  auto mode = Pack([](char* b, int l) { return IChannelProtoInterface::PackInputChange(b, l, 2, "sid", kTs); });
  EXPECT_EQ(Head(mode), (std::vector<uint8_t>{0x00, 0x00, 0x07, 0xDE}));
  TableView m = Payload(mode);
  EXPECT_EQ(m.Get<int32_t>(0), 2);
  EXPECT_EQ(m.Str(1), "sid");
  EXPECT_EQ(m.Get<uint64_t>(2), kTs);
}

TEST(ChannelProto, TextInputs) {
  // The accented letter takes two bytes in UTF-8, so the check proves that text is copied as
  // bytes, without conversion or a length counted in characters.
  auto typed = Pack([](char* b, int l) { return IChannelProtoInterface::PackInStringReq(b, l, "héllo"); });
  EXPECT_EQ(Head(typed), (std::vector<uint8_t>{0x00, 0x00, 0x0B, 0xB8}));
  TableView t = Payload(typed);
  EXPECT_EQ(t.Str(0), "héllo");
  EXPECT_FALSE(t.Has(1));
  EXPECT_FALSE(t.Has(2)) << "input timestamps are always 0";

  auto copy = Pack([](char* b, int l) { return IChannelProtoInterface::PackInCopyReq(b, l, ""); });
  EXPECT_EQ(Head(copy), (std::vector<uint8_t>{0x00, 0x00, 0x0B, 0xBA}));
  EXPECT_TRUE(Payload(copy).Has(0));

  // A null text leaves the field out and still makes a valid frame.
  auto none = Pack([](char* b, int l) { return IChannelProtoInterface::PackInCopyReq(b, l, nullptr); });
  TableView n = Payload(none);
  EXPECT_TRUE(n.valid());
  EXPECT_FALSE(n.Has(0));
}

TEST(ChannelProto, KeyboardAndMouse) {
  // The key code is stored as a signed byte, so its range is -128 to 127. Here 66 is written,
  // while the pressed state equals its default and disappears from the table.
  auto keyDown = Pack([](char* b, int l) { return IChannelProtoInterface::PackInKeyboardReq(b, l, 66, true); });
  EXPECT_EQ(Head(keyDown), (std::vector<uint8_t>{0x00, 0x00, 0x0B, 0xBB}));
  TableView k = Payload(keyDown);
  EXPECT_EQ(k.Get<int8_t>(0), 66);
  EXPECT_FALSE(k.Has(1)) << "down defaults to true";
  EXPECT_FALSE(k.Has(3));

  // Key 0 pressed consists of defaults alone, so the table has no fields at all. It must still
  // verify as a table, because the reader rebuilds the whole event from defaults.
  auto empty = Pack([](char* b, int l) { return IChannelProtoInterface::PackInKeyboardReq(b, l, 0, true); });
  TableView e = Payload(empty);
  ASSERT_TRUE(e.valid());
  for (int id = 0; id < 4; ++id) EXPECT_FALSE(e.Has(id));

  // A negative code checks that the sign survives the narrow field, and false must be stored
  // explicitly since the default is true.
  auto keyUp = Pack([](char* b, int l) { return IChannelProtoInterface::PackInKeyboardReq(b, l, -3, false); });
  TableView u = Payload(keyUp);
  EXPECT_EQ(u.Get<int8_t>(0), -3);
  ASSERT_TRUE(u.Has(1));
  EXPECT_EQ(u.Get<uint8_t>(1, 1), 0);

  auto mouse = Pack([](char* b, int l) { return IChannelProtoInterface::PackInMouseReq(b, l, 2, false); });
  EXPECT_EQ(Head(mouse), (std::vector<uint8_t>{0x00, 0x00, 0x0B, 0xBC}));
  TableView m = Payload(mouse);
  EXPECT_EQ(m.Get<int32_t>(0), 2);
  EXPECT_TRUE(m.Has(1));
  EXPECT_EQ(m.Get<uint8_t>(1, 1), 0);

  // A wheel step of 0 is left out as a default, but the frame itself is still sent. The -120 below
  // shows that the direction survives as a negative int32.
  auto wheel0 = Pack([](char* b, int l) { return IChannelProtoInterface::PackInMouseWheelReq(b, l, 0); });
  EXPECT_EQ(Head(wheel0), (std::vector<uint8_t>{0x00, 0x00, 0x0B, 0xBD}));
  EXPECT_FALSE(Payload(wheel0).Has(0));
  auto wheel = Pack([](char* b, int l) { return IChannelProtoInterface::PackInMouseWheelReq(b, l, -120); });
  EXPECT_EQ(Payload(wheel).Get<int32_t>(0), -120);

  // Both coordinates travel as int16, so they must fit -32768 to 32767. One negative value and one
  // above 255 rule out an unsigned or a single-byte field.
  auto move = Pack([](char* b, int l) { return IChannelProtoInterface::PackInMouseMoveReq(b, l, -3, 700); });
  EXPECT_EQ(Head(move), (std::vector<uint8_t>{0x00, 0x00, 0x0B, 0xBE}));
  TableView mv = Payload(move);
  EXPECT_EQ(mv.Get<int16_t>(0), -3);
  EXPECT_EQ(mv.Get<int16_t>(1), 700);
}

TEST(ChannelProto, TouchPointsGoInCallerOrder) {
  // The points are passed as two parallel arrays and interleaved by the packer: index 0 gives (10,
  // 20), index 1 gives (300, -4). Each array must hold at least as many entries as the count
  // argument.
  const int xs[] = {10, 300};
  const int ys[] = {20, -4};
  auto f = Pack([&](char* b, int l) { return IChannelProtoInterface::PackInTouchReq(b, l, 2, 1, xs, ys); });
  EXPECT_EQ(Head(f), (std::vector<uint8_t>{0x00, 0x00, 0x0B, 0xBF}));
  TableView t = Payload(f);
  EXPECT_EQ(t.Get<uint8_t>(0), 1);
  // The assertion has to stop the test here, because GetPointer returns null for an absent field
  // and the vector is dereferenced next. GetPointer expects a vtable offset, hence the conversion
  // from the field id.
  ASSERT_TRUE(t.Has(1));
  auto vec = t.table()->GetPointer<const flatbuffers::Vector<const channel_interface::wire::TouchPoint*>*>(
      vxtest::FieldOffset(1));
  ASSERT_EQ(vec->size(), 2u);
  // Structs of two little-endian int32, 8 bytes each.
  const uint8_t* raw = vec->Data();
  // 300 is 0x12C and is stored as 2C 01 00 00; -4 is 0xFFFFFFFC and is stored as FC FF FF FF.
  // Comparing raw bytes pins the x-before-y order and the absence of padding.
  const uint8_t want[16] = {10, 0, 0, 0, 20, 0, 0, 0, 0x2C, 0x01, 0, 0, 0xFC, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(0, std::memcmp(raw, want, 16));

  // No points: the action alone; the arrays are not read.
  auto none = Pack([](char* b, int l) { return IChannelProtoInterface::PackInTouchReq(b, l, 0, 1, nullptr, nullptr); });
  TableView n = Payload(none);
  EXPECT_EQ(n.Get<uint8_t>(0), 1);
  EXPECT_FALSE(n.Has(1));

  // Only the low byte of the action travels: 256 is 0, and so absent.
  auto low = Pack([&](char* b, int l) { return IChannelProtoInterface::PackInTouchReq(b, l, 1, 256, xs, ys); });
  EXPECT_FALSE(Payload(low).Has(0));
}

TEST(ChannelProto, SensorLocationAndMediaHeads) {
  // The middle reading is 0.0, which equals the float default and is left out, while its
  // neighbours keep their own ids. A missing reading therefore means zero.
  auto sensor = Pack([](char* b, int l) { return IChannelProtoInterface::PackInSensorReq(b, l, 4, 1.5f, 0.0f, -9.75f); });
  EXPECT_EQ(Head(sensor), (std::vector<uint8_t>{0x00, 0x00, 0x0B, 0xC0}));
  TableView s = Payload(sensor);
  EXPECT_EQ(s.Get<int32_t>(0), 4);
  EXPECT_FLOAT_EQ(s.Get<float>(1), 1.5f);
  EXPECT_FALSE(s.Has(2));
  EXPECT_FLOAT_EQ(s.Get<float>(3), -9.75f);

  auto loc = Pack([](char* b, int l) {
    return IChannelProtoInterface::PackInLocationReq(b, l, 1, 2, 3, 4, 5, 6, 7, 8);
  });
  EXPECT_EQ(Head(loc), (std::vector<uint8_t>{0x00, 0x00, 0x0B, 0xC1}));
  TableView lv = Payload(loc);
  // The arguments are 1 to 8, so field id must hold id + 1: field 0 gives 1.0 and field 7 gives
  // 8.0. Any swapped pair breaks the sequence.
  for (int id = 0; id < 8; ++id) EXPECT_FLOAT_EQ(lv.Get<float>(id), float(id + 1));
  EXPECT_FALSE(lv.Has(8));
  EXPECT_FALSE(lv.Has(9));

  auto mic = Pack([](char* b, int l) { return IChannelProtoInterface::PackInMicHeadReq(b, l, 1, 48000, 2); });
  EXPECT_EQ(Head(mic), (std::vector<uint8_t>{0x00, 0x00, 0x0B, 0xC2}));
  TableView m = Payload(mic);
  EXPECT_EQ(m.Get<int32_t>(0), 1);
  EXPECT_EQ(m.Get<int32_t>(1), 48000);
  EXPECT_EQ(m.Get<int32_t>(2), 2);

  // The data is passed with an explicit size and stored as a byte vector after the three numbers.
  // The two bytes contain no zero, so comparing them with a C string literal covers both.
  auto cam = Pack([](char* b, int l) { return IChannelProtoInterface::PackInCameraHeadReq(b, l, 264, 640, 480, "\x01\x02", 2); });
  EXPECT_EQ(Head(cam), (std::vector<uint8_t>{0x00, 0x00, 0x0B, 0xC4}));
  TableView c = Payload(cam);
  EXPECT_EQ(c.Get<int32_t>(0), 264);
  EXPECT_EQ(c.Get<int32_t>(1), 640);
  EXPECT_EQ(c.Get<int32_t>(2), 480);
  auto bytes = c.table()->GetPointer<const flatbuffers::Vector<uint8_t>*>(vxtest::FieldOffset(3));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "\x01\x02");

  // No data: the vector is still there, empty.
  auto cam0 = Pack([](char* b, int l) { return IChannelProtoInterface::PackInCameraHeadReq(b, l, 0, 0, 0, nullptr, 0); });
  TableView c0 = Payload(cam0);
  ASSERT_TRUE(c0.Has(3));
  EXPECT_EQ(c0.table()->GetPointer<const flatbuffers::Vector<uint8_t>*>(vxtest::FieldOffset(3))->size(), 0u);

  char buf[64];
  // A negative data size is refused with -1 even though both pointers are valid. Converted to an
  // unsigned size it would ask for a huge copy.
  EXPECT_EQ(IChannelProtoInterface::PackInCameraHeadReq(buf, sizeof buf, 0, 0, 0, "x", -1), -1);
}

TEST(ChannelProto, RawMediaFramesAreCopiedUnchanged) {
  std::vector<char> data(100);
  for (int i = 0; i < 100; ++i) data[i] = char(i);
  // The fill pattern is cast to char because char may be signed: the stored byte then compares as
  // a negative int and would never equal a plain 0xAB.
  std::vector<char> buf(108, char(0xAB));
  // The frame needs 8 + 100 = 108 bytes, so 107 is the largest size that must fail. Unlike the
  // other input messages the payload is the raw data itself, with no table around it.
  EXPECT_EQ(IChannelProtoInterface::PackInMicData(buf.data(), 107, data.data(), 100), -1);
  EXPECT_EQ(buf[0], char(0xAB)) << "nothing written";
  ASSERT_EQ(IChannelProtoInterface::PackInMicData(buf.data(), 108, data.data(), 100), 108);
  const uint8_t head[8] = {0x00, 0x00, 0x0B, 0xC3, 0x00, 0x00, 0x00, 0x64};
  EXPECT_EQ(0, std::memcmp(buf.data(), head, 8));
  EXPECT_EQ(0, std::memcmp(buf.data() + 8, data.data(), 100));

  char cam[8];
  // A null pointer is accepted together with size 0 and gives a bare head with length 0. A null
  // pointer with a nonzero size is refused, as the next test checks.
  ASSERT_EQ(IChannelProtoInterface::PackInCameraData(cam, 8, nullptr, 0), 8);
  const uint8_t camHead[8] = {0x00, 0x00, 0x0B, 0xC5, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(cam, camHead, 8));
}

TEST(ChannelProto, RawSizesBeyondThirtyTwoBitsAreRefused) {
  // The data is never read: the size alone refuses the frame.
  char one = 1;
  std::vector<char> buf(64);
  // Cut to 32 bits this size would become 5 and seem to fit. In the next call, 0xFFFFFFFF plus the
  // 8-byte head would wrap to 7 in 32-bit arithmetic. Both calls claim INT_MAX bytes of buffer, so
  // the check must work on the full, unwrapped sum.
  EXPECT_EQ(IChannelProtoInterface::PackInMicData(buf.data(), INT_MAX, &one, (1ull << 32) + 5), -1);
  EXPECT_EQ(IChannelProtoInterface::PackInCameraData(buf.data(), INT_MAX, &one, UINT32_MAX), -1);
  EXPECT_EQ(IChannelProtoInterface::PackInMicData(buf.data(), 64, nullptr, 3), -1);
  // Even with no data the head needs 8 bytes, so a negative buffer length must be refused.
  // Compared as unsigned, -1 would look like an enormous buffer.
  EXPECT_EQ(IChannelProtoInterface::PackInMicData(buf.data(), -1, &one, 0), -1);
}

TEST(ChannelProto, DummyIsNineFixedBytes) {
  char buf[9];
  std::memset(buf, 0x55, sizeof buf);
  // The frame is the 8-byte head plus one payload byte. The refusal is tested before the
  // successful call, while the fill pattern is still intact and any stray write would show.
  EXPECT_EQ(IChannelProtoInterface::PackDummy(buf, 8), -1);
  EXPECT_EQ(buf[0], 0x55);
  ASSERT_EQ(IChannelProtoInterface::PackDummy(buf, 9), 9);
  const uint8_t want[9] = {0x00, 0x00, 0x0F, 0x9F, 0x00, 0x00, 0x00, 0x01, 0x31};
  EXPECT_EQ(0, std::memcmp(buf, want, 9));
  EXPECT_EQ(IChannelProtoInterface::GetSendDataBuffHeadLen(), 16u);
}

// Every packer refuses a buffer one byte short of its frame and leaves it as
// it was.
TEST(ChannelProto, EveryPackerRefusesAShortBuffer) {
  const int xs[] = {1, 2, 3}, ys[] = {4, 5, 6};
  using P = IChannelProtoInterface;
  // Each lambda fixes its arguments, so calling it again yields a frame of the same size, which
  // the loop relies on. A new packer needs an entry here to be covered. The touch entry captures
  // by reference, so the arrays must outlive the list.
  std::vector<std::pair<const char*, PackFn>> packers = {
      {"auth", [](char* b, int l) { return PackAuthReq(b, l, "s", "i", "v", 3, 0, "", 2, kTs); }},
      {"play", [](char* b, int l) { return PackPlayReq(b, l, 264, 1, 2, 3, 4, 5, 6, 7, "", "", "s", kTs); }},
      {"offer", [](char* b, int l) { return PackOfferReq(b, l, "s", kTs); }},
      {"answer", [](char* b, int l) { return PackAnswerReq(b, l, "a", "s", kTs); }},
      {"candidate", [](char* b, int l) { return PackCandidateReq(b, l, "c", "m", 1, "s", kTs); }},
      {"videoparam", [](char* b, int l) { return PackSetVideoParamReq(b, l, 1, 2, 3, 4, "s", kTs); }},
      {"playcontrol", [](char* b, int l) { return PackPlayControlReq(b, l, false, false, "s", kTs); }},
      {"msgtransreq", [](char* b, int l) { return PackMsgTransReq(b, l, "m", "s", "s", kTs); }},
      {"msgtransres", [](char* b, int l) { return PackMsgTransRes(b, l, 1, "s", "s", kTs); }},
      {"delay", [](char* b, int l) { return PackDelayReq(b, l, kTs, "s"); }},
      {"delayack", [](char* b, int l) { return PackDelayAck(b, l, 3, "s", kTs); }},
      {"rotation", [](char* b, int l) { return P::PackSetRotation(b, l, 1, 2, kTs); }},
      {"inputmode", [](char* b, int l) { return P::PackInputChange(b, l, 1, "s", kTs); }},
      {"string", [](char* b, int l) { return P::PackInStringReq(b, l, "text"); }},
      {"copy", [](char* b, int l) { return P::PackInCopyReq(b, l, "text"); }},
      {"key", [](char* b, int l) { return P::PackInKeyboardReq(b, l, 3, false); }},
      {"mouse", [](char* b, int l) { return P::PackInMouseReq(b, l, 1, false); }},
      {"wheel", [](char* b, int l) { return P::PackInMouseWheelReq(b, l, 5); }},
      {"move", [](char* b, int l) { return P::PackInMouseMoveReq(b, l, 1, 2); }},
      {"touch", [&](char* b, int l) { return P::PackInTouchReq(b, l, 3, 2, xs, ys); }},
      {"sensor", [](char* b, int l) { return P::PackInSensorReq(b, l, 1, 1, 2, 3); }},
      {"location", [](char* b, int l) { return P::PackInLocationReq(b, l, 1, 2, 3, 4, 5, 6, 7, 8); }},
      {"michead", [](char* b, int l) { return P::PackInMicHeadReq(b, l, 1, 2, 3); }},
      {"micdata", [](char* b, int l) { return P::PackInMicData(b, l, "abc", 3); }},
      {"camhead", [](char* b, int l) { return P::PackInCameraHeadReq(b, l, 1, 2, 3, "ab", 2); }},
      {"camdata", [](char* b, int l) { return P::PackInCameraData(b, l, "abc", 3); }},
      {"dummy", [](char* b, int l) { return P::PackDummy(b, l); }},
  };
  for (auto& [name, fn] : packers) {
    std::vector<char> big(4096);
    // The first run, with ample room, measures the frame size n for the tighter runs. Requiring
    // more than 8 also ensures that n - 1 is a positive length.
    int n = fn(big.data(), static_cast<int>(big.size()));
    ASSERT_GT(n, 8) << name;
    // The vector really has n bytes although the packer is told n - 1, so a one-byte overrun lands
    // inside it and is found by the comparison instead of corrupting memory.
    std::vector<char> small(n, char(0xAB));
    EXPECT_EQ(fn(small.data(), n - 1), -1) << name;
    EXPECT_EQ(small, std::vector<char>(n, char(0xAB))) << name << " wrote into a short buffer";
    EXPECT_EQ(fn(small.data(), -5), -1) << name;
    // This comes last because it overwrites the pattern. Together with the n - 1 case it puts the
    // limit exactly at the frame size, so a packer may not demand spare room.
    EXPECT_EQ(fn(small.data(), n), n) << name << " fits exactly";
  }
}

}  // namespace
