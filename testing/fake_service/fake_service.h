// The service API on loopback: HTTPS with the test CA, the reply envelope
// {"code","msg","data"}, the header checks of the two request kinds,
// accounts and sign-in sessions, a default reply per path that a test may
// replace with a fixed or scripted one (slow, stalled, dropped, empty,
// not JSON, any code), and a record of every request.
//
//   vxtest::FakeService service;           // demo account already present
//   ASSERT_TRUE(service.Start());
//   setenv("VANTORIX_API_URL", service.BaseUrl().c_str(), 1);
//   setenv("VANTORIX_CA_FILE", service.ca_file().c_str(), 1);
//   std::string token = service.SignIn(vxtest::FakeService::kDemoUserId);
//   service.SetReply("/vantorix/api/x", vxtest::FakeService::Reply(500, "busy"));
//   ASSERT_TRUE(service.WaitForRequests(1, std::chrono::seconds(5), "/vantorix/api/x"));
//
// Request kinds (what a route checks before its handler runs):
//   kSession  the eight session headers: "Content-Type" is
//             "application/json; charset=utf-8", "userId" and "token" name a
//             live session (else the reply is {"code":2017,"msg":...}),
//             "pcVersion" is a number, "clientType" and "channel" are "pc",
//             "supplierType" is "0", "terminalType" is "win";
//   kSignIn   the same headers well-formed, but no session needed and the
//             token may be absent (the sign-in request is sent before a
//             session exists, and an empty "token:" line is not sent);
//   kPlain    "Content-Type" (JSON), "clientType", "channel" and "pcVersion"
//             present, and no "userId" and no "token" header;
//   kProtobuf the analytics post's header set: "Content-Type" is
//             "application/x-protobuf; charset=utf-8", "appId" is
//             "vexa-cloud-phone", "clientType" and "channel" are "pc",
//             "pcVersion" is a number;
//   kOpen     nothing checked (downloads, pages).
// A request failing a check other than the session gets HTTP 400 with
// {"code":400,"msg":"<what was wrong>"}; either way the record says why.
//
// Adding a route (each later issue adds the ones it calls, with a sound
// default reply and some demo data):
//   service.AddRoute("/vantorix/api/userEquipment/list", vxtest::FakeService::kSession,
//       [](const vxtest::FakeService::Call& call) {
//         Json::Value data(Json::arrayValue);
//         ...                                  // call.userId, call.json
//         return vxtest::FakeService::Ok(data);
//       });
// AddRoute with an existing path replaces its handler. Built-in routes are
// registered in fake_service.cc (RegisterBuiltInRoutes); put shared demo
// routes there so fake_cloud serves them too.
//
// Analytics ("/open/event/analysisLog", kProtobuf): the body is parsed as
// an Analysis with the client's own generated classes; each Log it holds
// is recorded as one AnalyticsEvent (AnalyticsEvents, WaitForAnalytics).
// A body that does not parse gets HTTP 400 and records nothing. Point the
// program at it with VANTORIX_ANALYTICS_URL = Url(kAnalyticsPath).
//
// Handlers run on the server's worker threads, never under the fixture's
// lock, so they may call its account and session functions.
#pragma once

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testing/http_server/http_server.h"

namespace vxtest {

class FakeObjectStore;

class FakeService {
 public:
  enum Kind { kSession, kSignIn, kPlain, kOpen, kProtobuf };

  struct Account {
    int64_t userId = 0;
    std::string mobile;
    std::string password;  // in the clear; the sign-in compares its MD5
    std::string smsCode;
    std::string nickName;
  };

  // What a handler gets.
  struct Call {
    HttpRequestRecord request;
    Json::Value json;       // the body parsed, null when it is not JSON
    int64_t userId = 0;     // the session's user for kSession routes
    std::string token;
  };
  using Handler = std::function<HttpReply(const Call&)>;
  // For a route whose request kind depends on its body (the SMS send: a
  // sign-in code goes without a session, the account forms' codes with one).
  using KindOf = std::function<Kind(const Json::Value& body)>;

  // What the service received, with the outcome of its checks.
  struct Record {
    HttpRequestRecord request;
    std::string rejected;  // empty when every check passed
  };

