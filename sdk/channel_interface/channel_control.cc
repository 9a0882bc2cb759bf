/*
 * Runs the client's end of one WebSocket channel. Init checks and copies the parameters and
 * connects; the connected event then sends the auth request, a good auth result sends the play
 * request, and a good play result starts the delay probe. Binary frames go to ReadFrame along with
 * this object, whose Deal methods carry out the next step, while requests pass through Ready, a
 * packer and SendData. init_state_ moves from 0 (idle) to 1 (setting up), 2 (running) and 3
 * (closing), and gates both set-up and tear-down. The engine, handle, owner and timers are shared
 * under refs_mu_ and copied out first, so that calls into them run without the lock.
 */
#include "sdk/channel_interface/channel_control.h"

#include <climits>
#include <cstring>

#include "sdk/base/base.h"
#include "sdk/channel_interface/frame.h"
#include "sdk/channel_interface/proto.h"

namespace channel_interface {

namespace {

namespace si = ::socket_interface;

// Room for a table's fixed part (root offset, vtable, scalars, padding);
// texts are added on top with their own slack.
constexpr size_t kTableRoom = 256;
// Added for each text on top of its characters, since TextRoom leaves the terminating NUL out of
// its count: "abc" needs 3 + 8 = 11 bytes.
constexpr size_t kTextSlack = 8;
// The limit is in bytes, not characters, and a text of exactly this length still passes.
constexpr size_t kMaxInputText = 1048576;
// Touch moves that come sooner than this after the last one sent are dropped, not queued.
constexpr uint64_t kTouchMoveGapMs = 20;
// The shortest gap between two play control requests, and separately between two video parameter
// requests. A request that comes too early waits for FlushDeferred.
constexpr int64_t kRateGapMs = 1000;
// With a probe each second, a connection is given up after about ten seconds without an echo.
constexpr int64_t kEchoTimeoutMs = 10000;
constexpr uint64_t kDelayProbeMs = 1000;
// The one error code from the peer that leaves automatic reconnecting as it was configured; see
// DealError.
constexpr int kReconnectErrorCode = 60103013;

// The head room the WebSocket service asks for, read once when the library loads.
const size_t kHeadRoom = si::IWebsocketHandleInterface::GetSendDataBuffHeadLen();

// Joins two string literals while compiling, so the argument has to be a literal.
#define FN(name) "channel_interface::CChannelControl::" name

// A null text counts as empty and still gets its slack.
size_t TextRoom(const char* s) { return (s ? std::strlen(s) : 0) + kTextSlack; }

// Copies a fixed 256-byte text up to its NUL, always terminated.
void CopyText(char (&dst)[256], const char (&src)[256]) {
  // The search stops at 255, so there is room for a terminator even when the source fills its
  // array without one.
  size_t n = strnlen(src, sizeof src - 1);
  std::memcpy(dst, src, n);
  // Clearing the whole rest, and not just one byte, leaves no old characters behind the new text.
  std::memset(dst + n, 0, sizeof dst - n);
}

}  // namespace

// Without a clock of its own the channel uses proto::NowMs. The log check must look at the member
// engine_, because the parameter has been moved from by then.
CChannelControl::CChannelControl(std::shared_ptr<si::ISocketInterface> engine, WallClock clock)
    : clock_(clock ? std::move(clock) : WallClock(&proto::NowMs)), engine_(std::move(engine)) {
  if (!engine_)
    base::LogWrite(base::LOG_LEVEL_ERROR,
                   "[CHANNEL_INTERFACE]ws control structure get null socket interface");
}

// Does nothing unless the channel is still running. UnInit itself must stay free of
// shared_from_this, which cannot be used in a destructor.
CChannelControl::~CChannelControl() { UnInit(); }

// The copies keep the engine, handle and owner alive for the caller even if UnInit lets go of the
// members meanwhile. user_ is a plain pointer and gets no such protection.
CChannelControl::Refs CChannelControl::GetRefs() {
  std::lock_guard<std::mutex> lock(refs_mu_);
  return Refs{engine_, handle_, notic_, user_};
}

// The result is not null, so callers can use c_str() straight away. The string is not changed in
// place: a new session id replaces the pointer, and a sender holding the old text can finish with
// it.
std::shared_ptr<const std::string> CChannelControl::Session() {
  std::lock_guard<std::mutex> lock(session_mu_);
  if (!session_) {
    static const auto kEmpty = std::make_shared<const std::string>();
    return kEmpty;
  }
  return session_;
}

// ---- set-up and tear-down ----

int CChannelControl::Init(const char* userName, const char* url, const ChannelSysParam* sys,
                          const ChannelVideoParam* video, const ChannelAudioParam* audio,
                          const ChannelReconnectParam* reconnect,
                          std::shared_ptr<IChannelInterfaceNotic> notic, void* user) {
  int expected = 0;
  // Lets one caller through from idle. A second Init, at the same time or on a running channel,
  // gets -1 and changes nothing.
  if (!init_state_.compare_exchange_strong(expected, 1)) return -1;
  // This also does set-up work: on success the parameters are copied, and the handle and the owner
  // are in place.
  if (CheckParam(userName, url, sys, video, audio, reconnect, notic) != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CHANNEL_INTERFACE]check param failed");
    init_state_ = 0;
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(refs_mu_);
    // Set before the connection starts, so the first callback already carries the owner's pointer.
    user_ = user;
  }
  // Initialised before the connection starts, so that its first events find
  // the connection ready to act on them.
  init_state_ = 2;
  if (Connect() != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CHANNEL_INTERFACE]Begin WSConnect failed; ");
    // A failed Init leaves nothing behind: no reconnect timer, an idle handle.
    auto_reconnect_ = false;
    Refs r = GetRefs();
    if (r.handle) r.handle->Uninit();
    {
      std::lock_guard<std::mutex> lock(refs_mu_);
      notic_.reset();
      user_ = nullptr;
    }
    // engine_ is kept here, unlike in UnInit, so Init can be tried again on the same object.
    init_state_ = 0;
    return -1;
  }
  base::LogWrite(base::LOG_LEVEL_INFO, "[CHANNEL_INTERFACE]Begin WSConnect succ!");
  return 0;
}

