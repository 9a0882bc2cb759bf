// Whole sessions against the fake platform (signed HTTPS on loopback), fake
// phone nodes (ws and wss with the test CA) and a real "kddata" file in a
// temporary folder.
#include <gtest/gtest.h>

#include <future>

#include "sdk/channel_interface/frame.h"
#include "sdk/kd_data_interface/session_record.h"
#include "sdk/kd_data_interface/tests/test_support.h"
#include "testing/fake_node/fake_node.h"
#include "testing/fake_platform/fake_platform.h"
#include "testing/http_server/held_port.h"

namespace {

using namespace kdtest;
using namespace kd_data_interface;
using namespace channel_interface;
using vxtest::FakeNode;
using vxtest::FakePlatform;
using vxtest::HttpReply;
using vxtest::NodeMessage;

const ::testing::Environment* const kTrust =
    ::testing::AddGlobalTestEnvironment(new kdtest::TrustTestCa);

constexpr char kConnectPath[] = "/sdk/instance/phone-connect";
constexpr char kRefreshPath[] = "/sdk/instance/refresh-session";
constexpr char kCollectPath[] = "/stat/message/collect";

Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string err;
  r->parse(text.data(), text.data() + text.size(), &v, &err);
  return v;
}

std::string Compact(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

std::string CodeReply(int code, const std::string& msg) {
  Json::Value root(Json::objectValue);
  root["code"] = code;
  root["msg"] = msg;
  root["data"] = Json::Value();
  return Compact(root);
}

Json::Value Stream(int port) {
  Json::Value s(Json::objectValue);
  s["webSocketDomain"] = "127.0.0.1";
  s["webSocketPort"] = port;
  return s;
}

// A phone-connect reply naming the default node and one node per operator.
std::string ConnectReply(const std::string& session, int port,
                         const std::vector<std::tuple<std::string, std::string, int>>& isps) {
  Json::Value d(Json::objectValue);
  d["sessionId"] = session;
  d["instanceNo"] = "pad-1";
  d["sessionSignExpireTime"] = "4102444800000";
  d["sessionExpireTime"] = "4102444800000";
  d["streamInfo"] = Stream(port);
  d["subStreamInfoList"] = Json::Value(Json::arrayValue);
  for (const auto& [code, label, p] : isps) {
    Json::Value e = Stream(p);
    e["ispCode"] = code;
    e["label"] = label;
    d["subStreamInfoList"].append(e);
  }
  Json::Value root(Json::objectValue);
  root["code"] = 0;
  root["msg"] = "success";
  root["data"] = d;
  return Compact(root);
}

FakeNode::Options NodeOptions(bool tls, bool video = false) {
  FakeNode::Options o;
  o.tls = tls;
  o.codecs = "264,265";
  if (video) {
    streams::VideoSpec v;
    v.width = 320;
    v.height = 240;
    v.frames = 10;
    o.video = v;
    o.max_stream_ms = 5000;
  }
  return o;
}

// One test's world: platform, node, store, collector and the session's
// settings; sessions made here are ended before the world goes.
struct Fixture {
  TestWorld world;
  FakePlatform platform;
  std::unique_ptr<FakeNode> node;
  KdVideoParam video;
  KdDataSystemParam sys;
  bool tls;
  std::vector<std::shared_ptr<CKDDataControl>> sessions;

  explicit Fixture(bool tlsNode = false, bool streamVideo = false) : tls(tlsNode) {
    node = std::make_unique<FakeNode>(NodeOptions(tls, streamVideo));
    EXPECT_TRUE(platform.Start());
    EXPECT_TRUE(node->Start());
    platform.SetStreamAddress("127.0.0.1", node->port());
    sys.useWss = tls;
    sys.reconnectInterval = 1000;
  }
  ~Fixture() {
    for (auto& s : sessions) s->UnInit();
    sessions.clear();
  }

  std::shared_ptr<CKDDataControl> Session(std::shared_ptr<RecordingOwner> owner,
                                          bool ownerReportsFirstFrame = true,
                                          const std::string& ak = "") {
    auto d = ownerReportsFirstFrame
                 ? std::dynamic_pointer_cast<CKDDataControl>(
                       IKDInternalDataInterface::CreateInternalDataInterface())
                 : std::dynamic_pointer_cast<CKDDataControl>(IKDDataInterface::Create());
    EXPECT_TRUE(d);
    int rc = d->Init("user-1", ak.empty() ? platform.access_key().c_str() : ak.c_str(),
                     platform.secret_key().c_str(), "pad-1", 0, owner, &video, &sys, 0,
                     platform.BaseUrl().c_str());
    EXPECT_EQ(rc, 0);
    sessions.push_back(d);
    return d;
  }
  // Starts and waits for the play result.
  std::shared_ptr<CKDDataControl> Playing(std::shared_ptr<RecordingOwner> owner,
                                          bool ownerReportsFirstFrame = true) {
    auto d = Session(owner, ownerReportsFirstFrame);
    EXPECT_EQ(0, d->Start());
    EXPECT_TRUE(owner->WaitCount("OnPlayNotic", 1)) << "no play result";
    return d;
  }
  void End(const std::shared_ptr<CKDDataControl>& d) {
    d->UnInit();
    sessions.erase(std::remove(sessions.begin(), sessions.end(), d), sessions.end());
  }
};

bool SignedWith(const FakePlatform::Received& r, const std::string& ak, const std::string& sk) {
  using gate_interface::IEncryption;
  const std::string time = r.http.Header("Platform-Request-DateTime");
  return r.http.Header("Platform-Access-Key") == ak &&
         r.http.Header("Platform-Request-Signature") ==
             IEncryption::HmacSha256(sk, time + "#" + IEncryption::Sha256(r.http.body));
}

// ----------------------------------------------------------------------------

TEST(DataSession, StartSignsConnectsAuthenticatesPlaysAndDelivers) {
  Fixture f(/*tls=*/true, /*streamVideo=*/true);
  auto owner = std::make_shared<RecordingOwner>();
  auto d = f.Playing(owner);

  // One signed phone-connect naming the phone and the user.
  auto reqs = f.platform.Requests(kConnectPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].signed_request);
  EXPECT_TRUE(reqs[0].signature_ok);
  Json::Value body = Parse(reqs[0].http.body);
  EXPECT_EQ(body["instanceNo"].asString(), "pad-1");
  EXPECT_EQ(body["userId"].asString(), "user-1");
  EXPECT_FALSE(body.isMember("sdkStreamLevel"));

  // Authentication and play carry the session and the requested stream.
  auto auth = f.node->Received(kAuthReq);
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].S("sessionId"), "fake-session-0001");
  EXPECT_EQ(auth[0].S("instanceNo"), "pad-1");
  EXPECT_EQ(auth[0].S("sdkVersion"), "1.20.2");
  EXPECT_EQ(auth[0].I("clientType"), 3);
  EXPECT_EQ(auth[0].I("playMode"), 0);
  EXPECT_EQ(auth[0].I("protocol"), 2);
  EXPECT_EQ(owner->Events("OnChooseVideoFormat").at(0).n, (std::vector<int64_t>{264, 265}));
  auto play = f.node->Received(kPlayReq);
  ASSERT_EQ(play.size(), 1u);
  EXPECT_EQ(play[0].I("vCodec"), 264);
  EXPECT_EQ(play[0].I("width"), 720);
  EXPECT_EQ(play[0].I("height"), 1280);
  EXPECT_EQ(play[0].I("fps"), 30);
  EXPECT_EQ(play[0].I("bitrate"), 2048);
  EXPECT_EQ(play[0].I("aCodec"), 1);
  EXPECT_EQ(play[0].I("samplerate"), 48000);
  EXPECT_EQ(play[0].I("channel"), 2);
  EXPECT_EQ(play[0].S("sessionId"), "fake-session-0001");

  auto pn = owner->Events("OnPlayNotic").at(0);
  EXPECT_EQ(pn.n[0], 0);
  EXPECT_EQ(pn.n[1], 264);
  EXPECT_EQ(pn.n[4], 720);
  ASSERT_TRUE(owner->WaitCount("OnIspChangeNotic", 1));
  EXPECT_EQ(owner->Events("OnIspListNotic").at(0).n, (std::vector<int64_t>{0}));
  EXPECT_EQ(owner->Events("OnIspChangeNotic").at(0).n, (std::vector<int64_t>{0}));
  EXPECT_TRUE(owner->WaitError(0));
  ASSERT_TRUE(f.node->WaitForCount(kInputModeReq, 1));
  EXPECT_EQ(f.node->Received(kInputModeReq)[0].I("inputMode"), 0);

  // The node's H.264 stream reaches the owner as it was sent.
  ASSERT_TRUE(owner->WaitVideo(3));
  auto first = owner->Events("FirstVideo").at(0);
  EXPECT_GT(first.n[2], 5);
  EXPECT_EQ(first.s[0].substr(0, 4), std::string("\0\0\0\1", 4));

  // Every notice of the node.
  ASSERT_TRUE(f.node->SendMsgTransReq("svc", "hello"));
  ASSERT_TRUE(f.node->SendMsgTransRes(3, "svc2", "m"));
  ASSERT_TRUE(f.node->SendSensorRequest(2, 1));
  ASSERT_TRUE(f.node->SendClipboard("clip"));
  ASSERT_TRUE(f.node->SendCursor(1));
  ASSERT_TRUE(f.node->SendOutScreen(1, 30, 2000, 720, 1280));
  ASSERT_TRUE(f.node->SendAvPlayRes(0, "ok"));
  ASSERT_TRUE(f.node->SendAvConfRes(0, "conf", 25, 1500, 540, 960));
  ASSERT_TRUE(f.node->SendMicRequest(1, 1, 48000));
  ASSERT_TRUE(f.node->SendCameraRequest(1, 1, 640, 480));
  ASSERT_TRUE(f.node->SendSetRotationRes(0));
  ASSERT_TRUE(f.node->SendAudio({1, 2, 3}));
  ASSERT_TRUE(owner->WaitCount("OnSetRotationRes", 1));
  ASSERT_TRUE(owner->WaitCount("OnDelayNotic", 1)) << "the delay probe's echo";

  struct Want {
    const char* name;
    std::vector<int64_t> n;
    std::vector<std::string> s;
  } wants[] = {
      {"OnMsgTransReq", {}, {"svc", "hello"}},
      {"OnMsgTransRes", {3}, {"svc2", "m"}},
      {"OnSensorNotic", {2, 1}, {}},
      {"OnClipboardNotic", {}, {"clip"}},
      {"OnCursorNotic", {1}, {}},
      {"OnScreenNotic", {1, 30, 2000, 720, 1280}, {}},
      {"OnPlayControlRes", {0}, {"ok"}},
      {"OnSetVideoParamRes", {0, 25, 1500, 540, 960}, {"conf"}},
      {"OnMicNotic", {1, 48000}, {}},
      {"OnCameraNotic", {1, 1, 640, 480}, {}},
      {"OnSetRotationRes", {0}, {}},
  };
  for (const auto& w : wants) {
    auto ev = owner->Events(w.name);
    ASSERT_EQ(ev.size(), 1u) << w.name;
    EXPECT_EQ(ev[0].n, w.n) << w.name;
    EXPECT_EQ(ev[0].s, w.s) << w.name;
  }
  EXPECT_GE(owner->audio_count.load(), 1);
  // The phone's message-transfer request is answered with code 0.
  ASSERT_TRUE(f.node->WaitForCount(kMsgTransRes, 1));
  EXPECT_EQ(f.node->Received(kMsgTransRes)[0].S("service"), "svc");
  EXPECT_EQ(f.node->Received(kMsgTransRes)[0].I("code"), 0);
  // A confirmed video change updates the layer's copy.
  KdVideoParam v = d->video_param();
  EXPECT_EQ(v.fps, 25);
  EXPECT_EQ(v.bitrate, 1500);
  EXPECT_EQ(v.width, 540);
  EXPECT_EQ(v.height, 960);

  // The collector has the instance row and the play reports.
  auto rows = f.world.collector->Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.begin()->second, "pad-1|fake-session-0001|1|websocket");
  EXPECT_EQ(f.world.collector->Records(1, 10).size(), 1u);
  EXPECT_EQ(f.world.collector->Records(1, 1).size(), 1u);
  EXPECT_TRUE(f.world.collector->WaitRecord(1, 3));
  EXPECT_TRUE(f.world.collector->Records(1, 2).empty()) << "the owner reports its first frame";
}

