/*
 * Runs a WebSocket server that plays the node's side of the channel protocol, so that a client can
 * be exercised against scripted replies and real timed media. The server's callback hands a
 * message to OnMessage, which decodes and records it, wakes waiting callers and answers through
 * Reply. An accepted play request starts a Stream, whose video and audio are two chains of timed
 * tasks: a task sends one frame and queues the next, and Run executes them on one thread. The
 * mutex mu_ guards options, received messages, streams and the task queue, and cv_ wakes both the
 * waiting callers and Run. Start must succeed before there is a connection to send on, and Stop
 * ends the chains for good.
 */
#include "testing/fake_node/fake_node.h"

#include <algorithm>

#include <cstring>

#include "sdk/channel_interface/control_generated.h"
#include "sdk/channel_interface/frame.h"

namespace vxtest {

namespace {

namespace fb = ::flatbuffers;
namespace w = ::channel_interface::wire;
using namespace channel_interface;  // message type constants
using Clock = std::chrono::steady_clock;

// ---- decoding what the client sends ----

template <typename T>
const T* Root(const std::vector<uint64_t>& aligned, size_t len) {
  // The vector of 64-bit words is there for alignment: the verifier and the scalar reads need the
  // table to start on an aligned address, which the bytes of a std::string payload do not promise.
  // len is the real byte count, not the padded size of the vector.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(aligned.data());
  fb::Verifier v(p, len);
  // A buffer too short to hold the root offset is refused before the verifier reads that offset.
  // After a null result nothing of the table may be touched.
  if (len < sizeof(fb::uoffset_t) || !v.VerifyBuffer<T>(nullptr)) return nullptr;
  return fb::GetRoot<T>(p);
}

// An absent string adds no entry, so a reader of texts can tell a field that was left out from one
// sent as an empty string.
void Text(NodeMessage& m, const char* name, const fb::String* s) {
  if (s) m.texts[name] = s->str();
}

// Fills texts, ints and the other maps by field name, according to m.type. A false return does not
// mean that m is untouched: a camera head without data fails after its ints are set, so look at
// valid before using the fields.
bool DecodeTable(NodeMessage& m, const std::vector<uint64_t>& buf, size_t len) {
// Declares t and leaves DecodeTable when verification fails. Since it declares a variable, each
// case that uses it needs its own braces, and it has to come before the first read of t.
#define ROOT(T)                    \
  auto t = Root<w::T>(buf, len);   \
  if (!t) return false
  switch (m.type) {
    case kAuthReq: {
      ROOT(AuthReq);
      Text(m, "sessionId", t->sessionId());
      Text(m, "instanceNo", t->instanceNo());
      Text(m, "sdkVersion", t->sdkVersion());
      Text(m, "extra", t->extra());
      m.ints = {{"clientType", t->clientType()}, {"playMode", t->playMode()},
                {"protocol", t->protocol()}, {"timestamp", int64_t(t->timestamp())}};
      return true;
    }
    case kPlayReq: {
      ROOT(PlayReq);
      m.ints = {{"vCodec", t->vCodec()},   {"bitrate", t->bitrate()},     {"fps", t->fps()},
                {"width", t->width()},     {"height", t->height()},       {"aCodec", t->aCodec()},
                {"samplerate", t->samplerate()}, {"channel", t->channel()},
                {"timestamp", int64_t(t->timestamp())}};
      Text(m, "videoText1", t->videoText1());
      Text(m, "videoText2", t->videoText2());
      Text(m, "sessionId", t->sessionId());
      return true;
    }
    case kOfferReq: {
      ROOT(OfferReq);
      Text(m, "reserved", t->reserved());
      Text(m, "sessionId", t->sessionId());
      m.ints = {{"timestamp", int64_t(t->timestamp())}};
      return true;
    }
    case kAnswerReq: {
      ROOT(AnswerReq);
      Text(m, "answer", t->answer());
      Text(m, "sessionId", t->sessionId());
      m.ints = {{"timestamp", int64_t(t->timestamp())}};
      return true;
    }
    case kCandidateReq: {
      ROOT(CandidateReq);
      Text(m, "candidate", t->candidate());
      Text(m, "mid", t->mid());
      Text(m, "sessionId", t->sessionId());
      m.ints = {{"mlineindex", t->mlineindex()}, {"reserved", t->reserved()},
                {"timestamp", int64_t(t->timestamp())}};
      return true;
    }
    case kSetVideoParamReq: {
      ROOT(SetVideoParamReq);
      m.ints = {{"fps", t->fps()},       {"bitrate", t->bitrate()}, {"width", t->width()},
                {"height", t->height()}, {"timestamp", int64_t(t->timestamp())}};
      Text(m, "sessionId", t->sessionId());
      return true;
    }
    case kPlayControlReq: {
      ROOT(PlayControlReq);
      m.ints = {{"playAudio", t->playAudio()}, {"playVideo", t->playVideo()},
                {"timestamp", int64_t(t->timestamp())}};
      Text(m, "sessionId", t->sessionId());
      return true;
    }
    case kMsgTransReq: {
      ROOT(MsgTransReq);
      Text(m, "msg", t->msg());
      Text(m, "service", t->service());
      Text(m, "sessionId", t->sessionId());
      m.ints = {{"timestamp", int64_t(t->timestamp())}};
      return true;
    }
    // This type travels both ways: here it is the client's answer, while SendMsgTransRes sends the
    // same type from the node.
    case kMsgTransRes: {
      ROOT(MsgTransRes);
      m.ints = {{"code", t->code()}, {"timestamp", int64_t(t->timestamp())}};
      Text(m, "service", t->service());
      Text(m, "msg", t->msg());
      Text(m, "sessionId", t->sessionId());
      return true;
    }
    case kDelayReq: {
      ROOT(DelayReq);
      m.ints = {{"timestamp", int64_t(t->timestamp())}, {"sendTime", int64_t(t->sendTime())}};
      Text(m, "sessionId", t->sessionId());
      return true;
    }
    case kDelayAck: {
      ROOT(DelayAck);
      m.ints = {{"code", t->code()}, {"delay", t->delay()}, {"timestamp", int64_t(t->timestamp())}};
      Text(m, "msg", t->msg());
      Text(m, "sessionId", t->sessionId());
      return true;
    }
    case kSetRotationReq: {
      ROOT(SetRotationReq);
      m.ints = {{"rotation", t->rotation()}, {"value", t->value()},
                {"timestamp", int64_t(t->timestamp())}};
      return true;
    }
    case kInputModeReq: {
      ROOT(InputModeReq);
      m.ints = {{"inputMode", t->inputMode()}, {"timestamp", int64_t(t->timestamp())}};
      Text(m, "sessionId", t->sessionId());
      return true;
    }
    case kInputStringReq: {
      ROOT(InputStringReq);
      Text(m, "text", t->text());
      m.ints = {{"timestamp", int64_t(t->timestamp())}};
      return true;
    }
    case kCopyStringReq: {
      ROOT(CopyStringReq);
      Text(m, "text", t->text());
      m.ints = {{"timestamp", int64_t(t->timestamp())}};
      return true;
    }
    case kKeyboardReq: {
      ROOT(KeyboardReq);
      m.ints = {{"key", t->key()}, {"down", t->down()}, {"timestamp", int64_t(t->timestamp())}};
      return true;
    }
    case kMouseReq: {
      ROOT(MouseReq);
      m.ints = {{"button", t->button()}, {"down", t->down()}, {"timestamp", int64_t(t->timestamp())}};
      return true;
    }
    case kMouseWheelReq: {
      ROOT(MouseWheelReq);
      m.ints = {{"delta", t->delta()}, {"timestamp", int64_t(t->timestamp())}};
      return true;
    }
    case kMouseMoveReq: {
      ROOT(MouseMoveReq);
      m.ints = {{"x", t->x()}, {"y", t->y()}, {"timestamp", int64_t(t->timestamp())}};
      return true;
    }
    case kTouchReq: {
      ROOT(TouchReq);
      m.ints = {{"action", t->action()}, {"timestamp", int64_t(t->timestamp())}};
      // A touch message without a points vector still counts as valid and just leaves m.points
      // empty.
      if (t->points())
        for (auto p : *t->points()) m.points.emplace_back(p->x(), p->y());
      return true;
    }
    case kSensorReq: {
      ROOT(SensorReq);
      m.ints = {{"type", t->type()}};
      m.floats = {{"value1", t->value1()}, {"value2", t->value2()}, {"value3", t->value3()}};
      return true;
    }
    case kLocationReq: {
      ROOT(LocationReq);
      m.ints = {{"timestamp", int64_t(t->timestamp())}};
      const float v[8] = {t->value1(), t->value2(), t->value3(), t->value4(),
                          t->value5(), t->value6(), t->value7(), t->value8()};
      // The keys count from one like the table's fields: i = 0 gives "value1" and i = 7 gives
      // "value8".
      for (int i = 0; i < 8; ++i) m.floats["value" + std::to_string(i + 1)] = v[i];
      return true;
    }
    case kMicHeadReq: {
      ROOT(MicHeadReq);
      m.ints = {{"format", t->format()}, {"samplerate", t->samplerate()}, {"value", t->value()}};
      return true;
    }
    case kCameraHeadReq: {
      ROOT(CameraHeadReq);
      m.ints = {{"value1", t->value1()}, {"value2", t->value2()}, {"value3", t->value3()}};
      if (!t->data()) return false;  // always present from a client
      m.bytes.assign(t->data()->begin(), t->data()->end());
      return true;
    }
    // A type without a case is reported as undecodable, but OnMessage still records it with its
    // raw payload.
    default:
      return false;
  }
#undef ROOT
}

// ---- encoding what the node sends ----

std::string Bytes(fb::FlatBufferBuilder& fbb) {
  // Copies the bytes out, because the builder's memory ends with the builder in Build. The size is
  // passed explicitly since a finished buffer normally contains zero bytes.
  return std::string(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
}

// Puts the head in front of a payload: type, then payload size, both 32-bit big-endian. The size
// leaves out the head itself, so the payload "abcd" gets 4 in the length field. DecodeClientFrame
// reads the same layout.
std::string Frame(uint32_t type, const std::string& payload) {
  std::string f(kFrameHeadLen + payload.size(), '\0');
  PutBE32(f.data(), type);
  PutBE32(f.data() + 4, static_cast<uint32_t>(payload.size()));
  std::memcpy(f.data() + kFrameHeadLen, payload.data(), payload.size());
  return f;
}

// Turns a callable that creates a root table into finished bytes. The callable runs before Build
// returns, which is why the callers can capture their arguments by reference. The 1024 is only a
// starting size; the builder grows when needed.
template <typename MakeRoot>
std::string Build(MakeRoot make) {
  fb::FlatBufferBuilder fbb(1024);
  fbb.Finish(make(fbb));
  return Bytes(fbb);
}

// The Direct helpers take C strings, so text after an embedded zero byte is not sent. An empty
// string is still written as a present field, not left out.
std::string AuthResPayload(int code, const std::string& msg, const std::string& t2,
                           const std::string& t3, const std::string& hub, const std::string& codecs) {
  return Build([&](fb::FlatBufferBuilder& b) {
    return w::CreateAuthResDirect(b, code, msg.c_str(), t2.c_str(), t3.c_str(), hub.c_str(),
                                  codecs.c_str());
  });
}

std::string PlayResPayload(int code, const std::string& msg, int vCodec, int bitrate, int fps,
                           int width, int height, int aCodec, int samplerate, int channel) {
  return Build([&](fb::FlatBufferBuilder& b) {
    return w::CreatePlayResDirect(b, code, msg.c_str(), vCodec, bitrate, fps, width, height, aCodec,
                                  samplerate, channel);
  });
}

}  // namespace

// Does not throw away what fails to decode: once the head could be read, type and payload stay in
// the result for inspection, and only valid tells whether the rest can be used.
NodeMessage DecodeClientFrame(const std::string& frame) {
  NodeMessage m;
  if (frame.size() < kFrameHeadLen) return m;
  m.type = GetBE32(frame.data());
  uint32_t length = GetBE32(frame.data() + 4);
  m.payload = frame.substr(kFrameHeadLen);
  // The length has to match exactly, in both directions. A head that says 10 in front of 9 bytes,
  // or of 11, ends here before any field is decoded.
  if (length != m.payload.size()) return m;
  // Microphone and camera data are raw bytes without a table, so there is nothing to verify and an
  // empty payload is accepted too.
  switch (m.type) {
    case kMicData:
    case kCameraData:
      m.bytes = m.payload;
      m.valid = true;
      return m;
    case kDummy:
      m.bytes = m.payload;
      // The dummy message has one accepted form, the single character 1; its bytes are kept either
      // way.
      m.valid = m.payload == "1";
      return m;
    default: {
      // Rounds up to whole 8-byte words: 13 payload bytes need (13 + 7) / 8 = 2 words, that is 16
      // bytes. The true 13 goes on to DecodeTable, so the padding is never taken for payload.
      std::vector<uint64_t> aligned((m.payload.size() + 7) / 8);
      std::memcpy(aligned.data(), m.payload.data(), m.payload.size());
      m.valid = DecodeTable(m, aligned, m.payload.size());
      return m;
    }
  }
}

// The stream state of one playing connection.
struct FakeNode::Stream {
  // Queued tasks hold the stream, and through it this connection, so they can still ask IsOpen
  // after the stream has left streams_.
  WsServer::ConnectionPtr conn;
  // The moment of play. It does not move on a pause or a new size, because the times in the video
  // prefix and the limit max_stream_ms are both counted from it.
  Clock::time_point start;
  // The video it sends (guarded by the node's mutex): a later request
  // changes it, and the next frame starts the new loop at its key frame,
  // numbered from video_base on.
  std::optional<streams::VideoSpec> video;
  // The clock time that belongs to frame number video_base. Frame n is due at video_start plus (n
  // - video_base) / fps seconds, so the two have to be changed together.
  Clock::time_point video_start;
  int video_base = 0;
  // Counts frames and is also the number of the next one. It is never set back within a stream, so
  // numbers keep rising over loops, pauses and size changes.
  int video_sent = 0;
  int audio_sent = 0;
  bool stopped = false;  // guarded by the node's mutex
  // Play control (2004), guarded by the node's mutex: a paused kind is not
  // sent, and its chain of timed sends ends (a *_running flag tells whether
  // one is under way). Audio resumes on the clock of its resume; video
  // starts its loop over at the key frame, as after a new size.
  bool video_paused = false, audio_paused = false;
  bool video_running = false, audio_running = false;
  // The same pair for audio: the clock time of packet number audio_base.
  Clock::time_point audio_start;
  int audio_base = 0;
};

FakeNode::FakeNode(Options options) : options_(std::move(options)) {}

// Makes a request into something the encoder input can hold while keeping the orientation of base.
// With a base of 720x1280, a request for 1281x721 becomes 1280x720 by the rounding and then
// 720x1280 by the swap.
streams::VideoSpec FakeNode::RequestedVideo(const streams::VideoSpec& base, int width, int height, int fps,
                                           int bitrate) {
  streams::VideoSpec v = base;
  // One missing dimension discards both, so a size is never mixed from the request and the base.
  if (width <= 0 || height <= 0) {
    width = base.width;
    height = base.height;
  }
  // Clearing the lowest bit makes the sizes even, 721 becoming 720. Both limits are even
  // themselves, so the result stays within 16 to 4096.
  width = std::clamp(width, 16, 4096) & ~1;
  height = std::clamp(height, 16, 4096) & ~1;
  // The phone's own orientation: a client asks for a portrait size.
  if ((width > height) != (base.width > base.height) && width != height) std::swap(width, height);
  v.width = width;
  v.height = height;
  v.fps = std::clamp(fps > 0 ? fps : base.fps, 1, 60);
  // The loop is two seconds long, and a gop of the same length puts its key frame at the start: 30
  // fps gives 60 frames and a gop of 60. The restarts in PlayControl and ChangeVideo count on
  // position 0 being that key frame.
  v.frames = v.fps * 2;
  v.gop = v.frames;
  // Unlike size and fps, a missing bitrate does not fall back to base but is raised to
  // kMinBitrate.
  v.bitrate = std::max(bitrate, kMinBitrate);
  return v;
}

// The queued tasks capture this, and destroying a std::thread that is still joinable ends the
// process, so the thread has to be joined before the members go.
FakeNode::~FakeNode() { Stop(); }

bool FakeNode::Start() {
  // Encoding takes a moment; do it before anyone waits on a reply.
  if (options_.video) streams::Video(*options_.video);
  if (options_.audio) streams::ToneOpus(*options_.audio);

  WsServer::Options o;
  o.tls = options_.tls;
  o.port = options_.port;
  // Looks at accept_ when asked instead of copying it here, so SetAcceptConnections also works
  // after Start.
  o.accept = [this](const std::string&, const std::string&) {
    std::lock_guard<std::mutex> lock(mu_);
    return accept_;
  };
  o.on_message = [this](const WsServer::ConnectionPtr& c, const WsServer::Message& m) {
    OnMessage(c, m);
  };
  // Opening and closing add no message, but a WaitFor predicate may look at the connections, so it
  // is given another chance to run.
  o.on_close = [this](const WsServer::ConnectionPtr&) { cv_.notify_all(); };
  o.on_open = [this](const WsServer::ConnectionPtr&) { cv_.notify_all(); };
  server_ = std::make_unique<WsServer>(o);
  if (!server_->Start()) return false;
  // A client may already be connected at this point. Tasks queued by its messages just wait in
  // tasks_ until the thread picks them up.
  thread_ = std::thread([this] { Run(); });
  return true;
}

// Sets the flag under the lock, wakes Run, joins it and only then stops the server, so a task
// under way finishes first. Must not be called from a task or from on_video_sent, which run on the
// thread being joined. A second call finds nothing left to join.
void FakeNode::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (auto& [id, stream] : streams_) stream->stopped = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (server_) server_->Stop();
}

std::string FakeNode::Url(const std::string& path, const std::string& host) const {
  return server_ ? server_->Url(path, host) : std::string();
}

// Like the setters below, changes options_ under the lock. OnMessage takes a fresh copy for each
// message, so a new value applies from the next request on and does not alter a reply already
// built.
void FakeNode::SetAuthReply(int code, const std::string& msg) {
  std::lock_guard<std::mutex> lock(mu_);
  options_.auth_code = code;
  options_.auth_msg = msg;
}
void FakeNode::SetPlayReply(int code, const std::string& msg) {
  std::lock_guard<std::mutex> lock(mu_);
  options_.play_code = code;
  options_.play_msg = msg;
}
void FakeNode::SetEchoDelay(bool echo) {
  std::lock_guard<std::mutex> lock(mu_);
  options_.echo_delay = echo;
}
void FakeNode::SetReplyDelay(int ms) {
  std::lock_guard<std::mutex> lock(mu_);
  options_.reply_delay_ms = ms;
}
void FakeNode::SetAnswerRequests(bool answer) {
  std::lock_guard<std::mutex> lock(mu_);
  options_.answer_requests = answer;
}
// The callback is later run from OnMessage's copy without the lock held, so it may itself call
// methods of the node.
void FakeNode::SetAcceptSession(std::function<bool(const std::string& sessionId)> accept) {
  std::lock_guard<std::mutex> lock(mu_);
  options_.accept_session = std::move(accept);
}

void FakeNode::SetAcceptConnections(bool accept) {
  std::lock_guard<std::mutex> lock(mu_);
  accept_ = accept;
}

// Returns a copy, since the server's callback may append to received_ as soon as the lock is
// released.
std::vector<NodeMessage> FakeNode::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

std::vector<NodeMessage> FakeNode::Received(uint32_t type) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<NodeMessage> out;
  for (auto& m : received_)
    if (m.type == type) out.push_back(m);
  return out;
}

