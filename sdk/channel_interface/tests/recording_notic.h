// An IChannelInterfaceNotic that records every call, for assertions. Calls
// may come from any thread; tests wait on the record with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/channel_interface/channel_interface.h"

namespace vxtest {

// One recorded callback. Numbers and texts go into separate lists, so a position counts only
// within its own kind: OnPlayRes stores code at n[0], vCodec at n[1] and msg at s[0], although msg
// is the second argument.
struct NoticCall {
  std::string name;
  // Flags become 0 or 1 on conversion to int64_t.
  std::vector<int64_t> n;          // numbers and flags, in argument order
  std::vector<std::string> s;      // texts (and stream bytes), in argument order
  void* user = nullptr;
};

class RecordingNotic : public channel_interface::IChannelInterfaceNotic {
 public:
  // What OnAuthRes returns: the video format for the play request.
  int auth_result = 264;

  // Returns a copy made under the lock, so a test can walk the result while other threads keep
  // appending.
  std::vector<NoticCall> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<NoticCall> Calls(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<NoticCall> out;
    for (auto& c : calls_)
      if (c.name == name) out.push_back(c);
    return out;
  }
  // A snapshot: further calls may be recorded before the caller looks at the number. Use WaitCount
  // when the call is still on its way.
  size_t Count(const std::string& name) { return Calls(name).size(); }
  // WaitCount counts from the last Clear, so clear before triggering an action whose callbacks
  // should be counted afresh.
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }
  // Waits until pred holds over the record, at most `timeout`.
  bool WaitUntil(const std::function<bool(const std::vector<NoticCall>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate runs with mu_ held, so it must look only at the vector it is given; calling
    // Calls() or Count() from it would lock mu_ twice. It is tested before the first wait, so
    // calls already recorded satisfy it at once. After a timeout the result is the predicate's
    // last value.
    return cv_.wait_for(lock, timeout, [&] { return pred(calls_); });
  }
  // Succeeds once at least `count` calls with this name are on record, earlier ones included. A
  // count of 0 returns true without waiting.
  bool WaitCount(const std::string& name, size_t count,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    return WaitUntil(
        [&](const std::vector<NoticCall>& calls) {
          size_t k = 0;
          for (auto& c : calls) k += c.name == name;
          return k >= count;
        },
        timeout);
  }

  void OnConnectState(int state, void* user) override { Add("OnConnectState", {state}, {}, user); }
  void OnTimeConsuming(int code, void* user) override { Add("OnTimeConsuming", {code}, {}, user); }
  int OnAuthRes(const char* t2, const char* t3, const char* hub, const char* codecs,
                void* user) override {
    // Text arguments must be non-null and NUL-terminated, because each becomes a std::string here.
    // The copy keeps the record valid after the callback returns.
    Add("OnAuthRes", {}, {t2, t3, hub, codecs}, user);
    // Read without mu_, so a test must set auth_result before callbacks can arrive.
    return auth_result;
  }
  void OnPlayRes(int code, const char* msg, int vCodec, int bitrate, int fps, int width,
                 int height, int aCodec, int samplerate, int channel, void* user) override {
    Add("OnPlayRes", {code, vCodec, bitrate, fps, width, height, aCodec, samplerate, channel},
        {msg}, user);
  }
  void OnMsgTransRes(int code, const char* service, const char* msg, void* user) override {
    Add("OnMsgTransRes", {code}, {service, msg}, user);
  }
  void OnMsgTransReq(const char* service, const char* msg, void* user) override {
    Add("OnMsgTransReq", {}, {service, msg}, user);
  }
  void OnOutSensor(int type, bool status, void* user) override {
    Add("OnOutSensor", {type, status}, {}, user);
  }
  void OnOutCopy(const char* data, void* user) override { Add("OnOutCopy", {}, {data}, user); }
  void OnOutScreen(int rotation, int fps, int bitrate, int width, int height,
                   void* user) override {
    Add("OnOutScreen", {rotation, fps, bitrate, width, height}, {}, user);
  }
  void OnAvPlayRes(int code, const char* msg, void* user) override {
    Add("OnAvPlayRes", {code}, {msg}, user);
  }
  void OnAvConfRes(int code, const char* msg, int fps, int bitrate, int width, int height,
                   void* user) override {
    Add("OnAvConfRes", {code, fps, bitrate, width, height}, {msg}, user);
  }
  void OnOutMic(bool status, int samples, void* user) override {
    Add("OnOutMic", {status, samples}, {}, user);
  }
  void OnOutCamera(int type, bool status, int width, int height, void* user) override {
    Add("OnOutCamera", {type, status, width, height}, {}, user);
  }
  void OnDelay(int delay, void* user) override { Add("OnDelay", {delay}, {}, user); }
  void OnOfferRes(int code, const char* msg, const char* offer, void* user) override {
    Add("OnOfferRes", {code}, {msg, offer}, user);
  }
  void OnAnswerRes(int code, const char* msg, void* user) override {
    Add("OnAnswerRes", {code}, {msg}, user);
  }
  void OnCandidateRes(int code, const char* msg, void* user) override {
    Add("OnCandidateRes", {code}, {msg}, user);
  }
  void OnCandidateReq(int mlineindex, const char* mid, const char* candidate,
                      void* user) override {
    Add("OnCandidateReq", {mlineindex}, {mid, candidate}, user);
  }
  void OnAppEvent(int type, bool state, void* user) override {
    Add("OnAppEvent", {type, state}, {}, user);
  }
  void OnOutCloudNotify(int type, const char* msg, void* user) override {
    Add("OnOutCloudNotify", {type}, {msg}, user);
  }
  void OnError(int code, const char* msg, void* user) override {
    Add("OnError", {code}, {msg}, user);
  }
  void OnVideoData(uint64_t v1, uint64_t v2, const char* data, int length, void* user) override {
    // Braces forbid the narrowing from uint64_t, hence the casts. A value above INT64_MAX is
    // recorded as negative; casting it back to uint64_t restores it.
    Add("OnVideoData", {static_cast<int64_t>(v1), static_cast<int64_t>(v2), length},
        {std::string(data, static_cast<size_t>(length))}, user);
  }
  void OnAudioData(const char* data, int length, void* user) override {
    // The explicit length keeps zero bytes inside the stream data, where a plain C string
    // conversion would stop at the first one.
    Add("OnAudioData", {length}, {std::string(data, static_cast<size_t>(length))}, user);
  }
  void OnCursor(bool state, void* user) override { Add("OnCursor", {state}, {}, user); }
  void OnSetRotationRes(int code, void* user) override {
    Add("OnSetRotationRes", {code}, {}, user);
  }

 private:
  // Every callback ends here. The lists are taken by value and moved into the record, so no text
  // is copied while the lock is held.
  void Add(const char* name, std::vector<int64_t> n, std::vector<std::string> s, void* user) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(NoticCall{name, std::move(n), std::move(s), user});
    }
    // Notified after the inner scope has released mu_, so a woken waiter can take the lock
    // straight away. Without this call a waiting test would normally sleep until its timeout.
    cv_.notify_all();
  }

  // Guards calls_, and is the mutex cv_ waits with.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<NoticCall> calls_;
};

}  // namespace vxtest
