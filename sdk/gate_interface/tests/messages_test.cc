/*
 * Checks the JSON request bodies, the request signing and the reply readers of the gate messages
 * with GoogleTest. The body tests fill a request record and compare the written text with a
 * literal, so key order, tabs and line breaks are all held fixed. The signing tests compare with
 * known results and drive the statistics key pair, which is state of the whole process and has to
 * be reset around its test. The reader tests pass reply texts to parsers that return 0 or -1 and
 * fill a record given by reference, and they also check what that record holds after a failure.
 */
#include "sdk/gate_interface/messages.h"

#include <gtest/gtest.h>

#include "sdk/gate_interface/gate_control.h"

using namespace gate_interface;

namespace {

// ------------------------------------------------------------ bodies

TEST(GateBodies, SessionFamilyGoldenTexts) {
  // The user id and the ticket aren't set on the request; the writer takes them as arguments and
  // sorts them in among the record's own keys. While sdkStreamLevel is unset its key is left out
  // entirely, not written as an empty text.
  PhoneConnectReq connect;
  connect.instanceNo = "AC001";
  EXPECT_EQ(
      "{\n"
      "\t\"clientTicket\" : \"T1\",\n"
      "\t\"instanceNo\" : \"AC001\",\n"
      "\t\"userId\" : \"u1\"\n"
      "}\n",
      WritePhoneConnectBody(connect, "u1", "T1"));
  // The same record now gains the key in its alphabetical place, between instanceNo and userId.
  connect.sdkStreamLevel = "HD";
  EXPECT_EQ(
      "{\n"
      "\t\"clientTicket\" : \"T1\",\n"
      "\t\"instanceNo\" : \"AC001\",\n"
      "\t\"sdkStreamLevel\" : \"HD\",\n"
      "\t\"userId\" : \"u1\"\n"
      "}\n",
      WritePhoneConnectBody(connect, "u1", "T1"));

  // A body with one key keeps the layout of the larger ones: a tab before the key, a space on both
  // sides of the colon and a line break after the closing brace.
  RefreshSessionReq refresh;
  refresh.sessionId = "s-9";
  EXPECT_EQ("{\n\t\"sessionId\" : \"s-9\"\n}\n", WriteRefreshSessionBody(refresh));

  // An empty instance list keeps its key and is written inline as [], unlike an unset stream
  // level, which disappears.
  PhoneGroupControlConnectReq group;
  EXPECT_EQ(
      "{\n"
      "\t\"clientTicket\" : \"T2\",\n"
      "\t\"instanceNos\" : [],\n"
      "\t\"userId\" : \"u1\"\n"
      "}\n",
      WriteGroupControlBody(group, "u1", "T2"));
  // With entries the list opens on a line of its own, and the colon keeps its trailing space
  // before the line break. The entries keep the order of the vector.
  group.instanceNos = {"A", "B"};
  EXPECT_EQ(
      "{\n"
      "\t\"clientTicket\" : \"T2\",\n"
      "\t\"instanceNos\" : \n"
      "\t[\n"
      "\t\t\"A\",\n"
      "\t\t\"B\"\n"
      "\t],\n"
      "\t\"userId\" : \"u1\"\n"
      "}\n",
      WriteGroupControlBody(group, "u1", "T2"));

  // The fields are set in another order than they are written, since the keys come out sorted. A
  // rotation of 0 is still written, so zero doesn't count as unset here.
  ScreenshotReq shot;
  shot.pictureQuality = 80;
  shot.pictureScale = 50;
  shot.pictureRotate = 0;
  shot.intervalTime = 1000;
  shot.instanceNos = {"a", "b"};
  EXPECT_EQ(
      "{\n"
      "\t\"instanceNos\" : \n"
      "\t[\n"
      "\t\t\"a\",\n"
      "\t\t\"b\"\n"
      "\t],\n"
      "\t\"intervalTime\" : 1000,\n"
      "\t\"pictureQuality\" : 80,\n"
      "\t\"pictureRotate\" : 0,\n"
      "\t\"pictureScale\" : 50\n"
      "}\n",
      WriteScreenshotBody(shot));
}

// The sdkType in the first expected text isn't set by the test; the writer adds it.
TEST(GateBodies, StatisticsFamilyGoldenTexts) {
  GetLogUploadConfigReq log;
  log.instanceNo = "AC001";
  EXPECT_EQ(
      "{\n"
      "\t\"instanceNo\" : \"AC001\",\n"
      "\t\"sdkType\" : \"WINDOWS_SDK\"\n"
      "}\n",
      WriteLogReportConfigBody(log));
  // The request holds a single instance number, but the body carries it as a list of one under the
  // plural key.
  GetLinkCheckInfoReq link;
  link.instanceNo = "AC001";
  EXPECT_EQ("{\n\t\"instanceNos\" : \n\t[\n\t\t\"AC001\"\n\t]\n}\n", WriteLinkCheckInfoBody(link));
}

// An untouched record shows the defaults: data is null, logReportConfigId has no key at all, and
// osInfo shrinks to the isPc flag when no system summary is attached.
TEST(GateBodies, CollectEnvelopeDefaults) {
  MessageCollectReq req;
  EXPECT_EQ(
      "{\n"
      "\t\"businessType\" : \"CLOUD_PHONE\",\n"
      "\t\"collectSource\" : \"WINDOWS_SDK\",\n"
      "\t\"collectTime\" : 0,\n"
      "\t\"collectType\" : \"SDK_ERROR\",\n"
      "\t\"data\" : null,\n"
      "\t\"metricType\" : \"STAT_INFO\",\n"
      "\t\"osInfo\" : \n"
      "\t{\n"
      "\t\t\"isPc\" : true\n"
      "\t}\n"
      "}\n",
      WriteCollectEnvelope(req));

  // A start-of-play record without data still has no data; a wrong record
  // type counts as none.
  req.collectType = START_PLAY;
  // collectType decides the shape of data, and the object attached here is of the type that
  // belongs to NET_STATE. None of its fields may show up in the text; what remains is an object
  // whose initParam is null.
  req.data = std::make_shared<MessageCollectNetStateData>();
  // Once it is set, the id appears between data and metricType; the default envelope above has no
  // such key.
  req.logReportConfigId = "cfg-7";
  // This value is far above 2147483647, the largest 32-bit signed number, so it also proves that
  // the time is written as a whole 64-bit number without an exponent.
  req.collectTime = 1700000000123;
  req.metricType = ERROR_INFO;
  req.businessType = CLOUD_GAME;
  EXPECT_EQ(
      "{\n"
      "\t\"businessType\" : \"CLOUD_GAME\",\n"
      "\t\"collectSource\" : \"WINDOWS_SDK\",\n"
      "\t\"collectTime\" : 1700000000123,\n"
      "\t\"collectType\" : \"START_PLAY\",\n"
      "\t\"data\" : \n"
      "\t{\n"
      "\t\t\"initParam\" : null\n"
      "\t},\n"
      "\t\"logReportConfigId\" : \"cfg-7\",\n"
      "\t\"metricType\" : \"ERROR_INFO\",\n"
      "\t\"osInfo\" : \n"
      "\t{\n"
      "\t\t\"isPc\" : true\n"
      "\t}\n"
      "}\n",
      WriteCollectEnvelope(req));
}

// Status data writes its unset fields too, texts as "" and numbers as 0, so the expected text
// lists the complete key set. A field added to the writer has to be added here in its sorted
// place.
TEST(GateBodies, CollectFirstFrameStatus) {
  auto d = std::make_shared<MessageCollectStatusData>();
  d->sessionId = "s1";
  d->instanceNo = "i1";
  d->reconnectCount = 2;
  d->startPlayTime = 1700000000000;
  // The expected text is c:10,a:30,b:30. Costs ascend, so c comes first, and the tie at 30 is
  // settled by name, which puts a before b although b is listed first here.
  d->timeCost = {{"b", 30}, {"a", 30}, {"c", 10}};
  MessageCollectReq req;
  req.collectType = FIRST_FRAME;
  req.data = d;
  EXPECT_EQ(
      "{\n"
      "\t\"businessType\" : \"CLOUD_PHONE\",\n"
      "\t\"collectSource\" : \"WINDOWS_SDK\",\n"
      "\t\"collectTime\" : 0,\n"
      "\t\"collectType\" : \"FIRST_FRAME\",\n"
      "\t\"data\" : \n"
      "\t{\n"
      "\t\t\"appName\" : \"\",\n"
      "\t\t\"controlIp\" : \"\",\n"
      "\t\t\"endPlayTime\" : 0,\n"
      "\t\t\"errorCode\" : \"\",\n"
      "\t\t\"firstFrameTime\" : 0,\n"
      "\t\t\"instanceNo\" : \"i1\",\n"
      "\t\t\"port\" : \"\",\n"
      "\t\t\"protocolType\" : \"\",\n"
      "\t\t\"reconnectCount\" : 2,\n"
      "\t\t\"reconnectFailTime\" : 0,\n"
      "\t\t\"reconnectResult\" : 0,\n"
      "\t\t\"reconnectStartTime\" : 0,\n"
      "\t\t\"reconnectSuccessTime\" : 0,\n"
      "\t\t\"requestUrl\" : \"\",\n"
      "\t\t\"responseBody\" : \"\",\n"
      "\t\t\"sdkType\" : \"\",\n"
      "\t\t\"sdkVersion1\" : \"\",\n"
      "\t\t\"sdkVersion2\" : \"\",\n"
      "\t\t\"sessionId\" : \"s1\",\n"
      "\t\t\"startPlayTime\" : 1700000000000,\n"
      "\t\t\"timeCost\" : \"c:10,a:30,b:30\"\n"
      "\t},\n"
      "\t\"metricType\" : \"STAT_INFO\",\n"
      "\t\"osInfo\" : \n"
      "\t{\n"
      "\t\t\"isPc\" : true\n"
      "\t}\n"
      "}\n",
      WriteCollectEnvelope(req));
}

// Nearly the same entry goes into both lists, which brings out how they differ: lossRate is
// written under udpNetState and left out under wsNetState.
TEST(GateBodies, CollectNetStateAndOsSummary) {
  auto d = std::make_shared<MessageCollectNetStateData>();
  d->sessionId = "s1";
  d->instanceNo = "i1";
  NetStateItem ws;
  ws.ispCode = "CHINA_MOBILE";
  ws.webSocketPort = 443;
  ws.netState = true;
  ws.delay = {5};
  ws.lossRate = {1};  // not written for WebSocket entries
  // The copy is taken after ws has been filled, so it carries the carrier, port 443 and the loss
  // rate along. A change to ws above therefore changes the expected text of both lists.
  NetStateItem udp = ws;
  udp.netState = false;
  // An empty delay list stays in the text as [], in contrast with the one-element list of the
  // WebSocket entry.
  udp.delay = {};
  d->wsNetState = {ws};
  d->udpNetState = {udp};
  auto os = std::make_shared<SimpleSysInfo>();
  os->cpuCores = 8;
  // Two manufacturers against one driver version and one index give two gpu objects. The second
  // has no driver version or index to draw on and gets "" and -1; the -1 keeps a missing index
  // apart from the real index 0.
  os->gpuManufacturer = {"M1", "M2"};
  os->gpuDriverVersion = {"D1"};
  os->gpuIndex = {0};
  MessageCollectReq req;
  req.collectType = NET_STATE;
  req.data = d;
  // With a summary attached, osInfo carries the full set of keys, and isPc is still written as
  // true among them.
  req.osInfo = os;
  EXPECT_EQ(
      "{\n"
      "\t\"businessType\" : \"CLOUD_PHONE\",\n"
      "\t\"collectSource\" : \"WINDOWS_SDK\",\n"
      "\t\"collectTime\" : 0,\n"
      "\t\"collectType\" : \"NET_STATE\",\n"
      "\t\"data\" : \n"
      "\t{\n"
      "\t\t\"instanceNo\" : \"i1\",\n"
      "\t\t\"sessionId\" : \"s1\",\n"
      "\t\t\"udpNetState\" : \n"
      "\t\t[\n"
      "\t\t\t{\n"
      "\t\t\t\t\"delay\" : [],\n"
      "\t\t\t\t\"externalIp\" : \"\",\n"
      "\t\t\t\t\"ipcName\" : \"\",\n"
      "\t\t\t\t\"ispCode\" : \"CHINA_MOBILE\",\n"
      "\t\t\t\t\"label\" : \"\",\n"
      "\t\t\t\t\"location\" : \"\",\n"
      "\t\t\t\t\"lossRate\" : \n"
      "\t\t\t\t[\n"
      "\t\t\t\t\t1\n"
      "\t\t\t\t],\n"
      "\t\t\t\t\"netState\" : false,\n"
      "\t\t\t\t\"webSocketDomain\" : \"\",\n"
      "\t\t\t\t\"webSocketPort\" : 443\n"
      "\t\t\t}\n"
      "\t\t],\n"
      "\t\t\"wsNetState\" : \n"
      "\t\t[\n"
      "\t\t\t{\n"
      "\t\t\t\t\"delay\" : \n"
      "\t\t\t\t[\n"
      "\t\t\t\t\t5\n"
      "\t\t\t\t],\n"
      "\t\t\t\t\"externalIp\" : \"\",\n"
      "\t\t\t\t\"ipcName\" : \"\",\n"
      "\t\t\t\t\"ispCode\" : \"CHINA_MOBILE\",\n"
      "\t\t\t\t\"label\" : \"\",\n"
      "\t\t\t\t\"location\" : \"\",\n"
      "\t\t\t\t\"netState\" : true,\n"
      "\t\t\t\t\"webSocketDomain\" : \"\",\n"
      "\t\t\t\t\"webSocketPort\" : 443\n"
      "\t\t\t}\n"
      "\t\t]\n"
      "\t},\n"
      "\t\"metricType\" : \"STAT_INFO\",\n"
      "\t\"osInfo\" : \n"
      "\t{\n"
      "\t\t\"cpuArchitecture\" : \"\",\n"
      "\t\t\"cpuCores\" : 8,\n"
      "\t\t\"cpuMaxFrequency\" : \"\",\n"
      "\t\t\"cpuName\" : \"\",\n"
      "\t\t\"diskTotal\" : \"\",\n"
      "\t\t\"gpu\" : \n"
      "\t\t[\n"
      "\t\t\t{\n"
      "\t\t\t\t\"D3DVersion\" : \"\",\n"
      "\t\t\t\t\"D3DVersionLevel\" : \"\",\n"
      "\t\t\t\t\"driverVersion\" : \"D1\",\n"
      "\t\t\t\t\"gpuIndex\" : 0,\n"
      "\t\t\t\t\"manufacturer\" : \"M1\",\n"
      "\t\t\t\t\"memory\" : \"\",\n"
      "\t\t\t\t\"model\" : \"\"\n"
      "\t\t\t},\n"
      "\t\t\t{\n"
      "\t\t\t\t\"D3DVersion\" : \"\",\n"
      "\t\t\t\t\"D3DVersionLevel\" : \"\",\n"
      "\t\t\t\t\"driverVersion\" : \"\",\n"
      "\t\t\t\t\"gpuIndex\" : -1,\n"
      "\t\t\t\t\"manufacturer\" : \"M2\",\n"
      "\t\t\t\t\"memory\" : \"\",\n"
      "\t\t\t\t\"model\" : \"\"\n"
      "\t\t\t}\n"
      "\t\t],\n"
      "\t\t\"isPc\" : true,\n"
      "\t\t\"memoryTotal\" : \"\",\n"
      "\t\t\"osArchitecture\" : \"\",\n"
      "\t\t\"osBuild\" : \"\",\n"
      "\t\t\"osName\" : \"\",\n"
      "\t\t\"osVersion\" : \"\",\n"
      "\t\t\"productName\" : \"\",\n"
      "\t\t\"productVersion\" : \"\"\n"
      "\t}\n"
      "}\n",
      WriteCollectEnvelope(req));
}

// The data and the envelope carry different session ids, so the text shows which one was written.
// The body is searched for fragments and not compared as a whole: find returns npos on a miss, so
// EXPECT_NE means present and EXPECT_EQ means absent.
TEST(GateBodies, FingerprintTakesTheEnvelopeSession) {
  auto d = std::make_shared<MessageCollectSysInfo>();
  d->sessionId = "from-data";
  d->cpu_cores = 4;
  // The second number of the pair is the one written as height, which the search for 1080 below
  // confirms.
  d->display_resolutions = {{1920, 1080}};
  MessageCollectReq req;
  req.collectType = FINGERPRINT;
  req.sessionId = "from-envelope";
  req.instanceNo = "i9";
  req.data = d;
  std::string body = WriteCollectEnvelope(req);
  EXPECT_NE(std::string::npos, body.find("\"sessionId\" : \"from-envelope\""));
  EXPECT_EQ(std::string::npos, body.find("from-data"));
  EXPECT_NE(std::string::npos, body.find("\"cpu_cores\" : 4"));
  // The three tabs matter: envelope keys are indented by one, the groups inside data by two, and
  // the keys of a group by three. The pattern therefore requires the list to sit inside a group
  // and to have entries, since an empty list would be written inline.
  EXPECT_NE(std::string::npos, body.find("\"display_resolutions\" : \n\t\t\t[\n"));
  EXPECT_NE(std::string::npos, body.find("\"height\" : 1080"));
  // Every group has to open as an object two tabs deep, directly under data. The name streamed
  // after the check tells which group was missing.
  for (const char* group : {"device_flag", "cpu_info", "memory_info", "disk_info", "gpu_info", "board_info",
                            "display_info", "os_info", "app_info", "network_info"})
    EXPECT_NE(std::string::npos, body.find(std::string("\"") + group + "\" : \n\t\t{")) << group;
}

// The time is an argument of both functions, which makes the results repeatable. The 25 plain
// bytes of the ticket give 36 Base64 characters, two of them padding, and a line break in the
// output would fail the comparison.
TEST(GateSigning, SignatureAndTicket) {
  // HMAC-SHA256("secret", "1700000000000#" + hex SHA-256("body")).
  EXPECT_EQ("a13f5f08a0f1253330702147ff090e21d135292c463153d43a341e7535e9fbc3",
            SignRequest("secret", "body", 1700000000000));
  // Base64 of "u1,3,1.20.2,1700000000000" on one line.
  EXPECT_EQ("dTEsMywxLjIwLjIsMTcwMDAwMDAwMDAwMA==", MakeClientTicket("u1", "1.20.2", 1700000000000));
}

TEST(GateSigning, StatisticsPairIsTakenOnceAndTrimmed) {
  // The pair outlives any one test, so a pair taken earlier in the process would win over the ones
  // below without this reset.
  ResetStatKeyPairForTest();
  std::string key, secret;
  // Refused pairs do not use up the process's one chance.
  IGateInterface::SetStatMessageSecurityToken(nullptr, "abcdefghij");
  // An empty key is refused even with a full secret of 20 characters, and the next call is refused
  // for its 7-character secret although its key is usable.
  IGateInterface::SetStatMessageSecurityToken("", "abcdefghijklmnopqrst");
  IGateInterface::SetStatMessageSecurityToken("k", "1234567");
  GetStatKeyPair(key, secret);
  EXPECT_EQ("", key);
  EXPECT_EQ("", secret);
  // 20 characters keep characters 4 to 15.
  IGateInterface::SetStatMessageSecurityToken("k1", "abcdefghijklmnopqrst");
  // This pair comes too late, since the first usable one is kept until a reset. Its upper-case
  // secret would be recognisable in the result if it had replaced k1.
  IGateInterface::SetStatMessageSecurityToken("k2", "ABCDEFGHIJKLMNOPQRST");
  GetStatKeyPair(key, secret);
  EXPECT_EQ("k1", key);
  // Three characters are cut from the front and five from the back: 20 - 3 - 5 leaves 12, from d
  // to o.
  EXPECT_EQ("defghijklmno", secret);
  // 8 characters are all wrapping and leave no secret: refused, and the
  // next usable pair is still taken. 9 characters keep character 4.
  ResetStatKeyPairForTest();
  IGateInterface::SetStatMessageSecurityToken("k3", "12345678");
  IGateInterface::SetStatMessageSecurityToken("k4", "123456789");
  GetStatKeyPair(key, secret);
  EXPECT_EQ("k4", key);
  // For the 9-character secret the same cut leaves 9 - 3 - 5 = 1 character.
  EXPECT_EQ("4", secret);
  // A failed EXPECT doesn't leave the function, so this reset runs even after a mismatch and k4
  // doesn't reach later tests.
  ResetStatKeyPairForTest();
}

// ------------------------------------------------------------ readers

const char kPhoneConnectReply[] = R"({
  "code": 0, "msg": "success",
  "data": {
    "sessionId": "sess-1", "instanceNo": "AC001", "userId": "u1", "appPackage": "com.app",
    "sessionSignExpireTime": "1700000123456", "sessionExpireTime": "1700000999999",
    "gCtrlNodeNo": "g-1", "preemption": false,
    "streamInfo": {"tcpDomain": "t.example", "tcpPort": 1, "udpDomain": "u.example", "udpPort": 2,
                   "webSocketDomain": "ws.example", "webSocketPort": 8443},
    "streamStrategyList": [3, 1],
    "subStreamInfoList": [
      {"ispCode": "CHINA_TELECOM", "label": "ct", "webSocketDomain": "ct.example", "webSocketPort": 9443},
      {"ispCode": "CHINA_UNICOM", "label": "cu", "tcpPort": 7, "webSocketDomain": "cu.example", "webSocketPort": 9444}
    ]
  }
})";

