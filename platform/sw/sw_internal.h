// Inner parts of the player library: the runtime's engine, the connection
// core of a data source and the decode core of a player.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sw/sw.h"
#include "platform/sw/wire.h"
#include "sdk/socket_interface/socket_interface.h"

struct SWRuntime::Impl {
  std::mutex mutex;
  std::shared_ptr<socket_interface::ISocketInterface> engine;  // set while running
  std::string ca_file;
  std::string log_dir;
  bool wanted = false;  // between init and deinit (under mutex)
  std::atomic<bool> running{false};
  std::atomic<unsigned> next_player_id{1};
  // The engine's start that init leaves running (under start_mutex).
  std::mutex start_mutex;
  std::thread starter;

  std::shared_ptr<socket_interface::ISocketInterface> Engine() {
    std::lock_guard<std::mutex> lock(mutex);
    return engine;
  }
  // Starts the engine when init has asked for it and it is not running (an
  // earlier start may have failed on a busy machine). With mutex held.
  bool StartEngine();
  // Waits for the start init left running, if any. Without mutex held.
  void JoinStarter();
};

namespace sw_internal {

// Logs one line through the SDK's writer with the library's tag.
void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A short fingerprint of a secret for log lines.
std::string Fingerprint(const std::string& secret);

class MediaSink {
 public:
  virtual ~MediaSink() = default;
  // An encoded video unit, on the loop thread.
  virtual void OnVideoUnit(const uint8_t* data, size_t length) = 0;
  virtual void OnRotation(int rotation) = 0;
};

// The connection of one data source; lives as long as the source, the engine
// (through its handle and timers) or a pending callback holds it.
struct SourceCore : socket_interface::IWebsocketHandleNotic,
                    socket_interface::ITimerHandleNotic,
                    std::enable_shared_from_this<SourceCore> {
  SourceCore(unsigned player_id, SWDataSourceListener* listener);

  // Connection phases.
  enum class Phase { kIdle, kConnecting, kLoggedIn, kWaitingRetry, kEnded };

  int Start();  // from the player's start
  int Stop();
  void SetSink(std::weak_ptr<MediaSink> sink);
  // Sends one control text while logged in.
  int SendText(const std::string& text);
  int SendMedia(uint8_t tag, int kind, const char* data, int length);

  // socket_interface callbacks (loop thread).
  void OnRecv(std::shared_ptr<socket_interface::IWebsocketHandleInterface> handle, const uint8_t* data,
              uint64_t len, socket_interface::WebsocketDataType type, void* user) override;
  void OnState(std::shared_ptr<socket_interface::IWebsocketHandleInterface> handle,
               socket_interface::WebsocketState state, void* user) override;
  void OnTimer(std::shared_ptr<socket_interface::ITimerHandleInterface> timer, void* user) override;
  void OnTimerClose(std::shared_ptr<socket_interface::ITimerHandleInterface> timer, void* user) override;

  const unsigned player_id;

  std::mutex mutex;  // guards everything below
  swwire::Login login;
  std::string ip;
  unsigned short port = 0;
  Phase phase = Phase::kIdle;
  bool stopped = false;
  int attempt = 0;  // reconnect attempt in progress, 0 when none
  int video_width = 0, video_height = 0;
  int64_t ping_seq = 0;
  std::shared_ptr<socket_interface::IWebsocketHandleInterface> handle;
  std::shared_ptr<socket_interface::ITimerHandleInterface> ping_timer, retry_timer;
  std::weak_ptr<MediaSink> sink;

 private:
  // Calls the listener unless the source has stopped; the gate is held
  // during the call, so Stop waits for a callback in progress (a callback
  // that stops its own source re-enters the gate on the same thread).
  template <typename F>
  void Notify(F&& call);
  bool Connect();  // with mutex held
  void OnDropped(const std::shared_ptr<socket_interface::IWebsocketHandleInterface>& handle);
  void OnText(const char* data, size_t len);
  void Teardown();  // with mutex held: handle and timers go

  SWDataSourceListener* const listener_;
  std::recursive_mutex gate_;
  bool gate_closed_ = false;  // under gate_
};

// The decode side of one player.
struct PlayerCore : MediaSink, std::enable_shared_from_this<PlayerCore> {
  explicit PlayerCore(unsigned id);
  ~PlayerCore() override;

  void OnVideoUnit(const uint8_t* data, size_t length) override;
  void OnRotation(int rotation) override;

  int SetDisplay(VideoDisplay* display);
  int Start();
  int Stop();

  const unsigned id;
  std::recursive_mutex display_mutex;  // held during every delivery into the display
  VideoDisplay* display = nullptr;

  std::mutex mutex;  // guards the members below
  std::shared_ptr<SWDataSource> source;
  bool started = false, stopped = false;

 private:
  void DecodeLoop();

  std::condition_variable cv_;
  std::deque<std::string> queue_;  // under mutex
  bool need_key_ = true;           // drop units until a key unit (under mutex)
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_{};
};

}  // namespace sw_internal
