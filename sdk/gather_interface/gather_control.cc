// The collector: singleton, start and teardown, the queue, and the session,
// instance and crash records in the session store.
#include "sdk/gather_interface/gather_control.h"

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "sdk/base/base.h"

namespace gather_interface {

using gate_interface::IGateInterface;
using gate_interface::MessageCollectReq;
using gate_interface::MessageCollectStatusData;

namespace {

// Never torn down: threads may outlive main.
std::string& SdkTypeText() {
  static auto* const text = new std::string();
  return *text;
}

std::once_flag& SdkTypeOnce() {
  static std::once_flag once;
  return once;
}

// Builds the error record for one instance of a crashed run, with the type and version of that
// run. The caller puts it straight into the queue, because PushRecord refuses records before the
// collector is running and would overwrite sdkType with that of the current process.
std::shared_ptr<MessageCollectReq> MakeErrorRecord(const store_interface::InstanceInfoData& inst,
                                                   const std::string& session_id,
                                                   const std::string& sdk_type,
                                                   const std::string& sdk_version,
                                                   int64_t collect_time, const char* error_code) {
  auto req = std::make_shared<MessageCollectReq>();
  req->metricType = gate_interface::ERROR_INFO;
  req->collectType = gate_interface::SDK_ERROR;
  // The business type names an entry of a fixed table; a stored value
  // outside it would be read out of bounds when the record is written.
  req->businessType = inst.business_type == gate_interface::CLOUD_GAME ? gate_interface::CLOUD_GAME
                                                                        : gate_interface::CLOUD_PHONE;
  req->collectTime = collect_time;
  auto data = std::make_shared<MessageCollectStatusData>();
  data->sessionId = session_id;
  data->instanceNo = inst.instance_no;
  data->protocolType = inst.protocol_type;
  data->sdkType = sdk_type;
  data->sdkVersion1 = sdk_version;
  data->sdkVersion2 = sdk_version;
  data->errorCode = error_code;
  req->data = data;
  return req;
}

// An empty folder stays empty, since a slash on its own would turn it into the root folder.
std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

// ------------------------------------------------------------------ exports

std::shared_ptr<IGatherInterface> IGatherInterface::GetCollectInstance() {
  // Never torn down: the worker and the client's thread run until exit.
  static auto* const instance =
      new std::shared_ptr<CGatherControl>(std::make_shared<CGatherControl>());
  // Init runs once and its result isn't looked at. A collector that couldn't start is still
  // returned, and its PushRecord then answers -1.
  static std::once_flag once;
  std::call_once(once, [] { (*instance)->Init(); });
  return *instance;
}

std::string IGatherInterface::ProtectStoredText(const std::string& plain) {
  // The length is handed on as a 32-bit number and would wrap for a longer text, which gives an
  // empty result instead.
  if (plain.size() > INT32_MAX) return "";
  auto self = std::static_pointer_cast<CGatherControl>(GetCollectInstance());
  return self->protection().EncryptStoredText(plain.data(), static_cast<int32_t>(plain.size()));
}

std::string IGatherInterface::UnprotectStoredText(const std::string& stored) {
  if (stored.size() > INT32_MAX) return "";
  auto self = std::static_pointer_cast<CGatherControl>(GetCollectInstance());
  return self->protection().DecryptStoredText(stored.data(), static_cast<uint32_t>(stored.size()));
}

void IGatherInterface::SetSdkType(const char* type) {
  if (type == nullptr) return;
  // The first type that isn't null stays for the life of the process. The start record takes the
  // type at the moment it is written, so a type set after that isn't in it.
  std::call_once(SdkTypeOnce(), [type] { SdkTypeText() = type; });
}

void IGatherInterface::CoreHappen(const char* dump_path) {
  // Runs inside the crash signal handler: no locks, no heap, only open,
  // write and close. The store is written at the next start instead.
  if (dump_path == nullptr || dump_path[0] == '\0') return;
  const int32_t id = CGatherControl::CurrentStartRecodeId().load();
  if (id <= 0) return;
  char path[4200];
  size_t n = 0;
  for (; dump_path[n] != '\0'; ++n) {
    // Leaves room for the six characters of ".start" and the closing zero. A path that is too long
    // is given up and not shortened, because the next start couldn't find a note under a cut name.
    if (n + 8 >= sizeof path) return;
    path[n] = dump_path[n];
  }
  for (const char* s = ".start"; *s != '\0'; ++s) path[n++] = *s;
  path[n] = '\0';
  char digits[16];
  size_t len = 0;
  // The digits come out lowest first and are turned round below: 120 yields 0, 2, 1 and is written
  // as 120 with a line break. This is done by hand because the printf family isn't guaranteed to
  // work in a signal handler. A positive 32-bit id has at most 10 digits, so 16 bytes are enough.
  for (uint32_t v = static_cast<uint32_t>(id); v > 0; v /= 10) {
    digits[len++] = static_cast<char>('0' + v % 10);
  }
  char text[16];
  for (size_t i = 0; i < len; ++i) text[i] = digits[len - 1 - i];
  text[len++] = '\n';
  // O_EXCL leaves an existing note as it is and doesn't follow a link placed under that name.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t w = ::write(fd, text, len);
  (void)w;
  ::close(fd);
}

std::string CGatherControl::SdkType() {
  return SdkTypeText();
}

// Kept apart from any collector object, so that the crash handler can read the id without a
// pointer or a lock. 0 means that no start record has been stored.
std::atomic<int32_t>& CGatherControl::CurrentStartRecodeId() {
  static std::atomic<int32_t> id{0};
  return id;
}

// The suffix has to match the one that CoreHappen appends by hand; otherwise the import can't find
// the note.
std::string CGatherControl::StartNotePath(const std::string& dump_path) {
  return dump_path + ".start";
}

// ------------------------------------------------------------------ object

CGatherControl::CGatherControl(CollectorOptions options) : options_(std::move(options)) {
  if (options_.store_folder.empty()) {
    options_.store_folder = base::IBaseLogInterface::GetDefaultLogPath();
  }
  // The key file name below and the lock file name in Init are appended directly, so the slash has
  // to be there first.
  options_.store_folder = WithSlash(options_.store_folder);
  protection_ = std::make_unique<RecordProtection>(options_.store_folder + "kddata.key");
}

CGatherControl::~CGatherControl() {
  UnInit();
  // If the threads couldn't be started, the state is back at 0 and UnInit does nothing while the
  // lock file is still open; closing it here gives up the lock.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::shared_ptr<store_interface::IStoreInterface> CGatherControl::Store() const {
  return options_.store ? options_.store() : store_interface::IStoreInterface::GetDbInstance();
}

int64_t CGatherControl::NowMs() const {
  if (options_.now_ms) return options_.now_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t CGatherControl::MonotonicMs() const {
  if (options_.monotonic_ms) return options_.monotonic_ms();
  return base::GetClockTimeMs();
}

// Moves the state from 0 (idle) through 1 (starting) to 2 (running). A second call while the state
// isn't 0 gets -1, and a client that fails to start has its own error code passed on. The order is
// fixed: the client first, then the lock, the old crashes, this run's start record and at last the
// threads. PushRecord accepts nothing before state 2.
int32_t CGatherControl::Init() {
  auto self = weak_from_this().lock();
  if (!self) return -1;  // only a collector owned by a shared pointer can run
  int32_t expected = 0;
  if (!state_.compare_exchange_strong(expected, 1)) return -1;
  std::shared_ptr<IGateInterface> gate =
      options_.create_gate ? options_.create_gate() : IGateInterface::Create();
  if (!gate) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[collect]gate_interface init failed");
    state_ = 0;
    return -1;
  }
  if (!options_.ca_file.empty()) gate->SetCaFile(options_.ca_file.c_str());
  const int32_t rc = gate->Init(
      "", "", "", "", kSdkVersion, self,
      options_.stat_base_url.empty() ? nullptr : options_.stat_base_url.c_str(), 3000, 3000, false);
  if (rc != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[collect]gate_interface init failed");
    gate->UnInit();
    state_ = 0;
    return rc;
  }
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    gate_ = gate;
  }

