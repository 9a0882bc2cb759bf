// Public interface of the phone session facade: the one part of the SDK that
// the program binds. IKDPhoneInterface::CreateKDPhone makes a session object;
// the program hands it the session records and its callback object with
// Init, connects with Start, chooses with StartShow (the SDK draws into a
// window) or StartOut (decoded frames reach IKDPhoneNotic::OnVideoNotic) how
// pictures are delivered, sends input, and ends the session with Uninit.
//
// Threads. The program calls the operations from its own threads. Session
// notices reach IKDPhoneNotic on the data layer's threads (the WebSocket
// loop, and the HTTP loop for key renewal and the operator list); frames
// and size changes on the session's "Decode" thread; sound on its
// "AudioDecode" thread. So the callback object is called from several
// threads at once. Frame and sound pointers are valid only during the call.
// The program may call Uninit from inside any callback.
//
// Ownership. The session owns its data layer, decode threads, queues and
// codecs; it keeps the callback object from Init until Uninit. The decode
// threads hold the session while they run, so call Uninit before dropping
// the last reference.
//
// Results: 0 success, -1 failure unless said otherwise; no exception leaves
// the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/win/messages.h"
#include "sdk/capture/capture.h"
#include "sdk/kd_data_interface/kd_data_interface.h"

#define KD_PHONE_INTERFACE_API __attribute__((visibility("default")))