TEST(DataSession, UnInitDeletesTheInstanceRecordAndNothingIsCalledLater) {
  Fixture f(false, /*streamVideo=*/true);
  auto owner = std::make_shared<RecordingOwner>();
  auto d = f.Playing(owner);
  ASSERT_TRUE(owner->WaitVideo(2));
  ASSERT_TRUE(owner->WaitCount("OnIspChangeNotic", 1));
  ASSERT_EQ(f.world.collector->Rows().size(), 1u);

  f.End(d);
  owner->closed = true;
  EXPECT_EQ(d->state(), 0);
  EXPECT_FALSE(d->started());
  EXPECT_TRUE(f.world.collector->Rows().empty()) << "the instance record is deleted";
  auto end = f.world.collector->Records(1, 4);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_GT(Data(end[0]).endPlayTime, 0);
  EXPECT_EQ(-1, d->SendInKeyReq(30, true));

  // Everything the node still sends to the old connection would pass the
  // same loop thread as a second session's whole start.
  f.node->SendClipboard("late");
  auto owner2 = std::make_shared<RecordingOwner>();
  auto d2 = f.Playing(owner2);
  ASSERT_TRUE(owner2->WaitVideo(2));
  EXPECT_EQ(owner->late.load(), 0);
  EXPECT_EQ(owner->Count("OnClipboardNotic"), 0u);
}

TEST(DataSession, SecondStartWithinTheCacheWindowMakesNoRequest) {
  Fixture f;
  auto owner = std::make_shared<RecordingOwner>();
  auto d = f.Playing(owner);
  f.End(d);

  // The row: one-way key, value not readable without the installation's key.
  const std::string key = MakeSessionKey("user-1", f.platform.access_key(), "pad-1");
  std::string value;
  ASSERT_EQ(1, f.world.store->SelectSessionCache(key.c_str(), 0, value));
  EXPECT_EQ(value.find("fake-session"), std::string::npos);
  gate_interface::PhoneConnectRsp stored;
  ASSERT_TRUE(ReadSessionRecord(TestUnprotect(value), stored));
  EXPECT_EQ(stored.sessionId, "fake-session-0001");
  EXPECT_EQ(stored.sessionSignExpireTime, 4102444800000);

  auto owner2 = std::make_shared<RecordingOwner>();
  auto d2 = f.Playing(owner2);
  EXPECT_EQ(f.platform.RequestCount(kConnectPath), 1u) << "the cache answered";
  ASSERT_EQ(f.node->Count(kAuthReq), 2u);
  EXPECT_EQ(f.node->Received(kAuthReq)[1].S("sessionId"), "fake-session-0001");
  EXPECT_EQ(-1, d2->Start()) << "a second Start on the same object";
  f.End(d2);

  // Less than ten minutes left: the row is not used.
  f.world.now_ms = 4102444800000 - 599999;
  auto owner3 = std::make_shared<RecordingOwner>();
  auto d3 = f.Playing(owner3);
  EXPECT_EQ(f.platform.RequestCount(kConnectPath), 2u);

  // The node refusing the session (60309013) drops the row.
  ASSERT_TRUE(f.node->SendError(60309013, "session gone"));
  ASSERT_TRUE(owner3->WaitError(60309013));
  EXPECT_EQ(0, f.world.store->SelectSessionCache(key.c_str(), 0, value));
  EXPECT_FALSE(d3->system_param().autoReconnect);
  EXPECT_TRUE(f.world.collector->WaitRecord(0, 5));
}

