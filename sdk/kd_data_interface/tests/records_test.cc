// Parameter checks, the session key and stored record, the error table, the
// codec choice and the status record, without a platform or a node.
#include <gtest/gtest.h>

#include <cstdio>

#include "sdk/base/base.h"
#include "sdk/kd_data_interface/session_record.h"
#include "sdk/kd_data_interface/tests/test_support.h"

namespace {

using namespace kdtest;
using namespace kd_data_interface;
using gate_interface::PhoneConnectRsp;

// The argument goes straight to the constructor. The tests in this group leave it at 1, and each
// calls Init on the object itself, because a new one starts in state 0.
std::shared_ptr<CKDDataControl> NewData(int ownerReportsFirstFrame = 1) {
  return std::make_shared<CKDDataControl>(ownerReportsFirstFrame);
}

// Init against an address nobody listens on: no request is made here.
int InitData(CKDDataControl& d, std::shared_ptr<IKDDataInterfaceNotic> owner,
             const KdVideoParam* v, const KdDataSystemParam* s, const char* pad = "pad-1") {
  // The two zeros choose phone play mode and cloud input mode, which LifecycleAndDefaults reads
  // back from the status record. With the fixed user and access key, the session key depends on
  // pad alone.
  return d.Init("user-1", "ak-1", "sk-1", pad, 0, std::move(owner), v, s, 0,
                "https://127.0.0.1:9");
}

TEST(DataRecords, SessionKeyIsOneWayHexSha256OfTheJoinedIdentity) {
  // Literal digests pin the joined text, its order, its separators and the hex case. A change to
  // any of them would leave rows already in a store impossible to find. The second digest differs
  // in the access key alone, so a renewed key leads to another row.
  EXPECT_EQ(MakeSessionKey("user-1", "ak-1", "pad-1"),
            "78ac13664aa9d1e3bf07589536d313a2a1aa64ec8ebf75d818407c3f46ef0ad9");
  EXPECT_EQ(MakeSessionKey("user-1", "ak-2", "pad-1"),
            "fe367c80fc588fd0d7e7ce58aeab9429fdefa58ac73805f8a5841f1406a7aafe");
}

TEST(DataRecords, StoredSessionRoundTrips) {
  PhoneConnectRsp r;
  r.sessionId = "sid-9";
  r.instanceNo = "pad-1";
  r.userId = "user-1";
  r.appPackage = "com.example";
  // Both times are in milliseconds and far above the 32-bit limit of 4294967295, so a narrowing
  // read or write would show. They differ by one, so that swapping the two members fails as well.
  r.sessionSignExpireTime = 4102444800000;
  r.sessionExpireTime = 4102444800001;
  // Each host and port is distinct, so a value stored under a neighbour's name cannot pass: the
  // web socket pair must come back as ws.host and 3, not as the udp pair with 2.
  r.streamInfo = {"tcp.host", 1, "udp.host", 2, "ws.host", 3};
  gate_interface::SubStreamInfo s1;
  s1.ispCode = gate_interface::CHINA_TELECOM;
  s1.label = "ct";
  s1.webSocketDomain = "ct.host";
  s1.webSocketPort = 4;
  r.subStreamInfoList = {s1};
  // Deliberately not ascending: the list's order must survive storing, so a reader that sorted it
  // to 1, 2 would fail.
  r.streamStrategyList = {2, 1};
  r.gCtrlNodeNo = "g-1";
  // A record without this member reads back as true, as the next test shows, so only false proves
  // that the value was really written and read.
  r.preemption = false;

  PhoneConnectRsp back;
  ASSERT_TRUE(ReadSessionRecord(WriteSessionRecord(r), back));
  EXPECT_EQ(back.sessionId, "sid-9");
  EXPECT_EQ(back.appPackage, "com.example");
  EXPECT_EQ(back.sessionSignExpireTime, 4102444800000);
  EXPECT_EQ(back.sessionExpireTime, 4102444800001);
  EXPECT_EQ(back.streamInfo.udpDomain, "udp.host");
  EXPECT_EQ(back.streamInfo.webSocketDomain, "ws.host");
  EXPECT_EQ(back.streamInfo.webSocketPort, 3);
  // Asserted rather than expected, because the lines below index entry 0 and must not run on an
  // empty list.
  ASSERT_EQ(back.subStreamInfoList.size(), 1u);
  EXPECT_EQ(back.subStreamInfoList[0].ispCode, gate_interface::CHINA_TELECOM);
  EXPECT_EQ(back.subStreamInfoList[0].label, "ct");
  EXPECT_EQ(back.subStreamInfoList[0].webSocketPort, 4);
  EXPECT_EQ(back.streamStrategyList, (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(back.gCtrlNodeNo, "g-1");
  EXPECT_FALSE(back.preemption);
}

// Walks the reader's required members by leaving out one at a time: the session id, the stream
// object, its web socket host, its port, and the label of an operator entry. One bad operator
// entry refuses the whole record instead of being dropped from the list.
TEST(DataRecords, StoredSessionRequiredMembers) {
  const std::string stream = R"("streamInfo":{"webSocketDomain":"h","webSocketPort":5})";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{\"sessionId\":\"s\"," + stream + "}", true},
      {"not json", false},
      {"{" + stream + "}", false},                                     // no sessionId
      {R"({"sessionId":"s","streamInfo":"x"})", false},               // streamInfo not an object
      {R"({"sessionId":"s","streamInfo":{"webSocketPort":5}})", false},  // no webSocketDomain
      {R"({"sessionId":"s","streamInfo":{"webSocketDomain":"h"}})", false},
      {"{\"sessionId\":\"s\"," + stream + R"(,"subStreamInfoList":[{"ispCode":1,"webSocketDomain":"h","webSocketPort":1}]})",
       false},  // entry without label
      // Optional members of the wrong type are skipped.
      {"{\"sessionId\":\"s\"," + stream +
           R"(,"userId":5,"sessionSignExpireTime":"x","preemption":1,"streamStrategyList":"x"})",
       true},
      // A file nesting deeper than any record is no record, and no throw.
      {"{\"sessionId\":\"s\"," + stream + ",\"x\":" + std::string(2000, '[') + std::string(2000, ']') + "}",
       false},
  };
  for (const auto& c : cases) {
    // A new record for each case, so that a value read from an earlier text cannot stand in for
    // one this text lacks.
    PhoneConnectRsp r;
    EXPECT_EQ(ReadSessionRecord(c.text, r), c.ok) << c.text;
    // After a refusal the record's contents are left unchecked; callers should rely on the return
    // value alone.
    if (c.ok) {
      EXPECT_EQ(r.streamInfo.webSocketDomain, "h");
      // In the wrong-type case userId is the number 5 and preemption the number 1. Neither is
      // converted: the user stays empty and preemption keeps its default of true, just as when the
      // members are absent.
      EXPECT_TRUE(r.userId.empty());
      EXPECT_TRUE(r.preemption);
    }
  }
}

TEST(DataRecords, ErrorTable) {
  EXPECT_STREQ(ErrorText(0), "success");
  EXPECT_STREQ(ErrorText(60701001), "web socket init failed");
  EXPECT_STREQ(ErrorText(60701002), "web socket disconnect");
  EXPECT_STREQ(ErrorText(60701003), "web socket connecting");
  EXPECT_STREQ(ErrorText(60702001), "Http Req for phone-connect failed");
  EXPECT_STREQ(ErrorText(60702002), "Http Req for phone-connect can not get 200");
  EXPECT_STREQ(ErrorText(60702003), "Http Req for refresh-session failed");
  EXPECT_STREQ(ErrorText(60702004), "Http Req for refresh-session can not get 200");
  // One past the last listed code, and the -1 that failing calls return: an unlisted code gives an
  // empty text and not a null pointer, which EXPECT_STREQ would tell apart.
  EXPECT_STREQ(ErrorText(60702005), "");
  EXPECT_STREQ(ErrorText(-1), "");
}

TEST(DataInit, RefusesMissingTextsOwnerOrRecord) {
  TestWorld world;
  auto owner = std::make_shared<RecordingOwner>();
  KdVideoParam v;
  auto d = NewData();
  // The null system record is not what fails here: Init accepts it and uses defaults. Each of the
  // four calls lacks one other thing: the phone code, the secret, the owner or the video record.
  EXPECT_EQ(-1, d->Init("user-1", "ak-1", "sk-1", "", 0, owner, &v, nullptr, 0, nullptr));
  EXPECT_EQ(-1, d->Init("user-1", "ak-1", nullptr, "pad", 0, owner, &v, nullptr, 0, nullptr));
  EXPECT_EQ(-1, d->Init("user-1", "ak-1", "sk-1", "pad", 0, nullptr, &v, nullptr, 0, nullptr));
  EXPECT_EQ(-1, d->Init("user-1", "ak-1", "sk-1", "pad", 0, owner, nullptr, nullptr, 0, nullptr));
  // All four refusals hit the same object, and it still counts as uninitialised: 0 is the state
  // before Init, 2 the state after a successful one.
  EXPECT_EQ(d->state(), 0);
}

TEST(DataInit, ChecksVideoAndSystemRecords) {
  TestWorld world;
  auto owner = std::make_shared<RecordingOwner>();
  auto video = [](int format, int w, int h, int fps) {
    KdVideoParam v;
    v.format = format;
    v.width = static_cast<uint16_t>(w);
    v.height = static_cast<uint16_t>(h);
    v.fps = static_cast<uint16_t>(fps);
    return v;
  };
  // Each refused row breaks one limit and keeps the rest valid. Width 4096 passes and 4097 fails,
  // width 100 passes and 99 fails, 60 frames pass and 61 fail, and 0 frames are accepted. Formats
  // 264 and 265 pass, 266 does not.
  struct VideoCase {
    KdVideoParam v;
    int rc;
  } videoCases[] = {
      {video(264, 4096, 100, 60), 0}, {video(265, 100, 4096, 0), 0},
      {video(264, 4097, 100, 30), -1}, {video(264, 99, 100, 30), -1},
      {video(264, 720, 4097, 30), -1}, {video(264, 720, 1280, 61), -1},
      {video(266, 720, 1280, 30), -1},
  };
  for (const auto& c : videoCases) {
    // A new object per case: a second Init on an initialised one returns -1 whatever its
    // parameters, which would look like a refused record.
    auto d = NewData();
    EXPECT_EQ(InitData(*d, owner, &c.v, nullptr), c.rc)
        << c.v.format << " " << c.v.width << "x" << c.v.height << "@" << c.v.fps;
    d->UnInit();
  }

  // Starts from the default record, which Init accepts, and changes only what the case names, so a
  // -1 can be put down to that member.
  auto sys = [](auto change) {
    KdDataSystemParam s;
    change(s);
    return s;
  };
  // The limits depend on each other in one place: a reconnectInterval of 999 is refused while
  // autoReconnect has its default of true, but 0 passes once autoReconnect is off. The request
  // timeout may reach 60000, twice the 30000 above which the two connect timeouts are refused.
  struct SysCase {
    KdDataSystemParam s;
    int rc;
  } sysCases[] = {
      {sys([](auto& s) { s.wsConnectTimeout = 999; }), -1},
      {sys([](auto& s) { s.wsConnectTimeout = 30001; }), -1},
      {sys([](auto& s) { s.httpConnectTimeOut = 30001; }), -1},
      {sys([](auto& s) { s.httpReqTimeOut = 60001; }), -1},
      {sys([](auto& s) { s.httpReqTimeOut = 60000; }), 0},
      {sys([](auto& s) { s.reconnectInterval = 999; }), -1},
      {sys([](auto& s) { s.autoReconnect = false; s.reconnectInterval = 0; }), 0},
  };
  KdVideoParam v;
  for (const auto& c : sysCases) {
    auto d = NewData();
    EXPECT_EQ(InitData(*d, owner, &v, &c.s), c.rc);
    d->UnInit();
  }
}

TEST(DataInit, LifecycleAndDefaults) {
  TestWorld world;
  auto owner = std::make_shared<RecordingOwner>();
  KdVideoParam v;
  auto d = NewData();
  EXPECT_EQ(0, d->UnInit()) << "UnInit before Init does nothing";
  EXPECT_EQ(d->state(), 0);
  ASSERT_EQ(0, InitData(*d, owner, &v, nullptr));
  EXPECT_EQ(d->state(), 2);
  EXPECT_EQ(-1, InitData(*d, owner, &v, nullptr)) << "a second Init fails";

  // Init was given no system record, so these are the defaults the layer filled in itself.
  KdDataSystemParam s = d->system_param();
  EXPECT_TRUE(s.autoReconnect);
  EXPECT_EQ(s.wsConnectTimeout, 5000u);
  EXPECT_EQ(s.reconnectInterval, 3000u);
  EXPECT_TRUE(s.useWss);
  EXPECT_EQ(s.httpConnectTimeOut, 5000u);
  EXPECT_EQ(s.httpReqTimeOut, 5000u);
  EXPECT_TRUE(s.autoChangeIsp);
  // The key is ready after Init, before any Start, so the cache can be searched before the
  // platform is asked.
  EXPECT_EQ(d->session_key(), MakeSessionKey("user-1", "ak-1", "pad-1"));

  // Senders and ChangeIsp need a started session.
  EXPECT_EQ(-1, d->SendInKeyReq(30, true));
  EXPECT_EQ(-1, d->ChangeIsp(0));
  EXPECT_EQ(-1, d->SendInCameraParamReq(265, 1, 1, nullptr, 0));

  // The status record's configuration list.
  auto st = d->status_snapshot();
  ASSERT_TRUE(st);
  const auto& p = Data(st).initParam;
  // The whole map is compared, so an extra or renamed entry fails as surely as a wrong value.
  // Numbers and booleans are held as text.
  std::map<std::string, std::string> want = {
      {"playMode", "phone"},        {"videoFormat", "264"},       {"width", "720"},
      {"height", "1280"},           {"fps", "30"},                {"bitrate", "2048"},
      {"autoReconnect", "true"},    {"wsConnectTimeout", "5000"}, {"reconnectInterval", "3000"},
      {"useWss", "true"},           {"httpConnectTimeOut", "5000"}, {"httpReqTimeOut", "5000"},
      {"inputMode", "cloud"}};
  EXPECT_EQ(p, want);
  EXPECT_EQ(Data(st).protocolType, "websocket");
  EXPECT_EQ(Data(st).instanceNo, "pad-1");
  EXPECT_EQ(Data(st).sdkVersion1, "1.20.2");
  EXPECT_EQ(Data(st).sdkVersion2, "1.20.2");
  EXPECT_EQ(Data(st).appName, "kd_data_interface_tests");
  EXPECT_EQ(st->businessType, gate_interface::CLOUD_PHONE);

  d->UnInit();
  EXPECT_EQ(d->state(), 0);
  EXPECT_EQ(0, InitData(*d, owner, &v, nullptr)) << "initialised again after UnInit";
  d->UnInit();
}

TEST(DataInit, UpdateAccessKeyRebuildsTheKeyAndDropsTheOldRow) {
  TestWorld world;
  auto owner = std::make_shared<RecordingOwner>();
  KdVideoParam v;
  auto d = NewData();
  ASSERT_EQ(0, InitData(*d, owner, &v, nullptr));
  // Kept as a copy, because UpdateAccessKey replaces the object's key and the old row must still
  // be looked up afterwards.
  const std::string oldKey = d->session_key();
  // The value is no session record; only the presence of the row matters to this test.
  ASSERT_EQ(0, world.store->InsertSessionCache(oldKey.c_str(), "x", 4102444800000));

  EXPECT_EQ(-1, d->UpdateAccessKey("ak-2", "")) << "an empty secret changes nothing";
  EXPECT_EQ(d->session_key(), oldKey);
  std::string value;
  // The select returns 1 for a row found and 0 for none. Refused keys must leave the cached row in
  // place as well as the session key.
  EXPECT_EQ(1, world.store->SelectSessionCache(oldKey.c_str(), 0, value));

  EXPECT_EQ(0, d->UpdateAccessKey("ak-2", "sk-2"));
  EXPECT_EQ(d->session_key(), MakeSessionKey("user-1", "ak-2", "pad-1"));
  EXPECT_EQ(0, world.store->SelectSessionCache(oldKey.c_str(), 0, value));
  d->UnInit();
}

TEST(DataChannelNotices, CodecListAndFormatChoice) {
  TestWorld world;
  KdVideoParam v;
  v.format = 265;
  // Unknown codes are dropped and the order of the rest is kept, so "265,264,999" offers 265 then
  // 264. Entries are matched whole: 2640 does not count as 264. When nothing usable is left, 264
  // alone is offered, even though the video record asks for 265.
  struct Case {
    const char* codecs;
    std::vector<int> offered;
  } cases[] = {
      {"265,264,999", {265, 264}},
      {"", {264}},
      {nullptr, {264}},
      {"2640,x", {264}},
  };
  for (const auto& c : cases) {
    auto owner = std::make_shared<RecordingOwner>();
    // The offered list stays with the object and grows from call to call, so reusing one object
    // would mix the codecs of two cases.
    auto d = NewData();
    ASSERT_EQ(0, InitData(*d, owner, &v, nullptr));
    int chosen = d->OnAuthRes("", "", "", c.codecs, nullptr);
    EXPECT_EQ(d->offered_formats(), c.offered) << (c.codecs ? c.codecs : "null");
    ASSERT_EQ(owner->Count("OnChooseVideoFormat"), 1u);
    EXPECT_EQ(owner->Events("OnChooseVideoFormat")[0].n, std::vector<int64_t>(c.offered.begin(), c.offered.end()));
    // The recording owner answers with the first format it is offered, so the return value shows
    // that the owner's choice is passed back to the channel.
    EXPECT_EQ(chosen, c.offered[0]) << "what the owner chose";
    d->UnInit();
  }

  // Without an owner: the video copy's format when offered, else 264.
  auto owner = std::make_shared<RecordingOwner>();
  auto d = NewData();
  ASSERT_EQ(0, InitData(*d, owner, &v, nullptr));
  // UnInit lets go of the owner but the video copy, with format 265, remains. The first call
  // offers only 264, so 265 cannot be chosen; the second adds 265 to the list and the copy's
  // format wins.
  d->UnInit();
  EXPECT_EQ(d->OnAuthRes("", "", "", "264", nullptr), 264);
  EXPECT_EQ(d->OnAuthRes("", "", "", "265", nullptr), 265) << "the list grows: 264, 265";
  EXPECT_EQ(d->offered_formats(), (std::vector<int>{264, 265}));
}

TEST(DataStatus, ReportsCopyTheRecordWithTheirOwnErrorCode) {
  TestWorld world;
  auto owner = std::make_shared<RecordingOwner>();
  KdVideoParam v;
  auto d = NewData();
  EXPECT_EQ(-1, d->PushStatus(1, 1, 0, "", "")) << "nothing to report before any record";
  EXPECT_TRUE(world.collector->Records().empty());
  ASSERT_EQ(0, InitData(*d, owner, &v, nullptr));

  EXPECT_EQ(0, d->MarkTime("stage", 5));
  EXPECT_EQ(0, d->MarkTime("stage", 7));
  EXPECT_EQ(-1, d->MarkTime(nullptr, 1));
  EXPECT_EQ(0, d->SetSdkVersion("1.20.0"));
  // State 1 means reconnecting. Each call raises reconnectCount, sends its own error report and
  // tells the owner 60701003, so the counts checked below are all 2.
  d->OnConnectState(1, nullptr);
  d->OnConnectState(1, nullptr);

  // The first two arguments are the metric and collect types, the same pair by which the
  // collector's Records selects reports. The code, path and body belong to this report alone.
  EXPECT_EQ(0, d->PushStatus(0, 5, 60309013, "/path", "body"));
  EXPECT_EQ(0, d->PushStatus(1, 2, 0, nullptr, nullptr));
  EXPECT_EQ(0, d->PushStatus(1, 10, 0, "", ""));

  auto api = world.collector->Records(0, 5);
  ASSERT_EQ(api.size(), 1u);
  EXPECT_EQ(Data(api[0]).errorCode, "60309013");
  EXPECT_EQ(Data(api[0]).requestUrl, "/path");
  EXPECT_EQ(Data(api[0]).responseBody, "body");
  EXPECT_EQ(Data(api[0]).timeCost.at("stage"), 7) << "the later mark holds";
  EXPECT_EQ(Data(api[0]).sdkVersion1, "1.20.0");
  EXPECT_EQ(Data(api[0]).reconnectCount, 2);
  EXPECT_EQ(api[0]->instanceNo, "pad-1");

  auto first = world.collector->Records(1, 2);
  ASSERT_EQ(first.size(), 1u);
  // This report was pushed after the one with 60309013, so an empty code also shows that the
  // earlier error did not stay behind in the shared record.
  EXPECT_EQ(Data(first[0]).errorCode, "") << "code 0 is an empty text";

  auto fp = world.collector->Records(1, 10);
  ASSERT_EQ(fp.size(), 1u);
  EXPECT_FALSE(fp[0]->data) << "a fingerprint report carries no status data";
  EXPECT_EQ(fp[0]->instanceNo, "pad-1");
  EXPECT_EQ(fp[0]->businessType, gate_interface::CLOUD_PHONE);

  // The reconnect reports themselves: two RECONNECT errors with 60701003.
  auto rec = world.collector->Records(0, 3);
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(Data(rec[1]).reconnectCount, 2);
  EXPECT_EQ(Data(rec[1]).errorCode, "60701003");
  EXPECT_EQ(owner->ErrorCount(60701003), 2);
  // UnInit sends the end-of-play report itself, so the record must be looked for after this call.
  d->UnInit();

  auto end = world.collector->Records(1, 4);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_GT(Data(end[0]).endPlayTime, 0);
}

TEST(DataStatus, GamePlayModeReportsCloudGame) {
  TestWorld world;
  auto owner = std::make_shared<RecordingOwner>();
  KdVideoParam v;
  auto d = NewData();
  // Compared with InitData, both mode arguments are 1: the business type and playMode turn to
  // game, and inputMode turns from cloud to local.
  ASSERT_EQ(0, d->Init("user-1", "ak-1", "sk-1", "pad-1", 1, owner, &v, nullptr, 1,
                       "https://127.0.0.1:9"));
  auto st = d->status_snapshot();
  EXPECT_EQ(st->businessType, gate_interface::CLOUD_GAME);
  EXPECT_EQ(Data(st).initParam.at("playMode"), "game");
  EXPECT_EQ(Data(st).initParam.at("inputMode"), "local");
  d->UnInit();
}

}  // namespace

namespace {

// The log writer is shared by the whole process, so the test remembers the folder in use and sets
// it again at the end. It uses expectations rather than assertions, so that a mismatch does not
// return early and leave later tests logging into the temporary folder.
TEST(DataLog, SetLogParamDrivesTheProcessWriter) {
  kdtest::TempDir dir;
  auto log = base::IBaseLogInterface::GetLogInstance();
  std::string before;
  log->GetLogPath(before);

  kd_data_interface::KdLogParam p{};
  p.level = 0;
  // The record holds fixed character arrays; snprintf bounded by sizeof cuts a long path short and
  // still terminates it.
  std::snprintf(p.logDir, sizeof p.logDir, "%s/", dir.path().c_str());
  std::snprintf(p.logPrefix, sizeof p.logPrefix, "KD_TEST");
  p.bufferSize = 0;
  p.echo = 0;
  p.keepFiles = 5;
  kd_data_interface::IKDDataInterface::SetLogParam(&p);
  std::string folder;
  log->GetLogPath(folder);
  EXPECT_EQ(folder, dir.path() + "/");
  // The defaults leave the folder alone.
  kd_data_interface::IKDDataInterface::SetLogParam(nullptr);
  log->GetLogPath(folder);
  EXPECT_EQ(folder, dir.path() + "/");

  // Back to the folder the other tests log into.
  std::snprintf(p.logDir, sizeof p.logDir, "%s", before.c_str());
  p.level = 20;
  kd_data_interface::IKDDataInterface::SetLogParam(&p);
}

}  // namespace