namespace kd_phone_interface {

// A native window: an X11 window id carried in a pointer.
using HWND = void*;

// The SDK's log settings and the requested video stream are the data
// layer's records; the facade passes them on.
using kd_data_interface::IspEntry;
using kd_data_interface::KdLogParam;
using kd_data_interface::KdVideoParam;

// Error codes of the facade (the data layer's, the platform API's and the
// control channel's codes are passed on unchanged).
constexpr int KD_PHONE_SUCCESS = 0;
constexpr int KD_PHONE_VIDEO_DECODE_INIT_FAILED = 60703001;
constexpr int KD_PHONE_VIDEO_FORMAT_UNSUPPORTED = 60703002;
constexpr int KD_PHONE_VIDEO_PLAY_FAILED = 60704001;
constexpr int KD_PHONE_AUDIO_FORMAT_UNSUPPORTED = 60705001;
constexpr int KD_PHONE_AUDIO_DECODE_INIT_FAILED = 60705002;
constexpr int KD_PHONE_AUDIO_PLAY_FAILED = 60706001;

// The text of one of the facade's codes above; "" for any other code.
KD_PHONE_INTERFACE_API const char* GetErrorText(int code);

// Identity and credentials of one session.
struct KdDataParam {
  char baseUrl[256] = "https://openapi.vantorix.cloud";  // platform API
  char userId[256] = "";     // the program sends "pc_" and its user id
  char accessKey[256] = "";
  char secretKey[256] = "";
  char padCode[256] = "";    // the phone; also the tag of the session's log lines
  int playMode = 0;          // 0 phone, 1 game
  // Text input: 1 local (the PC keyboard), 2 cloud (the phone's keyboard),
  // 0 cloud without PC text input.
  int inputMode = 0;
};

// Timing and behaviour of the session's connections (milliseconds). The
// first seven fields make up the data layer's system record.
struct KdSysParam {
  bool autoReconnect = true;
  int wsConnectTimeout = 5000;
  int reconnectInterval = 3000;
  bool useWss = true;
  int httpConnectTimeOut = 5000;
  int httpReqTimeOut = 5000;
  bool autoChangeIsp = true;
  int mouseDpi = 10;  // relative-mouse scale in tenths, 1 to 20
};

// How the session delivers picture and sound.
struct KdOutParam {
  bool renderInWindow = true;  // true: StartShow; false: StartOut
  // 0 hardware when available else software, 1 hardware required,
  // 2 software. Init rewrites 0 into 1 or 2.
  int decodeMode = 0;
  int outputChoice = 0;    // 0 or 1: the video output chooses; else SDL
  int outPixelFormat = 5;  // codec PixelFormat of frames in StartOut mode
  bool sdkPlaysAudio = true;  // false: PCM goes to OnAudioNotic
  uint16_t audioMaxBlocks = 16;
  uint16_t audioPrebufferBlocks = 8;
  bool audioOff = true;  // SendPlayControl clears or sets it
};

// The audio stream as the phone announced it (made by the facade).
struct KdAudioParam {
  int format = 1;
  int sampleRate = 48000;
  int channels = 2;
};

// Encoder settings of camera redirection.
struct CameraEncodeParam {
  int32_t bitrate = 1048576;
  int32_t fps = 25;
  int32_t gop = 25;
};

// The program's callback object. The first five are required.
class KD_PHONE_INTERFACE_API IKDPhoneNotic {
 public:
  virtual void OnError(int code, const char* message) = 0;
  // The platform API refused the session's keys: write new keys into the
  // two zeroed buffers (NUL-terminated) before returning; leaving either
  // empty leaves the failure standing. Data layer's HTTP thread.
  virtual void OnCredentialNotic(char* accessKey, int accessKeySize, char* secretKey,
                                 int secretKeySize) = 0;
  // Returns the format to play (264 or 265) out of those the phone offers.
  virtual int OnChooseVideoFormat(const int* formats, size_t count) = 0;
  // audioResult/videoResult: 0 accepted, -1 refused; rotation as last
  // reported by OnScreenNotic (0 before any).
  virtual void OnPlayNotic(int audioResult, int videoResult, int sampleRate, int channels,
                           int width, int height, int bitrate, int fps, int rotation) = 0;
  // rotation in quarter turns; 1 and 3 are landscape.
  virtual void OnScreenNotic(int width, int height, int bitrate, int fps, int rotation) = 0;
  virtual void OnMsgTransRes(int /*code*/, const char* /*service*/, const char* /*message*/) {}
  virtual void OnCursorNotic(bool /*state*/) {}
  virtual void OnMsgTransReq(const char* /*service*/, const char* /*message*/) {}
  virtual void OnSensorNotic(int /*type*/, bool /*status*/) {}
  virtual void OnClipboardNotic(const char* /*text*/) {}
  // A decoded frame in StartOut mode ("Decode" thread).
  virtual void OnVideoNotic(int /*width*/, int /*height*/, const char* /*frame*/, int /*length*/) {}
  // Decoded PCM when the SDK does not play sound itself ("AudioDecode").
  virtual void OnAudioNotic(int /*format*/, int /*sampleRate*/, int /*channels*/,
                            const char* /*pcm*/, int /*length*/) {}
  virtual void OnPlayControlRes(int /*code*/, const char* /*message*/) {}
  virtual void OnSetVideoParamRes(int /*code*/, const char* /*message*/, int /*fps*/,
                                  int /*bitrate*/, int /*width*/, int /*height*/) {}
  // The stream changed its size ("Decode" thread).
  virtual void OnVideoSizeChange(int /*width*/, int /*height*/) {}
  // sampleRate: 8000 when the phone asked to open with none.
  virtual void OnMicNotic(bool /*open*/, int /*sampleRate*/) {}
  // facing: 0 back camera, else front. Values as the phone sent them; a
  // request to open at a width or height of 0 or above 4096 is refused
  // (logged, nothing is captured for it) but still reported.
  virtual void OnCameraNotic(int /*facing*/, bool /*open*/, int /*width*/, int /*height*/) {}
  virtual void OnSetRotationRes(int /*code*/) {}
  virtual void OnIspListNotic(const IspEntry* /*items*/, int /*count*/) {}
  virtual void OnIspChangeNotic(int /*ispCode*/) {}
  virtual void OnDelayNotic(int /*delay*/) {}
  virtual ~IKDPhoneNotic() = default;
};

// What the facade asks of the desktop about typed input: the finished
// input-method composition of a window and whether Ctrl is held down. The
// program's window layer provides it (under GTK from the input-method
// context's "commit" signal and the keyboard's modifier state); without
// one, no composition is available and Ctrl counts as released.
class KD_PHONE_INTERFACE_API IKDInputContext {
 public:
  // The composition that just ended in `window`, as UTF-8. false when the
  // window has no input context.
  virtual bool GetCompositionResult(HWND window, std::string* text) = 0;
  virtual bool IsControlKeyDown() = 0;
  virtual ~IKDInputContext() = default;
};

// One phone session.
class KD_PHONE_INTERFACE_API IKDPhoneInterface {
 public:
  // A new, uninitialised session. The first call of the process applies the
  // default log settings (unless SetLogParam came first) and names the SDK
  // type to the data layer.
  static std::shared_ptr<IKDPhoneInterface> CreateKDPhone();
  // Optional process-wide set-up, once: log defaults, SDK type, the data
  // layer's and the codec's preparation.
  static void Prepare();
  static void SetLogParam(KdLogParam* param);
  // The phone key code of a Windows virtual-key code; 240 when it has none.
  static uint8_t GetAndroidKeyCodeWithWinKey(uint8_t key);
  // Samples per microphone packet: 1024 for type 8, else 20 ms.
  static int GetMicCaptureSampleCount(capture::emCAPTURE_TYPE type, int sampleRate);
  // Replaces the process's input context (null: none).
  static void SetInputContext(std::shared_ptr<IKDInputContext> context);

