// The capture object behind ICacpInterface.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "sdk/capture/capture.h"
#include "sdk/capture/session.h"

namespace capture {

// Represents one device's capture to callers, with state_ readable through state() without a lock
// and mu_ covering the two shared pointers. The object must be owned by a shared_ptr, as Create
// returns it, because shared_from_this and weak_from_this depend on that.
class CCapture : public ICacpInterface, public std::enable_shared_from_this<CCapture> {
 public:
  enum State : int { kClosed = 0, kOpening = 1, kOpen = 2, kClosing = 3 };

  CCapture() = default;
  ~CCapture() override;

  void AddNotify(std::shared_ptr<ICaptureNotify> notify) override;
  void RemoveNotify(std::shared_ptr<ICaptureNotify> notify) override;
  std::shared_ptr<CaptureInfo> GetCaptureInfo() override;
  int Open(emMEDIA_TYPE type, const stCaptureDeviceInfo* device,
           const stCaptureParam* param) override;
  void Close() override;
  int Start() override;
  int Stop() override;
  // Halts delivery but keeps the session open; Start resumes it.
  virtual int Pause();

  int state() const { return state_.load(); }

 private:
  std::shared_ptr<detail::Session> CurrentSession();
  int Fail();

  std::atomic<int> state_{kClosed};
  std::mutex mu_;  // guards session_ and info_
  std::shared_ptr<detail::Session> session_;
  // Separate from session_, so the format of the last opened session can still be returned after
  // Close.
  std::shared_ptr<CaptureInfo> info_;
};

}  // namespace capture
