// The session object behind IKDDataInterface: one phone session's data logic.
//
// Threads: the owner's threads call the IKDDataInterface operations; the
// platform API client's results arrive on its "Http" loop thread and the
// channel's notices on the WebSocket loop thread. The client and the channel
// hold this object only weakly (through small forwarders), so dropping the
// last owner reference ends the session.
//
// Locks, always taken in this order when nested: connect_mu_ (serialises
// every change of the channel: taking a session, operator switches, the
// reconnect after a session refresh, UnInit), session_mu_ (session record,
// session id, operator list and current operator), status_mu_ (status
// record). key_mu_, params_mu_, refs_mu_ and formats_mu_ guard single values
// and nest under any of them. The owner is called with none of these held
// except connect_mu_ (a recursive mutex, so the owner may call back).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/channel_interface/channel_interface.h"
#include "sdk/gate_interface/gate_interface.h"
#include "sdk/kd_data_interface/kd_data_interface.h"

namespace kd_data_interface {

class CKDDataControl : public IKDInternalDataInterface,
                       public IKDDataDummyReqInterface,
                       public channel_interface::IChannelInterfaceNotic,
                       public gate_interface::IGateInterfaceNotic,
                       public std::enable_shared_from_this<CKDDataControl> {
 public:
  explicit CKDDataControl(int ownerReportsFirstFrame);
  ~CKDDataControl() override;

  // ---- IKDDataInterface ----
  int Init(const char* userId, const char* accessKey, const char* secretKey, const char* padCode,
           int playMode, std::shared_ptr<IKDDataInterfaceNotic> owner,
           const KdVideoParam* videoParam, const KdDataSystemParam* systemParam, int inputMode,
           const char* baseUrl) override;
  int UnInit() override;
  int UpdateAccessKey(const char* accessKey, const char* secretKey) override;
  int Start() override;
  int ClearSessionCache() override;
  int SendInTouchReq(int action, const int* xs, const int* ys, int count) override;
  int SendInMouseReq(int button, bool down) override;
  int SendInMouseWheelReq(int delta) override;
  int SendInMouseMoveReq(int16_t x, int16_t y) override;
  int SendInKeyReq(int8_t key, bool down) override;
  int SendInLocationReq(float v1, float v2, float v3, float v4, float v5, float v6, float v7,
                        float v8) override;
  int SendInSensorReq(int type, float v1, float v2, float v3) override;
  int SendMsgTransReq(const char* service, const char* message) override;
  int SendCopyStringReq(const char* text) override;
  int SendInputStringReq(const char* text) override;
  int SendPlayControlReq(bool playVideo, bool playAudio) override;
  int SendSetVideoParamReq(int fps, int bitrate, int width, int height) override;
  int SendInMicParamReq(int format, int sampleRate, int value) override;
  int SendInMicDataReq(const void* data, size_t length) override;
  int SendInCameraParamReq(int format, int value2, int value3, const char* data,
                           int dataLength) override;
  int SendInCameraDataReq(const void* data, size_t length) override;
  int SendSetRotationReq(int rotation, int value) override;
  int SendInputModeReq(int inputMode) override;
  int ChangeIsp(int ispCode) override;

  // ---- IKDInternalDataInterface / IKDDataDummyReqInterface ----
  int PushStatus(int metricType, int collectType, int errorCode, const char* requestUrl,
                 const char* responseBody) override;
  int SetSdkVersion(const char* version) override;
  int MarkTime(const char* name, int64_t milliseconds) override;
  int SendDummyReq() override;

  // ---- IGateInterfaceNotic (Http loop thread) ----
  void OnGetPhoneConnectRsp(gate_interface::HttpReqResult result, int32_t status,
                            std::shared_ptr<gate_interface::PhoneConnectReq> req,
                            std::shared_ptr<gate_interface::PhoneConnectRsp> rsp, const char* tag,
                            void* user) override;
  void OnRefreshSessionRsp(gate_interface::HttpReqResult result, int32_t status,
                           std::shared_ptr<gate_interface::RefreshSessionReq> req,
                           std::shared_ptr<gate_interface::RefreshSessionRsp> rsp, const char* tag,
                           void* user) override;

  // ---- IChannelInterfaceNotic (WebSocket loop thread) ----
  void OnConnectState(int state, void* user) override;
  void OnTimeConsuming(int code, void* user) override;
  int OnAuthRes(const char* text2, const char* text3, const char* hubVersion, const char* codecs,
                void* user) override;
  void OnPlayRes(int code, const char* msg, int vCodec, int bitrate, int fps, int width, int height,
                 int aCodec, int samplerate, int channel, void* user) override;
  void OnMsgTransRes(int code, const char* service, const char* msg, void* user) override;
  void OnMsgTransReq(const char* service, const char* msg, void* user) override;
  void OnOutSensor(int type, bool status, void* user) override;
  void OnOutCopy(const char* data, void* user) override;
  void OnOutScreen(int rotation, int fps, int bitrate, int width, int height, void* user) override;
  void OnAvPlayRes(int code, const char* msg, void* user) override;
  void OnAvConfRes(int code, const char* msg, int fps, int bitrate, int width, int height,
                   void* user) override;
  void OnOutMic(bool status, int samples, void* user) override;
  void OnOutCamera(int type, bool status, int width, int height, void* user) override;
  void OnDelay(int delay, void* user) override;
  void OnOfferRes(int, const char*, const char*, void*) override {}
  void OnAnswerRes(int, const char*, void*) override {}
  void OnCandidateRes(int, const char*, void*) override {}
  void OnCandidateReq(int, const char*, const char*, void*) override {}
  void OnAppEvent(int, bool, void*) override {}
  void OnOutCloudNotify(int, const char*, void*) override {}
  void OnError(int code, const char* msg, void* user) override;
  void OnVideoData(uint64_t value1, uint64_t value2, const char* data, int length,
                   void* user) override;
  void OnAudioData(const char* data, int length, void* user) override;
  void OnCursor(bool state, void* user) override;
  void OnSetRotationRes(int code, void* user) override;

  // ---- for tests ----
  int state() const { return state_.load(); }
  bool started() const { return started_.load(); }
  int current_isp() const;
  std::string session_id() const;
  std::string session_key() const;
  int instance_id() const { return instance_id_.load(); }
  std::vector<int> offered_formats() const;
  KdVideoParam video_param() const;
  KdDataSystemParam system_param() const;
  std::shared_ptr<gate_interface::MessageCollectReq> status_snapshot() const;
  uint64_t channel_generation() const { return channel_gen_.load(); }

 private:
  // The owner, called only through CallOwner; UnInit waits for calls in
  // progress on other threads before it returns.
  template <typename F>
  bool CallOwner(F&& f);
  void DetachOwner();
  bool HasOwner();

  bool Running() const { return state_.load() == 2; }
  bool SendGuard() const { return state_.load() == 2 && started_.load(); }
  std::shared_ptr<channel_interface::IChannelInterface> Channel();
  std::shared_ptr<gate_interface::IGateInterface> Gate();
  void RemoveChannel();
  std::string SessionKey() const;
  void SetSessionKey(const std::string& key);
  void EnsureStatusLocked();
  void SetUpStatus();

  // from_cache: the session came from the cache (see cached_unplayed_).
  void TakeSession(const gate_interface::PhoneConnectRsp& r, bool from_cache = false);
  // Drops this session's cache row and asks the platform for a new session.
  void AskForFreshSession();
  void StoreSession(const gate_interface::PhoneConnectRsp& r);
  bool ReadCachedSession(gate_interface::PhoneConnectRsp& r);
  std::string BaseUrl() const;
  int ConnectChannel(const gate_interface::StreamInfo& stream);
  bool SelectCurrentStream(gate_interface::StreamInfo& stream);
  bool RenewAccessKey();
  void ApiErrorPath(int code, const std::string& msg, const std::string& path);
  void StartRefresh();
  void DeleteCacheRow();

  // A session that has played and lost its node: the channel redials it,
  // and each of its notices (a failed or a new attempt) asks the platform
  // where the phone is now once that is due (see kFirstReaskMs and the
  // intervals in data_control.cc). One question at a time.
  void ReaskIfDue();
  // The reply of such a question (Http loop thread).
  void OnReaskRsp(gate_interface::HttpReqResult result, int32_t status,
                  const std::shared_ptr<gate_interface::PhoneConnectReq>& req,
                  const gate_interface::PhoneConnectRsp& rsp);
  // The next question's time after one the platform did not answer, or
  // answered with the node in use (under connect_mu_).
  void ScheduleReask(bool answered);

  const int owner_reports_first_frame_;

  mutable std::mutex params_mu_;
  std::shared_ptr<KdVideoParam> video_;
  std::shared_ptr<KdDataSystemParam> system_;
  std::string base_url_, user_id_, access_key_, secret_key_, pad_code_;
  int play_mode_ = 0;
  int input_mode_ = 0;

  mutable std::shared_mutex key_mu_;
  std::string session_key_;

  mutable std::mutex formats_mu_;
  std::vector<int> offered_formats_;

  mutable std::mutex session_mu_;
  std::string session_id_;
  gate_interface::PhoneConnectRsp session_;
  int current_isp_ = 0;

  mutable std::mutex status_mu_;
  std::shared_ptr<gate_interface::MessageCollectReq> status_;
  std::shared_ptr<gate_interface::MessageCollectStatusData> status_data_;

  std::atomic<int> instance_id_{0};

  std::mutex owner_mu_;
  std::condition_variable owner_cv_;
  std::shared_ptr<IKDDataInterfaceNotic> owner_;
  std::vector<std::thread::id> owner_calls_;  // threads inside an owner call

  mutable std::mutex refs_mu_;
  std::shared_ptr<gate_interface::IGateInterface> gate_;
  std::shared_ptr<gate_interface::IGateInterfaceNotic> gate_notic_;
  std::shared_ptr<channel_interface::IChannelManagerInterface> manager_;
  std::shared_ptr<channel_interface::IChannelInterface> channel_;
  // A channel is being added (by adding_thread_); Channel() waits for it.
  std::condition_variable refs_cv_;
  bool adding_ = false;
  std::thread::id adding_thread_;

  std::recursive_mutex connect_mu_;
  // Notices of a removed channel carry an older generation and are dropped.
  std::atomic<uint64_t> channel_gen_{0};
  // A session refresh is out; a channel lost meanwhile waits for its reply.
  std::atomic<bool> refresh_pending_{false};
  std::atomic<bool> reconnect_after_refresh_{false};
  // At most one access-key renewal per start and per refresh.
  std::atomic<bool> connect_renewed_{false};
  std::atomic<bool> refresh_renewed_{false};

  std::atomic<int> state_{0};  // 0 idle, 1 initialising, 2 initialised, 3 releasing
  std::atomic<bool> started_{false};
  std::atomic<bool> first_frame_{false};
  // The session in use came from the cache and has not played yet (under
  // connect_mu_): its first failed connection gives it up, or a node that
  // has gone would be dialled until the row expires.
  bool cached_unplayed_ = false;
  // The link is up and the node has not yet accepted the session: an error
  // now is the node refusing it.
  std::atomic<bool> authenticating_{false};
  // A node refused the session; its channel's end brings a fresh session
  // (under connect_mu_). One fresh session per refusal until one plays: a
  // session refused again is reported.
  bool refused_pending_ = false;
  bool refused_asked_ = false;

  // Finding the phone again after its node was lost (under connect_mu_).
  // played_: the session has played since its start. outage_: its channel
  // has not played again since the loss at lost_at_ms_ (the data clock).
  // reask_out_: a question to the platform is out, sent at reask_sent_ms_;
  // the next one is due at reask_due_ms_. answered_gap_ms_: the interval
  // after the last answer that named no other node (0: none yet).
  bool played_ = false;
  bool outage_ = false;
  bool reask_out_ = false;
  int64_t lost_at_ms_ = 0;
  int64_t reask_sent_ms_ = 0;
  int64_t reask_due_ms_ = 0;
  int64_t answered_gap_ms_ = 0;
  // At most one access-key renewal per question (Http loop thread).
  std::atomic<bool> reask_renewed_{false};
};

}  // namespace kd_data_interface
