// Shared pieces of the data layer's tests: a recording owner, a collector
// that keeps what it is given (and can pass records on to the fake
// platform's statistics path), a real "kddata" store in a temporary folder,
// and a protection of stored records under a test key.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "sdk/gate_interface/gate_interface.h"
#include "sdk/gather_interface/gather_interface.h"
#include "sdk/kd_data_interface/data_control.h"
#include "sdk/kd_data_interface/data_env.h"
#include "sdk/kd_data_interface/kd_data_interface.h"
#include "sdk/store_interface/store_interface.h"
#include "testing/test_ca/test_ca.h"

namespace kdtest {

using namespace std::chrono_literals;
using gate_interface::MessageCollectReq;
using gate_interface::MessageCollectStatusData;
using kd_data_interface::CKDDataControl;
using kd_data_interface::IKDDataInterfaceNotic;
using kd_data_interface::IspEntry;

// One recorded notice: the callback's name, its integers and its strings, each in parameter order.
// Booleans are stored as 0 or 1, so a microphone opened at 48000 is recorded as "OnMicNotic" with
// n = {1, 48000}.
struct Event {
  std::string name;
  std::vector<int64_t> n;
  std::vector<std::string> s;
};

// Callbacks may come from several threads. Nearly all of them end in Add, which appends to events_
// under mu_ and wakes the Wait methods running on the test's thread. Picture and sound calls are
// frequent, so they are only counted, except the first picture, which is also recorded.
class RecordingOwner : public IKDDataInterfaceNotic {
 public:
  // What OnCredentialNotic writes (empty: leaves the buffers empty).
  std::string renew_ak, renew_sk;
  // What OnChooseVideoFormat returns; 0: the first format offered.
  int choose = 0;
  // Set by the test once UnInit returned: every call afterwards is late.
  std::atomic<bool> closed{false};
  // Raised by Add and by the two media callbacks whenever closed is already set, so a test can
  // expect 0 here at its end.
  std::atomic<int> late{0};
  std::atomic<int> video_count{0};
  std::atomic<int> audio_count{0};
  // Runs inside every later notice (to test calls back into the layer).
  void SetHook(std::function<void(const Event&)> hook) {
    // Add copies hook_ under the same lock, so the hook may be replaced while notices are
    // arriving.
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(hook);
  }

