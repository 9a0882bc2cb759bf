// A collector wired to real peers: a SQLite store in a temporary folder, the
// process's log writer pointed at that folder, and the loopback fake of the
// platform API.
#pragma once

#include <atomic>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "sdk/base/base.h"
#include "sdk/gather_interface/gather_control.h"
#include "sdk/gather_interface/tests/test_util.h"
#include "testing/fake_platform/fake_platform.h"

namespace gather_test {

// Runs a collector end to end inside one test process. What a test pushes goes through the
// collector into a recording wrapper, on to the real client and over loopback to the fake
// platform, while a temporary folder holds the store and the log. A test can therefore compare two
// views of the same traffic: the calls the collector made and the requests that arrived. The
// harness hands out options first, so a test can change them before it starts a collector. Time is
// a counter moved by hand, which lets a test reach a timeout without waiting for it.
constexpr char kConfigPath[] = "/stat/system/log-report-config";
constexpr char kCollectPath[] = "/stat/message/collect";
constexpr char kTokenPath[] = "/stat/message/security-token";
constexpr char kUploadPath[] = "/upload/log";

// A parse error marks the running test as failed but does not stop it, so the caller goes on with
// whatever value the parser left.
inline Json::Value ParseJson(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errors;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  if (!r->parse(text.data(), text.data() + text.size(), &v, &errors)) ADD_FAILURE() << errors;
  return v;
}

// The real client, with a note of what the collector asked of it, in order.
class RecordingGate : public gate_interface::IGateInterface {
 public:
  struct Call {
    std::string what;  // "collect", "config", "upload", "token"
    std::string tag;
    // Set for "collect" calls and null for the others. It is the same object the client receives,
    // not a copy, so later changes to the record show here too.
    std::shared_ptr<gate_interface::MessageCollectReq> record;
  };

  explicit RecordingGate(std::shared_ptr<gate_interface::IGateInterface> real)
      : real_(std::move(real)) {}

  // An empty name returns every call. The list is copied under the lock, so a test can walk it
  // while the collector goes on adding calls.
  std::vector<Call> Calls(const std::string& what = "") {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Call> out;
    for (const Call& c : calls_) {
      if (what.empty() || c.what == what) out.push_back(c);
    }
    return out;
  }

  int32_t Init(const char* a, const char* b, const char* c, const char* d, const char* e,
               std::shared_ptr<gate_interface::IGateInterfaceNotic> notic, const char* f,
               int32_t g, int32_t h, bool wait) override {
    // The notification object goes straight to the real client, so replies reach the collector
    // without passing through this class. Just the outgoing calls are noted.
    return real_->Init(a, b, c, d, e, std::move(notic), f, g, h, wait);
  }
  bool WaitReady(int32_t ms) override { return real_->WaitReady(ms); }
  void UnInit() override { real_->UnInit(); }
  void SetAccessKey(const char* k, const char* s) override { real_->SetAccessKey(k, s); }
  int32_t GetPhoneConnect(std::shared_ptr<gate_interface::PhoneConnectReq> r, const char* t,
                          void* u) override {
    return real_->GetPhoneConnect(std::move(r), t, u);
  }
  int32_t RefreshSession(std::shared_ptr<gate_interface::RefreshSessionReq> r, const char* t,
                         void* u) override {
    return real_->RefreshSession(std::move(r), t, u);
  }
  int32_t GetStatMessageSecurityToken(std::shared_ptr<gate_interface::BaseReq> r, const char* t,
                                      void* u) override {
    Note("token", t, nullptr);
    return real_->GetStatMessageSecurityToken(std::move(r), t, u);
  }
  int32_t StatMessageCollect(std::shared_ptr<gate_interface::MessageCollectReq> r, const char* t,
                             void* u) override {
    // The record is noted before it is forwarded, because the next line moves the pointer away. It
    // also means a call the real client turns down is still in the list.
    Note("collect", t, r);
    return real_->StatMessageCollect(std::move(r), t, u);
  }
  int32_t PhoneGroupControlConnect(std::shared_ptr<gate_interface::PhoneGroupControlConnectReq> r,
                                   const char* t, void* u) override {
    return real_->PhoneGroupControlConnect(std::move(r), t, u);
  }
  int32_t Screenshot(std::shared_ptr<gate_interface::ScreenshotReq> r, const char* t,
                     void* u) override {
    return real_->Screenshot(std::move(r), t, u);
  }
  int32_t HttpRequest(const char* url, const char* t, void* u) override {
    return real_->HttpRequest(url, t, u);
  }
  int32_t GetLogReportConfig(std::shared_ptr<gate_interface::GetLogUploadConfigReq> r,
                             const char* t, void* u) override {
    // Noted ahead of the refusal check, so a refused request still counts as a call and its tag
    // can be checked, although the fake never sees it.
    Note("config", t, nullptr);
    // With a count of 1, the next request returns -1 without touching the client and the one after
    // it goes through.
    if (refuse_configs_ > 0) {
      --refuse_configs_;
      return -1;
    }
    return real_->GetLogReportConfig(std::move(r), t, u);
  }