// Afterwards WaitForCount counts from zero again, which lets a caller wait for the next message of
// a type instead of being satisfied by an old one.
void FakeNode::ClearReceived() {
  std::lock_guard<std::mutex> lock(mu_);
  received_.clear();
}

// The predicate runs with mu_ held, and the mutex is not recursive: it has to work on the list it
// is given and must not call Received, VideoFramesSent or another method that locks. It is tried
// at once, then after each wake-up, and its last result is returned, so false means the time ran
// out.
bool FakeNode::WaitFor(const std::function<bool(const std::vector<NodeMessage>&)>& pred,
                       std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(received_); });
}

bool FakeNode::WaitForCount(uint32_t type, size_t count, std::chrono::milliseconds timeout) {
  return WaitFor(
      [&](const std::vector<NodeMessage>& all) {
        size_t n = 0;
        for (auto& m : all) n += m.type == type;
        return n >= count;
      },
      timeout);
}

size_t FakeNode::ConnectionCount() const { return server_ ? server_->Connections().size() : 0; }
int FakeNode::RefusedCount() const { return server_ ? server_->RefusedCount() : 0; }

// False also when the node was not started, without waiting for the timeout.
bool FakeNode::WaitForConnections(size_t n, std::chrono::milliseconds timeout) {
  return server_ && server_->WaitForConnection(n, timeout) != nullptr;
}

