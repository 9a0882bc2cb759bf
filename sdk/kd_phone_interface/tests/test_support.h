// Shared pieces of the facade's tests: a callback object that records every
// notice, and a fixture that makes sessions over the recording data layer.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/base/base.h"
#include "sdk/gate_interface/gate_interface.h"
#include "sdk/kd_phone_interface/phone_control.h"
#include "sdk/kd_phone_interface/tests/fake_data_layer.h"

namespace kdtest {

// One recorded callback: `op` is its name, `ints` holds the numeric and bool arguments in call
// order with true as 1, `text` the strings. Tests compare `ints` as a whole, so OnCameraNotic(1,
// true, 64, 48) must give {1, 1, 64, 48}; reordering the values in an override breaks such checks.
struct Notice {
  std::string op;
  std::vector<int> ints;
  std::string text;
};

// Overrides write the recorded state under mutex_, release it, then wake waiters through cv_. The
// optional hooks run with the mutex free, so a hook may itself call Notices() or Frames() without
// deadlock.
class RecordingNotic : public kd_phone_interface::IKDPhoneNotic {
 public:
  void OnError(int code, const char* message) override { Add({"OnError", {code}, message ? message : ""}); }
  void OnCredentialNotic(char* ak, int aks, char* sk, int sks) override {
    // Only the two buffer sizes are recorded; the buffers themselves go to the hook, which may
    // write to them.
    Add({"OnCredentialNotic", {aks, sks}, ""});
    if (credential) credential(ak, aks, sk, sks);
  }
  int OnChooseVideoFormat(const int* formats, size_t count) override {
    Notice n{"OnChooseVideoFormat", {}, ""};
    for (size_t i = 0; i < count; ++i) n.ints.push_back(formats[i]);
    Add(n);
    return choose_format;
  }
  void OnPlayNotic(int a, int v, int sr, int ch, int w, int h, int br, int fps, int rot) override {
    Add({"OnPlayNotic", {a, v, sr, ch, w, h, br, fps, rot}, ""});
    // Runs after Add, so the hook already finds this notice in Notices().
    if (on_play) on_play();
  }
  void OnScreenNotic(int w, int h, int br, int fps, int rot) override {
    Add({"OnScreenNotic", {w, h, br, fps, rot}, ""});
  }
  void OnMsgTransRes(int code, const char* s, const char* m) override {
    Add({"OnMsgTransRes", {code}, std::string(s) + "|" + m});
  }
  void OnCursorNotic(bool state) override { Add({"OnCursorNotic", {state}, ""}); }
  void OnMsgTransReq(const char* s, const char* m) override { Add({"OnMsgTransReq", {}, std::string(s) + "|" + m}); }
  void OnSensorNotic(int type, bool status) override { Add({"OnSensorNotic", {type, status}, ""}); }
  void OnClipboardNotic(const char* text) override { Add({"OnClipboardNotic", {}, text}); }
  void OnVideoNotic(int w, int h, const char* frame, int length) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++frames;
      // Keeps a copy of the newest frame only, while frame_sizes grows by one entry per frame.
      last_frame.assign(frame, frame + length);
      frame_sizes.push_back({w, h, length});
    }
    cv_.notify_all();
    if (on_frame) {
      on_frame(w, h, frame, length);
      cv_.notify_all();  // what the hook did may be what a waiter waits for
    }
  }
  void OnAudioNotic(int format, int rate, int channels, const char*, int length) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Sound is counted and its latest format kept; the samples are not stored.
      ++audio_chunks;
      audio_info = {format, rate, channels, length};
    }
    cv_.notify_all();
    if (on_audio) {
      on_audio();
      cv_.notify_all();
    }
  }
  void OnPlayControlRes(int code, const char* m) override { Add({"OnPlayControlRes", {code}, m}); }
  void OnSetVideoParamRes(int code, const char* m, int fps, int br, int w, int h) override {
    Add({"OnSetVideoParamRes", {code, fps, br, w, h}, m});
  }
  void OnVideoSizeChange(int w, int h) override {
    Add({"OnVideoSizeChange", {w, h}, ""});
    if (on_size) {
      on_size(w, h);
      cv_.notify_all();
    }
  }
  void OnMicNotic(bool open, int rate) override { Add({"OnMicNotic", {open, rate}, ""}); }
  void OnCameraNotic(int facing, bool open, int w, int h) override { Add({"OnCameraNotic", {facing, open, w, h}, ""}); }
  void OnSetRotationRes(int code) override { Add({"OnSetRotationRes", {code}, ""}); }
  void OnIspListNotic(const kd_phone_interface::IspEntry* items, int count) override {
    // The entry count and whether the list was non-null come before the codes: entries with codes
    // 5 and 9 labelled a and b give ints {2, 1, 5, 9} and text "a;b;".
    Notice n{"OnIspListNotic", {count, items != nullptr}, ""};
    for (int i = 0; i < count; ++i) {
      n.ints.push_back(items[i].ispCode);
      n.text += std::string(items[i].label) + ";";
    }
    Add(n);
  }
  void OnIspChangeNotic(int code) override { Add({"OnIspChangeNotic", {code}, ""}); }
  void OnDelayNotic(int delay) override { Add({"OnDelayNotic", {delay}, ""}); }

  // Returns a copy in order of arrival, so the caller can read it while further callbacks arrive.
  // An empty `op` selects every notice.
  std::vector<Notice> Notices(const std::string& op = "") {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Notice> out;
    for (const auto& n : notices_)
      if (op.empty() || n.op == op) out.push_back(n);
    return out;
  }
  // The predicate runs with mutex_ released, because predicates call Notices() or Frames(), which
  // lock the same non-recursive mutex. It is relocked before returning to wait_for, which requires
  // that. On timeout the result is the predicate's last value.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      lock.unlock();
      bool ok = pred();
      lock.lock();
      return ok;
    });
  }
  // `count` is the total since this object was made, not the number of new notices: to wait for a
  // second OnPlayNotic, pass 2, since 1 is already met.
  bool WaitNotice(const std::string& op, size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitFor([&] { return Notices(op).size() >= count; }, timeout);
  }
  int Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames;
  }
  std::vector<uint8_t> LastFrame() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_frame;
  }
  std::vector<std::array<int, 3>> FrameSizes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frame_sizes;
  }

  std::function<void(char*, int, char*, int)> credential;
  std::function<void()> on_play;
  std::function<void(int, int, const char*, int)> on_frame;
  std::function<void(int, int)> on_size;
  std::function<void()> on_audio;
  int choose_format = 264;
  int audio_chunks = 0;
  std::array<int, 4> audio_info{};

 private:
  void Add(Notice n) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      notices_.push_back(std::move(n));
    }
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Notice> notices_;
  int frames = 0;
  std::vector<uint8_t> last_frame;
  std::vector<std::array<int, 3>> frame_sizes;
};

