// Public interface of the control channel: the binary control protocol to a
// phone's node over one WebSocket connection per session.
//
// The session data layer creates one IChannelManagerInterface per process,
// starts it once and adds one connection per phone session. Every
// IChannelInterfaceNotic callback arrives on the manager's WebSocket loop
// thread ("WS"), except OnTimeConsuming with the resolution states 5 and 6,
// which arrives on the resolver's worker thread. Texts handed to a callback
// are valid only during the call; stream data points into the received frame.
//
// IChannelProtoInterface packs single frames into a caller's buffer; it keeps
// no state and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#define CHANNEL_INTERFACE_API __attribute__((visibility("default")))

namespace channel_interface {

// Authentication fields of one connection, all sent in the auth request.
struct ChannelSysParam {
  char sessionId[256];   // NUL-terminated, must not be empty
  char instanceNo[256];  // NUL-terminated, must not be empty
  char sdkVersion[256];  // the data layer writes "1.20.2"
  int32_t clientType;    // the data layer writes 3
  int32_t playMode;      // 0 phone, 1 game
  char extra[256];       // empty from the data layer
  int32_t protocol;      // the data layer writes 2
  uint64_t sendTime;     // stamped by the connection before each auth request
};

// Video settings of the play request.
struct ChannelVideoParam {
  int32_t format;   // 264 or 265
  uint16_t width;   // accepted 100..4096
  uint16_t height;  // accepted 100..4096
  uint16_t fps;     // accepted up to 60
  int32_t bitrate;
  char text1[256];
  char text2[256];
};

// Audio settings of the play request.
struct ChannelAudioParam {
  int32_t format;      // the data layer writes 1
  int32_t sampleRate;  // accepted 8000..384000
  uint16_t channels;   // accepted 1..16
};

struct ChannelReconnectParam {
  bool autoReconnect;          // also the connection's permission to come back
  int32_t reconnectInterval;   // milliseconds, accepted 1000..60000
  bool useTls;                 // not read by the channel
};

// Connection states of OnConnectState.
enum ChannelConnectState : int {
  CHANNEL_STATE_DISCONNECTED = 0,
  CHANNEL_STATE_RECONNECTING = 1,
  CHANNEL_STATE_PLAYING = 2,
};

// Implemented by the session. `user` is the pointer given when the connection
// was added.
class CHANNEL_INTERFACE_API IChannelInterfaceNotic {
 public:
  virtual void OnConnectState(int state, void* user) = 0;
  // Every state of the WebSocket connection, unfiltered.
  virtual void OnTimeConsuming(int code, void* user) = 0;
  // Returns the video format to ask for in the play request.
  virtual int OnAuthRes(const char* text2, const char* text3, const char* hubVersion,
                        const char* codecs, void* user) = 0;
  virtual void OnPlayRes(int code, const char* msg, int vCodec, int bitrate, int fps, int width,
                         int height, int aCodec, int samplerate, int channel, void* user) = 0;
  virtual void OnMsgTransRes(int code, const char* service, const char* msg, void* user) = 0;
  virtual void OnMsgTransReq(const char* service, const char* msg, void* user) = 0;
  virtual void OnOutSensor(int type, bool status, void* user) = 0;
  virtual void OnOutCopy(const char* data, void* user) = 0;
  virtual void OnOutScreen(int rotation, int fps, int bitrate, int width, int height,
                           void* user) = 0;
  virtual void OnAvPlayRes(int code, const char* msg, void* user) = 0;
  virtual void OnAvConfRes(int code, const char* msg, int fps, int bitrate, int width, int height,
                           void* user) = 0;
  virtual void OnOutMic(bool status, int samples, void* user) = 0;
  virtual void OnOutCamera(int type, bool status, int width, int height, void* user) = 0;
  virtual void OnDelay(int delay, void* user) = 0;
  virtual void OnOfferRes(int code, const char* msg, const char* offer, void* user) = 0;
  virtual void OnAnswerRes(int code, const char* msg, void* user) = 0;
  virtual void OnCandidateRes(int code, const char* msg, void* user) = 0;
  virtual void OnCandidateReq(int mlineindex, const char* mid, const char* candidate,
                              void* user) = 0;
  virtual void OnAppEvent(int type, bool state, void* user) = 0;
  virtual void OnOutCloudNotify(int type, const char* msg, void* user) = 0;
  virtual void OnError(int code, const char* msg, void* user) = 0;
  virtual void OnVideoData(uint64_t value1, uint64_t value2, const char* data, int length,
                           void* user) = 0;
  virtual void OnAudioData(const char* data, int length, void* user) = 0;
  virtual void OnCursor(bool state, void* user) = 0;
  virtual void OnSetRotationRes(int code, void* user) = 0;
  virtual ~IChannelInterfaceNotic() = default;
};

// One control connection. Any thread may call any operation. Results: 0 when
// the frame was handed to the WebSocket service (or deliberately not sent),
// -1 on failure; every sender fails until the WebSocket is connected.
class CHANNEL_INTERFACE_API IChannelInterface {
 public:
  // Session id for every later frame, including the next authentication.
  virtual void UpdateAuthString(const char* sessionId) = 0;
  virtual int SendInKeyReq(bool down, signed char key) = 0;
  // At most eight points go out; moves (action 2) at most one per 20 ms.
  virtual int SendInTouchReq(int action, const int* xs, const int* ys, int count) = 0;
  virtual int SendInMouseReq(int button, bool down) = 0;
  virtual int SendInMouseWheelReq(int delta) = 0;
  virtual int SendInMouseMoveReq(int16_t x, int16_t y) = 0;
  virtual int SendInLocationReq(float v1, float v2, float v3, float v4, float v5, float v6,
                                float v7, float v8) = 0;
  virtual int SendInSensorReq(int type, float v1, float v2, float v3) = 0;
  virtual int SendMsgTransReq(const char* service, const char* msg) = 0;
  virtual int SendCopyStringReq(const char* text) = 0;
  virtual int SendInputStringReq(const char* text) = 0;
  virtual int SendMsgTransRes(const char* service, int code) = 0;
  // At most one per second; an early change is kept and sent later.
  virtual int SendPlayControlReq(bool playVideo, bool playAudio) = 0;
  // At most one per second; an early change is kept and sent later.
  virtual int SendSetVideoParamReq(int fps, int bitrate, int width, int height) = 0;
  virtual int SendInMicParamReq(int format, int sampleRate, int value) = 0;
  virtual int SendInMicDataReq(const void* data, size_t size) = 0;
  virtual int SendInCameraParamReq(int value1, int value2, int value3, const char* data,
                                   int dataLength) = 0;
  virtual int SendInCameraDataReq(const void* data, size_t size) = 0;
  virtual int SendSetRotationReq(int rotation, int value) = 0;
  virtual int SendInputModeReq(int mode) = 0;
  virtual int SendDummyReq() = 0;
  // A whole frame; with headRoom set the vector's first
  // IChannelProtoInterface::GetSendDataBuffHeadLen() bytes are left free.
  virtual int SendData(std::shared_ptr<std::vector<uint8_t>> data, bool headRoom) = 0;
  virtual int SendWRAnswerReq(const char* answer) = 0;
  virtual int SendWRCandidateReq(int mlineindex, const char* mid, const char* candidate) = 0;
  virtual ~IChannelInterface() = default;
};

// The entry object of the library; one per process.
class CHANNEL_INTERFACE_API IChannelManagerInterface {
 public:
  static std::shared_ptr<IChannelManagerInterface> Create();

