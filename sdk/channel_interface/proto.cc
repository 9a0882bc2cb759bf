// Packers of every client message. Each call builds its payload in a fresh
// builder and copies the finished payload once, behind the frame head, into
// the caller's buffer.
#include "sdk/channel_interface/proto.h"

#include <chrono>
#include <cstring>
#include <new>

#include "sdk/channel_interface/channel_interface.h"
#include "sdk/channel_interface/control_generated.h"
#include "sdk/channel_interface/frame.h"
#include "sdk/socket_interface/socket_interface.h"

namespace channel_interface {

namespace {

namespace fb = ::flatbuffers;
namespace w = ::channel_interface::wire;

// Initial size of the builder's buffer, not a limit: the builder grows when a payload needs more.
constexpr size_t kBuilderCapacity = 1024;

// A null string yields a null offset, which the table builder skips, so the field is absent from
// the payload. An empty string still gets an offset and is present.
fb::Offset<fb::String> Str(fb::FlatBufferBuilder& fbb, const char* s) {
  return s ? fbb.CreateString(s) : fb::Offset<fb::String>();
}

// Null counts as 0 bytes, in step with Str, which writes nothing for it.
size_t StrLen(const char* s) { return s ? std::strlen(s) : 0; }

// A frame is never smaller than the bytes its texts carry; refusing early
// keeps a too-small buffer from costing a large build.
bool MayFit(int len, uint64_t payloadAtLeast) {
  // The sum is done in 64 bits, so long texts cannot wrap it. With len 20 and 13 bytes of text, 13
  // + 8 = 21 does not fit and the pack is refused. A true result is only a lower bound check,
  // because the table adds bytes of its own; WriteFrame makes the exact decision.
  return len >= 0 && static_cast<uint64_t>(len) >= payloadAtLeast + kFrameHeadLen;
}

// Last step of each table packer: closes the buffer around the root table and copies it behind the
// head. The caller's buffer is first touched here, so a build that fails earlier leaves it
// unchanged. WriteFrame also does the null check on buf and the exact size check, and its -1
// becomes the packer's result.
template <typename T>
int Finish(fb::FlatBufferBuilder& fbb, fb::Offset<T> root, char* buf, int len, uint32_t type) {
  fbb.Finish(root);
  return WriteFrame(buf, len, type, fbb.GetBufferPointer(), fbb.GetSize());
}

// No exception leaves the library: a failed allocation is a failed pack.
template <typename F>
int Guard(F&& f) {
  try {
    // The callable runs before Guard returns, which is why the packers can capture their
    // parameters and locals by reference.
    return f();
  } catch (...) {
    return -1;
  }
}

}  // namespace

namespace proto {

// Follows the system clock, so after the clock is set back a later call can return a smaller
// value. Subtracting two results as uint64_t would then wrap to a huge number.
uint64_t NowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

int PackAuthReq(char* buf, int len, const char* sessionId, const char* instanceNo,
                const char* sdkVersion, int clientType, int playMode, const char* extra,
                int protocol, uint64_t timestamp) {
  // Uses the same strings that are serialized below. A text field added to the message belongs in
  // this sum too, or large values of it are only refused after the whole build.
  if (!MayFit(len, StrLen(sessionId) + StrLen(instanceNo) + StrLen(sdkVersion) + StrLen(extra)))
    return -1;
  return Guard([&] {
    fb::FlatBufferBuilder fbb(kBuilderCapacity);
    // FlatBuffers does not allow a string to be created while a table is open, so every string is
    // finished before the table builder is constructed. The other packers follow the same order.
    auto s0 = Str(fbb, sessionId);
    auto s1 = Str(fbb, instanceNo);
    auto s2 = Str(fbb, sdkVersion);
    auto s5 = Str(fbb, extra);
    w::AuthReqBuilder b(fbb);
    b.add_sessionId(s0);
    b.add_instanceNo(s1);
    b.add_sdkVersion(s2);
    b.add_clientType(clientType);
    b.add_playMode(playMode);
    b.add_extra(s5);
    b.add_protocol(protocol);
    b.add_timestamp(timestamp);
    // b.Finish() ends the table and gives its offset, which the helper Finish then makes the root
    // of the buffer.
    return Finish(fbb, b.Finish(), buf, len, kAuthReq);
  });
}

// The numbers are written as given, with no range check here. Each null text among the three drops
// just its own field.
int PackPlayReq(char* buf, int len, int vCodec, int bitrate, int fps, int width, int height,
                int aCodec, int samplerate, int channel, const char* text1, const char* text2,
                const char* sessionId, uint64_t timestamp) {
  // Only the texts count towards the estimate; the numeric fields are left to the exact check at
  // the end.
  if (!MayFit(len, StrLen(text1) + StrLen(text2) + StrLen(sessionId))) return -1;
  return Guard([&] {
    fb::FlatBufferBuilder fbb(kBuilderCapacity);
    auto s8 = Str(fbb, text1);
    auto s9 = Str(fbb, text2);
    auto s10 = Str(fbb, sessionId);
    w::PlayReqBuilder b(fbb);
    b.add_vCodec(vCodec);
    b.add_bitrate(bitrate);
    b.add_fps(fps);
    b.add_width(width);
    b.add_height(height);
    b.add_aCodec(aCodec);
    b.add_samplerate(samplerate);
    b.add_channel(channel);
    b.add_videoText1(s8);
    b.add_videoText2(s9);
    b.add_sessionId(s10);
    b.add_timestamp(timestamp);
    return Finish(fbb, b.Finish(), buf, len, kPlayReq);
  });
}

int PackOfferReq(char* buf, int len, const char* sessionId, uint64_t timestamp) {
  if (!MayFit(len, StrLen(sessionId))) return -1;
  return Guard([&] {
    fb::FlatBufferBuilder fbb(kBuilderCapacity);
    // No parameter feeds this field. It is created directly instead of through Str, so it is
    // present in each offer request.
    auto s0 = fbb.CreateString("");
    auto s1 = Str(fbb, sessionId);
    w::OfferReqBuilder b(fbb);
    b.add_reserved(s0);
    b.add_sessionId(s1);
    b.add_timestamp(timestamp);
    return Finish(fbb, b.Finish(), buf, len, kOfferReq);
  });
}

int PackAnswerReq(char* buf, int len, const char* answer, const char* sessionId,
                  uint64_t timestamp) {
  // The answer can be far longer than the builder's initial size; refusing here avoids growing the
  // builder for a frame the caller has no room for.
  if (!MayFit(len, StrLen(answer) + StrLen(sessionId))) return -1;
  return Guard([&] {
    fb::FlatBufferBuilder fbb(kBuilderCapacity);
    auto s0 = Str(fbb, answer);
    auto s1 = Str(fbb, sessionId);
    w::AnswerReqBuilder b(fbb);
    b.add_answer(s0);
    b.add_sessionId(s1);
    b.add_timestamp(timestamp);
    return Finish(fbb, b.Finish(), buf, len, kAnswerReq);
  });
}

// Client side of the candidate exchange. The reader accepts the same message type and table from
// the peer, so a layout change here has to be matched there.
int PackCandidateReq(char* buf, int len, const char* candidate, const char* mid, int mlineindex,
                     const char* sessionId, uint64_t timestamp) {
  if (!MayFit(len, StrLen(candidate) + StrLen(mid) + StrLen(sessionId))) return -1;
  return Guard([&] {
    fb::FlatBufferBuilder fbb(kBuilderCapacity);
    auto s0 = Str(fbb, candidate);
    auto s1 = Str(fbb, mid);
    auto s4 = Str(fbb, sessionId);
    w::CandidateReqBuilder b(fbb);
    b.add_candidate(s0);
    b.add_mid(s1);
    // Passed on unchecked, negative values included.
    b.add_mlineindex(mlineindex);
    b.add_sessionId(s4);
    b.add_timestamp(timestamp);
    return Finish(fbb, b.Finish(), buf, len, kCandidateReq);
  });
}

// Carries the same four settings that the reader takes from a kAvConfRes reply, where they reach
// the owner only with code 0.
int PackSetVideoParamReq(char* buf, int len, int fps, int bitrate, int width, int height,
                         const char* sessionId, uint64_t timestamp) {
  if (!MayFit(len, StrLen(sessionId))) return -1;
  return Guard([&] {
    fb::FlatBufferBuilder fbb(kBuilderCapacity);
    auto s4 = Str(fbb, sessionId);
    w::SetVideoParamReqBuilder b(fbb);
    b.add_fps(fps);
    b.add_bitrate(bitrate);
    b.add_width(width);
    b.add_height(height);
    b.add_sessionId(s4);
    b.add_timestamp(timestamp);
    return Finish(fbb, b.Finish(), buf, len, kSetVideoParamReq);
  });
}

int PackPlayControlReq(char* buf, int len, bool playAudio, bool playVideo, const char* sessionId,
                       uint64_t timestamp) {
  if (!MayFit(len, StrLen(sessionId))) return -1;
  return Guard([&] {
    fb::FlatBufferBuilder fbb(kBuilderCapacity);
    auto s2 = Str(fbb, sessionId);
    w::PlayControlReqBuilder b(fbb);
    // Both switches travel in each request, so a caller changing one must also pass the current
    // value of the other.
    b.add_playAudio(playAudio);
    b.add_playVideo(playVideo);
    b.add_sessionId(s2);
    b.add_timestamp(timestamp);
    return Finish(fbb, b.Finish(), buf, len, kPlayControlReq);
  });
}

int PackMsgTransReq(char* buf, int len, const char* msg, const char* service,
                    const char* sessionId, uint64_t timestamp) {
  // All three strings share the buffer with the head: texts of 100, 10 and 20 bytes need a len of
  // at least 138 to get past this check.
  if (!MayFit(len, StrLen(msg) + StrLen(service) + StrLen(sessionId))) return -1;
  return Guard([&] {
    fb::FlatBufferBuilder fbb(kBuilderCapacity);
    auto s0 = Str(fbb, msg);
    auto s1 = Str(fbb, service);
    auto s2 = Str(fbb, sessionId);
    w::MsgTransReqBuilder b(fbb);
    b.add_msg(s0);
    b.add_service(s1);
    b.add_sessionId(s2);
    b.add_timestamp(timestamp);
    return Finish(fbb, b.Finish(), buf, len, kMsgTransReq);
  });
}

// Answers a transfer with a code and the service it belongs to; the caller cannot supply a message
// text.
int PackMsgTransRes(char* buf, int len, int code, const char* service, const char* sessionId,
                    uint64_t timestamp) {
  if (!MayFit(len, StrLen(service) + StrLen(sessionId))) return -1;
  return Guard([&] {
    fb::FlatBufferBuilder fbb(kBuilderCapacity);
    auto s1 = Str(fbb, service);
    // The msg field has no parameter behind it, yet is created directly so that it is present in
    // the table.
    auto s2 = fbb.CreateString("");
    auto s3 = Str(fbb, sessionId);
    w::MsgTransResBuilder b(fbb);
    b.add_code(code);
    b.add_service(s1);
    b.add_msg(s2);
    b.add_sessionId(s3);
    b.add_timestamp(timestamp);
    return Finish(fbb, b.Finish(), buf, len, kMsgTransRes);
  });
}

int PackDelayReq(char* buf, int len, uint64_t timestamp, const char* sessionId) {
  if (!MayFit(len, StrLen(sessionId))) return -1;
  return Guard([&] {
    fb::FlatBufferBuilder fbb(kBuilderCapacity);
    auto s1 = Str(fbb, sessionId);
    w::DelayReqBuilder b(fbb);
    b.add_timestamp(timestamp);
    b.add_sessionId(s1);
    // One value fills both timestamp and sendTime, so the two always agree in a request built
    // here. For incoming requests of this type the reader passes timestamp to DealDelayEcho.
    b.add_sendTime(timestamp);
    return Finish(fbb, b.Finish(), buf, len, kDelayReq);
  });
}

int PackDelayAck(char* buf, int len, int delay, const char* sessionId, uint64_t timestamp) {
  if (!MayFit(len, StrLen(sessionId))) return -1;
  return Guard([&] {
    fb::FlatBufferBuilder fbb(kBuilderCapacity);
    // As in PackMsgTransRes, the msg field is present without the caller being able to set it.
    auto s1 = fbb.CreateString("");
    auto s3 = Str(fbb, sessionId);
    w::DelayAckBuilder b(fbb);
    b.add_msg(s1);
    b.add_delay(delay);
    b.add_sessionId(s3);
    b.add_timestamp(timestamp);
    return Finish(fbb, b.Finish(), buf, len, kDelayAck);
  });
}

}  // namespace proto

// ---- exported packers ----

unsigned int IChannelProtoInterface::GetSendDataBuffHeadLen() {
  // Forwards the socket layer's own figure, so packer callers and the WebSocket code work from one
  // value.
  return socket_interface::IWebsocketHandleInterface::GetSendDataBuffHeadLen();
}

namespace {

// Shared body of the two text packers, which differ only in the type written to the frame head.
// Since the payload layout is the same, that type is all the receiver has to tell them apart.
int PackText(char* buf, int len, const char* text, uint32_t type) {
  if (!MayFit(len, StrLen(text))) return -1;
  return Guard([&] {
    fb::FlatBufferBuilder fbb(kBuilderCapacity);
    auto s0 = Str(fbb, text);
    // Typed text and clipboard text share one layout.
    w::InputStringReqBuilder b(fbb);
    // A null text gives a table without this field, and the frame is still built and returned as a
    // success.
    b.add_text(s0);
    return Finish(fbb, b.Finish(), buf, len, type);
  });
}

}  // namespace

int IChannelProtoInterface::PackInStringReq(char* buf, int len, const char* text) {
  return PackText(buf, len, text, kInputStringReq);
}

int IChannelProtoInterface::PackInCopyReq(char* buf, int len, const char* text) {
  return PackText(buf, len, text, kCopyStringReq);
}

// Like the other packers without texts or arrays, this one skips MayFit: the payload is small and
// bounded, and WriteFrame still refuses a short or null buffer after the build.
int IChannelProtoInterface::PackInKeyboardReq(char* buf, int len, signed char key, bool down) {
  return Guard([&] {
    fb::FlatBufferBuilder fbb(kBuilderCapacity);
    w::KeyboardReqBuilder b(fbb);
    b.add_key(key);
    b.add_down(down);
    return Finish(fbb, b.Finish(), buf, len, kKeyboardReq);
  });
}

int IChannelProtoInterface::PackInMouseReq(char* buf, int len, int button, bool down) {
  return Guard([&] {
    fb::FlatBufferBuilder fbb(kBuilderCapacity);
    w::MouseReqBuilder b(fbb);
    b.add_button(button);
    b.add_down(down);
    return Finish(fbb, b.Finish(), buf, len, kMouseReq);
  });
}

// The sign of delta is kept, so both directions use the same message.
int IChannelProtoInterface::PackInMouseWheelReq(char* buf, int len, int delta) {
  return Guard([&] {
    fb::FlatBufferBuilder fbb(kBuilderCapacity);
    w::MouseWheelReqBuilder b(fbb);
    b.add_delta(delta);
    return Finish(fbb, b.Finish(), buf, len, kMouseWheelReq);
  });
}

// The parameters are short, so a caller's larger coordinate is already narrowed before this code
// runs and cannot be detected here.
int IChannelProtoInterface::PackInMouseMoveReq(char* buf, int len, short x, short y) {
  return Guard([&] {
    fb::FlatBufferBuilder fbb(kBuilderCapacity);
    w::MouseMoveReqBuilder b(fbb);
    b.add_x(x);
    b.add_y(y);
    return Finish(fbb, b.Finish(), buf, len, kMouseMoveReq);
  });
}

int IChannelProtoInterface::PackInTouchReq(char* buf, int len, int count, int action,
                                           const int* xs, const int* ys) {
  // The arrays are required only when there are points; each must hold at least count entries,
  // which cannot be checked here.
  if (count > 0 && (xs == nullptr || ys == nullptr)) return -1;
  // Besides the early refusal, this ties count to the caller's buffer, so a huge count cannot make
  // the list below larger than that buffer. The product is taken in 64 bits to keep it from
  // overflowing.
  if (!MayFit(len, count > 0 ? uint64_t(count) * sizeof(w::TouchPoint) : 0)) return -1;
  return Guard([&] {
    fb::FlatBufferBuilder fbb(kBuilderCapacity);
    fb::Offset<fb::Vector<const w::TouchPoint*>> points;
    // With a count of zero or less the offset stays null and the points field is left out; the
    // frame then carries the action alone.
    if (count > 0) {
      std::vector<w::TouchPoint> list;
      list.reserve(static_cast<size_t>(count));
      // Pairs the two arrays by index: xs {1, 5} and ys {2, 6} become the points (1, 2) and (5,
      // 6).
      for (int i = 0; i < count; ++i) list.emplace_back(xs[i], ys[i]);
      points = fbb.CreateVectorOfStructs(list);
    }
    w::TouchReqBuilder b(fbb);
    // Only the low byte travels: an action of 0x105 is sent as 5.
    b.add_action(static_cast<uint8_t>(action & 0xff));
    b.add_points(points);
    return Finish(fbb, b.Finish(), buf, len, kTouchReq);
  });
}

int IChannelProtoInterface::PackInSensorReq(char* buf, int len, int type, float v1, float v2,
                                            float v3) {
  return Guard([&] {
    fb::FlatBufferBuilder fbb(kBuilderCapacity);
    w::SensorReqBuilder b(fbb);
    b.add_type(type);
    b.add_value1(v1);
    b.add_value2(v2);
    b.add_value3(v3);
    return Finish(fbb, b.Finish(), buf, len, kSensorReq);
  });
}

// The eight values go out in parameter order and are not interpreted or range checked here.
int IChannelProtoInterface::PackInLocationReq(char* buf, int len, float v1, float v2, float v3,
                                              float v4, float v5, float v6, float v7, float v8) {
  return Guard([&] {
    fb::FlatBufferBuilder fbb(kBuilderCapacity);
    w::LocationReqBuilder b(fbb);
    b.add_value1(v1);
    b.add_value2(v2);
    b.add_value3(v3);
    b.add_value4(v4);
    b.add_value5(v5);
    b.add_value6(v6);
    b.add_value7(v7);
    b.add_value8(v8);
    return Finish(fbb, b.Finish(), buf, len, kLocationReq);
  });
}

// Announces the format in a table, whereas the samples themselves go through PackInMicData as raw
// bytes.
int IChannelProtoInterface::PackInMicHeadReq(char* buf, int len, int format, int sampleRate,
                                             int value) {
  return Guard([&] {
    fb::FlatBufferBuilder fbb(kBuilderCapacity);
    w::MicHeadReqBuilder b(fbb);
    b.add_format(format);
    b.add_samplerate(sampleRate);
    b.add_value(value);
    return Finish(fbb, b.Finish(), buf, len, kMicHeadReq);
  });
}

int IChannelProtoInterface::PackInCameraHeadReq(char* buf, int len, int value1, int value2,
                                                int value3, const char* data, int dataLength) {
  // A negative length must be refused before the casts below, where it would turn into an enormous
  // unsigned size.
  if (dataLength < 0) return -1;
  if (dataLength > 0 && data == nullptr) return -1;
  if (!MayFit(len, static_cast<uint64_t>(dataLength))) return -1;
  return Guard([&] {
    fb::FlatBufferBuilder fbb(kBuilderCapacity);
    // The data vector is always present, empty when there are no bytes.
    auto bytes = fbb.CreateVector(reinterpret_cast<const uint8_t*>(dataLength > 0 ? data : ""),
                                  static_cast<size_t>(dataLength));
    // Opened only after the byte vector is complete, for the same nesting reason as with strings.
    w::CameraHeadReqBuilder b(fbb);
    b.add_value1(value1);
    b.add_value2(value2);
    b.add_value3(value3);
    b.add_data(bytes);
    return Finish(fbb, b.Finish(), buf, len, kCameraHeadReq);
  });
}

// The bytes go straight behind the head with no table around them, so there is no builder, no
// extra copy and no need for Guard. A size of 0 is valid even with null data and returns 8, the
// head alone.
int IChannelProtoInterface::PackInMicData(char* buf, int len, const char* data, uint64_t size) {
  return WriteFrame(buf, len, kMicData, data, size);
}

// Same raw layout as microphone data under another type. A size beyond what len can hold gives -1
// and writes nothing.
int IChannelProtoInterface::PackInCameraData(char* buf, int len, const char* data,
                                             uint64_t size) {
  return WriteFrame(buf, len, kCameraData, data, size);
}

int IChannelProtoInterface::PackSetRotation(char* buf, int len, int rotation, int value,
                                            int64_t timestamp) {
  return Guard([&] {
    fb::FlatBufferBuilder fbb(kBuilderCapacity);
    w::SetRotationReqBuilder b(fbb);
    b.add_rotation(rotation);
    b.add_value(value);
    // The field is unsigned, so a negative timestamp would wrap: -1 is sent as the largest 64-bit
    // value.
    b.add_timestamp(static_cast<uint64_t>(timestamp));
    return Finish(fbb, b.Finish(), buf, len, kSetRotationReq);
  });
}

int IChannelProtoInterface::PackInputChange(char* buf, int len, int inputMode, const char* text,
                                            int64_t timestamp) {
  if (!MayFit(len, StrLen(text))) return -1;
  return Guard([&] {
    fb::FlatBufferBuilder fbb(kBuilderCapacity);
    auto s1 = Str(fbb, text);
    w::InputModeReqBuilder b(fbb);
    b.add_inputMode(inputMode);
    // The text parameter travels in the table's sessionId field; null leaves that field out.
    b.add_sessionId(s1);
    b.add_timestamp(static_cast<uint64_t>(timestamp));
    return Finish(fbb, b.Finish(), buf, len, kInputModeReq);
  });
}

int IChannelProtoInterface::PackDummy(char* buf, int len) {
  static const char kOne = 0x31;
  // The payload is one raw byte, not a table, so the frame is 8 + 1 = 9 bytes and any len below 9
  // returns -1.
  return WriteFrame(buf, len, kDummy, &kOne, 1);
}

}  // namespace channel_interface