  // One analytics event as it arrived: the Analysis fields and its Log.
  struct AnalyticsEvent {
    std::string appId;
    int32_t dataVersion = 0;
    int32_t type = 0;
    std::map<std::string, std::string> publicProperties;
    std::map<std::string, std::string> params;
    std::string eventId;
    int64_t timestamp = 0;
    int64_t versionCode = 0;
    std::string versionName;
    std::string channel;
    std::string deviceKey;
    std::string eventUid;
    std::string body;  // the whole request body as received
  };

  static constexpr const char* kAnalyticsPath = "/open/event/analysisLog";
  static constexpr int64_t kDemoUserId = 10001;
  static constexpr const char* kDemoMobile = "13800000000";
  static constexpr const char* kDemoPassword = "123456";
  static constexpr const char* kDemoSmsCode = "123456";

  explicit FakeService(bool tls = true);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  bool Start();
  void Stop();
  // The port Start tries first (0: any); when it is taken, any free one.
  void SetPreferredPort(int port) { server_.SetPreferredPort(port); }
  int port() const { return server_.port(); }
  // "https://localhost:<port>", the program's VANTORIX_API_URL.
  std::string BaseUrl() const { return server_.Url(""); }
  std::string Url(const std::string& path) const { return server_.Url(path); }
  // The CA that signed the service's certificate (VANTORIX_CA_FILE).
  std::string ca_file() const;

  // --- the envelope ---
  static std::string Envelope(int code, const std::string& msg, const Json::Value& data = Json::Value());
  static HttpReply Reply(int code, const std::string& msg, const Json::Value& data = Json::Value());
  static HttpReply Ok(const Json::Value& data = Json::Value()) { return Reply(200, "success", data); }
  // The same, taking the data over instead of copying it (a large account's
  // phone list).
  static std::string Envelope(int code, const std::string& msg, Json::Value&& data);
  static HttpReply Reply(int code, const std::string& msg, Json::Value&& data);
  static HttpReply Ok(Json::Value&& data) { return Reply(200, "success", std::move(data)); }
  // The error page a web framework sends by itself when a handler fails: a
  // JSON object without "code",
  // {"timestamp":...,"status":<status>,"error":<error>,"path":<path>}.
  static HttpReply FrameworkError(int status, const std::string& error, const std::string& path);

  // --- routes ---
  void AddRoute(const std::string& path, Kind kind, Handler handler);
  void AddRoute(const std::string& path, KindOf kindOf, Handler handler);
  // Replaces the default reply of a path (checks still run first); a path
  // without a route becomes a kOpen one.
  void SetReply(const std::string& path, HttpReply reply);
  // Each request takes the next reply; the last one repeats.
  void Script(const std::string& path, std::vector<HttpReply> replies);
  // Back to the route's default reply.
  void ClearReply(const std::string& path);
  // Lets stalled replies go.
  void ReleaseStalled() { server_.ReleaseStalled(); }

  // --- accounts and sessions ---
  void AddAccount(const Account& account);
  bool FindAccount(const std::string& mobile, Account* out) const;
  // Opens a session for the user and returns its token.
  std::string SignIn(int64_t userId);
  // Ends one session, or every session of a user.
  void EndSession(const std::string& token);
  void EndSessions(int64_t userId);
  // The user of a live session, or 0.
  int64_t SessionUser(const std::string& token) const;
  // A session that outlives the service, as the real one keeps its
  // sessions while its processes restart: `token` is live for the user from
  // now on, and the user's sign-ins hand it out again after a sign-out
  // ended it. A service started later with the same token accepts what the
  // client saved (the demo's automatic sign-in).
  void SetLastingToken(int64_t userId, const std::string& token);

  // --- supplier-"1" sessions ("/vexacloud/api/pcPadManage/getSingleToken") ---
  // The node the route names for every phone (as control and screen address)
  // and the issuer of its session ids. Until set: 127.0.0.1, port 0, and ids
  // "single-<padCode>-<n>".
  void SetSwNode(const std::string& ip, int port, std::function<std::string(const std::string& padCode)> issue);

  // --- what arrived ---
  std::vector<Record> Records() const;
  std::vector<HttpRequestRecord> Requests() const;
  size_t RequestCount(const std::string& path = "") const;
  void ClearRequests();
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout, const std::string& path = "");

  static std::string Md5Hex(const std::string& text);

