// The whole service against the fake platform (HTTPS, signatures checked) and
// loopback probe nodes: full and quick tests, every link failure with its
// code, node-list failures, the upload, and stopping in the middle.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sdk/gate_interface/gate_interface.h"
#include "sdk/tool/net_quality_test.h"
#include "sdk/tool/tests/recording_notic.h"
#include "sdk/tool/tool.h"
#include "testing/fake_platform/fake_platform.h"
#include "testing/probe_node/probe_node.h"

namespace {

using namespace std::chrono_literals;
using tool_interface::INetQualityTest;
using tooltest::Call;
using tooltest::RecordingNotic;
using vxtest::FakePlatform;
using vxtest::HttpReply;
using vxtest::ProbeNode;

constexpr char kLinkCheckPath[] = "/stat/message/get-link-check-info";
constexpr char kCollectPath[] = "/stat/message/collect";

struct Entry {
  std::string ispCode, label, domain;
  int port;
};

// A node list naming `instance` on "node-2" (with `entries`) beside another
// instance on another node.
std::string NodeList(const std::string& instance, const std::vector<Entry>& entries,
                     const std::string& node = "node-2") {
  // The other instance and its node come first in both lists, so code that takes the first element
  // instead of matching ends up at a node without entry points.
  Json::Value data(Json::objectValue);
  Json::Value other(Json::objectValue);
  other["instanceNo"] = "inst-other";
  other["sessionId"] = "sess-other";
  other["idcServerNodeNo"] = "node-1";
  data["instanceInfoList"].append(other);
  Json::Value mine(Json::objectValue);
  mine["instanceNo"] = instance;
  mine["sessionId"] = "sess-9";
  mine["idcServerNodeNo"] = node;
  data["instanceInfoList"].append(mine);
  Json::Value n1(Json::objectValue);
  n1["idcServerNodeNo"] = "node-1";
  n1["ispInfoList"] = Json::Value(Json::arrayValue);
  data["checkInfoList"].append(n1);
  Json::Value n2(Json::objectValue);
  n2["idcServerNodeNo"] = "node-2";
  n2["ispInfoList"] = Json::Value(Json::arrayValue);
  for (const auto& e : entries) {
    Json::Value isp(Json::objectValue);
    isp["ispCode"] = e.ispCode;
    isp["label"] = e.label;
    isp["udpDomain"] = e.domain;
    isp["udpPort"] = 0;
    isp["webSocketDomain"] = e.domain;
    isp["webSocketPort"] = e.port;
    n2["ispInfoList"].append(isp);
  }
  data["checkInfoList"].append(n2);
  Json::Value root(Json::objectValue);
  root["code"] = 0;
  root["msg"] = "ok";
  root["data"] = data;
  return Json::writeString(Json::StreamWriterBuilder(), root);
}

// The function returns a value, so it can use EXPECT but not ASSERT: bad JSON is reported as a
// failure and the caller goes on with what was parsed.
Json::Value ParseJson(const std::string& text) {
  Json::Value v;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors;
  return v;
}

std::vector<int> Ints(const Json::Value& a) {
  std::vector<int> out;
  for (const auto& v : a) out.push_back(v.asInt());
  return out;
}

// Members are destroyed in reverse order, so service_ goes first, and the nodes, the recorder and
// the platform are still there for its last callbacks and requests. Keep service_ declared last.
class NetQualityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Trust the test CA for HTTPS and WSS alike, and hold the statistics key
    // pair that the fake's security-token reply hands out.
    FakePlatform keys_of;
    // The variable has to be set before a test opens its first TLS connection. This fake is never
    // started; it just supplies the CA file and the key pair, against which each test's own
    // platform checks the signatures.
    setenv("VANTORIX_CA_FILE", keys_of.ca_file().c_str(), 1);
    gate_interface::IGateInterface::SetStatMessageSecurityToken(keys_of.keys().stat_access_key.c_str(),
                                                                keys_of.WrappedStatSecret().c_str());
  }

  // A fatal failure here keeps the test body from running against a platform that is not there.
  void SetUp() override { ASSERT_TRUE(platform_.Start()); }

  void TearDown() override {
    // service_ is null when a test never created a service or has already released it.
    if (service_) service_->Stop();
  }

  // The fixture keeps one reference and the caller gets another. A test that wants to see the
  // service destroyed must not keep the returned one.
  std::shared_ptr<INetQualityTest> Create(bool wss = false) {
    service_ = INetQualityTest::CreateNetQualityTestInterface(notic_, platform_.BaseUrl().c_str(), wss);
    return service_;
  }

  ProbeNode& Node(ProbeNode::Options o = {}) {
    // The nodes sit behind unique_ptr, so the references handed out stay valid when the vector
    // grows with the next Node call.
    nodes_.push_back(std::make_unique<ProbeNode>(o));
    EXPECT_TRUE(nodes_.back()->Start());
    return *nodes_.back();
  }

  // The collect request that the test uploaded, parsed.
  Json::Value Upload() {
    // The request may arrive after the end of the test was reported, hence the wait. When none
    // comes, the failure is recorded and a null value returned, on which the caller's lookups find
    // nothing.
    EXPECT_TRUE(platform_.WaitForRequests(1, 10s, kCollectPath));
    auto reqs = platform_.Requests(kCollectPath);
    if (reqs.empty()) return Json::Value();
    EXPECT_TRUE(reqs.back().signature_ok) << "the upload is signed with the statistics pair";
    return ParseJson(reqs.back().http.body);
  }

  FakePlatform platform_;
  std::shared_ptr<RecordingNotic> notic_ = std::make_shared<RecordingNotic>();
  std::vector<std::unique_ptr<ProbeNode>> nodes_;
  std::shared_ptr<INetQualityTest> service_;
};

