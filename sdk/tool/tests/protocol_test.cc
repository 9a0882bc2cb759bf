// Byte fixtures of the test protocol: frame heads compared with bytes written
// out here, payload fields read back by field id; replies built by field id
// and decoded; the probe node's frames pinned the same way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/tool/test_protocol.h"
#include "sdk/tool/tests/wire_view.h"
#include "testing/probe_node/probe_node.h"

namespace {

using namespace tool_interface;
using tooltest::MakeFrame;
using tooltest::TableBuilder;
using tooltest::TableView;

// A value above 32 bits, so a time field cut to 32 bits on the way would fail every comparison
// with it.
constexpr uint64_t kTs = 1765636800123ull;  // 2025-12-13 14:40:00.123 UTC

// Turns the probe node's text frames into unsigned bytes, so that a byte such as 0xEA compares as
// 234 and not as a negative char.
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Checks the head of a frame that starts at offset `at` and returns a view of its payload.
TableView Payload(const std::vector<uint8_t>& b, size_t at, std::vector<uint8_t> head_type) {
  // The head takes eight bytes: four of type, then four of payload length.
  EXPECT_GE(b.size(), at + 8);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + at, b.begin() + at + 4), head_type);
  // Each byte is widened to uint32_t before its shift; as a plain int, a first byte of 0x80 or
  // more would be shifted into the sign bit.
  const uint32_t n = (uint32_t(b[at + 4]) << 24) | (uint32_t(b[at + 5]) << 16) | (uint32_t(b[at + 6]) << 8) |
                     b[at + 7];
  // The equality also demands that the frame ends the buffer: one spare byte after the payload
  // fails here.
  EXPECT_EQ(n, b.size() - at - 8) << "the length counts the payload only";
  // The view is built on a pointer into b, so each test keeps its buffer in a local for as long as
  // it reads fields.
  return TableView(b.data() + at + 8, b.size() - at - 8);
}

// The first argument, 16, is the room left free before the frame: those bytes must be zero, and
// the frame head starts at offset 16. Type 0x03E9 is 1001.
TEST(ToolProtocol, AuthRequestFollowsTheHeadRoom) {
  auto buf = PackTestAuthReq(16, "sess-1", "inst-7", kTs);
  ASSERT_TRUE(buf);
  EXPECT_EQ(std::vector<uint8_t>(buf->begin(), buf->begin() + 16), std::vector<uint8_t>(16, 0));
  TableView t = Payload(*buf, 16, {0x00, 0x00, 0x03, 0xE9});
  ASSERT_TRUE(t.valid());
  EXPECT_EQ(t.Str(0), "sess-1");
  EXPECT_EQ(t.Str(1), "inst-7");
  EXPECT_EQ(t.Get<uint64_t>(2), kTs);
}

// The two 32-bit fields get different values, 499 and 37, so a packer that swapped their ids would
// be caught.
TEST(ToolProtocol, ProbeCarriesSeqSessionLastRttAndTime) {
  auto buf = PackTestPingReq(16, 499, "sess-1", 37, kTs);
  TableView t = Payload(*buf, 16, {0x00, 0x00, 0x03, 0xEB});
  ASSERT_TRUE(t.valid());
  EXPECT_EQ(t.Get<int32_t>(0), 499);
  EXPECT_EQ(t.Str(1), "sess-1");
  EXPECT_EQ(t.Get<int32_t>(2), 37);
  EXPECT_EQ(t.Get<uint64_t>(3), kTs);
}

// An absent scalar and a zero one look the same on the wire, so a reader must take absence as 0.
// The nonzero time shows that only the zero fields are dropped.
TEST(ToolProtocol, ScalarsOfZeroAreLeftOut) {
  auto buf = PackTestPingReq(16, 0, "s", 0, kTs);
  TableView t = Payload(*buf, 16, {0x00, 0x00, 0x03, 0xEB});
  EXPECT_FALSE(t.Has(0));
  EXPECT_FALSE(t.Has(2));
  EXPECT_TRUE(t.Has(3));
}

