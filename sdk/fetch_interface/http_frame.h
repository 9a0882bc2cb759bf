// The engine behind IFetchInterface: a libuv loop driving a libcurl multi
// handle in socket-action style, on its own thread "Http".
#pragma once

#include <curl/curl.h>
#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "sdk/fetch_interface/fetch_interface.h"

namespace fetch_interface {

class CHttpFrame;
class CHttpHandle;
class CTimerHandle;

enum AsynOperType : int32_t {
  ASYN_OPER_ADD_REQ = 0,
  ASYN_OPER_DEL_REQ = 1,
  ASYN_OPER_DISCONNECT_REQ = 2,
  ASYN_OPER_WS_SEND = 3,
  ASYN_OPER_ADD_TIMER = 4,
  ASYN_OPER_DEL_TIMER = 5,
  ASYN_OPER_STOP_TIMER = 6,
  ASYN_OPER_AGAIN_TIMER = 7,
};

class IAsynOperInterface;

// A queued operation; the kinds below add their own completion callback.
struct AsynOperReq {
  AsynOperType type = ASYN_OPER_ADD_REQ;
  std::shared_ptr<IAsynOperInterface> target;
  void* user = nullptr;
  virtual ~AsynOperReq() = default;
};

struct AsynHttpReq : AsynOperReq {
  HttpReqCallback cb;
};

struct AsynTimerReq : AsynOperReq {
  TimerReqCallback cb;
};

struct AsynWSSendReq : AsynHttpReq {
  std::shared_ptr<std::vector<uint8_t>> data;
  int flags = 0;
};

// What the engine carries out on its loop thread.
class IAsynOperInterface {
 public:
  virtual int32_t Execute(std::shared_ptr<AsynOperReq> req, std::shared_ptr<CHttpFrame> engine) = 0;
  // Engine stopping: true when the record is answered (-1) and leaves the list.
  virtual bool Discard(std::shared_ptr<AsynOperReq> req) = 0;
  virtual ~IAsynOperInterface() = default;
};

struct CurlPollContext {
  uv_poll_t poll;
  curl_socket_t sock;
  CHttpFrame* frame;
};

class CHttpFrame : public IFetchInterface, public std::enable_shared_from_this<CHttpFrame> {
 public:
  CHttpFrame() = default;
  ~CHttpFrame() override;

  int32_t Init(std::shared_ptr<IHttpNotic> notic, bool limits, bool share, void* user) override;
  int32_t Start(bool wait) override;
  bool WaitRunning(int32_t timeout_ms) override;
  int32_t Stop(bool async) override;
  int32_t AddHttpReq(std::shared_ptr<IHttpHandleInterface> req, bool async, HttpReqCallback cb,
                     void* user) override;
  int32_t DelHttpReq(std::shared_ptr<IHttpHandleInterface> req, bool async, HttpReqCallback cb,
                     void* user) override;
  int32_t AddTimerReq(std::shared_ptr<ITimerHandleInterface> timer, bool async,
                      TimerReqCallback cb, void* user) override;
  int32_t DelTimerReq(std::shared_ptr<ITimerHandleInterface> timer, bool async,
                      TimerReqCallback cb, void* user) override;

  // For handles and timers, on the loop thread unless said otherwise.
  bool IsLoopThread() const;  // any thread
  bool IsRunning();           // any thread
  // Queues a record made by a handle or timer; dropped when the loop has
  // stopped. Any thread.
  void PostRecord(std::shared_ptr<AsynOperReq> req);
  uv_loop_t* loop() const { return loop_.get(); }
  CURLM* multi() const { return multi_; }
  CURLSH* share() const { return share_; }
  // Whether OnStop has begun ending what is left.
  bool stopping() const { return stopping_; }
  void TrackTransfer(const std::shared_ptr<CHttpHandle>& h) { transfers_.insert(h); }
  void UntrackTransfer(const std::shared_ptr<CHttpHandle>& h) { transfers_.erase(h); }
  void TrackTimer(CTimerHandle* t) { timers_.insert(t); }
  void UntrackTimer(CTimerHandle* t) { timers_.erase(t); }

 private:
  int32_t Dispatch(std::shared_ptr<AsynOperReq> req);
  void FrameThread();
  void Uninit();
  void ReleaseLoop();
  void OnStop();
  void OnReqAsync();
  void CheckMultiInfo();
  void FinishHttpReq(CURL* easy, CURLcode result);
  void ClosePoll(CurlPollContext* ctx);

  static void OnPrepare(uv_prepare_t* h);
  static void OnStopAsync(uv_async_t* h);
  static void OnReqAsyncCb(uv_async_t* h);
  static int HandleSocket(CURL* easy, curl_socket_t s, int action, void* userp, void* socketp);
  static int StartTimeout(CURLM* multi, long timeout_ms, void* userp);
  static void OnTimeout(uv_timer_t* h);
  static void CurlPerform(uv_poll_t* h, int status, int events);
  static void OnPollClose(uv_handle_t* h);
  static void OnShareLock(CURL* easy, curl_lock_data data, curl_lock_access access, void* userp);
  static void OnShareUnLock(CURL* easy, curl_lock_data data, void* userp);

  std::atomic<int32_t> init_state_{0};
  std::mutex thread_mutex_;
  std::thread thread_;
  std::atomic<int32_t> loop_tid_{0};
  std::shared_ptr<IHttpNotic> notic_;
  void* user_ = nullptr;
  std::shared_ptr<uv_loop_t> loop_;
  uv_async_t stop_async_{};
  uv_timer_t curl_timer_{};
  uv_async_t req_async_{};
  uv_prepare_t prepare_{};
  bool running_ = false;
  std::mutex state_mutex_;
  std::condition_variable running_cv_;
  std::list<std::shared_ptr<AsynOperReq>> m_AsynOperReqList;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::mutex share_locks_[8];

  // Loop thread only: what OnStop must end so that the loop can finish.
  bool stopping_ = false;
  std::set<std::shared_ptr<CHttpHandle>> transfers_;  // added and not yet deleted
  std::set<CurlPollContext*> polls_;
  std::set<CTimerHandle*> timers_;  // open loop timers
};

// Drops the query string of a URL for log lines: presigned URLs carry
// credentials there.
std::string UrlForLog(const std::string& url);

}  // namespace fetch_interface