  // Other processes of this user may share the store. Only the first one
  // to start clears every start record; the others leave the records of
  // the live ones alone.
  lock_fd_ = ::open((options_.store_folder + "kddata.lock").c_str(),
                    O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // LOCK_NB makes the call fail at once when another process holds the lock, and that failure is
  // how this process learns that it isn't alone.
  if (lock_fd_ >= 0) alone_ = ::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0;
  ReplayCrashRecords();
  // Has to follow the replay, which clears every start record when this process is alone and would
  // take this one with it.
  InsertStartRecord();
  if (lock_fd_ >= 0) {
    // Changing to a shared lock lets other processes start beside this one but still denies them
    // the exclusive lock. A later process waits here until the first has finished its replay. The
    // call can be interrupted by a signal and is then repeated.
    while (::flock(lock_fd_, LOCK_SH) != 0 && errno == EINTR) {
    }
  }

  try {
    if (options_.collect_facts) std::thread([self] { self->SystemCollectorMain(); }).detach();
    // Raised before the worker exists, so that the worker can't find it still false. The thread's
    // function holds a shared pointer to the collector, which therefore lives at least as long as
    // the loop.
    running_ = true;
    worker_ = std::thread([self] { self->UploadLoop(); });
  } catch (const std::system_error& e) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[collect]start thread failed: %s", e.what());
    running_ = false;
    gate->UnInit();
    std::lock_guard<std::mutex> lock(queue_lock_);
    gate_.reset();
    queue_.clear();
    state_ = 0;
    return -1;
  }
  state_ = 2;
  return 0;
}

// Stops a running collector and leaves it at state 0. In any other state the failed exchange puts
// the present state into expected, and that is returned: 0 when idle, 1 while starting, 3 while
// another call is stopping it.
int32_t CGatherControl::UnInit() {
  int32_t expected = 2;
  if (!state_.compare_exchange_strong(expected, 3)) return expected;
  // The worker ends first, so that the client is never released under it.
  running_ = false;
  Wake();
  if (worker_.joinable()) {
    // A thread can't join itself, so when UnInit runs on the worker the thread is detached
    // instead.
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }
  std::shared_ptr<IGateInterface> gate;
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    // The pointer is copied so that the client's UnInit runs without queue_lock_ held; a thread
    // that needs the queue in the meantime can't deadlock with it.
    gate = gate_;
  }
  if (gate) gate->UnInit();
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    gate_.reset();
    // Records that are still waiting are dropped here, after any file they hold open has been
    // closed.
    for (PendingRecord& e : queue_) CloseFile(e);
    queue_.clear();
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
  state_ = 0;
  return 0;
}