int CChannelControl::CheckParam(const char* userName, const char* url, const ChannelSysParam* sys,
                                const ChannelVideoParam* video, const ChannelAudioParam* audio,
                                const ChannelReconnectParam* reconnect,
                                const std::shared_ptr<IChannelInterfaceNotic>& notic) {
  if (!userName || !url || !notic || !sys || !video || !audio || !reconnect) return -1;
  std::shared_ptr<si::ISocketInterface> engine;
  {
    std::lock_guard<std::mutex> lock(refs_mu_);
    engine = engine_;
  }
  // UnInit drops the engine, so an object that has been closed once is refused here if Init is
  // called again.
  if (!engine) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CHANNEL_INTERFACE]FetchInterface is empty");
    return -1;
  }
  if (sys->instanceNo[0] == '\0' || sys->sessionId[0] == '\0') {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CHANNEL_INTERFACE]instanceNo or sessionId is empty");
    return -1;
  }
  // The limits are inclusive: 100 and 4096 pass, 99 and 4097 are refused.
  if (video->width < 100 || video->width > 4096 || video->height < 100 || video->height > 4096 ||
      video->fps > 60) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CHANNEL_INTERFACE]video param is illegal");
    return -1;
  }
  if (audio->sampleRate < 8000 || audio->sampleRate > 384000 || audio->channels < 1 ||
      audio->channels > 16) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CHANNEL_INTERFACE]audio param is illegal");
    return -1;
  }
  // The interval is in milliseconds, so the allowed range is one second to one minute.
  if (reconnect->reconnectInterval < 1000 || reconnect->reconnectInterval > 60000) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CHANNEL_INTERFACE]ws system param is illegal");
    return -1;
  }

  // No member is written above this point, so a refused call leaves the stored parameters as they
  // were.
  sys_ = ChannelSysParam{};
  CopyText(sys_.sessionId, sys->sessionId);
  CopyText(sys_.instanceNo, sys->instanceNo);
  CopyText(sys_.sdkVersion, sys->sdkVersion);
  sys_.clientType = sys->clientType;
  sys_.playMode = sys->playMode;
  CopyText(sys_.extra, sys->extra);
  sys_.protocol = sys->protocol;
  sys_.sendTime = sys->sendTime;
  {
    std::lock_guard<std::mutex> lock(video_mu_);
    video_ = ChannelVideoParam{};
    video_.format = video->format;
    video_.width = video->width;
    video_.height = video->height;
    video_.fps = video->fps;
    video_.bitrate = video->bitrate;
    CopyText(video_.text1, video->text1);
    CopyText(video_.text2, video->text2);
  }
  audio_ = *audio;
  auto_reconnect_ = reconnect->autoReconnect;
  reconnect_interval_ = reconnect->reconnectInterval;
  // Ready and UpdateAuthString depend on this flag, so it is set once the parameters have been
  // copied.
  has_sys_ = true;

  // Each successful check makes a new handle. Reconnects within one session go on using it.
  auto handle = si::IWebsocketHandleInterface::Create();
  {
    std::lock_guard<std::mutex> lock(session_mu_);
    // The live session id is kept apart from sys_, so it can be swapped while requests are being
    // packed.
    session_ = std::make_shared<const std::string>(sys_.sessionId);
  }
  user_name_ = userName;
  url_ = url;
  std::lock_guard<std::mutex> lock(refs_mu_);
  handle_ = handle;
  notic_ = notic;
  return 0;
}

int CChannelControl::Connect() {
  // Requests are refused until the connected event sets this again.
  ready_ = false;
  Refs r = GetRefs();
  if (!r.handle || !r.engine) return 0;
  // shared_from_this needs the object to be owned by a shared_ptr. The handle is set up before the
  // engine gets it; Reconnect later adds the same handle without repeating this step.
  if (r.handle->Init(url_.c_str(), shared_from_this(), nullptr) != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CHANNEL_INTERFACE]init ws handle failed");
    return -1;
  }
  if (r.engine->AddWebsocket(r.handle) != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CHANNEL_INTERFACE]AddWebsocket failed");
    return -1;
  }
  return 0;
}

void CChannelControl::UnInit() {
  int expected = 2;
  // Just a running channel can be closed. A repeated or simultaneous call returns here, and state
  // 3 makes Ready refuse new requests during the tear-down.
  if (!init_state_.compare_exchange_strong(expected, 3)) return;
  // Cleared before the socket is removed, because OnState would otherwise answer the close with a
  // new reconnect timer.
  auto_reconnect_ = false;
  ready_ = false;
  Refs r = GetRefs();
  std::shared_ptr<si::ITimerHandleInterface> reconnect, delay;
  {
    // The owner is let go before the socket is closed: the close that our own
    // DelWebsocket causes is reported on the loop thread, and must not reach
    // an owner that has already removed this channel.
    std::lock_guard<std::mutex> lock(refs_mu_);
    // The timers are taken out under the lock but deleted after it. A tick that arrives in between
    // finds no matching member in OnTimer and is ignored.
    reconnect.swap(reconnect_timer_);
    delay.swap(delay_timer_);
    engine_.reset();
    notic_.reset();
    user_ = nullptr;
  }
  // Works although engine_ is already empty, since r was copied beforehand and still holds the
  // engine and the handle.
  if (r.handle && r.engine) r.engine->DelWebsocket(r.handle);
  if (r.engine) {
    if (reconnect) r.engine->DelTimer(reconnect);
    if (delay) r.engine->DelTimer(delay);
  }
  init_state_ = 0;
  base::LogWrite(base::LOG_LEVEL_DEBUG, "[CHANNEL_INTERFACE]ws control UnInit");
}

