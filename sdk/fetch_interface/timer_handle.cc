/*
 * Carries a libuv timer through its life on the engine's loop thread: add, stop, again and close.
 * Calls from other threads become AsynTimerReq records that are posted to the engine and come back
 * through Execute; Stop and Again made on the loop thread act at once in Direct. A successful
 * uv_timer_init ties the timer to its engine and gives it a reference to itself, because libuv
 * uses the embedded handle until the close callback has run. OnClose ends that: it frees the
 * reference, leaves the engine's tracking and sends the last notification.
 */
#include "sdk/fetch_interface/timer_handle.h"

#include "sdk/base/base.h"

namespace fetch_interface {

namespace {
using base::LOG_LEVEL_ERROR;
}  // namespace

std::shared_ptr<ITimerHandleInterface> ITimerHandleInterface::Create(std::shared_ptr<ITimerHandleNotic> notic,
                                                                     uint64_t timeout_ms, uint64_t repeat_ms,
                                                                     void* user) {
  return std::make_shared<CTimerHandle>(std::move(notic), timeout_ms, repeat_ms, user);
}

// Wraps the two functions in a notic, so the timer itself deals with one kind of receiver. Either
// function may be empty.
std::shared_ptr<ITimerHandleInterface> ITimerHandleInterface::Create(TimerFunction on_timer, TimerFunction on_close,
                                                                     uint64_t timeout_ms, uint64_t repeat_ms,
                                                                     void* user) {
  return std::make_shared<CTimerHandle>(
      std::make_shared<CFunctionTimerNotic>(std::move(on_timer), std::move(on_close)), timeout_ms, repeat_ms, user);
}

// Off the loop thread, 0 means only that the request was queued, and the outcome comes through
// `cb`. On the loop thread `cb` runs before this returns, and only on success; a return of -1
// comes without a callback.
int32_t CTimerHandle::Direct(AsynOperType type, TimerReqCallback cb, void* user) {
  // Still empty while the add is waiting in the queue, so a Stop or Again made that early is
  // refused as well.
  auto engine = engine_.load();
  if (!engine) return -1;
  if (!engine->IsRunning()) {
    if (type == ASYN_OPER_AGAIN_TIMER)
      base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]Can not again timer req now");
    else
      base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]Can not stop timer req now");
    return -1;
  }
  if (!engine->IsLoopThread()) {
    auto rec = std::make_shared<AsynTimerReq>();
    rec->type = type;
    rec->target = shared_from_this();
    rec->user = user;
    rec->cb = std::move(cb);
    engine->PostRecord(rec);
    return 0;
  }
  int32_t r = type == ASYN_OPER_AGAIN_TIMER ? AgainOnLoop() : StopOnLoop();
  if (r != 0) return -1;
  if (cb) cb(shared_from_this(), user, 0);
  return 0;
}

int32_t CTimerHandle::Stop(TimerReqCallback cb, void* user) { return Direct(ASYN_OPER_STOP_TIMER, std::move(cb), user); }

int32_t CTimerHandle::Again(TimerReqCallback cb, void* user) {
  return Direct(ASYN_OPER_AGAIN_TIMER, std::move(cb), user);
}

// libuv also returns 0 for a timer that is not running, so stopping twice succeeds.
int32_t CTimerHandle::StopOnLoop() {
  int r = uv_timer_stop(&timer_);
  if (r != 0) {
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]err[%d:%s]uv_timer_stop[%d:%d] failed", r, uv_strerror(r),
                   static_cast<int>(timeout_), static_cast<int>(repeat_));
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]stop timer failed");
    return -1;
  }
  return 0;
}

int32_t CTimerHandle::AgainOnLoop() {
  if (!open_) {
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]again timer failed");
    return -1;
  }
  // libuv restarts with the repeat value as the delay, not the first timeout: with 1000 and 20 the
  // next firing comes after 20 ms. With a repeat of 0 it starts nothing and still returns 0.
  int r = uv_timer_again(&timer_);
  if (r != 0) {
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]err[%d:%s]uv_timer_again[%d:%d] failed", r, uv_strerror(r),
                   static_cast<int>(timeout_), static_cast<int>(repeat_));
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]again timer failed");
    return -1;
  }
  return 0;
}

void CTimerHandle::CloseOnLoop() {
  // Before an add, timer_ has not been initialised and must not be given to libuv.
  if (!open_) return;
  uv_timer_stop(&timer_);
  // Closing a handle twice aborts in libuv, and a delete request may have closed this one already.
  if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&timer_)))
    uv_close(reinterpret_cast<uv_handle_t*>(&timer_), OnClose);
}