  // notic and data are required; video, sys and out default when null.
  virtual int Init(std::shared_ptr<IKDPhoneNotic> notic, KdDataParam* data, KdVideoParam* video,
                   KdSysParam* sys, KdOutParam* out) = 0;
  // Ends the session; returns the state found when it was not ready.
  virtual int Uninit() = 0;
  virtual int Start() = 0;
  virtual int UpdateAccessKey(const char* accessKey, const char* secretKey) = 0;
  virtual int ClearSessionCache() = 0;
  // rectangle: left, top, right, bottom in window pixels.
  virtual int StartShow(HWND window, const int* rectangle, int rotation) = 0;
  virtual int StartOut() = 0;
  // Size of the frames handed out (0 x 0: as decoded).
  virtual int SetOutSize(int width, int height) = 0;
  // Camera and microphone redirection. Attach an opened capture object
  // (receivers join only an open session) when OnCameraNotic or OnMicNotic
  // asks for it; while the phone's request stands, its buffers are encoded
  // (H.264 turned and cropped to the requested size; Opus, or encoded sound
  // passed on) and sent on the capture thread. A new capture replaces the
  // old one; the phone's release and Uninit let the capture go (the program
  // attaches one again for the next request). param: null keeps the last.
  virtual int SetCameraCapture(std::shared_ptr<capture::ICacpInterface> capture,
                               const CameraEncodeParam* param) = 0;
  virtual int SetMicCapture(std::shared_ptr<capture::ICacpInterface> capture) = 0;

  // Touch actions: 0 press, 1 lift, 2 move. SendTouchMulti maps window
  // coordinates when the session renders into a window.
  virtual int SendTouchMulti(int action, int* xs, int* ys, int count) = 0;
  virtual int SendTouch(int action, int* xs, int* ys, int count) = 0;
  virtual void ConvertTouchPoints(int action, int* xs, int* ys, int* count) = 0;
  virtual int SendMouse(int code, bool flag) = 0;
  virtual int SendMouseWheel(int delta) = 0;
  virtual int SendMouseMove(int dx, int dy) = 0;
  // key: a Windows virtual-key code.
  virtual int SendKey(bool down, uint32_t key) = 0;
  // WM_CHAR and the input-method messages of the phone view; typed text is
  // copied into out (terminated) when given.
  virtual int OnWindowMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam,
                              char* out, uint32_t outSize) = 0;
  // 0 HOME, 1 BACK, 2 MENU.
  virtual int SendControlKey(int key) = 0;
  virtual int SendVolume(bool up) = 0;
  virtual int SendLocation(float v1, float v2, float v3, float v4, float v5, float v6, float v7,
                           float v8) = 0;
  virtual int SendSensor(int type, float v1, float v2, float v3) = 0;
  virtual int SendMsgTrans(const char* service, const char* message) = 0;
  virtual int SendCopyString(const char* text) = 0;
  virtual int SendInputString(const char* text) = 0;
  virtual int SendPlayControl(bool playVideo, bool playAudio) = 0;
  virtual int SetVideoParam(int fps, int bitrate, int width, int height) = 0;
  virtual int SetRotation(int rotation, int value) = 0;
  virtual int SetInputMode(int mode) = 0;
  virtual int ChangeIsp(int ispCode) = 0;
  virtual ~IKDPhoneInterface() = default;
};

}  // namespace kd_phone_interface