// Takes a record only while the collector is running, completes it with what this process knows
// and wakes the worker. The record itself is changed, so the caller shouldn't share it with other
// code.
int32_t CGatherControl::PushRecord(std::shared_ptr<MessageCollectReq> record) {
  if (!record || state_.load() != 2) return -1;
  if (record->collectType != gate_interface::NET_STATE) {
    // The cast gives null for any other kind of data, which then stays as the caller made it.
    if (auto data = std::dynamic_pointer_cast<MessageCollectStatusData>(record->data)) {
      data->sdkType = SdkType();
    }
  }
  // The flag is read before the two pointers, in the reverse of the order in which PublishFacts
  // writes them. Records pushed before the facts are ready go into the queue without them.
  if (facts_ready_.load()) {
    if (record->collectType == gate_interface::FINGERPRINT && sys_info_) record->data = sys_info_;
    if (simple_sys_info_) record->osInfo = simple_sys_info_;
  }
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    // A limit of 0 means no limit. With a limit of 3 and the first record being uploaded, the
    // second is dropped to make room. If all of them are in progress nothing is dropped and the
    // queue grows past the limit. The loop has to end after the erase, which makes the iterator
    // invalid.
    if (options_.queue_limit > 0 && queue_.size() >= options_.queue_limit) {
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->in_progress) continue;
        base::LogWrite(base::LOG_LEVEL_ERROR,
                       "[collect]queue full (%zu records), dropped the oldest waiting record",
                       queue_.size());
        CloseFile(*it);
        queue_.erase(it);
        break;
      }
    }
    PendingRecord e;
    e.req = std::move(record);
    queue_.push_back(std::move(e));
    notified_ = true;
  }
  queue_cv_.notify_one();
  return 0;
}

size_t CGatherControl::QueueSize() {
  std::lock_guard<std::mutex> lock(queue_lock_);
  return queue_.size();
}

// The flag is set under the lock, so a wake-up that arrives between the worker's check and its
// wait isn't lost.
void CGatherControl::Wake() {
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    notified_ = true;
  }
  queue_cv_.notify_one();
}

// Only the first set of facts is kept. Both pointers have to be in place before the flag is
// raised, since PushRecord reads them without a lock once it sees the flag.
void CGatherControl::PublishFacts(const SystemFacts& facts) {
  if (facts_ready_.load()) return;
  auto simple = std::make_shared<gate_interface::SimpleSysInfo>();
  auto full = std::make_shared<gate_interface::MessageCollectSysInfo>();
  BuildSysInfo(facts, *simple, *full);
  simple_sys_info_ = simple;
  sys_info_ = full;
  facts_ready_.exchange(true);
}

