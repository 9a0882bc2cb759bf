// The program's side of a benchmarked session: starts the picture on the play
// notice and counts frames, which is as little as a program can do per frame.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "sdk/kd_phone_interface/kd_phone_interface.h"

namespace bench_phone {

using Clock = std::chrono::steady_clock;

// Answers a session's play notice with StartOut and turns its callbacks into state a benchmark
// thread can wait on. The play and video callbacks update that state under one mutex and notify;
// WaitPlayed and WaitFrames sleep on the same condition variable until their condition holds or
// the timeout passes. Set phone before starting the session, or the play notice has nothing to
// call.
class CountingNotic : public kd_phone_interface::IKDPhoneNotic {
 public:
  void OnError(int code, const char* text) override {
    if (code != 0) std::fprintf(stderr, "OnError %d %s\n", code, text);
  }
  void OnCredentialNotic(char*, int, char*, int) override {}
  int OnChooseVideoFormat(const int*, size_t) override { return 264; }
  void OnPlayNotic(int, int, int, int, int, int, int, int, int) override {
    // Called before the mutex is taken, so a frame arriving during StartOut can't deadlock, and
    // before played is set, so WaitPlayed can't return ahead of it.
    if (auto p = phone.lock()) p->StartOut();
    std::lock_guard<std::mutex> lock(mutex);
    played = true;
    cv.notify_all();
  }
  void OnScreenNotic(int, int, int, int, int) override {}
  void OnVideoNotic(int, int, const char*, int) override {
    // Read before locking, so waiting for the mutex doesn't shift the frame's time.
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    if (frames == 0) {
      decode_tid = static_cast<pid_t>(syscall(SYS_gettid));
      first_frame = now;
    }
    last_frame = now;
    if (record_times) times.push_back(now);
    ++frames;
    cv.notify_all();
  }
  bool WaitFrames(long n, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex);
    // Counts from the session's start, not from this call: after 5 frames, WaitFrames(3) returns
    // true at once. False means timeout.
    return cv.wait_for(lock, timeout, [&] { return frames >= n; });
  }
  bool WaitPlayed(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return played; });
  }
  long Frames() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
  }

  std::weak_ptr<kd_phone_interface::IKDPhoneInterface> phone;
  std::mutex mutex;
  std::condition_variable cv;
  long frames = 0;
  bool played = false;
  // Set before the session starts; then WaitFrames(31) guarantees times[0] to times[30].
  bool record_times = false;
  std::vector<Clock::time_point> times;
  Clock::time_point first_frame, last_frame;
  // Kernel id of the thread that delivered the first frame; 0 until then.
  pid_t decode_tid = 0;
};

}  // namespace bench_phone