  // --- the slider captcha ("captcha/get", "captcha/check", "sms/smsSend") ---
  struct Captcha {
    std::string token;
    std::string clientUid;
    std::string secretKey;  // 16 bytes
    int gapX = 0;           // where the piece fits, in picture pixels
    int pointY = 0;
  };
  // The puzzle handed out last, and how many were handed out.
  Captcha LastCaptcha() const;
  int CaptchaLoads() const;

  // --- the account forms' codes and changes (account_routes.cc) ---
  //   sms/smsSend with smsType 4 (either number of a rebind), 6 (password
  //     change) or 12 (safety password), with the session headers: 6 and 12
  //     only to the session user's own number, 4 also to a number no other
  //     account holds. The code sent is the account's own SMS code for an
  //     account's number, else the number's last six digits; it stays valid
  //     until a change uses it.
  //   user/updateUserPassword {mobilePhone, newPassword (32 lower-case hex),
  //     verifyCode}: the user's number and its type-6 code; the digest
  //     becomes the sign-in's.
  //   user/changeBindingMobile {newMobilePhone, newVerifyCode,
  //     oldMobilePhone, oldVerifyCode}: the user's number, and the type-4
  //     codes sent to the old and to the new number; the account moves to
  //     the new number.
  //   userEquipment/setSecurityPwd {pwd, enterAgainPwd, phone, smsVerCode}:
  //     both digests 32 lower-case hex and equal, the user's number and its
  //     type-12 code.
  // The code last sent to a number with a type; empty when none is pending.
  std::string SentSmsCode(const std::string& mobile, int smsType) const;
  // The digest a user's password sign-in expects: MD5 of the account's
  // password until a password change replaced it.
  std::string PasswordMd5(int64_t userId) const;
  // The digest of a user's safety password; empty until set.
  std::string SecurityPwdMd5(int64_t userId) const;

  // --- "/files/": pictures for the image controls ---
  //   red.png, green.png   16x16 of kFileRed / kFileGreen
  //   red_blue.png         8x4, the left half kFileRed, the right kFileBlue
  //   offer.png            488x320, the demo offer's picture
  //   photo_e0.jpg         8x8 of about #2060C0, JFIF (FF D8 FF E0)
  //   photo_e1.jpg         the same picture starting FF D8 FF E1
  //   missing.png          404 with an HTML page
  //   slow.png             red.png after kFileSlowMs
  static constexpr uint32_t kFileRed = 0xFF0000;
  static constexpr uint32_t kFileGreen = 0x00C000;
  static constexpr uint32_t kFileBlue = 0x0000FF;
  static constexpr int kFileSlowMs = 800;
  // Each phone's own pictures, as a service that fills every field of its
  // list sends them: below kPhonePicturesPath, "<n>/type.png",
  // "<n>/type2.png" and "<n>/type3.png" (kPhonePictureWidth x
  // kPhonePictureHeight) and "<n>/screenshot.png" (kPhoneShotWidth x
  // kPhoneShotHeight), for any number n; a phone's pictures differ in
  // colour from those of the numbers next to it. Other names: 404.
  static constexpr const char* kPhonePicturesPath = "/files/phones/";
  static constexpr int kPhonePictureWidth = 540, kPhonePictureHeight = 960;
  static constexpr int kPhoneShotWidth = 720, kPhoneShotHeight = 1280;
  // The address of one of phone n's pictures ("type.png", ...).
  std::string PhonePictureUrl(int n, const std::string& name) const {
    return Url(std::string(kPhonePicturesPath) + std::to_string(n) + "/" + name);
  }
  // An RGB PNG of the colours (0xRRGGBB) a function gives.
  static std::string PngBytes(int width, int height, const std::function<uint32_t(int x, int y)>& rgbAt);

  // --- phone sessions (pad_routes.cc) ---
  //   padManage/getSecurityToken   the keys set here for each listed phone
  //                                ("AC32010": "demo-ak-AC32010",
  //                                "demo-sk-AC32010"); others are left out
  //   padManage/getStsToken        (supplierType=5) {"token":
  //                                "demo-sts-<user id>"}
  //   halvexVcPadManage/padAssignToUser, padManage/padScreenshots
  //                                (versionCode query), and paths below
  //                                padManage/saveScreenshotToLocal/: {"code":200}
  //   userEquipment/antiFraudScreenshot
  //                                {"code":200} (the body is in the record)
  //   /files/screenshot.png        9x16, the top half kFileGreen, the rest
  //                                kFileBlue
  // A route whose path ends in "/" answers every path below it that has no
  // route of its own.
  void SetPadKeys(const std::string& padCode, const std::string& accessKey, const std::string& accessSecretKey);