// Four nodes differ in just one habit each: a prompt one, one that leaves out every second echo,
// one that holds echoes for 150 ms and one that never echoes. Whatever differs between the links'
// results must come from that habit.
TEST_F(NetQualityTest, FullTestMeasuresEveryEntryPointInTurn) {
  ProbeNode& plain = Node();
  ProbeNode::Options drop;
  drop.drop_every = 2;
  ProbeNode& dropping = Node(drop);
  ProbeNode::Options slow;
  slow.echo_delay_ms = 150;
  ProbeNode& delaying = Node(slow);
  ProbeNode::Options none;
  // Dropping every first echo means dropping them all, while authentication is still answered: the
  // link is good and yet has no delay to report.
  none.drop_every = 1;
  ProbeNode& silent = Node(none);
  platform_.SetReply(kLinkCheckPath, HttpReply(200, NodeList("inst-9", {{"CHINA_MOBILE", "cm", "127.0.0.1", plain.port()},
                                                                        {"CHINA_TELECOM", "ct", "127.0.0.1", dropping.port()},
                                                                        {"CHINA_UNICOM", "cu", "127.0.0.1", delaying.port()},
                                                                        {"DEFAULT", "df", "127.0.0.1", silent.port()}})));
  auto service = Create();
  ASSERT_TRUE(service);
  const auto begin = std::chrono::steady_clock::now();
  // The first test of a new service gets the id 1, which the callbacks carry. The true asks for
  // the full test with probes, not just connection and authentication.
  ASSERT_EQ(service->Start("inst-9", true, 5000), 1);
  ASSERT_TRUE(notic_->WaitForEnd(1, 60s));

  // The node list was asked for this instance, signed.
  auto asks = platform_.Requests(kLinkCheckPath);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_TRUE(asks[0].signature_ok);
  EXPECT_EQ(ParseJson(asks[0].http.body)["instanceNos"].size(), 1u);
  EXPECT_EQ(ParseJson(asks[0].http.body)["instanceNos"][0].asString(), "inst-9");

  // Per link: one authentication, five rounds, one end with 0; links in turn.
  auto calls = notic_->Calls();
  const std::vector<std::string> labels = {"cm", "ct", "cu", "df"};
  // The numbers that the callbacks carry for the carrier texts, in the order of the labels: mobile
  // 1, telecom 2, unicom 3, default 0.
  const int isp_numbers[] = {1, 2, 3, 0};
  // Walks the recorded calls in order. Each link takes 1 + 5 + 1 = 7 of them, so four links use 28
  // and the end of the test is the 29th and last.
  size_t at = 0;
  for (size_t i = 0; i < labels.size(); ++i) {
    // Fatal on purpose: with too few calls the indexing below would run past the vector.
    ASSERT_LT(at, calls.size());
    EXPECT_EQ(calls[at].kind, Call::kLinkAuth) << labels[i];
    EXPECT_EQ(calls[at].label, labels[i]);
    EXPECT_EQ(calls[at].ispCode, isp_numbers[i]);
    EXPECT_EQ(calls[at].externalIp, "198.51.100.23");
    EXPECT_EQ(calls[at].location, "loopback-zone");
    EXPECT_EQ(calls[at].ipcName, "probe-ipc");
    ++at;
    for (int r = 0; r < 5; ++r, ++at) {
      ASSERT_LT(at, calls.size());
      EXPECT_EQ(calls[at].kind, Call::kLinkRound) << labels[i] << " round " << r;
      EXPECT_EQ(calls[at].label, labels[i]);
      EXPECT_EQ(calls[at].lossValue, labels[i] == "df" ? 1 : 0) << labels[i] << " round " << r;
    }
    ASSERT_LT(at, calls.size());
    EXPECT_EQ(calls[at].kind, Call::kLinkEnd);
    EXPECT_EQ(calls[at].label, labels[i]);
    EXPECT_EQ(calls[at].code, 0);
    EXPECT_EQ(calls[at].message, "success");
    ++at;
  }
  ASSERT_EQ(at + 1, calls.size());
  EXPECT_EQ(calls[at].kind, Call::kTestEnd);
  EXPECT_EQ(calls[at].testId, 1);
  EXPECT_EQ(calls[at].code, 0);
  EXPECT_EQ(calls[at].message, "success");
  for (const auto& c : calls) {
    EXPECT_EQ(c.testId, 1);
    EXPECT_EQ(c.kind_arg, 0);
  }

  // Delays: held echoes show the hold. How long a loopback echo takes is the
  // machine's business, but no echo of a round can have taken longer than
  // the time from its link's beginning (the links run in turn: the end of
  // the one before, or the start) to the round's report; a delay in other
  // units, of another clock, summed instead of averaged, or counted from the
  // start of the test is beyond that. Every second echo missing still leaves
  // half of each round answered, which the whole-number loss shows as 0; no
  // echo at all is a loss of 1 and no delay.
  auto link_began = begin;
  // The starting point moves on at each link end, so the second link's rounds are measured from
  // the first link's end. The time of a call is taken by the recorder, in the same steady clock as
  // begin.
  for (const auto& c : calls) {
    if (c.kind == Call::kLinkEnd) link_began = c.at;
    if (c.kind != Call::kLinkRound) continue;
    const auto most = std::chrono::duration_cast<std::chrono::milliseconds>(c.at - link_began).count();
    // Only "cu" has a lower bound, the 150 ms its node holds each echo. That node's hold therefore
    // counts as part of the round trip.
    EXPECT_GE(c.delayMs, c.label == "cu" ? 150 : 0) << c.label;
    EXPECT_LE(c.delayMs, most) << c.label;
  }
  for (const auto& r : notic_->Calls(Call::kLinkRound, "df")) EXPECT_EQ(r.delayMs, 0);

  // What the nodes saw: one authentication and 500 probes each, in order.
  for (ProbeNode* n : {&plain, &dropping, &delaying, &silent}) {
    auto auths = n->Auths();
    ASSERT_EQ(auths.size(), 1u);
    EXPECT_EQ(auths[0].sessionId, "sess-9");
    EXPECT_EQ(auths[0].instanceNo, "inst-9");
    auto probes = n->Probes();
    // Five rounds of 100 probes. The silent node gets them all too, so sending must not wait for
    // an echo.
    ASSERT_EQ(probes.size(), 500u);
    // ASSERT stops at the first probe out of order instead of printing up to 500 failures.
    for (int s = 0; s < 500; ++s) ASSERT_EQ(probes[s].seq, s);
    EXPECT_EQ(probes[0].sessionId, "sess-9");
    EXPECT_EQ(n->BadMessages(), 0);
  }
  // Every second of 500 probes is answered, which makes 250 echoes. This proves that the node
  // really dropped some, and that the loss of 0 above is the effect of whole-number division.
  EXPECT_EQ(dropping.EchoesSent(), 250);
  EXPECT_EQ(silent.EchoesSent(), 0);
  // Echoes held for 150 ms have long been coming back when the last probe leaves, so it must carry
  // a round trip of at least that much.
  EXPECT_GE(delaying.Probes().back().lastRtt, 150) << "probes carry the latest round trip";

  // One upload of the four entry points.
  Json::Value up = Upload();
  // Upload has waited for the first request; a second one would mean that links are uploaded one
  // by one.
  EXPECT_EQ(platform_.RequestCount(kCollectPath), 1u);
  EXPECT_EQ(up["metricType"].asString(), "STAT_INFO");
  EXPECT_EQ(up["collectType"].asString(), "NET_STATE");
  EXPECT_EQ(up["businessType"].asString(), "CLOUD_PHONE");
  EXPECT_EQ(up["collectSource"].asString(), "WINDOWS_SDK");
  EXPECT_GT(up["collectTime"].asInt64(), 1700000000000LL);
  const Json::Value& data = up["data"];
  EXPECT_EQ(data["sessionId"].asString(), "sess-9");
  EXPECT_EQ(data["instanceNo"].asString(), "inst-9");
  EXPECT_EQ(data["udpNetState"].size(), 0u);
  ASSERT_EQ(data["wsNetState"].size(), 4u);
  const char* isps[] = {"CHINA_MOBILE", "CHINA_TELECOM", "CHINA_UNICOM", "DEFAULT"};
  for (Json::ArrayIndex i = 0; i < 4; ++i) {
    const Json::Value& item = data["wsNetState"][i];
    EXPECT_EQ(item["ispCode"].asString(), isps[i]);
    EXPECT_EQ(item["label"].asString(), labels[i]);
    EXPECT_EQ(item["webSocketDomain"].asString(), "127.0.0.1");
    // True for "df" as well, although none of its probes came back: the state follows the
    // authentication, not the echoes.
    EXPECT_TRUE(item["netState"].asBool());
    EXPECT_EQ(item["externalIp"].asString(), "198.51.100.23");
    EXPECT_EQ(item["location"].asString(), "loopback-zone");
    EXPECT_EQ(item["ipcName"].asString(), "probe-ipc");
    std::vector<int> reported;
    // Compares the values in order, so the five rounds must be uploaded in the sequence in which
    // they were reported.
    for (const auto& r : notic_->Calls(Call::kLinkRound, labels[i])) reported.push_back(r.delayMs);
    EXPECT_EQ(Ints(item["delay"]), reported) << "the uploaded delays are the reported ones";
  }
  EXPECT_EQ(data["wsNetState"][0]["webSocketPort"].asInt(), plain.port());
}