// ---- connection events (loop thread) ----

void CChannelControl::OnState(std::shared_ptr<si::IWebsocketHandleInterface>,
                              si::WebsocketState state, void*) {
  Refs r = GetRefs();
  if (r.notic) r.notic->OnTimeConsuming(state, r.user);
  // A failed name lookup is handled like a closed connection, so it leads to a reconnect as well.
  if (state == si::WEBSOCKET_DESTROYED || state == si::WEBSOCKET_RESOLVE_FAILED) {
    ready_ = false;
    if (r.notic) r.notic->OnConnectState(CHANNEL_STATE_DISCONNECTED, r.user);
    std::shared_ptr<si::ITimerHandleInterface> delay;
    {
      std::lock_guard<std::mutex> lock(refs_mu_);
      // The probe belongs to one connection. Clearing the member lets DealPlayRes make a new timer
      // after the next successful play result.
      delay.swap(delay_timer_);
    }
    if (delay && r.engine) r.engine->DelTimer(delay);
    // The state check keeps a close that is reported during tear-down from starting another
    // connection.
    if (auto_reconnect_ && init_state_ == 2) StartReconnect();
  } else if (state == si::WEBSOCKET_CONNECTED) {
    // Must come before SendAuthReq, whose Ready check would otherwise refuse to send.
    ready_ = true;
    SendAuthReq();
  }
}

void CChannelControl::OnRecv(std::shared_ptr<si::IWebsocketHandleInterface>, const uint8_t* data,
                             uint64_t len, si::WebsocketDataType type, void*) {
  // Text frames are logged and not interpreted; the protocol runs over binary frames.
  if (type != si::WEBSOCKET_DATA_BINARY) {
    // The text comes with a length and not a promised NUL, so the precision limits what is
    // printed. printf takes it as an int, hence the cap at INT_MAX.
    base::LogWrite(base::LOG_LEVEL_WARN, "[CHANNEL_INTERFACE]OnWSRecv Text :%.*s",
                   static_cast<int>(len > INT_MAX ? INT_MAX : len),
                   reinterpret_cast<const char*>(data));
    return;
  }
  // Nothing a peer sends may unwind into the engine's loop.
  try {
    ReadFrame(*this, data, static_cast<size_t>(len));
  } catch (...) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CHANNEL_INTERFACE]drop message of len[%llu]",
                   static_cast<unsigned long long>(len));
  }
}

void CChannelControl::OnTimer(std::shared_ptr<si::ITimerHandleInterface> timer, void*) {
  // Both timers report to the same callback and are told apart by comparing pointers with these
  // copies.
  std::shared_ptr<si::ITimerHandleInterface> reconnect, delay;
  {
    std::lock_guard<std::mutex> lock(refs_mu_);
    reconnect = reconnect_timer_;
    delay = delay_timer_;
  }
  // The test for null matters: a null argument would otherwise equal an unset delay timer.
  if (timer && timer == delay) {
    int64_t elapsed = static_cast<int64_t>(Now() - last_echo_.load());
    // A silence of 10000 ms still sends a probe, 10001 ms closes the connection. The difference is
    // signed, so an echo stamped slightly later than now counts as recent and not as a huge gap.
    if (elapsed <= kEchoTimeoutMs) {
      SendDelayReq();
    } else {
      base::LogWrite(base::LOG_LEVEL_ERROR,
                     "[CHANNEL_INTERFACE]delay for[%lld] greater than [%d]; reconnect ws",
                     static_cast<long long>(elapsed), static_cast<int>(kEchoTimeoutMs));
      // This just closes the socket. The reconnect follows from OnState once the close is
      // reported, provided auto_reconnect_ is set.
      Disconnect();
    }
  } else if (timer && timer == reconnect) {
    Reconnect();
  }
}

// Nothing is left to do here: OnState and UnInit give up their references before they delete a
// timer.
void CChannelControl::OnTimerClose(std::shared_ptr<si::ITimerHandleInterface>, void*) {}

// The handle stays in handle_, so Reconnect can add it again. A caller that wants the channel to
// stay down must clear auto_reconnect_ first, because OnState reads it when the close arrives.
void CChannelControl::Disconnect() {
  Refs r = GetRefs();
  if (r.handle && r.engine && r.engine->DelWebsocket(r.handle) != 0)
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CHANNEL_INTERFACE][%s]DelWebsocket failed",
                   FN("Disconnect"));
}