// Refers to the stream started last. stream_ keeps it after it has stopped, so the final count can
// still be read. A frame is counted when its number is taken, slightly before it is sent.
int FakeNode::VideoFramesSent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stream_ ? stream_->video_sent : 0;
}

int FakeNode::AudioPacketsSent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stream_ ? stream_->audio_sent : 0;
}

size_t FakeNode::StreamingConnections() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& [id, stream] : streams_) n += !stream->stopped && stream->conn->IsOpen();
  return n;
}

// Reads streams_, from which StartStreams removes ended streams, so the count of an old connection
// drops to 0 once a later play has cleared it out.
int FakeNode::VideoFramesSentTo(int connection) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = streams_.find(connection);
  return it == streams_.end() ? 0 : it->second->video_sent;
}

// Searches from the back and skips connections that are listed but no longer open. The sending
// methods below go through this, so they need not hit the connection that stream_ belongs to.
WsServer::ConnectionPtr FakeNode::Newest() const {
  if (!server_) return nullptr;
  auto all = server_->Connections();
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if ((*it)->IsOpen()) return *it;
  return nullptr;
}

// ---- receiving ----

void FakeNode::OnMessage(const WsServer::ConnectionPtr& conn, const WsServer::Message& msg) {
  NodeMessage m = msg.binary ? DecodeClientFrame(msg.data) : NodeMessage{};
  m.connection = conn->id();
  // A text message is not decoded; its content is kept as the payload.
  if (!msg.binary) m.payload = msg.data;
  Options o;
  {
    std::lock_guard<std::mutex> lock(mu_);
    received_.push_back(m);
    // Copied under the same lock that records the message, and used after it is released: Reply,
    // PlayControl and StartStreams lock mu_ themselves and would deadlock if it were still held
    // here.
    o = options_;
  }
  // Comes before the reply, so a caller woken by a request can see it before the answer has gone
  // out.
  cv_.notify_all();
  if (!m.valid) return;

  switch (m.type) {
    case kAuthReq:
      // A refused session gets the refusal code with both extra texts empty. A session that passes
      // still gets auth_code, which may itself be set to a failure.
      if (o.accept_session && !o.accept_session(m.S("sessionId"))) {
        Reply(conn, kAuthRes, AuthResPayload(o.refuse_code, o.refuse_msg, "", "", o.hub_version, o.codecs));
        break;
      }
      Reply(conn, kAuthRes,
            AuthResPayload(o.auth_code, o.auth_msg, o.auth_text2, o.auth_text3, o.hub_version,
                           o.codecs));
      break;
    case kPlayReq: {
      // The reply repeats the numbers of the request, not the ones RequestedVideo makes of them
      // for the stream.
      std::string payload =
          PlayResPayload(o.play_code, o.play_msg, int(m.I("vCodec")), int(m.I("bitrate")),
                         int(m.I("fps")), int(m.I("width")), int(m.I("height")),
                         int(m.I("aCodec")), int(m.I("samplerate")), int(m.I("channel")));
      std::optional<streams::VideoSpec> video = o.video;
      if (video && o.follow_requested_video)
        video = RequestedVideo(*video, int(m.I("width")), int(m.I("height")), int(m.I("fps")),
                               int(m.I("bitrate")));
      // The streams start as the follow-up of the reply, so with a reply delay the first frame
      // still comes after the play result. A code other than 0 starts nothing.
      if (o.play_code == 0)
        Reply(conn, kPlayRes, payload, [this, conn, video] { StartStreams(conn, video); });
      else
        Reply(conn, kPlayRes, payload);
      break;
    }
    case kDelayReq:
      // The echo is the probe itself, sent back unchanged.
      if (o.echo_delay) Reply(conn, kDelayReq, m.payload);
      break;
    case kSetVideoParamReq:
      // The video changes at once and regardless of answer_requests. With a reply delay, frames of
      // the new size can therefore arrive before the confirmation.
      if (o.video && o.follow_requested_video)
        ChangeVideo(conn->id(), RequestedVideo(*o.video, int(m.I("width")), int(m.I("height")),
                                               int(m.I("fps")), int(m.I("bitrate"))));
      if (o.answer_requests)
        Reply(conn, kAvConfRes, Build([&](fb::FlatBufferBuilder& b) {
                return w::CreateAvConfResDirect(b, 0, "", int(m.I("fps")), int(m.I("bitrate")),
                                                int(m.I("width")), int(m.I("height")));
              }));
      break;
    case kPlayControlReq:
      // Pausing and resuming take effect even when the node is set not to answer.
      PlayControl(conn->id(), m.I("playVideo") != 0, m.I("playAudio") != 0);
      if (o.answer_requests)
        Reply(conn, kAvPlayRes, Build([](fb::FlatBufferBuilder& b) {
                return w::CreateAvPlayResDirect(b, 0, "");
              }));
      break;
    case kSetRotationReq:
      if (o.answer_requests)
        Reply(conn, kSetRotationRes, Build([](fb::FlatBufferBuilder& b) {
                return w::CreateSetRotationRes(b, 0);
              }));
      break;
    default:
      break;
  }
}