TEST_F(NetQualityTest, QuickTestReportsEachLinkFailureWithItsCode) {
  ProbeNode& good = Node();
  ProbeNode::Options refuse_auth;
  // Any code but 0 refuses the link; the node answers properly, so this is a failed authentication
  // and not a timeout.
  refuse_auth.auth_code = 1003;
  ProbeNode& refusing = Node(refuse_auth);
  ProbeNode::Options silent;
  // This node accepts the connection and takes the request but never replies, so its link has to
  // run into the wait for authentication.
  silent.answer_auth = false;
  ProbeNode& mute = Node(silent);
  ProbeNode::Options refuse_upgrade;
  // Here the WebSocket upgrade is refused, so the link never counts as connected and no
  // authentication can follow.
  refuse_upgrade.refuse = true;
  ProbeNode& closed = Node(refuse_upgrade);
  vxtest::SilentListener black_hole;
  ASSERT_TRUE(black_hole.Start());
  platform_.SetReply(kLinkCheckPath,
                     HttpReply(200, NodeList("inst-9", {{"DEFAULT", "good", "127.0.0.1", good.port()},
                                                        {"CHINA_MOBILE", "refused", "127.0.0.1", refusing.port()},
                                                        {"CHINA_TELECOM", "mute", "127.0.0.1", mute.port()},
                                                        {"CHINA_UNICOM", "closed", "127.0.0.1", closed.port()},
                                                        {"SATELLITE", "hole", "127.0.0.1", black_hole.port()}})));
  auto service = Create();
  ASSERT_TRUE(service);
  // The mute node and the black hole each hold their link for the whole
  // wait; the wait is long enough that one wait with the others' work beside
  // it stays clearly below two waits one after the other.
  constexpr auto kWait = 4000ms;
  // Taken before Start, so the measured time includes the full wait of the slowest link and the
  // lower bound further down holds.
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(service->Start("inst-9", false, static_cast<int32_t>(kWait.count())), 1);
  ASSERT_TRUE(notic_->WaitForEnd(1, 60s));
  const auto took = std::chrono::steady_clock::now() - begin;

  struct Expect {
    const char* label;
    int isp;
    int code;
    const char* text;
  };
  // The order is that of the node list, because the upload is checked by index below. A refused
  // upgrade and a listener that stays silent give the same code, as neither link was ever
  // connected; "SATELLITE" has no number of its own and becomes -1.
  const Expect expects[] = {
      {"good", 0, 0, "success"},
      {"refused", 1, 60712004, "Auth failed"},
      {"mute", 2, 60712003, "Auth timeout"},
      {"closed", 3, 60712002, "Connect timeout"},
      {"hole", -1, 60712002, "Connect timeout"},
  };
  for (const auto& e : expects) {
    // Looked up by label, since links that run at the same time may end in any order.
    auto ends = notic_->Calls(Call::kLinkEnd, e.label);
    ASSERT_EQ(ends.size(), 1u) << e.label;
    EXPECT_EQ(ends[0].ispCode, e.isp) << e.label;
    EXPECT_EQ(ends[0].code, e.code) << e.label;
    EXPECT_EQ(ends[0].message, e.text) << e.label;
  }
  // The refusal is still an answer: both answering nodes are reported.
  auto auths = notic_->Calls(Call::kLinkAuth);
  ASSERT_EQ(auths.size(), 2u);
  // A set, because either of the two answers may come first.
  std::set<std::string> answered = {auths[0].label, auths[1].label};
  EXPECT_EQ(answered, (std::set<std::string>{"good", "refused"}));
  // The quick test stops after authentication: no rounds are reported, and even the good node sees
  // no probe.
  EXPECT_TRUE(notic_->Calls(Call::kLinkRound).empty());
  EXPECT_EQ(good.Probes().size(), 0u);
  auto end = notic_->Calls(Call::kTestEnd);
  ASSERT_EQ(end.size(), 1u);
  // Four of five links failed, yet the test ends with 0; failures of single links show in their
  // own callbacks.
  EXPECT_EQ(end[0].code, 0);
  EXPECT_EQ(notic_->Calls().back().kind, Call::kTestEnd);
  // All links at once: the two waits did not add up link by link.
  EXPECT_GE(took, kWait);
  // Two links each use up 4 s. Side by side the test takes a little over 4 s, one after the other
  // it would take at least 8.
  EXPECT_LT(took, 2 * kWait);

  Json::Value up = Upload();
  const Json::Value& ws = up["data"]["wsNetState"];
  ASSERT_EQ(ws.size(), 5u);
  for (Json::ArrayIndex i = 0; i < 5; ++i) {
    EXPECT_EQ(ws[i]["label"].asString(), expects[i].label);
    // Just the first entry, the good node, counts as up. The refused one connected and answered,
    // but that is not enough.
    EXPECT_EQ(ws[i]["netState"].asBool(), i == 0) << expects[i].label;
    EXPECT_EQ(ws[i]["delay"].size(), 0u);
  }
  EXPECT_EQ(ws[0]["externalIp"].asString(), "198.51.100.23");
  EXPECT_EQ(ws[1]["externalIp"].asString(), "") << "a refused link keeps nothing of the reply";
}