// The node named by a cached session has gone (the phone moved): at its
// first failed connection, before it ever played, the row is dropped and the
// platform asked once, without a word to the owner (an owner that ends a
// start at its first error would otherwise never reach the new session);
// the new session plays and is the one cached.
TEST(DataSession, CachedSessionWhoseNodeMovedAsksThePlatformOnce) {
  Fixture f;
  auto owner = std::make_shared<RecordingOwner>();
  f.End(f.Playing(owner));
  ASSERT_EQ(f.platform.RequestCount(kConnectPath), 1u);

  f.node.reset();  // the old node is gone; the platform names another
  FakeNode moved(NodeOptions(false));
  ASSERT_TRUE(moved.Start());
  f.platform.SetStreamAddress("127.0.0.1", moved.port());

  auto owner2 = std::make_shared<RecordingOwner>();
  auto d2 = f.Session(owner2);
  ASSERT_EQ(0, d2->Start());
  ASSERT_TRUE(owner2->WaitCount("OnPlayNotic", 1, std::chrono::seconds(20)));
  EXPECT_EQ(f.platform.RequestCount(kConnectPath), 2u);
  EXPECT_EQ(moved.Count(kAuthReq), 1u);
  EXPECT_EQ(owner2->ErrorCount(KD_DATA_WS_DISCONNECT), 0);
  EXPECT_TRUE(d2->system_param().autoReconnect);
  const std::string key = MakeSessionKey("user-1", f.platform.access_key(), "pad-1");
  std::string value;
  ASSERT_EQ(1, f.world.store->SelectSessionCache(key.c_str(), 0, value));
  gate_interface::PhoneConnectRsp stored;
  ASSERT_TRUE(ReadSessionRecord(TestUnprotect(value), stored));
  EXPECT_EQ(stored.streamInfo.webSocketPort, moved.port());
  f.End(d2);

  // A cached session that played once keeps its row when its node is lost.
  auto owner3 = std::make_shared<RecordingOwner>();
  auto d3 = f.Playing(owner3);
  EXPECT_EQ(f.platform.RequestCount(kConnectPath), 2u) << "the cache answered";
  ASSERT_TRUE(moved.CloseConnection());
  ASSERT_TRUE(owner3->WaitCount("OnPlayNotic", 2));
  EXPECT_EQ(f.platform.RequestCount(kConnectPath), 2u);
}

// A kept session belongs to the platform address that gave it: the same
// user, key and phone on another address (the platform moved to other
// ports) ask that address afresh and never dial the nodes the old session
// names, nor does a row written before addresses were kept.
TEST(DataSession, SessionKeptFromAnotherPlatformAddressIsNeitherUsedNorDialled) {
  Fixture f;
  f.End(f.Playing(std::make_shared<RecordingOwner>()));  // kept from f.platform
  const size_t firstNodeConnections = f.node->ConnectionCount();
  ASSERT_EQ(firstNodeConnections, 1u);

  FakePlatform other;  // the same keys, another address
  FakeNode otherNode(NodeOptions(false));
  ASSERT_TRUE(other.Start());
  ASSERT_TRUE(otherNode.Start());
  ASSERT_NE(other.BaseUrl(), f.platform.BaseUrl());
  other.SetStreamAddress("127.0.0.1", otherNode.port());
  auto startOn = [&](const FakePlatform& platform) {
    auto owner = std::make_shared<RecordingOwner>();
    auto d = std::dynamic_pointer_cast<CKDDataControl>(IKDInternalDataInterface::CreateInternalDataInterface());
    EXPECT_EQ(0, d->Init("user-1", platform.access_key().c_str(), platform.secret_key().c_str(), "pad-1", 0, owner,
                         &f.video, &f.sys, 0, platform.BaseUrl().c_str()));
    f.sessions.push_back(d);
    EXPECT_EQ(0, d->Start());
    EXPECT_TRUE(owner->WaitCount("OnPlayNotic", 1, std::chrono::seconds(20))) << "no play result";
    f.End(d);
  };
  const std::string key = MakeSessionKey("user-1", f.platform.access_key(), "pad-1");
  auto storedPlatform = [&] {
    std::string value, platform;
    gate_interface::PhoneConnectRsp stored;
    EXPECT_EQ(1, f.world.store->SelectSessionCache(key.c_str(), 0, value));
    EXPECT_TRUE(ReadSessionRecord(TestUnprotect(value), stored, &platform));
    return platform;
  };
  EXPECT_EQ(storedPlatform(), f.platform.BaseUrl());

  startOn(other);
  EXPECT_EQ(other.RequestCount(kConnectPath), 1u) << "the other address is asked";
  EXPECT_EQ(otherNode.Count(kAuthReq), 1u);
  EXPECT_EQ(f.node->ConnectionCount(), firstNodeConnections) << "the old session's node was dialled";
  EXPECT_EQ(storedPlatform(), other.BaseUrl()) << "the row now holds the other address's session";

  // Back on the first address: the other address's row is not used either.
  startOn(f.platform);
  EXPECT_EQ(f.platform.RequestCount(kConnectPath), 2u);
  EXPECT_EQ(otherNode.ConnectionCount(), 1u) << "the other address's node was dialled";

  // A row without an address (written before addresses were kept), naming
  // the other node: the platform is asked, the node never dialled.
  gate_interface::PhoneConnectRsp old;
  old.sessionId = "sid-without-address";
  old.sessionSignExpireTime = 4102444800000;
  old.streamInfo.webSocketDomain = "127.0.0.1";
  old.streamInfo.webSocketPort = otherNode.port();
  ASSERT_EQ(WriteSessionRecord(old).find("platformUrl"), std::string::npos);
  f.world.store->InsertSessionCache(key.c_str(), TestProtect(WriteSessionRecord(old)).c_str(),
                                    old.sessionSignExpireTime);
  startOn(f.platform);
  EXPECT_EQ(f.platform.RequestCount(kConnectPath), 3u);
  EXPECT_EQ(otherNode.ConnectionCount(), 1u) << "a row without an address was dialled";
  EXPECT_EQ(storedPlatform(), f.platform.BaseUrl());
}

