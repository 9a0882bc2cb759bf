// One open capture session: the delivery object with the receiver list, and
// the capture thread that drives the device and delivers its buffers.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sdk/capture/capture.h"
#include "sdk/capture/capture_internal.h"

namespace capture {
namespace detail {

// Hands buffers to the session's receivers. Holds the capture object only
// weakly, so a running session never keeps its owner alive.
class SampleDelivery {
 public:
  SampleDelivery(std::weak_ptr<ICacpInterface> owner, int captureType);

  // Appends unless the same object is there already.
  void Add(const std::shared_ptr<ICaptureNotify>& notify);
  // Erases every entry that points to the object, keeping the others' order.
  void Remove(const std::shared_ptr<ICaptureNotify>& notify);
  void Clear();
  size_t ReceiverCount();

  // Capture thread. An H.264 session drops buffers until one begins with a
  // sequence parameter set; after that every buffer goes out. Receivers are
  // called in list order without the lock held, each with a new reference
  // to the owner; nothing is delivered once the owner is gone.
  void Deliver(unsigned char* data, int length);

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<ICaptureNotify>> receivers_;
  const std::weak_ptr<ICacpInterface> owner_;
  const int captureType_;
  // Touched only by the capture thread.
  bool waitForKeyFrame_ = true;
  bool keyFrameSeen_ = false;
};

// The capture thread of one session. It owns the source from Launch on:
// Start, Stop and Read run only there. Commands from other threads are
// handed over and waited for; on the capture thread itself (from inside a
// receiver) they run at once.
class Session {
 public:
  enum class Command { kRun, kStop, kPause };

  Session(std::unique_ptr<Source> source, std::shared_ptr<SampleDelivery> delivery);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the thread; false when it could not be made.
  static bool Launch(const std::shared_ptr<Session>& session);
  // 0, or the source's error code; -1 after Shutdown.
  int Post(Command command);
  // Ends the thread and waits for it. From the capture thread itself the
  // thread is let go instead and ends after the current delivery.
  void Shutdown();

  SampleDelivery& delivery() { return *delivery_; }

 private:
  void Loop();
  int Execute(Command command);
  bool OnCaptureThread() const { return std::this_thread::get_id() == threadId_; }

  std::unique_ptr<Source> source_;
  const std::shared_ptr<SampleDelivery> delivery_;
  std::thread thread_;
  std::thread::id threadId_;
  bool running_ = false;  // capture thread only

  std::mutex postMu_;  // one command at a time
  std::mutex mu_;
  std::condition_variable cv_;
  bool exit_ = false;
  bool pending_ = false;
  Command command_ = Command::kStop;
  bool done_ = false;
  int result_ = 0;
};

}  // namespace detail
}  // namespace capture
