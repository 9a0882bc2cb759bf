/*
 * Runs one streaming session with a cloud phone: it asks the platform which node serves the phone,
 * connects a channel to that node and hands what the channel reports to the owner. Init moves
 * state_ from 0 through 1 to 2, Start takes a kept session or requests one, and UnInit passes
 * through 3 back to 0. Both ways meet in TakeSession, which opens the channel through
 * ConnectChannel; OnConnectState and OnError then decide between redialling, a refresh, another
 * operator's node or a fresh session. Replies and notices arrive through forwarders that hold the
 * session weakly. connect_mu_, a recursive lock, orders those decisions, while smaller mutexes
 * guard the data and are held briefly.
 */
#include "sdk/kd_data_interface/data_control.h"

#include <algorithm>
#include <cstring>

#include "sdk/base/base.h"
#include "sdk/kd_data_interface/data_env.h"
#include "sdk/kd_data_interface/session_record.h"

namespace kd_data_interface {

using channel_interface::IChannelInterface;
using gate_interface::HttpReqResult;
using gate_interface::MessageCollectReq;
using gate_interface::MessageCollectStatusData;
using gate_interface::PhoneConnectReq;
using gate_interface::PhoneConnectRsp;
using gate_interface::RefreshSessionReq;
using gate_interface::RefreshSessionRsp;
using gate_interface::StreamInfo;

namespace {

// When the channel reports this code, OnError starts a refresh of the session id and the owner is
// not told of the error.
constexpr int kRefreshSessionCode = 60103013;
// A platform reply with this code deletes the kept cache row before the error is reported, so that
// the next Start does not dial from it.
constexpr int kSessionInvalidCode = 60103002;
// A platform reply with this code makes the session ask the owner for new keys and repeat the
// request, once per start, question or refresh.
constexpr int kAccessKeyRefusedCode = 60102029;

// A session that has played and lost its node first lets the channel redial
// it; once the redials have failed this long, the platform is asked where
// the phone is now (it may have moved to another node).
constexpr int64_t kFirstReaskMs = 6000;
// After an answer that names the node in use (or a node that then fails
// too), the next question waits twice as long as the last: 5, 10, 20, 40 s,
// then a minute. A phone whose every node is dead so costs eight questions
// in the first five minutes of its outage and one a minute after.
constexpr int64_t kAnsweredFirstGapMs = 5000;
// Caps both schedules. After 40 s the doubled gap would be 80 s and is cut to 60 s here.
constexpr int64_t kReaskMaxGapMs = 60000;
// After a question without an answer (no connection, no reply in time, not
// a reply of the platform's), the next waits an eighth of how long the
// outage has lasted, at least 5 s and at most a minute: a minute into an
// outage the platform is asked every 7.5 s, so that the phone plays within
// seconds of its return (the channel's next redial, 3 s at most, sends the
// question once it is due), and through a long outage once a minute.
constexpr int64_t kUnansweredMinGapMs = 5000;
// With the limits around it, the 5 s minimum holds for outages up to 40 s (40000 / 8 = 5000) and
// the one-minute cap from 480 s on (480000 / 8 = 60000).
constexpr int64_t kUnansweredGapDivisor = 8;
// Marks the platform requests of those questions.
constexpr char kReaskTag[] = "reask";

// Cuts text that is too long without reporting it, so that the terminator fits: of 300 bytes the
// first 255 are copied and dst[255] becomes the terminator. Taking the array by reference ties the
// size to the 256-byte fields of the channel's parameters.
void CopyText(char (&dst)[256], const std::string& src) {
  size_t n = std::min(src.size(), sizeof dst - 1);
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// Replaces a null C string by an empty one, so that owner callbacks and the text fields filled in
// PushStatus get a valid pointer.
const char* Text(const char* s) { return s != nullptr ? s : ""; }

// Forwards the channel's notices to the session while it is alive and the
// channel is still the session's current one.
class ChannelForwarder : public channel_interface::IChannelInterfaceNotic {
 public:
  // The session is held weakly, so a channel that keeps its forwarder does not keep the session
  // alive. The generation is fixed here and belongs to the one channel this forwarder is made for.
  ChannelForwarder(std::weak_ptr<CKDDataControl> self, uint64_t generation)
      : self_(std::move(self)), generation_(generation) {}

  void OnConnectState(int state, void* user) override {
    if (auto s = Get()) s->OnConnectState(state, user);
  }
  void OnTimeConsuming(int code, void* user) override {
    if (auto s = Get()) s->OnTimeConsuming(code, user);
  }
  int OnAuthRes(const char* text2, const char* text3, const char* hub, const char* codecs,
                void* user) override {
    if (auto s = Get()) return s->OnAuthRes(text2, text3, hub, codecs, user);
    // The channel needs a format as the return value even when the session is gone or has moved to
    // another channel, so H264 is the answer then.
    return KD_VIDEO_FORMAT_H264;
  }
  void OnPlayRes(int code, const char* msg, int vCodec, int bitrate, int fps, int width, int height,
                 int aCodec, int samplerate, int channel, void* user) override {
    if (auto s = Get())
      s->OnPlayRes(code, msg, vCodec, bitrate, fps, width, height, aCodec, samplerate, channel,
                   user);
  }
  void OnMsgTransRes(int code, const char* service, const char* msg, void* user) override {
    if (auto s = Get()) s->OnMsgTransRes(code, service, msg, user);
  }
  void OnMsgTransReq(const char* service, const char* msg, void* user) override {
    if (auto s = Get()) s->OnMsgTransReq(service, msg, user);
  }
  void OnOutSensor(int type, bool status, void* user) override {
    if (auto s = Get()) s->OnOutSensor(type, status, user);
  }
  void OnOutCopy(const char* data, void* user) override {
    if (auto s = Get()) s->OnOutCopy(data, user);
  }
  void OnOutScreen(int rotation, int fps, int bitrate, int width, int height, void* user) override {
    if (auto s = Get()) s->OnOutScreen(rotation, fps, bitrate, width, height, user);
  }
  void OnAvPlayRes(int code, const char* msg, void* user) override {
    if (auto s = Get()) s->OnAvPlayRes(code, msg, user);
  }
  void OnAvConfRes(int code, const char* msg, int fps, int bitrate, int width, int height,
                   void* user) override {
    if (auto s = Get()) s->OnAvConfRes(code, msg, fps, bitrate, width, height, user);
  }
  void OnOutMic(bool status, int samples, void* user) override {
    if (auto s = Get()) s->OnOutMic(status, samples, user);
  }
  void OnOutCamera(int type, bool status, int width, int height, void* user) override {
    if (auto s = Get()) s->OnOutCamera(type, status, width, height, user);
  }
  void OnDelay(int delay, void* user) override {
    if (auto s = Get()) s->OnDelay(delay, user);
  }
  // These notices end here and do not reach the session.
  void OnOfferRes(int, const char*, const char*, void*) override {}
  void OnAnswerRes(int, const char*, void*) override {}
  void OnCandidateRes(int, const char*, void*) override {}
  void OnCandidateReq(int, const char*, const char*, void*) override {}
  void OnAppEvent(int, bool, void*) override {}
  void OnOutCloudNotify(int, const char*, void*) override {}
  void OnError(int code, const char* msg, void* user) override {
    if (auto s = Get()) s->OnError(code, msg, user);
  }
  void OnVideoData(uint64_t v1, uint64_t v2, const char* data, int length, void* user) override {
    if (auto s = Get()) s->OnVideoData(v1, v2, data, length, user);
  }
  void OnAudioData(const char* data, int length, void* user) override {
    if (auto s = Get()) s->OnAudioData(data, length, user);
  }
  void OnCursor(bool state, void* user) override {
    if (auto s = Get()) s->OnCursor(state, user);
  }
  void OnSetRotationRes(int code, void* user) override {
    if (auto s = Get()) s->OnSetRotationRes(code, user);
  }

 private:
  // Gives the session if a notice may still be delivered, else null. RemoveChannel raises the
  // generation, so a forwarder made as 3 finds 4 and drops what its old channel still sends. State
  // 2 is required as well, which shuts notices out while Init or UnInit is at work. The returned
  // pointer keeps the session alive for the length of the call.
  std::shared_ptr<CKDDataControl> Get() {
    auto s = self_.lock();
    if (!s || s->channel_generation() != generation_ || s->state() != 2) return nullptr;
    return s;
  }
  std::weak_ptr<CKDDataControl> self_;
  const uint64_t generation_;
};

// Passes platform replies on while the session lives. Unlike ChannelForwarder it checks neither
// generation nor state: the session's handlers test Running() themselves, and late answers to a
// question are sorted out by reask_out_.
class GateForwarder : public gate_interface::IGateInterfaceNotic {
 public:
  explicit GateForwarder(std::weak_ptr<CKDDataControl> self) : self_(std::move(self)) {}
  void OnGetPhoneConnectRsp(HttpReqResult result, int32_t status,
                            std::shared_ptr<PhoneConnectReq> req,
                            std::shared_ptr<PhoneConnectRsp> rsp, const char* tag,
                            void* user) override {
    if (auto s = self_.lock())
      s->OnGetPhoneConnectRsp(result, status, std::move(req), std::move(rsp), tag, user);
  }
  void OnRefreshSessionRsp(HttpReqResult result, int32_t status,
                           std::shared_ptr<RefreshSessionReq> req,
                           std::shared_ptr<RefreshSessionRsp> rsp, const char* tag,
                           void* user) override {
    if (auto s = self_.lock())
      s->OnRefreshSessionRsp(result, status, std::move(req), std::move(rsp), tag, user);
  }

 private:
  std::weak_ptr<CKDDataControl> self_;
};

// Width and height must lie in 100 to 4096, both ends included, and fps may be at most 60; an fps
// of 0 passes, and the bitrate is not looked at.
bool VideoParamOk(const KdVideoParam& v) {
  if (v.width < 100 || v.width > 4096 || v.height < 100 || v.height > 4096 || v.fps > 60) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_DATA_INTERFACE]video param is illegal");
    return false;
  }
  if (v.format != KD_VIDEO_FORMAT_H264 && v.format != KD_VIDEO_FORMAT_H265) {
    base::LogWrite(base::LOG_LEVEL_ERROR,
                   "[KD_DATA_INTERFACE]video format only support "
                   "KD_VIDEO_FORMAT_H264/KD_VIDEO_FORMAT_H265");
    return false;
  }
  return true;
}

// Time-outs are in milliseconds with both limits included. The reconnect interval counts just when
// autoReconnect is on, so an interval of 0 is accepted with reconnection off.
bool SystemParamOk(const KdDataSystemParam& s) {
  bool ok = s.wsConnectTimeout >= 1000u && s.wsConnectTimeout <= 30000u &&
            s.httpConnectTimeOut >= 1000u && s.httpConnectTimeOut <= 30000u &&
            s.httpReqTimeOut >= 1000u && s.httpReqTimeOut <= 60000u &&
            (!s.autoReconnect || (s.reconnectInterval >= 1000u && s.reconnectInterval <= 60000u));
  if (!ok) base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_DATA_INTERFACE]system param is illegal");
  return ok;
}