  // --- the main window (list_routes.cc) ---
  //   userEquipment/list           the demo user's DemoPadList with the
  //                                changes made since (created and renamed
  //                                groups, moved and renamed phones, the
  //                                saved order: DemoGroupList), others none
  //   baidu/vcBaiduPadManage/getSecurityToken
  //                                sessions as getSingleToken hands them out
  //   user/getUserInfo             the session's account by mobilePhone
  //                                (with the service's password digest)
  //   configure/getCommonConfig, configure/getSystemConfig (configKey),
  //   cvmStatusConfig/list (body null), vpopDialog/getUserVpopDialog (none)
  // The demo phones: group 1 "默认分组" (default) holds supplier-"5" phones
  // 3101 running and 3102 expiring in two days and supplier-"1" phone 2101;
  // group 2 "工作" holds 3103 billing stopped, 3104 banned (112) and
  // supplier-"1" phone 2102. DemoPadCodes gives their pad codes by supplier.
  static std::vector<std::string> DemoPadCodes(const std::string& supplierType);
  static Json::Value DemoPadList(int64_t userId);
  // DemoPadList as the group routes have changed it for the demo user.
  Json::Value DemoGroupList(int64_t userId) const;
  // The list as set, when DemoGroupList would give it unchanged (no group
  // change made, each group an object with a distinct whole groupId and the
  // count of its phones); null otherwise.
  std::shared_ptr<const Json::Value> DemoListAsSet() const;
  // Replaces the demo user's list the group changes apply to (a bigger
  // demo wall); the changes made so far are kept.
  void SetDemoPadList(Json::Value groups);

  // --- cloud files and uploads (upload_routes.cc) ---
  // oss/getOssInfo names this store, oss/getsts hands out credentials it
  // issued, and padTask/updateCloudFileFinish checks the object is there.
  // Without a store those three answer {"code":500}.
  void AttachObjectStore(FakeObjectStore* store);
  // Bytes each user's cloud space holds (10 GiB unless set); a check whose
  // files do not fit answers 1026.
  void SetCloudCapacity(int64_t bytes);
  struct CloudFile {
    int64_t fileId = 0;
    int64_t userId = 0;
    std::string fileMd5, fileName, filePath, apkInfo, downloadUrl;
    int64_t fileSize = 0;
    int fileType = 0;
    bool finished = false;  // the upload was reported finished
    std::string iconUrl;    // as the files list names it
  };
  // Puts a finished file into a user's cloud space; returns its id.
  int64_t AddCloudFile(CloudFile file);
  std::vector<CloudFile> CloudFiles() const;
  // cloudFile/selectFilesByUserId ({"operType": 2}) lists the session
  // user's finished files in id order (the keys the cloud files window
  // reads, iconUrl included).

  // --- the service's web pages (page_routes.cc) ---
  //   kNavigationPagePath  any "parameterUrl": a small page that, once
  //                        loaded, calls the page bridge's getToken and
  //                        posts {"function","ok","page","result"} to
  //                        kPageReportPath (recorded; read it with
  //                        Requests(), wait with WaitForRequests)
  // Serve the same pages on another origin with a second FakeService.
  static constexpr const char* kNavigationPagePath = "/pc-web/navigationPage";
  static constexpr const char* kPageReportPath = "/test/report";
  //   kCustomerServicePath  (plain headers) {"data":{"url": the chat page
  //                         of this service with "?channel=pc#/welcome"}}
  static constexpr const char* kCustomerServicePath = "/vantorix/api/customer/customerService/getUrl";
  static constexpr const char* kCustomerChatPath = "/customer/chat";
  // The reports the pages posted so far, parsed, in the order they came.
  std::vector<Json::Value> PageReports() const;
  // --- authorised phones (authorize_routes.cc) ---
  //   padmanage/padAuthorize/list      body exactly {"":""}: the user's
  //                                    authorisations ("data" array, one
  //                                    object a record, times in minutes
  //                                    and as "3天4小时5分钟")
  //   userEquipment/stopEquipmentAuthorize  {"equipmentIds":[ids]}: ends
  //                                    them all, or none (code 500) when one
  //                                    is not the user's
  //   padmanage/padAuthorize/extendAuthorizationTime  {"equipmentIds":[ids],
  //                                    "minutes":n>0}: adds n to each, or to
  //                                    none (500) when one is not the user's
  //                                    or would outlast its phone's rental
  // The demo user starts with four: 30001 "AC3201000A123456" ("办公手机",
  // "13812345678", 100 of 1540 minutes), 30002, 30003 (a 6-character
  // pad code) and 30004.
  struct Authorization {
    int32_t equipmentId = 0;
    std::string padCode;
    std::string padName;
    std::string authorizedUserPhone;
    int64_t authorizedMinutes = 0;  // the authorisation's time left
    int64_t signMinutes = 0;        // the phone's rental time left
  };
  void SetAuthorizations(int64_t userId, std::vector<Authorization> list);
  std::vector<Authorization> Authorizations(int64_t userId) const;

