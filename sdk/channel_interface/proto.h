// Packers of the session requests the connection sends. Same contract as the
// exported packers of IChannelProtoInterface: `buf` is where the frame
// starts, `len` how many bytes may be written; the result is the frame size or
// -1 with nothing written. A null string leaves its field out; an empty one
// is written as an empty string.
#pragma once

#include <cstdint>

namespace channel_interface::proto {

int PackAuthReq(char* buf, int len, const char* sessionId, const char* instanceNo,
                const char* sdkVersion, int clientType, int playMode, const char* extra,
                int protocol, uint64_t timestamp);
int PackPlayReq(char* buf, int len, int vCodec, int bitrate, int fps, int width, int height,
                int aCodec, int samplerate, int channel, const char* text1, const char* text2,
                const char* sessionId, uint64_t timestamp);
int PackOfferReq(char* buf, int len, const char* sessionId, uint64_t timestamp);
int PackAnswerReq(char* buf, int len, const char* answer, const char* sessionId,
                  uint64_t timestamp);
int PackCandidateReq(char* buf, int len, const char* candidate, const char* mid, int mlineindex,
                     const char* sessionId, uint64_t timestamp);
int PackSetVideoParamReq(char* buf, int len, int fps, int bitrate, int width, int height,
                         const char* sessionId, uint64_t timestamp);
int PackPlayControlReq(char* buf, int len, bool playAudio, bool playVideo, const char* sessionId,
                       uint64_t timestamp);
int PackMsgTransReq(char* buf, int len, const char* msg, const char* service,
                    const char* sessionId, uint64_t timestamp);
int PackMsgTransRes(char* buf, int len, int code, const char* service, const char* sessionId,
                    uint64_t timestamp);
int PackDelayReq(char* buf, int len, uint64_t timestamp, const char* sessionId);
int PackDelayAck(char* buf, int len, int delay, const char* sessionId, uint64_t timestamp);

// Milliseconds since 1970-01-01 UTC from the system clock: the send time that
// travels in the requests.
uint64_t NowMs();

}  // namespace channel_interface::proto