int32_t CTimerHandle::Execute(std::shared_ptr<AsynOperReq> req, std::shared_ptr<CHttpFrame> engine) {
  auto* rec = dynamic_cast<AsynTimerReq*>(req.get());
  if (rec == nullptr) return 0;
  auto self = shared_from_this();
  switch (req->type) {
    case ASYN_OPER_ADD_TIMER: {
      int32_t result = -1;
      // uv_timer_init comes last in the chain, so a refused add leaves the handle untouched.
      // Nothing here clears open_ again, so a timer can be added once only, even after it has
      // closed.
      if (!engine || engine->loop() == nullptr || engine->stopping() || open_ || self_ != nullptr ||
          uv_timer_init(engine->loop(), &timer_) != 0) {
        base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]Init timer failed");
      } else {
        // libuv stores just a raw pointer, so a heap cell holds the owning reference. The timer
        // thus stays alive when the caller drops its own pointer, until OnClose deletes the cell.
        self_ = new std::shared_ptr<CTimerHandle>(self);
        timer_.data = self_;
        open_ = true;
        engine_.store(engine);
        engine->TrackTimer(this);
        int r = uv_timer_start(&timer_, OnFire, timeout_, repeat_);
        if (r != 0) {
          base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]err[%d:%s]uv_timer_start[%d:%d] failed", r,
                         uv_strerror(r), static_cast<int>(timeout_), static_cast<int>(repeat_));
          base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]Start timer failed");
          // Once initialised, the handle belongs to the loop and has to be closed even though it
          // never started. OnClose then undoes the steps above, and OnTimerClose follows the
          // failed result.
          uv_close(reinterpret_cast<uv_handle_t*>(&timer_), OnClose);
        } else {
          result = 0;
        }
      }
      if (rec->cb) rec->cb(self, rec->user, result);
      return result;
    }
    case ASYN_OPER_DEL_TIMER: {
      int32_t result = open_ ? StopOnLoop() : -1;
      if (result == 0 && !uv_is_closing(reinterpret_cast<uv_handle_t*>(&timer_)))
        uv_close(reinterpret_cast<uv_handle_t*>(&timer_), OnClose);
      if (rec->cb) rec->cb(self, rec->user, result);
      // The outcome goes to the callback alone; the return value stays 0 even when the delete
      // failed. Only an add returns its result.
      return 0;
    }
    case ASYN_OPER_STOP_TIMER: {
      int32_t result = open_ ? StopOnLoop() : -1;
      if (rec->cb) rec->cb(self, rec->user, result);
      return 0;
    }
    case ASYN_OPER_AGAIN_TIMER: {
      int32_t result = AgainOnLoop();
      if (rec->cb) rec->cb(self, rec->user, result);
      return 0;
    }
    default:
      return 0;
  }
}

// Answers an add that will not be executed with -1. For other records it returns false and leaves
// their callback uncalled.
bool CTimerHandle::Discard(std::shared_ptr<AsynOperReq> req) {
  if (req->type != ASYN_OPER_ADD_TIMER) return false;
  auto* rec = dynamic_cast<AsynTimerReq*>(req.get());
  if (rec != nullptr && rec->cb) rec->cb(shared_from_this(), rec->user, -1);
  return true;
}

void CTimerHandle::OnFire(uv_timer_t* h) {
  auto* cell = static_cast<std::shared_ptr<CTimerHandle>*>(h->data);
  if (cell == nullptr || !*cell) return;
  // The copy keeps the timer alive while the callback runs.
  std::shared_ptr<CTimerHandle> self = *cell;
  auto notic = self->notic_;
  if (notic) notic->OnTimer(self, self->user_);
}

void CTimerHandle::OnClose(uv_handle_t* h) {
  auto* cell = static_cast<std::shared_ptr<CTimerHandle>*>(h->data);
  if (cell == nullptr) return;
  // Takes over the reference before the cell goes. `h` lies inside the timer, so without this
  // owner the lines below could touch freed memory.
  std::shared_ptr<CTimerHandle> self = std::move(*cell);
  delete cell;
  h->data = nullptr;
  if (!self) return;
  self->self_ = nullptr;
  auto engine = self->engine_.load();
  if (engine) engine->UntrackTimer(self.get());
  // Dropping the notic also breaks the cycle that arises when its functions captured the timer.
  auto notic = std::move(self->notic_);
  self->notic_.reset();
  if (notic) notic->OnTimerClose(self, self->user_);
}

}  // namespace fetch_interface