// Makes the reconnect timer on first use and restarts it with Again after later losses, so one
// timer serves the whole session.
void CChannelControl::StartReconnect() {
  Refs r = GetRefs();
  if (r.engine) {
    std::shared_ptr<si::ITimerHandleInterface> timer;
    {
      std::lock_guard<std::mutex> lock(refs_mu_);
      timer = reconnect_timer_;
    }
    if (timer) {
      timer->Again();
    } else {
      timer = si::ITimerHandleInterface::Create(shared_from_this(),
                                                static_cast<uint64_t>(reconnect_interval_), 0,
                                                nullptr);
      {
        std::lock_guard<std::mutex> lock(refs_mu_);
        // Stored before it is handed to the engine, so that OnTimer recognises it however soon it
        // fires.
        reconnect_timer_ = timer;
      }
      if (!timer || r.engine->AddTimer(timer) != 0) {
        base::LogWrite(base::LOG_LEVEL_FATAL, "[CHANNEL_INTERFACE][%s]Add timer failed",
                       FN("StartReconnect"));
        std::lock_guard<std::mutex> lock(refs_mu_);
        // A timer that was not added is forgotten, so the next loss makes a new one instead of
        // calling Again on it.
        reconnect_timer_.reset();
      }
    }
  }
  base::LogWrite(base::LOG_LEVEL_INFO, "[CHANNEL_INTERFACE]Start reconnect websocket timer");
}

void CChannelControl::Reconnect() {
  // The timer may fire while the channel is being closed, and the socket must not be added again
  // then.
  if (init_state_ != 2) return;
  Refs r = GetRefs();
  // Starts as a failure, so a missing handle or engine takes the same path as a refused
  // AddWebsocket.
  int rc = -1;
  if (r.handle && r.engine) {
    base::LogWrite(base::LOG_LEVEL_INFO, "[CHANNEL_INTERFACE]Begin connect websocket");
    rc = r.engine->AddWebsocket(r.handle);
  }
  if (rc != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CHANNEL_INTERFACE]reConnect failed");
    std::shared_ptr<si::ITimerHandleInterface> timer;
    {
      std::lock_guard<std::mutex> lock(refs_mu_);
      timer = reconnect_timer_;
    }
    // No socket event will follow a refused add, so the timer is started again here to keep the
    // attempts going.
    if (timer) timer->Again();
    return;
  }
  // Reported once the engine has accepted the socket, not when it is connected. From there OnState
  // repeats the auth and play steps.
  if (r.notic) r.notic->OnConnectState(CHANNEL_STATE_RECONNECTING, r.user);
}

// ---- handshake and delay probe ----

int CChannelControl::SendAuthReq() {
  if (!Ready(FN("SendAuthReq"))) return -1;
  // Stamped anew for each connection, since a reconnect sends the auth request again.
  sys_.sendTime = Now();
  auto session = Session();
  // The lengths come from the same string that is packed below, so a session id changed meanwhile
  // cannot outgrow the buffer. With a 3-byte session, a 2-byte instance number and two empty texts
  // the room is 256 + 11 + 10 + 8 + 8 = 293.
  size_t room = kTableRoom + TextRoom(session->c_str()) + TextRoom(sys_.instanceNo) +
                TextRoom(sys_.sdkVersion) + TextRoom(sys_.extra);
  return PackAndSend(room, [&](char* b, int l) {
    return proto::PackAuthReq(b, l, session->c_str(), sys_.instanceNo, sys_.sdkVersion,
                              sys_.clientType, sys_.playMode, sys_.extra, sys_.protocol,
                              sys_.sendTime);
  });
}

void CChannelControl::DealAuthRes(const AuthResult& res) {
  Refs r = GetRefs();
  if (res.code != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CHANNEL_INTERFACE]auth failed, code[%d], msg[%s]",
                   res.code, res.msg);
    if (r.notic) r.notic->OnError(res.code, res.msg, r.user);
    // Must come before Disconnect: the close would otherwise start a new attempt with the login
    // that was just refused.
    auto_reconnect_ = false;
    Disconnect();
    return;
  }
  if (r.notic) {
    // The owner picks the video format from the result, and it is stored before SendPlayReq reads
    // it. The callback runs before video_mu_ is taken, and the block ends before SendPlayReq locks
    // it again.
    int format = r.notic->OnAuthRes(res.text2, res.text3, res.hubVersion, res.codecs, r.user);
    std::lock_guard<std::mutex> lock(video_mu_);
    video_.format = format;
  }
  if (SendPlayReq() != 0)
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CHANNEL_INTERFACE]send play req failed");
}

int CChannelControl::SendPlayReq() {
  if (!Ready(FN("SendPlayReq"))) return -1;
  ChannelVideoParam v;
  {
    std::lock_guard<std::mutex> lock(video_mu_);
    // A copy taken under the lock keeps width, height and rate from one update together, and the
    // packing runs without the lock.
    v = video_;
  }
  auto session = Session();
  size_t room = kTableRoom + TextRoom(v.text1) + TextRoom(v.text2) + TextRoom(session->c_str());
  return PackAndSend(room, [&](char* b, int l) {
    return proto::PackPlayReq(b, l, v.format, v.bitrate, v.fps, v.width, v.height, audio_.format,
                              audio_.sampleRate, audio_.channels, v.text1, v.text2,
                              session->c_str(), Now());
  });
}