  // --- timed tasks (timed_task_routes.cc) ---
  //   timedtask/vcPadTimedTask/create  a sound create body (a name, an
  //                                    action, type 2 or type 3 with
  //                                    ascending "weekDays" 1..7, "time"
  //                                    "HH:MM:SS", "startTime", integer
  //                                    "enabled", non-empty "targets"):
  //                                    {"taskId", "nextFireTime"}; else 400.
  //                                    The task joins the top of the list,
  //                                    its targets named from DemoPadList.
  //   timedtask/vcPadTimedTask/list    {"pageNo">0, "pageSize">0, and
  //                                    "padCode" text when filtered}: the
  //                                    session user's tasks that have a
  //                                    target whose pad code contains the
  //                                    text, one page: {"total","records"}
  //   timedtask/vcPadTimedTask/targets {"taskId", paging as the list}: the
  //                                    task's phones whose pad code
  //                                    contains the text, one page; an
  //                                    unknown task 500 "任务不存在"
  //   timedtask/vcPadTimedTask/toggle  {"taskId", "enabled": bool}: the
  //                                    first task with the id gets
  //                                    "enabled" 1 or 0; unknown 500
  //   timedtask/vcPadTimedTask/delete  {"taskId"}: removes every task with
  //                                    the id; unknown 500
  // Other bodies get 400. Records and targets go out as stored, so a test
  // may store odd ones. The demo user starts with DemoTimedTasks().
  struct TimedTask {
    Json::Value record;                // one entry of the list's "records"
    std::vector<Json::Value> targets;  // entries of the targets' "records"
  };
  void SetTimedTasks(int64_t userId, std::vector<TimedTask> tasks);
  std::vector<TimedTask> TimedTasks(int64_t userId) const;
  // Four tasks over the demo phones: 8001 every day at 03:00:00 (3101,
  // 3102, 2101), 8002 Monday to Friday at 08:30:00 (3103, 2102), 8003
  // Saturday and Sunday at 22:00:00, switched off (3101), 8004 Wednesday at
  // 12:00:00 (2101, 2102).
  static std::vector<TimedTask> DemoTimedTasks();
  // --- region change (zone_routes.cc) ---
  //   userEquipment/getZoneChangeEquipment?equipmentId=<n>  the phone's
  //                                    offer ("标准版月卡", icon kOfferIconPath
  //                                    on this service) in zone kDemoZoneId
  //   userEquipment/getZoneChangeZoneList?equipmentId=<n>   {"zoneList":
  //                                    DemoZoneList()}
  //   userEquipment/addZoneChangeTask  exactly {"equipmentId":n>0,
  //                                    "holdDataFlag":bool,"targetDc":dc}:
  //                                    {"code":200}; an empty dc 500
  //                                    "目标机房不存在", another body 400
  // A query without a whole positive equipmentId answers 500.
  static constexpr const char* kOfferIconPath = "/files/offer_icon.png";
  static constexpr const char* kDemoZoneId = "zone-east";
  // 华东 (kDemoZoneId: 上海一区 dc-sh-01 stock 1, 杭州二区 dc-hz-02 stock 3),
  // 华南 (zone-south: 广州一区 dc-gz-01 2, 深圳一区 dc-sz-01 4), 华北
  // (zone-north, no node).
  static Json::Value DemoZoneList();
  // One zone of a zone list as the service writes it.
  struct ZoneNodeSpec {
    const char* dc;
    const char* dcName;
    int inventory;
  };
  static Json::Value ZoneJson(const char* zoneId, const char* zoneName, std::vector<ZoneNodeSpec> nodes);
  // --- the phone card and its menu (card_routes.cc) ---
  //   userEquipment/getEquipmentPermissionsStatus?equipmentId=  allowed
  //   userEquipment/getEquipmentOperateInfo?equipmentId=  "operateInfos":
  //       zoneChangeOpType, changeConfig and upOrDownConfig, each shown and
  //       clickable
  //   timedtask/vcPadTimedTask/nextFire?equipmentId=&actionType=101
  //       {"hasTask": true, "nextFireTime"} of the user's first enabled
  //       reboot task naming the phone; {"hasTask": false} when none does
  //   userPadGroup/operateUserPadGroup {equipmentList, newGroupId,
  //       operateType 3} or {oldGroupId, groupName, operateType 0-2};
  //   userPadGroup/saveGroupSort {sortItems: [{groupId, sort 1..n}]};
  //       padManage/padReboot {padCodes, bindIP};
  //       padManage/padReset and localPadReset {padCodes};
  //       userEquipment/updateUserEquipment {equipmentId, padName} (the
  //       demo user's list shows the new name);
  //       vcCloudOper/replacement and replacementLocal {equipmentId,
  //       whetherNormalReplace, holdDataFlag}: {"code":200} for a sound body
  // --- the batch operations (batch_routes.cc) ---
  //   userEquipment/batchUpdateEquipmentNameV2  [{equipmentId, padNewName}]
  //       (the demo user's list shows the new names)
  //   userEquipment/batchNewEquipment           {padCodes}
  //   vcCloudOper/batchReplacement              {equipmentList: [{equipmentId,
  //       holdDataFlag, whetherNormalReplace}]}: {"code":200} for a sound body
  // --- the update package (update_routes.cc, kOpen) ---
  //   /files/update/vantorix.deb   the package, with Content-Length
  //   /files/update/slow.deb       the same in 20 pieces kUpdateSlowPieceMs apart
  //   /files/update/stalled.deb    the first half, then nothing until
  //                                ReleaseStalled (at most 60 s); a client
  //                                closing meanwhile is counted and gets no more
  //   /files/update/chunked.deb    the package without Content-Length
  //   /files/update/wrong.deb      the same length, its last byte inverted
  //   /files/update/missing.deb    404 with an HTML page
  // "?size=N" makes the package N bytes long (kUpdatePackageSize otherwise);
  // "?chunked=1" sends any of them without Content-Length.
  // Any size is made on the fly from one mebibyte of pseudo-random bytes.
  static constexpr const char* kUpdatePath = "/files/update/";
  static constexpr int64_t kUpdatePackageSize = 256 * 1024;
  static constexpr int kUpdateSlowPieceMs = 150;
  static std::string UpdatePackageBytes(int64_t offset, size_t n);
  static std::string UpdatePackageMd5(int64_t size = kUpdatePackageSize);
  // Package transfers whose client went away before the end.
  size_t DownloadsClosedByPeer() const;
  bool WaitForDownloadClosed(size_t n, std::chrono::milliseconds timeout);