// One full reply is checked field by field. The return value is tested with ASSERT because a reply
// that didn't parse would only make the checks below fail one after another.
TEST(GateReaders, PhoneConnectFillsItsRecord) {
  PhoneConnectRsp r;
  ASSERT_EQ(0, ParsePhoneConnectRsp(r, kPhoneConnectReply));
  EXPECT_EQ(0, r.code);
  EXPECT_EQ("success", r.msg);
  EXPECT_EQ("sess-1", r.sessionId);
  EXPECT_EQ("AC001", r.instanceNo);
  EXPECT_EQ("u1", r.userId);
  EXPECT_EQ("com.app", r.appPackage);
  // The reply carries both expiry times as quoted text, and the reader turns them into 64-bit
  // numbers.
  EXPECT_EQ(1700000123456, r.sessionSignExpireTime);
  EXPECT_EQ(1700000999999, r.sessionExpireTime);
  EXPECT_EQ("g-1", r.gCtrlNodeNo);
  EXPECT_FALSE(r.preemption);
  EXPECT_EQ("t.example", r.streamInfo.tcpDomain);
  EXPECT_EQ(2, r.streamInfo.udpPort);
  EXPECT_EQ("ws.example", r.streamInfo.webSocketDomain);
  EXPECT_EQ(8443, r.streamInfo.webSocketPort);
  // The list keeps the order of the reply and isn't sorted.
  EXPECT_EQ((std::vector<int32_t>{3, 1}), r.streamStrategyList);
  // This has to be an ASSERT, because the lines below index the list and would read past its end
  // if it were shorter.
  ASSERT_EQ(2u, r.subStreamInfoList.size());
  // The carrier name becomes an enum value here, while the link-check reader further down keeps it
  // as text.
  EXPECT_EQ(CHINA_TELECOM, r.subStreamInfoList[0].ispCode);
  EXPECT_EQ("ct.example", r.subStreamInfoList[0].webSocketDomain);
  EXPECT_EQ(CHINA_UNICOM, r.subStreamInfoList[1].ispCode);
  // Only the second entry gives a tcpPort, so the first one also shows that an entry reads without
  // it.
  EXPECT_EQ(7, r.subStreamInfoList[1].tcpPort);
  EXPECT_EQ(9444, r.subStreamInfoList[1].webSocketPort);
}