TEST_F(NetQualityTest, EntryPointsAreReachedOverWss) {
  ProbeNode::Options tls;
  tls.tls = true;
  ProbeNode& node = Node(tls);
  platform_.SetReply(kLinkCheckPath, HttpReply(200, NodeList("inst-9", {{"DEFAULT", "d", "localhost", node.port()}})));
  auto service = Create(true);
  ASSERT_TRUE(service);
  ASSERT_EQ(service->Start("inst-9", false, 5000), 1);
  ASSERT_TRUE(notic_->WaitForEnd(1, 20s));
  auto ends = notic_->Calls(Call::kLinkEnd);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].code, 0);
  EXPECT_EQ(node.Auths().size(), 1u);
}

TEST_F(NetQualityTest, NodeListFailuresEndTheTestWithTheirCodes) {
  struct Case {
    const char* name;
    HttpReply reply;
    int code;
    std::string text;
  };
  Json::Value refused(Json::objectValue);
  // The transfer itself succeeds with status 200; the refusal is in the body. The test must then
  // end with the platform's own code and message, not with one of the client's.
  refused["code"] = 1001;
  refused["msg"] = "instance offline";
  refused["data"] = Json::Value();
  // The cases go from the outside in: no reply, a bad status, a refusal in the body, and a valid
  // list without a match. A missing instance and a missing node share one code. The entries' port
  // 1 is never contacted, because the lookup fails first.
  std::vector<Case> cases = {
      {"transfer failed", HttpReply(200, "").Drop(), 60702007, "Http Req for get-link-check-info failed"},
      {"status 404", HttpReply(404, "", "text/plain"), 60702008, "Http Req for get-link-check-info can not get 200"},
      {"service code", HttpReply(200, Json::writeString(Json::StreamWriterBuilder(), refused)), 1001,
       "instance offline"},
      {"instance not listed", HttpReply(200, NodeList("inst-elsewhere", {{"DEFAULT", "d", "127.0.0.1", 1}})),
       60702009, "Http Req for get-link-check-info check info failed"},
      {"node not listed", HttpReply(200, NodeList("inst-9", {{"DEFAULT", "d", "127.0.0.1", 1}}, "node-7")),
       60702009, "Http Req for get-link-check-info check info failed"},
  };
  auto service = Create();
  ASSERT_TRUE(service);
  // The interface does not offer the number of running tests, so the check needs the concrete
  // class.
  auto* impl = dynamic_cast<tool_interface::CNetQualityTest*>(service.get());
  ASSERT_NE(impl, nullptr);
  int64_t id = 0;
  for (const auto& c : cases) {
    platform_.SetReply(kLinkCheckPath, c.reply);
    // Failed tests use up their ids as well: the five cases run as 1 to 5 on one service.
    ASSERT_EQ(service->Start("inst-9", true, 1000), ++id) << c.name;
    ASSERT_TRUE(notic_->WaitForEnd(id, 20s)) << c.name;
    auto ends = notic_->Calls(Call::kTestEnd, "", id);
    ASSERT_EQ(ends.size(), 1u) << c.name;
    EXPECT_EQ(ends[0].code, c.code) << c.name;
    EXPECT_EQ(ends[0].message, c.text) << c.name;
    // Checked right after the end was seen, without a further wait, so the test has to be removed
    // before its end is reported.
    EXPECT_EQ(impl->TestCount(), 0u) << c.name << ": the test is forgotten";
  }
  EXPECT_EQ(notic_->Count(), cases.size()) << "nothing but the ends";
  // A test that never got its node list has measured nothing and uploads nothing.
  EXPECT_EQ(platform_.RequestCount(kCollectPath), 0u);
}

