/*
 * Builds and reads the frames of the test protocol: a 32-bit type and a 32-bit payload length,
 * both big-endian, then a FlatBuffers payload. The Pack functions serialise a request and have
 * Frame wrap it, while the decoders verify a received payload before copying its fields out. No
 * state is kept between calls.
 */
#include "sdk/tool/test_protocol.h"

#include <flatbuffers/flatbuffers.h>

#include <cstring>

#include "sdk/tool/net_test_generated.h"

namespace tool_interface {

namespace {

// The result starts with head_room zero bytes, so with 16 the frame's type begins at byte 16. fbb
// must already be finished; its bytes are copied, so it may go afterwards.
std::shared_ptr<std::vector<uint8_t>> Frame(uint32_t head_room, uint32_t type,
                                            const flatbuffers::FlatBufferBuilder& fbb) {
  auto out = std::make_shared<std::vector<uint8_t>>(head_room);
  std::vector<uint8_t> frame = MakeTestFrame(type, fbb.GetBufferPointer(), fbb.GetSize());
  out->insert(out->end(), frame.begin(), frame.end());
  return out;
}

// FlatBuffers returns null for a string field the sender left out; it becomes an empty string.
std::string Text(const flatbuffers::String* s) { return s != nullptr ? s->str() : std::string(); }

}  // namespace

std::shared_ptr<std::vector<uint8_t>> PackTestAuthReq(uint32_t head_room, const std::string& sessionId,
                                                      const std::string& instanceNo, uint64_t sendTime) {
  flatbuffers::FlatBufferBuilder fbb(256);
  // Strings have to be complete before the table that refers to them is begun, as FlatBuffers does
  // not allow nested building.
  auto session = fbb.CreateString(sessionId);
  auto instance = fbb.CreateString(instanceNo);
  fbb.Finish(wire::CreateTestAuthReq(fbb, session, instance, sendTime));
  return Frame(head_room, kTestAuthReq, fbb);
}

std::shared_ptr<std::vector<uint8_t>> PackTestPingReq(uint32_t head_room, int32_t seq,
                                                      const std::string& sessionId, int32_t lastRtt,
                                                      uint64_t sendTime) {
  flatbuffers::FlatBufferBuilder fbb(128);
  auto session = fbb.CreateString(sessionId);
  fbb.Finish(wire::CreateTestPingReq(fbb, seq, session, lastRtt, sendTime));
  return Frame(head_room, kTestPingReq, fbb);
}

// Reads eight bytes unchecked, so the caller must have that many. Bytes 0, 0, 1, 2 give 258.
void ReadTestFrameHead(const uint8_t* data, uint32_t* type, uint32_t* length) {
  auto be32 = [](const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
  };
  *type = be32(data);
  *length = be32(data + 4);
}

std::vector<uint8_t> MakeTestFrame(uint32_t type, const uint8_t* payload, size_t len) {
  std::vector<uint8_t> f(kTestFrameHeadLen + len);
  const uint32_t n = static_cast<uint32_t>(len);
  for (int i = 0; i < 4; ++i) {
    // The shift runs 24, 16, 8, 0, highest byte first: a length of 300 is written as 0, 0, 1, 44.
    f[i] = uint8_t(type >> (24 - 8 * i));
    f[4 + i] = uint8_t(n >> (24 - 8 * i));
  }
  // An empty payload may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (len != 0) std::memcpy(f.data() + kTestFrameHeadLen, payload, len);
  return f;
}

bool DecodeTestAuthRes(const uint8_t* payload, size_t len, AuthR* out) {
  flatbuffers::Verifier verifier(payload, len);
  // The accessors below do no bounds checks of their own and rely on this verification. A refused
  // payload leaves *out unchanged.
  if (payload == nullptr || !verifier.VerifyBuffer<wire::TestAuthRes>(nullptr)) return false;
  auto t = flatbuffers::GetRoot<wire::TestAuthRes>(payload);
  out->code = t->code();
  out->text1 = Text(t->text1());
  out->text2 = Text(t->text2());
  out->externalIp = Text(t->externalIp());
  out->location = Text(t->location());
  out->ipcName = Text(t->ipcName());
  out->value6 = t->value6();
  return true;
}

bool DecodeTestPingRes(const uint8_t* payload, size_t len, PingEcho* out) {
  flatbuffers::Verifier verifier(payload, len);
  if (payload == nullptr || !verifier.VerifyBuffer<wire::TestPingRes>(nullptr)) return false;
  auto t = flatbuffers::GetRoot<wire::TestPingRes>(payload);
  out->seq = t->seq();
  out->sendTime = t->sendTime();
  out->holdTime = t->holdTime();
  return true;
}

}  // namespace tool_interface