// The bodies run from text that isn't JSON down to a single bad list element, and each has to give
// -1. The smallest data object that reads is a sessionId plus a streamInfo with webSocketDomain
// and webSocketPort. The cases after the service error take one of these parts away or add one bad
// part, so each points at one rule.
TEST(GateReaders, PhoneConnectFailsCleanly) {
  struct Case {
    // Printed when the check fails, to tell which row it was.
    const char* what;
    std::string body;
  } cases[] = {
      {"not json", "<html>502</html>"},
      {"not an object", "[1,2]"},
      {"no code", R"({"msg":"x","data":{}})"},
      {"no msg", R"({"code":0,"data":{"sessionId":"s","streamInfo":{"webSocketDomain":"d","webSocketPort":1}}})"},
      {"service error", R"({"code":1001,"msg":"no such phone","data":null})"},
      {"no sessionId", R"({"code":0,"msg":"","data":{"streamInfo":{"webSocketDomain":"d","webSocketPort":1}}})"},
      {"no streamInfo", R"({"code":0,"msg":"","data":{"sessionId":"s"}})"},
      {"no webSocketPort", R"({"code":0,"msg":"","data":{"sessionId":"s","streamInfo":{"webSocketDomain":"d"}}})"},
      {"DEFAULT carrier",
       R"({"code":0,"msg":"","data":{"sessionId":"s","streamInfo":{"webSocketDomain":"d","webSocketPort":1},)"
       R"("subStreamInfoList":[{"ispCode":"DEFAULT","label":"x","webSocketDomain":"d","webSocketPort":1}]}})"},
      {"sub-stream not an object",
       R"({"code":0,"msg":"","data":{"sessionId":"s","streamInfo":{"webSocketDomain":"d","webSocketPort":1},)"
       R"("subStreamInfoList":[7]}})"},
      {"expiry not a number",
       R"({"code":0,"msg":"","data":{"sessionId":"s","sessionSignExpireTime":"soon",)"
       R"("streamInfo":{"webSocketDomain":"d","webSocketPort":1}}})"},
      {"strategy not an integer",
       R"({"code":0,"msg":"","data":{"sessionId":"s","streamInfo":{"webSocketDomain":"d","webSocketPort":1},)"
       R"("streamStrategyList":["x"]}})"},
  };
  for (const auto& c : cases) {
    // A fresh record for each body keeps fields filled by one case from showing up in the next.
    PhoneConnectRsp r;
    EXPECT_EQ(-1, ParsePhoneConnectRsp(r, c.body)) << c.what;
  }
  PhoneConnectRsp err;
  // Index 4 is the service error row, so a row inserted above it means changing this number. The
  // return value was already checked in the loop.
  ParsePhoneConnectRsp(err, cases[4].body);
  // The call returned -1, yet code and msg are filled in, which lets a caller tell a refusal by
  // the service from a reply that can't be read.
  EXPECT_EQ(1001, err.code);
  EXPECT_EQ("no such phone", err.msg);
  EXPECT_EQ("", err.sessionId);
}