  void OnError(int code, const char* text) override { Add({"OnError", {code}, {text}}); }
  void OnCredentialNotic(char* ak, int aks, char* sk, int sks) override {
    // Looks at every byte before anything is written. The result becomes n[2], which lets a test
    // check that both buffers arrived zeroed.
    bool zeroed = true;
    for (int i = 0; i < aks; ++i) zeroed = zeroed && ak[i] == 0;
    for (int i = 0; i < sks; ++i) zeroed = zeroed && sk[i] == 0;
    // Copies at most size - 1 characters and never touches the last byte, so a key that fills the
    // buffer is terminated only because the buffer arrived zeroed. Both sizes must be at least 1.
    std::strncpy(ak, renew_ak.c_str(), static_cast<size_t>(aks) - 1);
    std::strncpy(sk, renew_sk.c_str(), static_cast<size_t>(sks) - 1);
    Add({"OnCredentialNotic", {aks, sks, zeroed ? 1 : 0}, {}});
  }
  int OnChooseVideoFormat(const int* formats, int count) override {
    Event e{"OnChooseVideoFormat", {}, {}};
    for (int i = 0; i < count; ++i) e.n.push_back(formats[i]);
    Add(e);
    // A nonzero choose wins even if that format was not offered. Otherwise {265, 264} gives 265,
    // and an empty offer gives 264.
    return choose != 0 ? choose : (count > 0 ? formats[0] : 264);
  }
  void OnPlayNotic(int code, const char* message, int vc, int br, int fps, int w, int h, int ac,
                   int sr, int ch) override {
    Add({"OnPlayNotic", {code, vc, br, fps, w, h, ac, sr, ch}, {message}});
  }
  void OnVideoNotic(uint64_t v1, uint64_t v2, const char* data, int length) override {
    if (closed) ++late;
    // The atomic increment returns the old value, so exactly one call sees 0 and records the
    // event, even if two frames arrive at once.
    if (video_count++ == 0) {
      // Keeps both 64-bit values, the full length and at most the first five bytes of the frame: a
      // length of 3 copies 3 bytes, a length of 900 copies 5.
      Add({"FirstVideo", {static_cast<int64_t>(v1), static_cast<int64_t>(v2), length},
           {std::string(data, data + std::min(length, 5))}});
    } else {
      // Later frames add no event, yet WaitVideo still has to be woken to look at the new count.
      Notify();
    }
  }
  void OnAudioNotic(const char*, int) override {
    if (closed) ++late;
    audio_count++;
    Notify();
  }
  void OnMsgTransRes(int code, const char* service, const char* message) override {
    Add({"OnMsgTransRes", {code}, {service, message}});
  }
  void OnMsgTransReq(const char* service, const char* message) override {
    Add({"OnMsgTransReq", {}, {service, message}});
  }
  void OnSensorNotic(int type, bool on) override { Add({"OnSensorNotic", {type, on}, {}}); }
  void OnClipboardNotic(const char* text) override { Add({"OnClipboardNotic", {}, {text}}); }
  void OnCursorNotic(int state) override { Add({"OnCursorNotic", {state}, {}}); }
  void OnScreenNotic(int r, int fps, int br, int w, int h) override {
    Add({"OnScreenNotic", {r, fps, br, w, h}, {}});
  }
  void OnPlayControlRes(int code, const char* message) override {
    Add({"OnPlayControlRes", {code}, {message}});
  }
  void OnSetVideoParamRes(int code, const char* m, int fps, int br, int w, int h) override {
    Add({"OnSetVideoParamRes", {code, fps, br, w, h}, {m}});
  }
  void OnMicNotic(bool open, int samples) override { Add({"OnMicNotic", {open, samples}, {}}); }
  void OnCameraNotic(int type, bool open, int w, int h) override {
    Add({"OnCameraNotic", {type, open, w, h}, {}});
  }
  void OnSetRotationRes(int code) override { Add({"OnSetRotationRes", {code}, {}}); }
  void OnIspListNotic(const IspEntry* entries, int count) override {
    // The count comes first in n, so entry i has its code in n[i + 1] and its label in s[i]. Two
    // entries give three integers and two strings.
    Event e{"OnIspListNotic", {count}, {}};
    for (int i = 0; i < count; ++i) {
      e.n.push_back(entries[i].ispCode);
      e.s.push_back(entries[i].label);
    }
    Add(e);
  }
  void OnIspChangeNotic(int code) override { Add({"OnIspChangeNotic", {code}, {}}); }
  void OnDelayNotic(int delay) override { Add({"OnDelayNotic", {delay}, {}}); }