// snprintf bounded by sizeof cuts an overlong value and still terminates it. Fields not named here
// keep what the caller had in them.
inline void FillData(kd_phone_interface::KdDataParam& d) {
  std::snprintf(d.baseUrl, sizeof d.baseUrl, "%s", "https://localhost:1");
  std::snprintf(d.userId, sizeof d.userId, "%s", "pc_42");
  std::snprintf(d.accessKey, sizeof d.accessKey, "%s", "ak");
  std::snprintf(d.secretKey, sizeof d.secretKey, "%s", "sk");
  std::snprintf(d.padCode, sizeof d.padCode, "%s", "PAD001");
  d.inputMode = 1;
}

// Sessions over the recording data layer; hardware decoding is absent.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process's collector sends statistics: to a loopback port where
    // nothing listens, never to the service.
    gate_interface::IGateInterface::SetStatBaseUrl("https://127.0.0.1:1");
    // The factory captures the fixture, so TearDown must replace it before the fixture is
    // destroyed.
    kd_phone_interface::SetDataFactoryForTest([this] {
      auto layer = std::make_shared<FakeDataLayer>();
      // Read at each creation, so a test sets next_init_result before the session asks for its
      // layer.
      layer->init_result = next_init_result;
      // Shared ownership keeps the recorded calls readable after the session drops its layer.
      layers.push_back(layer);
      return layer;
    });
    kd_phone_interface::SetHwProbeForTest([](codec_interface::CodecType) { return false; });
    notic = std::make_shared<RecordingNotic>();
    FillData(data);
    out.renderInWindow = false;
    out.outPixelFormat = codec_interface::PIX_FMT_BGRA;
    out.sdkPlaysAudio = false;
  }
  void TearDown() override {
    // A test may already have reset the session, hence the check. Uninit comes first, while the
    // test factory and probe are still installed.
    if (session) session->Uninit();
    session.reset();
    kd_phone_interface::SetDataFactoryForTest(nullptr);
    kd_phone_interface::SetHwProbeForTest(nullptr);
  }
  std::shared_ptr<kd_phone_interface::CKDPhoneControl> Make() {
    // The unchecked cast relies on CreateKDPhone returning a CKDPhoneControl.
    session = std::static_pointer_cast<kd_phone_interface::CKDPhoneControl>(
        kd_phone_interface::IKDPhoneInterface::CreateKDPhone());
    return session;
  }
  int InitSession() {
    // An existing session is reused, so a repeated call runs Init on the same object.
    if (!session) Make();
    return session->Init(notic, &data, nullptr, &sys, &out);
  }
  // The newest layer; at least one must have been created, as back() on an empty vector is
  // undefined.
  FakeDataLayer& layer() { return *layers.back(); }
  std::shared_ptr<kd_data_interface::IKDDataInterfaceNotic> owner() { return layer().owner(); }
  // Init, Start and an accepted play result of w x h H.264 at 30 fps.
  void Play(int w = 720, int h = 1280, int format = 264) {
    // A failed ASSERT returns from Play only, not from the function that called it.
    ASSERT_EQ(InitSession(), 0);
    ASSERT_EQ(session->Start(), 0);
    // Plays the phone's part: result 0 accepts, and the session must then report Playing.
    owner()->OnPlayNotic(0, "", format, 2048, 30, w, h, 1, 48000, 2);
    ASSERT_TRUE(session->Playing());
  }

  int next_init_result = 0;
  std::vector<std::shared_ptr<FakeDataLayer>> layers;
  std::shared_ptr<RecordingNotic> notic;
  std::shared_ptr<kd_phone_interface::CKDPhoneControl> session;
  kd_phone_interface::KdDataParam data;
  kd_phone_interface::KdSysParam sys;
  kd_phone_interface::KdOutParam out;
};

// The text of the process log file written so far.
inline std::string LogText() {
  auto log = base::IBaseLogInterface::GetLogInstance();
  // Pushes buffered lines to the file before it is read. The text covers the whole process, so a
  // search can also match lines logged by earlier tests.
  log->Flush();
  std::string path;
  log->GetLogFilePath(path);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kdtest