  // --- the version checks (version_routes.cc, kSession) ---
  //   pcVersion/pcCheckForceUpdateInfo?channelName=pc&versionCode=<n>
  //       DemoPcVersion(kDemoPcVersionCode): the running version, neither
  //       offered nor forced; another channel 500 "渠道不存在"
  //   appVersion/checkUpdateInfo?channelName=app
  //       DemoAppVersion(): the phone app's link kAppDownloadPath on this
  //       service with the digest kDemoAppMd5; another channel 500
  static constexpr int kDemoPcVersionCode = 100300018;
  static constexpr const char* kAppDownloadPath = "/files/app/vantorix-app.apk";
  static constexpr const char* kDemoAppMd5 = "3f2b9c4e8a1d7f6065b4c3d2e1f0a9b8";
  // The update reply's "data" for a version code: name "1.3.1.8", the
  // package /files/update/vantorix.deb with its md5, both flags false.
  Json::Value DemoPcVersion(int versionCode) const;
  Json::Value DemoAppVersion() const;

  // --- analytics ---
  std::vector<AnalyticsEvent> AnalyticsEvents() const;
  bool WaitForAnalytics(size_t n, std::chrono::milliseconds timeout);
  void ClearAnalytics();

 private:
  struct Route {
    Kind kind = kOpen;
    KindOf kind_of;  // replaces kind when set
    Handler handler;
    std::shared_ptr<std::vector<HttpReply>> script;  // replaces the handler when set
    std::shared_ptr<size_t> next;
  };
  HttpReply Answer(const HttpRequestRecord& request);
  std::string Check(Kind kind, const HttpRequestRecord& request, bool* sessionFailed, int64_t* userId) const;
  void RegisterBuiltInRoutes();
  void RegisterFileRoutes();
  HttpReply SignInRoute(const Call& call);
  void RegisterUploadRoutes();
  void RegisterUpdateRoutes();
  void NoteDownloadClosed();
  HttpReply AnalyticsRoute(const Call& call);
  void RegisterCaptchaRoutes();
  HttpReply CaptchaGetRoute(const Call& call);
  HttpReply CaptchaCheckRoute(const Call& call);
  HttpReply SmsSendRoute(const Call& call);
  HttpReply AccountSmsRoute(const Call& call, int smsType);
  void RegisterAccountRoutes();
  // Takes the pending code of (mobile, type) when it equals `code`.
  bool UseSmsCode(const std::string& mobile, int smsType, const std::string& code);
  void RegisterPadRoutes();
  void RegisterPageRoutes();
  void RegisterAuthorizeRoutes();
  void RegisterTimedTaskRoutes();
  void RegisterListRoutes();
  void RegisterZoneRoutes();
  void RegisterCardRoutes();
  void RegisterAdbRoutes();
  void RegisterBatchRoutes();
  void RegisterVersionRoutes();
  HttpReply SingleTokenRoute(const Call& call);
  // The demo user's group changes (applied to DemoPadList by DemoGroupList).
  void NoteGroupOperation(const Json::Value& body);
  void NoteGroupOrder(const Json::Value& items);
  void NotePadName(int64_t equipmentId, const std::string& name);
  // Whether an enabled reboot task (action 101) of the user names the phone,
  // and the next time it fires (empty when it names none).
  std::string NextReboot(int64_t userId, int64_t equipmentId) const;

