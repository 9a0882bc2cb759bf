#include "app/session/pad_control.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/backend/http_manager.h"
#include "app/core/hash_util.h"
#include "app/core/json_text.h"
#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/core/thread_ids.h"
#include "app/core/utils.h"
#include "app/session/pad_card_base.h"
#include "app/session/pad_form_base.h"
#include "app/session/video_box_new.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/ui/control.h"

using kd_phone_interface::IKDPhoneInterface;
using kd_phone_interface::IKDPhoneNotic;

namespace {

// Fixed for every fingerprint: 30 characters, the last "|".
constexpr char kFingerprintLabel[] = "vantorix-session-credential-1|";
static_assert(sizeof(kFingerprintLabel) - 1 == 30);

constexpr PadControl::LevelRow kLevels[] = {
    {720, 1280, 30, 2097152}, {540, 960, 20, 1048576}, {360, 640, 15, 614400},
    {288, 512, 15, 15360},    {182, 323, 1, 1024},
};

std::mutex g_factoryMutex;
PadControl::ConnectionFactory g_factory;
std::mutex g_posterMutex;
PadControl::Poster g_poster;
// The automatic reassignment on error 60103002: once per run.
std::atomic<int> g_reassignments{0};

// The shake gesture's samples, sent in this order in each of three passes.
constexpr float kShakeSamples[4][3] = {
    {18.1404076f, -13.0187263f, 14.3840733f},
    {-18.2266006f, 12.6749039f, 0.493712008f},
    {-18.2266006f, 14.3008575f, 14.3862724f},
    {13.8038635f, -12.2254028f, 13.7585411f},
};
constexpr int kShakeSteps = 12;
constexpr int64_t kShakeSpacingMs = 100;
constexpr int kReassignErrorCode = 60103002;
// The session's notice that it is connecting again after a lost connection.
constexpr int kReconnectingCode = 60701003;

// A pad code as one path segment: anything but letters, digits and "-._~"
// is percent-encoded, so a code cannot change the path it lands in.
std::string pathSegment(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

std::shared_ptr<IKDPhoneInterface> createConnection() {
  PadControl::ConnectionFactory factory;
  {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    factory = g_factory;
  }
  return factory ? factory() : IKDPhoneInterface::CreateKDPhone();
}

// The facade's callback object: it keeps the controller only weakly, so the
// controller's life is decided by its owners and its destructor ends the
// session.
class NoticRelay : public IKDPhoneNotic {
 public:
  NoticRelay(std::weak_ptr<PadControl> control, int64_t generation)
      : control_(std::move(control)), generation_(generation) {}

  void OnError(int code, const char* message) override {
    if (auto c = control_.lock()) c->onSessionError(generation_, code, message);
  }
  void OnCredentialNotic(char* ak, int akSize, char* sk, int skSize) override {
    if (auto c = control_.lock()) {
      c->OnCredentialNotic(ak, akSize, sk, skSize);
    } else {
      if (ak && akSize > 0) ak[0] = '\0';
      if (sk && skSize > 0) sk[0] = '\0';
    }
  }
  int OnChooseVideoFormat(const int* formats, size_t count) override {
    if (auto c = control_.lock()) return c->OnChooseVideoFormat(formats, count);
    return 264;
  }
  void OnPlayNotic(int a, int v, int sr, int ch, int w, int h, int br, int fps, int rot) override {
    if (auto c = control_.lock()) c->OnPlayNotic(a, v, sr, ch, w, h, br, fps, rot);
  }
  void OnScreenNotic(int w, int h, int br, int fps, int rot) override {
    if (auto c = control_.lock()) c->OnScreenNotic(w, h, br, fps, rot);
  }
  void OnClipboardNotic(const char* text) override {
    if (auto c = control_.lock()) c->OnClipboardNotic(text);
  }
  void OnVideoNotic(int w, int h, const char* frame, int length) override {
    if (auto c = control_.lock()) c->OnVideoNotic(w, h, frame, length);
  }
  void OnPlayControlRes(int code, const char* message) override {
    if (auto c = control_.lock()) c->OnPlayControlRes(code, message);
  }
  void OnSetVideoParamRes(int code, const char* message, int fps, int br, int w, int h) override {
    if (auto c = control_.lock()) c->OnSetVideoParamRes(code, message, fps, br, w, h);
  }
  void OnDelayNotic(int delay) override {
    if (auto c = control_.lock()) c->OnDelayNotic(delay);
  }

 private:
  std::weak_ptr<PadControl> control_;
  const int64_t generation_;  // of the start that made the session
};

// Copies a text into a record field; false (field untouched) when it does
// not fit with its terminating zero.
bool putText(char (&field)[256], const std::string& text) {
  if (text.size() >= sizeof field) return false;
  std::memcpy(field, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

void PadControl::setConnectionFactory(ConnectionFactory factory) {
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  g_factory = std::move(factory);
}

PadControl::LevelRow PadControl::levelRow(int level) {
  if (level < 0) level = 0;
  if (level > 4) level = 4;
  return kLevels[level];
}

int PadControl::getInputMode() {
  return StorageManager::getInstance().getIntegerForKey("setting_cloud_keyboard", 0) == 1 ? 2 : 1;
}

std::string PadControl::credentialFingerprint(const std::string& name, const std::string& value) {
  if (value.empty()) return "empty";
  return stringSha256Hex(std::string(kFingerprintLabel) + name + "|" + value).substr(0, 12);
}

PadControl::PadControl(std::shared_ptr<PadInfo> padInfo)
    : m_padInfo(std::move(padInfo)), m_equipmentId(m_padInfo ? m_padInfo->equipmentId : 0) {
  m_videoLevel = 4;
  if (m_padInfo) {
    auto lock = UserManager::getInstance().lock();
    accessKey = m_padInfo->accessKey;
    accessSecretKey = m_padInfo->accessSecretKey;
  }
}

PadControl::~PadControl() {
  resetRecovery("normal-stop");
  stop2("normal-stop");
  m_weakFlag.Cancel();
}

int PadControl::videoThreadId() const { return m_equipmentId > 0 ? kThreadVideo1 + m_equipmentId % 5 : kThreadVideo1; }

void PadControl::setPoster(Poster poster) {
  std::lock_guard<std::mutex> lock(g_posterMutex);
  g_poster = std::move(poster);
}

void PadControl::resetReassignmentForTesting() { g_reassignments = 0; }

bool PadControl::postTask(int threadId, std::function<void()> task, int64_t delayMs) {
  Poster poster;
  {
    std::lock_guard<std::mutex> lock(g_posterMutex);
    poster = g_poster;
  }
  if (poster) return poster(threadId, delayMs, std::move(task));
  if (delayMs > 0) return nbase::ThreadManager::PostDelayedTask(threadId, std::move(task), delayMs);
  return nbase::ThreadManager::PostTask(threadId, std::move(task));
}

PadControl::PadState PadControl::readPad() const {
  PadState s;
  if (!m_padInfo) return s;
  auto lock = UserManager::getInstance().lock();
  s.present = true;
  s.padCode = m_padInfo->padCode;
  s.status = m_padInfo->status;
  s.cvmStatus = m_padInfo->cvmStatus;
  s.windowOpen = m_padInfo->windowOpen;
  return s;
}

std::shared_ptr<IKDPhoneInterface> PadControl::client() {
  std::lock_guard<std::mutex> lock(m_clientMutex);
  return connectionClient;
}

std::shared_ptr<IKDPhoneInterface> PadControl::takeClient() {
  std::lock_guard<std::mutex> lock(m_clientMutex);
  return std::move(connectionClient);
}

// ---------------------------------------------------------------- start, stop

void PadControl::start2() { startFlow(Flow::kPreview); }

void PadControl::start() { startFlow(Flow::kLarge); }

void PadControl::startFlow(Flow flow) {
  std::lock_guard<std::recursive_mutex> serial(m_startStopMutex);
  const bool large = flow == Flow::kLarge;
  const int32_t state = recoveryState.load();
  const PadState pad = readPad();
  if (large) {
    if (state == 1) {
      LogInfo("PadControl::start deferred while credential recovery is fetching padCode={}", pad.padCode);
      return;
    }
    if (state == 3) resetRecovery("manual-large-start");
    LogInfo("PadControl::start input");
    LogInfo("PadControl::start: m_padInfo->padCode.empty()={}  m_padInfo->status={}  m_padInfo->cvmStatus{}",
            pad.padCode.empty(), pad.status, pad.cvmStatus);
  } else {
    if (state == 1 || state == 3) {
      LogInfo("PadControl::start2 blocked by credential recovery state={} padCode={}", state, pad.padCode);
      return;
    }
    LogInfo("PadControl::start2 input");
    LogInfo("PadControl::start2: m_padInfo->padCode.empty()={}  m_padInfo->status={}  m_padInfo->cvmStatus{}",
            pad.padCode.empty(), pad.status, pad.cvmStatus);
  }
  if (!pad.present || pad.padCode.empty() || pad.status == 2 || (pad.cvmStatus != 100 && pad.cvmStatus != 101))
    return;

  if (large) {
    LogInfo("PadControl::start: m_isRunning={}", m_isRunning.load());
  } else {
    LogInfo("PadControl::start2: m_isRunning={}", m_isRunning.load());
    LogInfo("PadControl::start2: {}: ->m_isRunning={} m_status={} ", m_equipmentId, m_isRunning.load(),
            m_status.load());
  }
  if (m_isRunning.load() || m_status.load() == 1) return;

  auto [ak, sk] = getCredentials();
  if (ak.empty() || sk.empty()) {
    if (large)
      LogWarn("PadControl::start credential missing accessKeyLength={} accessSecretKeyLength={}", ak.size(), sk.size());
    else
      LogWarn("PadControl::start2 credential missing accessKeyLength={} accessSecretKeyLength={}", ak.size(), sk.size());
    return;
  }

  const int64_t generation = ++connectionGeneration;
  m_played = false;
  setSessionFingerprints(ak, sk);
  m_status = 1;
  if (large) {
    m_videoLevel = StorageManager::getInstance().getIntegerForKey("quality_level", 1);
  } else {
    LogInfo("PadControl::start2: {}: input ", m_equipmentId);
  }
  {
    const uint64_t cardGeneration = m_cardGeneration.load();
    const uint64_t windowGeneration = m_windowGeneration.load();
    bool fromCard = false;
    VideoRenderSink* sink = getDisplay(&fromCard);
    std::lock_guard<std::recursive_mutex> lock(m_sinkMutex);
    if (m_windowGeneration.load() != windowGeneration) {
      // A window came or went since the lookup: the sink found may die with
      // a closing window, and the window's own change sets the right one
      // (a closing window the card's after clearing itself, an opening one
      // its renderer), so the sink is left to it.
      LogInfo("PadControl::start window changed while starting padCode={}, sink left to the window", pad.padCode);
    } else {
      // A card taken away meanwhile may be gone with its box.
      if (fromCard && m_cardGeneration.load() != cardGeneration) sink = nullptr;
      m_videoRenderSink = sink;
    }
  }
  const int64_t userId = [] {
    auto lock = UserManager::getInstance().lock();
    return UserManager::getInstance().getUserInfo().userId;
  }();
  if (large) LogInfo("PadControl::start {}", pad.padCode);

  if (auto old = takeClient()) old->Uninit();
  std::shared_ptr<IKDPhoneInterface> phone = createConnection();
  if (!phone) {
    if (large)
      LogError("PadControl::start failed to create connection client");
    else
      LogError("PadControl::start2 failed to create connection client");
    m_status = 0;
    tellWindowStartFailed(-1);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    connectionClient = phone;
  }

  char clientId[64];
  std::snprintf(clientId, sizeof clientId, "pc_%lld", static_cast<long long>(userId));
  if (!large) LogInfo("PadControl::start2 userid {}", userId);

  // The session records.
  const std::string baseUrl = AppConfig::getInstance().getSdkBaseUrl();
  kd_phone_interface::KdDataParam data;
  const bool fits = putText(data.baseUrl, baseUrl) && putText(data.userId, clientId) &&
                    putText(data.accessKey, ak) && putText(data.secretKey, sk) && putText(data.padCode, pad.padCode);
  data.playMode = 0;
  data.inputMode = getInputMode();
  const LevelRow row = levelRow(large ? m_videoLevel.load() : 4);
  kd_phone_interface::KdVideoParam video;
  video.format = 264;
  video.width = static_cast<uint16_t>(row.width);
  video.height = static_cast<uint16_t>(row.height);
  video.fps = static_cast<uint16_t>(row.fps);
  video.bitrate = row.bitrate;
  kd_phone_interface::KdSysParam sys;
  kd_phone_interface::KdOutParam out;
  out.renderInWindow = false;  // frames come to OnVideoNotic after StartOut
  out.decodeMode = 0;
  out.outPixelFormat = 1;  // BGRA
  out.sdkPlaysAudio = true;
  out.audioOff = !large;  // a preview is silent until a window takes it over
  auto [akFp, skFp] = getSessionFingerprints();
  LogInfo(
      "01 credential evidence stage=sdk-start padCode={} flow={} connectionGeneration={} recoverySequence={} "
      "akFp={} skFp={}",
      pad.padCode, large ? "large" : "preview-small", generation, recoverySequence.load(), akFp, skFp);

  if (!fits) {
    // A text that does not fit its field would be cut, and a cut key or pad
    // code names another session: refuse the start.
    LogError(
        "PadControl::start session text too long baseUrlLength={} clientIdLength={} accessKeyLength={} "
        "accessSecretKeyLength={} padCodeLength={}",
        baseUrl.size(), std::strlen(clientId), ak.size(), sk.size(), pad.padCode.size());
    takeClient();
    m_status = 0;
    tellWindowStartFailed(-1);
    return;
  }

  const uint64_t errorsBefore = m_errorNotices.load();
  int ret = phone->Init(std::make_shared<NoticRelay>(weak_from_this(), generation), &data, &video, &sys, &out);
  if (ret != 0) {
    if (large) {
      LogError("PadControl::start()-> sdk init failed");
      LogError("PadControl::start()-> sdk init nRet {}", ret);
    } else {
      LogError("PadControl::start2()-> sdk init failed");
      LogError("PadControl::start2()-> sdk init nRet {}", ret);
    }
    takeClient();
    m_status = 0;
    tellWindowStartFailed(ret);
    return;
  }
  if (large && m_freshSession.exchange(false)) {
    // The user asked to start again: the session the platform named last
    // may be the one that failed, so the platform is asked anew.
    const int cleared = phone->ClearSessionCache();
    LogInfo("PadControl::start fresh session asked for padCode={} ret={}", pad.padCode, cleared);
  }
  ret = phone->Start();
  if (ret != 0) {
    if (large) {
      LogError("PadControl::start()-> sdk Start failed");
      LogError("PadControl::start()-> sdk Start nRet {}", ret);
    } else {
      LogError("PadControl::start2()-> sdk Start failed");
      LogError("PadControl::start2()-> sdk Start nRet {}", ret);
    }
    // Initialised objects are ended before they go.
    if (auto taken = takeClient()) taken->Uninit();
    m_status = 0;
    tellWindowStartFailed(ret);
    return;
  }
  bool windowSet = false;
  withPadForm([&](PadFormBase* window) { windowSet = window != nullptr; });
  {
    // The session may already have reported a failure on its own thread (a
    // refused connect comes back quickly); it is not marked running then.
    std::unique_lock<std::mutex> lock(m_runMutex);
    if (windowSet && m_errorNotices.load() != errorsBefore && client() == phone) {
      // A phone window keeps its session: the window has been told of the
      // failure, and the session's own reconnection (a fresh session from
      // the platform among it) may still bring the picture.
      LogWarn("PadControl::start session failed while starting padCode={}, kept for the window", pad.padCode);
      return;
    }
    if (m_errorNotices.load() != errorsBefore || client() != phone) {
      LogWarn("PadControl::start session failed while starting padCode={}", pad.padCode);
      // The failed session ends here with its threads, descriptors and
      // connections (a session that replaced it meanwhile is left alone).
      std::shared_ptr<IKDPhoneInterface> failed;
      {
        std::lock_guard<std::mutex> clientLock(m_clientMutex);
        if (connectionClient == phone) failed = std::move(connectionClient);
      }
      if (failed) m_status = 0;
      lock.unlock();
      if (failed) failed->Uninit();
      return;
    }
    m_isRunning = true;
  }
  withPadForm([](PadFormBase* window) {
    if (window) window->onStreamConnected();
  });
}

void PadControl::startAfresh() {
  LogInfo("PadControl::startAfresh padCode={}", readPad().padCode);
  clearRunning();
  stop2();
  m_freshSession = true;
  start();
  m_freshSession = false;
}

bool PadControl::windowStalled() {
  std::lock_guard<std::recursive_mutex> serial(m_startStopMutex);
  bool windowSet = false;
  withPadForm([&](PadFormBase* window) { windowSet = window != nullptr; });
  if (!windowSet || m_isRunning.load() || m_status.load() != 0 || recoveryState.load() != 0) return false;
  // A session that played reconnects by itself (redialling, and asking the
  // platform again where the phone is, however long it takes): left to it,
  // whatever the session's own codes said last (a redial that failed, a
  // question the platform did not answer). Only a code of the platform's
  // own ends it.
  return !(m_played.load() && isSessionOwnCode(m_lastErrorCode.load()) && client());
}

void PadControl::retryStalledWindow() {
  std::weak_ptr<PadControl> weak = weak_from_this();
  if (!postTask(videoThreadId(), [weak] {
        if (auto self = weak.lock()) self->restartStalledWindow();
      })) {
    LogWarn("PadControl::retryStalledWindow dispatch failed equipmentId={}", m_equipmentId);
  }
}

void PadControl::restartStalledWindow() {
  std::lock_guard<std::recursive_mutex> serial(m_startStopMutex);
  if (!windowStalled()) return;
  LogInfo("PadControl::restartStalledWindow padCode={}", readPad().padCode);
  start();
}

void PadControl::tellWindowStartFailed(int code) {
  // Reported as a session reports its failures; the window says so.
  const std::wstring message = L"start failed";
  withPadForm([&](PadFormBase* window) {
    if (window) window->onError(code, message, this);
  });
}

void PadControl::stop2() {
  resetRecovery("normal-stop");
  stop2("normal-stop");
}

void PadControl::stop2(const char* reason) {
  std::lock_guard<std::recursive_mutex> serial(m_startStopMutex);
  const PadState pad = readPad();
  if (!pad.present || pad.padCode.empty()) return;
  ++connectionGeneration;
  std::shared_ptr<IKDPhoneInterface> old;
  bool wasRunning = false;
  {
    // A play notice of this session that is still on its way must not mark
    // the stopped session running again (it checks the object under this
    // mutex).
    std::lock_guard<std::mutex> lock(m_runMutex);
    old = takeClient();
    wasRunning = m_isRunning.exchange(false);
    m_status = 0;
  }
  // A phone that never streamed (most of a large account's, whose cards
  // were never in view) has nothing to end and nothing to tell.
  if (old || wasRunning)
    LogInfo("PadControl::stop2 padCode={} reason={}", pad.padCode, reason && *reason ? reason : "unknown");
  m_keyboardRetryFlag.Cancel();
  setVideoRenderSink(nullptr);
  if (old) old->Uninit();
}

void PadControl::clearRunning() {
  std::lock_guard<std::mutex> lock(m_runMutex);
  m_isRunning = false;
}

VideoRenderSink* PadControl::getDisplay(bool* fromCard) {
  if (fromCard) *fromCard = false;
  VideoRenderSink* sink = nullptr;
  bool fromWindow = false;
  withPadForm([&](PadFormBase* window) {
    if (!window) return;
    fromWindow = true;
    LogInfo("m_padBase getDisplay");
    sink = window->getDisplay();
  });
  if (fromWindow) return sink;
  withPadCard([&](PadCardBase* card) {
    if (!card) return;
    LogInfo("padCardItem getDisplay");
    sink = dynamic_cast<VideoRenderSink*>(card->getDisplayBox());
    if (fromCard) *fromCard = sink != nullptr;
  });
  return sink;
}

void PadControl::setPadCardItem(PadCardBase* card) {
  VideoRenderSink* leaving = nullptr;
  withPadCard([&](PadCardBase* current) {
    if (current && current != card) leaving = dynamic_cast<VideoRenderSink*>(current->getDisplayBox());
  });
  PadBase::setPadCardItem(card);
  ++m_cardGeneration;
  if (!leaving) return;
  // The sink lock waits for a frame under way into the box.
  std::lock_guard<std::recursive_mutex> lock(m_sinkMutex);
  if (m_videoRenderSink == leaving) m_videoRenderSink = nullptr;
}

void PadControl::setPadForm(PadFormBase* window) {
  PadBase::setPadForm(window);
  // After the change: a start that reads the count after it also sees the
  // new window in its lookup.
  ++m_windowGeneration;
}

void PadControl::setVideoRenderSink(VideoRenderSink* sink) {
  std::lock_guard<std::recursive_mutex> lock(m_sinkMutex);
  m_videoRenderSink = sink;
}

void PadControl::setWindowPlayback(bool on) {
  if (auto phone = client()) {
    int ret = phone->SendPlayControl(true, on);
    LogInfo("PadControl::setWindowPlayback on={} ret={}", on, ret);
  }
}

// ---------------------------------------------------------------- credentials

void PadControl::setCredentials(const std::string& ak, const std::string& sk) {
  std::lock_guard<std::mutex> lock(m_credentialMutex);
  accessKey = ak;
  accessSecretKey = sk;
  if (m_padInfo) {
    auto userLock = UserManager::getInstance().lock();
    m_padInfo->accessKey = ak;
    m_padInfo->accessSecretKey = sk;
  }
}

std::pair<std::string, std::string> PadControl::getCredentials() {
  std::lock_guard<std::mutex> lock(m_credentialMutex);
  return {accessKey, accessSecretKey};
}

void PadControl::setSessionFingerprints(const std::string& ak, const std::string& sk) {
  std::string akFp = credentialFingerprint("access-key", ak);
  std::string skFp = credentialFingerprint("access-secret-key", sk);
  std::lock_guard<std::mutex> lock(m_credentialMutex);
  sessionAkFp = std::move(akFp);
  sessionSkFp = std::move(skFp);
}

std::pair<std::string, std::string> PadControl::getSessionFingerprints() {
  std::lock_guard<std::mutex> lock(m_credentialMutex);
  return {sessionAkFp, sessionSkFp};
}

void PadControl::resetRecovery(const char* reason) {
  const int32_t previous = recoveryState.exchange(0);
  ++recoverySequence;
  const int64_t dups = duplicateCallbacks.exchange(0);
  {
    std::lock_guard<std::mutex> lock(m_credentialMutex);
    expiredAkFp.clear();
    expiredSkFp.clear();
  }
  if (previous != 0 || dups != 0) {
    LogInfo("01 credential recovery reset padCode={} reason={} previousState={} duplicateCallbacks={}",
            readPad().padCode, reason && *reason ? reason : "unknown", previous, dups);
  }
}

// ---------------------------------------------------------------- operations

void PadControl::SendPlayControlReq(bool pause, bool preview) {
  // Kept also while a window has the session, so that the window gives it
  // back in the card's state.
  const bool wasPaused = m_paused.exchange(pause);
  m_preview = preview;
  if (m_equipmentId == 0) return;
  const PadState pad = readPad();
  if (!pad.present || pad.status == 2 || (pad.cvmStatus != 100 && pad.cvmStatus != 101)) return;
  if (m_isRunning.load()) {
    // A phone window's session is never paused from the card.
    bool windowSet = false;
    withPadForm([&](PadFormBase* window) { windowSet = window != nullptr; });
    if (windowSet) return;
    if (auto phone = client()) {
      const int ret = phone->SendPlayControl(!pause, false);
      // A state told again (every arrangement tells the cards in view) is
      // not logged.
      if (pause != wasPaused) LogInfo("SendPlayControlReq enable={}", pause);
      // A session that does not play yet cannot be paused (the request is
      // dropped) and would stream on out of sight: it ends here, as the
      // node's answer to a pause ends it.
      if (pause && ret != 0) stop2();
    }
    return;
  }
  bool windowSet = false;
  withPadForm([&](PadFormBase* window) { windowSet = window != nullptr; });
  if (windowSet) return;
  if (!pause) {
    start2();
    return;
  }
  // A card that leaves the view while its session is still starting (or
  // after its start failed) gives the session back: left to itself it would
  // stream on out of sight once it plays, or hold its threads, descriptors
  // and connections while it tries again.
  if (client()) stop2("paused-while-starting");
}

void PadControl::sendKeyCode(int key) {
  int control = -1;
  switch (key) {
    case 3:  // HOME
      control = 0;
      break;
    case 4:  // BACK
      control = 1;
      break;
    case 187:  // APP_SWITCH
      control = 2;
      break;
    default:
      return;
  }
  LogInfo("PadControl::sendKeyCode()-> key ={}", control);
  if (auto phone = client()) phone->SendControlKey(control);
}

void PadControl::sendKeyEvent(int action, int key) {
  if (auto phone = client()) phone->SendKey(action != 0, static_cast<uint32_t>(key));
}

void PadControl::sendInputString(const std::string& text, bool /*flag*/) {
  if (auto phone = client()) phone->SendInputString(text.c_str());
}

void PadControl::sendTouchEvent(int action, int x, int y, int width, int height) {
  const int videoWidth = m_VideoWidth.load();
  const int videoHeight = m_VideoHeight.load();
  if (width < 1 || height < 1 || videoWidth < 1 || videoHeight < 1) return;
  if (action < 0 || action > 2) return;
  int px = static_cast<int>(x * 1.0 / width * videoWidth);
  int py = static_cast<int>(y * 1.0 / height * videoHeight);
  if (auto phone = client()) phone->SendTouchMulti(action, &px, &py, 1);
}

void PadControl::sendTouchEventMulti(int action, int count, const float* xs, const float* ys) {
  if (count < 1 || !xs || !ys || action < 0 || action > 2) return;
  // Before the first play notice there is no picture size: a touch would
  // land at the corner.
  if (m_VideoWidth.load() < 1 || m_VideoHeight.load() < 1) return;
  const float videoWidth = static_cast<float>(m_VideoWidth.load());
  const float videoHeight = static_cast<float>(m_VideoHeight.load());
  std::vector<int> px(static_cast<size_t>(count), -1);
  std::vector<int> py(static_cast<size_t>(count), -1);
  for (int i = 0; i < count; ++i) {
    const float fx = std::clamp(xs[i], 0.0f, 1.0f);
    const float fy = std::clamp(ys[i], 0.0f, 1.0f);
    px[static_cast<size_t>(i)] = static_cast<int>(videoWidth * fx);
    py[static_cast<size_t>(i)] = static_cast<int>(videoHeight * fy);
  }
  if (auto phone = client()) {
    LogInfo("sendTouchEventMulti type={} x={} y={} num={}", action, px[0], py[0], count);
    phone->SendTouchMulti(action, px.data(), py.data(), count);
  }
}

void PadControl::shake() {
  // The passes run on the video thread, one sample every 100 ms, so the
  // caller (the window) does not wait 1.2 s.
  if (!client()) return;
  std::weak_ptr<PadControl> weak = weak_from_this();
  if (!postTask(videoThreadId(), [weak] {
        if (auto self = weak.lock()) self->shakeStep(0);
      })) {
    LogWarn("PadControl::shake dispatch failed equipmentId={}", m_equipmentId);
  }
}

void PadControl::shakeStep(int index) {
  if (index < 0 || index >= kShakeSteps) return;
  auto phone = client();
  if (!phone) return;
  const float* sample = kShakeSamples[index % 4];
  phone->SendSensor(7, sample[0], sample[1], sample[2]);
  if (index + 1 >= kShakeSteps) return;
  std::weak_ptr<PadControl> weak = weak_from_this();
  postTask(
      videoThreadId(),
      [weak, index] {
        if (auto self = weak.lock()) self->shakeStep(index + 1);
      },
      kShakeSpacingMs);
}

void PadControl::setScreenMode(int mode) {
  m_screenMode = mode;
  // The card's preview turns with the phone.
  withPadCard([mode](PadCardBase* card) {
    if (!card) return;
    if (auto* box = dynamic_cast<ui::VideoBoxNew*>(card->getDisplayBox())) box->setOrientation(mode);
  });
}

void PadControl::sendMouseWheel(bool flag) {
  if (auto phone = client()) phone->SendMouseWheel(flag ? 0 : 1);
}

void PadControl::volumeDown() {
  if (auto phone = client()) phone->SendVolume(false);
}

void PadControl::volumeUp() {
  if (auto phone = client()) phone->SendVolume(true);
}

void PadControl::setVideoLevel(int level) {
  m_videoLevel = level;
  const LevelRow row = levelRow(level);  // outside 0..4: the nearest row
  LogInfo("PadControl::setVideoLevel {} {} {}", level, row.width, row.height);
  if (auto phone = client()) phone->SetVideoParam(row.fps, row.bitrate, row.width, row.height);
}

void PadControl::applyKeyboardSetting(bool repeat) {
  const PadState pad = readPad();
  if (auto phone = client()) {
    const int mode = getInputMode();
    const int ret = phone->SetInputMode(mode);
    LogInfo("PadControl::applyKeyboardSetting equipmentId={} padCode={} inputMode={} ret={}", m_equipmentId,
            pad.padCode, mode, ret);
  } else {
    LogInfo("PadControl::applyKeyboardSetting skipped equipmentId={} padCode={} status={} no connectionClient",
            m_equipmentId, pad.padCode, m_status.load());
  }
  if (!repeat) return;
  m_keyboardRetryFlag.Cancel();
  std::weak_ptr<PadControl> weak = weak_from_this();
  postTask(kThreadUI, m_keyboardRetryFlag.ToWeakCallback([weak] {
             if (auto self = weak.lock()) self->applyKeyboardSetting(false);
           }),
           300);
}

void PadControl::padAssignToUser(bool startLarge) {
  const PadState pad = readPad();
  if (!pad.present) return;
  Json::Value body(Json::objectValue);
  body["padCode"] = pad.padCode;
  const std::wstring url =
      AppConfig::getInstance().getApiBaseUrl() + L"/vantorix/api/halvex/halvexVcPadManage/padAssignToUser";
  bool ok = false;
  HttpManager::GetInstance()->http_post_token_sync_headers(
      url, compactJson(body), {}, [&](const Json::Value&) { ok = true; },
      [&](int code, const std::wstring& message) {
        LogInfo(" PadControl::resetInstance()  fail code ={} msg={}", code, wideToUtf8(message));
      });
  if (!ok) return;
  if (startLarge)
    start();
  else
    start2();
}

void PadControl::padScreenshots(bool toComputer, std::function<void(bool ok)> done) {
  if (!client()) return;
  const PadState pad = readPad();
  if (!pad.present) return;
  auto report = std::make_shared<std::function<void(bool)>>(std::move(done));
  auto finish = [report](bool ok) {
    if (*report) (*report)(ok);
  };
  const std::wstring base = AppConfig::getInstance().getApiBaseUrl();
  if (!toComputer) {
    HttpManager::GetInstance()->http_get_token(
        base + L"/vantorix/api/padManage/saveScreenshotToLocal/" + utf8ToWide(pathSegment(pad.padCode)),
        [finish](const Json::Value&) { finish(true); },
        [finish](int code, const std::wstring& message) {
          LogWarn("saveScreenshotToLocal fail code = {} msg ={}", code, wideToUtf8(message));
          finish(false);
        });
    return;
  }
  Json::Value body(Json::objectValue);
  body["padCodes"].append(pad.padCode);
  const std::wstring url = base + utf8ToWide(formatString("/vantorix/api/padManage/padScreenshots?versionCode=%u",
                                                          AppConfig::getInstance().getVersionCode()));
  std::shared_ptr<PadInfo> info = m_padInfo;
  HttpManager::GetInstance()->http_post_token(
      url, compactJson(body),
      [info, finish](const Json::Value&) {
        std::string link;
        {
          auto lock = UserManager::getInstance().lock();
          link = info->screenshotLink;
        }
        if (link.empty()) {
          LogWarn("getScreenShotLink fail: the phone has no screenshot link");
          finish(false);
          return;
        }
        const std::wstring path = AppConfig::getInstance().getScreenshotDir() + makeTimeStampName() + L".png";
        HttpManager::GetInstance()->http_download_file(
            utf8ToWide(link), path, [](int) {},
            [finish](const std::wstring& saved) {
              std::printf("download file success %s\n", wideToUtf8(saved).c_str());
              finish(true);
            },
            [finish](int code, const std::wstring& message) {
              LogWarn("getScreenShotLink fail code = {} msg ={}", code, wideToUtf8(message));
              finish(false);
            });
      },
      [finish](int code, const std::wstring& message) {
        LogWarn("padScreenshots fail code = {} msg ={}", code, wideToUtf8(message));
        finish(false);
      });
}

std::string PadControl::formatString(const char* format, ...) {
  if (!format) return std::string();
  std::vector<char> buffer(260);
  for (int attempt = 0; attempt < 2; ++attempt) {
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    if (n < 0) return format;
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
    buffer.resize(static_cast<size_t>(n) + 1);
  }
  return std::string(buffer.data());
}

// ---------------------------------------------------------------- callbacks

void PadControl::OnError(int code, const char* message) {
  onSessionError(connectionGeneration.load(), code, message);
}

void PadControl::onSessionError(int64_t generation, int code, const char* message) {
  const std::string text = message ? message : "";
  if (code == kd_phone_interface::KD_PHONE_AUDIO_PLAY_FAILED ||
      code == kd_phone_interface::KD_PHONE_AUDIO_DECODE_INIT_FAILED) {
    // The phone's sound cannot be played on this machine (no sound device,
    // no decoder for it), which the session reports again at every switch
    // to sound. Its picture and input go on: the session is neither ended
    // nor reported to the window, and it is said once per controller: in
    // the log file each time, on the terminal only the first time in the
    // process (a machine without a sound device says it for every window).
    static std::atomic<bool> toldInProcess{false};
    if (!m_soundUnavailable.exchange(true)) {
      if (!toldInProcess.exchange(true))
        LogWarn("PadControl::OnError {} {} {}: playing without sound", readPad().padCode, code, text);
      else
        LogInfo("PadControl::OnError {} {} {}: playing without sound", readPad().padCode, code, text);
    }
    return;
  }
  LogInfo("PadControl::OnError {} {} {}", readPad().padCode, code, text);
  // The session reports its connection as code 0: it plays (again), after
  // its first start or a reconnection of its own.
  if (code == 0) {
    bool current = false;
    {
      std::lock_guard<std::mutex> lock(m_runMutex);
      if (generation == connectionGeneration.load() && client()) {
        current = true;
        m_isRunning = true;
        m_played = true;
        m_status = 1;
      }
    }
    if (current) {
      withPadForm([](PadFormBase* window) {
        if (window) window->onSessionPlaying();
      });
    }
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_runMutex);
    ++m_errorNotices;
    m_isRunning = false;
    m_status = 0;
  }
  m_lastErrorCode = code;
  if (code == kReassignErrorCode && g_reassignments.exchange(1) == 0) {
    // The phone is assigned to the user again once per run, on the video
    // thread: the request is synchronous and may restart the session, which
    // no callback does itself. The window is not told. With the phone's
    // window open the session restarts as the window's own (its quality,
    // its sound), as credential recovery restarts it.
    std::weak_ptr<PadControl> weak = weak_from_this();
    if (!postTask(videoThreadId(), [weak] {
          if (auto self = weak.lock()) self->padAssignToUser(self->readPad().windowOpen);
        })) {
      LogWarn("PadControl::OnError reassignment dispatch failed equipmentId={}", m_equipmentId);
    }
    return;
  }
  const std::wstring wide = utf8ToWide(text);
  bool windowSet = false;
  withPadForm([&](PadFormBase* window) {
    windowSet = window != nullptr;
    if (window) window->onError(code, wide, this);
  });
  // A card's preview whose start failed before it ever played (platform or
  // node refused, the node closed or never answered, no connection left)
  // ends on the video thread with everything it made; the card starts it
  // afresh when it is told to resume again. A session that played keeps
  // the session's own reconnection, a phone window decides for its own,
  // a reconnection under way may still succeed, and credential recovery
  // rebuilds the session itself.
  if (windowSet || m_played.load() || code == kReconnectingCode || recoveryState.load() != 0) return;
  std::weak_ptr<PadControl> weak = weak_from_this();
  if (!postTask(videoThreadId(), [weak, generation] {
        if (auto self = weak.lock()) self->endFailedStart(generation);
      })) {
    LogWarn("PadControl::OnError end dispatch failed equipmentId={}", m_equipmentId);
  }
}

void PadControl::endFailedStart(int64_t generation) {
  std::lock_guard<std::recursive_mutex> serial(m_startStopMutex);
  // The notice came from a session that an earlier start made, another
  // start or stop came since, or the session played after all.
  if (connectionGeneration.load() != generation || m_played.load() || recoveryState.load() != 0) return;
  bool windowSet = false;
  withPadForm([&](PadFormBase* window) { windowSet = window != nullptr; });
  if (windowSet || !client()) return;
  stop2("start-failed");
}

void PadControl::OnCredentialNotic(char* ak, int akSize, char* sk, int skSize) {
  // No replacement is given here; recovery fetches new credentials.
  if (ak && akSize > 0) ak[0] = '\0';
  if (sk && skSize > 0) sk[0] = '\0';
  if (m_padInfo) onCredentialExpired();
}

int PadControl::OnChooseVideoFormat(const int*, size_t) { return 264; }

void PadControl::OnPlayNotic(int audioResult, int videoResult, int sampleRate, int channels, int width, int height,
                             int bitrate, int fps, int rotation) {
  LogInfo("PadControl::OnPlayNotic {} {} {} {} {} {} {} {} {}", audioResult, videoResult, sampleRate, channels,
          width, height, bitrate, fps, rotation);
  m_VideoWidth = width;
  m_VideoHeight = height;
  auto phone = client();
  if (!phone) return;
  phone->StartOut();
  {
    std::lock_guard<std::mutex> lock(m_runMutex);
    if (client() != phone) return;  // stopped or replaced meanwhile
    m_isRunning = true;
    m_played = true;
    LogInfo("PadControl::OnPlayNotic->m_isRunning=true");
  }
  refreshKeyboardSetting();
  onRebuiltSessionReady();
  withPadForm([](PadFormBase* window) {
    if (window) window->onSessionPlaying();
  });
}

void PadControl::OnScreenNotic(int width, int height, int bitrate, int fps, int rotation) {
  LogInfo("PadControl::OnScreenNotic {} {} {} {} {}", width, height, bitrate, fps, rotation);
  const bool landscape = rotation == 1 || rotation == 3;
  setRemoteScreenMode(landscape ? 0 : 1);
  withPadForm([&](PadFormBase* window) {
    if (window) window->onScreenRotation(landscape ? 270 : 0);
  });
}

void PadControl::OnClipboardNotic(const char* text) {
  LogInfo("PadControl::OnClipboardNotic rClipboard length={}", text ? std::strlen(text) : 0);
}

void PadControl::OnVideoNotic(int width, int height, const char* frame, int length) {
  std::lock_guard<std::recursive_mutex> lock(m_sinkMutex);
  if (!m_firstFrame.exchange(true)) {
    LogInfo("PadControl::OnVideoNotic FIRST FRAME equipmentId={} {}x{} len={} renderer={}", m_equipmentId, width,
            height, length, fmt::ptr(m_videoRenderSink));
  }
  if (!m_videoRenderSink) {
    const int dropped = ++m_droppedFrames;
    if (dropped % 100 == 1) {
      LogInfo("PadControl::OnVideoNotic equipmentId={} videoRenderSink is null, dropped {} frames", m_equipmentId,
              dropped);
    }
    return;
  }
  // Only whole pictures of 4-byte pixels fit the frame's buffer.
  const bool whole = frame && width > 0 && height > 0 && length > 0 && length % height == 0 &&
                     static_cast<int64_t>(length / height) >= int64_t(width) * 4;
  if (!whole) {
    const int bad = ++m_badFrames;
    if (bad % 100 == 1) {
      LogWarn("PadControl::OnVideoNotic equipmentId={} malformed frame {}x{} len={}, dropped {} frames",
              m_equipmentId, width, height, length, bad);
    }
    return;
  }
  const uint32_t stride = static_cast<uint32_t>(length / height);
  const auto* pixels = reinterpret_cast<const uint8_t*>(frame);
  if (!m_videoRenderSink->keepsFrames()) {
    // The decoder's buffer stays as it is until this call returns, and the
    // sink reads it only until its own call returns: no copy is needed.
    auto view = std::make_shared<VideoFrame>(static_cast<uint32_t>(width), static_cast<uint32_t>(height), stride,
                                             pixels);
    m_videoRenderSink->onFrame(view);
    if (view.use_count() != 1 && !m_keptView.exchange(true))
      LogError("PadControl::OnVideoNotic equipmentId={} a sink that keeps no frames kept one", m_equipmentId);
  } else {
    auto picture = std::make_shared<VideoFrame>(static_cast<uint32_t>(width), static_cast<uint32_t>(height), stride);
    std::memcpy(picture->getData(), pixels, static_cast<size_t>(length));
    m_videoRenderSink->onFrame(picture);
  }
  followWantedSize(width, height);
}

void PadControl::followWantedSize(int width, int height) {
  // The decoder scales to the size the sink shows (a card's box) while it
  // converts, instead of converting at the stream's size for the sink to
  // scale again. Asked again only when the sink's wish changes: a sink of
  // another size, a turned picture, or a new session.
  int wantedWidth = 0, wantedHeight = 0;
  m_videoRenderSink->wantedSize(width, height, &wantedWidth, &wantedHeight);
  auto phone = client();
  if (!phone) return;
  const int64_t generation = connectionGeneration.load();
  if (phone.get() == m_outClient && generation == m_outGeneration && wantedWidth == m_outWidth &&
      wantedHeight == m_outHeight)
    return;
  // Asked once per wish: a refusal leaves the frames at the stream's size,
  // which the sink scales itself.
  const int ret = phone->SetOutSize(wantedWidth, wantedHeight);
  LogInfo("PadControl::OnVideoNotic equipmentId={} frames of {}x{} asked for at {}x{} ret={}", m_equipmentId, width,
          height, wantedWidth, wantedHeight, ret);
  m_outClient = phone.get();
  m_outGeneration = generation;
  m_outWidth = wantedWidth;
  m_outHeight = wantedHeight;
}

void PadControl::OnPlayControlRes(int code, const char*) {
  if (code != 0) return;
  // Never stop the session from inside its own callback: the video thread
  // does it.
  std::weak_ptr<PadControl> weak = weak_from_this();
  if (!postTask(videoThreadId(), [weak] {
        if (auto self = weak.lock()) self->stop2();
      })) {
    LogWarn("PadControl::OnPlayControlRes stop dispatch failed equipmentId={}", m_equipmentId);
  }
}

void PadControl::OnSetVideoParamRes(int, const char*, int fps, int, int width, int height) {
  LogInfo("PadControl::OnSetVideoParamRes {} {} {}", fps, width, height);
  m_VideoWidth = width;
  m_VideoHeight = height;
}

void PadControl::OnDelayNotic(int delay) {
  withPadForm([&](PadFormBase* window) {
    if (window) window->onDelay(delay);
  });
}
