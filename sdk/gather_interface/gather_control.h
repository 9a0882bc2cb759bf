// The collector object behind IGatherInterface.
//
// Threads: the callers' threads (exports and operations), "SystemCollector"
// (once: publishes the fact records), "MessageCollect" (the upload worker,
// walks the queue) and the platform API client's loop thread "Http" (the
// IGateInterfaceNotic callbacks). `queue_lock_` guards the queue and every
// field of its elements; no callback of ours runs while it is held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sdk/gate_interface/gate_interface.h"
#include "sdk/gather_interface/file_guard.h"
#include "sdk/gather_interface/gather_interface.h"
#include "sdk/gather_interface/protection.h"
#include "sdk/gather_interface/system_facts.h"
#include "sdk/store_interface/store_interface.h"

namespace gather_interface {

constexpr char kSdkVersion[] = "1.20.0";
constexpr char kLogUploadPrefix[] = "MessageCollectUploadLogSeq_";
constexpr char kCoreUploadPrefix[] = "CoreMessageCollectUploadLogSeq_";
constexpr char kDumpErrorCode[] = "60700001";
constexpr char kLogErrorCode[] = "60700002";

// What the process-wide collector takes from its surroundings; tests replace
// any part of it.
struct CollectorOptions {
  // The session store; unset: IStoreInterface::GetDbInstance.
  std::function<std::shared_ptr<store_interface::IStoreInterface>()> store;
  // The platform API client; unset: IGateInterface::Create.
  std::function<std::shared_ptr<gate_interface::IGateInterface>()> create_gate;
  // Statistics service base address; empty: the client's built-in one.
  std::string stat_base_url;
  // Extra trusted CA for the client; empty: the client's own default.
  std::string ca_file;
  // Folder of the record key and the lock file, beside the store; empty:
  // the SDK's data folder.
  std::string store_folder;
  // Folders whose files may be uploaded; empty: the log writer's folder
  // (where the SDK also writes its dumps).
  std::string log_folder;
  std::string dump_folder;
  FactSources facts;
  bool collect_facts = true;
  // Wall clock (ms since 1970) and monotonic clock (ms); unset: the system's.
  std::function<int64_t()> now_ms;
  std::function<int64_t()> monotonic_ms;
  // A started upload whose callbacks haven't all arrived by then is given up.
  int64_t upload_timeout_ms = 60000;
  int32_t upload_request_timeout_ms = 30000;
  // Records waiting at most; a push beyond it drops the oldest waiting one.
  size_t queue_limit = 1000;
  int32_t walk_interval_ms = 500;
};

// One element of the queue.
struct PendingRecord {
  std::shared_ptr<gate_interface::MessageCollectReq> req;
  std::string seq;   // upload tag tying the record to one file upload
  std::string path;  // file to upload before the record is sent
  bool delete_after_upload = false;
  bool done = false;  // the tied upload has ended; the record may be sent
  FILE* file = nullptr;
  int64_t file_size = 0;
  int64_t bytes_read = 0;
  bool in_progress = false;
  int64_t started_ms = 0;  // monotonic time the upload was requested
};

class CGatherControl : public IGatherInterface,
                       public std::enable_shared_from_this<CGatherControl>,
                       public gate_interface::IGateInterfaceNotic {
 public:
  explicit CGatherControl(CollectorOptions options = {});
  ~CGatherControl() override;

  // 0 started, -1 already started (or starting), or the client's failure.
  int32_t Init();
  // Stops the worker, then the client, and drops what is queued. Not part
  // of the process's life (the collector runs until exit); tests use it.
  int32_t UnInit();

  int32_t DeleteInstanceInfo(uint32_t id) override;
  int32_t InsertInstanceInfo(int32_t* id, const char* instance_no, const char* session_id,
                             int32_t business_type, const char* protocol_type) override;
  int32_t UpdataInstanceSessionId(uint32_t id, const char* session_id) override;
  int32_t PushRecord(std::shared_ptr<gate_interface::MessageCollectReq> record) override;

  void OnGetStatMessageSecurityTokenRsp(gate_interface::HttpReqResult result, int32_t http_status,
                                        std::shared_ptr<gate_interface::BaseReq> req,
                                        std::shared_ptr<gate_interface::SecurityTokenRsp> rsp,
                                        const char* tag, void* user) override;
  void OnGetLogReportConfigRsp(gate_interface::HttpReqResult result, int32_t http_status,
                               std::shared_ptr<gate_interface::GetLogUploadConfigReq> req,
                               std::shared_ptr<gate_interface::LogReportConfigRsp> rsp,
                               const char* tag, void* user) override;
  size_t OnReadUploadData(const char* tag, char* buffer, size_t size, size_t nitems,
                          void* user) override;
  void OnUploadFile(gate_interface::HttpReqResult result, int32_t http_status, const char* tag,
                    void* user) override;

  // Publishes the two fact records (what "SystemCollector" ends with).
  void PublishFacts(const SystemFacts& facts);
  bool facts_ready() const { return facts_ready_.load(); }
  int32_t state() const { return state_.load(); }
  int32_t start_recode_id() const { return start_recode_id_.load(); }
  size_t QueueSize();
  // Wakes the worker for a walk, as a push does.
  void Wake();

  // The record protection of this collector's store folder.
  RecordProtection& protection() { return *protection_; }
  // The process's SDK type ("" until set).
  static std::string SdkType();
  // The start record of the running collector, for CoreHappen.
  static std::atomic<int32_t>& CurrentStartRecodeId();
  // Name of the note CoreHappen leaves beside a dump.
  static std::string StartNotePath(const std::string& dump_path);

 private:
  std::shared_ptr<store_interface::IStoreInterface> Store() const;
  int64_t NowMs() const;
  int64_t MonotonicMs() const;

  // Crash records of earlier runs: markers become core records, core
  // records become queued error records, then the old start records go.
  void ImportCrashMarkers(store_interface::IStoreInterface& store);
  void ReplayCrashRecords();
  void InsertStartRecord();
  void SystemCollectorMain();
  void UploadLoop();
  void LoadStatisticsKey();
  void WalkQueue();
  std::list<PendingRecord>::iterator Send(std::list<PendingRecord>::iterator it,
                                          const std::shared_ptr<gate_interface::IGateInterface>& gate);
  void MarkUploadDone(const std::string& tag);
  void MarkUploadDoneLocked(const std::string& tag);
  static void CloseFile(PendingRecord& e);
  bool MayUpload(const std::string& path) const;
  // The configured folders, or the log writer's folder.
  std::string LogFolder() const;
  std::string DumpFolder() const;

  CollectorOptions options_;
  std::atomic<int32_t> state_{0};
  std::shared_ptr<gate_interface::IGateInterface> gate_;  // guarded by queue_lock_
  std::atomic<bool> running_{false};
  std::thread worker_;
  std::mutex queue_lock_;
  std::condition_variable queue_cv_;
  bool notified_ = false;
  std::list<PendingRecord> queue_;
  std::mutex start_lock_;  // one start record at a time
  std::atomic<int32_t> start_recode_id_{0};
  std::shared_ptr<gate_interface::SimpleSysInfo> simple_sys_info_;
  std::shared_ptr<gate_interface::MessageCollectSysInfo> sys_info_;
  std::atomic<bool> facts_ready_{false};
  int64_t upload_seq_ = 0;  // guarded by queue_lock_
  std::unique_ptr<RecordProtection> protection_;
  int lock_fd_ = -1;  // shared lock on "kddata.lock" for the life of the collector
  bool alone_ = true;  // no other live process used the store at start
};

}  // namespace gather_interface
