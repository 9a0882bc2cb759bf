// Crashes of an earlier run, reported at the next start.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sdk/gather_interface/file_guard.h"
#include "sdk/gather_interface/tests/collector_harness.h"

namespace gather_interface {
namespace {

using gather_test::CollectorHarness;
using gather_test::kCollectPath;
using gather_test::kConfigPath;
using gather_test::kUploadPath;
using vxtest::HttpReply;

// Sets the SDK type to "gather_tests" before each test, so a report with that type can be told
// from one that took its type from a stored start record, such as "old_type" in StoreCrashedRun().
// The tests share a pattern: leave a crashed run behind, as store rows or as files next to a dump,
// call Start(), then check requests, store and disk.
class CrashReplay : public ::testing::Test {
 protected:
  void SetUp() override { IGatherInterface::SetSdkType("gather_tests"); }
};

// Filters the recorded requests by path and keeps their order, which the first test relies on when
// it takes entry 0 as the dump and entry 1 as the log file.
std::vector<vxtest::HttpRequestRecord> Uploads(CollectorHarness& h) {
  std::vector<vxtest::HttpRequestRecord> out;
  for (const auto& r : h.platform_.http().Requests()) {
    if (r.path == kUploadPath) out.push_back(r);
  }
  return out;
}

// A crash record of an earlier run, written straight into the store.
int32_t StoreCrashedRun(CollectorHarness& h, const std::string& dump, const std::string& log,
                        int instances) {
  int32_t start = 0;
  // Must come first: it fills in the id that ties the instance rows and the core row below to this
  // run.
  h.store_->InsertStartRecode(start, "1.20.0", 6, "old_type", 8, 1000);
  RecordProtection protection(h.dir_.path() + "/kddata.key");
  for (int i = 0; i < instances; ++i) {
    store_interface::InstanceInfoData inst;
    inst.instance_no = "inst-" + std::to_string(i + 1);
    const std::string sid = "s" + std::to_string(i + 1);
    // Session ids are stored encrypted under the key file in the harness folder. The collector has
    // to read them with the same key, since a report is expected to show "s1" in clear.
    inst.session_id = protection.EncryptStoredText(sid.data(), static_cast<int32_t>(sid.size()));
    inst.business_type = 1;
    inst.protocol_type = "ws";
    inst.start_recode_id = start;
    h.store_->InsertInstanceInfo(inst);
  }
  // An empty dump or log path means that the run names no such file. The row is still inserted, so
  // the run counts as crashed either way.
  store_interface::CoreRecodeData core;
  core.dump_file_path = dump;
  core.log_file_path = log;
  core.start_recode_id = start;
  core.create_time = 2000;
  h.store_->InsertCoreRecode(core);
  return start;
}

// Goes through the whole path with a real fault: the child's handler writes the dump, the marker
// and the start note, and the next Start() in the parent turns them into two uploads and four
// reports, then clears the traces.
TEST_F(CrashReplay, CrashOfThePreviousRunIsReportedAtTheNextStart) {
  CollectorHarness h;
  // The first run registers two instances and then crashes for real, in a
  // child process with the SDK's crash handler.
  auto first = h.Start();
  // Kept in a local because the checks after Stop() and after the second start still need the
  // first run's id.
  const int32_t first_start = first->start_recode_id();
  ASSERT_GT(first_start, 0);
  int32_t id = 0;
  ASSERT_EQ(first->InsertInstanceInfo(&id, "inst-1", "s1", 1, "ws"), 0);
  ASSERT_EQ(first->InsertInstanceInfo(&id, "inst-2", "s2", 0, "udp"), 0);
  // The run is stopped before the fork, so the id that ends up in the start note has to outlast
  // Stop(). The check of the note below depends on that.
  h.Stop();
  base::LogWrite(base::LOG_LEVEL_INFO, "[test]before the crash");
  // Puts the line on disk before the fork. The log upload is expected to have content, and fork()
  // carries only the calling thread into the child.
  base::IBaseLogInterface::GetLogInstance()->Flush();

  const std::string logs = h.logs_;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A core size limit of zero keeps the deliberate fault from leaving a core file of the
    // system's own.
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    // Installed in the child alone, so the test process keeps its own signal handling. The
    // callback hands the dump path to CoreHappen(), which links the dump to the run.
    base::IMiniJump::GenerateMiniDump(logs.c_str(),
                                      [](const char* dump) { IGatherInterface::CoreHappen(dump); });
    // A write to address 16, which no process maps: a real fault, where a
    // write through a null pointer would be stopped by the undefined-behaviour
    // check of a sanitized build before it faults.
    int* volatile target = reinterpret_cast<int*>(16);
    *target = 1;
    ::_exit(0);
  }
  int status = 0;
  // Wait for the child to end before reading, so that its handler has finished with the files.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own handler runs after the SDK's and exits.
  ASSERT_TRUE(WIFSIGNALED(status) || WIFEXITED(status));
#else
  // Had the write not faulted, the child would have reached _exit(0) and this would fail.
  ASSERT_TRUE(WIFSIGNALED(status));
#endif
  // Read before the next start, which deletes the marker. The copy in crash keeps the paths and
  // the time for the later checks.
  const auto markers = base::ReadPendingCrashMarkers(logs.c_str());
  ASSERT_EQ(markers.size(), 1u);
  const base::PendingCrash crash = markers[0];
  // The bytes are saved now because the dump is deleted once it has been uploaded.
  const std::string dump_bytes = gather_test::ReadAll(crash.dump_path);
  ASSERT_FALSE(dump_bytes.empty());
  // The note holds the start id as decimal text and a newline, for example "1\n" for id 1. It is
  // how the next run finds the instances that belong to the dump.
  EXPECT_EQ(gather_test::ReadAll(CGatherControl::StartNotePath(crash.dump_path)),
            std::to_string(first_start) + "\n");