// Without a delay the frame is sent on the calling thread, otherwise on the timer thread. The
// follow-up runs directly after the send on that same thread. Because the delay is read per reply,
// lowering it can let a later reply overtake an earlier one.
void FakeNode::Reply(const WsServer::ConnectionPtr& conn, uint32_t type, std::string payload,
                     std::function<void()> after) {
  int delay;
  {
    std::lock_guard<std::mutex> lock(mu_);
    delay = options_.reply_delay_ms;
  }
  // Owns the finished frame and holds the connection, because it may run long after Reply has
  // returned.
  auto send = [conn, frame = Frame(type, payload), after] {
    conn->SendBinary(frame);
    if (after) after();
  };
  if (delay <= 0) {
    send();
  } else {
    Schedule(Clock::now() + std::chrono::milliseconds(delay), send);
  }
}

// ---- streaming ----

void FakeNode::StartStreams(const WsServer::ConnectionPtr& conn, std::optional<streams::VideoSpec> video) {
  if (!video && !options_.audio) return;
  auto s = std::make_shared<Stream>();
  s->conn = conn;
  s->start = Clock::now();
  s->video = video;
  s->video_start = s->start;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Streams of closed connections have ended by themselves.
    for (auto it = streams_.begin(); it != streams_.end();) {
      // Without stream_every_connection every earlier stream ends here, so only the newest play
      // request is served. With it, only ended or closed ones are removed.
      if (it->second->stopped || !it->second->conn->IsOpen() || !options_.stream_every_connection) {
        // Erasing alone would not end the sending: a queued task holds its own reference to the
        // stream and looks at this flag.
        it->second->stopped = true;
        it = streams_.erase(it);
      } else {
        ++it;
      }
    }
    auto& own = streams_[conn->id()];
    // A second play on the same connection replaces the first stream; without the flag both chains
    // would go on sending there. The entry is still null when the connection had none.
    if (own) own->stopped = true;
    own = s;
    stream_ = s;
  }
  s->audio_start = s->start;
  s->video_running = video.has_value();
  s->audio_running = options_.audio.has_value();
  // Both chains start from the same instant, which keeps video and audio on one time line.
  if (video) Schedule(s->start, [this, s] { SendNextVideo(s); });
  if (options_.audio) Schedule(s->start, [this, s] { SendNextAudio(s); });
}

