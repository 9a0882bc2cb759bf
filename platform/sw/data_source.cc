// The data source: one stream's connection to its node, login, notices,
// reconnects and input.
#include <cstring>

#include "platform/sw/sw_internal.h"
#include "sdk/base/base.h"

using socket_interface::IWebsocketHandleInterface;
using socket_interface::ITimerHandleInterface;
using socket_interface::WebsocketDataType;
using socket_interface::WebsocketState;
using sw_internal::Log;

namespace {

constexpr int kReconnectAttempts = 3;
constexpr uint64_t kRetryIntervalMs = 1000;
constexpr uint64_t kPingIntervalMs = 1000;
constexpr int kMaxPointers = 10;

// Copies exactly length bytes, so zero bytes inside the text survive. A null pointer or negative
// length gives -1 and leaves out untouched; length 0 gives an empty string.
int Text(const char* text, int length, std::string* out) {
  if (text == nullptr || length < 0) return -1;
  out->assign(text, static_cast<size_t>(length));
  return 0;
}

}  // namespace

SWDataSourceListener::~SWDataSourceListener() = default;
void SWDataSourceListener::onConnected() {}
void SWDataSourceListener::onDisconnected(int) {}
// The core calls only this two-argument form. The default drops the text and passes the code on,
// so a listener that overrides just the one-argument form still hears of it.
void SWDataSourceListener::onDisconnected(int code, const char*) { onDisconnected(code); }
void SWDataSourceListener::onReconnecting(int) {}
void SWDataSourceListener::onNetworkDelay(const char*) {}
void SWDataSourceListener::onControlVideo(int, int) {}
void SWDataSourceListener::onCopyFromRemote(const char*, int) {}
void SWDataSourceListener::onVideoQualityChange(const char*) {}

namespace sw_internal {

SourceCore::SourceCore(unsigned id, SWDataSourceListener* listener) : player_id(id), listener_(listener) {
  login.play.assign(12, 0);
}

// Runs one listener call with gate_ held from the check to the return, which lets Stop wait for
// it. Call it without mutex: a listener may call back into the data source, whose methods lock
// mutex, and that one is not recursive. gate_ is recursive so that a listener may call stop() from
// inside its callback.
template <typename F>
void SourceCore::Notify(F&& call) {
  std::lock_guard<std::recursive_mutex> gate(gate_);
  if (gate_closed_ || listener_ == nullptr) return;
  call(listener_);
}

void SourceCore::SetSink(std::weak_ptr<MediaSink> s) {
  std::lock_guard<std::mutex> lock(mutex);
  sink = std::move(s);
}

// Returning 0 means only that the connection was queued; a successful login arrives later as
// onConnected. After a failed Connect the phase is still kIdle, so Start may be called again, but
// not once a connection was queued.
int SourceCore::Start() {
  std::lock_guard<std::mutex> lock(mutex);
  if (stopped || phase != Phase::kIdle) return -1;
  if (ip.empty() || port == 0) {
    Log(base::LOG_LEVEL_ERROR, "source of player %u: no node address", player_id);
    return -1;
  }
  return Connect() ? 0 : -1;
}

// Needs mutex held by the caller, as it writes handle and phase. Both change only after the engine
// took the new websocket, so on false the caller decides itself which phase comes next.
bool SourceCore::Connect() {
  auto engine = SWRuntime::getInstance()->impl()->Engine();
  if (!engine) return false;
  auto h = IWebsocketHandleInterface::Create();
  // Hosts in brackets for IPv6 literals.
  const bool v6 = ip.find(':') != std::string::npos;
  const std::string url = "wss://" + (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port) + "/";
  if (h->Init(url.c_str(), shared_from_this(), nullptr) != 0 || engine->AddWebsocket(h) != 0) {
    Log(base::LOG_LEVEL_ERROR, "source of player %u: cannot connect %s", player_id, url.c_str());
    return false;
  }
  handle = h;
  phase = Phase::kConnecting;
  Log(base::LOG_LEVEL_INFO, "source of player %u: connecting %s pad=%s session=%s", player_id, url.c_str(),
      login.padCode.c_str(), Fingerprint(login.sessionId).c_str());
  return true;
}

// Needs mutex held; works with whichever of the three exist. Clearing the pointers matters as much
// as stopping, because late callbacks are recognised by comparing with these members.
void SourceCore::Teardown() {
  if (handle) handle->Uninit();
  handle.reset();
  if (ping_timer) ping_timer->Stop();
  ping_timer.reset();
  if (retry_timer) retry_timer->Stop();
  retry_timer.reset();
}

// Ends the stream for good without a listener call; a second call returns 0. The gate is released
// before mutex is taken: a listener callback holds gate_ and may be waiting for mutex, so waiting
// for the gate with mutex held could deadlock.
int SourceCore::Stop() {
  {
    // Waits for a callback in progress on another thread; none starts after.
    std::lock_guard<std::recursive_mutex> gate(gate_);
    gate_closed_ = true;
  }
  std::lock_guard<std::mutex> lock(mutex);
  if (stopped) return 0;
  stopped = true;
  phase = Phase::kEnded;
  Teardown();
  Log(base::LOG_LEVEL_INFO, "source of player %u: stopped", player_id);
  return 0;
}

// Gives -1 in any phase but kLoggedIn, so input is not queued during a reconnect. The handle is
// copied under the lock and used outside it; the copy keeps the object alive if Teardown resets
// the member meanwhile.
int SourceCore::SendText(const std::string& text) {
  std::shared_ptr<IWebsocketHandleInterface> h;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (phase != Phase::kLoggedIn) return -1;
    h = handle;
  }
  if (!h) return -1;
  auto buffer = std::make_shared<std::vector<uint8_t>>(text.begin(), text.end());
  return h->Send(buffer, socket_interface::WEBSOCKET_DATA_TEXT, false) == 0 ? 0 : -1;
}