  // The next n configuration requests are refused, as without the pair.
  void RefuseConfigs(int n) { refuse_configs_ = n; }
  int32_t HttpUpload(const char* url, int32_t ms, const std::vector<std::string>& headers,
                     int64_t size, const char* t, void* u) override {
    Note("upload", t, nullptr);
    return real_->HttpUpload(url, ms, headers, size, t, u);
  }
  int32_t GetLinkCheckInfo(std::shared_ptr<gate_interface::GetLinkCheckInfoReq> r, const char* t,
                           void* u) override {
    return real_->GetLinkCheckInfo(std::move(r), t, u);
  }
  void SetCaFile(const char* path) override { real_->SetCaFile(path); }

 private:
  void Note(const char* what, const char* tag,
            std::shared_ptr<gate_interface::MessageCollectReq> record) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A null tag is stored as empty text, since a std::string must not be built from a null
    // pointer.
    calls_.push_back({what, tag ? tag : "", std::move(record)});
  }

  std::shared_ptr<gate_interface::IGateInterface> real_;
  // Atomic because the test sets it while the collector may be asking for a configuration on its
  // own thread.
  std::atomic<int> refuse_configs_{0};
  std::mutex mutex_;
  std::vector<Call> calls_;
};

// Owns all the peers of one collector. The callbacks in the options point back into this object,
// so the collector has to be shut down before the members are destroyed, which the destructor sees
// to.
class CollectorHarness {
 public:
  // With store_pair the statistics pair is in the store before a collector exists; without it the
  // collector finds none and has to ask. EXPECT is used because the fatal ASSERT macros return
  // from the function and cannot be used in a constructor.
  explicit CollectorHarness(bool store_pair = true) {
    logs_ = dir_.Sub("logs");
    EXPECT_TRUE(platform_.Start());
    store_ = store_interface::IStoreInterface::CreateStoreInterface();
    EXPECT_EQ(store_->Init((dir_.path() + "/kddata").c_str()), 0);
    if (store_pair) {
      // The secret is stored in its wrapped form, the same form the first collector test expects
      // to find after a fetch.
      const std::string secret = platform_.WrappedStatSecret();
      const std::string& key = platform_.keys().stat_access_key;
      store_->InsertMessageCollectKey(key.data(), key.size(), secret.data(), secret.size());
    }
    // The log writer is shared by the whole process, so each harness points it at its own folder.
    // Path and name are set before the reopen.
    auto log = base::IBaseLogInterface::GetLogInstance();
    log->SetLogPath(logs_.c_str());
    log->SetLogName("gather");
    log->Reopen();
    base::LogWrite(base::LOG_LEVEL_INFO, "[test]log of %s",
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  ~CollectorHarness() { Stop(); }

  gather_interface::CollectorOptions Options() {
    gather_interface::CollectorOptions o;
    auto store = store_;
    // Captures the store pointer itself rather than the harness, so the options keep the store
    // alive on their own.
    o.store = [store] { return store; };
    o.stat_base_url = platform_.BaseUrl();
    o.ca_file = platform_.ca_file();
    o.store_folder = dir_.path();
    // Keeps the collector from reading the PC's facts by itself. Tests publish fixture facts or
    // switch this on with a fixture root.
    o.collect_facts = false;
    // Starts at 1000 and moves when a test adds to it, so limits measured with this clock do not
    // run out because the machine is slow.
    o.monotonic_ms = [this] { return mono_.load(); };
    o.create_gate = [this] {
      // The harness keeps a reference to the wrapper so that tests can read its calls. A second
      // collector made from these options replaces it, and the earlier calls are then out of reach
      // from here.
      gate_ = std::make_shared<RecordingGate>(gate_interface::IGateInterface::Create());
      return gate_;
    };
    return o;
  }

  std::shared_ptr<gather_interface::CGatherControl> Start(gather_interface::CollectorOptions o) {
    collector_ = std::make_shared<gather_interface::CGatherControl>(std::move(o));
    EXPECT_EQ(collector_->Init(), 0);
    return collector_;
  }
  std::shared_ptr<gather_interface::CGatherControl> Start() { return Start(Options()); }

  // Stalled replies are let go before the shutdown starts. Calling it twice is fine, because the
  // pointer is null after the first time; a test that stops by hand relies on this when the
  // destructor runs.
  void Stop() {
    platform_.http().ReleaseStalled();
    if (collector_) collector_->UnInit();
    collector_.reset();
  }

  // Lets stalled replies go until `done` holds. A request that is being
  // received while a release happens may stall after it, so release again.
  bool ReleaseUntil(const std::function<bool()>& done) {
    return WaitFor([&] {
      platform_.http().ReleaseStalled();
      return done();
    });
  }

  // Bodies of the collect requests, in arrival order.
  std::vector<Json::Value> Collects() {
    std::vector<Json::Value> out;
    for (const auto& r : platform_.Requests(kCollectPath)) out.push_back(ParseJson(r.http.body));
    return out;
  }

  // The paths of every request the fake got, in arrival order, without the
  // security-token requests.
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& r : platform_.http().Requests()) {
      if (r.path != kTokenPath) out.push_back(r.path);
    }
    return out;
  }