// Pausing only sets a flag, and the chain ends itself at its next task. Resuming has to start a
// new chain, but only if the old one has really ended.
void FakeNode::PlayControl(int connection, bool playVideo, bool playAudio) {
  std::shared_ptr<Stream> s;
  bool video_again = false, audio_again = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = streams_.find(connection);
    if (it == streams_.end() || it->second->stopped) return;
    s = it->second;
    s->video_paused = !playVideo;
    s->audio_paused = !playAudio;
    const auto now = Clock::now();
    // If pause and resume both fall between two frames, the old task is still queued and simply
    // carries on. Starting another chain then would send frames at twice the rate.
    if (playVideo && s->video && !s->video_running) {
      s->video_running = video_again = true;
      // Makes the next frame number position 0 of the loop. With 75 frames sent, the base becomes
      // 75 and frame 75 is the key frame again, due now.
      s->video_base = s->video_sent;
      s->video_start = now;
    }
    if (playAudio && options_.audio && !s->audio_running) {
      s->audio_running = audio_again = true;
      // Moves only the clock of the audio. SendNextAudio picks packets by their running number, so
      // the sound goes on where it paused.
      s->audio_base = s->audio_sent;
      s->audio_start = now;
    }
  }
  // Queued after the lock is released, because Schedule takes mu_ itself.
  if (video_again) Schedule(Clock::now(), [this, s] { SendNextVideo(s); });
  if (audio_again) Schedule(Clock::now(), [this, s] { SendNextAudio(s); });
}