// Follows the phase check and locking of SendText. Null data is refused even with length 0.
int SourceCore::SendMedia(uint8_t tag, int kind, const char* data, int length) {
  if (data == nullptr || length < 0) return -1;
  std::shared_ptr<IWebsocketHandleInterface> h;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (phase != Phase::kLoggedIn) return -1;
    h = handle;
  }
  if (!h) return -1;
  const std::string message = swwire::MediaMessage(tag, static_cast<uint32_t>(kind), data, length);
  auto buffer = std::make_shared<std::vector<uint8_t>>(message.begin(), message.end());
  return h->Send(buffer, socket_interface::WEBSOCKET_DATA_BINARY, false) == 0 ? 0 : -1;
}

// An open socket is not yet a session: the login text is sent and phase stays kConnecting until
// OnText reads the node's "login" reply. The text is built under the lock because the setters
// write login under it.
void SourceCore::OnState(std::shared_ptr<IWebsocketHandleInterface> h, WebsocketState state, void*) {
  if (state == socket_interface::WEBSOCKET_CONNECTED) {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (h != handle || phase != Phase::kConnecting) return;
      text = swwire::LoginText(login);
    }
    auto buffer = std::make_shared<std::vector<uint8_t>>(text.begin(), text.end());
    h->Send(buffer, socket_interface::WEBSOCKET_DATA_TEXT, false);
    return;
  }
  if (state == socket_interface::WEBSOCKET_CLOSED || state == socket_interface::WEBSOCKET_CONNECT_ERROR ||
      state == socket_interface::WEBSOCKET_RESOLVE_FAILED || state == socket_interface::WEBSOCKET_DESTROYED) {
    OnDropped(h);
  }
}

// Decides what a lost connection leads to. With reconnects allowed, the first loss sets attempt to
// 1 and connects at once; further losses wait for a timer that raises attempt to 2 and then 3; a
// loss at 3 ends the stream with onDisconnected. A successful login sets attempt back to 0.
// Decisions are made under mutex, and the listener is told after its release.
void SourceCore::OnDropped(const std::shared_ptr<IWebsocketHandleInterface>& h) {
  int attempt_now = 0;
  bool lost = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (h != handle || stopped) return;  // an old connection's late event
    handle->Uninit();
    handle.reset();
    if (ping_timer) ping_timer->Stop();
    ping_timer.reset();
    if (!SWRuntime::getInstance()->isRunning()) {
      // The runtime is shutting down: end without a word.
      phase = Phase::kEnded;
      return;
    }
    const bool was_retrying = attempt > 0;
    if (!login.reconnectable || (was_retrying && attempt >= kReconnectAttempts)) {
      phase = Phase::kEnded;
      lost = true;
    } else if (!was_retrying) {
      attempt = 1;
      attempt_now = 1;
      // When Connect fails here, attempt stays 1 and the timer for attempt 2 is added further
      // down, after the listener heard of attempt 1.
      if (!Connect()) phase = Phase::kWaitingRetry;
    } else {
      // The next attempt waits for its slot a second later.
      phase = Phase::kWaitingRetry;
      retry_timer = ITimerHandleInterface::Create(shared_from_this(), kRetryIntervalMs, 0, nullptr);
      auto engine = SWRuntime::getInstance()->impl()->Engine();
      if (!engine || engine->AddTimer(retry_timer) != 0) {
        retry_timer.reset();
        phase = Phase::kEnded;
        lost = true;
      }
    }
  }
  if (attempt_now > 0) {
    Log(base::LOG_LEVEL_WARN, "source of player %u: connection lost, reconnecting (%d)", player_id, attempt_now);
    Notify([&](SWDataSourceListener* l) { l->onReconnecting(attempt_now); });
    std::lock_guard<std::mutex> lock(mutex);
    // Checked anew because mutex was free during the callback, in which the listener may have
    // called stop().
    if (phase == Phase::kWaitingRetry && !retry_timer && !stopped) {
      // The first attempt could not even be queued: the next one follows.
      retry_timer = ITimerHandleInterface::Create(shared_from_this(), kRetryIntervalMs, 0, nullptr);
      auto engine = SWRuntime::getInstance()->impl()->Engine();
      if (!engine || engine->AddTimer(retry_timer) != 0) retry_timer.reset();
    }
  }
  if (lost) {
    Log(base::LOG_LEVEL_ERROR, "source of player %u: connection lost for good", player_id);
    Notify([](SWDataSourceListener* l) { l->onDisconnected(kSWDisconnectLost, "connection lost"); });
  }
}