const char* Bool(bool b) { return b ? "true" : "false"; }

// The operator entry with this code; when the service lists a code twice,
// the last entry wins.
const gate_interface::SubStreamInfo* FindIsp(const std::vector<gate_interface::SubStreamInfo>& list,
                                             int ispCode) {
  // The result points into the caller's list. Callers searching session_ therefore hold
  // session_mu_ until they have copied what they need from the entry.
  const gate_interface::SubStreamInfo* chosen = nullptr;
  for (const auto& s : list)
    if (static_cast<int>(s.ispCode) == ispCode) chosen = &s;
  return chosen;
}

// Copies the addresses out of an operator's entry, so that the result can be used after
// session_mu_ is released. The code and the label are left behind.
StreamInfo ToStream(const gate_interface::SubStreamInfo& s) {
  StreamInfo stream;
  stream.tcpDomain = s.tcpDomain;
  stream.tcpPort = s.tcpPort;
  stream.udpDomain = s.udpDomain;
  stream.udpPort = s.udpPort;
  stream.webSocketDomain = s.webSocketDomain;
  stream.webSocketPort = s.webSocketPort;
  return stream;
}

}  // namespace

// With 0 the session itself reports the first frame to the statistics service in OnVideoData;
// another value leaves that report out.
CKDDataControl::CKDDataControl(int ownerReportsFirstFrame)
    : owner_reports_first_frame_(ownerReportsFirstFrame) {}

// Does nothing unless the session is still running, because UnInit acts on state 2 alone.
CKDDataControl::~CKDDataControl() { UnInit(); }

// ------------------------------------------------------------------ owner

template <typename F>
bool CKDDataControl::CallOwner(F&& f) {
  // The owner is copied under owner_mu_ but called without it, so a callback may come back into
  // the session, even into UnInit, without blocking on this mutex. The local pointer also keeps
  // the owner alive until the call returns.
  std::shared_ptr<IKDDataInterfaceNotic> owner;
  const auto me = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(owner_mu_);
    if (!owner_) return false;
    owner = owner_;
    // Recorded under the same lock that found the owner, so DetachOwner either sees this call or
    // has already taken the owner away. A thread whose callbacks nest is listed once per level.
    owner_calls_.push_back(me);
  }
  f(*owner);
  {
    std::lock_guard<std::mutex> lock(owner_mu_);
    // Removes one entry, not all those of this thread: an outer callback may still be running on
    // it.
    auto it = std::find(owner_calls_.begin(), owner_calls_.end(), me);
    if (it != owner_calls_.end()) owner_calls_.erase(it);
  }
  owner_cv_.notify_all();
  // True means that the owner was called. OnAuthRes and RenewAccessKey use false to take their way
  // without an owner.
  return true;
}

void CKDDataControl::DetachOwner() {
  std::shared_ptr<IKDDataInterfaceNotic> dropped;
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(owner_mu_);
  // From here no new call can begin, since CallOwner finds no owner; what is left to wait for are
  // the calls already listed.
  dropped.swap(owner_);
  // Calls made by this very thread (UnInit from inside a callback) cannot
  // be waited for; every other one ends before UnInit returns.
  owner_cv_.wait(lock, [&] {
    return std::all_of(owner_calls_.begin(), owner_calls_.end(),
                       [&](const std::thread::id& id) { return id == me; });
  });
  lock.unlock();
  // Released after unlocking, because this may be the last reference and the owner's destructor
  // may call back into the session.
  dropped.reset();
}

bool CKDDataControl::HasOwner() {
  std::lock_guard<std::mutex> lock(owner_mu_);
  return owner_ != nullptr;
}

// ------------------------------------------------------------------ helpers

std::shared_ptr<IChannelInterface> CKDDataControl::Channel() {
  // A new channel may report that it plays before the thread that added it
  // has kept the pointer: wait for that thread (unless it is this one).
  std::unique_lock<std::mutex> lock(refs_mu_);
  const auto me = std::this_thread::get_id();
  // The adding thread is let through because a notice delivered to it from inside
  // AddChannelInterface would otherwise wait for itself. It then gets null, as channel_ is set
  // after that call returns.
  refs_cv_.wait(lock, [&] { return !adding_ || adding_thread_ == me; });
  return channel_;
}

// The shared pointer keeps the client alive for a caller in the middle of a request while UnInit
// takes gate_ away. After UnInit the result is null until the next Init, so callers check it.
std::shared_ptr<gate_interface::IGateInterface> CKDDataControl::Gate() {
  std::lock_guard<std::mutex> lock(refs_mu_);
  return gate_;
}

// Callers hold connect_mu_, so that no other thread connects while the channel goes. With no
// channel this does nothing, and the generation stays as it is.
void CKDDataControl::RemoveChannel() {
  std::shared_ptr<IChannelInterface> channel;
  std::shared_ptr<channel_interface::IChannelManagerInterface> manager;
  {
    std::lock_guard<std::mutex> lock(refs_mu_);
    // Swapping under the lock lets just one caller get the pointer, so a channel is handed to the
    // manager for deletion once.
    channel.swap(channel_);
    manager = manager_;
  }
  if (!channel) return;
  ++channel_gen_;  // what the old channel still reports is dropped
  // Called without refs_mu_, so that code running during the deletion can still use Channel() and
  // Gate().
  if (manager) manager->DelChannelInterface(channel);
}

std::string CKDDataControl::SessionKey() const {
  std::shared_lock<std::shared_mutex> lock(key_mu_);
  return session_key_;
}

void CKDDataControl::SetSessionKey(const std::string& key) {
  std::unique_lock<std::shared_mutex> lock(key_mu_);
  session_key_ = key;
}

// The caller holds status_mu_. status_ and status_data_ are made together and status_->data is the
// same object as status_data_, so other code tests status_ alone and writes through status_data_.
void CKDDataControl::EnsureStatusLocked() {
  if (status_) return;
  status_ = std::make_shared<MessageCollectReq>();
  status_->metricType = gate_interface::STAT_INFO;
  status_->businessType = gate_interface::CLOUD_PHONE;
  status_data_ = std::make_shared<MessageCollectStatusData>();
  status_->data = status_data_;
}

// Forgets the session kept for the current user, access key and phone. The result of the deletion
// is not used: without a key or a store there is no row to remove.
void CKDDataControl::DeleteCacheRow() {
  std::string key = SessionKey();
  if (key.empty()) return;
  if (auto store = Store()) store->DeleteSessionCacheWithKey(key.c_str());
}

// ------------------------------------------------------------------ lifecycle

int CKDDataControl::Init(const char* userId, const char* accessKey, const char* secretKey,
                         const char* padCode, int playMode,
                         std::shared_ptr<IKDDataInterfaceNotic> owner,
                         const KdVideoParam* videoParam, const KdDataSystemParam* systemParam,
                         int inputMode, const char* baseUrl) {
  // Checked before state_ is touched, so a bad call leaves the session as it was. systemParam and
  // baseUrl may be null and get defaults; the owner and the video parameters are required.
  if (!userId || !*userId || !accessKey || !*accessKey || !secretKey || !*secretKey || !padCode ||
      !*padCode || !videoParam || !owner) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_DATA_INTERFACE]Init param is illegal");
    return -1;
  }
  int expected = 0;
  // Claims the session by moving 0 to 1. A second Init, at the same time or while the session
  // runs, gets -1 and changes nothing.
  if (!state_.compare_exchange_strong(expected, 1)) return -1;

  KdDataSystemParam system = systemParam ? *systemParam : KdDataSystemParam{};
  if (!VideoParamOk(*videoParam) || !SystemParamOk(system)) {
    // Gives the claim back, so that Init can be called again with other values.
    state_ = 0;
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(params_mu_);
    // The session keeps its own copies, because it changes them later: OnAvConfRes stores the
    // video values the node confirmed and OnError switches autoReconnect off. The caller's
    // structures stay as they were.
    video_ = std::make_shared<KdVideoParam>(*videoParam);
    system_ = std::make_shared<KdDataSystemParam>(system);
    base_url_ = baseUrl ? baseUrl : kDefaultBaseUrl;
    user_id_ = userId;
    access_key_ = accessKey;
    secret_key_ = secretKey;
    pad_code_ = padCode;
    play_mode_ = playMode;
  }
  // The access key is part of the cache key, so a session obtained with one access key is not
  // looked up under another.
  SetSessionKey(MakeSessionKey(userId, accessKey, padCode));
  {
    std::lock_guard<std::mutex> lock(formats_mu_);
    // OnAuthRes adds to this list, so formats left from an earlier run have to go before the next
    // one.
    offered_formats_.clear();
  }

  std::shared_ptr<gate_interface::IGateInterface> gate;
  std::shared_ptr<gate_interface::IGateInterfaceNotic> gateNotic;
  {
    std::lock_guard<std::mutex> lock(refs_mu_);
    if (!gate_) gate_ = gate_interface::IGateInterface::Create();
    // weak_from_this needs the session to be held by a shared_ptr. Otherwise the forwarder gets an
    // empty pointer and no platform reply would arrive.
    if (!gate_notic_) gate_notic_ = std::make_shared<GateForwarder>(weak_from_this());
    gate = gate_;
    gateNotic = gate_notic_;
  }
  int rc = -1;
  if (gate) {
    rc = gate->Init(base_url_.c_str(), userId, accessKey, secretKey, kSdkVersion, gateNotic,
                    nullptr, static_cast<int32_t>(system.httpConnectTimeOut),
                    static_cast<int32_t>(system.httpReqTimeOut), true);
  }
  if (rc == 0) {
    // One manager serves every session of the process; it is started once,
    // with the connect time-out of the first session that needs it.
    auto manager = ChannelManager(static_cast<int>(system.wsConnectTimeout));
    if (!manager) {
      // The client stays held, stopped, so that the next Init can start it.
      gate->UnInit();
      // Turns the start into a failed one, so the owner is not stored below and state_ goes back
      // to 0.
      rc = -1;
    }
    std::lock_guard<std::mutex> lock(refs_mu_);
    manager_ = manager;
  }
  if (rc == 0) {
    {
      std::lock_guard<std::mutex> lock(params_mu_);
      input_mode_ = inputMode;
    }
    {
      std::lock_guard<std::mutex> lock(owner_mu_);
      // Stored after the platform client and the channel manager are up. A failed Init therefore
      // leaves no owner behind, and the caller learns of it from the return value.
      owner_ = std::move(owner);
    }
    SetUpStatus();
  }
  // Published last, when the parameters, the owner and the statistics record are in place, because
  // state 2 is what lets other calls and notices in.
  state_ = rc == 0 ? 2 : 0;
  return rc;
}