void FakeNode::ChangeVideo(int connection, const streams::VideoSpec& video) {
  // Encoded before the stream switches, so no frame of it waits on it.
  streams::Video(video);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = streams_.find(connection);
  // A stream without video stays without it; this changes a video and does not add one.
  if (it == streams_.end() || it->second->stopped || !it->second->video) return;
  Stream& s = *it->second;
  s.video = video;
  // Base and start move together with the new spec. The task already queued at the old pace picks
  // all three up and sends the new loop's first frame. A paused stream gets new values for both
  // again when it resumes.
  s.video_base = s.video_sent;
  s.video_start = Clock::now();
}

// On false, spec is left as it was. A stopped stream still listed in streams_ is reported too.
bool FakeNode::StreamVideoOf(int connection, streams::VideoSpec* spec) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = streams_.find(connection);
  if (it == streams_.end() || !it->second->video) return false;
  *spec = *it->second->video;
  return true;
}

// One link of the video chain: takes a frame number under the lock, sends that frame without it
// and queues the next. It runs on the timer thread.
void FakeNode::SendNextVideo(std::shared_ptr<Stream> s) {
  streams::VideoSpec spec;
  Clock::time_point video_start;
  int i, base;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (s->stopped || stopping_ || !s->conn->IsOpen() || !s->video || s->video_paused) {
      // Tells PlayControl that the chain has ended, so a later resume starts a new one.
      s->video_running = false;
      return;
    }
    // Spec, start, base and number are taken together under one lock, so a ChangeVideo in between
    // cannot mix the old loop with the new timing.
    spec = *s->video;
    video_start = s->video_start;
    base = s->video_base;
    i = s->video_sent++;
  }
  const auto& aus = streams::Video(spec);
  if (aus.empty()) return;
  // The frame's place in the loop of the video sent now.
  const auto& au = aus[static_cast<size_t>(i - base) % aus.size()];
  // Keeps a spec without a frame rate from dividing by zero below.
  const int fps = spec.fps > 0 ? spec.fps : 30;
  // Prefix: the frame's number since play and its time in milliseconds.
  std::string payload(kVideoPrefixLen + au.data.size(), '\0');
  // The prefix is little-endian, unlike the big-endian frame head in front of it.
  PutLE64(payload.data(), static_cast<uint64_t>(i));
  // The time is counted from play, across restarts. For a loop restarted 5000 ms after play with
  // base 75 at 30 fps, frame 78 gets 5000 + 3 * 1000 / 30 = 5100.
  const int64_t since_play_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(video_start - s->start).count() +
      int64_t(i - base) * 1000 / fps;
  PutLE64(payload.data() + 8, static_cast<uint64_t>(since_play_ms));
  std::memcpy(payload.data() + kVideoPrefixLen, au.data.data(), au.data.size());
  // Called just before the send, on the timer thread and without the lock. A slow callback holds
  // up all other timed tasks.
  if (options_.on_video_sent) options_.on_video_sent(s->conn->id(), i);
  s->conn->SendBinary(Frame(kVideoData, payload));

  // Reckoned from the start of the loop, not from now, so rounding and late sends do not add up; a
  // late chain catches up by sending at once. With base 0 at 30 fps, after frame 2 the next is due
  // at 3 * 1000000 / 30 = 100000 microseconds.
  auto next = video_start + std::chrono::microseconds(int64_t(i + 1 - base) * 1000000 / fps);
  // The limit counts from play, so a resume or a new size does not extend it.
  if (next - s->start < std::chrono::milliseconds(options_.max_stream_ms)) {
    Schedule(next, [this, s] { SendNextVideo(s); });
  } else {
    std::lock_guard<std::mutex> lock(mu_);
    s->video_running = false;
  }
}