TEST(GateReaders, PhoneConnectOptionalsAndExpiryBuffer) {
  PhoneConnectRsp r;
  ASSERT_EQ(0, ParsePhoneConnectRsp(r, R"({"code":0,"msg":"","data":{"sessionId":"s","preemption":0,
      "sessionSignExpireTime":"1700000000001","streamInfo":{"webSocketDomain":"d","webSocketPort":1}}})"));
  // The reply says 0 and the field still ends up true, whereas the JSON value false in the full
  // reply above gives false.
  EXPECT_TRUE(r.preemption) << "a number is not a boolean";
  EXPECT_EQ(1700000000001, r.sessionSignExpireTime);
  // The reply has no sessionExpireTime at all, so a value in this field doesn't prove that the
  // service sent one.
  EXPECT_EQ(1700000000001, r.sessionExpireTime) << "the second expiry takes the first one's text";
}

// A code of 0 isn't enough for success: the empty data object of the second reply makes the reader
// return -1.
TEST(GateReaders, RefreshSession) {
  RefreshSessionRsp r;
  ASSERT_EQ(0, ParseRefreshSessionRsp(
                   r, R"({"code":0,"msg":"ok","data":{"sessionId":"s2","sessionSignExpireTime":"1700000000555"}})"));
  EXPECT_EQ("s2", r.sessionId);
  EXPECT_EQ(1700000000555, r.sessionSignExpireTime);
  RefreshSessionRsp bad;
  EXPECT_EQ(-1, ParseRefreshSessionRsp(bad, R"({"code":0,"msg":"ok","data":{}})"));
}