TEST_F(NetQualityTest, IdsCountUpAndStartAfterStopIsRefused) {
  platform_.SetReply(kLinkCheckPath, HttpReply(404, "", "text/plain"));
  auto service = Create();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->Start("inst-9", false, 1000), 1);
  EXPECT_EQ(service->Start("inst-9", false, 1000), 2);
  // A null instance is refused at once. The request count below stays at 2, so it never reaches
  // the platform.
  EXPECT_EQ(service->Start(nullptr, false, 1000), -1);
  // The two tests run independently and either may end first. The waits look at what has been
  // recorded, so their order does not matter.
  ASSERT_TRUE(notic_->WaitForEnd(2, 20s));
  ASSERT_TRUE(notic_->WaitForEnd(1, 20s));
  service->Stop();
  const size_t asked = platform_.RequestCount(kLinkCheckPath);
  EXPECT_EQ(asked, 2u);
  // Stop is final: the service does not accept another test, and StopTest is still allowed
  // afterwards.
  EXPECT_EQ(service->Start("inst-9", false, 1000), -1);
  service->StopTest(99);  // an unknown id does nothing
  EXPECT_EQ(platform_.RequestCount(kLinkCheckPath), asked) << "no request after Stop";
}

TEST_F(NetQualityTest, ANodeListAfterStopTestIsDropped) {
  ProbeNode& node = Node();
  // The replies are handed out in order: the first test gets the good list, held back until it is
  // released, and the second test gets the 404.
  platform_.Script(kLinkCheckPath, {HttpReply(200, NodeList("inst-9", {{"DEFAULT", "d", "127.0.0.1", node.port()}})).Stall(),
                                    HttpReply(404, "", "text/plain")});
  auto service = Create();
  ASSERT_TRUE(service);
  ASSERT_EQ(service->Start("inst-9", false, 1000), 1);
  // Without this wait StopTest could come before the request was made, and the second test might
  // then receive the stalled reply.
  ASSERT_TRUE(platform_.WaitForRequests(1, 10s, kLinkCheckPath));
  service->StopTest(1);
  // Released only after StopTest, so a valid list with a reachable node arrives for a test that no
  // longer exists.
  platform_.http().ReleaseStalled();
  // A later test's reply comes after the released one.
  ASSERT_EQ(service->Start("inst-9", false, 1000), 2);
  // The second test serves as a marker: once it has ended, the late reply has had its chance to
  // cause something, and its absence can be checked without a fixed sleep.
  ASSERT_TRUE(notic_->WaitForEnd(2, 20s));
  EXPECT_TRUE(notic_->Calls(Call::kTestEnd, "", 1).empty());
  // The single callback is the end of test 2. A test stopped while waiting for its list reports no
  // end, and its node is never contacted.
  EXPECT_EQ(notic_->Count(), 1u);
  EXPECT_TRUE(node.Auths().empty());
}