// A cached session shown to a node that serves another phone now (the
// platform moved the ports): the node refuses it, the row goes and the
// platform is asked once; the owner hears of no error and sees one play,
// with the new session, which is the one cached afterwards.
TEST(DataSession, SessionTheNodeRefusesIsDroppedAndAskedAfreshOnce) {
  Fixture f;
  auto owner = std::make_shared<RecordingOwner>();
  f.End(f.Playing(owner));  // "fake-session-0001" is cached
  const std::string key = MakeSessionKey("user-1", f.platform.access_key(), "pad-1");
  std::string value;
  ASSERT_EQ(1, f.world.store->SelectSessionCache(key.c_str(), 0, value));

  f.node->SetAcceptSession([](const std::string& id) { return id == "sid-own"; });
  f.platform.SetReply(kConnectPath, HttpReply(200, ConnectReply("sid-own", f.node->port(), {})));
  auto owner2 = std::make_shared<RecordingOwner>();
  auto d2 = f.Session(owner2);
  ASSERT_EQ(0, d2->Start());
  ASSERT_TRUE(owner2->WaitCount("OnPlayNotic", 1, std::chrono::seconds(20)));
  EXPECT_EQ(f.platform.RequestCount(kConnectPath), 2u) << "one fresh phone-connect";
  auto auths = f.node->Received(kAuthReq);
  ASSERT_EQ(auths.size(), 3u);
  EXPECT_EQ(auths[1].S("sessionId"), "fake-session-0001");
  EXPECT_EQ(auths[2].S("sessionId"), "sid-own");
  EXPECT_EQ(owner2->ErrorCount(FakeNode::kForeignSessionCode), 0);
  EXPECT_EQ(owner2->ErrorCount(KD_DATA_WS_DISCONNECT), 0);
  EXPECT_TRUE(d2->system_param().autoReconnect) << "the refusal does not end reconnecting";
  ASSERT_EQ(1, f.world.store->SelectSessionCache(key.c_str(), 0, value));
  gate_interface::PhoneConnectRsp stored;
  ASSERT_TRUE(ReadSessionRecord(TestUnprotect(value), stored));
  EXPECT_EQ(stored.sessionId, "sid-own");
  // Retried without a word to the owner, the refusal still reaches the
  // statistics service as a channel error.
  ASSERT_TRUE(f.world.collector->WaitRecord(0, 5));
  auto refusals = f.world.collector->Records(0, 5);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(Data(refusals[0]).errorCode, std::to_string(FakeNode::kForeignSessionCode));
}

// A fresh session that the node refuses too is reported, after exactly one
// more phone-connect; nothing is asked again after that.
TEST(DataSession, SessionRefusedAgainIsReportedWithoutAskingAgain) {
  Fixture f;
  f.node->SetAcceptSession([](const std::string&) { return false; });
  auto owner = std::make_shared<RecordingOwner>();
  auto d = f.Session(owner);
  ASSERT_EQ(0, d->Start());
  ASSERT_TRUE(owner->WaitError(FakeNode::kForeignSessionCode, std::chrono::seconds(20)));
  EXPECT_EQ(owner->ErrorCount(FakeNode::kForeignSessionCode), 1);
  EXPECT_EQ(f.platform.RequestCount(kConnectPath), 2u);
  EXPECT_EQ(f.node->Count(kAuthReq), 2u);
  EXPECT_EQ(owner->Count("OnPlayNotic"), 0u);
  EXPECT_FALSE(d->system_param().autoReconnect);
  const std::string key = MakeSessionKey("user-1", f.platform.access_key(), "pad-1");
  std::string value;
  EXPECT_EQ(0, f.world.store->SelectSessionCache(key.c_str(), 0, value)) << "the refused row is gone";
  // Both refusals are counted, the retried one too.
  ASSERT_TRUE(f.world.collector->WaitRecords(0, 5, 2));
  auto refusals = f.world.collector->Records(0, 5);
  ASSERT_EQ(refusals.size(), 2u);
  for (const auto& r : refusals) EXPECT_EQ(Data(r).errorCode, std::to_string(FakeNode::kForeignSessionCode));
}

// A new session starts on the session's own node (operator 0), also on an
// object that played on another operator before: asking for that operator
// again moves there instead of answering "already current".
TEST(DataSession, NewSessionOnTheSameObjectStartsOnOperatorZero) {
  Fixture f;
  FakeNode c(NodeOptions(false));
  ASSERT_TRUE(c.Start());
  f.platform.SetReply(kConnectPath, HttpReply(200, ConnectReply("sid-op", f.node->port(),
                                                                {{"CHINA_UNICOM", "cu", c.port()}})));
  auto owner = std::make_shared<RecordingOwner>();
  auto d = f.Playing(owner);
  EXPECT_EQ(0, d->ChangeIsp(3));
  ASSERT_TRUE(c.WaitForCount(kAuthReq, 1));
  ASSERT_TRUE(owner->WaitCount("OnPlayNotic", 2));
  EXPECT_EQ(d->current_isp(), 3);

  ASSERT_EQ(0, d->UnInit());
  auto owner2 = std::make_shared<RecordingOwner>();
  ASSERT_EQ(0, d->Init("user-1", f.platform.access_key().c_str(), f.platform.secret_key().c_str(), "pad-1", 0,
                       owner2, &f.video, &f.sys, 0, f.platform.BaseUrl().c_str()));
  ASSERT_EQ(0, d->Start());
  ASSERT_TRUE(owner2->WaitCount("OnPlayNotic", 1));
  EXPECT_EQ(d->current_isp(), 0);
  EXPECT_EQ(f.node->Count(kAuthReq), 2u) << "the session's own node";
  const uint64_t gen = d->channel_generation();
  EXPECT_EQ(0, d->ChangeIsp(3));
  ASSERT_TRUE(c.WaitForCount(kAuthReq, 2));
  EXPECT_NE(d->channel_generation(), gen) << "a new channel to the operator's node";
  EXPECT_EQ(d->current_isp(), 3);
}

TEST(DataSession, RenewalCodeRenewsOnceAndResendsWithTheNewKey) {
  Fixture f;
  f.platform.Script(kConnectPath, {HttpReply(200, CodeReply(60102029, "ak expired")),
                                   HttpReply(200, ConnectReply("sid-new", f.node->port(), {}))});
  auto owner = std::make_shared<RecordingOwner>();
  owner->renew_ak = "ak-new";
  owner->renew_sk = "sk-new";
  auto d = f.Session(owner);
  ASSERT_EQ(0, d->Start());
  ASSERT_TRUE(f.platform.WaitForRequests(2, 10s, kConnectPath));
  // The fake knows only its own pair, so it refuses the new one; what counts
  // is that the resend was signed with it.
  ASSERT_TRUE(owner->WaitCount("OnError", 1));
  auto reqs = f.platform.Requests(kConnectPath);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].signature_ok);
  EXPECT_TRUE(SignedWith(reqs[1], "ak-new", "sk-new"));
  auto cred = owner->Events("OnCredentialNotic");
  ASSERT_EQ(cred.size(), 1u);
  EXPECT_EQ(cred[0].n, (std::vector<int64_t>{256, 256, 1}));
  EXPECT_EQ(d->session_key(), MakeSessionKey("user-1", "ak-new", "pad-1"));
}

TEST(DataSession, RenewalCodeEndsTheStartWhenRenewalDoesNotHelp) {
  struct Case {
    bool ownerGivesKeys;
    size_t requests;
  } cases[] = {{true, 2u}, {false, 1u}};
  for (const auto& c : cases) {
    Fixture f;
    f.platform.SetReply(kConnectPath, HttpReply(200, CodeReply(60102029, "ak expired")));
    auto owner = std::make_shared<RecordingOwner>();
    if (c.ownerGivesKeys) {
      owner->renew_ak = f.platform.access_key();
      owner->renew_sk = f.platform.secret_key();
    }
    auto d = f.Session(owner);
    ASSERT_EQ(0, d->Start());
    ASSERT_TRUE(owner->WaitError(60102029));
    EXPECT_EQ(owner->Events("OnError")[0].s[0], "ak expired");
    EXPECT_EQ(f.platform.RequestCount(kConnectPath), c.requests) << "at most one renewal";
    EXPECT_EQ(owner->Count("OnCredentialNotic"), 1u);
    ASSERT_TRUE(f.world.collector->WaitRecord(0, 5));
    auto rec = f.world.collector->Records(0, 5);
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(Data(rec[0]).errorCode, "60102029");
    EXPECT_EQ(Data(rec[0]).requestUrl, kConnectPath);
  }
}

