// The reader of server messages. It trusts nothing it receives: a frame whose
// length disagrees with the message, a payload that fails the FlatBuffers
// verifier, or a raw payload too short for its prefix is dropped with a log
// line; no byte outside the received message is ever read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "sdk/channel_interface/channel_interface.h"

namespace channel_interface {

struct AuthResult {
  int code;
  const char* msg;
  const char* text2;
  const char* text3;
  const char* hubVersion;
  const char* codecs;
};

struct PlayResult {
  int code;
  const char* msg;
  int vCodec, bitrate, fps, width, height, aCodec, samplerate, channel;
};

// What the reader needs of the connection that owns it. Called on the thread
// that delivers received messages, one message at a time.
class IReaderOwner {
 public:
  // The session's callback object, or null; taken once per message so that it
  // outlives the message even if the connection drops it meanwhile.
  virtual std::shared_ptr<IChannelInterfaceNotic> ReaderNotic() = 0;
  virtual void* ReaderUser() = 0;
  // Names of the connection for the log lines.
  virtual const char* ReaderUserName() = 0;
  virtual const char* ReaderInstanceNo() = 0;

  virtual void DealAuthRes(const AuthResult& res) = 0;
  virtual void DealPlayRes(const PlayResult& res) = 0;
  virtual void DealError(int code, const char* msg) = 0;
  // The echoed send time of a delay probe.
  virtual void DealDelayEcho(uint64_t sentTime) = 0;
  // A successful video-parameter reply.
  virtual void UpdateVideoParam(int fps, int bitrate, int width, int height) = 0;

 protected:
  ~IReaderOwner() = default;
};

// One received binary WebSocket message: exactly one frame or nothing.
// Returns true when the frame was handed to DispatchMessage.
bool ReadFrame(IReaderOwner& owner, const void* data, size_t size);

// Decodes one accepted frame's payload by type and hands it on.
void DispatchMessage(IReaderOwner& owner, uint32_t type, const uint8_t* payload, size_t len);

}  // namespace channel_interface