TEST_F(NetQualityTest, StopTestDuringTheProbesEndsPromptlyWithNoLateCallback) {
  ProbeNode& first = Node();
  ProbeNode& second = Node();
  platform_.SetReply(kLinkCheckPath, HttpReply(200, NodeList("inst-9", {{"DEFAULT", "a", "127.0.0.1", first.port()},
                                                                        {"DEFAULT", "b", "127.0.0.1", second.port()}})));
  auto service = Create();
  ASSERT_TRUE(service);
  // In a full test the links run in turn, so while "a" is being probed "b" has not been touched
  // yet; that is what the check on the second node relies on.
  ASSERT_EQ(service->Start("inst-9", true, 5000), 1);
  // Well into the probes: the first round has been reported.
  ASSERT_TRUE(notic_->WaitFor([](const std::vector<Call>& c) {
    for (const auto& x : c)
      if (x.kind == Call::kLinkRound) return true;
    return false;
  }, 20s));
  const auto begin = std::chrono::steady_clock::now();
  service->StopTest(1);
  const auto took = std::chrono::steady_clock::now() - begin;
  // The remaining rounds are caught below by the probes the node saw; here,
  // StopTest does not sit out the 5-s wait for the link's close either.
  EXPECT_LT(took, 2500ms) << "the current burst and the close, not the remaining rounds";

  // Taken right after StopTest returned. Everything due must already be counted here, since any
  // growth later on is treated as a late callback.
  const size_t calls = notic_->Count();
  auto end = notic_->Calls(Call::kTestEnd);
  ASSERT_EQ(end.size(), 1u) << "the end is reported before StopTest returns";
  EXPECT_EQ(end[0].code, 0);
  auto link = notic_->Calls(Call::kLinkEnd);
  ASSERT_EQ(link.size(), 1u) << "no further link is tried";
  EXPECT_EQ(link[0].label, "a");
  // A stop during the probes is not a failure of the link, which was connected and authenticated:
  // it ends with 0, unlike a link stopped while still waiting for its answer.
  EXPECT_EQ(link[0].code, 0);
  EXPECT_TRUE(second.Auths().empty());
  // Probes sent just before the link closed may still be on their way; once
  // the node has seen the close, it has read them all.
  ASSERT_TRUE(first.server().WaitFor([&first] {
    // The probe count is final only when every connection is closed; reading it earlier could make
    // the comparison at the end fail on a probe still in transit.
    for (const auto& c : first.server().Connections())
      if (!c->IsClosed()) return false;
    return true;
  })) << "the link is closed when StopTest returns";
  const size_t probes = first.Probes().size();
  // Fewer than the full 500 shows that the sending was cut short and did not run to its end behind
  // the caller's back.
  EXPECT_LT(probes, 500u);
  // What was collected is still uploaded.
  Json::Value up = Upload();
  EXPECT_TRUE(up["data"]["wsNetState"][0]["netState"].asBool());
  // The first round was reported before the stop, so at least its delay must be in the record.
  EXPECT_GE(up["data"]["wsNetState"][0]["delay"].size(), 1u);
  // Nothing follows: no round from the timer, no probe from the burst loop,
  // within more than a timer period.
  EXPECT_FALSE(notic_->WaitFor([calls](const std::vector<Call>& c) { return c.size() > calls; }, 1500ms));
  // The same number as at the close: no probe was sent during the 1.5 s in between.
  EXPECT_EQ(first.Probes().size(), probes);
}