void CGatherControl::SystemCollectorMain() {
  base::SetThreadName("SystemCollector");
  SystemFacts facts;
  CollectSystemFacts(options_.facts, facts);
  PublishFacts(facts);
}

// ----------------------------------------------------------------- records

int32_t CGatherControl::DeleteInstanceInfo(uint32_t id) {
  auto store = Store();
  if (!store) return -1;
  return store->DeleteInstanceInfo(static_cast<int32_t>(id));
}

// Stores one instance under the current start record, with the session id encrypted. *id is
// written only on success, and null texts are stored as empty ones.
int32_t CGatherControl::InsertInstanceInfo(int32_t* id, const char* instance_no,
                                           const char* session_id, int32_t business_type,
                                           const char* protocol_type) {
  auto store = Store();
  if (!store || id == nullptr) return -1;
  // A start record that couldn't be stored at start is tried again, since
  // instance records can't point at a start record that doesn't exist.
  if (start_recode_id_.load() == 0) InsertStartRecord();
  const std::string sid = session_id ? session_id : "";
  store_interface::InstanceInfoData data;
  data.instance_no = instance_no ? instance_no : "";
  data.session_id = protection_->EncryptStoredText(sid.data(), static_cast<int32_t>(sid.size()));
  data.business_type = business_type;
  data.protocol_type = protocol_type ? protocol_type : "";
  data.start_recode_id = start_recode_id_.load();
  data.create_time = NowMs();
  if (store->InsertInstanceInfo(data) <= 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[collect]InsertInstanceInfo failed");
    return -1;
  }
  *id = data.id;
  return 0;
}

// The session id is encrypted as in InsertInstanceInfo, because the replay decrypts whatever it
// finds stored. Only -1 from the store counts as a failure.
int32_t CGatherControl::UpdataInstanceSessionId(uint32_t id, const char* session_id) {
  auto store = Store();
  if (!store) return -1;
  const std::string sid = session_id ? session_id : "";
  const std::string stored =
      protection_->EncryptStoredText(sid.data(), static_cast<int32_t>(sid.size()));
  if (store->UpdataInstanceSessionId(static_cast<int32_t>(id), stored.data(), stored.size()) == -1) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[collect]UpdataInstanceSessionId failed");
    return -1;
  }
  return 0;
}

void CGatherControl::InsertStartRecord() {
  auto store = Store();
  if (!store) return;
  // Init and InsertInstanceInfo both come here. The lock and the check after it keep two threads
  // from storing two start records for one run.
  std::lock_guard<std::mutex> lock(start_lock_);
  if (start_recode_id_.load() != 0) return;
  const std::string type = SdkType();
  int32_t id = 0;
  const int rc = store->InsertStartRecode(id, kSdkVersion, 6, type.data(), type.size(), NowMs());
  if (rc <= 0 || id <= 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[collect]InsertStartRecode Failed");
    return;
  }
  start_recode_id_ = id;
  // The copy for the whole process is the one CoreHappen reads, so a crash before this line leaves
  // no note.
  CurrentStartRecodeId() = id;
}