void CKDDataControl::SetUpStatus() {
  KdVideoParam v;
  KdDataSystemParam s;
  std::string pad;
  int playMode, inputMode;
  {
    // The parameters are copied out first, so that params_mu_ and status_mu_ are not held
    // together.
    std::lock_guard<std::mutex> lock(params_mu_);
    v = *video_;
    s = *system_;
    pad = pad_code_;
    playMode = play_mode_;
    inputMode = input_mode_;
  }
  std::lock_guard<std::mutex> lock(status_mu_);
  EnsureStatusLocked();
  // Mode 0 is the phone and any other value counts as a game; the same rule gives the playMode
  // text below.
  status_->businessType = playMode == 0 ? gate_interface::CLOUD_PHONE : gate_interface::CLOUD_GAME;
  status_data_->instanceNo = pad;
  status_data_->protocolType = "websocket";
  // A version the owner gave before Init stays.
  if (status_data_->sdkVersion1.empty()) status_data_->sdkVersion1 = kSdkVersion;
  status_data_->sdkVersion2 = kSdkVersion;
  status_data_->appName = AppName();
  auto& p = status_data_->initParam;
  // The record outlives UnInit, so the parameters of an earlier Init are removed before the new
  // ones are written.
  p.clear();
  p["playMode"] = playMode == 0 ? "phone" : "game";
  p["videoFormat"] = std::to_string(v.format);
  p["width"] = std::to_string(v.width);
  p["height"] = std::to_string(v.height);
  p["fps"] = std::to_string(v.fps);
  p["bitrate"] = std::to_string(v.bitrate);
  p["autoReconnect"] = Bool(s.autoReconnect);
  p["wsConnectTimeout"] = std::to_string(s.wsConnectTimeout);
  p["reconnectInterval"] = std::to_string(s.reconnectInterval);
  p["useWss"] = Bool(s.useWss);
  p["httpConnectTimeOut"] = std::to_string(s.httpConnectTimeOut);
  p["httpReqTimeOut"] = std::to_string(s.httpReqTimeOut);
  p["inputMode"] = inputMode == 0 ? "cloud" : "local";
}

int CKDDataControl::UnInit() {
  int expected = 2;
  // One caller moves 2 to 3 and does the work. On a session that is not running, or is being
  // stopped by another thread, the call returns 0 at once and does not wait for that thread.
  if (!state_.compare_exchange_strong(expected, 3)) return 0;
  {
    std::lock_guard<std::mutex> lock(status_mu_);
    // Written before the END_PLAY push below, whose snapshot of the record has to contain the end
    // time.
    if (status_) status_data_->endPlayTime = NowMs();
    first_frame_ = false;
  }
  PushStatus(gate_interface::STAT_INFO, gate_interface::END_PLAY, 0, "", "");
  {
    // Because the lock is recursive, an owner may call UnInit from a callback that runs under it,
    // such as the notice sent by ChangeIsp.
    std::lock_guard<std::recursive_mutex> lock(connect_mu_);
    RemoveChannel();
    // A question out now gets no answer (the client stops below), and none
    // is asked any more.
    played_ = false;
    outage_ = false;
    reask_out_ = false;
  }
  std::shared_ptr<gate_interface::IGateInterface> gate;
  {
    std::lock_guard<std::mutex> lock(refs_mu_);
    // The manager is the process's: only this session's channel goes.
    manager_.reset();
    // Taken out under the lock and stopped outside it, so a reply handler calling Gate() meanwhile
    // is not held up and simply gets null.
    gate.swap(gate_);
  }
  if (gate) gate->UnInit();
  // Comes after the channel and the client are stopped, and outside connect_mu_: a callback still
  // running on another thread may need that lock before it can end, and this call waits for it.
  DetachOwner();
  started_ = false;
  refresh_pending_ = false;
  reconnect_after_refresh_ = false;
  // The exchange leaves 0, so the row is deleted once and the next run inserts its own. An id of 0
  // means that no row was made.
  int id = instance_id_.exchange(0);
  if (id > 0) {
    auto collector = Collector();
    if (!collector || collector->DeleteInstanceInfo(static_cast<uint32_t>(id)) == -1)
      base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_DATA_INTERFACE]DeleteInstanceInfo failed");
  }
  // Set last, because from here on another Init is accepted and would use the same members.
  state_ = 0;
  return 0;
}

// ------------------------------------------------------------------ session start

int CKDDataControl::UpdateAccessKey(const char* accessKey, const char* secretKey) {
  if (!Running() || !accessKey || !*accessKey || !secretKey || !*secretKey) return -1;
  // Must come before the session key changes: the row is filed under the old access key and could
  // not be found with the new one.
  ClearSessionCache();
  std::string user, pad;
  {
    std::lock_guard<std::mutex> lock(params_mu_);
    access_key_ = accessKey;
    secret_key_ = secretKey;
    user = user_id_;
    pad = pad_code_;
  }
  SetSessionKey(MakeSessionKey(user, accessKey, pad));
  if (auto gate = Gate()) gate->SetAccessKey(accessKey, secretKey);
  // The log gets the lengths of the two keys, not the keys themselves.
  base::LogWrite(base::LOG_LEVEL_INFO, "[KD_DATA_INTERFACE][%s]access key updated (%zu/%zu)",
                 pad.c_str(), std::strlen(accessKey), std::strlen(secretKey));
  return 0;
}

// Returns what the store reports, or -1 when there is no session key or no store.
int CKDDataControl::ClearSessionCache() {
  std::string key = SessionKey();
  if (key.empty()) return -1;
  auto store = Store();
  if (!store) return -1;
  return store->DeleteSessionCacheWithKey(key.c_str());
}

// Fills r and returns true just for a kept session that can be read and was given by the platform
// address in use. Otherwise Start asks the platform.
bool CKDDataControl::ReadCachedSession(PhoneConnectRsp& r) {
  std::string key = SessionKey();
  if (key.empty()) return false;
  auto store = Store();
  if (!store) return false;
  std::string value;
  // The time handed over lies kSessionCacheMarginMs ahead of the clock, while StoreSession files a
  // row with the session's expiry. A result below 1 counts as no row.
  if (store->SelectSessionCache(key.c_str(), NowMs() + kSessionCacheMarginMs, value) < 1)
    return false;
  std::string plain = UnprotectRecord(value);
  if (plain.empty())
    base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_DATA_INTERFACE]Aes256Decrypt Failed");
  std::string platform;
  if (!ReadSessionRecord(plain, r, &platform)) return false;
  // A session names nodes of the platform that gave it: kept from another
  // platform address (or from before addresses were kept), its nodes may
  // now be nobody's or another phone's, so it is not dialled at all.
  std::string pad, own;
  {
    std::lock_guard<std::mutex> lock(params_mu_);
    pad = pad_code_;
    own = base_url_;
  }
  if (platform != own) {
    base::LogWrite(base::LOG_LEVEL_INFO,
                   "[KD_DATA_INTERFACE][%s] kept session is of another platform address; asking afresh",
                   pad.c_str());
    // The record has already been read into r, so it is emptied again and a caller that gets false
    // holds no foreign nodes.
    r = PhoneConnectRsp{};
    return false;
  }
  return true;
}

std::string CKDDataControl::BaseUrl() const {
  std::lock_guard<std::mutex> lock(params_mu_);
  return base_url_;
}

int CKDDataControl::Start() {
  if (!Running()) return -1;
  const std::string pad = pad_code_;
  base::LogWrite(base::LOG_LEVEL_DEBUG,
                 "[KD_DATA_INTERFACE][TimeConsumingFlag][%s] start; Begin GetPhoneConnect",
                 pad.c_str());
  auto gate = Gate();
  bool expected = false;
  // Lets one Start through per run. The flag is cleared by UnInit and by a request that cannot be
  // sent below, but not by a reply that reports failure later; after that, another Start needs
  // UnInit and Init first.
  if (!gate || !started_.compare_exchange_strong(expected, true)) return -1;
  // Allows one renewal of the access key for this start; OnGetPhoneConnectRsp uses it up.
  connect_renewed_ = false;
  {
    // Flags of an earlier run would steer this one wrongly: a refusal still pending, for example,
    // would turn the first disconnect into a request for a fresh session.
    std::lock_guard<std::recursive_mutex> connect(connect_mu_);
    refused_pending_ = false;
    refused_asked_ = false;
    played_ = false;
    outage_ = false;
    reask_out_ = false;
  }
  authenticating_ = false;
  MarkTime("startGetInstanceInfo", NowMs());
  PhoneConnectRsp cached;
  if (ReadCachedSession(cached)) {
    base::LogWrite(base::LOG_LEVEL_INFO, "[KD_DATA_INTERFACE][%s] Hit session cache", pad.c_str());
    // Runs on the caller's thread, so the owner gets its operator notices before Start returns. A
    // channel that cannot be made is reported through OnError while Start still returns 0.
    TakeSession(cached, true);
    return 0;
  }
  auto req = std::make_shared<PhoneConnectReq>();
  req->instanceNo = pad;
  // A result of 0 means that the request went out; the session itself arrives in
  // OnGetPhoneConnectRsp. The empty tag keeps its reply apart from those to the questions tagged
  // kReaskTag.
  if (gate->GetPhoneConnect(req, "", nullptr) == 0) return 0;
  base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_DATA_INTERFACE]GetPhoneConnect failed");
  started_ = false;
  return -1;
}