void CChannelControl::DealPlayRes(const PlayResult& res) {
  Refs r = GetRefs();
  if (res.code != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CHANNEL_INTERFACE]play failed, code[%d], msg[%s]",
                   res.code, res.msg);
    if (r.notic) r.notic->OnError(res.code, res.msg, r.user);
    auto_reconnect_ = false;
    Disconnect();
    return;
  }
  // The silence is counted from here. Without this the first tick would measure from an echo of an
  // earlier connection and could close the new one at once.
  last_echo_ = Now();
  bool needTimer;
  {
    std::lock_guard<std::mutex> lock(refs_mu_);
    // A further play result on the same connection keeps the timer that is already running.
    needTimer = !delay_timer_ && r.engine;
  }
  if (needTimer) {
    auto timer = si::ITimerHandleInterface::Create(shared_from_this(), kDelayProbeMs,
                                                   kDelayProbeMs, nullptr);
    {
      std::lock_guard<std::mutex> lock(refs_mu_);
      delay_timer_ = timer;
    }
    if (!timer || r.engine->AddTimer(timer) != 0) {
      base::LogWrite(base::LOG_LEVEL_FATAL, "[CHANNEL_INTERFACE][%s]Add Delay timer failed",
                     FN("DealPlayRes"));
      std::lock_guard<std::mutex> lock(refs_mu_);
      delay_timer_.reset();
    }
  }
  if (r.notic) {
    // The state change is reported before the details, so the owner knows it is playing when
    // OnPlayRes arrives.
    r.notic->OnConnectState(CHANNEL_STATE_PLAYING, r.user);
    r.notic->OnPlayRes(res.code, res.msg, res.vCodec, res.bitrate, res.fps, res.width, res.height,
                       res.aCodec, res.samplerate, res.channel, r.user);
  }
}

void CChannelControl::DealError(int code, const char* msg) {
  bool reconnect = code == kReconnectErrorCode;
  base::LogWrite(base::LOG_LEVEL_ERROR, "[CHANNEL_INTERFACE]Recv Error [%d][%s] %s", code, msg,
                 reconnect ? "Disconnect And Reconnect ws" : "Disconnect ws");
  Refs r = GetRefs();
  if (r.notic) r.notic->OnError(code, msg, r.user);
  // For the reconnect code the flag is left alone and not switched on: an owner who did not ask
  // for reconnecting does not get it here either.
  if (!reconnect) auto_reconnect_ = false;
  Disconnect();
}

int CChannelControl::SendDelayReq() {
  if (!Ready(FN("SendDelayReq"))) return -1;
  auto session = Session();
  // This time travels with the probe and comes back through DealDelayEcho, which measures the
  // round trip with the same clock.
  uint64_t now = Now();
  return PackAndSend(kTableRoom + TextRoom(session->c_str()), [&](char* b, int l) {
    return proto::PackDelayReq(b, l, now, session->c_str());
  });
}

void CChannelControl::DealDelayEcho(uint64_t sentTime) {
  uint64_t now = Now();
  // The echoed time comes from the peer: a time in the future or a garbage
  // value must not turn into a negative or overflowing delay.
  int64_t diff = static_cast<int64_t>(now - sentTime);
  int64_t half = diff / 2;
  int delay = half < 0 ? 0 : (half > INT_MAX ? INT_MAX : static_cast<int>(half));
  auto session = Session();
  PackAndSend(kTableRoom + TextRoom(session->c_str()), [&](char* b, int l) {
    return proto::PackDelayAck(b, l, delay, session->c_str(), now);
  });
  Refs r = GetRefs();
  if (r.notic) r.notic->OnDelay(delay, r.user);
  // The echo serves as the clock for waiting requests, so no further timer is needed for them.
  FlushDeferred();
  last_echo_ = Now();
}

// Sends nothing. The values are used by the next SendPlayReq, so a reconnect asks for the current
// video settings and not those given to Init.
void CChannelControl::UpdateVideoParam(int fps, int bitrate, int width, int height) {
  std::lock_guard<std::mutex> lock(video_mu_);
  video_.fps = static_cast<uint16_t>(fps);
  video_.bitrate = bitrate;
  video_.width = static_cast<uint16_t>(width);
  video_.height = static_cast<uint16_t>(height);
}

// Returning a shared_ptr keeps the owner alive while a frame is being read, even if UnInit runs
// meanwhile.
std::shared_ptr<IChannelInterfaceNotic> CChannelControl::ReaderNotic() { return GetRefs().notic; }
void* CChannelControl::ReaderUser() { return GetRefs().user; }

// ---- sending ----

bool CChannelControl::Ready(const char* function) {
  // Read once, so both comparisons below see the same state.
  int state = init_state_;
  // A running channel is not enough: between a lost connection and the next connected event ready_
  // is false and requests are refused, not queued.
  if (state == 0 || state == 3 || !has_sys_ || !ready_) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CHANNEL_INTERFACE]%s failed: websocket is not ready",
                   function);
    return false;
  }
  return true;
}

int CChannelControl::PackAndSend(size_t maxFrame, const std::function<int(char*, int)>& pack) {
  // The packers take the size as an int, so a larger one is refused before the cast.
  if (maxFrame > static_cast<size_t>(INT_MAX)) return -1;
  std::shared_ptr<std::vector<uint8_t>> buf;
  try {
    buf = std::make_shared<std::vector<uint8_t>>(kHeadRoom + maxFrame);
  } catch (...) {
    return -1;  // no exception leaves the library
  }
  // The packer writes behind the head room and returns the number of bytes used, or a negative
  // value on failure. With a head room of, say, 16 bytes and 40 bytes packed, the buffer is cut to
  // 56.
  int n = pack(reinterpret_cast<char*>(buf->data() + kHeadRoom), static_cast<int>(maxFrame));
  if (n < 0) return -1;
  buf->resize(kHeadRoom + static_cast<size_t>(n));
  return SendData(std::move(buf), true);
}

int CChannelControl::SendData(std::shared_ptr<std::vector<uint8_t>> data, bool headRoom) {
  Refs r = GetRefs();
  if (!r.handle || !data) return -1;
  // Read before the move, which leaves data empty; the log line needs it afterwards. For packed
  // frames it includes the head room.
  size_t size = data->size();
  if (r.handle->Send(std::move(data), si::WEBSOCKET_DATA_BINARY, headRoom) == 0) return 0;
  base::LogWrite(base::LOG_LEVEL_ERROR, "[CHANNEL_INTERFACE]send data failed[%zu]", size);
  return -1;
}

