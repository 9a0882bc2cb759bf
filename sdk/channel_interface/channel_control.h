// One control-channel connection of one phone session: the WebSocket to the
// phone's node, the session handshake (authentication, then play), the delay
// probe while playing, reconnects after a loss, and every send operation.
//
// Only the manager creates it (through a shared pointer), calls Init once and
// later UnInit. The WebSocket handle and the timers hold it weakly, so the
// manager's map and the session's pointer are what keep it alive.
//
// Threads: Init, UnInit and every IChannelInterface operation run on caller
// threads; OnRecv, OnState and OnTimer on the engine's loop thread (OnState 5
// and 6 on a resolver worker). Callbacks to the session are made without any
// of our locks held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "sdk/channel_interface/channel_interface.h"
#include "sdk/channel_interface/reader.h"
#include "sdk/socket_interface/socket_interface.h"

namespace channel_interface {

// Milliseconds since 1970-01-01 UTC; replaceable so that tests drive the
// 20 ms, 1 s and 10 s rules without waiting.
using WallClock = std::function<uint64_t()>;

class CChannelControl : public socket_interface::IWebsocketHandleNotic,
                        public socket_interface::ITimerHandleNotic,
                        public IChannelInterface,
                        public IReaderOwner,
                        public std::enable_shared_from_this<CChannelControl> {
 public:
  explicit CChannelControl(std::shared_ptr<socket_interface::ISocketInterface> engine,
                           WallClock clock = nullptr);
  ~CChannelControl() override;

  int Init(const char* userName, const char* url, const ChannelSysParam* sys,
           const ChannelVideoParam* video, const ChannelAudioParam* audio,
           const ChannelReconnectParam* reconnect, std::shared_ptr<IChannelInterfaceNotic> notic,
           void* user);
  void UnInit();

  // For tests: whether the connection may still come back after a loss.
  bool AutoReconnect() const { return auto_reconnect_.load(); }

  // ---- socket_interface callbacks ----
  void OnRecv(std::shared_ptr<socket_interface::IWebsocketHandleInterface> handle,
              const uint8_t* data, uint64_t len, socket_interface::WebsocketDataType type,
              void* user) override;
  void OnState(std::shared_ptr<socket_interface::IWebsocketHandleInterface> handle,
               socket_interface::WebsocketState state, void* user) override;
  void OnTimer(std::shared_ptr<socket_interface::ITimerHandleInterface> timer, void* user) override;
  void OnTimerClose(std::shared_ptr<socket_interface::ITimerHandleInterface> timer,
                    void* user) override;

  // ---- IChannelInterface ----
  void UpdateAuthString(const char* sessionId) override;
  int SendInKeyReq(bool down, signed char key) override;
  int SendInTouchReq(int action, const int* xs, const int* ys, int count) override;
  int SendInMouseReq(int button, bool down) override;
  int SendInMouseWheelReq(int delta) override;
  int SendInMouseMoveReq(int16_t x, int16_t y) override;
  int SendInLocationReq(float v1, float v2, float v3, float v4, float v5, float v6, float v7,
                        float v8) override;
  int SendInSensorReq(int type, float v1, float v2, float v3) override;
  int SendMsgTransReq(const char* service, const char* msg) override;
  int SendCopyStringReq(const char* text) override;
  int SendInputStringReq(const char* text) override;
  int SendMsgTransRes(const char* service, int code) override;
  int SendPlayControlReq(bool playVideo, bool playAudio) override;
  int SendSetVideoParamReq(int fps, int bitrate, int width, int height) override;
  int SendInMicParamReq(int format, int sampleRate, int value) override;
  int SendInMicDataReq(const void* data, size_t size) override;
  int SendInCameraParamReq(int value1, int value2, int value3, const char* data,
                           int dataLength) override;
  int SendInCameraDataReq(const void* data, size_t size) override;
  int SendSetRotationReq(int rotation, int value) override;
  int SendInputModeReq(int mode) override;
  int SendDummyReq() override;
  int SendData(std::shared_ptr<std::vector<uint8_t>> data, bool headRoom) override;
  int SendWRAnswerReq(const char* answer) override;
  int SendWRCandidateReq(int mlineindex, const char* mid, const char* candidate) override;

  // ---- IReaderOwner (loop thread) ----
  std::shared_ptr<IChannelInterfaceNotic> ReaderNotic() override;
  void* ReaderUser() override;
  const char* ReaderUserName() override { return user_name_.c_str(); }
  const char* ReaderInstanceNo() override { return sys_.instanceNo; }
  void DealAuthRes(const AuthResult& res) override;
  void DealPlayRes(const PlayResult& res) override;
  void DealError(int code, const char* msg) override;
  void DealDelayEcho(uint64_t sentTime) override;
  void UpdateVideoParam(int fps, int bitrate, int width, int height) override;

 private:
  // What the loop-thread and caller-thread sides share, copied out under the lock.
  struct Refs {
    std::shared_ptr<socket_interface::ISocketInterface> engine;
    std::shared_ptr<socket_interface::IWebsocketHandleInterface> handle;
    std::shared_ptr<IChannelInterfaceNotic> notic;
    void* user = nullptr;
  };
  Refs GetRefs();

  int CheckParam(const char* userName, const char* url, const ChannelSysParam* sys,
                 const ChannelVideoParam* video, const ChannelAudioParam* audio,
                 const ChannelReconnectParam* reconnect,
                 const std::shared_ptr<IChannelInterfaceNotic>& notic);
  int Connect();
  void Disconnect();
  void StartReconnect();
  void Reconnect();
  int SendAuthReq();
  int SendPlayReq();
  int SendDelayReq();
  int DoPlayControl(bool playVideo, bool playAudio);
  int DoSetVideoParam(int fps, int bitrate, int width, int height);
  void FlushDeferred();

  bool Ready(const char* function);
  std::shared_ptr<const std::string> Session();
  uint64_t Now() const { return clock_(); }
  // Packs one frame behind the head room of a fresh buffer and sends it.
  int PackAndSend(size_t maxFrame, const std::function<int(char*, int)>& pack);

  WallClock clock_;

  std::mutex refs_mu_;  // guards the shared pointers below
  std::shared_ptr<socket_interface::ITimerHandleInterface> reconnect_timer_;
  std::shared_ptr<socket_interface::ITimerHandleInterface> delay_timer_;
  std::shared_ptr<socket_interface::IWebsocketHandleInterface> handle_;
  std::shared_ptr<socket_interface::ISocketInterface> engine_;
  std::shared_ptr<IChannelInterfaceNotic> notic_;
  void* user_ = nullptr;

  // Set in Init before the connection starts, read-only afterwards.
  std::string user_name_;
  std::string url_;
  ChannelSysParam sys_{};
  std::atomic<bool> has_sys_{false};
  ChannelAudioParam audio_{};
  int32_t reconnect_interval_ = 3000;

  std::mutex session_mu_;  // the session id text, swapped whole
  std::shared_ptr<const std::string> session_;

  std::mutex video_mu_;  // the video parameters of the play request
  ChannelVideoParam video_{};

  std::atomic<bool> auto_reconnect_{false};
  std::atomic<bool> ready_{false};
  std::atomic<int> init_state_{0};
  std::atomic<uint64_t> last_echo_{0};

  std::mutex touch_mu_;
  uint64_t last_touch_move_ = 0;

  std::mutex play_mu_;  // the last play-control pair sent
  bool last_play_video_ = true, last_play_audio_ = true;

  std::mutex deferred_play_mu_;
  bool play_pending_ = false, play_video_ = true, play_audio_ = false;
  uint64_t play_last_send_ = 0;

  std::mutex deferred_video_mu_;
  bool video_pending_ = false;
  int video_fps_ = 30, video_bitrate_ = 2048, video_width_ = 720, video_height_ = 1280;
  uint64_t video_last_send_ = 0;
};

}  // namespace channel_interface