// Serves both timers and tells them apart by pointer, so one that was already replaced or cleared
// does nothing. attempt goes up before Connect, so a reconnect that cannot even be queued still
// uses up one of the three.
void SourceCore::OnTimer(std::shared_ptr<ITimerHandleInterface> timer, void*) {
  std::shared_ptr<IWebsocketHandleInterface> h;
  std::string ping;
  int attempt_now = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped) return;
    if (timer == ping_timer && phase == Phase::kLoggedIn) {
      h = handle;
      ping = swwire::PingText(++ping_seq, base::GetClockTimeMs());
    } else if (timer == retry_timer && phase == Phase::kWaitingRetry) {
      retry_timer.reset();
      attempt_now = ++attempt;
      if (!Connect()) {
        // Counted as a failed attempt: fall through to the next slot or the end.
        phase = Phase::kWaitingRetry;
      }
    }
  }
  if (h) {
    auto buffer = std::make_shared<std::vector<uint8_t>>(ping.begin(), ping.end());
    h->Send(buffer, socket_interface::WEBSOCKET_DATA_TEXT, false);
  }
  if (attempt_now > 0) {
    Log(base::LOG_LEVEL_WARN, "source of player %u: reconnecting (%d)", player_id, attempt_now);
    Notify([&](SWDataSourceListener* l) { l->onReconnecting(attempt_now); });
    bool lost = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Holds only when Connect failed above: at attempt 2 another timer is set, at attempt 3 the
      // stream ends.
      if (!stopped && phase == Phase::kWaitingRetry && !retry_timer) {
        if (attempt >= kReconnectAttempts) {
          phase = Phase::kEnded;
          lost = true;
        } else {
          retry_timer = ITimerHandleInterface::Create(shared_from_this(), kRetryIntervalMs, 0, nullptr);
          auto engine = SWRuntime::getInstance()->impl()->Engine();
          if (!engine || engine->AddTimer(retry_timer) != 0) retry_timer.reset();
        }
      }
    }
    if (lost) Notify([](SWDataSourceListener* l) { l->onDisconnected(kSWDisconnectLost, "connection lost"); });
  }
}

void SourceCore::OnTimerClose(std::shared_ptr<ITimerHandleInterface>, void*) {}

// Accepts data of the current connection only. Binary messages count after login, and of those
// just video of kind 0 with a payload goes to the sink. The sink is called with mutex released,
// and the local shared_ptr keeps it alive for the call.
void SourceCore::OnRecv(std::shared_ptr<IWebsocketHandleInterface> h, const uint8_t* data, uint64_t len,
                        WebsocketDataType type, void*) {
  std::shared_ptr<MediaSink> media_sink;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (h != handle || stopped) return;
    if (type == socket_interface::WEBSOCKET_DATA_BINARY) {
      if (phase != Phase::kLoggedIn) return;
      media_sink = sink.lock();
    }
  }
  if (type == socket_interface::WEBSOCKET_DATA_TEXT) {
    OnText(reinterpret_cast<const char*>(data), len);
    return;
  }
  swwire::Media media;
  if (!media_sink || !swwire::ParseMedia(data, len, &media)) return;
  if (media.tag == swwire::kTagVideo && media.kind == 0 && media.length > 0) {
    media_sink->OnVideoUnit(media.data, media.length);
  }
}