  // Returns a copy taken under the lock, so the caller can walk it while further notices arrive.
  // An empty name selects all events.
  std::vector<Event> Events(const std::string& name = "") {
    std::lock_guard<std::mutex> lock(mu_);
    if (name.empty()) return events_;
    std::vector<Event> out;
    for (auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  size_t Count(const std::string& name) { return Events(name).size(); }
  // The predicate runs with mu_ held, so it must use the vector it is given. Calling Events or
  // Count from inside it would lock the same mutex again and hang.
  bool WaitUntil(const std::function<bool(const std::vector<Event>&)>& pred,
                 std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    // The condition is tested before sleeping and once more at the timeout. Something that has
    // already happened returns true at once, and false means it still did not hold when time ran
    // out.
    return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
  }
  bool WaitCount(const std::string& name, size_t n, std::chrono::milliseconds timeout = 10s) {
    return WaitUntil(
        [&](const std::vector<Event>& all) {
          size_t c = 0;
          for (auto& e : all) c += e.name == name;
          return c >= n;
        },
        timeout);
  }
  // Waits for an OnError of this code.
  bool WaitError(int code, std::chrono::milliseconds timeout = 10s) {
    return WaitUntil(
        [&](const std::vector<Event>& all) {
          for (auto& e : all)
            if (e.name == "OnError" && e.n[0] == code) return true;
          return false;
        },
        timeout);
  }
  bool WaitVideo(int n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    // The count covers all frames since this owner was made, not since the call. To wait for 15
    // more, pass the current count plus 15.
    return cv_.wait_for(lock, timeout, [&] { return video_count.load() >= n; });
  }
  int ErrorCount(int code) {
    int c = 0;
    for (auto& e : Events("OnError")) c += e.n[0] == code;
    return c;
  }

 private:
  // The order matters: store the event, wake the waiters, then run the hook. A hook that looks at
  // Events therefore already finds the event it was called for.
  void Add(Event e) {
    if (closed) ++late;
    std::function<void(const Event&)> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(e);
      // Copied so that it can run after the lock is released, and so that a SetHook meanwhile
      // cannot destroy the function being run.
      hook = hook_;
    }
    cv_.notify_all();
    // Called without mu_, because a hook may call back into the layer and cause another notice on
    // this same thread, which enters Add again.
    if (hook) hook(e);
  }
  // video_count changes outside mu_. Taking the lock for a moment makes sure that a waiter which
  // has just tested the old count is really asleep before the wake-up is sent. Without it that
  // wake-up could be lost and the wait could run to its timeout.
  void Notify() {
    { std::lock_guard<std::mutex> lock(mu_); }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::function<void(const Event&)> hook_;
};

// Keeps instance rows and records; with a client set, passes every record on
// to the statistics service as the real collector would.
class TestCollector : public gather_interface::IGatherInterface {
 public:
  // Null means that records are only kept. PushRecord reads this pointer without the lock, so set
  // it before sessions start pushing.
  std::shared_ptr<gate_interface::IGateInterface> gate;

  int32_t DeleteInstanceInfo(uint32_t id) override {
    std::lock_guard<std::mutex> lock(mu_);
    deleted_.push_back(static_cast<int>(id));
    // erase returns the number of rows removed, so an unknown id, or one deleted before, gives -1.
    return rows_.erase(static_cast<int>(id)) ? 0 : -1;
  }
  int32_t InsertInstanceInfo(int32_t* id, const char* instance_no, const char* session_id,
                             int32_t business_type, const char* protocol_type) override {
    std::lock_guard<std::mutex> lock(mu_);
    *id = next_id_++;
    // Fields are joined with '|': instance "A1", session "s1", type 2 and protocol "ws" make
    // "A1|s1|2|ws". Ids count up from 1 and are not reused.
    rows_[*id] = std::string(instance_no) + "|" + session_id + "|" +
                 std::to_string(business_type) + "|" + protocol_type;
    return 0;
  }
  int32_t UpdataInstanceSessionId(uint32_t id, const char* session_id) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = rows_.find(static_cast<int>(id));
    if (it == rows_.end()) return -1;
    // Keeps the text before the first '|' and rewrites the rest, so "A1|s1|2|ws" becomes "A1|s2|".
    // A test comparing rows must expect this shorter form after an update.
    it->second = it->second.substr(0, it->second.find('|')) + "|" + session_id + "|";
    return 0;
  }
  int32_t PushRecord(std::shared_ptr<MessageCollectReq> record) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Keeps the caller's object, not a copy, so a later change to the record is visible through
      // Records too.
      records_.push_back(record);
    }
    cv_.notify_all();
    // Done after the lock is released, so a slow or re-entrant call cannot block the tests that
    // are reading records.
    if (gate) gate->StatMessageCollect(record, "", nullptr);
    return 0;
  }

  std::map<int, std::string> Rows() {
    std::lock_guard<std::mutex> lock(mu_);
    return rows_;
  }
  std::vector<std::shared_ptr<MessageCollectReq>> Records() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }
  std::vector<std::shared_ptr<MessageCollectReq>> Records(int metric, int collect) {
    // Filters a snapshot, so mu_ is not held while the records' fields are compared.
    std::vector<std::shared_ptr<MessageCollectReq>> out;
    for (auto& r : Records())
      if (r->metricType == metric && r->collectType == collect) out.push_back(r);
    return out;
  }
  bool WaitRecord(int metric, int collect, std::chrono::milliseconds timeout = 10s) {
    return WaitRecords(metric, collect, 1, timeout);
  }
  // At least n records of the kind.
  bool WaitRecords(int metric, int collect, size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      size_t found = 0;
      for (auto& r : records_)
        if (r->metricType == metric && r->collectType == collect) ++found;
      return found >= n;
    });
  }
  // Lets a later WaitRecords count only new records. Pointers a test already fetched stay valid,
  // since each shares ownership of its record.
  void ClearRecords() {
    std::lock_guard<std::mutex> lock(mu_);
    records_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, std::string> rows_;
  std::vector<int> deleted_;
  std::vector<std::shared_ptr<MessageCollectReq>> records_;
  int next_id_ = 1;
};

// The record must carry a MessageCollectStatusData, as the cast yields null for any other type.
// The reference points into the record's own data, so keep the record while using it.
inline const MessageCollectStatusData& Data(const std::shared_ptr<MessageCollectReq>& r) {
  return *std::dynamic_pointer_cast<MessageCollectStatusData>(r->data);
}