TEST(GateReaders, GroupControl) {
  PhoneGroupControlConnectRsp r;
  ASSERT_EQ(0, ParsePhoneGroupControlConnectRsp(r, R"({"code":0,"data":{
      "successList":[{"sessionId":"s1","gCtrlNodeNo":"g","sessionSignExpireTime":"100"},
                     {"sessionId":"s2","gCtrlNodeNo":"g"}],
      "failList":[{"instanceNo":"B","errorCode":7,"errorMsg":"busy"}],
      "idcServerNodeList":[{"idcServerNodeNo":"n1","nodeIp":"10.0.0.1","nodePort":80,
          "subServerNodeList":[{"ispCode":"DEFAULT","label":"l","nodeIp":"10.0.0.2","nodePort":81}]}]}})"));
  ASSERT_EQ(2u, r.successList.size());
  // The second entry gives no sessionSignExpireTime of its own and ends up with the 100 of the
  // first, so the result depends on the order of the entries.
  EXPECT_EQ(100, r.successList[1].sessionSignExpireTime) << "one expiry buffer for the whole reply";
  ASSERT_EQ(1u, r.failList.size());
  EXPECT_EQ(7, r.failList[0].errorCode);
  ASSERT_EQ(1u, r.idcServerNodeList.size());
  ASSERT_EQ(1u, r.idcServerNodeList[0].subServerNodeList.size());
  // DEFAULT is accepted for a sub server node, while the phone-connect reader refuses a whole
  // reply that has it in subStreamInfoList.
  EXPECT_EQ(DEFAULT, r.idcServerNodeList[0].subServerNodeList[0].ispCode);

  // The entry has its sessionId, so the missing gCtrlNodeNo is what fails it. The phone-connect
  // reader accepts a reply without that field.
  PhoneGroupControlConnectRsp missing;
  EXPECT_EQ(-1, ParsePhoneGroupControlConnectRsp(missing, R"({"code":0,"data":{"successList":[{"sessionId":"s"}]}})"))
      << "gCtrlNodeNo is required here";
  // A body without "msg" that the phone-connect reader refuses reads here.
  PhoneGroupControlConnectRsp no_msg;
  // All three lists are optional too: an empty data object reads as success.
  EXPECT_EQ(0, ParsePhoneGroupControlConnectRsp(no_msg, R"({"code":0,"data":{}})"));
}