TEST(DataSession, PhoneConnectFailuresReachOwnerAndStatistics) {
  struct Case {
    HttpReply reply;
    int code;
    int collectType;
    bool rowDeleted;
  } cases[] = {
      {HttpReply(500, "oops"), 60702002, 0, false},
      {HttpReply(200, "not json"), 60702002, 0, false},
      {HttpReply(200, "{}").Drop(), 60702001, 0, false},
      {HttpReply(200, CodeReply(60103002, "session invalid")), 60103002, 5, true},
  };
  for (auto& c : cases) {
    Fixture f;
    f.platform.SetReply(kConnectPath, c.reply);
    auto owner = std::make_shared<RecordingOwner>();
    auto d = f.Session(owner);
    const std::string key = d->session_key();
    ASSERT_EQ(0, f.world.store->InsertSessionCache(key.c_str(), "stale", 1));  // expired row
    ASSERT_EQ(0, d->Start());
    ASSERT_TRUE(owner->WaitError(c.code)) << c.code;
    EXPECT_EQ(owner->Count("OnIspListNotic"), 0u) << "never taken as a session";
    EXPECT_EQ(f.node->ConnectionCount(), 0u);
    ASSERT_TRUE(f.world.collector->WaitRecord(0, c.collectType));
    auto rec = f.world.collector->Records(0, c.collectType);
    ASSERT_EQ(rec.size(), 1u) << c.code;
    EXPECT_EQ(Data(rec[0]).errorCode, std::to_string(c.code));
    EXPECT_EQ(Data(rec[0]).requestUrl, kConnectPath);
    std::string value;
    EXPECT_EQ(f.world.store->SelectSessionCache(key.c_str(), 0, value), c.rowDeleted ? 0 : 1);
    EXPECT_EQ(-1, d->Start()) << "the failed start keeps the object started";
  }
}

TEST(DataSession, RefreshErrorRefreshesTheSessionAndReconnectsWithTheNewId) {
  Fixture f;
  auto owner = std::make_shared<RecordingOwner>();
  auto d = f.Playing(owner);
  Json::Value data(Json::objectValue);
  data["sessionId"] = "fake-session-0002";
  data["sessionSignExpireTime"] = "4102444800000";
  Json::Value root(Json::objectValue);
  root["code"] = 0;
  root["msg"] = "success";
  root["data"] = data;
  f.platform.SetReply(kRefreshPath, HttpReply(200, Compact(root)));

  ASSERT_TRUE(f.node->SendError(60103013, "session expired"));
  ASSERT_TRUE(f.node->WaitForCount(kAuthReq, 2, 15s));
  auto auth = f.node->Received(kAuthReq);
  EXPECT_EQ(auth.back().S("sessionId"), "fake-session-0002");
  auto refresh = f.platform.Requests(kRefreshPath);
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_TRUE(refresh[0].signature_ok);
  EXPECT_EQ(Parse(refresh[0].http.body)["sessionId"].asString(), "fake-session-0001");
  ASSERT_TRUE(owner->WaitCount("OnPlayNotic", 2));
  EXPECT_EQ(owner->ErrorCount(60103013), 0) << "the refresh is the layer's own business";
  EXPECT_EQ(d->session_id(), "fake-session-0002");
  EXPECT_EQ(Data(d->status_snapshot()).sessionId, "fake-session-0002");
  EXPECT_TRUE(d->system_param().autoReconnect);
}

TEST(DataSession, RefreshFailureIsReported) {
  Fixture f;
  auto owner = std::make_shared<RecordingOwner>();
  auto d = f.Playing(owner);
  f.platform.SetReply(kRefreshPath, HttpReply(500, ""));
  ASSERT_TRUE(f.node->SendError(60103013, "session expired"));
  ASSERT_TRUE(owner->WaitError(60702004));
  ASSERT_TRUE(f.world.collector->WaitRecord(0, 0));
  auto rec = f.world.collector->Records(0, 0);
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(Data(rec.back()).errorCode, "60702004");
  EXPECT_EQ(Data(rec.back()).requestUrl, kRefreshPath);
  EXPECT_EQ(d->session_id(), "fake-session-0001");
}

TEST(DataSession, LostConnectionMovesToTheNextOperator) {
  Fixture f;
  FakeNode b(NodeOptions(false)), c(NodeOptions(false)), dnode(NodeOptions(false));
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(dnode.Start());
  f.platform.SetReply(kConnectPath,
                      HttpReply(200, ConnectReply("sid-isp", f.node->port(),
                                                  {{"CHINA_MOBILE", "cm", b.port()},
                                                   {"CHINA_TELECOM", "ct", b.port()},
                                                   {"CHINA_UNICOM", "cu", c.port()},
                                                   {"CHINA_TELECOM", "ct2", dnode.port()}})));
  auto owner = std::make_shared<RecordingOwner>();
  auto d = f.Playing(owner);
  ASSERT_TRUE(owner->WaitCount("OnIspChangeNotic", 1));
  auto list = owner->Events("OnIspListNotic").at(0);
  EXPECT_EQ(list.n, (std::vector<int64_t>{4, 1, 2, 3, 2}));
  EXPECT_EQ(list.s, (std::vector<std::string>{"cm", "ct", "cu", "ct2"}));

  const uint64_t gen = d->channel_generation();
  EXPECT_EQ(0, d->ChangeIsp(0)) << "already current";
  EXPECT_EQ(-1, d->ChangeIsp(9)) << "not listed";
  EXPECT_EQ(d->channel_generation(), gen) << "the channel in use is kept";

  // Operator 0 counts as 2; the entry after the first 2 is 3.
  ASSERT_TRUE(f.node->CloseConnection());
  ASSERT_TRUE(c.WaitForCount(kAuthReq, 1));
  EXPECT_EQ(c.Received(kAuthReq)[0].S("sessionId"), "sid-isp");
  ASSERT_TRUE(owner->WaitCount("OnPlayNotic", 2));
  EXPECT_EQ(d->current_isp(), 3);
  EXPECT_EQ(owner->Events("OnIspChangeNotic").back().n[0], 3);
  EXPECT_TRUE(owner->WaitError(60701002));

  // Code 2 is listed twice: the later entry's node.
  EXPECT_EQ(0, d->ChangeIsp(2));
  ASSERT_TRUE(dnode.WaitForCount(kAuthReq, 1));
  ASSERT_TRUE(owner->WaitCount("OnPlayNotic", 3));
  EXPECT_EQ(b.Count(kAuthReq), 0u);

  // From 2 (its first entry) the next is 3 again, and from 3 the later 2.
  ASSERT_TRUE(dnode.CloseConnection());
  ASSERT_TRUE(c.WaitForCount(kAuthReq, 2));
  ASSERT_TRUE(owner->WaitCount("OnPlayNotic", 4));
  EXPECT_EQ(d->current_isp(), 3);
  ASSERT_TRUE(c.CloseConnection());
  ASSERT_TRUE(dnode.WaitForCount(kAuthReq, 2));
  EXPECT_EQ(d->current_isp(), 2);
  f.End(d);

  // From the last entry the list wraps to its first.
  f.platform.SetReply(kConnectPath, HttpReply(200, ConnectReply("sid-isp2", f.node->port(),
                                                                {{"CHINA_MOBILE", "cm", b.port()},
                                                                 {"CHINA_TELECOM", "ct", c.port()},
                                                                 {"CHINA_UNICOM", "cu", dnode.port()}})));
  f.world.store->DeleteAllSessionCache();
  auto owner2 = std::make_shared<RecordingOwner>();
  auto d2 = f.Playing(owner2);
  EXPECT_EQ(0, d2->ChangeIsp(3));
  ASSERT_TRUE(dnode.WaitForCount(kAuthReq, 3));
  ASSERT_TRUE(owner2->WaitCount("OnPlayNotic", 2));
  ASSERT_TRUE(dnode.CloseConnection());
  ASSERT_TRUE(b.WaitForCount(kAuthReq, 1));
  EXPECT_EQ(b.Received(kAuthReq)[0].S("sessionId"), "sid-isp2");
  EXPECT_EQ(d2->current_isp(), 1);
}

