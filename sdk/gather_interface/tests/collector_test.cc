// The collector against real peers: a SQLite store, the process's log
// writer and the loopback fake of the platform API.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <thread>

#include "sdk/gather_interface/tests/collector_harness.h"

namespace gather_interface {
namespace {

using gather_test::CollectorHarness;
using gather_test::ErrorRecord;
using gather_test::StatRecord;
using gather_test::kCollectPath;
using gather_test::kConfigPath;
using gather_test::kUploadPath;
using vxtest::HttpReply;

// Drives a collector through whole exchanges and checks what it sent, in which order and with what
// content. A typical test scripts the fake's replies, starts a collector, pushes records, waits
// for the collect requests and then compares the calls, the request bodies and the log. Tests
// about the queue first wait until an upload has reached the fake, since only then is it certain
// that later records line up behind it. The SDK type is set before each test and is expected back
// in the records and in the start record.
class Collector : public ::testing::Test {
 protected:
  void SetUp() override { IGatherInterface::SetSdkType("gather_tests"); }
};

// First in the binary: the statistics pair is taken once per process.
TEST_F(Collector, AsksForTheStatisticsPairWhenNoneIsStoredAndKeepsIt) {
  CollectorHarness h(/*store_pair=*/false);
  auto c = h.Start();
  std::string key, secret;
  // A record refused for want of the pair asks for it again, should the
  // first request have failed.
  int64_t polls = 0;
  ASSERT_TRUE(gather_test::WaitFor([&] {
    // The store returns 1 when it found a pair; a later test expects 0 when there is none.
    if (h.store_->SelectMessageCollectKey(key, secret) == 1) return true;
    // Each 200th poll pushes a record with a negative time, -200, then -400 and so on, so none of
    // them can be mistaken for the record with time 5 looked for below.
    if (++polls % 200 == 0) c->PushRecord(StatRecord("x", -polls));
    return false;
  }));
  EXPECT_EQ(key, h.platform_.keys().stat_access_key);
  EXPECT_EQ(secret, h.platform_.WrappedStatSecret());
  h.collector_->PushRecord(StatRecord("inst-1", 5));
  ASSERT_TRUE(gather_test::WaitFor([&] {
    for (const auto& r : h.platform_.Requests(kCollectPath)) {
      // Looks the record up by its time, since records pushed during polling may have arrived too.
      // The result is the signature check, so a wrongly signed record keeps the wait going until
      // it fails.
      if (gather_test::ParseJson(r.http.body)["collectTime"].asInt64() == 5) return r.signature_ok;
    }
    return false;
  }));
}

TEST_F(Collector, ErrorRecordUploadsTheCurrentLogFileFirst) {
  CollectorHarness h;
  auto c = h.Start();
  // The log keeps growing while it is uploaded; the body must still be
  // exactly what was announced.
  std::atomic<bool> stop{false};
  std::thread filler([&stop] {
    // Bounded at 200000 lines so the log cannot grow without end if the wait takes long; the flag
    // normally ends it sooner.
    for (int i = 0; i < 200000 && !stop.load(); ++i) {
      base::LogWrite(base::LOG_LEVEL_INFO, "[test]filler line %d", i);
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  ASSERT_EQ(c->PushRecord(ErrorRecord("inst-1", 111)), 0);
  // The result is kept and asserted after the join. An ASSERT here would return while the thread
  // is still joinable, and destroying such a thread ends the process.
  const bool sent = h.WaitCollects(1);
  stop = true;
  filler.join();
  ASSERT_TRUE(sent);

  // Exact equality also shows that each of the three requests was made once.
  EXPECT_EQ(gather_test::Only(h.Paths(), {kConfigPath, kUploadPath, kCollectPath}),
            (std::vector<std::string>{kConfigPath, kUploadPath, kCollectPath}));
  const auto config = h.platform_.Requests(kConfigPath);
  ASSERT_EQ(config.size(), 1u);
  EXPECT_TRUE(config[0].signature_ok);
  EXPECT_EQ(gather_test::ParseJson(config[0].http.body)["instanceNo"].asString(), "inst-1");

  std::vector<vxtest::HttpRequestRecord> puts;
  for (const auto& r : h.platform_.http().Requests()) {
    if (r.path == kUploadPath) puts.push_back(r);
  }
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(puts[0].Header("Content-Type"), "application/octet-stream");
  // The size is announced before the body is read from a growing file, so the header and the
  // received length agree only if the read stops at the announced size.
  EXPECT_EQ(puts[0].Header("Content-Length"), std::to_string(puts[0].body.size()));
  EXPECT_FALSE(puts[0].body.empty());
  base::IBaseLogInterface::GetLogInstance()->Flush();
  const std::string log = gather_test::ReadAll(h.CurrentLogFile());
  // Compares just the start of the log, because lines were added after the upload size was fixed.
  // If the body has 4000 bytes and the log now has 9000, the first 4000 must be equal.
  EXPECT_EQ(log.compare(0, puts[0].body.size(), puts[0].body), 0);

  ASSERT_EQ(h.gate_->Calls("config").size(), 1u);
  // Numbering starts at 0 for each collector, and the configuration request and the upload that
  // follows it share one tag.
  EXPECT_EQ(h.gate_->Calls("config")[0].tag, "MessageCollectUploadLogSeq_0");
  EXPECT_EQ(h.gate_->Calls("upload")[0].tag, "MessageCollectUploadLogSeq_0");
  const Json::Value body = h.Collects()[0];
  EXPECT_EQ(body["metricType"].asString(), "ERROR_INFO");
  EXPECT_EQ(body["collectType"].asString(), "SDK_ERROR");
  EXPECT_EQ(body["collectTime"].asInt64(), 111);
  EXPECT_EQ(body["logReportConfigId"].asString(), "fake-log-config-1");
  EXPECT_EQ(body["data"]["errorCode"].asString(), "60701002");
  // The record was pushed without an SDK type; this one was filled in by the collector.
  EXPECT_EQ(body["data"]["sdkType"].asString(), "gather_tests");
}

TEST_F(Collector, RecordsQueuedBehindAnUploadGoWithIt) {
  CollectorHarness h;
  // Scripted replies are handed out in order, so the id in a record's body tells which of the two
  // uploads it went with.
  h.platform_.Script(kConfigPath,
                     {HttpReply(200, h.ConfigReply("cfg-1")), HttpReply(200, h.ConfigReply("cfg-2"))});
  h.platform_.http().Script("PUT", kUploadPath,
                            {HttpReply(200, "", "text/plain").Stall(), HttpReply(200, "", "text/plain")});
  auto c = h.Start();
  c->PushRecord(ErrorRecord("inst-1", 1));
  // Record 1 must be uploading before the next pushes, otherwise they could join its upload
  // instead of waiting for the second.
  ASSERT_TRUE(h.platform_.http().WaitForRequests(1, std::chrono::seconds(20), kUploadPath));
  // While the first upload is under way, an error record and a statistics
  // record queue up behind it.
  c->PushRecord(ErrorRecord("inst-1", 2));
  c->PushRecord(StatRecord("inst-1", 3));
  // The second configuration request marks the point where records 2 and 3 have been taken as one
  // group. Record 4 is pushed after it and so comes too late to join.
  ASSERT_TRUE(h.ReleaseUntil([&] { return h.platform_.RequestCount(kConfigPath) >= 2; }));
  // Pushed once the second upload has started: sent after it, on its own.
  c->PushRecord(StatRecord("inst-1", 4));
  ASSERT_TRUE(h.WaitCollects(4));
  EXPECT_EQ(gather_test::SubmittedTimes(*h.gate_), (std::vector<int64_t>{1, 2, 3, 4}));
  const auto bodies = h.Collects();
  auto id_of = [&bodies](int64_t t) {
    const Json::Value b = gather_test::BodyWith(bodies, "collectTime", Json::Int64(t));
    // The dash stands for a missing member, which keeps it apart from an id that is present but
    // empty.
    return b.isMember("logReportConfigId") ? b["logReportConfigId"].asString() : "-";
  };
  EXPECT_EQ(id_of(1), "cfg-1");
  EXPECT_EQ(id_of(2), "cfg-2");
  // The statistics record takes the id of the error record it waited with.
  EXPECT_EQ(id_of(3), "cfg-2");
  EXPECT_EQ(id_of(4), "-");
  const auto configs = h.gate_->Calls("config");
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[0].tag, "MessageCollectUploadLogSeq_0");
  EXPECT_EQ(configs[1].tag, "MessageCollectUploadLogSeq_1");
  // Four records needed just two uploads.
  EXPECT_EQ(h.platform_.http().RequestCount(kUploadPath), 2u);
}

TEST_F(Collector, FailedConfigurationSendsTheRecordWithoutALog) {
  CollectorHarness h;
  auto c = h.Start();
  // Each case fails at a different point: the reply's own code, the HTTP status, the connection,
  // and the content of an otherwise good configuration. The record has to arrive every time,
  // without an id.
  struct Case {
    HttpReply reply;
    std::string line;
  } cases[] = {
      {HttpReply(200, h.ConfigReply("x", 1)), "[collect]GetLogReportConfig get res code [1]"},
      {HttpReply(500, "{}"), "[collect]GetLogReportConfig get http code [500]"},
      {HttpReply(200, "").Drop(), "[collect]GetLogReportConfig failed"},
      // A header that would smuggle in a header line of its own.
      {HttpReply(200, h.ConfigReply("x", 0, "text/plain\r\nX-Injected: 1")),
       "[collect]log report config holds a line break"},
  };
  size_t sent = 0;
  for (const Case& k : cases) {
    h.platform_.SetReply(kConfigPath, k.reply);
    // The counter serves twice: the first case pushes time 0 and then waits for a total of 1
    // collect request. One record is under way at a time, so the last body is the one just pushed.
    c->PushRecord(ErrorRecord("inst-1", static_cast<int64_t>(sent)));
    ASSERT_TRUE(h.WaitCollects(++sent)) << k.line;
    EXPECT_FALSE(h.Collects().back().isMember("logReportConfigId")) << k.line;
    EXPECT_TRUE(h.LogHas(k.line)) << k.line;
  }
  // In none of the cases may the collector start an upload, not even to the address that the
  // refused replies contain.
  EXPECT_EQ(h.platform_.http().RequestCount(kUploadPath), 0u);
}

TEST_F(Collector, RefusedConfigurationSendsTheRecordAndTheNextGetsItsOwnTag) {
  CollectorHarness h;
  h.platform_.http().Route("PUT", kUploadPath, HttpReply(200, "", "text/plain").Stall());
  auto c = h.Start();
  // The first record's upload holds the queue while two more queue up.
  c->PushRecord(ErrorRecord("inst-1", 1));
  ASSERT_TRUE(h.platform_.http().WaitForRequests(1, std::chrono::seconds(20), kUploadPath));
  // Set after the first upload has arrived, so the single refusal hits the request for record 2
  // and not the one for record 1.
  h.gate_->RefuseConfigs(1);
  c->PushRecord(ErrorRecord("inst-2", 2));
  c->PushRecord(ErrorRecord("inst-3", 3));
  h.mono_ += 60000;  // give the first upload up, so the next walk reaches both
  c->Wake();
  // Two requests are expected here: record 1, whose upload was given up, and record 2, which goes
  // without a log. Record 3 has an upload of its own, which has to be released further down.
  ASSERT_TRUE(h.WaitCollects(2));
  const auto configs = h.gate_->Calls("config");
  ASSERT_EQ(configs.size(), 3u);
  EXPECT_EQ(configs[1].tag, "MessageCollectUploadLogSeq_1");  // refused
  // A refused request still uses up its number, so the next one gets 2 and a tag is not used
  // again.
  EXPECT_EQ(configs[2].tag, "MessageCollectUploadLogSeq_2");
  ASSERT_TRUE(h.ReleaseUntil([&] { return h.platform_.RequestCount(kCollectPath) >= 3; }));
  EXPECT_EQ(gather_test::SubmittedTimes(*h.gate_), (std::vector<int64_t>{1, 2, 3}));
  const auto bodies = h.Collects();
  // The refusal costs record 2 its id but does not spread to record 3, which gets a configuration
  // of its own.
  EXPECT_FALSE(gather_test::BodyWith(bodies, "collectTime", Json::Int64(2)).isMember("logReportConfigId"));
  EXPECT_EQ(gather_test::BodyWith(bodies, "collectTime", Json::Int64(3))["logReportConfigId"].asString(),
            "fake-log-config-1");
  EXPECT_TRUE(h.LogHas("[collect]GetLogReportConfig failed"));
}

TEST_F(Collector, AnUploadThatNeverEndsIsGivenUp) {
  CollectorHarness h;
  h.platform_.http().Route("PUT", kUploadPath, HttpReply(200, "", "text/plain").Stall());
  auto c = h.Start();
  c->PushRecord(ErrorRecord("inst-1", 7));
  ASSERT_TRUE(h.platform_.http().WaitForRequests(1, std::chrono::seconds(10), kUploadPath));
  // While the upload is held, its record must not be sent.
  EXPECT_EQ(h.platform_.RequestCount(kCollectPath), 0u);
  // Moves the collector's clock on by 60000 ms; the wake makes the worker look at the clock now.
  h.mono_ += 60000;
  c->Wake();
  ASSERT_TRUE(h.WaitCollects(1));
  // The id is sent although the upload never finished, unlike after a failed configuration, where
  // there is no id to send.
  EXPECT_EQ(h.Collects()[0]["logReportConfigId"].asString(), "fake-log-config-1");
  EXPECT_TRUE(h.LogHas("timed out"));
}

TEST_F(Collector, FullQueueDropsTheOldestWaitingRecord) {
  CollectorHarness h;
  h.platform_.http().Route("PUT", kUploadPath, HttpReply(200, "", "text/plain").Stall());
  auto o = h.Options();
  o.queue_limit = 3;
  auto c = h.Start(o);
  c->PushRecord(ErrorRecord("inst-1", 1));
  ASSERT_TRUE(h.platform_.http().WaitForRequests(1, std::chrono::seconds(20), kUploadPath));
  // The limit of 3 includes the record being uploaded. Records 1, 2 and 3 fill the queue, and
  // pushing 4 removes 2, leaving 1, 3 and 4.
  for (int64_t t : {2, 3, 4}) c->PushRecord(StatRecord("inst-1", t));
  EXPECT_EQ(c->QueueSize(), 3u);
  ASSERT_TRUE(h.ReleaseUntil([&] { return h.platform_.RequestCount(kCollectPath) >= 3; }));
  // The record at the front was uploading, so the next one made room.
  EXPECT_EQ(gather_test::SubmittedTimes(*h.gate_), (std::vector<int64_t>{1, 3, 4}));
  EXPECT_TRUE(h.LogHas("dropped the oldest waiting record"));
}

TEST_F(Collector, InstanceRecordsKeepTheSessionIdProtected) {
  CollectorHarness h;
  auto c = h.Start();
  int32_t id = 0;
  ASSERT_EQ(c->InsertInstanceInfo(&id, "inst-1", "session-secret", 1, "ws"), 0);
  EXPECT_GT(id, 0);
  // A second protector built on the key file beside the store has to read what the collector
  // wrote, so the stored text depends on nothing held only in the collector's memory.
  RecordProtection protection(h.dir_.path() + "/kddata.key");
  // Reads the rows again on each call, limited to those of this collector's start record, so the
  // same helper shows the state after the insert, the update and the delete.
  auto stored = [&] {
    std::vector<store_interface::InstanceInfoData> rows;
    h.store_->SelectInstanceInfoWithStartRecodeId(c->start_recode_id(), rows);
    return rows;
  };
  auto rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].instance_no, "inst-1");
  EXPECT_EQ(rows[0].business_type, 1);
  EXPECT_EQ(rows[0].protocol_type, "ws");
  // The plain session id must not occur anywhere in the stored bytes, not merely differ from them.
  EXPECT_EQ(rows[0].session_id.find("session-secret"), std::string::npos);
  EXPECT_EQ(protection.DecryptStoredText(rows[0].session_id.data(),
                                         static_cast<uint32_t>(rows[0].session_id.size())),
            "session-secret");
  ASSERT_EQ(c->UpdataInstanceSessionId(static_cast<uint32_t>(id), "next-session"), 0);
  rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(protection.DecryptStoredText(rows[0].session_id.data(),
                                         static_cast<uint32_t>(rows[0].session_id.size())),
            "next-session");
  EXPECT_EQ(c->DeleteInstanceInfo(static_cast<uint32_t>(id)), 0);
  EXPECT_TRUE(stored().empty());
  // Without a place to return the row id the insert is refused, since the caller could not update
  // or delete the row later.
  EXPECT_EQ(c->InsertInstanceInfo(nullptr, "inst-1", "s", 1, "ws"), -1);

  std::string version, type;
  int64_t start_time = 0;
  // The collector wrote this start record itself; the store returns 1 when it exists.
  ASSERT_EQ(h.store_->SelectStartRecode(c->start_recode_id(), version, type, start_time), 1);
  EXPECT_EQ(version, "1.20.0");
  EXPECT_EQ(type, "gather_tests");

  // The worker runs under its own name.
  EXPECT_TRUE(gather_test::WaitFor([] {
    // On Linux each thread has a folder under /proc/self/task whose comm file holds its name and a
    // line feed. The kernel keeps at most 15 characters of a name, and this one has 14, so it is
    // not cut.
    bool named = false;
    if (DIR* d = ::opendir("/proc/self/task")) {
      while (dirent* e = ::readdir(d)) {
        const std::string comm = std::string("/proc/self/task/") + e->d_name + "/comm";
        if (e->d_name[0] != '.' && gather_test::ReadAll(comm) == "MessageCollect\n") named = true;
      }
      ::closedir(d);
    }
    return named;
  }));
}

TEST_F(Collector, WithoutAStoreOrAClient) {
  CollectorHarness h;
  auto o = h.Options();
  // A null store must not keep the collector from starting, as Start expects Init to return 0. The
  // store calls then return -1 and the start record id stays 0.
  o.store = [] { return std::shared_ptr<store_interface::IStoreInterface>(); };
  auto c = h.Start(o);
  int32_t id = 0;
  EXPECT_EQ(c->InsertInstanceInfo(&id, "inst-1", "s", 1, "ws"), -1);
  EXPECT_EQ(c->UpdataInstanceSessionId(1, "s"), -1);
  EXPECT_EQ(c->DeleteInstanceInfo(1), -1);
  EXPECT_EQ(c->start_recode_id(), 0);
  // The first collector is shut down before the second one is made, as both use the same harness.
  h.Stop();

  // A client that can't start leaves the collector idle; the store side
  // still works.
  auto o2 = h.Options();
  o2.create_gate = [] { return std::shared_ptr<gate_interface::IGateInterface>(); };
  // Built by hand because the harness's Start expects Init to succeed, and here it must not.
  auto idle = std::make_shared<CGatherControl>(o2);
  EXPECT_NE(idle->Init(), 0);
  EXPECT_EQ(idle->state(), 0);
  // A record is refused when there is no client, while the insert on the next line still works
  // because it needs only the store.
  EXPECT_EQ(idle->PushRecord(StatRecord("inst-1", 1)), -1);
  EXPECT_EQ(idle->InsertInstanceInfo(&id, "inst-1", "s", 1, "ws"), 0);
  EXPECT_TRUE(h.LogHas("[collect]gate_interface init failed"));
}

TEST_F(Collector, PushEnrichesRecordsOnceTheFactsArePublished) {
  CollectorHarness h;
  auto c = h.Start();
  auto early = StatRecord("inst-1", 1);
  // The caller's own value is expected to be replaced. PushRecord changes the object it is given,
  // so the test can read the result through the pointer it still holds.
  std::static_pointer_cast<gate_interface::MessageCollectStatusData>(early->data)->sdkType = "caller";
  ASSERT_EQ(c->PushRecord(early), 0);
  // With no facts published yet the record goes out without system information instead of waiting
  // for it.
  EXPECT_FALSE(early->osInfo);
  EXPECT_EQ(std::static_pointer_cast<gate_interface::MessageCollectStatusData>(early->data)->sdkType,
            "gather_tests");

  FactSources src;
  src.root = gather_test::FixtureRoot("pc1");
  SystemFacts facts;
  // Read here on the test's own thread, so the moment at which the facts become available is
  // fixed.
  CollectSystemFacts(src, facts);
  c->PublishFacts(facts);
  ASSERT_TRUE(c->facts_ready());

  // Starts out with status data. After the push the cast must find a system information object,
  // which shows that the data was replaced and not just filled in.
  auto fingerprint = StatRecord("inst-1", 2);
  fingerprint->collectType = gate_interface::FINGERPRINT;
  c->PushRecord(fingerprint);
  auto info = std::dynamic_pointer_cast<gate_interface::MessageCollectSysInfo>(fingerprint->data);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->cpu_name, "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz");
  ASSERT_TRUE(fingerprint->osInfo);
  EXPECT_EQ(fingerprint->osInfo->memoryTotal, "16384M");