void CKDDataControl::TakeSession(const PhoneConnectRsp& r, bool from_cache) {
  const std::string pad = pad_code_;
  std::lock_guard<std::recursive_mutex> connect(connect_mu_);
  // Set before connecting, because OnConnectState reads it when the node fails and notices may
  // come as soon as the channel is added. It stays set until the session plays or is given up.
  cached_unplayed_ = from_cache;
  {
    // The session's own node is used first, and the owner is told so.
    std::lock_guard<std::mutex> lock(session_mu_);
    // The id is kept apart from session_, because a refresh replaces the id while the nodes stay
    // the same.
    session_id_ = r.sessionId;
    session_ = r;
    current_isp_ = 0;
  }
  base::LogWrite(base::LOG_LEVEL_DEBUG,
                 "[KD_DATA_INTERFACE][TimeConsumingFlag][%s] HandlePhoneConnect; Begin connect ws",
                 pad.c_str());
  MarkTime("endGetInstanceInfo", NowMs());
  MarkTime("startConnect", NowMs());
  {
    std::lock_guard<std::mutex> lock(status_mu_);
    EnsureStatusLocked();
    // Filled in before the channel is made, so that an error pushed while connecting carries this
    // session and this node.
    status_data_->sessionId = r.sessionId;
    status_data_->controlIp = r.streamInfo.webSocketDomain;
    status_data_->port = std::to_string(r.streamInfo.webSocketPort);
  }
  ConnectChannel(r.streamInfo);

  int playMode;
  {
    std::lock_guard<std::mutex> lock(params_mu_);
    playMode = play_mode_;
  }
  if (auto collector = Collector()) {
    // An id of 0 means that this run has no row yet. A later session of the same run, after a move
    // or a refusal, just changes the session id in the row already there.
    int id = instance_id_.load();
    if (id == 0) {
      int32_t newId = 0;
      if (collector->InsertInstanceInfo(&newId, pad.c_str(), r.sessionId.c_str(),
                                        playMode == 0 ? 1 : 0, "websocket") == -1) {
        base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_DATA_INTERFACE]InsertInstanceInfo failed");
      } else {
        instance_id_ = newId;
      }
    } else if (collector->UpdataInstanceSessionId(static_cast<uint32_t>(id),
                                                  r.sessionId.c_str()) == -1) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_DATA_INTERFACE]UpdataInstanceSessionId failed");
    }
  }

  // The labels point into r and the array is local, so the owner has to copy what it wants to keep
  // after the callback. An empty list is passed as null with a count of 0.
  std::vector<IspEntry> entries;
  entries.reserve(r.subStreamInfoList.size());
  for (const auto& s : r.subStreamInfoList)
    entries.push_back(IspEntry{static_cast<int>(s.ispCode), s.label.c_str()});
  CallOwner([&](IKDDataInterfaceNotic& o) {
    o.OnIspListNotic(entries.empty() ? nullptr : entries.data(), static_cast<int>(entries.size()));
  });
  CallOwner([](IKDDataInterfaceNotic& o) { o.OnIspChangeNotic(0); });
}

// Replaces a session its node refused, or a kept one whose node did not answer. Callers have
// removed the channel already, so the reply can open a new one. It goes out with an empty tag and
// is handled like the reply to a start.
void CKDDataControl::AskForFreshSession() {
  const std::string pad = pad_code_;
  base::LogWrite(base::LOG_LEVEL_WARN,
                 "[KD_DATA_INTERFACE][%s] the session cannot play; asking the platform afresh",
                 pad.c_str());
  // Goes first, so that the dead session is not dialled by a later Start even if the request below
  // fails.
  DeleteCacheRow();
  auto gate = Gate();
  auto req = std::make_shared<PhoneConnectReq>();
  req->instanceNo = pad;
  if (!gate || !Running() || gate->GetPhoneConnect(req, "", nullptr) != 0)
    base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_DATA_INTERFACE]GetPhoneConnect failed");
}

void CKDDataControl::StoreSession(const PhoneConnectRsp& r) {
  std::string key = SessionKey();
  if (key.empty()) return;
  // The platform address is written along with the session, because ReadCachedSession refuses a
  // row whose address is not the current one. An empty result means the record could not be
  // protected, and it is then not stored at all.
  std::string value = ProtectRecord(WriteSessionRecord(r, BaseUrl()));
  if (value.empty()) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_DATA_INTERFACE]Aes256Encrypt Failed");
    return;
  }
  if (auto store = Store()) store->InsertSessionCache(key.c_str(), value.c_str(), r.sessionSignExpireTime);
}

// Asks the owner for new keys and puts them to use through UpdateAccessKey. False means that there
// is no owner, that it left a key empty or that the update failed; the refusal is then reported.
bool CKDDataControl::RenewAccessKey() {
  char ak[256] = {};
  char sk[256] = {};
  // The owner writes into these stack buffers during the call, which CallOwner makes on this
  // thread, so they are filled when it returns.
  if (!CallOwner([&](IKDDataInterfaceNotic& o) { o.OnCredentialNotic(ak, 256, sk, 256); }))
    return false;
  // Ends the text even if the owner used all 256 bytes, so a key can have at most 255 characters.
  ak[255] = '\0';
  sk[255] = '\0';
  if (ak[0] == '\0' || sk[0] == '\0') return false;
  int rc = UpdateAccessKey(ak, sk);
  std::memset(ak, 0, sizeof ak);
  std::memset(sk, 0, sizeof sk);
  return rc == 0;
}

// Ends a session the platform has refused: the owner is told with the platform's own code and
// text, then the channel goes, then the statistics get the request path. OnReaskRsp calls this
// with connect_mu_ held, which the recursive lock allows.
void CKDDataControl::ApiErrorPath(int code, const std::string& msg, const std::string& path) {
  CallOwner([&](IKDDataInterfaceNotic& o) { o.OnError(code, msg.c_str()); });
  {
    std::lock_guard<std::recursive_mutex> lock(connect_mu_);
    RemoveChannel();
  }
  PushStatus(gate_interface::ERROR_INFO, gate_interface::API_ERROR, code, path.c_str(), "");
}

// Judges a reply in steps: transport, then HTTP status, then the platform's code. Success stores
// the session and connects it. It serves the request of Start as well as the one of
// AskForFreshSession.
void CKDDataControl::OnGetPhoneConnectRsp(HttpReqResult result, int32_t status,
                                          std::shared_ptr<PhoneConnectReq> req,
                                          std::shared_ptr<PhoneConnectRsp> rsp, const char* tag,
                                          void* user) {
  if (!Running() || !rsp) return;
  // Answers to questions asked during an outage are taken out first, because a failure there must
  // not be handled like a failed start while the channel is still redialling.
  if (tag != nullptr && std::strcmp(tag, kReaskTag) == 0) {
    OnReaskRsp(result, status, req, *rsp);
    return;
  }
  const std::string pad = pad_code_;
  const std::string path = rsp->requestPath;
  // For failures without an answer from the platform: the owner gets the SDK's own code and text,
  // and the statistics the request path.
  auto fail = [&](int code) {
    CallOwner([&](IKDDataInterfaceNotic& o) { o.OnError(code, ErrorText(code)); });
    PushStatus(gate_interface::ERROR_INFO, gate_interface::SDK_ERROR, code, path.c_str(), "");
  };
  if (result != gate_interface::HTTP_REQ_OK) {
    base::LogWrite(base::LOG_LEVEL_ERROR,
                   "[KD_DATA_INTERFACE][%s]GetPhoneConnect failed; Error code [%d]", pad.c_str(),
                   KD_DATA_PHONE_CONNECT_FAILED);
    fail(KD_DATA_PHONE_CONNECT_FAILED);
    return;
  }
  // A reply that could not be read is delivered with code -1: it is never
  // taken as a session, and is reported like a reply without 200.
  if (status != 200 || rsp->code == -1) {
    base::LogWrite(base::LOG_LEVEL_ERROR,
                   "[KD_DATA_INTERFACE][%s]GetPhoneConnect get http code [%d]; Error code[%d]",
                   pad.c_str(), status, KD_DATA_PHONE_CONNECT_NOT_200);
    fail(KD_DATA_PHONE_CONNECT_NOT_200);
    return;
  }
  if (rsp->code != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_DATA_INTERFACE][%s]GetPhoneConnect get http code [%d][%s]",
                   pad.c_str(), rsp->code, rsp->msg.c_str());
    // The exchange allows one renewal per start. The first refusal finds false, asks the owner for
    // keys and sends again; a second finds true and goes on to ApiErrorPath.
    if (rsp->code == kSessionInvalidCode) {
      DeleteCacheRow();
    } else if (rsp->code == kAccessKeyRefusedCode && !connect_renewed_.exchange(true) &&
               RenewAccessKey()) {
      base::LogWrite(base::LOG_LEVEL_INFO,
                     "[KD_DATA_INTERFACE]Update Ak Sk; GetPhoneConnect again");
      // Fetched anew, because the owner was just called for its keys and may have stopped the
      // session there.
      auto gate = Gate();
      if (gate && Running() && gate->GetPhoneConnect(req, tag, user) == 0) return;
    }
    ApiErrorPath(rsp->code, rsp->msg, path);
    return;
  }
  // The row is written before the channel starts: a node refusing the
  // session (which deletes the row) must not be overtaken by the write.
  StoreSession(*rsp);
  TakeSession(*rsp);
}

// ------------------------------------------------------------------ finding a moved phone

void CKDDataControl::ReaskIfDue() {
  // There is no timer: this runs on the channel's disconnect and reconnecting notices, so a
  // question that has become due waits for the next of them.
  auto gate = Gate();
  std::lock_guard<std::recursive_mutex> connect(connect_mu_);
  // Only a session that played; not while a refresh or a refusal's fresh
  // session is under way, nor once the channel has stopped redialling.
  if (!played_ || !Running() || refresh_pending_ || refused_pending_) return;
  // OnError switches this off after an error it reports as final, which ends the questions too.
  if (!system_param().autoReconnect) return;
  const int64_t now = NowMs();
  // The first notice of an outage just starts the clock. Lost at 0 ms, the first question is due
  // at 6000 ms, and a channel that plays before then clears outage_ so that nothing is asked.
  if (!outage_) {
    outage_ = true;
    lost_at_ms_ = now;
    reask_due_ms_ = now + kFirstReaskMs;
    answered_gap_ms_ = 0;
    return;
  }
  // One question at a time: reask_out_ stays set until its outcome is handled, the channel plays
  // or the session stops.
  if (reask_out_ || now < reask_due_ms_) return;
  // Set before sending, because OnReaskRsp drops an answer that finds the flag cleared. The time
  // of sending is what ScheduleReask counts from.
  reask_out_ = true;
  reask_sent_ms_ = now;
  reask_renewed_ = false;
  auto req = std::make_shared<PhoneConnectReq>();
  req->instanceNo = pad_code_;
  base::LogWrite(base::LOG_LEVEL_WARN,
                 "[KD_DATA_INTERFACE][%s] node unreachable for %lld ms; asking the platform where the phone is",
                 pad_code_.c_str(), static_cast<long long>(now - lost_at_ms_));
  if (!gate || gate->GetPhoneConnect(req, kReaskTag, nullptr) != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_DATA_INTERFACE]GetPhoneConnect failed");
    // A question that could not be sent counts as unanswered; this also clears reask_out_, without
    // which no further question would be asked.
    ScheduleReask(false);
  }
}