  // The next run.
  auto next = h.Start();
  // Two instances times two files, dump and log, make four reports.
  ASSERT_TRUE(h.WaitCollects(4));
  // The dump goes first and the log file second, each ahead of its records.
  std::vector<std::string> calls;
  // Collect calls have an empty tag, so they come out as "collect " with a trailing space.
  for (const auto& c : h.gate_->Calls()) calls.push_back(c.what + " " + c.tag);
  const std::string dump_tag = "CoreMessageCollectUploadLogSeq_0";
  const std::string log_tag = "CoreMessageCollectUploadLogSeq_1";
  EXPECT_EQ(calls, (std::vector<std::string>{"config " + dump_tag, "upload " + dump_tag,
                                             "collect ", "collect ", "config " + log_tag,
                                             "upload " + log_tag, "collect ", "collect "}));
  const auto uploads = Uploads(h);
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].body, dump_bytes);
  EXPECT_FALSE(uploads[1].body.empty());
  // The log file may have grown since the upload, so the body is compared with the beginning of
  // the file and not with all of it.
  EXPECT_EQ(gather_test::ReadAll(crash.log_path).compare(0, uploads[1].body.size(), uploads[1].body),
            0);

  // Rows follow the order of submission: the dump's code for both instances, then the log's code
  // for both. Business type 1 given to InsertInstanceInfo() is reported as CLOUD_PHONE and 0 as
  // CLOUD_GAME.
  struct Expected {
    const char* code;
    const char* instance;
    const char* session;
    const char* business;
    const char* protocol;
  } expected[] = {{"60700001", "inst-1", "s1", "CLOUD_PHONE", "ws"},
                  {"60700001", "inst-2", "s2", "CLOUD_GAME", "udp"},
                  {"60700002", "inst-1", "s1", "CLOUD_PHONE", "ws"},
                  {"60700002", "inst-2", "s2", "CLOUD_GAME", "udp"}};
  // The gate's calls are in submission order and can be checked by index. The bodies that reached
  // the server may be in another order and are looked up.
  const auto submitted = h.gate_->Calls("collect");
  ASSERT_EQ(submitted.size(), 4u);
  const auto bodies = h.Collects();
  for (size_t i = 0; i < 4; ++i) {
    auto status = std::dynamic_pointer_cast<gate_interface::MessageCollectStatusData>(
        submitted[i].record->data);
    // The cast gives null for a record of another type, so stop here before it is dereferenced.
    ASSERT_TRUE(status);
    EXPECT_EQ(status->errorCode, expected[i].code) << i;
    EXPECT_EQ(status->instanceNo, expected[i].instance) << i;
    Json::Value b;
    for (const auto& body : bodies) {
      // Both fields are needed, as each code occurs for two instances. Without a match b stays
      // null, and the checks below fail on empty values.
      if (body["data"]["errorCode"] == expected[i].code &&
          body["data"]["instanceNo"] == expected[i].instance) {
        b = body;
      }
    }
    const Json::Value& d = b["data"];
    EXPECT_EQ(b["metricType"].asString(), "ERROR_INFO") << i;
    EXPECT_EQ(b["collectType"].asString(), "SDK_ERROR") << i;
    EXPECT_EQ(b["businessType"].asString(), expected[i].business) << i;
    // The report carries the time of the crash from the marker, not the time at which it was sent.
    EXPECT_EQ(b["collectTime"].asInt64(), crash.time_ms) << i;
    EXPECT_EQ(b["logReportConfigId"].asString(), "fake-log-config-1") << i;
    EXPECT_EQ(d["errorCode"].asString(), expected[i].code) << i;
    EXPECT_EQ(d["instanceNo"].asString(), expected[i].instance) << i;
    EXPECT_EQ(d["sessionId"].asString(), expected[i].session) << i;
    EXPECT_EQ(d["protocolType"].asString(), expected[i].protocol) << i;
    EXPECT_EQ(d["sdkType"].asString(), "gather_tests") << i;
    EXPECT_EQ(d["sdkVersion1"].asString(), "1.20.0") << i;
    EXPECT_EQ(d["sdkVersion2"].asString(), "1.20.0") << i;
  }

  // The dump left the disk after its upload; the log file stays. The
  // crashed run's records are gone, this run's start record is there.
  EXPECT_TRUE(gather_test::WaitFor([&] { return !gather_test::FileExists(crash.dump_path); }));
  EXPECT_TRUE(gather_test::FileExists(crash.log_path));
  // A marker left here would be found again by a later start.
  EXPECT_FALSE(gather_test::FileExists(crash.marker_path));
  EXPECT_FALSE(gather_test::FileExists(CGatherControl::StartNotePath(crash.dump_path)));
  std::vector<store_interface::CoreRecodeData> cores;
  EXPECT_EQ(h.store_->SelectAllCoreRecode(cores), 0);
  std::vector<store_interface::InstanceInfoData> instances;
  EXPECT_EQ(h.store_->SelectInstanceInfoWithStartRecodeId(first_start, instances), 0);
  std::string version, type;
  int64_t time = 0;
  EXPECT_EQ(h.store_->SelectStartRecode(first_start, version, type, time), 0);
  EXPECT_EQ(h.store_->SelectStartRecode(next->start_recode_id(), version, type, time), 1);
  EXPECT_TRUE(h.LogHas("[collect]start recode id:" + std::to_string(first_start)));
}