  // Link-state records keep their data as it is, whatever its type.
  auto net = StatRecord("inst-1", 3);
  net->collectType = gate_interface::NET_STATE;
  auto status = std::static_pointer_cast<gate_interface::MessageCollectStatusData>(net->data);
  status->sdkType = "caller";
  c->PushRecord(net);
  // Compares the pointers: the record must still hold the very same data object. The general
  // system information is added all the same.
  EXPECT_EQ(net->data, status);
  EXPECT_EQ(status->sdkType, "caller");
  EXPECT_TRUE(net->osInfo);
  ASSERT_TRUE(h.WaitCollects(3));
}

TEST_F(Collector, FingerprintAndSummaryMatchGoldenTexts) {
  CollectorHarness h;
  auto c = h.Start();
  FactSources src;
  src.root = gather_test::FixtureRoot("pc1");
  // The addresses come from a callback and not from the fixture tree. Without it the test
  // machine's own list would be used and the result would differ from one machine to the next.
  src.ipv4_addresses = [] {
    return std::map<std::string, std::string>{
        {"ens33", "172.16.5.10"}, {"enp0s31f6", "192.168.1.23"}, {"tun0", "10.8.0.2"}};
  };
  SystemFacts facts;
  CollectSystemFacts(src, facts);
  // Application facts otherwise describe the running test program, so they are overwritten with
  // fixed values before publishing.
  facts.app_name = "vantorix";
  facts.product_name = "Vantorix";
  facts.version = "1.0.0.0";
  facts.install_path = "/opt/vantorix/vantorix";
  facts.install_date = "2026-12-01 08:00:00";
  c->PublishFacts(facts);

  // Pushed with no data at all; the collector supplies it from the published facts.
  auto fingerprint = std::make_shared<gate_interface::MessageCollectReq>();
  fingerprint->collectType = gate_interface::FINGERPRINT;
  fingerprint->collectTime = 1765600000000;
  fingerprint->sessionId = "sess-f";
  fingerprint->instanceNo = "inst-f";
  c->PushRecord(fingerprint);

  auto end = std::make_shared<gate_interface::MessageCollectReq>();
  end->collectType = gate_interface::END_PLAY;
  end->collectTime = 1765600009000;
  auto data = std::make_shared<gate_interface::MessageCollectStatusData>();
  data->sessionId = "sess-s";
  data->instanceNo = "inst-s";
  data->protocolType = "ws";
  data->sdkType = "caller";
  data->sdkVersion1 = "1.20.2";
  data->startPlayTime = 1765600001000;
  data->endPlayTime = 1765600009000;
  end->data = data;
  c->PushRecord(end);
  ASSERT_TRUE(h.WaitCollects(2));

  // The system information is the same for both records, so it is kept in one file and added to
  // each expected body.
  const Json::Value os_info =
      gather_test::ParseJson(gather_test::ReadAll(gather_test::FixtureRoot("../golden/os_info.json")));
  const auto bodies = h.Collects();
  const std::pair<const char*, const char*> goldens[] = {
      {"FINGERPRINT", "../golden/fingerprint.json"}, {"END_PLAY", "../golden/end_play.json"}};
  for (const auto& [type, golden] : goldens) {
    Json::Value expected =
        gather_test::ParseJson(gather_test::ReadAll(gather_test::FixtureRoot(golden)));
    expected["osInfo"] = os_info;
    // Found by type, so the check does not depend on the order of arrival.
    const Json::Value body = gather_test::BodyWith(bodies, "collectType", type);
    // Compares the whole body, so a member too many fails as surely as a missing or changed one.
    // Both texts are printed, since the comparison alone would say only false.
    EXPECT_TRUE(body == expected) << golden << "\nexpected:\n"
                                  << expected.toStyledString() << "\nreceived:\n"
                                  << body.toStyledString();
  }
}

TEST_F(Collector, SystemCollectorThreadPublishesTheFacts) {
  CollectorHarness h;
  auto o = h.Options();
  // Turns on the collector's own reading, which the harness switches off, and points it at the
  // fixture in place of the real machine.
  o.collect_facts = true;
  o.facts.root = gather_test::FixtureRoot("pc1");
  auto c = h.Start(o);
  // The facts arrive from another thread. A fingerprint pushed before they are ready would not get
  // its system information.
  ASSERT_TRUE(gather_test::WaitFor([&] { return c->facts_ready(); }));
  auto fingerprint = StatRecord("inst-1", 1);
  fingerprint->collectType = gate_interface::FINGERPRINT;
  c->PushRecord(fingerprint);
  auto info = std::dynamic_pointer_cast<gate_interface::MessageCollectSysInfo>(fingerprint->data);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->disk_count, 2);
  EXPECT_EQ(info->network_adapter_count, 5);
}