// Closes the question that was out and sets when the next is due. The answered gap grows within
// one outage; an unanswered question neither uses nor resets it.
void CKDDataControl::ScheduleReask(bool answered) {
  std::lock_guard<std::recursive_mutex> connect(connect_mu_);
  reask_out_ = false;
  int64_t gap;
  if (answered) {
    // 0 means no answer yet in this outage, so the gaps run 5000, 10000, 20000, 40000 and then
    // 60000 instead of 80000.
    answered_gap_ms_ = answered_gap_ms_ == 0 ? kAnsweredFirstGapMs
                                             : std::min(answered_gap_ms_ * 2, kReaskMaxGapMs);
    gap = answered_gap_ms_;
  } else {
    // Sent 6 s into the outage, 6000 / 8 = 750 is raised to 5000; at 60 s it is 7500; at 600 s,
    // 75000 is cut to 60000.
    gap = std::clamp((reask_sent_ms_ - lost_at_ms_) / kUnansweredGapDivisor, kUnansweredMinGapMs,
                     kReaskMaxGapMs);
  }
  // Counted from the sending, not from the reply, so an answer that takes longer than the gap
  // makes the next question due at once.
  reask_due_ms_ = reask_sent_ms_ + gap;
}

void CKDDataControl::OnReaskRsp(HttpReqResult result, int32_t status,
                                const std::shared_ptr<PhoneConnectReq>& req,
                                const PhoneConnectRsp& rsp) {
  const std::string pad = pad_code_;
  const std::string path = rsp.requestPath;
  // Each outcome is acted on under connect_mu_, and only while the question
  // is still out: once the channel has played again (the node came back) or
  // the session was stopped, the answer is of no use, and the owner, told
  // under the same lock, never hears of it after the session plays.
  if (result != gate_interface::HTTP_REQ_OK) {
    // The channel goes on redialling; the owner hears that the platform
    // did not answer, as at a start.
    base::LogWrite(base::LOG_LEVEL_ERROR,
                   "[KD_DATA_INTERFACE][%s]GetPhoneConnect failed; Error code [%d]", pad.c_str(),
                   KD_DATA_PHONE_CONNECT_FAILED);
    {
      std::lock_guard<std::recursive_mutex> connect(connect_mu_);
      if (!reask_out_) return;
      // Done before the owner is called, so the state is settled if the owner comes back into the
      // session from its callback.
      ScheduleReask(false);
      CallOwner([](IKDDataInterfaceNotic& o) {
        o.OnError(KD_DATA_PHONE_CONNECT_FAILED, ErrorText(KD_DATA_PHONE_CONNECT_FAILED));
      });
    }
    PushStatus(gate_interface::ERROR_INFO, gate_interface::SDK_ERROR, KD_DATA_PHONE_CONNECT_FAILED,
               path.c_str(), "");
    return;
  }
  if (status != 200 || rsp.code == -1) {
    // Not the platform's own answer (a proxy's error page, a broken reply):
    // asked again later, the reconnection going on meanwhile.
    base::LogWrite(base::LOG_LEVEL_ERROR,
                   "[KD_DATA_INTERFACE][%s]GetPhoneConnect get http code [%d]; Error code[%d]",
                   pad.c_str(), status, KD_DATA_PHONE_CONNECT_NOT_200);
    {
      std::lock_guard<std::recursive_mutex> connect(connect_mu_);
      if (!reask_out_) return;
      // Scheduled like a missing answer, but the owner is not told here; the statistics alone hear
      // of it.
      ScheduleReask(false);
    }
    PushStatus(gate_interface::ERROR_INFO, gate_interface::SDK_ERROR,
               KD_DATA_PHONE_CONNECT_NOT_200, path.c_str(), "");
    return;
  }
  if (rsp.code != 0) {
    // The platform refuses the phone: the session ends as a start that the
    // platform refuses does.
    base::LogWrite(base::LOG_LEVEL_ERROR,
                   "[KD_DATA_INTERFACE][%s]GetPhoneConnect get http code [%d][%s]", pad.c_str(),
                   rsp.code, rsp.msg.c_str());
    {
      // Looked at and released again, because the renewal below calls the owner and may take a
      // while. The same check is therefore repeated before the session is ended.
      std::lock_guard<std::recursive_mutex> connect(connect_mu_);
      if (!reask_out_) return;
    }
    if (rsp.code == kSessionInvalidCode) {
      DeleteCacheRow();
    } else if (rsp.code == kAccessKeyRefusedCode && !reask_renewed_.exchange(true) &&
               RenewAccessKey()) {
      base::LogWrite(base::LOG_LEVEL_INFO,
                     "[KD_DATA_INTERFACE]Update Ak Sk; GetPhoneConnect again");
      auto gate = Gate();
      // Returns with reask_out_ still set, so that the answer to the repeated question is
      // accepted.
      if (gate && Running() && gate->GetPhoneConnect(req, kReaskTag, nullptr) == 0) return;
    }
    std::lock_guard<std::recursive_mutex> connect(connect_mu_);
    if (!reask_out_) return;
    // Clearing these stops further questions; with played_ false, ReaskIfDue returns at once. The
    // lock is still held while ApiErrorPath tells the owner and removes the channel.
    reask_out_ = false;
    outage_ = false;
    played_ = false;
    ApiErrorPath(rsp.code, rsp.msg, path);
    return;
  }

  std::lock_guard<std::recursive_mutex> connect(connect_mu_);
  if (!reask_out_ || !Running()) return;
  bool same;
  {
    std::lock_guard<std::mutex> lock(session_mu_);
    // Compares with the session's own node, also when the channel currently uses an operator's
    // entry. The session id plays no part: the same node with a new id counts as the same, and
    // nothing of the reply is taken over.
    same = rsp.streamInfo.webSocketDomain == session_.streamInfo.webSocketDomain &&
           rsp.streamInfo.webSocketPort == session_.streamInfo.webSocketPort;
  }
  // Either way the next question waits longer: the node named now may be
  // as dead as the last.
  ScheduleReask(true);
  if (same) {
    base::LogWrite(base::LOG_LEVEL_INFO,
                   "[KD_DATA_INTERFACE][%s] the platform names the same node; redialling it",
                   pad.c_str());
    return;
  }
  base::LogWrite(base::LOG_LEVEL_WARN,
                 "[KD_DATA_INTERFACE][%s] the phone is on another node now; connecting there",
                 pad.c_str());
  // The kept row names the new node, so that the next start does not dial
  // the dead one; the old channel goes and the new session connects.
  StoreSession(rsp);
  // Has to come before TakeSession, because ConnectChannel keeps a channel that exists and would
  // leave the session on the old node.
  RemoveChannel();
  TakeSession(rsp);
}

// ------------------------------------------------------------------ refresh

void CKDDataControl::StartRefresh() {
  // Asks the platform for a new session id while the channel may still be connected. The reply is
  // handled in OnRefreshSessionRsp; until then refresh_pending_ makes a lost channel or a change
  // of operator wait.
  auto gate = Gate();
  auto req = std::make_shared<RefreshSessionReq>();
  {
    std::lock_guard<std::mutex> lock(session_mu_);
    req->sessionId = session_id_;
  }
  std::lock_guard<std::recursive_mutex> lock(connect_mu_);
  if (refresh_pending_) return;  // one refresh at a time; its reply serves both
  // Allows one renewal of the access key for this refresh.
  refresh_renewed_ = false;
  refresh_pending_ = true;
  if (!gate || gate->RefreshSession(req, "", nullptr) != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_DATA_INTERFACE][%s]RefreshSession failed",
                   pad_code_.c_str());
    // Without a request there will be no reply, and a flag left set would hold back later
    // refreshes and reconnections.
    refresh_pending_ = false;
  }
}

void CKDDataControl::OnRefreshSessionRsp(HttpReqResult result, int32_t status,
                                         std::shared_ptr<RefreshSessionReq> req,
                                         std::shared_ptr<RefreshSessionRsp> rsp, const char* tag,
                                         void* user) {
  if (!Running() || !rsp) return;
  const std::string pad = pad_code_;
  const std::string path = rsp->requestPath;
  // Ends the refresh without a new id; a reconnection that was waiting for it is given up as well.
  auto done = [&] {
    std::lock_guard<std::recursive_mutex> lock(connect_mu_);
    refresh_pending_ = false;
    reconnect_after_refresh_ = false;
  };
  auto fail = [&](int code) {
    // Comes before the owner is told, so an owner that calls ChangeIsp from its error callback
    // connects at once and does not wait for a refresh that is over.
    done();
    CallOwner([&](IKDDataInterfaceNotic& o) { o.OnError(code, ErrorText(code)); });
    PushStatus(gate_interface::ERROR_INFO, gate_interface::SDK_ERROR, code, path.c_str(), "");
  };
  if (result != gate_interface::HTTP_REQ_OK) {
    base::LogWrite(base::LOG_LEVEL_ERROR,
                   "[KD_DATA_INTERFACE][%s]OnRefreshSessionRsp failed; Error code [%d]",
                   pad.c_str(), KD_DATA_REFRESH_SESSION_FAILED);
    fail(KD_DATA_REFRESH_SESSION_FAILED);
    return;
  }
  if (status != 200 || rsp->code == -1) {
    base::LogWrite(base::LOG_LEVEL_ERROR,
                   "[KD_DATA_INTERFACE][%s]OnRefreshSessionRsp get http code [%d]; Error code [%d]",
                   pad.c_str(), status, KD_DATA_REFRESH_SESSION_NOT_200);
    fail(KD_DATA_REFRESH_SESSION_NOT_200);
    return;
  }
  if (rsp->code != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR,
                   "[KD_DATA_INTERFACE][%s]OnRefreshSessionRsp get http code [%d][%s]", pad.c_str(),
                   rsp->code, rsp->msg.c_str());
    if (rsp->code == kSessionInvalidCode) {
      DeleteCacheRow();
    } else if (rsp->code == kAccessKeyRefusedCode && !refresh_renewed_.exchange(true) &&
               RenewAccessKey()) {
      base::LogWrite(base::LOG_LEVEL_INFO, "[KD_DATA_INTERFACE]Update Ak Sk; RefreshSession again");
      auto gate = Gate();
      // The refresh stays pending while the repeated request is out, so a lost channel goes on
      // waiting for its reply.
      if (gate && Running() && gate->RefreshSession(req, tag, user) == 0) return;
    }
    done();
    ApiErrorPath(rsp->code, rsp->msg, path);
    return;
  }

  // Held from the change of id to the reconnection. A disconnect handled on another thread thus
  // finds either the refresh pending, and waits for it, or the new id in place.
  std::lock_guard<std::recursive_mutex> connect(connect_mu_);
  {
    std::lock_guard<std::mutex> lock(session_mu_);
    session_id_ = rsp->sessionId;
  }
  // A channel that is still there gets the new id directly and is not reconnected for it.
  if (auto channel = Channel()) channel->UpdateAuthString(rsp->sessionId.c_str());
  {
    std::lock_guard<std::mutex> lock(status_mu_);
    EnsureStatusLocked();
    status_data_->sessionId = rsp->sessionId;
  }
  refresh_pending_ = false;
  if (reconnect_after_refresh_.exchange(false)) {
    // The channel lost while the refresh was out comes back with the new id.
    StreamInfo stream;
    // The node is looked up now and not when the channel was lost, because ChangeIsp may have
    // picked another one while the refresh was out.
    if (SelectCurrentStream(stream)) ConnectChannel(stream);
  }
}