// The audio counterpart of SendNextVideo, with the same end conditions and the same fixed time
// grid, but without a prefix in front of the packet.
void FakeNode::SendNextAudio(std::shared_ptr<Stream> s) {
  const auto& a = streams::ToneOpus(*options_.audio);
  int i, base;
  Clock::time_point audio_start;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (s->stopped || stopping_ || !s->conn->IsOpen() || a.packets.empty() || s->audio_paused) {
      s->audio_running = false;
      return;
    }
    i = s->audio_sent++;
    base = s->audio_base;
    audio_start = s->audio_start;
  }
  // Uses the running number without the base, so a resume does not jump back to the first packet.
  const auto& p = a.packets[static_cast<size_t>(i) % a.packets.size()];
  s->conn->SendBinary(Frame(kAudioData, std::string(p.data.begin(), p.data.end())));
  // The duration follows from the samples in a packet: 960 samples at 48000 Hz make 20000
  // microseconds.
  const int64_t us_per_packet = int64_t(a.frame_size) * 1000000 / a.sample_rate;
  auto next = audio_start + std::chrono::microseconds(int64_t(i + 1 - base) * us_per_packet);
  if (next - s->start < std::chrono::milliseconds(options_.max_stream_ms)) {
    Schedule(next, [this, s] { SendNextAudio(s); });
  } else {
    std::lock_guard<std::mutex> lock(mu_);
    s->audio_running = false;
  }
}

// Acts on the stream started last only; with stream_every_connection the others go on. The stream
// object stays, so its counts remain readable. True also when it had already stopped.
bool FakeNode::StopStreams() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!stream_) return false;
  stream_->stopped = true;
  return true;
}

bool FakeNode::SetVideoPlaying(int connection, bool playing) {
  bool audio = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = streams_.find(connection);
    if (it == streams_.end() || it->second->stopped) return false;
    // PlayControl sets both kinds at once, so the present audio state is read and passed back to
    // leave audio alone. The lock ends before that call, which takes it again.
    audio = !it->second->audio_paused;
  }
  PlayControl(connection, playing, audio);
  return true;
}

// After Stop has set the flag, tasks are dropped silently, which also ends chains that try to
// queue their next link.
void FakeNode::Schedule(Clock::time_point due, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    // The running number sets apart tasks with the same due time, as when StartStreams queues
    // video and audio for one instant.
    tasks_.push(Task{due, seq_++, std::move(fn)});
  }
  // Run may be asleep until a later task is due and has to look at the queue again, since the new
  // one may come first.
  cv_.notify_all();
}

// Each wake-up goes back to the top and checks everything again, so false wake-ups, notifications
// meant for WaitFor and newly queued earlier tasks need no special handling. Tasks still queued
// when stopping_ is set are not run.
void FakeNode::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (tasks_.empty()) {
      cv_.wait(lock);
      continue;
    }
    // A copy, because the lock is released while waiting and a new task may then rearrange the
    // queue under a reference.
    auto due = tasks_.top().due;
    if (Clock::now() < due) {
      cv_.wait_until(lock, due);
      continue;
    }
    Task t = tasks_.top();
    tasks_.pop();
    // Tasks lock mu_ themselves, to take a frame number or to queue the next task, so they must
    // run without it. They run one after another, and a slow one delays the rest.
    lock.unlock();
    t.fn();
    lock.lock();
  }
}

// ---- sending at will ----

bool FakeNode::SendRaw(const std::string& bytes) {
  auto c = Newest();
  if (!c) return false;
  c->SendBinary(bytes);
  return true;
}

bool FakeNode::SendFrame(uint32_t type, const std::string& payload) {
  return SendRaw(Frame(type, payload));
}

bool FakeNode::CloseConnection(int code) {
  auto c = Newest();
  if (!c) return false;
  c->Close(code);
  return true;
}

bool FakeNode::SendGarbage() {
  auto c = Newest();
  if (!c) return false;
  // Length field 100 with 4 payload bytes, then a clipboard message whose
  // root offset points far outside its payload.
  std::string wrongLength = Frame(kOutCopy, "abcd");
  // Written over the correct length that Frame has put there; offset 4 is where the length field
  // starts.
  PutBE32(wrongLength.data() + 4, 100);
  c->SendBinary(wrongLength);
  // The explicit length of 8 is needed because the bytes contain zeros, at the first of which a
  // plain C string would end.
  c->SendBinary(Frame(kOutCopy, std::string("\xff\xff\xff\x7f\x00\x00\x00\x00", 8)));
  return true;
}

// Sent at once, whether or not a request came in, and without the reply delay. It does not change
// the reply set with SetAuthReply.
bool FakeNode::SendAuthRes(int code, const std::string& msg, const std::string& text2,
                           const std::string& text3, const std::string& hub,
                           const std::string& codecs) {
  return SendFrame(kAuthRes, AuthResPayload(code, msg, text2, text3, hub, codecs));
}

// Sends only the message: even with code 0 no stream starts, as that happens only on a received
// play request.
bool FakeNode::SendPlayRes(int code, const std::string& msg, int vCodec, int bitrate, int fps,
                           int width, int height, int aCodec, int samplerate, int channel) {
  return SendFrame(kPlayRes, PlayResPayload(code, msg, vCodec, bitrate, fps, width, height, aCodec,
                                            samplerate, channel));
}

bool FakeNode::SendOfferRes(int code, const std::string& msg, const std::string& offer) {
  return SendFrame(kOfferRes, Build([&](fb::FlatBufferBuilder& b) {
                     return w::CreateOfferResDirect(b, code, msg.c_str(), offer.c_str());
                   }));
}

bool FakeNode::SendAnswerRes(int code, const std::string& msg) {
  return SendFrame(kAnswerRes, Build([&](fb::FlatBufferBuilder& b) {
                     return w::CreateAnswerResDirect(b, code, msg.c_str());
                   }));
}

// The table takes the candidate first and the line index last, the reverse of the parameters here.
// The client sends this type as well, and DecodeTable reads it.
bool FakeNode::SendCandidateReq(int mlineindex, const std::string& mid,
                                const std::string& candidate) {
  return SendFrame(kCandidateReq, Build([&](fb::FlatBufferBuilder& b) {
                     return w::CreateCandidateReqDirect(b, candidate.c_str(), mid.c_str(),
                                                        mlineindex);
                   }));
}

