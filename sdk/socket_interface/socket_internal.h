// The engine, connection handle and timer behind the public interfaces;
// internal to the library (its tests reach in for the details).
#pragma once

#include <libwebsockets.h>
#include <uv.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "sdk/resolver/resolver.h"
#include "sdk/socket_interface/socket_interface.h"

namespace socket_interface {

class CWebsocketFrame;

// Common base of what operation records point at.
class CBaseHandle {
 public:
  virtual ~CBaseHandle() = default;
};

enum OperType : int32_t {
  OPER_START_CONNECT = 0,
  OPER_STOP_CONNECT = 1,
  OPER_START_TIMER = 2,
  OPER_DEL_TIMER = 3,
  OPER_AGAIN_TIMER = 4,
  OPER_WRITE = 5,
};

struct OperRecord {
  OperType type;
  std::shared_ptr<CBaseHandle> target;
  CWebsocketFrame* engine;
};

// ------------------------------------------------------------- connection handle

struct SendBuffer {
  std::shared_ptr<std::vector<uint8_t>> buffer;
  int32_t type = 0;
  uint8_t* payload = nullptr;
  uint64_t length = 0;
  bool head_room = false;
};

class CWebsocketHandle : public IWebsocketHandleInterface,
                         public resolver_interface::IResolverResultNotic,
                         public CBaseHandle,
                         public std::enable_shared_from_this<CWebsocketHandle> {
 public:
  static constexpr size_t kMaxQueued = 512;  // a Send is accepted while at most this many wait

  CWebsocketHandle() = default;
  ~CWebsocketHandle() override;

  int32_t Init(const char* url, std::shared_ptr<IWebsocketHandleNotic> notic, void* user) override;
  int32_t Uninit() override;
  int32_t Send(std::shared_ptr<std::vector<uint8_t>> buffer, int32_t type, bool head_room) override;
  void OnResolverNotic(const char* host, resolver_interface::AddrInfoList result, void* user) override;

  // Engine side.
  void SetEngine(std::weak_ptr<CWebsocketFrame> engine);
  std::shared_ptr<CWebsocketFrame> Engine();
  std::string Address();  // the URL's host part
  int32_t StartConnect();  // loop thread
  int32_t StopConnect();   // loop thread
  // Loop thread; -1 asks the library to close the connection.
  int HandleEvent(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
  lws* Connection() const { return connection_.load(); }
  int32_t state() const { return state_.load(); }

  // A copy of the connect record as Init prepared it (for tests).
  lws_client_connect_info ConnectInfo();
  std::string Path();
  size_t QueuedCount();

 private:
  void ReportState(WebsocketState state);
  void ReportRecv(const uint8_t* data, uint64_t len, WebsocketDataType type);
  int OnReceive(lws* wsi, void* in, size_t len);
  int OnWriteable(lws* wsi);
  int WriteCloseFrame(lws* wsi, int code, const uint8_t* reason, size_t len);
  void OnDestroyed(void* user);

  // Set by Init, read by the loop thread: guarded by mutex_.
  std::mutex mutex_;
  std::vector<char> url_buffer_;
  std::string path_;
  std::string url_;
  std::string address_;
  std::weak_ptr<IWebsocketHandleNotic> callback_;
  void* user_ = nullptr;
  lws_client_connect_info m_ClientConnectInfo{};
  std::weak_ptr<CWebsocketFrame> engine_;

  std::atomic<int32_t> state_{0};
  std::atomic<lws*> connection_{nullptr};
  lws* pwsi_ = nullptr;  // the library's own slot for the connection (loop thread)
  lws_retry_bo_t retry_policy_{};
  std::shared_ptr<CWebsocketHandle>* userdata_ = nullptr;  // loop thread
  std::string active_url_;                                 // loop thread: the connection's URL

  // Guards the send queue; the connection is also cleared under it, so a
  // Send either sees the connection gone or queues before the queue is emptied.
  std::mutex send_lock_;
  std::deque<std::shared_ptr<SendBuffer>> send_queue_;
  std::vector<uint8_t> receive_buffer_;  // loop thread
  bool receive_binary_ = false;          // loop thread
  bool closing_ = false;                 // loop thread
  int pending_close_ = 0;                // loop thread: close code to send at the next write
};

// ------------------------------------------------------------- timer

class CTimerHandle;

struct TimerRecord {
  uv_timer_t timer;
  std::shared_ptr<CTimerHandle> owner;
};

class CTimerHandle : public ITimerHandleInterface,
                     public CBaseHandle,
                     public std::enable_shared_from_this<CTimerHandle> {
 public:
  CTimerHandle(std::shared_ptr<ITimerHandleNotic> notic, uint64_t timeout, uint64_t repeat, void* user)
      : callback_(notic), user_(user), timeout_(timeout), repeat_(repeat) {}

  void Stop() override;
  int32_t Again() override;

  void SetEngine(std::weak_ptr<CWebsocketFrame> engine);
  std::shared_ptr<CWebsocketFrame> Engine();
  // Loop thread.
  int32_t StartOnLoop(uv_loop_t* loop);
  void RestartOnLoop(uv_loop_t* loop);
  void CloseOnLoop();
  bool HasLoopTimer() const { return loop_timer_ != nullptr; }

 private:
  static void OnUvTimer(uv_timer_t* handle);
  static void OnUvClose(uv_handle_t* handle);

  TimerRecord* loop_timer_ = nullptr;  // loop thread
  std::weak_ptr<ITimerHandleNotic> callback_;
  void* user_;
  uint64_t timeout_;
  uint64_t repeat_;
  std::mutex engine_lock_;
  std::weak_ptr<CWebsocketFrame> engine_;
};

// ------------------------------------------------------------- engine

// Runs on every new loop thread before it creates its context (tests hold a
// start back with it); empty: nothing.
void SetLoopStartHookForTest(std::function<void()> hook);
// Runs on the stopping thread just before it wakes the loop to stop (tests
// hold the stop back with it); empty: nothing.
void SetStopSignalHookForTest(std::function<void()> hook);

class CWebsocketFrame : public ISocketInterface, public std::enable_shared_from_this<CWebsocketFrame> {
 public:
  CWebsocketFrame(uint32_t fd_limit, int32_t connect_timeout_ms, std::shared_ptr<IWebsocketNotic> notic,
                  void* user, WebsocketSettings settings);
  ~CWebsocketFrame() override;

  int32_t Start() override;
  int32_t StopAndUninit() override;
  int32_t AddWebsocket(std::shared_ptr<IWebsocketHandleInterface> handle) override;
  int32_t DelWebsocket(std::shared_ptr<IWebsocketHandleInterface> handle) override;
  int32_t AddTimer(std::shared_ptr<ITimerHandleInterface> timer) override;
  int32_t DelTimer(std::shared_ptr<ITimerHandleInterface> timer) override;
  int32_t AgainTimer(std::shared_ptr<CTimerHandle> timer);
  int32_t WriteWebsocket(std::shared_ptr<CWebsocketHandle> handle);

  // Loop thread.
  lws_context* context() const { return context_; }
  uv_loop_t* loop() { return &loop_; }
  const WebsocketSettings& settings() const { return settings_; }
  void ForgetConnection(CWebsocketHandle* handle);
  int32_t state() const { return state_.load(); }

  static int ProtocolCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);

 private:
  static void FrameThreadFunc(std::shared_ptr<CWebsocketFrame> self, std::promise<bool> started,
                              std::promise<void> done);
  void FinishLoop();  // loop thread, after servicing
  static void OnStopAsync(uv_async_t* handle);
  // Asks the loop to stop and wakes it; the loop ends only once it has
  // handled the wake-up.
  void SignalStop();
  void Queue(OperType type, std::shared_ptr<CBaseHandle> target);
  void Drain(bool stopping);
  void HandleOper(const OperRecord& record);
  void ReleaseLoop();  // after the loop thread has ended or never ran
  // Loop thread: the library's wake-up descriptor, whose number is kept
  // between the library's two closes of it (see library_close.h).
  void NoteWakeUpDescriptor();
  void DestroyContext(lws_context* ctx);
  bool OnLoopThread() const;

  const uint32_t fd_limit_;
  std::weak_ptr<IWebsocketNotic> callback_;
  void* user_;
  const int32_t connect_timeout_ms_;
  WebsocketSettings settings_;
  std::atomic<int32_t> state_{0};
  std::thread loop_thread_;
  std::atomic<int32_t> loop_thread_id_{0};
  std::atomic<bool> run_{false};           // cleared by the loop thread itself
  std::atomic<bool> stop_requested_{false};
  lws_protocols protocols_[2] = {};
  lws_context_creation_info info_{};
  std::shared_mutex context_lock_;
  lws_context* context_ = nullptr;
  lws_context* destroying_ = nullptr;  // written by the library when destroy completes
  bool abandoned_ = false;             // under context_lock_: Start gave up waiting
  std::mutex oper_lock_;
  std::deque<OperRecord> opers_;
  std::map<CWebsocketHandle*, std::shared_ptr<CWebsocketHandle>> connections_;
  std::map<CTimerHandle*, std::shared_ptr<CTimerHandle>> timers_;
  uv_loop_t loop_{};
  void* foreign_loops_[1];
  uv_async_t stop_async_{};
  bool loop_ready_ = false;  // loop_ and stop_async_ are initialised
  int wake_fd_ = -1;         // loop thread: the library's wake-up descriptor
  // The loop thread of the previous start, until it no longer touches the loop.
  std::mutex done_lock_;
  std::shared_future<void> loop_done_;
};

}  // namespace socket_interface