// Ids 1 and 2 are filled although nothing is asserted about them: a decoder off by one or two ids
// would pick up "one" or "two" instead of the address.
TEST(ToolProtocol, AuthReplyIsReadByFieldId) {
  auto payload = TableBuilder()
                     .I32(0, 1003)
                     .Str(1, "one")
                     .Str(2, "two")
                     .Str(3, "203.0.113.9")
                     .Str(4, "Hangzhou")
                     .Str(5, "ipc-4")
                     .I64(6, 77)
                     .Payload();
  AuthR r;
  ASSERT_TRUE(DecodeTestAuthRes(payload.data(), payload.size(), &r));
  EXPECT_EQ(r.code, 1003);
  EXPECT_EQ(r.externalIp, "203.0.113.9");
  EXPECT_EQ(r.location, "Hangzhou");
  EXPECT_EQ(r.ipcName, "ipc-4");
  EXPECT_EQ(r.value6, 77);

  // Absent fields read as 0 and empty texts: an empty table accepts the link.
  auto empty = TableBuilder().Payload();
  AuthR e;
  // Starts from a nonzero code, so the 0 expected below proves that the decoder overwrites the
  // field and does not just leave it alone.
  e.code = 5;
  ASSERT_TRUE(DecodeTestAuthRes(empty.data(), empty.size(), &e));
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.externalIp, "");
}

TEST(ToolProtocol, EchoIsReadByFieldId) {
  // Id 1 is filled but not checked; the time sits in id 2 as a signed 64-bit value, hence the
  // casts of kTs.
  auto payload = TableBuilder().I32(0, 321).Str(1, "x").I64(2, int64_t(kTs)).I32(3, 12).Payload();
  PingEcho e;
  ASSERT_TRUE(DecodeTestPingRes(payload.data(), payload.size(), &e));
  EXPECT_EQ(e.seq, 321);
  EXPECT_EQ(e.sendTime, int64_t(kTs));
  EXPECT_EQ(e.holdTime, 12);
}

TEST(ToolProtocol, MalformedPayloadsAreRefused) {
  auto good = TableBuilder().I32(0, 1).Str(3, "203.0.113.9").Payload();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
  std::vector<uint8_t> wild = good;
  wild[0] = 0xF0;  // root offset far outside the buffer
  wild[1] = 0xFF;
  const Case cases[] = {
      {"empty", {}},
      {"three bytes", {1, 2, 3}},
      {"truncated", truncated},
      {"root offset outside", wild},
  };
  // Each case goes through both decoders. The empty one passes an explicit null with size 0,
  // because data() of an empty vector may or may not be null.
  for (const auto& c : cases) {
    AuthR a;
    PingEcho p;
    EXPECT_FALSE(DecodeTestAuthRes(c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size(), &a)) << c.name;
    EXPECT_FALSE(DecodeTestPingRes(c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size(), &p)) << c.name;
  }
}

TEST(ToolProtocol, FrameHeadIsBigEndian) {
  // Four different type bytes make a swap of any two visible.
  auto f = MakeTestFrame(0x01020304u, reinterpret_cast<const uint8_t*>("abc"), 3);
  EXPECT_EQ(f, (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 3, 'a', 'b', 'c'}));
  uint32_t type, len;
  ReadTestFrameHead(f.data(), &type, &len);
  EXPECT_EQ(type, 0x01020304u);
  EXPECT_EQ(len, 3u);
}

// The probe node builds the replies the library decodes. Its frames carry no head room, so they
// are checked from offset 0, with the same field ids that the decoder tests above use.
TEST(ToolProtocol, ProbeNodeFramesMatchTheProtocol) {
  auto auth = Bytes(vxtest::ProbeNode::AuthResFrame(1003, "198.51.100.23", "zone", "ipc"));
  TableView a = Payload(auth, 0, {0x00, 0x00, 0x03, 0xEA});
  ASSERT_TRUE(a.valid());
  EXPECT_EQ(a.Get<int32_t>(0), 1003);
  EXPECT_EQ(a.Str(3), "198.51.100.23");
  EXPECT_EQ(a.Str(4), "zone");
  EXPECT_EQ(a.Str(5), "ipc");

  auto echo = Bytes(vxtest::ProbeNode::PingResFrame(42, int64_t(kTs), 9));
  TableView e = Payload(echo, 0, {0x00, 0x00, 0x03, 0xEC});
  ASSERT_TRUE(e.valid());
  EXPECT_EQ(e.Get<int32_t>(0), 42);
  EXPECT_EQ(e.Get<int64_t>(2), int64_t(kTs));
  EXPECT_EQ(e.Get<int32_t>(3), 9);
}

}  // namespace