TEST_F(NetQualityTest, StopInterruptsTheWaitsOfEveryTest) {
  ProbeNode::Options silent;
  silent.answer_auth = false;
  ProbeNode& mute = Node(silent);
  platform_.SetReply(kLinkCheckPath, HttpReply(200, NodeList("inst-9", {{"DEFAULT", "m1", "127.0.0.1", mute.port()},
                                                                        {"DEFAULT", "m2", "127.0.0.1", mute.port()}})));
  auto service = Create();
  ASSERT_TRUE(service);
  ASSERT_EQ(service->Start("inst-9", false, 20000), 1);
  // Only when both requests have arrived are both links known to be in the wait that Stop has to
  // break; an earlier Stop would test a different state.
  ASSERT_TRUE(mute.server().WaitFor([&] { return mute.Auths().size() == 2; }, 10s));
  const auto begin = std::chrono::steady_clock::now();
  service->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s) << "under half of the 20 s wait";
  auto ends = notic_->Calls(Call::kLinkEnd);
  ASSERT_EQ(ends.size(), 2u);
  // 60712001 stands for the interruption. The timeout code 60712003 would mean that the wait had
  // run out instead of being broken off.
  for (const auto& e : ends) EXPECT_EQ(e.code, 60712001);
  // Stop reports the end just as a regular finish does, exactly once and before it returns.
  ASSERT_EQ(notic_->Calls(Call::kTestEnd).size(), 1u);
  EXPECT_EQ(service->Start("inst-9", false, 1000), -1);
}

