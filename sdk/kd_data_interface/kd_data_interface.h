// Public interface of the session data layer: the data side of one cloud-phone
// session below the session facade. It checks the session's parameters,
// obtains a session from the platform API (or from the local session cache),
// opens the control channel to the phone's node, forwards input to the
// channel and the channel's notices to its owner, and reports session
// statistics to the collector.
//
// Threads. The owner calls Init, Start, UnInit and the senders from its own
// threads. IKDDataInterfaceNotic is called on the platform API client's loop
// thread ("Http": phone-connect and refresh results, key renewal, the
// operator list) and on the control channel's WebSocket loop thread (every
// channel notice); ChangeIsp called by the owner notifies on the owner's
// thread. The owner is never called while one of the layer's locks is held,
// and once UnInit has returned no callback reaches the owner any more (UnInit
// waits for a call in progress on another thread). Texts and arrays handed to
// a callback are valid only during the call.
//
// Ownership. Each session object owns its platform API client and its one
// control channel; the control-channel manager (one per process), the
// session store and the collector are process-wide and fetched at each use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#define KD_DATA_INTERFACE_API __attribute__((visibility("default")))

namespace kd_data_interface {

constexpr int KD_VIDEO_FORMAT_H264 = 264;
constexpr int KD_VIDEO_FORMAT_H265 = 265;

// Error codes of the layer; codes of the platform API and of the control
// channel are passed on unchanged.
constexpr int KD_DATA_SUCCESS = 0;
constexpr int KD_DATA_WS_INIT_FAILED = 60701001;
constexpr int KD_DATA_WS_DISCONNECT = 60701002;
constexpr int KD_DATA_WS_CONNECTING = 60701003;
constexpr int KD_DATA_PHONE_CONNECT_FAILED = 60702001;
constexpr int KD_DATA_PHONE_CONNECT_NOT_200 = 60702002;
constexpr int KD_DATA_REFRESH_SESSION_FAILED = 60702003;
constexpr int KD_DATA_REFRESH_SESSION_NOT_200 = 60702004;

// Log settings of the SDK; the facade passes its own record unchanged.
struct KdLogParam {
  int level;            // 0, 20, 40, 60 or 80
  char logDir[256];     // folder of the log files
  char logPrefix[256];  // file-name prefix
  int bufferSize;
  int echo;             // non-zero: also echo lines
  int keepFiles;        // number of log files kept
};

// The video stream wanted from the phone.
struct KdVideoParam {
  int32_t format = KD_VIDEO_FORMAT_H264;  // 264 or 265
  uint16_t width = 720;                   // 100..4096
  uint16_t height = 1280;                 // 100..4096
  uint16_t fps = 30;                      // at most 60
  int32_t bitrate = 2048;
};

// Time-outs and reconnect behaviour of a session (milliseconds).
struct KdDataSystemParam {
  bool autoReconnect = true;
  uint32_t wsConnectTimeout = 5000;    // 1000..30000
  // A session that has played and loses its node redials it every
  // reconnectInterval (OnError 60701002 for each failed attempt, 60701003
  // for each new one, 0 once it plays); after some seconds it also asks the
  // platform where the phone is, at growing intervals, and moves to the node
  // named there. A question without an answer is told as 60702001, the
  // platform's own refusal by its code (which ends the session).
  uint32_t reconnectInterval = 3000;   // 1000..60000 when autoReconnect
  bool useWss = true;                  // "wss://" rather than "ws://"
  uint32_t httpConnectTimeOut = 5000;  // 1000..30000
  uint32_t httpReqTimeOut = 5000;      // 1000..60000
  bool autoChangeIsp = true;           // move to the next operator on a disconnect
};

// One network operator of a session: 0 default node, 1 China Mobile,
// 2 China Telecom, 3 China Unicom; label is its display name.
struct IspEntry {
  int ispCode;
  const char* label;
};

// Implemented by the owner (the facade). The first three are required.
class KD_DATA_INTERFACE_API IKDDataInterfaceNotic {
 public:
  virtual void OnError(int code, const char* text) = 0;
  // The platform API refused the access key: write new keys into the two
  // zeroed buffers before returning (leave them empty to give up).
  virtual void OnCredentialNotic(char* accessKey, int accessKeySize, char* secretKey,
                                 int secretKeySize) = 0;
  // Returns the format to ask for (264 or 265).
  virtual int OnChooseVideoFormat(const int* formats, int count) = 0;
  virtual void OnPlayNotic(int /*code*/, const char* /*message*/, int /*videoCodec*/,
                           int /*bitrate*/, int /*fps*/, int /*width*/, int /*height*/,
                           int /*audioCodec*/, int /*sampleRate*/, int /*channels*/) {}
  virtual void OnVideoNotic(uint64_t /*value1*/, uint64_t /*value2*/, const char* /*data*/,
                            int /*length*/) {}
  virtual void OnAudioNotic(const char* /*data*/, int /*length*/) {}
  virtual void OnMsgTransRes(int /*code*/, const char* /*service*/, const char* /*message*/) {}
  virtual void OnMsgTransReq(const char* /*service*/, const char* /*message*/) {}
  virtual void OnSensorNotic(int /*type*/, bool /*on*/) {}
  virtual void OnClipboardNotic(const char* /*text*/) {}
  virtual void OnCursorNotic(int /*state*/) {}
  virtual void OnScreenNotic(int /*rotation*/, int /*fps*/, int /*bitrate*/, int /*width*/,
                             int /*height*/) {}
  virtual void OnPlayControlRes(int /*code*/, const char* /*message*/) {}
  virtual void OnSetVideoParamRes(int /*code*/, const char* /*message*/, int /*fps*/,
                                  int /*bitrate*/, int /*width*/, int /*height*/) {}
  virtual void OnMicNotic(bool /*open*/, int /*samples*/) {}
  virtual void OnCameraNotic(int /*type*/, bool /*open*/, int /*width*/, int /*height*/) {}
  virtual void OnSetRotationRes(int /*code*/) {}
  virtual void OnIspListNotic(const IspEntry* /*entries*/, int /*count*/) {}
  virtual void OnIspChangeNotic(int /*ispCode*/) {}
  virtual void OnDelayNotic(int /*delay*/) {}
  virtual ~IKDDataInterfaceNotic() = default;
};

// One phone session. Results: 0 success, -1 failure unless said otherwise.
class KD_DATA_INTERFACE_API IKDDataInterface {
 public:
  // Log writer set-up and the crash handler; null applies the defaults.
  static void SetLogParam(KdLogParam* param);
  // Once per process: default log set-up, collector, resolver warm-up.
  static void Prepare();
  // A session object that reports its first frame itself.
  static std::shared_ptr<IKDDataInterface> Create();