// A text that is too long isn't an error. The 300-character address reads with 0 and comes out as
// its first 255 characters.
TEST(GateReaders, ScreenshotTruncatesTexts) {
  ScreenshotRsp r;
  std::string url(300, 'u');
  ASSERT_EQ(0, ParseScreenshotRsp(r, R"({"code":0,"data":[{"instanceNo":"A","picUrl":")" + url + R"("}]})"));
  ASSERT_EQ(1u, r.pictures.size());
  // The picture texts are C strings, so they are compared by content with STREQ or through
  // std::string; a plain EXPECT_EQ would compare addresses.
  EXPECT_STREQ("A", r.pictures[0].instanceNo);
  EXPECT_EQ(std::string(255, 'u'), std::string(r.pictures[0].picUrl));
  // A null data member means that there are no pictures and counts as success, but an entry
  // without its picUrl fails the reply.
  ScreenshotRsp none;
  EXPECT_EQ(0, ParseScreenshotRsp(none, R"({"code":0,"data":null})"));
  EXPECT_TRUE(none.pictures.empty());
  ScreenshotRsp bad;
  EXPECT_EQ(-1, ParseScreenshotRsp(bad, R"({"code":0,"data":[{"instanceNo":"A"}]})"));
}

// The access key is required and the secret is optional: a reply with the key alone reads and
// leaves the secret empty, and one with the secret alone fails.
TEST(GateReaders, SecurityTokenAndCollect) {
  SecurityTokenRsp t;
  ASSERT_EQ(0, ParseSecurityTokenRsp(t, R"({"code":0,"msg":"ok","data":{"accessKey":"ak"}})"));
  EXPECT_EQ("ak", t.accessKey);
  EXPECT_EQ("", t.accessSecretKey);
  SecurityTokenRsp t2;
  EXPECT_EQ(-1, ParseSecurityTokenRsp(t2, R"({"code":0,"msg":"ok","data":{"accessSecretKey":"x"}})"));

  // An array under data doesn't disturb this reader. The second body, with a number for msg and no
  // data, is refused.
  MessageCollectRsp c;
  EXPECT_EQ(0, ParseMessageCollectRsp(c, R"({"code":0,"msg":"ok","data":[1,2]})"));
  MessageCollectRsp c2;
  EXPECT_EQ(-1, ParseMessageCollectRsp(c2, R"({"code":0,"msg":5})"));
}