// ------------------------------------------------------------------ channel

bool CKDDataControl::SelectCurrentStream(StreamInfo& stream) {
  // Code 0 stands for the session's own node. For another code the list is searched, and false
  // means that it has no such entry, in which case the caller does not connect.
  std::lock_guard<std::mutex> lock(session_mu_);
  if (current_isp_ == 0) {
    stream = session_.streamInfo;
    return true;
  }
  const gate_interface::SubStreamInfo* chosen = FindIsp(session_.subStreamInfoList, current_isp_);
  if (chosen == nullptr) return false;
  stream = ToStream(*chosen);
  return true;
}

// Makes a channel to the given node with the current parameters and session id. A channel that
// already exists is kept and 0 returned, whatever node was passed, so a caller that wants another
// node calls RemoveChannel first.
int CKDDataControl::ConnectChannel(const StreamInfo& stream) {
  std::lock_guard<std::recursive_mutex> connect(connect_mu_);
  if (!Running()) return -1;
  KdVideoParam v;
  KdDataSystemParam s;
  std::string user, pad;
  int playMode;
  {
    std::lock_guard<std::mutex> lock(params_mu_);
    v = *video_;
    s = *system_;
    user = user_id_;
    pad = pad_code_;
    playMode = play_mode_;
  }
  std::string sessionId;
  {
    std::lock_guard<std::mutex> lock(session_mu_);
    sessionId = session_id_;
  }
  std::string url = std::string(s.useWss ? "wss://" : "ws://") + stream.webSocketDomain + ":" +
                    std::to_string(stream.webSocketPort);

  channel_interface::ChannelSysParam sys{};
  CopyText(sys.sessionId, sessionId);
  CopyText(sys.instanceNo, pad);
  CopyText(sys.sdkVersion, kSdkVersion);
  sys.clientType = 3;
  sys.playMode = playMode;
  sys.protocol = 2;
  sys.sendTime = 0;
  channel_interface::ChannelVideoParam video{};
  video.format = v.format;
  video.width = v.width;
  video.height = v.height;
  video.fps = v.fps;
  video.bitrate = v.bitrate;
  channel_interface::ChannelAudioParam audio{1, 48000, 2};
  channel_interface::ChannelReconnectParam reconnect{s.autoReconnect,
                                                     static_cast<int32_t>(s.reconnectInterval),
                                                     s.useWss};

  std::shared_ptr<IChannelInterface> channel;
  std::shared_ptr<channel_interface::IChannelManagerInterface> manager;
  bool add = false;
  {
    std::lock_guard<std::mutex> lock(refs_mu_);
    channel = channel_;
    manager = manager_;
    if (!channel && manager) {
      add = true;
      // Tells Channel() that a pointer is on its way: other threads wait there until it is stored,
      // while this thread is let through.
      adding_ = true;
      adding_thread_ = std::this_thread::get_id();
    }
  }
  if (add) {
    // Raised before the forwarder is made, so both carry the same number: from 4 it becomes 5, and
    // a forwarder still holding 4 is cut off.
    const uint64_t generation = ++channel_gen_;
    auto forwarder = std::make_shared<ChannelForwarder>(weak_from_this(), generation);
    // Called without refs_mu_, because notices may arrive before it returns and their handlers
    // need that mutex.
    channel = manager->AddChannelInterface(user.c_str(), url.c_str(), &sys, &video, &audio,
                                           &reconnect, forwarder, nullptr);
    {
      std::lock_guard<std::mutex> lock(refs_mu_);
      // Stored even if null, and adding_ is cleared either way, so threads waiting in Channel() go
      // on after a failure too.
      channel_ = channel;
      adding_ = false;
    }
    refs_cv_.notify_all();
  }
  // Null when the manager made no channel or when there is no manager, as after UnInit.
  if (!channel) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_DATA_INTERFACE][%s]Init WS failed;Error code [%d]",
                   pad.c_str(), KD_DATA_WS_INIT_FAILED);
    CallOwner([](IKDDataInterfaceNotic& o) {
      o.OnError(KD_DATA_WS_INIT_FAILED, ErrorText(KD_DATA_WS_INIT_FAILED));
    });
    PushStatus(gate_interface::ERROR_INFO, gate_interface::SDK_ERROR, KD_DATA_WS_INIT_FAILED, "",
               "");
    return -1;
  }
  return 0;
}

// Follows the channel through lost, redialling and playing. A loss is checked in a fixed order: a
// refused session, a kept session that has not played, a refresh still out, and last a change to
// the next operator. The first two ask for a fresh session and return without reporting an error
// to the owner.
void CKDDataControl::OnConnectState(int state, void*) {
  const std::string pad = pad_code_;
  if (state == channel_interface::CHANNEL_STATE_DISCONNECTED) {
    {
      std::lock_guard<std::mutex> lock(status_mu_);
      if (status_) {
        status_data_->reconnectFailTime = NowMs();
        status_data_->reconnectResult = 0;
      }
      // The first frame after a reconnection is then timed again.
      first_frame_ = false;
    }
    base::LogWrite(base::LOG_LEVEL_DEBUG,
                   "[KD_DATA_INTERFACE][%s] Connect disconnected;Error code [%d]", pad.c_str(),
                   KD_DATA_WS_DISCONNECT);
    // The handshake is over, so an error that comes later is not taken for a refusal of the
    // session.
    authenticating_ = false;
    bool refused = false;
    {
      std::lock_guard<std::recursive_mutex> connect(connect_mu_);
      if (refused_pending_) {
        // The refused session's channel has ended: a fresh session takes
        // over, and the owner hears from it once it plays or fails.
        refused_pending_ = false;
        cached_unplayed_ = false;
        RemoveChannel();
        refused = true;
      }
    }
    if (refused) {
      AskForFreshSession();
      return;
    }
    KdDataSystemParam s = system_param();
    // -1 means no change of operator, while 0 would mean going back to the session's own node.
    int next = -1;
    bool ask_again = false;
    {
      std::lock_guard<std::recursive_mutex> connect(connect_mu_);
      if (cached_unplayed_ && !refresh_pending_) {
        // The kept session's node did not take the connection: the phone
        // may have moved to another node behind the same platform address.
        // Dialling the old one again is no use, and an owner that ends a
        // start at its first error would never get past it: the row goes
        // at once and the platform is asked, once (that session is not from
        // the cache).
        cached_unplayed_ = false;
        RemoveChannel();
        ask_again = true;
      } else if (refresh_pending_) {
        // The channel would come back with the expired id: it waits for the
        // refresh reply, which connects again with the new one.
        RemoveChannel();
        reconnect_after_refresh_ = true;
      } else if (s.autoChangeIsp && s.autoReconnect) {
        std::lock_guard<std::mutex> lock(session_mu_);
        // The session's own node is looked up as code 2. With codes 1, 2, 3 in the list,
        // current_isp_ 0 therefore leads to 3, and the next loss leads from 3 round to 1.
        const int current = current_isp_ == 0 ? 2 : current_isp_;
        const auto& list = session_.subStreamInfoList;
        next = 0;
        for (size_t i = 0; i < list.size(); ++i) {
          if (static_cast<int>(list[i].ispCode) != current) continue;
          // The remainder leads from the last entry to the first. If the list lacks the current
          // code, next stays 0 and the session returns to its own node.
          next = static_cast<int>(list[(i + 1) % list.size()].ispCode);
          break;
        }
      }
    }
    if (ask_again) {
      // As after a refusal, the owner hears from the fresh session once it
      // plays or fails.
      AskForFreshSession();
      PushStatus(gate_interface::ERROR_INFO, gate_interface::CONNECT_ERROR, KD_DATA_WS_DISCONNECT,
                 "", "");
      return;
    }
    // Called after connect_mu_ is released. When the change takes place, the lost channel is
    // replaced here and the owner hears of the new operator before it gets the disconnect error.
    if (next >= 0) ChangeIsp(next);
    CallOwner([](IKDDataInterfaceNotic& o) {
      o.OnError(KD_DATA_WS_DISCONNECT, ErrorText(KD_DATA_WS_DISCONNECT));
    });
    PushStatus(gate_interface::ERROR_INFO, gate_interface::CONNECT_ERROR, KD_DATA_WS_DISCONNECT,
               "", "");
    ReaskIfDue();
  } else if (state == channel_interface::CHANNEL_STATE_RECONNECTING) {
    // Stays 0 when there is no statistics record, and the push below is then left out.
    int count = 0;
    {
      std::lock_guard<std::mutex> lock(status_mu_);
      if (status_) {
        count = ++status_data_->reconnectCount;
        status_data_->reconnectStartTime = NowMs();
      }
    }
    base::LogWrite(base::LOG_LEVEL_DEBUG,
                   "[KD_DATA_INTERFACE][%s] Connect connecting;Error code [%d]", pad.c_str(),
                   KD_DATA_WS_CONNECTING);
    CallOwner([](IKDDataInterfaceNotic& o) {
      o.OnError(KD_DATA_WS_CONNECTING, ErrorText(KD_DATA_WS_CONNECTING));
    });
    if (count >= 1)
      PushStatus(gate_interface::ERROR_INFO, gate_interface::RECONNECT, KD_DATA_WS_CONNECTING, "",
                 "");
    ReaskIfDue();
  } else if (state == channel_interface::CHANNEL_STATE_PLAYING) {
    {
      std::lock_guard<std::recursive_mutex> connect(connect_mu_);
      // Playing proves the session good: a later loss is redialled and not treated as a dead cache
      // entry, a later refusal may again ask for a fresh session, and an answer still on its way
      // finds reask_out_ false and is dropped.
      cached_unplayed_ = false;
      refused_asked_ = false;
      played_ = true;
      outage_ = false;
      reask_out_ = false;
    }
    {
      std::lock_guard<std::mutex> lock(status_mu_);
      if (status_) {
        status_data_->reconnectSuccessTime = NowMs();
        status_data_->reconnectResult = 1;
      }
    }
    int inputMode;
    {
      std::lock_guard<std::mutex> lock(params_mu_);
      inputMode = input_mode_;
    }
    // Sent whenever the channel starts to play, so that a channel made anew also learns the input
    // mode given to Init.
    SendInputModeReq(inputMode);
    base::LogWrite(base::LOG_LEVEL_DEBUG, "[KD_DATA_INTERFACE][%s] Connect connected;Error code [%d]",
                   pad.c_str(), 0);
    // Code 0 in the owner's error callback is how it learns that the channel is connected.
    CallOwner([](IKDDataInterfaceNotic& o) { o.OnError(0, ErrorText(0)); });
    PushStatus(gate_interface::STAT_INFO, gate_interface::RECONNECT, 0, "", "");
  }
}