TEST(DataSession, OwnerMayCallBackFromItsNotices) {
  Fixture f;
  FakeNode b(NodeOptions(false));
  ASSERT_TRUE(b.Start());
  f.platform.SetReply(kConnectPath, HttpReply(200, ConnectReply("sid-cb", f.node->port(),
                                                                {{"CHINA_MOBILE", "cm", b.port()}})));
  auto owner = std::make_shared<RecordingOwner>();
  auto d = f.Playing(owner);
  CKDDataControl* raw = d.get();

  // Switching back to the default node from inside the notice of a switch:
  // the inner switch wins and nothing deadlocks.
  std::atomic<bool> once{false};
  owner->SetHook([raw, &once](const Event& e) {
    if (e.name == "OnIspChangeNotic" && e.n[0] == 1 && !once.exchange(true)) raw->ChangeIsp(0);
  });
  EXPECT_EQ(0, d->ChangeIsp(1));
  EXPECT_EQ(d->current_isp(), 0);
  ASSERT_TRUE(f.node->WaitForCount(kAuthReq, 2));
  ASSERT_TRUE(owner->WaitCount("OnPlayNotic", 2));
  EXPECT_EQ(b.Count(kAuthReq), 0u) << "the outer switch's node was never connected";

  // Ending the session from inside a notice on the channel's thread.
  std::promise<int> ended;
  owner->SetHook([raw, &ended](const Event& e) {
    if (e.name == "OnClipboardNotic") ended.set_value(raw->UnInit());
  });
  ASSERT_TRUE(f.node->SendClipboard("bye"));
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
  EXPECT_EQ(d->state(), 0);
}

TEST(DataSession, EverySenderReachesTheNode) {
  Fixture f;
  auto owner = std::make_shared<RecordingOwner>();
  auto d = f.Playing(owner);
  ASSERT_TRUE(f.node->WaitForCount(kInputModeReq, 1));

  const int xs[] = {10, 20}, ys[] = {30, 40};
  const char mic[] = {1, 2, 3, 4};
  const char cam[] = {9, 8, 7};
  struct Case {
    const char* name;
    std::function<int()> send;
    uint32_t type;
    std::function<void(const NodeMessage&)> check;
  } cases[] = {
      {"touch", [&] { return d->SendInTouchReq(1, xs, ys, 2); }, kTouchReq,
       [](const NodeMessage& m) {
         EXPECT_EQ(m.I("action"), 1);
         EXPECT_EQ(m.points, (std::vector<std::pair<int, int>>{{10, 30}, {20, 40}}));
       }},
      {"mouse", [&] { return d->SendInMouseReq(1, true); }, kMouseReq,
       [](const NodeMessage& m) {
         EXPECT_EQ(m.I("button"), 1);
         EXPECT_EQ(m.I("down"), 1);
       }},
      {"wheel", [&] { return d->SendInMouseWheelReq(-120); }, kMouseWheelReq,
       [](const NodeMessage& m) { EXPECT_EQ(m.I("delta"), -120); }},
      {"move", [&] { return d->SendInMouseMoveReq(5, -6); }, kMouseMoveReq,
       [](const NodeMessage& m) {
         EXPECT_EQ(m.I("x"), 5);
         EXPECT_EQ(m.I("y"), -6);
       }},
      {"key", [&] { return d->SendInKeyReq(30, false); }, kKeyboardReq,
       [](const NodeMessage& m) {
         EXPECT_EQ(m.I("key"), 30);
         EXPECT_EQ(m.I("down"), 0);
       }},
      {"location", [&] { return d->SendInLocationReq(1, 2, 3, 4, 5, 6, 7, 8.5f); }, kLocationReq,
       [](const NodeMessage& m) {
         EXPECT_FLOAT_EQ(m.F("value1"), 1);
         EXPECT_FLOAT_EQ(m.F("value8"), 8.5);
       }},
      {"sensor", [&] { return d->SendInSensorReq(3, 1.5f, 2.5f, 3.5f); }, kSensorReq,
       [](const NodeMessage& m) {
         EXPECT_EQ(m.I("type"), 3);
         EXPECT_FLOAT_EQ(m.F("value2"), 2.5);
       }},
      {"msgtrans", [&] { return d->SendMsgTransReq("svc", "payload"); }, kMsgTransReq,
       [](const NodeMessage& m) {
         EXPECT_EQ(m.S("service"), "svc");
         EXPECT_EQ(m.S("msg"), "payload");
         EXPECT_EQ(m.S("sessionId"), "fake-session-0001");
       }},
      {"copy", [&] { return d->SendCopyStringReq("clip text"); }, kCopyStringReq,
       [](const NodeMessage& m) { EXPECT_EQ(m.S("text"), "clip text"); }},
      {"input", [&] { return d->SendInputStringReq("typed"); }, kInputStringReq,
       [](const NodeMessage& m) { EXPECT_EQ(m.S("text"), "typed"); }},
      {"playcontrol", [&] { return d->SendPlayControlReq(true, false); }, kPlayControlReq,
       [](const NodeMessage& m) {
         EXPECT_EQ(m.I("playVideo"), 1);
         EXPECT_EQ(m.I("playAudio"), 0);
       }},
      {"videoparam", [&] { return d->SendSetVideoParamReq(25, 1500, 540, 960); },
       kSetVideoParamReq,
       [](const NodeMessage& m) {
         EXPECT_EQ(m.I("fps"), 25);
         EXPECT_EQ(m.I("bitrate"), 1500);
         EXPECT_EQ(m.I("width"), 540);
         EXPECT_EQ(m.I("height"), 960);
       }},
      {"micparam", [&] { return d->SendInMicParamReq(1, 48000, 2); }, kMicHeadReq,
       [](const NodeMessage& m) {
         EXPECT_EQ(m.I("format"), 1);
         EXPECT_EQ(m.I("samplerate"), 48000);
         EXPECT_EQ(m.I("value"), 2);
       }},
      {"micdata", [&] { return d->SendInMicDataReq(mic, sizeof mic); }, kMicData,
       [&](const NodeMessage& m) { EXPECT_EQ(m.bytes, std::string(mic, sizeof mic)); }},
      {"camparam", [&] { return d->SendInCameraParamReq(264, 640, 480, "hd", 2); }, kCameraHeadReq,
       [](const NodeMessage& m) {
         EXPECT_EQ(m.I("value1"), 264);
         EXPECT_EQ(m.I("value2"), 640);
         EXPECT_EQ(m.I("value3"), 480);
         EXPECT_EQ(m.bytes, "hd");
       }},
      {"camdata", [&] { return d->SendInCameraDataReq(cam, sizeof cam); }, kCameraData,
       [&](const NodeMessage& m) { EXPECT_EQ(m.bytes, std::string(cam, sizeof cam)); }},
      {"rotation", [&] { return d->SendSetRotationReq(1, 0); }, kSetRotationReq,
       [](const NodeMessage& m) {
         EXPECT_EQ(m.I("rotation"), 1);
         EXPECT_EQ(m.I("value"), 0);
       }},
      {"inputmode", [&] { return d->SendInputModeReq(1); }, kInputModeReq,
       [](const NodeMessage& m) { EXPECT_EQ(m.I("inputMode"), 1); }},
      {"dummy", [&] { return d->SendDummyReq(); }, kDummy,
       [](const NodeMessage& m) { EXPECT_TRUE(m.valid); }},
  };
  for (auto& c : cases) {
    const size_t before = f.node->Count(c.type);
    ASSERT_EQ(0, c.send()) << c.name;
    ASSERT_TRUE(f.node->WaitForCount(c.type, before + 1)) << c.name;
    c.check(f.node->Received(c.type).back());
  }
  EXPECT_EQ(-1, d->SendInCameraParamReq(265, 640, 480, "hd", 2)) << "no H.265 camera stream";
}