// A failed upload must not hold back the reports, and it must not cost the dump, which is deleted
// only after success.
TEST_F(CrashReplay, DumpIsKeptWhenItsUploadFails) {
  CollectorHarness h;
  const std::string dump = h.logs_ + "/DumpFile-4242-20261201-080000.dmp";
  gather_test::WriteAll(dump, "dump bytes");
  StoreCrashedRun(h, dump, "", 1);
  // The failing route has to be in place before Start(), which sets the replay going.
  h.platform_.http().Route("PUT", kUploadPath, HttpReply(500, "", "text/plain"));
  h.Start();
  // One instance still gives two reports: the log's code is sent even though the run names no log
  // file.
  ASSERT_TRUE(h.WaitCollects(2));
  // The two records go out on their own requests, in either order.
  Json::Value dumpRecord, logRecord;
  for (const auto& body : h.Collects()) {
    if (body["data"]["errorCode"] == "60700001") dumpRecord = body;
    if (body["data"]["errorCode"] == "60700002") logRecord = body;
  }
  // The type comes from the crashed run's start record, not from the "gather_tests" set for this
  // process.
  EXPECT_EQ(dumpRecord["data"]["sdkType"].asString(), "old_type");
  EXPECT_EQ(dumpRecord["data"]["sessionId"].asString(), "s1");
  // Shows that the report was found. On a null value isMember() is false as well, and the next
  // check would pass without a report.
  ASSERT_TRUE(logRecord.isObject());
  EXPECT_FALSE(logRecord.isMember("logReportConfigId"));  // no log file was named
  EXPECT_TRUE(gather_test::FileExists(dump));
  EXPECT_TRUE(h.LogHas("[collect]OnUploadFile get http code [500]"));
}