// AES-256-CBC under a fixed test key, a random IV in front, Base64.
inline std::string TestProtect(const std::string& plain) {
  static const std::string key(32, 'k');
  unsigned char iv[16];
  // A new IV per call makes equal texts differ once stored, so compare them after TestUnprotect
  // and not in stored form.
  for (auto& b : iv) b = static_cast<unsigned char>(std::rand());
  std::vector<unsigned char> out;
  if (gate_interface::IEncryption::Aes256Encrypt(
          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()),
          reinterpret_cast<const unsigned char*>(key.data()), iv, out) != 0)
    return "";
  // The layout is 16 bytes of IV followed by the ciphertext. TestUnprotect splits at the same
  // offset, so the two must change together.
  std::string bytes(reinterpret_cast<char*>(iv), 16);
  bytes.append(out.begin(), out.end());
  return gate_interface::IEncryption::Base64Encode(bytes.data(), static_cast<int>(bytes.size()),
                                                   false);
}

inline std::string TestUnprotect(const std::string& stored) {
  static const std::string key(32, 'k');
  std::string bytes = gate_interface::IEncryption::Base64Decode(
      stored.data(), static_cast<int>(stored.size()), false);
  // With 16 bytes or fewer there is no ciphertext behind the IV. This and a failed decryption both
  // return "", which a caller cannot tell from an empty text.
  if (bytes.size() <= 16) return "";
  std::vector<unsigned char> out;
  if (gate_interface::IEncryption::Aes256Decrypt(
          reinterpret_cast<const unsigned char*>(bytes.data()) + 16,
          static_cast<int>(bytes.size() - 16), reinterpret_cast<const unsigned char*>(key.data()),
          reinterpret_cast<const unsigned char*>(bytes.data()), out) != 0)
    return "";
  return std::string(out.begin(), out.end());
}

// A private temporary folder, removed with its files.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/kd_data_test_XXXXXX";
    char* d = mkdtemp(tmpl);
    path_ = d ? d : "/tmp";
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The store, the collector and the protection every test runs with.
struct TestWorld {
  // Declared first and therefore destroyed last, so the folder outlives the store whose database
  // lies in it.
  TempDir dir;
  std::shared_ptr<store_interface::IStoreInterface> store =
      store_interface::IStoreInterface::CreateStoreInterface();
  std::shared_ptr<TestCollector> collector = std::make_shared<TestCollector>();
  std::atomic<int64_t> now_ms{0};  // 0: the system clock
  // With now_ms 0: the data layer's clock runs this many times as fast as
  // the system clock from the world's creation on (1: the system clock).
  std::atomic<int> clock_speed{1};

  TestWorld() {
    EXPECT_EQ(0, store->Init((dir.path() + "/kddata").c_str()));
    kd_data_interface::Environment env;
    // The environment's functions capture these copies and share ownership, so they don't depend
    // on the world's members.
    auto s = store;
    auto c = collector;
    env.store = [s] { return s; };
    env.collector = [c] { return c; };
    const int64_t created = SystemMs();
    // Unlike the store and collector functions, this one reads the world itself, so it must not be
    // called once the world is gone.
    env.now_ms = [this, created] {
      int64_t v = now_ms.load();
      // A nonzero now_ms stops the clock at exactly that value until the test changes it.
      if (v != 0) return v;
      // The speed applies to the whole time since creation. Ten seconds in, switching from 1 to 60
      // moves the clock from created + 10 s to created + 600 s at once.
      return created + (SystemMs() - created) * clock_speed.load();
    };
    env.protect = TestProtect;
    env.unprotect = TestUnprotect;
    kd_data_interface::SetEnvironment(env);
  }
  static int64_t SystemMs() {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  }
  ~TestWorld() {
    // Comes first because the installed clock still points at this world. Sessions should have
    // ended before this, as the store they use is closed below.
    kd_data_interface::SetEnvironment({});
    if (collector->gate) collector->gate->UnInit();
    store->Close();
  }
};

// Every TLS client of the process trusts the test CA.
class TrustTestCa : public ::testing::Environment {
 public:
  // googletest runs this before the first test once the object is registered as a global
  // environment. The final 1 replaces a value already set in the shell.
  void SetUp() override { setenv("VANTORIX_CA_FILE", vxtest::GetTestCa().ca_file.c_str(), 1); }
};

}  // namespace kdtest
