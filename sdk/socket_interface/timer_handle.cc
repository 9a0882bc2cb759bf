/*
 * Turns a caller's timer into a libuv timer on the engine's loop. Stop and Again only queue a
 * request with the engine, which later runs the OnLoop methods on the loop thread. Each start
 * allocates a TimerRecord whose owner reference keeps the handle alive while libuv uses the
 * record. Closing is asynchronous: OnUvClose frees the record and then tells the caller.
 */
#include "sdk/socket_interface/socket_internal.h"

namespace socket_interface {

std::shared_ptr<ITimerHandleInterface> ITimerHandleInterface::Create(std::shared_ptr<ITimerHandleNotic> notic,
                                                                     uint64_t timeout_ms, uint64_t repeat_ms,
                                                                     void* user) {
  return std::make_shared<CTimerHandle>(std::move(notic), timeout_ms, repeat_ms, user);
}

void CTimerHandle::SetEngine(std::weak_ptr<CWebsocketFrame> engine) {
  std::lock_guard<std::mutex> lock(engine_lock_);
  engine_ = std::move(engine);
}

std::shared_ptr<CWebsocketFrame> CTimerHandle::Engine() {
  std::lock_guard<std::mutex> lock(engine_lock_);
  return engine_.lock();
}

void CTimerHandle::Stop() {
  if (auto engine = Engine()) engine->DelTimer(shared_from_this());
}

int32_t CTimerHandle::Again() {
  if (auto engine = Engine()) engine->AgainTimer(shared_from_this());
  return 0;
}

int32_t CTimerHandle::StartOnLoop(uv_loop_t* loop) {
  CloseOnLoop();  // a running timer is replaced, and reports its close
  if (!Engine()) return -1;
  auto* record = new TimerRecord();
  record->owner = shared_from_this();
  uv_timer_init(loop, &record->timer);
  record->timer.data = record;
  uv_timer_start(&record->timer, &CTimerHandle::OnUvTimer, timeout_, repeat_);
  loop_timer_ = record;
  return 0;
}

void CTimerHandle::RestartOnLoop(uv_loop_t*) {
  if (loop_timer_ == nullptr) return;
  uv_timer_stop(&loop_timer_->timer);
  // Starts over with the full first timeout. uv_timer_again would use the repeat value instead,
  // and would not restart a timer whose repeat is 0.
  uv_timer_start(&loop_timer_->timer, &CTimerHandle::OnUvTimer, timeout_, repeat_);
}

void CTimerHandle::CloseOnLoop() {
  TimerRecord* record = loop_timer_;
  if (record == nullptr) return;
  // Forgotten before the close completes, so StartOnLoop can install a new record while libuv
  // still uses the old one.
  loop_timer_ = nullptr;
  uv_timer_stop(&record->timer);
  auto* handle = reinterpret_cast<uv_handle_t*>(&record->timer);
  if (!uv_is_closing(handle)) uv_close(handle, &CTimerHandle::OnUvClose);
}

void CTimerHandle::OnUvTimer(uv_timer_t* handle) {
  auto* record = static_cast<TimerRecord*>(handle->data);
  std::shared_ptr<CTimerHandle> self = record->owner;
  if (auto callback = self->callback_.lock()) callback->OnTimer(self, self->user_);
}

void CTimerHandle::OnUvClose(uv_handle_t* handle) {
  auto* record = static_cast<TimerRecord*>(handle->data);
  // Taken out before the delete: the record may hold the last reference, and the callback still
  // needs the object.
  std::shared_ptr<CTimerHandle> self = std::move(record->owner);
  delete record;
  if (auto callback = self->callback_.lock()) callback->OnTimerClose(self, self->user_);
}

}  // namespace socket_interface
