/*
 * Turns one received frame into a call on the connection or on the application's callback object.
 * ReadFrame checks the head against the received size and passes the payload to DispatchMessage,
 * which picks the table type from the message type, verifies it and reads the fields. Results that
 * concern the connection itself, such as authentication, play, errors and delay, go to the owner;
 * most others go to the notic object if there is one. Tables that fail verification are logged and
 * dropped. Strings and stream pointers handed out are borrowed from the payload and are valid only
 * during the call.
 */
#include "sdk/channel_interface/reader.h"

#include <climits>
#include <cstring>
#include <vector>

#include "sdk/base/base.h"
#include "sdk/channel_interface/control_generated.h"
#include "sdk/channel_interface/frame.h"

namespace channel_interface {

namespace {

namespace fb = ::flatbuffers;
namespace w = ::channel_interface::wire;

// Joined to a format string as an adjacent literal, so name and inst must be the first two
// arguments of each log call that uses it.
#define READER_PREFIX "[CHANNEL_INTERFACE]User[%s] instanceNO[%s]: "

// An absent string field becomes an empty text, so neither the log formats nor the callbacks
// receive a null pointer. The result points into the verified buffer and lives no longer than it.
const char* Text(const fb::String* s) { return s ? s->c_str() : ""; }
// Reads the stored length, so nothing is scanned and a text with embedded zero bytes is counted in
// full.
size_t TextLen(const fb::String* s) { return s ? s->size() : 0; }

// Gives the verified root table of one message. The verifier and the
// accessors read scalars in place, so a payload that does not start on an
// 8-byte boundary is copied first (tables only; stream data is never copied).
class Payload {
 public:
  // Keeps the pointer without copying; the bytes must outlive this object and any table obtained
  // from it.
  Payload(const uint8_t* data, size_t len) : data_(data), len_(len) {}

  // The root table when the payload is a well-formed buffer of T, else null.
  template <typename T>
  const T* Root() {
    // A buffer needs at least its root offset, which is read first, and the verifier accepts sizes
    // only below the library's maximum. An empty payload therefore ends here as malformed.
    if (len_ < sizeof(fb::uoffset_t) || len_ >= FLATBUFFERS_MAX_BUFFER_SIZE) return nullptr;
    const uint8_t* data = data_;
    if (reinterpret_cast<uintptr_t>(data) % alignof(uint64_t) != 0) {
      // Rounds up to whole 8-byte words: 13 bytes give (13 + 7) / 8 = 2 words. Only the 13 bytes
      // are copied, and the verifier still gets the original length, so the padding is never taken
      // for message data.
      copy_.resize((len_ + sizeof(uint64_t) - 1) / sizeof(uint64_t));
      std::memcpy(copy_.data(), data, len_);
      data = reinterpret_cast<const uint8_t*>(copy_.data());
    }
    fb::Verifier verifier(data, len_);
    // Checks offsets, strings and vectors against the length before any field is read; the
    // accessors do no bounds checks themselves. The null argument means that no file identifier is
    // expected.
    if (!verifier.VerifyBuffer<T>(nullptr)) return nullptr;
    // The table lies in the caller's bytes or in copy_, so it must not be used after this object
    // is gone.
    return fb::GetRoot<T>(data);
  }