  bool WaitCollects(size_t n) {
    // The count is a total since the harness was made, not a number of new requests, so a test
    // that sends one record at a time passes 1, 2, 3 and so on. Gives false after 20 seconds.
    return platform_.WaitForRequests(n, std::chrono::seconds(20), kCollectPath);
  }

  std::string CurrentLogFile() {
    std::string path;
    base::IBaseLogInterface::GetLogInstance()->GetLogFilePath(path);
    return path;
  }

  // Whether the log file holds `text` (after a flush).
  bool LogHas(const std::string& text) {
    auto log = base::IBaseLogInterface::GetLogInstance();
    log->Flush();
    return ReadAll(CurrentLogFile()).find(text) != std::string::npos;
  }

  // A log-report configuration reply naming the fake's upload address.
  std::string ConfigReply(const std::string& id, int code = 0,
                          const std::string& type = "application/octet-stream") {
    Json::Value header(Json::objectValue);
    header["key"] = "Content-Type";
    header["value"] = type;
    Json::Value up(Json::objectValue);
    up["url"] = platform_.http().Url(kUploadPath);
    up["method"] = "PUT";
    up["headers"].append(header);
    Json::Value data(Json::objectValue);
    data["logReportConfigId"] = id;
    data["uploadConfig"] = up;
    Json::Value root(Json::objectValue);
    // A failing code still comes with a complete upload configuration, so a collector that ignored
    // the code would go on to upload and the test would notice.
    root["code"] = code;
    root["msg"] = code == 0 ? "success" : "failed";
    root["data"] = data;
    return Json::FastWriter().write(root);
  }

  // Declared first and so destroyed last: the folder outlives the store and the collector that use
  // files in it.
  TempDir dir_;
  std::string logs_;
  vxtest::FakePlatform platform_;
  std::shared_ptr<store_interface::IStoreInterface> store_;
  std::shared_ptr<gather_interface::CGatherControl> collector_;
  // Atomic because a test advances it while the collector reads it.
  std::atomic<int64_t> mono_{1000};
  // Null until a collector calls create_gate.
  std::shared_ptr<RecordingGate> gate_;
};

// collectTime of each record the collector handed to the client, in order.
inline std::vector<int64_t> SubmittedTimes(RecordingGate& gate) {
  std::vector<int64_t> out;
  for (const auto& c : gate.Calls("collect")) out.push_back(c.record->collectTime);
  return out;
}

// The wire body of the collect request whose member `key` has `value`.
inline Json::Value BodyWith(const std::vector<Json::Value>& bodies, const std::string& key,
                            const Json::Value& value) {
  for (const auto& b : bodies) {
    // JsonCpp compares the type as well as the value, which is why callers wrap numbers in
    // Json::Int64. A missing member reads as null and so does not match a number or a text.
    if (b[key] == value) return b;
  }
  ADD_FAILURE() << "no body with " << key << " = " << value.toStyledString();
  return Json::Value();
}

// Keeps order and repeats: for the paths a, b, a, c and the filter {a, c} the result is a, a, c. A
// second upload would therefore show up in a comparison.
inline std::vector<std::string> Only(const std::vector<std::string>& paths,
                                     std::initializer_list<const char*> keep) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    for (const char* k : keep) {
      if (p == k) {
        out.push_back(p);
        break;
      }
    }
  }
  return out;
}

// The kind of record for which the collector first asks for a configuration and uploads the log.
inline std::shared_ptr<gate_interface::MessageCollectReq> ErrorRecord(const std::string& instance,
                                                                      int64_t time) {
  auto req = std::make_shared<gate_interface::MessageCollectReq>();
  req->metricType = gate_interface::ERROR_INFO;
  req->collectType = gate_interface::SDK_ERROR;
  req->collectTime = time;
  auto data = std::make_shared<gate_interface::MessageCollectStatusData>();
  data->instanceNo = instance;
  data->errorCode = "60701002";
  req->data = data;
  return req;
}

// The kind of record that causes no upload of its own. It carries a configuration id only when it
// was waiting along with an error record.
inline std::shared_ptr<gate_interface::MessageCollectReq> StatRecord(const std::string& instance,
                                                                     int64_t time) {
  auto req = std::make_shared<gate_interface::MessageCollectReq>();
  req->metricType = gate_interface::STAT_INFO;
  req->collectType = gate_interface::END_PLAY;
  req->collectTime = time;
  auto data = std::make_shared<gate_interface::MessageCollectStatusData>();
  data->instanceNo = instance;
  req->data = data;
  return req;
}

}  // namespace gather_test