// Joins the two files a crash leaves behind: the marker gives the paths and the time, and the note
// beside the dump gives the id of the start record. Together they become one core record, which
// ReplayCrashRecords then reads back from the store.
void CGatherControl::ImportCrashMarkers(store_interface::IStoreInterface& store) {
  const std::string folder = DumpFolder();
  for (const base::PendingCrash& crash : base::ReadPendingCrashMarkers(folder.c_str())) {
    // Claiming the marker by renaming it keeps two starting processes from
    // recording the same crash twice.
    const std::string taken = crash.marker_path + ".taken";
    if (::rename(crash.marker_path.c_str(), taken.c_str()) != 0) continue;
    const std::string note = StartNotePath(crash.dump_path);
    std::string text;
    if (FILE* f = std::fopen(note.c_str(), "re")) {
      char buf[32] = {};
      if (std::fgets(buf, sizeof buf, f)) text = buf;
      std::fclose(f);
    }
    // The text "42" with its line break gives 42. A missing or unreadable note gives 0, which
    // skips the lookup and is treated below as a crash without a start record.
    const int32_t start_id = static_cast<int32_t>(std::atol(text.c_str()));
    std::string version, type;
    int64_t start_time = 0;
    const int found =
        start_id > 0 ? store.SelectStartRecode(start_id, version, type, start_time) : 0;
    if (found == -1) {
      // The store can't tell now; keep the marker for the next start.
      ::rename(taken.c_str(), crash.marker_path.c_str());
      continue;
    }
    if (found == 0) {
      // The crashed run had no start record (or it is gone): there are no
      // instances to report the crash for.
      base::LogWrite(base::LOG_LEVEL_WARN, "[collect]crash [%s] belongs to no start record",
                     crash.dump_path.c_str());
    } else {
      store_interface::CoreRecodeData core;
      core.dump_file_path = crash.dump_path;
      core.log_file_path = crash.log_path;
      core.start_recode_id = start_id;
      core.create_time = crash.time_ms;
      base::LogWrite(base::LOG_LEVEL_DEBUG, "[collect]start recode id:%d", start_id);
      // The files are deleted only once this record is stored. On failure the marker gets its old
      // name back and the note stays, so the next start can repeat the import.
      if (store.InsertCoreRecode(core) == -1) {
        base::LogWrite(base::LOG_LEVEL_ERROR, "[collect]InsertCoreRecode Failed");
        ::rename(taken.c_str(), crash.marker_path.c_str());
        continue;
      }
    }
    ::unlink(taken.c_str());
    ::unlink(note.c_str());
  }
}

// Turns the stored crashes into queued error records. It runs in Init before the worker exists. If
// the core records can't be read it returns early and leaves the start records for a later start.
void CGatherControl::ReplayCrashRecords() {
  auto store = Store();
  if (!store) return;
  ImportCrashMarkers(*store);
  std::vector<store_interface::CoreRecodeData> cores;
  if (store->SelectAllCoreRecode(cores) == -1) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[collect]SelectAllCoreRecode Failed");
    return;
  }
  for (const auto& core : cores) {
    std::vector<store_interface::InstanceInfoData> instances;
    if (store->SelectInstanceInfoWithStartRecodeId(core.start_recode_id, instances) == -1) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[collect]SelectInstanceInfoWithStartRecodeId Failed");
      continue;
    }
    std::string version, type;
    int64_t start_time = 0;
    if (store->SelectStartRecode(core.start_recode_id, version, type, start_time) == -1) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[collect]SelectStartRecode Failed");
      // The crash is still reported, only with an empty version and type.
      version.clear();
      type.clear();
    }
    // Decrypted before the queue lock is taken, so that the lock isn't held meanwhile. Entry i
    // belongs to instance i.
    std::vector<std::string> session_ids;
    for (const auto& inst : instances) {
      session_ids.push_back(protection_->DecryptStoredText(
          inst.session_id.data(), static_cast<uint32_t>(inst.session_id.size())));
    }
    {
      std::lock_guard<std::mutex> lock(queue_lock_);
      // One record per instance for each file, all of a file's records under
      // one upload tag.
      auto enqueue = [&](const std::string& tag, const char* code, const std::string& path,
                         bool delete_after_upload) {
        for (size_t i = 0; i < instances.size(); ++i) {
          PendingRecord e;
          e.req = MakeErrorRecord(instances[i], session_ids[i], type, version, core.create_time,
                                  code);
          e.seq = tag;
          e.path = path;
          e.delete_after_upload = delete_after_upload;
          queue_.push_back(std::move(e));
        }
      };
      // With two instances and the counter at 0, the dump gives two records under number 0 and the
      // log two under number 1. The counter moves on even when there is no dump, so no two files
      // share a tag.
      const std::string dump_tag = kCoreUploadPrefix + std::to_string(upload_seq_++);
      if (!core.dump_file_path.empty()) enqueue(dump_tag, kDumpErrorCode, core.dump_file_path, true);
      const std::string log_tag = kCoreUploadPrefix + std::to_string(upload_seq_++);
      // Unlike the dump, the log is queued even without a path, so each instance reports the crash
      // at least once. The log file isn't deleted after the upload.
      enqueue(log_tag, kLogErrorCode, core.log_file_path, false);
    }
    if (store->DeleteStartRecode(core.start_recode_id) == -1) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[collect]DeleteStartRecode Failed");
    }
  }
  // Nothing here tells the start record of a live process from one left behind, so clearing them
  // all is only right while no other process holds the lock.
  if (!alone_) return;
  if (store->DeleteAllStartRecode() == -1) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[collect]DeleteAllStartRecode Failed");
  }
}

}  // namespace gather_interface
