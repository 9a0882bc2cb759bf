// Millisecond timers on the HTTP client service's loop thread.
#pragma once

#include <uv.h>

#include <atomic>
#include <memory>

#include "sdk/fetch_interface/http_frame.h"

namespace fetch_interface {

// Lets plain functions serve as a timer's receiver; an empty function means that the event is
// ignored.
class CFunctionTimerNotic : public ITimerHandleNotic {
 public:
  CFunctionTimerNotic(TimerFunction on_timer, TimerFunction on_close)
      : on_timer_(std::move(on_timer)), on_close_(std::move(on_close)) {}
  void OnTimer(std::shared_ptr<ITimerHandleInterface> timer, void* user) override {
    if (on_timer_) on_timer_(std::move(timer), user);
  }
  void OnTimerClose(std::shared_ptr<ITimerHandleInterface> timer, void* user) override {
    if (on_close_) on_close_(std::move(timer), user);
  }

 private:
  TimerFunction on_timer_;
  TimerFunction on_close_;
};

// Must be owned by a shared_ptr, since requests and callbacks take references through
// shared_from_this. After an accepted add it also owns itself until libuv has closed the handle.
class CTimerHandle : public ITimerHandleInterface,
                     public IAsynOperInterface,
                     public std::enable_shared_from_this<CTimerHandle> {
 public:
  CTimerHandle(std::shared_ptr<ITimerHandleNotic> notic, uint64_t timeout_ms, uint64_t repeat_ms,
               void* user)
      : timeout_(timeout_ms), repeat_(repeat_ms), notic_(std::move(notic)), user_(user) {}
  ~CTimerHandle() override = default;

  int32_t Stop(TimerReqCallback cb, void* user) override;
  int32_t Again(TimerReqCallback cb, void* user) override;

  int32_t Execute(std::shared_ptr<AsynOperReq> req, std::shared_ptr<CHttpFrame> engine) override;
  bool Discard(std::shared_ptr<AsynOperReq> req) override;

  // Engine stopping (loop thread): stop and close; OnTimerClose follows.
  void CloseOnLoop();

 private:
  int32_t StopOnLoop();
  int32_t AgainOnLoop();
  int32_t Direct(AsynOperType type, TimerReqCallback cb, void* user);
  static void OnFire(uv_timer_t* h);
  static void OnClose(uv_handle_t* h);

  // Atomic because the add writes it on the loop thread while Stop and Again read it from others.
  std::atomic<std::shared_ptr<CHttpFrame>> engine_;
  // In use by libuv from the add until OnClose, so the object must not go away in between.
  uv_timer_t timer_{};
  bool open_ = false;  // loop thread only
  // Milliseconds to the first firing; repeat_ is the interval after that, and 0 there means a
  // single firing.
  const uint64_t timeout_;
  const uint64_t repeat_;
  std::shared_ptr<ITimerHandleNotic> notic_;
  // Handed back to the notic as it is; not owned.
  void* user_;
  // The heap cell that timer_.data points to as well; set by the add and freed in OnClose.
  std::shared_ptr<CTimerHandle>* self_ = nullptr;
};

}  // namespace fetch_interface
