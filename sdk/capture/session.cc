/*
 * Carries buffers from a capture source to a list of receivers on a dedicated thread and lets
 * other threads steer that thread. A caller launches the session first, posts commands after that
 * and shuts it down last. Post leaves a command in fields guarded by mu_ and sleeps until Loop has
 * run it and stored the result. Between commands a running Loop reads the source with the lock
 * released and passes what it gets to Deliver, so receivers run on the capture thread and may call
 * back into the session.
 */
#include "sdk/capture/session.h"

#include <algorithm>
#include <system_error>

#include "sdk/base/base.h"

namespace capture {
namespace detail {

SampleDelivery::SampleDelivery(std::weak_ptr<ICacpInterface> owner, int captureType)
    : owner_(std::move(owner)), captureType_(captureType) {}

void SampleDelivery::Add(const std::shared_ptr<ICaptureNotify>& notify) {
  if (!notify) return;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& r : receivers_) {
    if (r.get() == notify.get()) return;
  }
  receivers_.push_back(notify);
}

void SampleDelivery::Remove(const std::shared_ptr<ICaptureNotify>& notify) {
  if (!notify) return;
  std::lock_guard<std::mutex> lock(mu_);
  receivers_.erase(std::remove_if(receivers_.begin(), receivers_.end(),
                                  [&](const auto& r) { return r.get() == notify.get(); }),
                   receivers_.end());
}

void SampleDelivery::Clear() {
  std::vector<std::shared_ptr<ICaptureNotify>> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dropped.swap(receivers_);
  }
  // Receivers are released outside the lock: their destructors may call back.
}

size_t SampleDelivery::ReceiverCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return receivers_.size();
}

void SampleDelivery::Deliver(unsigned char* data, int length) {
  if (captureType_ == CAPTURE_TYPE_H264 && waitForKeyFrame_ && !keyFrameSeen_) {
    if (!BeginsWithSps(data, length)) return;
    keyFrameSeen_ = true;
  }
  std::shared_ptr<ICacpInterface> owner = owner_.lock();
  if (!owner) return;
  std::vector<std::shared_ptr<ICaptureNotify>> receivers;
  {
    // The copy lets a receiver call Add or Remove from inside its callback without a deadlock or a
    // broken iteration. A receiver removed meanwhile can still get this one buffer.
    std::lock_guard<std::mutex> lock(mu_);
    receivers = receivers_;
  }
  for (const auto& r : receivers) r->OnCaptureData(owner, data, length);
}

Session::Session(std::unique_ptr<Source> source, std::shared_ptr<SampleDelivery> delivery)
    : source_(std::move(source)), delivery_(std::move(delivery)) {}

Session::~Session() {
  if (thread_.joinable()) {
    // Only reached when Shutdown was never called.
    {
      std::lock_guard<std::mutex> lock(mu_);
      exit_ = true;
    }
    cv_.notify_all();
    if (source_) source_->Wake();
    if (OnCaptureThread()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

bool Session::Launch(const std::shared_ptr<Session>& session) {
  // Held until threadId_ is set. Loop takes mu_ first, so the new thread cannot reach a receiver,
  // where OnCaptureThread may be asked, before its id is stored.
  std::lock_guard<std::mutex> lock(session->mu_);
  try {
    // The thread keeps the session (and with it the source) until it ends,
    // so a thread let go from inside a receiver still finds both.
    session->thread_ = std::thread([session] { session->Loop(); });
  } catch (const std::system_error& e) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CAPTURE]Failed to start the capture thread:%s",
                   e.what());
    // thread_ stays empty here, so Shutdown has nothing to join. Post must not follow: no loop
    // exists to set done_, and it would wait forever.
    return false;
  }
  session->threadId_ = session->thread_.get_id();
  return true;
}

int Session::Execute(Command command) {
  switch (command) {
    case Command::kRun: {
      if (running_) return 0;
      const int rc = source_->Start();
      if (rc == 0) running_ = true;
      return rc;
    }
    case Command::kStop:
    case Command::kPause:
      if (!running_) return 0;
      running_ = false;
      return source_->Stop();
  }
  return -1;
}

int Session::Post(Command command) {
  if (OnCaptureThread()) return Execute(command);
  // Stays held through the wait below, since command_ and result_ have room for one exchange; a
  // second caller would overwrite the first one's command.
  std::lock_guard<std::mutex> serial(postMu_);
  std::unique_lock<std::mutex> lock(mu_);
  if (exit_) return -1;
  command_ = command;
  pending_ = true;
  done_ = false;
  cv_.notify_all();
  // The notify reaches only a loop waiting on cv_; Wake is for one that is inside source_->Read.
  source_->Wake();
  cv_.wait(lock, [this] { return done_; });
  return result_;
}

void Session::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    exit_ = true;
  }
  cv_.notify_all();
  source_->Wake();
  if (!thread_.joinable()) return;
  if (OnCaptureThread()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void Session::Loop() {
  base::SetThreadName("Capture");
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Tested before exit_, so a command that Post accepted just ahead of Shutdown is still run and
    // its caller released.
    if (pending_) {
      const Command command = command_;
      pending_ = false;
      lock.unlock();
      const int rc = Execute(command);
      lock.lock();
      result_ = rc;
      done_ = true;
      cv_.notify_all();
      continue;
    }
    if (exit_) break;
    if (!running_) {
      cv_.wait(lock, [this] { return pending_ || exit_; });
      continue;
    }
    lock.unlock();
    unsigned char* data = nullptr;
    int length = 0;
    const int rc = source_->Read(&data, &length);
    if (rc > 0 && data != nullptr && length > 0) {
      delivery_->Deliver(data, length);
    } else if (rc < 0) {
      // The device went away or broke: stop asking it until told to run.
      base::LogWrite(base::LOG_LEVEL_ERROR, "[CAPTURE]Capture device failed:%d", rc);
      running_ = false;
      source_->Stop();
    }
    lock.lock();
  }
  lock.unlock();
  if (running_) {
    running_ = false;
    source_->Stop();
  }
}

}  // namespace detail
}  // namespace capture