TEST(DataSession, StatusReportsReachTheStatisticsService) {
  Fixture f(false, /*streamVideo=*/true);
  auto stat = gate_interface::IGateInterface::Create();
  gate_interface::IGateInterface::SetStatMessageSecurityToken(
      f.platform.keys().stat_access_key.c_str(), f.platform.WrappedStatSecret().c_str());
  ASSERT_EQ(0, stat->Init(f.platform.BaseUrl().c_str(), "", "", "", "1.20.0",
                          std::make_shared<gate_interface::IGateInterfaceNotic>(),
                          f.platform.BaseUrl().c_str(), 2000, 5000, true));
  f.world.collector->gate = stat;

  auto owner = std::make_shared<RecordingOwner>();
  auto d = f.Playing(owner, /*ownerReportsFirstFrame=*/false);
  ASSERT_TRUE(f.world.collector->WaitRecord(1, 2)) << "the layer reports the first frame";

  // Waits until a report of this type has reached the service.
  auto find = [&](const std::string& type) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (true) {
      auto all = f.platform.Requests(kCollectPath);
      for (auto& r : all) {
        Json::Value v = Parse(r.http.body);
        if (v["collectType"].asString() == type) return std::make_pair(r, v);
      }
      if (std::chrono::steady_clock::now() > deadline)
        return std::make_pair(FakePlatform::Received{}, Json::Value());
      f.platform.WaitForRequests(all.size() + 1, 200ms, kCollectPath);
    }
  };
  for (const char* type : {"FINGERPRINT", "START_PLAY", "RECONNECT", "FIRST_FRAME"}) {
    auto [received, body] = find(type);
    ASSERT_FALSE(body.isNull()) << type;
    EXPECT_TRUE(received.signature_ok) << type;
  }

  Json::Value start = find("START_PLAY").second;
  EXPECT_EQ(start["metricType"].asString(), "STAT_INFO");
  EXPECT_EQ(start["businessType"].asString(), "CLOUD_PHONE");
  const Json::Value& data = start["data"];
  EXPECT_EQ(data["sessionId"].asString(), "fake-session-0001");
  EXPECT_EQ(data["instanceNo"].asString(), "pad-1");
  EXPECT_EQ(data["protocolType"].asString(), "websocket");
  EXPECT_EQ(data["controlIp"].asString(), "127.0.0.1");
  EXPECT_EQ(data["port"].asString(), std::to_string(f.node->port()));
  EXPECT_EQ(data["errorCode"].asString(), "");
  EXPECT_EQ(data["sdkVersion1"].asString(), "1.20.2");
  EXPECT_EQ(data["sdkVersion2"].asString(), "1.20.2");
  EXPECT_EQ(data["appName"].asString(), "kd_data_interface_tests");
  EXPECT_GT(data["startPlayTime"].asInt64(), 0);
  EXPECT_EQ(data["initParam"]["playMode"].asString(), "phone");
  EXPECT_EQ(data["initParam"]["useWss"].asString(), "false");
  EXPECT_EQ(data["initParam"]["reconnectInterval"].asString(), "1000");

  Json::Value first = find("FIRST_FRAME").second;
  EXPECT_GT(first["data"]["firstFrameTime"].asInt64(), 0);
  const std::string cost = first["data"]["timeCost"].asString();
  for (const char* mark : {"startGetInstanceInfo", "endGetInstanceInfo", "startConnect",
                           "connectSucc", "startAuth", "onAuthR", "sendPlay", "onPlayR",
                           "recvFirstFrame"})
    EXPECT_NE(cost.find(std::string(mark) + ":"), std::string::npos) << mark << " in " << cost;

  Json::Value reconnect = find("RECONNECT").second;
  EXPECT_EQ(reconnect["metricType"].asString(), "STAT_INFO");
  EXPECT_EQ(reconnect["data"]["reconnectResult"].asInt(), 1);
  f.End(d);
}

TEST(DataSession, ChannelThatCannotBeCreatedIsReported) {
  Fixture f;
  f.sys.autoReconnect = false;
  f.sys.reconnectInterval = 0;  // passes Init, but the channel refuses it
  auto owner = std::make_shared<RecordingOwner>();
  auto d = f.Session(owner);
  ASSERT_EQ(0, d->Start());
  ASSERT_TRUE(owner->WaitError(60701001));
  EXPECT_EQ(owner->Events("OnError")[0].s[0], "web socket init failed");
  ASSERT_TRUE(f.world.collector->WaitRecord(0, 0));
  auto rec = f.world.collector->Records(0, 0);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(Data(rec[0]).errorCode, "60701001");
  EXPECT_TRUE(owner->WaitCount("OnIspChangeNotic", 1)) << "the session is still taken";
  EXPECT_EQ(-1, d->SendInKeyReq(30, true));
}

// ----------------------------------------------------------------------------
// A session that played and lost its node.

// A loopback port on which nothing listens.
int DeadPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) == 0)
    port = ntohs(at.sin_port);
  ::close(fd);
  return port;
}

// The codes the owner was told, in order.
std::vector<int64_t> ErrorCodes(RecordingOwner& owner) {
  std::vector<int64_t> codes;
  for (const auto& e : owner.Events("OnError")) codes.push_back(e.n[0]);
  return codes;
}

// The phone's node goes while it plays (its port then refuses connections,
// or another program accepts them and closes them, or keeps them without a
// word), and the platform names the phone's new node. The channel redials
// the old node for some seconds (3 s apart, as the program sets it), then
// the platform is asked: the session connects to the new node and plays
// again well within 15 s of the loss, the kept row names the new node, and
// the owner heard only that the session was reconnecting and then that it
// plays.
TEST(DataSession, PlayedSessionWhoseNodeWentPlaysAgainWhereThePlatformNowSays) {
  const struct {
    const char* name;
    vxtest::HeldPort::Mode mode;
  } cases[] = {
      {"nothing listens on the old port", vxtest::HeldPort::kNothing},
      {"the old port accepts and closes", vxtest::HeldPort::kAcceptAndClose},
      {"the old port accepts and says nothing", vxtest::HeldPort::kAcceptAndSilent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.sys.reconnectInterval = 3000;
    FakeNode moved(NodeOptions(false));
    ASSERT_TRUE(moved.Start());
    auto owner = std::make_shared<RecordingOwner>();
    auto d = f.Playing(owner);
    ASSERT_TRUE(owner->WaitError(0));
    const uint64_t generation = d->channel_generation();

    const int oldPort = f.node->port();
    f.platform.SetStreamAddress("127.0.0.1", moved.port());
    const auto lost = std::chrono::steady_clock::now();
    f.node.reset();
    vxtest::HeldPort holder(oldPort, c.mode);
    ASSERT_TRUE(holder.ok()) << "port " << oldPort;

    const auto left = 15s - (std::chrono::steady_clock::now() - lost);
    ASSERT_TRUE(owner->WaitCount("OnPlayNotic", 2,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(left)))
        << "not playing again within 15 s of the loss";
    EXPECT_EQ(f.platform.RequestCount(kConnectPath), 2u);
    EXPECT_EQ(moved.Count(kAuthReq), 1u);
    EXPECT_NE(d->channel_generation(), generation) << "the old channel is gone";
    // Asked after 6 s, the old node was redialled at 3 and 6 s (and once
    // more at 9 s at most, had the answer been slow).
    EXPECT_LE(holder.accepted(), 3);

    // Reconnecting (60701002 for each failed attempt, 60701003 for each new
    // one), then playing (0): nothing else.
    const auto codes = ErrorCodes(*owner);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), 0);
    EXPECT_GE(owner->ErrorCount(KD_DATA_WS_CONNECTING), 1);
    for (const int64_t code : codes)
      EXPECT_TRUE(code == 0 || code == KD_DATA_WS_DISCONNECT || code == KD_DATA_WS_CONNECTING)
          << code;

    const std::string key = MakeSessionKey("user-1", f.platform.access_key(), "pad-1");
    std::string value;
    ASSERT_EQ(1, f.world.store->SelectSessionCache(key.c_str(), 0, value));
    gate_interface::PhoneConnectRsp stored;
    ASSERT_TRUE(ReadSessionRecord(TestUnprotect(value), stored));
    EXPECT_EQ(stored.streamInfo.webSocketPort, moved.port());
    f.End(d);
  }
}