// Both names have the form the writers use, so the folder is what gets them refused. The two
// reports go out all the same.
TEST_F(CrashReplay, FilesOutsideTheFoldersAreNeitherUploadedNorDeleted) {
  CollectorHarness h;
  const std::string elsewhere = h.dir_.Sub("elsewhere");
  const std::string dump = elsewhere + "/DumpFile-4242-20261201-080000.dmp";
  gather_test::WriteAll(dump, "not ours");
  const std::string log = elsewhere + "/gather_4242_2026-12-01_0.log";
  gather_test::WriteAll(log, "not ours either");
  StoreCrashedRun(h, dump, log, 1);
  h.Start();
  ASSERT_TRUE(h.WaitCollects(2));
  // The refusal comes before the upload configuration is even requested.
  EXPECT_EQ(h.platform_.RequestCount(kConfigPath), 0u);
  EXPECT_EQ(h.platform_.http().RequestCount(kUploadPath), 0u);
  EXPECT_TRUE(gather_test::FileExists(dump));
  EXPECT_TRUE(h.LogHas("[collect]refused to upload [" + dump + "]"));
}

// Reports are made per instance, so a run with none yields nothing to send, whether or not it
// names a dump. Its core row must still go, and is gone when Start() returns.
TEST_F(CrashReplay, RunsWithoutInstancesAreClearedWithoutReports) {
  CollectorHarness h;
  StoreCrashedRun(h, h.logs_ + "/DumpFile-1-20261201-080000.dmp", "", 0);
  StoreCrashedRun(h, "", "", 0);
  auto c = h.Start();
  EXPECT_EQ(c->QueueSize(), 0u);
  std::vector<store_interface::CoreRecodeData> cores;
  EXPECT_EQ(h.store_->SelectAllCoreRecode(cores), 0);
}

TEST_F(CrashReplay, MarkerOfARunWithoutStartRecordIsDropped) {
  CollectorHarness h;
  const std::string dump = h.logs_ + "/DumpFile-77-20261201-080000.dmp";
  gather_test::WriteAll(dump, "d");
  // A marker written by hand, without a start note beside it, so the crash cannot be tied to a
  // run. It is removed and leaves neither a report nor a core row.
  gather_test::WriteAll(dump + ".crash", "vantorix-crash-marker 1\ndump=" + dump +
                                             "\nlog=\nsignal=11\npid=77\ntid=77\ntime_ms=5\n");
  auto c = h.Start();
  EXPECT_EQ(c->QueueSize(), 0u);
  EXPECT_FALSE(gather_test::FileExists(dump + ".crash"));
  std::vector<store_interface::CoreRecodeData> cores;
  EXPECT_EQ(h.store_->SelectAllCoreRecode(cores), 0);
}