void CChannelControl::UpdateAuthString(const char* sessionId) {
  if (!sessionId || !has_sys_) return;
  size_t n = std::strlen(sessionId);
  // The array needs a byte for the NUL, so 255 characters fit. A longer id is refused whole, since
  // a cut one would name a different session.
  if (n >= sizeof sys_.sessionId) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CHANNEL_INTERFACE]session id too long[%zu]", n);
    return;
  }
  std::lock_guard<std::mutex> lock(session_mu_);
  std::memcpy(sys_.sessionId, sessionId, n + 1);
  // Requests being packed keep the old string. The new one is used from the next call to Session.
  session_ = std::make_shared<const std::string>(sessionId, n);
}

int CChannelControl::SendInKeyReq(bool down, signed char key) {
  if (!Ready(FN("SendInKeyReq"))) return -1;
  // Key codes spell out what the user types: only the key state is logged.
  base::LogWrite(base::LOG_LEVEL_DEBUG, "[CHANNEL_INTERFACE]input key req[%d]", int{down});
  return PackAndSend(kTableRoom, [&](char* b, int l) {
    return IChannelProtoInterface::PackInKeyboardReq(b, l, key, down);
  });
}

int CChannelControl::SendInTouchReq(int action, const int* xs, const int* ys, int count) {
  if (!Ready(FN("SendInTouchReq"))) return -1;
  // Points after the eighth are left out and the rest are still sent.
  if (count > 8) count = 8;
  if (count <= 0) {
    // Actions 0 and 2 make no sense without a position. Other actions may come without points, and
    // the arrays may then be null.
    if (action == 0 || action == 2) return -1;
    count = 0;
  } else {
    if (!xs || !ys) return -1;
    if (action == 2) {
      std::lock_guard<std::mutex> lock(touch_mu_);
      uint64_t now = Now();
      // With the last move sent at 1000, one at 1015 is dropped and one at 1020 goes out. A drop
      // returns 0, as it is no error for the caller, and does not move the reference time.
      if (static_cast<int64_t>(now - last_touch_move_) < static_cast<int64_t>(kTouchMoveGapMs))
        return 0;
      last_touch_move_ = now;
    }
  }
  // Eight bytes a point leave room for two 32-bit coordinates.
  return PackAndSend(kTableRoom + 8 * static_cast<size_t>(count), [&](char* b, int l) {
    return IChannelProtoInterface::PackInTouchReq(b, l, count, action, xs, ys);
  });
}

int CChannelControl::SendInMouseReq(int button, bool down) {
  if (!Ready(FN("SendInMouseReq"))) return -1;
  return PackAndSend(kTableRoom, [&](char* b, int l) {
    return IChannelProtoInterface::PackInMouseReq(b, l, button, down);
  });
}

int CChannelControl::SendInMouseWheelReq(int delta) {
  if (!Ready(FN("SendInMouseWheelReq"))) return -1;
  return PackAndSend(kTableRoom, [&](char* b, int l) {
    return IChannelProtoInterface::PackInMouseWheelReq(b, l, delta);
  });
}

int CChannelControl::SendInMouseMoveReq(int16_t x, int16_t y) {
  if (!Ready(FN("SendInMouseMoveReq"))) return -1;
  return PackAndSend(kTableRoom, [&](char* b, int l) {
    return IChannelProtoInterface::PackInMouseMoveReq(b, l, x, y);
  });
}

int CChannelControl::SendInLocationReq(float v1, float v2, float v3, float v4, float v5, float v6,
                                       float v7, float v8) {
  if (!Ready(FN("SendInLocationReq"))) return -1;
  return PackAndSend(kTableRoom, [&](char* b, int l) {
    return IChannelProtoInterface::PackInLocationReq(b, l, v1, v2, v3, v4, v5, v6, v7, v8);
  });
}

int CChannelControl::SendInSensorReq(int type, float v1, float v2, float v3) {
  if (!Ready(FN("SendInSensorReq"))) return -1;
  return PackAndSend(kTableRoom, [&](char* b, int l) {
    return IChannelProtoInterface::PackInSensorReq(b, l, type, v1, v2, v3);
  });
}

int CChannelControl::SendMsgTransReq(const char* service, const char* msg) {
  if (!Ready(FN("SendMsgTransReq"))) return -1;
  // Null has to be refused here, since TextRoom would quietly count it as an empty text.
  if (!service || !msg) return -1;
  auto session = Session();
  return PackAndSend(kTableRoom + TextRoom(msg) + TextRoom(service) + TextRoom(session->c_str()),
                     [&](char* b, int l) {
                       return proto::PackMsgTransReq(b, l, msg, service, session->c_str(), Now());
                     });
}

int CChannelControl::SendCopyStringReq(const char* text) {
  if (!Ready(FN("SendCopyStringReq"))) return -1;
  if (!text) return -1;
  if (std::strlen(text) > kMaxInputText) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CHANNEL_INTERFACE]copy string is too long");
    return -1;
  }
  return PackAndSend(kTableRoom + TextRoom(text), [&](char* b, int l) {
    return IChannelProtoInterface::PackInCopyReq(b, l, text);
  });
}