  // Creates and starts the one WebSocket engine; timeout 1000..30000 ms.
  // fdLimit: how many connections the manager holds at once (each takes one
  // descriptor); 0 leaves the count to the engine's own default.
  virtual int Start(unsigned int fdLimit, int connectTimeoutMs) = 0;
  // Copies the records, starts connecting; null on refusal, which includes
  // a manager already holding fdLimit connections and a process with no
  // descriptor left: such a connection never starts, nothing retries it.
  virtual std::shared_ptr<IChannelInterface> AddChannelInterface(
      const char* userName, const char* url, const ChannelSysParam* sys,
      const ChannelVideoParam* video, const ChannelAudioParam* audio,
      const ChannelReconnectParam* reconnect, std::shared_ptr<IChannelInterfaceNotic> notic,
      void* user) = 0;
  virtual void DelChannelInterface(std::shared_ptr<IChannelInterface> channel) = 0;
  virtual uint64_t GetChannelCount() = 0;
  virtual void Stop() = 0;
  virtual ~IChannelManagerInterface() = default;
};

// Packers of single frames. `buf` is where the frame starts (the head room
// lies in front of it), `len` how many bytes may be written there. Each
// returns the frame size (8 + payload) or -1, writing nothing, when the frame
// does not fit or a value is out of range.
class CHANNEL_INTERFACE_API IChannelProtoInterface {
 public:
  static unsigned int GetSendDataBuffHeadLen();

  static int PackInKeyboardReq(char* buf, int len, signed char key, bool down);
  static int PackInTouchReq(char* buf, int len, int count, int action, const int* xs,
                            const int* ys);
  static int PackInSensorReq(char* buf, int len, int type, float v1, float v2, float v3);
  static int PackInLocationReq(char* buf, int len, float v1, float v2, float v3, float v4,
                               float v5, float v6, float v7, float v8);
  static int PackInCopyReq(char* buf, int len, const char* text);
  static int PackInStringReq(char* buf, int len, const char* text);
  static int PackInMicHeadReq(char* buf, int len, int format, int sampleRate, int value);
  static int PackInMicData(char* buf, int len, const char* data, uint64_t size);
  static int PackInCameraHeadReq(char* buf, int len, int value1, int value2, int value3,
                                 const char* data, int dataLength);
  static int PackInCameraData(char* buf, int len, const char* data, uint64_t size);
  static int PackSetRotation(char* buf, int len, int rotation, int value, int64_t timestamp);
  static int PackInputChange(char* buf, int len, int inputMode, const char* text,
                             int64_t timestamp);
  static int PackInMouseReq(char* buf, int len, int button, bool down);
  static int PackInMouseWheelReq(char* buf, int len, int delta);
  static int PackInMouseMoveReq(char* buf, int len, short x, short y);
  static int PackDummy(char* buf, int len);
};

}  // namespace channel_interface