// Handles one text notice by its type; unknown types are ignored. State changes under mutex before
// Notify runs, so a listener that queries the data source in its callback finds the new state.
void SourceCore::OnText(const char* data, size_t len) {
  const swwire::Message m = swwire::Parse(data, len);
  if (!m.valid) {
    Log(base::LOG_LEVEL_WARN, "source of player %u: unreadable notice of %zu bytes", player_id, len);
    return;
  }
  if (m.type == "login") {
    // The fallback of -1 makes a login reply without a code count as refused.
    const int code = static_cast<int>(m.I("code", -1));
    std::shared_ptr<IWebsocketHandleInterface> h;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (phase != Phase::kConnecting) return;
      if (code != 0) {
        phase = Phase::kEnded;
        // With handle cleared, a close event that follows no longer passes the check in OnDropped,
        // so a refused login is not retried.
        Teardown();
      } else {
        phase = Phase::kLoggedIn;
        attempt = 0;
        ping_timer = ITimerHandleInterface::Create(shared_from_this(), kPingIntervalMs, kPingIntervalMs, nullptr);
        auto engine = SWRuntime::getInstance()->impl()->Engine();
        if (!engine || engine->AddTimer(ping_timer) != 0) ping_timer.reset();
      }
    }
    if (code != 0) {
      Log(base::LOG_LEVEL_ERROR, "source of player %u: login refused with %d", player_id, code);
      const std::string msg = m.S("msg");
      Notify([&](SWDataSourceListener* l) { l->onDisconnected(code, msg.c_str()); });
    } else {
      Log(base::LOG_LEVEL_INFO, "source of player %u: logged in", player_id);
      Notify([](SWDataSourceListener* l) { l->onConnected(); });
    }
  } else if (m.type == "video") {
    const int w = static_cast<int>(m.I("width")), hgt = static_cast<int>(m.I("height"));
    {
      std::lock_guard<std::mutex> lock(mutex);
      video_width = w;
      video_height = hgt;
    }
    Notify([&](SWDataSourceListener* l) { l->onControlVideo(w, hgt); });
  } else if (m.type == "delay") {
    const std::string json = "{\"delayTime\":" + std::to_string(m.I("delayTime")) + "}";
    Notify([&](SWDataSourceListener* l) { l->onNetworkDelay(json.c_str()); });
  } else if (m.type == "pong") {
    // Round trip from the time OnTimer put into the ping: sent at 5000 and handled at 5042 gives
    // {"delayTime":42}. This relies on the node returning that time unchanged; a negative result
    // is reported as 0.
    const int64_t rtt = base::GetClockTimeMs() - m.I("time");
    const std::string json = "{\"delayTime\":" + std::to_string(rtt < 0 ? 0 : rtt) + "}";
    Notify([&](SWDataSourceListener* l) { l->onNetworkDelay(json.c_str()); });
  } else if (m.type == "clipboard") {
    std::string json = "{\"content\":";
    swwire::AppendJsonString(&json, m.S("content"));
    json += '}';
    Notify([&](SWDataSourceListener* l) { l->onCopyFromRemote(json.c_str(), static_cast<int>(json.size())); });
  } else if (m.type == "rotation") {
    std::shared_ptr<MediaSink> s;
    {
      std::lock_guard<std::mutex> lock(mutex);
      s = sink.lock();
    }
    if (s) s->OnRotation(static_cast<int>(m.I("rotation")));
  } else if (m.type == "disconnect") {
    const int code = static_cast<int>(m.I("code"));
    {
      std::lock_guard<std::mutex> lock(mutex);
      // A disconnect notice from the node is final even when login.reconnectable is set: clearing
      // handle keeps a following close event from starting a reconnect.
      if (phase == Phase::kEnded) return;
      phase = Phase::kEnded;
      Teardown();
    }
    Log(base::LOG_LEVEL_WARN, "source of player %u: node disconnected with 0x%x", player_id, code);
    Notify([&](SWDataSourceListener* l) { l->onDisconnected(code, "disconnected by the node"); });
  }
}

}  // namespace sw_internal

SWDataSource::SWDataSource(unsigned playerId, SWDataSourceListener* listener)
    : core_(std::make_shared<sw_internal::SourceCore>(playerId, listener)) {}

// Closes the gate, so no listener call starts afterwards even if a websocket or timer still holds
// the core.
SWDataSource::~SWDataSource() { core_->Stop(); }