TEST_F(NetQualityTest, ReleasingTheServiceStopsItsTests) {
  ProbeNode::Options silent;
  silent.answer_auth = false;
  ProbeNode& mute = Node(silent);
  platform_.SetReply(kLinkCheckPath, HttpReply(200, NodeList("inst-9", {{"DEFAULT", "m", "127.0.0.1", mute.port()}})));
  // The returned pointer is dropped on purpose: a second reference would keep the service alive
  // beyond the reset below.
  Create();
  ASSERT_TRUE(service_);
  ASSERT_EQ(service_->Start("inst-9", false, 20000), 1);
  ASSERT_TRUE(mute.server().WaitFor([&] { return mute.Auths().size() == 1; }, 10s));
  // Shows whether something else, such as a running test, still holds the service after the last
  // outside reference is gone.
  std::weak_ptr<INetQualityTest> weak = service_;
  const auto begin = std::chrono::steady_clock::now();
  // The destructor runs inside this call and has to stop the waiting test by itself. TearDown then
  // finds service_ empty and does nothing.
  service_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s) << "under half of the 20 s wait";
  EXPECT_TRUE(weak.expired());
  ASSERT_EQ(notic_->Calls(Call::kTestEnd).size(), 1u) << "its test ended before the release returned";
  // The link ends with the same interruption code as after an explicit Stop.
  EXPECT_EQ(notic_->Calls(Call::kLinkEnd)[0].code, 60712001);
}

}  // namespace