TEST(GateReaders, LogReportConfig) {
  LogReportConfigRsp r;
  ASSERT_EQ(0, ParseLogReportConfigRsp(r, R"({"code":0,"data":{"logReportConfigId":"c1","uploadConfig":{
      "url":"https://up.example/x","method":"PUT",
      "headers":[{"key":"Content-Type","value":"text/plain"},{"value":"again"}]}}})"));
  EXPECT_EQ("c1", r.logReportConfigId);
  EXPECT_EQ("https://up.example/x", r.url);
  EXPECT_EQ("PUT", r.method);
  ASSERT_EQ(2u, r.headers.size());
  EXPECT_EQ("Content-Type", r.headers[1].key) << "a header without key repeats the one before";
  EXPECT_EQ("again", r.headers[1].value);
  // A reply without uploadConfig still reads as success, so a caller has to look at url before it
  // can upload anything.
  LogReportConfigRsp only_id;
  ASSERT_EQ(0, ParseLogReportConfigRsp(only_id, R"({"code":0,"data":{"logReportConfigId":"c2"}})"));
  EXPECT_TRUE(only_id.url.empty());
  EXPECT_TRUE(only_id.headers.empty());
}

TEST(GateReaders, LinkCheckInfo) {
  GetLinkCheckInfoRsp r;
  ASSERT_EQ(0, ParseGetLinkCheckInfoRsp(r, R"({"code":0,"data":{
      "instanceInfoList":[{"instanceNo":"A","sessionId":"s","idcServerNodeNo":"n1"}],
      "checkInfoList":[{"idcServerNodeNo":"n1","ispInfoList":[
          {"ispCode":"CHINA_MOBILE","udpPort":5,"webSocketDomain":"d","webSocketPort":1},
          {"ispCode":"X","webSocketDomain":"d2","webSocketPort":2}]}]}})"));
  ASSERT_EQ(1u, r.checkInfoList.size());
  ASSERT_EQ(2u, r.checkInfoList[0].ispInfoList.size());
  EXPECT_EQ(5, r.checkInfoList[0].ispInfoList[0].udpPort);
  // Ports don't carry over from one entry to the next, unlike the expiry text and the header key
  // in the readers above; otherwise this would be 5.
  EXPECT_EQ(0, r.checkInfoList[0].ispInfoList[1].udpPort) << "each entry starts from port 0";
  // X is no known carrier name and is kept as it came, since this reader doesn't map the text to
  // the enum.
  EXPECT_EQ("X", r.checkInfoList[0].ispInfoList[1].ispCode);

  // Node n1 is complete with an empty carrier list. The second carrier of n2 has no webSocketPort,
  // which drops n2 as a whole, its valid first carrier included.
  GetLinkCheckInfoRsp bad;
  EXPECT_EQ(-1, ParseGetLinkCheckInfoRsp(bad, R"({"code":0,"data":{"checkInfoList":[
      {"idcServerNodeNo":"n1","ispInfoList":[]},
      {"idcServerNodeNo":"n2","ispInfoList":[{"ispCode":"A","webSocketDomain":"d","webSocketPort":1},
                                             {"ispCode":"B","webSocketDomain":"d"}]}]}})"));
  ASSERT_EQ(1u, bad.checkInfoList.size()) << "the failing entry is dropped, earlier ones stay";
  EXPECT_EQ("n1", bad.checkInfoList[0].idcServerNodeNo);
}