void CKDDataControl::OnTimeConsuming(int code, void*) {
  // Opens the time in which OnError reads an error as the node refusing the session; OnAuthRes or
  // a disconnect closes it.
  if (code == 0) {
    authenticating_ = true;  // the authentication request goes out now
    MarkTime("connectSucc", NowMs());
    MarkTime("startAuth", NowMs());
  } else if (code == 5) {
    MarkTime("dnsParseSucc", NowMs());
  }
}

// Answers the node's list of codecs with the format to play, which the channel takes from the
// return value.
int CKDDataControl::OnAuthRes(const char*, const char*, const char*, const char* codecs, void*) {
  authenticating_ = false;
  MarkTime("onAuthR", NowMs());
  std::vector<int> formats;
  {
    std::lock_guard<std::mutex> lock(formats_mu_);
    if (codecs != nullptr && *codecs != '\0') {
      std::string list = codecs;
      size_t start = 0;
      // Splits the list at commas. For "264,265" the first comma is at 3 and gives "264", then
      // start is 4 and the rest up to 7 gives "265"; start becomes 8 and the loop ends. A piece
      // must match exactly, so other names and pieces with spaces are passed over.
      while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string piece = list.substr(start, comma - start);
        if (piece == "264") offered_formats_.push_back(KD_VIDEO_FORMAT_H264);
        if (piece == "265") offered_formats_.push_back(KD_VIDEO_FORMAT_H265);
        start = comma + 1;
      }
    }
    // A list without a known codec, or none at all, is treated as an offer of H264.
    if (offered_formats_.empty()) offered_formats_.push_back(KD_VIDEO_FORMAT_H264);
    // Copied so that the owner can be called without formats_mu_; the array it gets is valid
    // during the callback.
    formats = offered_formats_;
  }
  int format = KD_VIDEO_FORMAT_H264;
  if (!CallOwner([&](IKDDataInterfaceNotic& o) {
        format = o.OnChooseVideoFormat(formats.data(), static_cast<int>(formats.size()));
      })) {
    // Without an owner the configured format is used if the node offers it: with H265 configured
    // and just "264" offered, H264 is played.
    int wanted = video_param().format;
    format = std::find(formats.begin(), formats.end(), wanted) != formats.end()
                 ? wanted
                 : KD_VIDEO_FORMAT_H264;
  }
  base::LogWrite(base::LOG_LEVEL_INFO, "[KD_DATA_INTERFACE][%s]Choose video format[%d]",
                 pad_code_.c_str(), format);
  MarkTime("sendPlay", NowMs());
  return format;
}

void CKDDataControl::OnPlayRes(int code, const char* msg, int vCodec, int bitrate, int fps,
                               int width, int height, int aCodec, int samplerate, int channel,
                               void*) {
  MarkTime("onPlayR", NowMs());
  {
    std::lock_guard<std::mutex> lock(status_mu_);
    // Set before the pushes below, because the START_PLAY record is a copy taken at that moment.
    if (status_) status_data_->startPlayTime = NowMs();
  }
  PushStatus(gate_interface::STAT_INFO, gate_interface::FINGERPRINT, 0, "", "");
  PushStatus(gate_interface::STAT_INFO, gate_interface::START_PLAY, 0, "", "");
  CallOwner([&](IKDDataInterfaceNotic& o) {
    o.OnPlayNotic(code, Text(msg), vCodec, bitrate, fps, width, height, aCodec, samplerate,
                  channel);
  });
}

void CKDDataControl::OnMsgTransRes(int code, const char* service, const char* msg, void*) {
  CallOwner([&](IKDDataInterfaceNotic& o) { o.OnMsgTransRes(code, Text(service), Text(msg)); });
}

void CKDDataControl::OnMsgTransReq(const char* service, const char* msg, void*) {
  CallOwner([&](IKDDataInterfaceNotic& o) { o.OnMsgTransReq(Text(service), Text(msg)); });
  // The node gets its confirmation after the owner's callback has returned, with code 0 whatever
  // the owner did, so a slow owner delays it.
  if (auto channel = Channel()) channel->SendMsgTransRes(Text(service), 0);
}

void CKDDataControl::OnOutSensor(int type, bool status, void*) {
  CallOwner([&](IKDDataInterfaceNotic& o) { o.OnSensorNotic(type, status); });
}

void CKDDataControl::OnOutCopy(const char* data, void*) {
  CallOwner([&](IKDDataInterfaceNotic& o) { o.OnClipboardNotic(Text(data)); });
}

void CKDDataControl::OnOutScreen(int rotation, int fps, int bitrate, int width, int height,
                                 void*) {
  CallOwner([&](IKDDataInterfaceNotic& o) { o.OnScreenNotic(rotation, fps, bitrate, width, height); });
}

void CKDDataControl::OnAvPlayRes(int code, const char* msg, void*) {
  CallOwner([&](IKDDataInterfaceNotic& o) { o.OnPlayControlRes(code, Text(msg)); });
}

void CKDDataControl::OnAvConfRes(int code, const char* msg, int fps, int bitrate, int width,
                                 int height, void*) {
  // Once the node has accepted new values they replace the configured ones, so a channel made
  // later asks for the picture in use now. The reply names no codec, so the format stays; after a
  // failure nothing is changed.
  if (code == 0) {
    std::lock_guard<std::mutex> lock(params_mu_);
    if (video_) {
      video_->fps = static_cast<uint16_t>(fps);
      video_->bitrate = bitrate;
      video_->width = static_cast<uint16_t>(width);
      video_->height = static_cast<uint16_t>(height);
    }
  }
  CallOwner([&](IKDDataInterfaceNotic& o) {
    o.OnSetVideoParamRes(code, Text(msg), fps, bitrate, width, height);
  });
}

void CKDDataControl::OnOutMic(bool status, int samples, void*) {
  CallOwner([&](IKDDataInterfaceNotic& o) { o.OnMicNotic(status, samples); });
}

void CKDDataControl::OnOutCamera(int type, bool status, int width, int height, void*) {
  CallOwner([&](IKDDataInterfaceNotic& o) { o.OnCameraNotic(type, status, width, height); });
}

void CKDDataControl::OnDelay(int delay, void*) {
  CallOwner([&](IKDDataInterfaceNotic& o) { o.OnDelayNotic(delay); });
}

// Sorts channel errors three ways: an expired session id starts a refresh, an error during
// authentication may be answered once with a fresh session, and the rest are final and go to the
// owner.
void CKDDataControl::OnError(int code, const char* msg, void*) {
  if (code == kRefreshSessionCode) {
    StartRefresh();
    return;
  }
  // The exchange uses up the mark, so a second error of the same handshake is not taken for
  // another refusal.
  if (authenticating_.exchange(false)) {
    // The node refused the session it was shown: one kept from an earlier
    // run whose node now serves another phone, or one the node no longer
    // knows. It can never play, so its row goes and, once, the platform is
    // asked for a new session; the channel's end (which follows) starts it.
    bool ask = false;
    {
      std::lock_guard<std::recursive_mutex> connect(connect_mu_);
      // One fresh session per refusal until the channel plays or Start runs again. If the fresh
      // one is refused too, the error falls through to the owner, and the two sides cannot go
      // round in circles.
      if (!refused_asked_) {
        refused_asked_ = true;
        refused_pending_ = true;
        ask = true;
      }
    }
    if (ask) {
      base::LogWrite(base::LOG_LEVEL_WARN,
                     "[KD_DATA_INTERFACE][%s] node refused the session [%d]; asking the platform afresh",
                     pad_code_.c_str(), code);
      DeleteCacheRow();
      // Retried, but the refusal is still a channel error for the
      // statistics service.
      PushStatus(gate_interface::ERROR_INFO, gate_interface::API_ERROR, code, "", "");
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(params_mu_);
    // Changes the session's own copy, which ConnectChannel, the change of operator and ReaskIfDue
    // consult. It stays off until Init sets the parameters anew.
    if (system_) system_->autoReconnect = false;
  }
  // After these codes the kept session is forgotten too, so that the next Start asks the platform.
  if (code == 60309012 || code == 60309013 || code == 60103014) DeleteCacheRow();
  base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_DATA_INTERFACE][%s] Get error code [%d]",
                 pad_code_.c_str(), code);
  CallOwner([&](IKDDataInterfaceNotic& o) { o.OnError(code, Text(msg)); });
  PushStatus(gate_interface::ERROR_INFO, gate_interface::API_ERROR, code, "", "");
}

void CKDDataControl::OnVideoData(uint64_t value1, uint64_t value2, const char* data, int length,
                                 void*) {
  // Tested first without the lock, so that the frames after the first do not take status_mu_. The
  // second test under the lock leaves a single thread to report the frame.
  if (!first_frame_.load()) {
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(status_mu_);
      if (!first_frame_.load() && status_) {
        first_frame_ = true;
        status_data_->firstFrameTime = NowMs();
        first = true;
      }
    }
    if (first) {
      base::LogWrite(base::LOG_LEVEL_DEBUG,
                     "[KD_DATA_INTERFACE][TimeConsumingFlag][%s]Recv First Frame; "
                     "SendMessageCollect",
                     pad_code_.c_str());
      // Done after status_mu_ is released, because MarkTime and PushStatus take that mutex
      // themselves.
      MarkTime("recvFirstFrame", NowMs());
      if (owner_reports_first_frame_ == 0)
        PushStatus(gate_interface::STAT_INFO, gate_interface::FIRST_FRAME, 0, "", "");
    }
  }
  // The frame is handed on without a copy, in the channel's own buffer and on the channel's
  // thread.
  CallOwner([&](IKDDataInterfaceNotic& o) { o.OnVideoNotic(value1, value2, data, length); });
}

void CKDDataControl::OnAudioData(const char* data, int length, void*) {
  CallOwner([&](IKDDataInterfaceNotic& o) { o.OnAudioNotic(data, length); });
}

void CKDDataControl::OnCursor(bool state, void*) {
  // The owner's callback takes a number: 1 for true and 0 for false.
  CallOwner([&](IKDDataInterfaceNotic& o) { o.OnCursorNotic(state ? 1 : 0); });
}