int CChannelControl::SendInputStringReq(const char* text) {
  if (!Ready(FN("SendInputStringReq"))) return -1;
  if (!text) return -1;
  // The length is kept because it is used twice, for the limit and for the log line.
  size_t n = std::strlen(text);
  if (n > kMaxInputText) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CHANNEL_INTERFACE]input string is too long");
    return -1;
  }
  // Typed text stays out of the log; its length is enough to follow a session.
  base::LogWrite(base::LOG_LEVEL_DEBUG, "[CHANNEL_INTERFACE]input string req[length %zu]", n);
  return PackAndSend(kTableRoom + TextRoom(text), [&](char* b, int l) {
    return IChannelProtoInterface::PackInStringReq(b, l, text);
  });
}

int CChannelControl::SendMsgTransRes(const char* service, int code) {
  if (!Ready(FN("SendMsgTransRes"))) return -1;
  if (!service) return -1;
  auto session = Session();
  return PackAndSend(kTableRoom + TextRoom(service) + TextRoom(session->c_str()),
                     [&](char* b, int l) {
                       return proto::PackMsgTransRes(b, l, code, service, session->c_str(), Now());
                     });
}

int CChannelControl::SendPlayControlReq(bool playVideo, bool playAudio) {
  if (!Ready(FN("SendPlayControlReq"))) return -1;
  std::unique_lock<std::mutex> lock(deferred_play_mu_);
  uint64_t now = Now();
  if (static_cast<int64_t>(now - play_last_send_) >= kRateGapMs) {
    // A request sent directly is newer than one that is waiting, so the waiting one is dropped and
    // cannot undo it later.
    play_pending_ = false;
    play_last_send_ = now;
    // Released before sending, so another caller is not held up by the packing.
    lock.unlock();
    return DoPlayControl(playVideo, playAudio);
  }
  // One request can wait, and a later one overwrites it: of three quick changes the last is sent.
  // The result 0 means accepted, not yet sent.
  play_pending_ = true;
  play_video_ = playVideo;
  play_audio_ = playAudio;
  base::LogWrite(base::LOG_LEVEL_DEBUG,
                 "[CHANNEL_INTERFACE][%s]SendPlayControlReq [%d][%d] too quick; delay send",
                 sys_.instanceNo, int{playVideo}, int{playAudio});
  return 0;
}

int CChannelControl::SendSetVideoParamReq(int fps, int bitrate, int width, int height) {
  if (!Ready(FN("SendSetVideoParamReq"))) return -1;
  // Video parameters have their own lock and last send time, so a play control request does not
  // hold them back.
  std::unique_lock<std::mutex> lock(deferred_video_mu_);
  uint64_t now = Now();
  if (static_cast<int64_t>(now - video_last_send_) >= kRateGapMs) {
    video_pending_ = false;
    video_last_send_ = now;
    lock.unlock();
    return DoSetVideoParam(fps, bitrate, width, height);
  }
  video_pending_ = true;
  video_fps_ = fps;
  video_bitrate_ = bitrate;
  video_width_ = width;
  video_height_ = height;
  base::LogWrite(base::LOG_LEVEL_DEBUG,
                 "[CHANNEL_INTERFACE][%s]SendSetVideoParamReq [%d][%d][%d][%d] too quick; delay send",
                 sys_.instanceNo, fps, bitrate, width, height);
  return 0;
}

void CChannelControl::FlushDeferred() {
  {
    std::lock_guard<std::mutex> lock(deferred_video_mu_);
    uint64_t now = Now();
    // Strictly more than the gap is needed here: after a send at 5000, an echo at 6000 leaves the
    // request waiting and one at 6001 sends it.
    if (video_pending_ && static_cast<int64_t>(now - video_last_send_) > kRateGapMs) {
      DoSetVideoParam(video_fps_, video_bitrate_, video_width_, video_height_);
      video_pending_ = false;
      video_last_send_ = now;
      base::LogWrite(base::LOG_LEVEL_DEBUG,
                     "[CHANNEL_INTERFACE][%s]Delay SendSetVideoParamReq [%d][%d][%d][%d]",
                     sys_.instanceNo, video_fps_, video_bitrate_, video_width_, video_height_);
    }
  }
  {
    std::lock_guard<std::mutex> lock(deferred_play_mu_);
    uint64_t now = Now();
    if (play_pending_ && static_cast<int64_t>(now - play_last_send_) > kRateGapMs) {
      // The lock is held through the send, so a newer request cannot slip in between and have its
      // pending flag cleared. DoPlayControl does not take this lock, so it can be called here.
      DoPlayControl(play_video_, play_audio_);
      play_pending_ = false;
      play_last_send_ = now;
      base::LogWrite(base::LOG_LEVEL_DEBUG, "[CHANNEL_INTERFACE][%s]Delay SendPlayControlReq [%d][%d]",
                     sys_.instanceNo, int{play_video_}, int{play_audio_});
    }
  }
}

int CChannelControl::DoPlayControl(bool playVideo, bool playAudio) {
  base::LogWrite(base::LOG_LEVEL_DEBUG,
                 "[CHANNEL_INTERFACE][%s] SendPlayControlReq playVideo[%d] playAudio[%d]",
                 sys_.instanceNo, int{playVideo}, int{playAudio});
  {
    std::lock_guard<std::mutex> lock(play_mu_);
    // A state equal to the last one sent counts as done and puts nothing on the wire.
    if (last_play_video_ == playVideo && last_play_audio_ == playAudio) return 0;
  }
  auto session = Session();
  int rc = PackAndSend(kTableRoom + TextRoom(session->c_str()), [&](char* b, int l) {
    // The packer takes audio before video, the reverse of this method's parameters.
    return proto::PackPlayControlReq(b, l, playAudio, playVideo, session->c_str(), Now());
  });
  // The remembered state changes after a successful send, so the same request can be repeated
  // after a failure.
  if (rc != 0) return -1;
  std::lock_guard<std::mutex> lock(play_mu_);
  last_play_video_ = playVideo;
  last_play_audio_ = playAudio;
  return 0;
}