 private:
  const uint8_t* data_;
  size_t len_;
  // Elements of uint64_t give the copy its 8-byte alignment; stays empty when the payload is
  // already aligned.
  std::vector<uint64_t> copy_;
};

}  // namespace

// False means that the framing is wrong. A well-framed message with a malformed table or an
// unknown type still returns true, because DispatchMessage reports those only in the log.
bool ReadFrame(IReaderOwner& owner, const void* data, size_t size) {
  if (data == nullptr || size < kFrameHeadLen) return false;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint32_t type = GetBE32(bytes);
  uint32_t length = GetBE32(bytes + 4);
  // The lengths must match exactly, so both truncated frames and trailing bytes are refused: 20
  // received bytes require an announced length of 12. The subtraction cannot wrap, as sizes below
  // 8 have already returned.
  if (static_cast<uint64_t>(length) != size - kFrameHeadLen) {
    base::LogWrite(base::LOG_LEVEL_ERROR,
                   "[CHANNEL_INTERFACE]Get incomplete package header len[%u] package len[%zu]",
                   length, size - kFrameHeadLen);
    return false;
  }
  DispatchMessage(owner, type, bytes + kFrameHeadLen, length);
  return true;
}

void DispatchMessage(IReaderOwner& owner, uint32_t type, const uint8_t* payload, size_t len) {
  // Holding the shared_ptr for the whole call keeps the callback object alive even if the owner
  // lets go of it meanwhile.
  std::shared_ptr<IChannelInterfaceNotic> notic = owner.ReaderNotic();
  void* user = owner.ReaderUser();
  const char* name = owner.ReaderUserName();
  const char* inst = owner.ReaderInstanceNo();
  // Both names go to %s in the log calls, where a null pointer is undefined behaviour.
  if (name == nullptr) name = "";
  if (inst == nullptr) inst = "";
  // With the length forced to 0, a null payload fails Root for table messages and the minimum
  // length checks of the stream cases, so it is never dereferenced.
  if (payload == nullptr) len = 0;

  static const uint8_t kEmpty[8] = {};
  Payload p(payload ? payload : kEmpty, len);

  // Returns void, which lets each case log and leave in a single return statement.
  auto malformed = [&] {
    base::LogWrite(base::LOG_LEVEL_ERROR, READER_PREFIX "drop malformed message type[%u] len[%zu]",
                   name, inst, type, len);
  };

  switch (type) {
    case kAuthRes: {
      auto t = p.Root<w::AuthRes>();
      if (!t) return malformed();
      // The strings point into the payload, so DealAuthRes has to copy whatever it wants to keep.
      AuthResult r{t->code(),        Text(t->msg()),        Text(t->text2()),
                   Text(t->text3()), Text(t->hubVersion()), Text(t->codecs())};
      base::LogWrite(base::LOG_LEVEL_INFO,
                     READER_PREFIX "unpack_auth_res, code[%d], hubVersion[%s], codecs[%s]", name,
                     inst, r.code, r.hubVersion, r.codecs);
      owner.DealAuthRes(r);
      return;
    }
    case kPlayRes: {
      auto t = p.Root<w::PlayRes>();
      if (!t) return malformed();
      // Initialised by position: the order here must follow the members of PlayResult, since
      // swapping two integers would still compile.
      PlayResult r{t->code(),  Text(t->msg()),    t->vCodec(),     t->bitrate(), t->fps(),
                   t->width(), t->height(),       t->aCodec(),     t->samplerate(),
                   t->channel()};
      base::LogWrite(base::LOG_LEVEL_INFO,
                     READER_PREFIX
                     "unpack_play_res, code:[%d], vCodec:[%d], bitrate:[%d], fps:[%d], w:[%d], "
                     "h:[%d], aCodec:[%d], samplerate:[%d], channel:[%d]",
                     name, inst, r.code, r.vCodec, r.bitrate, r.fps, r.width, r.height, r.aCodec,
                     r.samplerate, r.channel);
      owner.DealPlayRes(r);
      return;
    }
    case kOfferRes: {
      auto t = p.Root<w::OfferRes>();
      if (!t) return malformed();
      base::LogWrite(base::LOG_LEVEL_INFO, READER_PREFIX "unpack_offer_res, code:[%d], offer:[%s]",
                     name, inst, t->code(), Text(t->offer()));
      // Without a callback object the offer is logged and goes no further. The same holds for the
      // other notic calls below.
      if (notic) notic->OnOfferRes(t->code(), Text(t->msg()), Text(t->offer()), user);
      return;
    }
    case kAnswerRes: {
      auto t = p.Root<w::AnswerRes>();
      if (!t) return malformed();
      base::LogWrite(base::LOG_LEVEL_INFO,
                     READER_PREFIX "unpack_answer_res, code:[%d], message:[%s]", name, inst,
                     t->code(), Text(t->msg()));
      if (notic) notic->OnAnswerRes(t->code(), Text(t->msg()), user);
      return;
    }
    case kCandidateReq: {
      auto t = p.Root<w::CandidateReq>();
      if (!t) return malformed();
      base::LogWrite(base::LOG_LEVEL_INFO,
                     READER_PREFIX "unpack_candidate_req mlineindex:[%d] mid:[%s] candidate:[%s]",
                     name, inst, t->mlineindex(), Text(t->mid()), Text(t->candidate()));
      if (notic) notic->OnCandidateReq(t->mlineindex(), Text(t->mid()), Text(t->candidate()), user);
      return;
    }
    case kCandidateRes: {
      auto t = p.Root<w::CandidateRes>();
      if (!t) return malformed();
      base::LogWrite(base::LOG_LEVEL_INFO,
                     READER_PREFIX "unpack_candidate_res, code:[%d], message:[%s]", name, inst,
                     t->code(), Text(t->msg()));
      if (notic) notic->OnCandidateRes(t->code(), Text(t->msg()), user);
      return;
    }
    case kError: {
      auto t = p.Root<w::Error>();
      if (!t) return malformed();
      base::LogWrite(base::LOG_LEVEL_INFO, READER_PREFIX "unpack_error, code[%d] msg[%s]; disconnect!",
                     name, inst, t->code(), Text(t->msg()));
      // Nothing is closed here, whatever the log text says; acting on the error is left to the
      // owner.
      owner.DealError(t->code(), Text(t->msg()));
      return;
    }
    case kAppRes: {
      auto t = p.Root<w::AppRes>();
      if (!t) return malformed();
      base::LogWrite(base::LOG_LEVEL_INFO,
                     "[CHANNEL_INTERFACE]User[%s] instanceNO[%s]:unpack_app_res, code[%d], msg[%s] "
                     "appName[%s]",
                     name, inst, t->code(), Text(t->msg()), Text(t->appName()));
      // This reply is only logged; neither the owner nor the callback object hears of it.
      return;
    }
    case kAvConfRes: {
      auto t = p.Root<w::AvConfRes>();
      if (!t) return malformed();
      base::LogWrite(base::LOG_LEVEL_INFO,
                     READER_PREFIX
                     "unpack_avconf_res, code[%d], msg[%s] fps[%d] bitrate[%d] width[%d] height[%d]",
                     name, inst, t->code(), Text(t->msg()), t->fps(), t->bitrate(), t->width(),
                     t->height());
      // A refused change leaves the owner's video parameters alone. On success the owner is
      // updated before the callback runs; the callback is told in both cases.
      if (t->code() == 0) owner.UpdateVideoParam(t->fps(), t->bitrate(), t->width(), t->height());
      if (notic)
        notic->OnAvConfRes(t->code(), Text(t->msg()), t->fps(), t->bitrate(), t->width(),
                           t->height(), user);
      return;
    }
    case kAvPlayRes: {
      auto t = p.Root<w::AvPlayRes>();
      if (!t) return malformed();
      base::LogWrite(base::LOG_LEVEL_INFO, READER_PREFIX "unpack_avplay_res, code[%d], msg[%s]",
                     name, inst, t->code(), Text(t->msg()));
      if (notic) notic->OnAvPlayRes(t->code(), Text(t->msg()), user);
      return;
    }
    case kMsgTransReq: {
      auto t = p.Root<w::MsgTransReq>();
      if (!t) return malformed();
      // The transferred text may be user content: only its length is logged.
      base::LogWrite(base::LOG_LEVEL_INFO,
                     READER_PREFIX "unpack_msgtrans_req, service[%s], msg length[%zu]", name, inst,
                     Text(t->service()), TextLen(t->msg()));
      if (notic) notic->OnMsgTransReq(Text(t->service()), Text(t->msg()), user);
      return;
    }
    case kMsgTransRes: {
      auto t = p.Root<w::MsgTransRes>();
      if (!t) return malformed();
      base::LogWrite(base::LOG_LEVEL_INFO,
                     READER_PREFIX "unpack_msgtrans_res, code[%d], service[%s], msg length[%zu]",
                     name, inst, t->code(), Text(t->service()), TextLen(t->msg()));
      if (notic) notic->OnMsgTransRes(t->code(), Text(t->service()), Text(t->msg()), user);
      return;
    }
    case kDelayReq: {
      auto t = p.Root<w::DelayReq>();
      if (!t) return malformed();
      // Only the peer's timestamp is passed on, and the owner decides how to answer it.
      owner.DealDelayEcho(t->timestamp());
      return;
    }
    case kDelayAck:
      // Accepted without reading the payload, so not even a malformed one is logged.
      return;
    case kSetRotationRes: {
      auto t = p.Root<w::SetRotationRes>();
      if (!t) return malformed();
      base::LogWrite(base::LOG_LEVEL_INFO, READER_PREFIX "unpack_set_rotation_res, code[%d]", name,
                     inst, t->code());
      if (notic) notic->OnSetRotationRes(t->code(), user);
      return;
    }
    case kOutScreen: {
      auto t = p.Root<w::OutScreen>();
      if (!t) return malformed();
      base::LogWrite(
          base::LOG_LEVEL_INFO,
          READER_PREFIX "unpack_out_screen, rotation[%d], fps[%d], bitrate[%d], width[%d], height[%d]",
          name, inst, t->rotation(), t->fps(), t->bitrate(), t->width(), t->height());
      if (notic)
        notic->OnOutScreen(t->rotation(), t->fps(), t->bitrate(), t->width(), t->height(), user);
      return;
    }
    case kOutCopy: {
      auto t = p.Root<w::OutCopy>();
      if (!t) return malformed();
      // Clipboard text never reaches the log.
      base::LogWrite(base::LOG_LEVEL_INFO, READER_PREFIX "unpack_out_copy, data length[%zu]", name,
                     inst, TextLen(t->data()));
      if (notic) notic->OnOutCopy(Text(t->data()), user);
      return;
    }
    case kOutCloudNotify: {
      auto t = p.Root<w::OutCloudNotify>();
      if (!t) return malformed();
      base::LogWrite(base::LOG_LEVEL_INFO, READER_PREFIX "unpack_out_cloud_notify, type[%d], msg[%s]",
                     name, inst, t->type(), Text(t->msg()));
      if (notic) notic->OnOutCloudNotify(t->type(), Text(t->msg()), user);
      return;
    }
    case kAppEvent: {
      auto t = p.Root<w::AppEvent>();
      if (!t) return malformed();
      base::LogWrite(base::LOG_LEVEL_INFO, READER_PREFIX "unpack_app_event, type[%d], state[%d]",
                     name, inst, t->type(), t->state());
      // Any state other than 0 is reported as true, so 2 and -1 count like 1.
      if (notic) notic->OnAppEvent(t->type(), t->state() != 0, user);
      return;
    }
    case kOutSensor: {
      auto t = p.Root<w::OutSensor>();
      if (!t) return malformed();
      base::LogWrite(base::LOG_LEVEL_INFO, READER_PREFIX "unpack_out_sensor, type[%d], status[%d]",
                     name, inst, t->type(), t->status());
      if (notic) notic->OnOutSensor(t->type(), t->status() != 0, user);
      return;
    }
    case kOutMic: {
      auto t = p.Root<w::OutMic>();
      if (!t) return malformed();
      base::LogWrite(base::LOG_LEVEL_INFO,
                     READER_PREFIX "unpack_out_mic, type[%d], status[%d], samples[%d]", name, inst,
                     t->type(), t->status(), t->samples());
      // The type appears in the log only; the callback receives the on/off state and the sample
      // count.
      if (notic) notic->OnOutMic(t->status() != 0, t->samples(), user);
      return;
    }
    case kOutCamera: {
      auto t = p.Root<w::OutCamera>();
      if (!t) return malformed();
      base::LogWrite(base::LOG_LEVEL_INFO,
                     READER_PREFIX "unpack_out_camera, type[%d], status[%d], width[%d], height[%d]",
                     name, inst, t->type(), t->status(), int{t->width()}, int{t->height()});
      // Unlike the microphone case, the type is passed on here along with the state.
      if (notic) notic->OnOutCamera(t->type(), t->status() != 0, t->width(), t->height(), user);
      return;
    }
    case kCursor: {
      auto t = p.Root<w::Cursor>();
      if (!t) return malformed();
      base::LogWrite(base::LOG_LEVEL_INFO, READER_PREFIX "unpack_cursor, state[%d]", name, inst,
                     t->state());
      // Only 1 counts as true, unlike the non-zero tests above: a state of 2 is reported as false.
      if (notic) notic->OnCursor(t->state() == 1, user);
      return;
    }
    case kVideoData: {
      // Stream data goes on without a copy; a length the slot's int cannot
      // carry is not a frame any node sends.
      if (len < kVideoPrefixLen) return;
      // Payloads shorter than the prefix have already returned without a log entry, so this
      // subtraction cannot wrap. A payload of 20 bytes leaves 4 bytes of stream, and one of
      // exactly 16 is still delivered with length 0.
      if (len - kVideoPrefixLen > static_cast<size_t>(INT_MAX)) return malformed();
      // The two prefix values are little-endian, unlike the frame head, and are read byte by byte,
      // so the payload needs no alignment.
      if (notic)
        notic->OnVideoData(GetLE64(payload), GetLE64(payload + 8),
                           reinterpret_cast<const char*>(payload + kVideoPrefixLen),
                           static_cast<int>(len - kVideoPrefixLen), user);
      return;
    }
    case kAudioData: {
      // Shorter payloads are dropped without a log entry. There is no prefix to strip, so the
      // callback gets the payload from its first byte.
      if (len < 2) return;
      if (len > static_cast<size_t>(INT_MAX)) return malformed();
      if (notic) notic->OnAudioData(reinterpret_cast<const char*>(payload), static_cast<int>(len), user);
      return;
    }
    default:
      // Also reached by known types that have no case here, such as kAuthReq or kDummy. The
      // message is skipped and the connection carries on.
      base::LogWrite(base::LOG_LEVEL_WARN, "[CHANNEL_INTERFACE]unknow type:%d",
                     static_cast<int>(type));
      return;
  }
}

}  // namespace channel_interface