void CKDDataControl::OnSetRotationRes(int code, void*) {
  CallOwner([&](IKDDataInterfaceNotic& o) { o.OnSetRotationRes(code); });
}

// ------------------------------------------------------------------ senders

#define KD_FORWARD(call)                       \
  do {                                         \
    if (!SendGuard()) return -1;               \
    auto channel = Channel();                  \
    if (!channel) return -1;                   \
    return channel->call;                      \
  } while (0)

// Like the other senders built on KD_FORWARD, this returns -1 if SendGuard refuses or there is no
// channel, and otherwise the channel's own result. The macro holds the channel by shared pointer,
// so one removed by another thread meanwhile is not destroyed during the call.
int CKDDataControl::SendInTouchReq(int action, const int* xs, const int* ys, int count) {
  KD_FORWARD(SendInTouchReq(action, xs, ys, count));
}
int CKDDataControl::SendInMouseReq(int button, bool down) {
  KD_FORWARD(SendInMouseReq(button, down));
}
int CKDDataControl::SendInMouseWheelReq(int delta) { KD_FORWARD(SendInMouseWheelReq(delta)); }
int CKDDataControl::SendInMouseMoveReq(int16_t x, int16_t y) {
  KD_FORWARD(SendInMouseMoveReq(x, y));
}
int CKDDataControl::SendInKeyReq(int8_t key, bool down) {
  // The channel takes these two in the opposite order, the pressed state first and then the key.
  KD_FORWARD(SendInKeyReq(down, static_cast<signed char>(key)));
}
int CKDDataControl::SendInLocationReq(float v1, float v2, float v3, float v4, float v5, float v6,
                                      float v7, float v8) {
  KD_FORWARD(SendInLocationReq(v1, v2, v3, v4, v5, v6, v7, v8));
}
int CKDDataControl::SendInSensorReq(int type, float v1, float v2, float v3) {
  KD_FORWARD(SendInSensorReq(type, v1, v2, v3));
}
int CKDDataControl::SendMsgTransReq(const char* service, const char* message) {
  KD_FORWARD(SendMsgTransReq(service, message));
}
int CKDDataControl::SendCopyStringReq(const char* text) { KD_FORWARD(SendCopyStringReq(text)); }
int CKDDataControl::SendInputStringReq(const char* text) { KD_FORWARD(SendInputStringReq(text)); }
int CKDDataControl::SendPlayControlReq(bool playVideo, bool playAudio) {
  KD_FORWARD(SendPlayControlReq(playVideo, playAudio));
}
// Just sends the wish; the stored video parameters change in OnAvConfRes when the node confirms
// them.
int CKDDataControl::SendSetVideoParamReq(int fps, int bitrate, int width, int height) {
  KD_FORWARD(SendSetVideoParamReq(fps, bitrate, width, height));
}
int CKDDataControl::SendInMicParamReq(int format, int sampleRate, int value) {
  base::LogWrite(base::LOG_LEVEL_DEBUG, "[KD_DATA_INTERFACE]SendInMicParamReq[%d] [%d] [%d]",
                 format, sampleRate, value);
  KD_FORWARD(SendInMicParamReq(format, sampleRate, value));
}
int CKDDataControl::SendInMicDataReq(const void* data, size_t length) {
  KD_FORWARD(SendInMicDataReq(data, length));
}
int CKDDataControl::SendInCameraParamReq(int format, int value2, int value3, const char* data,
                                         int dataLength) {
  // Refused before anything is sent, so this error comes even without a channel.
  if (format == KD_VIDEO_FORMAT_H265) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_DATA_INTERFACE]Camera do not support H265");
    return -1;
  }
  base::LogWrite(base::LOG_LEVEL_DEBUG, "[KD_DATA_INTERFACE]SendInCameraParamReq[%d] [%d] [%d]",
                 format, value2, value3);
  KD_FORWARD(SendInCameraParamReq(format, value2, value3, data, dataLength));
}
int CKDDataControl::SendInCameraDataReq(const void* data, size_t length) {
  KD_FORWARD(SendInCameraDataReq(data, length));
}
int CKDDataControl::SendSetRotationReq(int rotation, int value) {
  KD_FORWARD(SendSetRotationReq(rotation, value));
}
int CKDDataControl::SendInputModeReq(int inputMode) { KD_FORWARD(SendInputModeReq(inputMode)); }
int CKDDataControl::SendDummyReq() { KD_FORWARD(SendDummyReq()); }

#undef KD_FORWARD

// Moves the session to another operator's node, or with 0 back to its own. The owner calls it, and
// so does OnConnectState after a loss. connect_mu_ is held throughout, the owner's callback
// included.
int CKDDataControl::ChangeIsp(int ispCode) {
  if (!SendGuard()) return -1;
  std::lock_guard<std::recursive_mutex> connect(connect_mu_);
  StreamInfo stream;
  {
    std::lock_guard<std::mutex> lock(session_mu_);
    // The node is already in use, so the channel is left alone.
    if (ispCode == current_isp_) return 0;
    if (ispCode != 0) {
      const gate_interface::SubStreamInfo* chosen = FindIsp(session_.subStreamInfoList, ispCode);
      if (chosen == nullptr) {
        base::LogWrite(base::LOG_LEVEL_ERROR,
                       "[KD_DATA_INTERFACE]Can not find ispInfo with IspCode[%d]", ispCode);
        // An unknown code leaves the current operator and its channel as they are.
        return -1;
      }
      // Copied under session_mu_, because chosen points into the session's list, which a new
      // session replaces.
      stream = ToStream(*chosen);
      base::LogWrite(base::LOG_LEVEL_INFO, "[KD_DATA_INTERFACE]Change Isp [%d][%s]", ispCode,
                     chosen->label.c_str());
    } else {
      stream = session_.streamInfo;
      base::LogWrite(base::LOG_LEVEL_INFO, "[KD_DATA_INTERFACE]Change Isp [%d][DEFAULT]", ispCode);
    }
    current_isp_ = ispCode;
  }
  // Removed before connecting, as ConnectChannel would otherwise keep the old channel. From here
  // on that channel's notices are dropped.
  RemoveChannel();
  CallOwner([&](IKDDataInterfaceNotic& o) { o.OnIspChangeNotic(ispCode); });
  if (refresh_pending_) {
    // The new node is reached with the refreshed session id.
    reconnect_after_refresh_ = true;
    return 0;
  }
  // The owner may have moved on meanwhile (a nested ChangeIsp or UnInit);
  // connecting then keeps the channel it made, or nothing.
  {
    std::lock_guard<std::mutex> lock(session_mu_);
    // Suppose code 1 was asked for and the owner calls ChangeIsp(3) from the notice: the inner
    // call connects to 3, and the outer one finds 3 here and leaves that channel in place.
    if (current_isp_ != ispCode) return 0;
  }
  return ConnectChannel(stream);
}

// ------------------------------------------------------------------ statistics

int CKDDataControl::PushStatus(int metricType, int collectType, int errorCode,
                               const char* requestUrl, const char* responseBody) {
  // Sends a copy of the statistics record, so that later changes to the live one do not alter what
  // the collector holds. The mutexes are taken one after another, never nested. Before a record
  // exists the result is -1, except for FINGERPRINT, which carries no data.
  auto e = std::make_shared<MessageCollectReq>();
  if (collectType != gate_interface::FINGERPRINT) {
    auto d = std::make_shared<MessageCollectStatusData>();
    {
      std::lock_guard<std::mutex> lock(status_mu_);
      if (!status_) return -1;  // nothing to report yet
      *e = *status_;
      *d = *status_data_;
    }
    // No error is written as an empty text and not as "0".
    d->errorCode = errorCode == 0 ? std::string() : std::to_string(errorCode);
    d->requestUrl = Text(requestUrl);
    d->responseBody = Text(responseBody);
    // Copying status_ also copied its pointer to the live data; this puts the separate copy in its
    // place.
    e->data = d;
  } else {
    e->data.reset();
  }
  // Replaces what was copied from the live record; phone and session id below are likewise those
  // at the time of the push.
  e->metricType = metricType;
  e->collectType = collectType;
  e->collectTime = NowMs();
  {
    std::lock_guard<std::mutex> lock(params_mu_);
    e->instanceNo = pad_code_;
  }
  {
    std::lock_guard<std::mutex> lock(session_mu_);
    e->sessionId = session_id_;
  }
  auto collector = Collector();
  if (!collector) return -1;
  return collector->PushRecord(e) == 0 ? 0 : -1;
}

// May be called before Init: the record is made here if needed, and SetUpStatus keeps a version
// that is not empty.
int CKDDataControl::SetSdkVersion(const char* version) {
  if (version == nullptr) return -1;
  std::lock_guard<std::mutex> lock(status_mu_);
  EnsureStatusLocked();
  status_data_->sdkVersion1 = version;
  return 0;
}

// One time is kept per name, so a mark set again, as after a reconnection, replaces the earlier
// one.
int CKDDataControl::MarkTime(const char* name, int64_t milliseconds) {
  if (name == nullptr) return -1;
  std::lock_guard<std::mutex> lock(status_mu_);
  EnsureStatusLocked();
  status_data_->timeCost[name] = milliseconds;
  return 0;
}

// ------------------------------------------------------------------ test views

int CKDDataControl::current_isp() const {
  // 0 means the session's own node.
  std::lock_guard<std::mutex> lock(session_mu_);
  return current_isp_;
}

std::string CKDDataControl::session_id() const {
  std::lock_guard<std::mutex> lock(session_mu_);
  return session_id_;
}

std::string CKDDataControl::session_key() const { return SessionKey(); }

std::vector<int> CKDDataControl::offered_formats() const {
  std::lock_guard<std::mutex> lock(formats_mu_);
  return offered_formats_;
}

KdVideoParam CKDDataControl::video_param() const {
  std::lock_guard<std::mutex> lock(params_mu_);
  // Default values until Init has stored some.
  return video_ ? *video_ : KdVideoParam{};
}

KdDataSystemParam CKDDataControl::system_param() const {
  std::lock_guard<std::mutex> lock(params_mu_);
  return system_ ? *system_ : KdDataSystemParam{};
}

std::shared_ptr<MessageCollectReq> CKDDataControl::status_snapshot() const {
  std::lock_guard<std::mutex> lock(status_mu_);
  if (!status_) return nullptr;
  // This copy still shares its data with the live record, so the next line gives it data of its
  // own.
  auto e = std::make_shared<MessageCollectReq>(*status_);
  e->data = std::make_shared<MessageCollectStatusData>(*status_data_);
  return e;
}

}  // namespace kd_data_interface