// The platform names the node the session already has: the channel is kept
// and goes on redialling it, and plays again once the node is back.
TEST(DataSession, PlatformNamingTheSameNodeLeavesTheChannelRedialling) {
  Fixture f;
  auto owner = std::make_shared<RecordingOwner>();
  auto d = f.Playing(owner);
  const int port = f.node->port();
  const uint64_t generation = d->channel_generation();
  f.node.reset();
  // Asked after 6 s, and 5 s after that again.
  ASSERT_TRUE(f.platform.WaitForRequests(3, 30s, kConnectPath));
  EXPECT_EQ(d->channel_generation(), generation);

  FakeNode::Options o = NodeOptions(false);
  o.port = port;
  FakeNode back(o);
  ASSERT_TRUE(back.Start());
  ASSERT_EQ(back.port(), port);
  ASSERT_TRUE(owner->WaitCount("OnPlayNotic", 2, 20s));
  EXPECT_EQ(d->channel_generation(), generation);
  EXPECT_EQ(owner->ErrorCount(KD_DATA_PHONE_CONNECT_FAILED), 0);
  EXPECT_EQ(owner->Count("OnIspListNotic"), 1u) << "no other session was taken";
}

// What the owner hears of the platform's answer to such a question: no
// answer at all (the client's own resends included) is told as at a start
// (60702001), and the channel goes on redialling until the platform answers;
// the platform's own refusal ends the session with its code; a refused
// access key is renewed once and the question asked again.
TEST(DataSession, AnswersToTheQuestionWhereThePhoneIsReachTheOwnerAsAtAStart) {
  const struct {
    const char* name;
    HttpReply reply;
    int told;          // the code the owner hears, 0: none
    bool channelKept;  // the channel still redials the old node
  } cases[] = {
      {"no answer", HttpReply(200, "{}").Stall(), KD_DATA_PHONE_CONNECT_FAILED, true},
      {"the platform's own code", HttpReply(200, CodeReply(60301004, "phone offline")), 60301004,
       false},
      {"the access key refused", HttpReply(200, CodeReply(60102029, "ak expired")), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    FakeNode moved(NodeOptions(false));
    ASSERT_TRUE(moved.Start());
    auto owner = std::make_shared<RecordingOwner>();
    owner->renew_ak = f.platform.access_key();
    owner->renew_sk = f.platform.secret_key();
    auto d = f.Playing(owner);
    const uint64_t generation = d->channel_generation();
    f.platform.SetStreamAddress("127.0.0.1", moved.port());
    if (c.channelKept)
      f.platform.SetReply(kConnectPath, c.reply);
    else
      f.platform.ScriptThenDefault(kConnectPath, {c.reply});
    f.node.reset();
    if (c.told != 0) {
      ASSERT_TRUE(owner->WaitError(c.told, 60s));
      EXPECT_EQ(owner->ErrorCount(c.told), 1);
    }
    if (c.channelKept) {
      EXPECT_EQ(d->channel_generation(), generation);
      EXPECT_EQ(owner->Count("OnPlayNotic"), 1u);
      // The platform answers again: the next question finds the new node.
      f.platform.ResetReply(kConnectPath);
      f.platform.http().ReleaseStalled();
      ASSERT_TRUE(owner->WaitCount("OnPlayNotic", 2, 30s));
      EXPECT_EQ(moved.Count(kAuthReq), 1u);
    } else if (c.told != 0) {
      // The owner hears it before the channel goes.
      for (int i = 0; i < 500 && d->channel_generation() == generation; ++i)
        std::this_thread::sleep_for(20ms);
      EXPECT_NE(d->channel_generation(), generation) << "the channel is gone";
      EXPECT_EQ(-1, d->SendInKeyReq(30, true));
      EXPECT_EQ(moved.ConnectionCount(), 0u);
    } else {
      // Renewed, asked again at once, and connected where it says.
      ASSERT_TRUE(owner->WaitCount("OnPlayNotic", 2, 30s));
      EXPECT_EQ(owner->Count("OnCredentialNotic"), 1u);
      EXPECT_EQ(f.platform.RequestCount(kConnectPath), 3u);
      EXPECT_EQ(owner->ErrorCount(60102029), 0);
    }
    f.End(d);
  }
}

// Every node of the phone is dead, and the platform, answering, names one
// after the other. Over five minutes of the session's clock (running five
// times as fast; the channel redials every 5 s of it) the platform is asked
// at most 12 times, the start included: by hand, 6 s after the loss, then
// 5, 10, 20, 40 and 60 s apart: at 6, 11, 21, 41, 81, 141, 201 and 261 s,
// each at the first redial after it is due.
TEST(DataSession, PhoneWhoseEveryNodeIsDeadCostsTheFewRequestsOfACard) {
  Fixture f;
  f.world.clock_speed = 5;
  f.sys.reconnectInterval = 1000;
  auto owner = std::make_shared<RecordingOwner>();
  auto d = f.Playing(owner);
  ASSERT_EQ(f.platform.RequestCount(kConnectPath), 1u);
  int dead[2] = {DeadPort(), DeadPort()};
  ASSERT_TRUE(dead[0] != 0 && dead[1] != 0);
  f.platform.SetStreamAddress("127.0.0.1", dead[0]);
  const int64_t lost = NowMs();
  f.node.reset();
  // Half-way the platform names the other dead node.
  bool switched = false;
  while (NowMs() - lost < 300000) {
    if (!switched && NowMs() - lost > 150000) {
      f.platform.SetStreamAddress("127.0.0.1", dead[1]);
      switched = true;
    }
    std::this_thread::sleep_for(200ms);
  }
  const size_t asked = f.platform.RequestCount(kConnectPath);
  std::printf("[ dead nodes ] %zu platform requests in five minutes\n", asked);
  EXPECT_LE(asked, 12u);
  EXPECT_GE(asked, 7u) << "it kept asking (up to 141 s at least)";
  EXPECT_EQ(owner->Count("OnPlayNotic"), 1u);
  EXPECT_EQ(owner->ErrorCount(KD_DATA_PHONE_CONNECT_FAILED), 0);
  f.End(d);
}

}  // namespace