// The address is read at each Connect and login at each LoginText, so values set during a session
// take effect with the next reconnect. Null strings are refused before anything is changed.
int SWDataSource::setLoginParams(const char* ip, unsigned short port, int userId, const char* sessionId,
                                 const char* padCode, int flag) {
  if (ip == nullptr || sessionId == nullptr || padCode == nullptr) return -1;
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->ip = ip;
  core_->port = port;
  core_->login.userId = userId;
  core_->login.sessionId = sessionId;
  core_->login.padCode = padCode;
  core_->login.flag = flag;
  return 0;
}

int SWDataSource::setPlayParams(const char* text, int p0, int p1, int p2, int p3, int p4, int p5, int p6,
                                int p7, int p8, int p9, int p10, int p11) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->login.playText = text != nullptr ? text : "";
  core_->login.play = {p0, p1, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11};
  return 0;
}

// The list keeps the argument order, with y between height and bitrate and not next to x. When not
// logged in, the level is only stored for the next login and 0 is returned. Otherwise it is also
// sent, after the lock is released, because SendText locks the same mutex.
int SWDataSource::setVideoLevel(int mode, int x, int width, int height, int y, int bitrate, int fps) {
  std::vector<int> level{mode, x, width, height, y, bitrate, fps};
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->login.level = level;
    if (core_->phase != sw_internal::SourceCore::Phase::kLoggedIn) return 0;
  }
  return core_->SendText(swwire::LevelText(level));
}

int SWDataSource::setBusinessType(int type) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->login.businessType = type;
  return 0;
}

int SWDataSource::setReconnectable(bool reconnectable) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->login.reconnectable = reconnectable;
  return 0;
}

int SWDataSource::setAutoControlVideoQuality(int mode) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->login.autoQuality = mode;
  return 0;
}

int SWDataSource::setKeyboardParams(int mode, int value) { return sendActiveKeyboard(mode, value); }

unsigned SWDataSource::getPlayerId() const { return core_->player_id; }

int SWDataSource::stop() { return core_->Stop(); }

int SWDataSource::screenCast(int mode) { return core_->SendText(swwire::ScreenCastText(mode)); }

// Gives the size from the node's last "video" notice; until one with both sides above 0 has come,
// returns -1 and leaves level untouched.
int SWDataSource::getVideoLevelResult(VideoLevel& level) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  if (core_->video_width <= 0 || core_->video_height <= 0) return -1;
  level.width = core_->video_width;
  level.height = core_->video_height;
  return 0;
}

int SWDataSource::sendKeyEvent(int action, int code) { return core_->SendText(swwire::KeyText(action, code)); }

// Each array must hold pointerCount entries, from 1 to kMaxPointers. pressures may be null, and
// each point then gets 0.0; null xs or ys gives -1 and sends nothing.
int SWDataSource::sendTouchEvent(int action, int pointerCount, int* xs, int* ys, float* pressures) {
  if (pointerCount < 1 || pointerCount > kMaxPointers || xs == nullptr || ys == nullptr) return -1;
  std::vector<swwire::TouchPoint> points;
  for (int i = 0; i < pointerCount; ++i) points.push_back({xs[i], ys[i], pressures != nullptr ? pressures[i] : 0.0f});
  return core_->SendText(swwire::TouchText(action, points));
}

int SWDataSource::sendInputString(const char* text, int length) {
  std::string s;
  if (Text(text, length, &s) != 0) return -1;
  return core_->SendText(swwire::InputText(s));
}

int SWDataSource::copyToRemote(const char* text, int length, bool flag) {
  std::string s;
  if (Text(text, length, &s) != 0) return -1;
  return core_->SendText(swwire::CopyText(s, flag));
}

// Stored for coming logins and, when logged in, also sent at once. Unlike setVideoLevel, a stopped
// source gives -1 here and not 0.
int SWDataSource::sendActiveKeyboard(int mode, int value) {
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (core_->stopped) return -1;
    core_->login.keyboardMode = mode;
    core_->login.keyboardValue = value;
    if (core_->phase != sw_internal::SourceCore::Phase::kLoggedIn) return 0;
  }
  return core_->SendText(swwire::KeyboardText(mode, value));
}

int SWDataSource::sendAudio(int kind, const char* data, int length) {
  return core_->SendMedia(swwire::kTagRedirectAudio, kind, data, length);
}

int SWDataSource::sendVideo(int kind, const char* data, int length) {
  return core_->SendMedia(swwire::kTagRedirectVideo, kind, data, length);
}