bool FakeNode::SendCandidateRes(int code, const std::string& msg) {
  return SendFrame(kCandidateRes, Build([&](fb::FlatBufferBuilder& b) {
                     return w::CreateCandidateResDirect(b, code, msg.c_str());
                   }));
}

bool FakeNode::SendError(int code, const std::string& msg) {
  return SendFrame(kError, Build([&](fb::FlatBufferBuilder& b) {
                     return w::CreateErrorDirect(b, code, msg.c_str());
                   }));
}

bool FakeNode::SendAppRes(int code, const std::string& msg, const std::string& appName) {
  return SendFrame(kAppRes, Build([&](fb::FlatBufferBuilder& b) {
                     return w::CreateAppResDirect(b, code, msg.c_str(), appName.c_str());
                   }));
}

// Reports values without applying them; the running stream keeps its video, which ChangeVideo
// alters.
bool FakeNode::SendAvConfRes(int code, const std::string& msg, int fps, int bitrate, int width,
                             int height) {
  return SendFrame(kAvConfRes, Build([&](fb::FlatBufferBuilder& b) {
                     return w::CreateAvConfResDirect(b, code, msg.c_str(), fps, bitrate, width,
                                                     height);
                   }));
}

bool FakeNode::SendAvPlayRes(int code, const std::string& msg) {
  return SendFrame(kAvPlayRes, Build([&](fb::FlatBufferBuilder& b) {
                     return w::CreateAvPlayResDirect(b, code, msg.c_str());
                   }));
}

bool FakeNode::SendMsgTransReq(const std::string& service, const std::string& msg) {
  return SendFrame(kMsgTransReq, Build([&](fb::FlatBufferBuilder& b) {
                     // Here the table takes msg before service, while the result below takes
                     // service before msg. Both are strings, so a swap would compile without
                     // complaint.
                     return w::CreateMsgTransReqDirect(b, msg.c_str(), service.c_str());
                   }));
}

bool FakeNode::SendMsgTransRes(int code, const std::string& service, const std::string& msg) {
  return SendFrame(kMsgTransRes, Build([&](fb::FlatBufferBuilder& b) {
                     return w::CreateMsgTransResDirect(b, code, service.c_str(), msg.c_str());
                   }));
}

bool FakeNode::SendSetRotationRes(int code) {
  return SendFrame(kSetRotationRes, Build([&](fb::FlatBufferBuilder& b) {
                     return w::CreateSetRotationRes(b, code);
                   }));
}

// Only announces a screen state; the size and rate of the video being sent stay as they are.
bool FakeNode::SendOutScreen(int rotation, int fps, int bitrate, int width, int height) {
  return SendFrame(kOutScreen, Build([&](fb::FlatBufferBuilder& b) {
                     return w::CreateOutScreen(b, rotation, fps, bitrate, width, height);
                   }));
}

bool FakeNode::SendClipboard(const std::string& text) {
  return SendFrame(kOutCopy, Build([&](fb::FlatBufferBuilder& b) {
                     return w::CreateOutCopyDirect(b, text.c_str());
                   }));
}

bool FakeNode::SendCloudNotify(int type, const std::string& msg) {
  return SendFrame(kOutCloudNotify, Build([&](fb::FlatBufferBuilder& b) {
                     return w::CreateOutCloudNotifyDirect(b, type, msg.c_str());
                   }));
}

bool FakeNode::SendAppEvent(int type, int state) {
  return SendFrame(kAppEvent, Build([&](fb::FlatBufferBuilder& b) {
                     return w::CreateAppEvent(b, type, state);
                   }));
}

bool FakeNode::SendSensorRequest(int type, int status) {
  return SendFrame(kOutSensor, Build([&](fb::FlatBufferBuilder& b) {
                     return w::CreateOutSensor(b, type, status);
                   }));
}

bool FakeNode::SendMicRequest(int type, int status, int samples) {
  return SendFrame(kOutMic, Build([&](fb::FlatBufferBuilder& b) {
                     return w::CreateOutMic(b, type, status, samples);
                   }));
}

bool FakeNode::SendCameraRequest(int type, int status, uint16_t width, uint16_t height) {
  return SendFrame(kOutCamera, Build([&](fb::FlatBufferBuilder& b) {
                     return w::CreateOutCamera(b, type, status, width, height);
                   }));
}

bool FakeNode::SendCursor(int state) {
  return SendFrame(kCursor, Build([&](fb::FlatBufferBuilder& b) {
                     return w::CreateCursor(b, state);
                   }));
}

// The two values fill the prefix places where SendNextVideo puts frame number and time. The frame
// goes past the stream's bookkeeping: it is not counted in VideoFramesSent and on_video_sent is
// not called.
bool FakeNode::SendVideo(uint64_t value1, uint64_t value2, const std::vector<uint8_t>& au) {
  std::string payload(kVideoPrefixLen + au.size(), '\0');
  PutLE64(payload.data(), value1);
  PutLE64(payload.data() + 8, value2);
  // An empty unit sends the prefix alone; the check avoids passing memcpy the null pointer an
  // empty vector may return.
  if (!au.empty()) std::memcpy(payload.data() + kVideoPrefixLen, au.data(), au.size());
  return SendFrame(kVideoData, payload);
}

// The packet follows the head directly, as in SendNextAudio, and is not counted in
// AudioPacketsSent.
bool FakeNode::SendAudio(const std::vector<uint8_t>& packet) {
  return SendFrame(kAudioData, std::string(packet.begin(), packet.end()));
}

}  // namespace vxtest
