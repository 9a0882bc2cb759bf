// The control frame: a big-endian message type and payload length, then the
// payload. One WebSocket binary message carries exactly one frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace channel_interface {

constexpr size_t kFrameHeadLen = 8;

// The largest payload a 32-bit length field can announce.
constexpr uint64_t kMaxPayloadLen = UINT32_MAX - kFrameHeadLen;

// Prefix of the video stream message: two little-endian 64-bit values.
constexpr size_t kVideoPrefixLen = 16;

enum MessageType : uint32_t {
  kAuthReq = 1000,
  kAuthRes = 1001,
  kPlayReq = 1002,
  kPlayRes = 1003,
  kOfferReq = 1004,
  kOfferRes = 1005,
  kAnswerReq = 1006,
  kAnswerRes = 1007,
  kCandidateReq = 1008,
  kCandidateRes = 1009,
  kError = 1099,
  kAppRes = 2001,
  kSetVideoParamReq = 2002,
  kAvConfRes = 2003,
  kPlayControlReq = 2004,
  kAvPlayRes = 2005,
  kMsgTransReq = 2007,
  kMsgTransRes = 2008,
  kDelayReq = 2009,
  kDelayAck = 2010,
  kSetRotationReq = 2012,
  kSetRotationRes = 2013,
  kInputModeReq = 2014,
  kInputStringReq = 3000,
  kCopyStringReq = 3002,
  kKeyboardReq = 3003,
  kMouseReq = 3004,
  kMouseWheelReq = 3005,
  kMouseMoveReq = 3006,
  kTouchReq = 3007,
  kSensorReq = 3008,
  kLocationReq = 3009,
  kMicHeadReq = 3010,
  kMicData = 3011,
  kCameraHeadReq = 3012,
  kCameraData = 3013,
  kDummy = 3999,
  kOutScreen = 4000,
  kOutCopy = 4001,
  kOutCloudNotify = 4003,
  kAppEvent = 4004,
  kOutSensor = 4005,
  kOutMic = 4006,
  kOutCamera = 4007,
  kCursor = 4008,
  kVideoData = 4009,
  kAudioData = 4010,
};

inline void PutBE32(void* dst, uint32_t v) {
  uint8_t* p = static_cast<uint8_t*>(dst);
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline uint32_t GetBE32(const void* src) {
  const uint8_t* p = static_cast<const uint8_t*>(src);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline uint64_t GetLE64(const void* src) {
  const uint8_t* p = static_cast<const uint8_t*>(src);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline void PutLE64(void* dst, uint64_t v) {
  uint8_t* p = static_cast<uint8_t*>(dst);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes head and payload at buf when they fit in len bytes; returns the frame
// size, or -1 with nothing written.
inline int WriteFrame(char* buf, int len, uint32_t type, const void* payload, uint64_t size) {
  if (buf == nullptr || len < 0 || size > kMaxPayloadLen) return -1;
  if (size > 0 && payload == nullptr) return -1;
  if (static_cast<uint64_t>(len) < size + kFrameHeadLen) return -1;
  PutBE32(buf, type);
  PutBE32(buf + 4, static_cast<uint32_t>(size));
  if (size > 0) std::memcpy(buf + kFrameHeadLen, payload, size);
  return static_cast<int>(size + kFrameHeadLen);
}

}  // namespace channel_interface