  HttpServer server_;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::map<int64_t, Account> accounts_;
  std::map<std::string, std::pair<std::string, std::string>> pad_keys_;  // pad code -> keys
  std::map<std::string, int64_t> sessions_;  // token -> user
  std::map<int64_t, std::string> lasting_tokens_;  // user -> token
  std::vector<Record> records_;
  std::vector<AnalyticsEvent> analytics_;
  std::condition_variable records_cv_;
  uint64_t token_serial_ = 0;
  FakeObjectStore* object_store_ = nullptr;
  int64_t cloud_capacity_ = int64_t(10) << 30;
  std::map<int64_t, CloudFile> cloud_files_;
  std::map<int64_t, std::vector<Authorization>> authorizations_;  // by user
  std::map<int64_t, std::vector<TimedTask>> timed_tasks_;         // by user
  int64_t next_file_id_ = 7001;
  int64_t next_task_id_ = 9001;
  size_t downloads_closed_ = 0;
  std::map<std::string, Captcha> captchas_;  // puzzle token -> puzzle
  std::set<std::string> passed_captchas_;    // captcha tokens not yet used
  Captcha last_captcha_;
  int captcha_loads_ = 0;
  std::map<std::pair<std::string, int>, std::string> sms_codes_;  // (mobile, smsType) -> code
  std::map<int64_t, std::string> password_md5_;                    // user -> changed password digest
  std::map<int64_t, std::string> security_pwd_md5_;                // user -> safety password digest
  std::mt19937 random_{std::random_device{}()};
  std::string sw_ip_ = "127.0.0.1";
  int sw_port_ = 0;
  std::function<std::string(const std::string&)> sw_issue_;
  uint64_t single_serial_ = 0;
  struct DemoGroups {
    std::vector<int64_t> order;               // the saved order; empty: as listed
    std::map<int64_t, std::string> names;     // created and renamed groups
    std::map<int64_t, int64_t> moved;         // equipment id -> group
    std::map<int64_t, std::string> pad_names;  // equipment id -> the name given
  } demo_groups_;
  // Shared, never changed once set: a large list is not copied for each
  // request that only reads it.
  std::shared_ptr<const Json::Value> demo_pad_list_;  // null: DemoPadList
  int64_t next_group_id_ = 101;
};

}  // namespace vxtest