  // inputMode: 0 cloud, 1 local; playMode: 0 phone, 1 game. systemParam and
  // baseUrl may be null (defaults). The caller's records are copied.
  virtual int Init(const char* userId, const char* accessKey, const char* secretKey,
                   const char* padCode, int playMode, std::shared_ptr<IKDDataInterfaceNotic> owner,
                   const KdVideoParam* videoParam, const KdDataSystemParam* systemParam,
                   int inputMode, const char* baseUrl) = 0;
  // Closes the channel, stops the platform API client and removes the
  // session's instance record; no owner callback follows its return.
  virtual int UnInit() = 0;
  virtual int UpdateAccessKey(const char* accessKey, const char* secretKey) = 0;
  // 0 when a cached session is used or the phone-connect request was queued.
  virtual int Start() = 0;
  // The store's result of deleting this session's cache row, -1 without key.
  virtual int ClearSessionCache() = 0;

  // Senders: -1 unless the session was started and a channel is open;
  // otherwise the channel's result.
  virtual int SendInTouchReq(int action, const int* xs, const int* ys, int count) = 0;
  virtual int SendInMouseReq(int button, bool down) = 0;
  virtual int SendInMouseWheelReq(int delta) = 0;
  virtual int SendInMouseMoveReq(int16_t x, int16_t y) = 0;
  virtual int SendInKeyReq(int8_t key, bool down) = 0;
  virtual int SendInLocationReq(float v1, float v2, float v3, float v4, float v5, float v6,
                                float v7, float v8) = 0;
  virtual int SendInSensorReq(int type, float v1, float v2, float v3) = 0;
  virtual int SendMsgTransReq(const char* service, const char* message) = 0;
  virtual int SendCopyStringReq(const char* text) = 0;
  virtual int SendInputStringReq(const char* text) = 0;
  virtual int SendPlayControlReq(bool playVideo, bool playAudio) = 0;
  virtual int SendSetVideoParamReq(int fps, int bitrate, int width, int height) = 0;
  virtual int SendInMicParamReq(int format, int sampleRate, int value) = 0;
  virtual int SendInMicDataReq(const void* data, size_t length) = 0;
  // format 265 is refused: the camera stream is H.264 only.
  virtual int SendInCameraParamReq(int format, int value2, int value3, const char* data,
                                   int dataLength) = 0;
  virtual int SendInCameraDataReq(const void* data, size_t length) = 0;
  virtual int SendSetRotationReq(int rotation, int value) = 0;
  virtual int SendInputModeReq(int inputMode) = 0;
  // Moves the channel to the node of another network operator of the session.
  virtual int ChangeIsp(int ispCode) = 0;
  virtual ~IKDDataInterface() = default;
};

// The form the facade uses: its owner reports the first frame itself.
class KD_DATA_INTERFACE_API IKDInternalDataInterface : public virtual IKDDataInterface {
 public:
  static std::shared_ptr<IKDInternalDataInterface> CreateInternalDataInterface();
  // The SDK type text the collector writes (the first one given wins).
  static void SetSdkType(const char* sdkType);

  // Statistics, usable in any state: a snapshot of the session's status
  // record is queued for the statistics service.
  virtual int PushStatus(int metricType, int collectType, int errorCode, const char* requestUrl,
                         const char* responseBody) = 0;
  virtual int SetSdkVersion(const char* version) = 0;
  virtual int MarkTime(const char* name, int64_t milliseconds) = 0;
};

class KD_DATA_INTERFACE_API IKDDataDummyReqInterface : public virtual IKDDataInterface {
 public:
  // A keep-alive message on the channel.
  virtual int SendDummyReq() = 0;
};

}  // namespace kd_data_interface