// A reply nested deeper than any reply of the service, or one whose lists
// hold millions of non-objects, is unreadable: -1, and the record holds no
// entries it never validated.
TEST(GateReaders, HostileRepliesFailWithoutThrowingOrSizingLists) {
  // A depth of 3 gives [[[]]]. The brackets always balance, so the text is valid JSON and only its
  // depth can make it fail.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Here the outer object is in order and the 5000 levels lie under data, so the depth limit has
  // to hold below the top level as well.
  const std::string deep_data = R"({"code":0,"msg":"","data":)" + nested(5000) + "}";
  PhoneConnectRsp deep;
  EXPECT_EQ(-1, ParsePhoneConnectRsp(deep, nested(100000)));
  EXPECT_EQ(-1, ParsePhoneConnectRsp(deep, deep_data));
  SecurityTokenRsp deep_token;
  EXPECT_EQ(-1, ParseSecurityTokenRsp(deep_token, deep_data));
  // Ordinary nesting still reads.
  PhoneGroupControlConnectRsp ordinary;
  // Twenty levels under a key that the reader doesn't use are no reason to refuse the reply.
  EXPECT_EQ(0, ParsePhoneGroupControlConnectRsp(ordinary, R"({"code":0,"data":{"x":)" + nested(20) + "}}"));

  // The loop adds to the first zero, which makes 100001 elements, none of them an object.
  std::string zeros = "0";
  for (int i = 0; i < 100000; ++i) zeros += ",0";
  // The text ends with two objects still open, the reply and its data, so whatever is appended has
  // to close both.
  const std::string head = R"({"code":0,"msg":"","data":{"sessionId":"s",)"
                           R"("streamInfo":{"webSocketDomain":"d","webSocketPort":1},)";
  PhoneConnectRsp subs;
  EXPECT_EQ(-1, ParsePhoneConnectRsp(subs, head + R"("subStreamInfoList":[)" + zeros + "]}}"));
  // The list may only grow by entries that were read. Sizing it from the element count first would
  // leave 100001 default entries here.
  EXPECT_EQ(0u, subs.subStreamInfoList.size());
  // Each list gets the zeros in turn, and the sum of the three sizes is 0 only if none of them was
  // filled.
  for (const char* list : {"successList", "failList", "idcServerNodeList"}) {
    PhoneGroupControlConnectRsp g;
    EXPECT_EQ(-1, ParsePhoneGroupControlConnectRsp(
                      g, std::string(R"({"code":0,"data":{")") + list + R"(":[)" + zeros + "]}}"))
        << list;
    EXPECT_EQ(0u, g.successList.size() + g.failList.size() + g.idcServerNodeList.size()) << list;
  }
  PhoneGroupControlConnectRsp nodes;
  EXPECT_EQ(-1, ParsePhoneGroupControlConnectRsp(
                    nodes, R"({"code":0,"data":{"idcServerNodeList":[{"idcServerNodeNo":"n","nodeIp":"i",)"
                           R"("nodePort":1,"subServerNodeList":[)" + zeros + "]}]}}"));
  // The node itself was read before its sub-list failed and stays in the result, whereas the
  // link-check reader drops the outer entry in the same situation.
  ASSERT_EQ(1u, nodes.idcServerNodeList.size());
  EXPECT_EQ(0u, nodes.idcServerNodeList[0].subServerNodeList.size());
  ScreenshotRsp shots;
  EXPECT_EQ(-1, ParseScreenshotRsp(shots, R"({"code":0,"data":[)" + zeros + "]}"));
  EXPECT_EQ(0u, shots.pictures.size());
  // Entries read before the failing element stay.
  PhoneConnectRsp partial;
  // One valid entry comes before two zeros. The valid one stays in the record although the call
  // returns -1, so callers have to go by the return value and not by whether the list is empty.
  EXPECT_EQ(-1, ParsePhoneConnectRsp(partial, head + R"("subStreamInfoList":[{"ispCode":"CHINA_MOBILE",)"
                                                     R"("label":"l","webSocketDomain":"d","webSocketPort":2},0,0]}})"));
  ASSERT_EQ(1u, partial.subStreamInfoList.size());
  EXPECT_EQ(2, partial.subStreamInfoList[0].webSocketPort);
}

// The match is exact and case-sensitive. 0 is a real result, DEFAULT, so a failed lookup has to be
// recognised by -1.
TEST(GateReaders, CarrierNames) {
  EXPECT_EQ(0, IspCodeFromText("DEFAULT"));
  EXPECT_EQ(1, IspCodeFromText("CHINA_MOBILE"));
  EXPECT_EQ(2, IspCodeFromText("CHINA_TELECOM"));
  EXPECT_EQ(3, IspCodeFromText("CHINA_UNICOM"));
  EXPECT_EQ(-1, IspCodeFromText("china_mobile"));
}

}  // namespace
