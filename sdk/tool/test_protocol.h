// The network quality test protocol: frames of one big-endian message type,
// one big-endian payload length and one FlatBuffers payload, each carried in
// exactly one binary WebSocket message. Packers build a frame behind the
// WebSocket service's head room; decoders verify the payload before reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tool_interface {

enum TestMessageType : uint32_t {
  kTestAuthReq = 1001,
  kTestAuthRes = 1002,
  kTestPingReq = 1003,
  kTestPingRes = 1004,
};

constexpr size_t kTestFrameHeadLen = 8;

// The decoded authentication reply.
struct AuthR {
  int32_t code = 0;  // 0 accepts the link
  std::string text1, text2;
  std::string externalIp;
  std::string location;
  std::string ipcName;
  int64_t value6 = 0;
};

// The decoded probe echo.
struct PingEcho {
  int32_t seq = 0;
  int64_t sendTime = 0;
  int32_t holdTime = 0;
};

// A buffer of head_room zero bytes followed by the frame.
std::shared_ptr<std::vector<uint8_t>> PackTestAuthReq(uint32_t head_room, const std::string& sessionId,
                                                      const std::string& instanceNo, uint64_t sendTime);
std::shared_ptr<std::vector<uint8_t>> PackTestPingReq(uint32_t head_room, int32_t seq,
                                                      const std::string& sessionId, int32_t lastRtt,
                                                      uint64_t sendTime);

// Reads the head of a frame of at least kTestFrameHeadLen bytes.
void ReadTestFrameHead(const uint8_t* data, uint32_t* type, uint32_t* length);
// Writes a frame head in front of a payload.
std::vector<uint8_t> MakeTestFrame(uint32_t type, const uint8_t* payload, size_t len);

// False when the payload is not a well-formed table of the type.
bool DecodeTestAuthRes(const uint8_t* payload, size_t len, AuthR* out);
bool DecodeTestPingRes(const uint8_t* payload, size_t len, PingEcho* out);

}  // namespace tool_interface