TEST_F(Collector, UnusableStatisticsPairIsNeitherStoredNorUsed) {
  CollectorHarness h(/*store_pair=*/false);
  // Never started: the reply is handed to the callback directly. Declared after the harness so
  // that it is destroyed first, because its options point back into the harness.
  CGatherControl c(h.Options());
  auto rsp = std::make_shared<gate_interface::SecurityTokenRsp>();
  rsp->code = 0;
  rsp->accessKey = "key";
  // The request result, the HTTP status and the code all report success, so the content of the
  // pair is the one thing left to reject.
  rsp->accessSecretKey = "short";
  c.OnGetStatMessageSecurityTokenRsp(gate_interface::HTTP_REQ_OK, 200, nullptr, rsp, nullptr,
                                     nullptr);
  std::string key, secret;
  EXPECT_EQ(h.store_->SelectMessageCollectKey(key, secret), 0);
  EXPECT_TRUE(h.LogHas("without a usable pair"));
}

TEST_F(Collector, ReadingForAnotherUploadReportsNothing) {
  CollectorHarness h;
  CGatherControl c(h.Options());
  char buf[16];
  // No upload is under way, so the tag matches nothing. The result must be 0 bytes although the
  // buffer has room for 16, and the log names the tag that was asked for.
  EXPECT_EQ(c.OnReadUploadData("MessageCollectUploadLogSeq_9", buf, 1, sizeof buf, nullptr), 0u);
  EXPECT_TRUE(h.LogHas(
      "[collect]Can not get MessageCollect info while read file with seq[MessageCollectUploadLogSeq_9]"));
}

}  // namespace
}  // namespace gather_interface