TEST_F(CrashReplay, StartRecordsOfOtherLiveProcessesSurvive) {
  CollectorHarness h;
  int32_t live = 0;
  ASSERT_EQ(h.store_->InsertStartRecode(live, "1.20.0", 6, "other", 5, 1000), 1);
  std::string version, type;
  int64_t time = 0;
  {
    // Another process runs on this store and holds its share of the lock.
    const int fd = ::open((h.dir_.path() + "/kddata.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // flock() belongs to the open file, so this descriptor counts as a separate holder even within
    // one process. While it is held, nobody can take the lock exclusively.
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    h.Start();
    EXPECT_EQ(h.store_->SelectStartRecode(live, version, type, time), 1);
    h.Stop();
    ::close(fd);
  }
  // Alone, a start clears the start records of every ended run.
  h.Start();
  // With the other share closed, the same record that survived the first start is gone after the
  // second.
  EXPECT_EQ(h.store_->SelectStartRecode(live, version, type, time), 0);
}

TEST(FileGuard, OnlyTheWritersOwnFilesInTheirFolders) {
  // The prefix may be empty or contain underscores, and "time_error" is accepted in place of a
  // date. The process id and the last number must be digits.
  const std::pair<const char*, bool> logs[] = {
      {"sdk_123_2026-12-13_0.log", true},     {"my_prefix_1_2026-01-02_17.log", true},
      {"_5_time_error_0.log", true},          {"sdk_123_2026-12-13_x.log", false},
      {"sdk_123_2026-12-13_0.txt", false},    {"sdk_abc_2026-12-13_0.log", false},
      {"sdk_123_20261213_0.log", false},      {"passwd", false}};
  for (const auto& [name, ok] : logs) EXPECT_EQ(IsLogFileName(name), ok) << name;
  // A counter such as "-2" may follow the time. The name must end in ".dmp", which keeps crash
  // markers from passing as dumps.
  const std::pair<const char*, bool> dumps[] = {
      {"DumpFile-123-20261213-101010.dmp", true}, {"DumpFile-123-20261213-101010-2.dmp", true},
      {"DumpFile-123-2026121-101010.dmp", false}, {"DumpFile-x-20261213-101010.dmp", false},
      {"DumpFile-123-20261213-101010.dmp.crash", false}, {"dump.dmp", false}};
  for (const auto& [name, ok] : dumps) EXPECT_EQ(IsDumpFileName(name), ok) << name;

  gather_test::TempDir dir;
  const std::string logs_dir = dir.Sub("logs");
  const std::string other = dir.Sub("other");
  const std::string log = logs_dir + "/sdk_1_2026-12-13_0.log";
  const std::string dump = logs_dir + "/DumpFile-1-20261213-101010.dmp";
  gather_test::WriteAll(log, "l");
  gather_test::WriteAll(dump, "d");
  gather_test::WriteAll(other + "/DumpFile-1-20261213-101010.dmp", "d");
  // The link has a valid log name, so the name check alone would let it through to its target.
  ASSERT_EQ(::symlink("/etc/passwd", (logs_dir + "/sdk_1_2026-12-13_1.log").c_str()), 0);
  const FileGuard guard(logs_dir, logs_dir + "/");
  EXPECT_EQ(guard.Classify(log), FileKind::kLog);
  EXPECT_EQ(guard.Classify(dump), FileKind::kDump);
  // The path leaves the folder and comes back, so the place is judged on the resolved path and not
  // on its text.
  EXPECT_EQ(guard.Classify(logs_dir + "/../logs/DumpFile-1-20261213-101010.dmp"), FileKind::kDump);
  EXPECT_EQ(guard.Classify(other + "/DumpFile-1-20261213-101010.dmp"), FileKind::kNone);
  EXPECT_EQ(guard.Classify(logs_dir + "/sdk_1_2026-12-13_1.log"), FileKind::kNone);  // a link
  EXPECT_EQ(guard.Classify(logs_dir + "/missing_1_2026-12-13_0.log"), FileKind::kNone);
}

}  // namespace
}  // namespace gather_interface