// Unlike play control, equal values are sent again, as no last state is kept for them.
int CChannelControl::DoSetVideoParam(int fps, int bitrate, int width, int height) {
  base::LogWrite(base::LOG_LEVEL_INFO,
                 "[CHANNEL_INTERFACE][%s] SetVideoParam fps[%d] Bitrate[%d] size[%d*%d]",
                 sys_.instanceNo, fps, bitrate, width, height);
  auto session = Session();
  return PackAndSend(kTableRoom + TextRoom(session->c_str()), [&](char* b, int l) {
    return proto::PackSetVideoParamReq(b, l, fps, bitrate, width, height, session->c_str(), Now());
  });
}

int CChannelControl::SendInMicParamReq(int format, int sampleRate, int value) {
  if (!Ready(FN("SendInMicParamReq"))) return -1;
  return PackAndSend(kTableRoom, [&](char* b, int l) {
    return IChannelProtoInterface::PackInMicHeadReq(b, l, format, sampleRate, value);
  });
}

namespace {

// A raw media frame behind the head room; sizes the 32-bit length cannot
// carry are refused rather than sent with a truncated length.
std::shared_ptr<std::vector<uint8_t>> RawFrame(uint32_t type, const void* data, size_t size) {
  // An empty payload is allowed, even with a null pointer, and gives a frame with just its head.
  if (size > kMaxPayloadLen || (size > 0 && data == nullptr)) return nullptr;
  std::shared_ptr<std::vector<uint8_t>> buf;
  try {
    buf = std::make_shared<std::vector<uint8_t>>(kHeadRoom + kFrameHeadLen + size);
  } catch (...) {
    return nullptr;
  }
  PutBE32(buf->data() + kHeadRoom, type);
  // The length counts the payload and leaves out the frame head.
  PutBE32(buf->data() + kHeadRoom + 4, static_cast<uint32_t>(size));
  // memcpy must not be given a null pointer even for zero bytes, hence the test.
  if (size > 0) std::memcpy(buf->data() + kHeadRoom + kFrameHeadLen, data, size);
  return buf;
}

}  // namespace

int CChannelControl::SendInMicDataReq(const void* data, size_t size) {
  if (!Ready(FN("SendInMicDataReq"))) return -1;
  // Media data is copied once, straight behind the frame head, and does not go through a packer. A
  // refused size or a failed allocation comes back as null and turns into -1.
  auto buf = RawFrame(kMicData, data, size);
  return buf ? SendData(std::move(buf), true) : -1;
}

int CChannelControl::SendInCameraParamReq(int value1, int value2, int value3, const char* data,
                                          int dataLength) {
  if (!Ready(FN("SendInCameraParamReq"))) return -1;
  // A negative length would become a huge size in the cast below.
  if (dataLength < 0) return -1;
  return PackAndSend(kTableRoom + static_cast<size_t>(dataLength), [&](char* b, int l) {
    return IChannelProtoInterface::PackInCameraHeadReq(b, l, value1, value2, value3, data,
                                                       dataLength);
  });
}

int CChannelControl::SendInCameraDataReq(const void* data, size_t size) {
  if (!Ready(FN("SendInCameraDataReq"))) return -1;
  auto buf = RawFrame(kCameraData, data, size);
  return buf ? SendData(std::move(buf), true) : -1;
}

int CChannelControl::SendSetRotationReq(int rotation, int value) {
  if (!Ready(FN("SendSetRotationReq"))) return -1;
  return PackAndSend(kTableRoom, [&](char* b, int l) {
    return IChannelProtoInterface::PackSetRotation(b, l, rotation, value,
                                                   static_cast<int64_t>(Now()));
  });
}

int CChannelControl::SendInputModeReq(int mode) {
  if (!Ready(FN("SendInputModeReq"))) return -1;
  auto session = Session();
  return PackAndSend(kTableRoom + TextRoom(session->c_str()), [&](char* b, int l) {
    return IChannelProtoInterface::PackInputChange(b, l, mode, session->c_str(),
                                                   static_cast<int64_t>(Now()));
  });
}

int CChannelControl::SendDummyReq() {
  if (!Ready(FN("SendDummyReq"))) return -1;
  // This frame carries no table, so the frame head and one byte are enough room.
  return PackAndSend(kFrameHeadLen + 1, [](char* b, int l) {
    return IChannelProtoInterface::PackDummy(b, l);
  });
}

int CChannelControl::SendWRAnswerReq(const char* answer) {
  if (!Ready(FN("SendWRAnswerReq"))) return -1;
  if (!answer) return -1;
  auto session = Session();
  return PackAndSend(kTableRoom + TextRoom(answer) + TextRoom(session->c_str()),
                     [&](char* b, int l) {
                       return proto::PackAnswerReq(b, l, answer, session->c_str(), Now());
                     });
}

int CChannelControl::SendWRCandidateReq(int mlineindex, const char* mid, const char* candidate) {
  if (!Ready(FN("SendWRCandidateReq"))) return -1;
  // The candidate is required, while TextRoom counts a null mid as an empty text.
  if (!candidate) return -1;
  auto session = Session();
  return PackAndSend(
      kTableRoom + TextRoom(candidate) + TextRoom(mid) + TextRoom(session->c_str()),
      [&](char* b, int l) {
        return proto::PackCandidateReq(b, l, candidate, mid, mlineindex, session->c_str(), Now());
      });
}

}  // namespace channel_interface
