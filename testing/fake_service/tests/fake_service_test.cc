/*
 * Drives a running FakeService with real libcurl requests and checks what comes back against what
 * the service itself recorded. Send posts one body with a chosen header set and returns the HTTP
 * status, the raw bytes and the parsed JSON; the tests then compare these with the service's
 * accessors for sessions, accounts, requests and events. Every test builds its own service, so no
 * state passes from one test to another. Within a test the requests share that service, and many
 * steps depend on changes made by earlier ones, so their order matters.
 */
#include "testing/fake_service/fake_service.h"

#include <curl/curl.h>

#include <chrono>
#include <map>
#include <gtest/gtest.h>

namespace vxtest {
namespace {

// The status stays 0 when no response arrived, so a failed transfer can't pass for an answered
// one.
struct Answer {
  long status = 0;
  std::string body;
  Json::Value json;
};

// libcurl may deliver a body in several pieces, so each is appended. Returning fewer bytes than
// were handed over would make libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request the way the program sends it, trusting the test CA.
Answer Send(const FakeService& service, const std::string& path, const std::vector<std::string>& headers,
            const std::string& body) {
  Answer a;
  CURL* easy = curl_easy_init();
  curl_slist* list = nullptr;
  // Each append returns the list's head, which must be kept: the first call creates the list from
  // null.
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  const std::string url = service.Url(path);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  // This option makes the request a POST, even with an empty body. libcurl keeps only the pointer,
  // so body has to live until the transfer ends, and it measures the length up to the first zero
  // byte, so a body holding one would be cut there.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  const std::string ca = service.ca_file();
  curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 10L);
  // A non-fatal check, since the ASSERT macros can't be used in a function that returns a value;
  // the cleanup below also still runs after a failed transfer.
  EXPECT_EQ(curl_easy_perform(easy), CURLE_OK);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &a.status);
  // The header list belongs to the caller and is read during the transfer, so it is freed only
  // after it.
  curl_slist_free_all(list);
  curl_easy_cleanup(easy);
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string err;
  // The parse result is ignored on purpose of use: pictures, pages and empty bodies come through
  // here too, and their tests look at body instead of json.
  r->parse(a.body.data(), a.body.data() + a.body.size(), &a.json, &err);
  return a;
}

// The full set of a signed-in request. terminalType stays last because a test drops it with
// pop_back. With an empty token the line is just "token:", which libcurl doesn't send at all.
std::vector<std::string> SessionHeaders(const std::string& userId, const std::string& token) {
  return {"Content-Type: application/json; charset=utf-8", "userId:" + userId, "token:" + token,
          "pcVersion:100300018", "clientType:pc", "channel:pc", "supplierType:0", "terminalType:win"};
}

// The set for requests made without a session: it has neither userId nor token, which plain routes
// refuse.
std::vector<std::string> PlainHeaders() {
  return {"Content-Type: application/json; charset=utf-8", "clientType: pc", "channel: pc",
          "pcVersion: 100300018"};
}

// googletest makes a new fixture object for each test, so each gets a freshly started service. A
// fatal failure in SetUp keeps the test body from running against a service that didn't start.
class FakeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.Start()); }
  FakeService service;
};

TEST_F(FakeServiceTest, DemoAccountSignsInByPasswordDigestOrSmsCode) {
  // loginType 1 compares the password digest and loginType 0 the SMS code. The plain text "123456"
  // in the password field is therefore refused with 1002, a wrong code with 1003 and a number
  // without an account with 1001.
  struct Case {
    std::string body;
    int code;
  } cases[] = {
      // MD5("123456") worked out once: e10adc3949ba59abbe56e057f20f883e.
      {R"({"mobilePhone":"13800000000","loginType":1,"password":"e10adc3949ba59abbe56e057f20f883e","verifyCode":""})",
       200},
      {R"({"mobilePhone":"13800000000","loginType":0,"password":"","verifyCode":"123456"})", 200},
      {R"({"mobilePhone":"13800000000","loginType":1,"password":"123456","verifyCode":""})", 1002},
      {R"({"mobilePhone":"13800000000","loginType":0,"password":"","verifyCode":"654321"})", 1003},
      {R"({"mobilePhone":"13900000000","loginType":0,"password":"","verifyCode":"123456"})", 1001},
  };
  for (const Case& c : cases) {
    Answer a = Send(service, "/vantorix/api/user/login", SessionHeaders("0", ""), c.body);
    // A refused sign-in is still HTTP 200; the outcome is in the JSON code.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.json["code"].asInt(), c.code) << c.body;
    if (c.code != 200) continue;
    EXPECT_EQ(a.json["data"]["userId"].asInt64(), 10001);
    // The token must lead back to the user inside the service too, which shows that the sign-in
    // opened a live session and didn't just return a text.
    EXPECT_EQ(service.SessionUser(a.json["data"]["token"].asString()), 10001);
  }
}

TEST_F(FakeServiceTest, SessionRoutesCheckTheEightHeadersAndTheSession) {
  // Written by the handler below, to show that the route passes on the user the session belongs
  // to.
  int64_t seen = 0;
  service.AddRoute("/vantorix/api/x", FakeService::kSession, [&](const FakeService::Call& call) {
    seen = call.userId;
    return FakeService::Ok(call.json["n"]);
  });
  const std::string token = service.SignIn(FakeService::kDemoUserId);

  Answer ok = Send(service, "/vantorix/api/x", SessionHeaders("10001", token), R"({"n":7})");
  EXPECT_EQ(ok.json["code"].asInt(), 200);
  EXPECT_EQ(ok.json["data"].asInt(), 7);
  EXPECT_EQ(seen, 10001);

  // The token is live here but belongs to 10001, so the pair is refused: both headers have to
  // agree.
  EXPECT_EQ(Send(service, "/vantorix/api/x", SessionHeaders("10002", token), "{}").json["code"].asInt(), 2017);
  EXPECT_EQ(Send(service, "/vantorix/api/x", SessionHeaders("10001", "wrong"), "{}").json["code"].asInt(), 2017);
  // After this the very token that succeeded above must fail, with the same code as an unknown
  // one.
  service.EndSessions(FakeService::kDemoUserId);
  EXPECT_EQ(Send(service, "/vantorix/api/x", SessionHeaders("10001", token), "{}").json["code"].asInt(), 2017);

  // The session is already over, yet the answer is 400 and not 2017, so the headers are checked
  // before the session.
  auto headers = SessionHeaders("10001", token);
  headers.pop_back();  // no terminalType
  Answer bad = Send(service, "/vantorix/api/x", headers, "{}");
  EXPECT_EQ(bad.status, 400);
  auto records = service.Records();
  // One accepted request, three with 2017 and one with 400: refused requests are recorded as well.
  // SignIn is a direct call and adds no record.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].rejected, "");
  EXPECT_EQ(records[4].rejected, "terminalType");
}

TEST_F(FakeServiceTest, PlainRoutesRefuseUserIdAndToken) {
  service.AddRoute("/vantorix/api/sms/x", FakeService::kPlain, [](const FakeService::Call&) { return FakeService::Ok(); });
  EXPECT_EQ(Send(service, "/vantorix/api/sms/x", PlainHeaders(), "{}").json["code"].asInt(), 200);
  auto headers = PlainHeaders();
  // The other headers are still complete, so the token alone causes the refusal.
  headers.push_back("token:abc");
  EXPECT_EQ(Send(service, "/vantorix/api/sms/x", headers, "{}").status, 400);
  // The opposite fault: nothing forbidden is sent, but required headers are absent.
  EXPECT_EQ(Send(service, "/vantorix/api/sms/x", {"clientType: pc"}, "{}").status, 400);
}

// The account forms' codes and changes, in the order a user meets them.
TEST_F(FakeServiceTest, AccountFormRoutesCheckTheCodesSentToEachNumber) {
  const std::string token = service.SignIn(FakeService::kDemoUserId);
  const auto session = SessionHeaders("10001", token);
  // The steps run in order and build on each other. A wrong code doesn't use up the one sent:
  // 654321 fails, then 123456 works without a new smsSend, and only that success spends it.
  // 13912345678 expects 345678 while it has no account; once the rebind gives it the demo account,
  // it expects that account's 123456.
  struct Step {
    const char* path;
    bool plain;  // the sign-in's header set instead of the session's
    std::string body;
    // Status and code are separate: a request of the wrong kind, such as smsType 6 with plain
    // headers, gets HTTP 400, while a refusal by the account rules gets HTTP 200 with its own
    // code.
    long status;
    int code;
  } steps[] = {
      // The sign-in's code stays a plain request; the forms' codes need the session.
      {"/vantorix/api/sms/smsSend", false, R"({"mobilePhone":"13800000000","smsType":2})", 400, 400},
      {"/vantorix/api/sms/smsSend", true, R"({"mobilePhone":"13800000000","smsType":6})", 400, 400},
      {"/vantorix/api/sms/smsSend", false, R"({"mobilePhone":"13900000000","smsType":6})", 200, 1004},
      {"/vantorix/api/sms/smsSend", false, R"({"mobilePhone":"13800000000","smsType":6})", 200, 200},
      {"/vantorix/api/user/updateUserPassword", false,
       R"({"mobilePhone":"13800000000","newPassword":"c33367701511b4f6020ec61ded352059","verifyCode":"654321"})", 200,
       1003},
      {"/vantorix/api/user/updateUserPassword", false,
       R"({"mobilePhone":"13800000000","newPassword":"c33367701511b4f6020ec61ded352059","verifyCode":"123456"})", 200,
       200},
      // The code was used up.
      {"/vantorix/api/user/updateUserPassword", false,
       R"({"mobilePhone":"13800000000","newPassword":"c33367701511b4f6020ec61ded352059","verifyCode":"123456"})", 200,
       1003},
      {"/vantorix/api/user/login", false,
       R"({"mobilePhone":"13800000000","loginType":1,"password":"c33367701511b4f6020ec61ded352059"})", 200, 200},
      {"/vantorix/api/user/login", false,
       R"({"mobilePhone":"13800000000","loginType":1,"password":"e10adc3949ba59abbe56e057f20f883e"})", 200, 1002},
      // A rebind: a code to each number, each checked against its own.
      {"/vantorix/api/sms/smsSend", false, R"({"mobilePhone":"13800000000","smsType":4})", 200, 200},
      {"/vantorix/api/sms/smsSend", false, R"({"mobilePhone":"13912345678","smsType":4})", 200, 200},
      {"/vantorix/api/user/changeBindingMobile", false,
       R"({"newMobilePhone":"13912345678","newVerifyCode":"123456","oldMobilePhone":"13800000000","oldVerifyCode":"345678"})",
       200, 1003},
      {"/vantorix/api/user/changeBindingMobile", false,
       R"({"newMobilePhone":"13912345678","newVerifyCode":"345678","oldMobilePhone":"13900000000","oldVerifyCode":"123456"})",
       200, 1004},
      {"/vantorix/api/user/changeBindingMobile", false,
       R"({"newMobilePhone":"13912345678","newVerifyCode":"345678","oldMobilePhone":"13800000000","oldVerifyCode":"123456"})",
       200, 200},
      // The safety password, to the account's number now.
      {"/vantorix/api/sms/smsSend", false, R"({"mobilePhone":"13912345678","smsType":12})", 200, 200},
      {"/vantorix/api/userEquipment/setSecurityPwd", false,
       R"({"enterAgainPwd":"c33367701511b4f6020ec61ded352059","phone":"13912345678","pwd":"e10adc3949ba59abbe56e057f20f883e","smsVerCode":"123456"})",
       200, 1007},
      {"/vantorix/api/userEquipment/setSecurityPwd", false,
       R"({"enterAgainPwd":"e10adc3949ba59abbe56e057f20f883e","phone":"13912345678","pwd":"e10adc3949ba59abbe56e057f20f883e","smsVerCode":"111111"})",
       200, 1003},
      {"/vantorix/api/userEquipment/setSecurityPwd", false,
       R"({"enterAgainPwd":"e10adc3949ba59abbe56e057f20f883e","phone":"13912345678","pwd":"e10adc3949ba59abbe56e057f20f883e","smsVerCode":"123456"})",
       200, 200},
  };
  for (const Step& s : steps) {
    // The one token serves all steps, so neither the password change nor the rebind may end the
    // session.
    Answer a = Send(service, s.path, s.plain ? PlainHeaders() : session, s.body);
    EXPECT_EQ(a.status, s.status) << s.body;
    EXPECT_EQ(a.json["code"].asInt(), s.code) << s.body;
  }
  FakeService::Account moved;
  // The number moved but the user id didn't: the rebind changes the existing account and makes no
  // new one.
  ASSERT_TRUE(service.FindAccount("13912345678", &moved));
  EXPECT_EQ(moved.userId, FakeService::kDemoUserId);
  // The two digests differ, which shows that the safety password and the sign-in password are
  // stored apart.
  EXPECT_EQ(service.SecurityPwdMd5(FakeService::kDemoUserId), "e10adc3949ba59abbe56e057f20f883e");
  EXPECT_EQ(service.PasswordMd5(FakeService::kDemoUserId), "c3a5d5e3db1f84500ea96e43e1d80fe1");
  EXPECT_FALSE(service.FindAccount("13800000000", nullptr));
}

TEST_F(FakeServiceTest, RepliesAreReplacedScriptedAndRestored) {
  // An open route asks for no headers, so the requests below can send an empty set.
  service.AddRoute("/p", FakeService::kOpen, [](const FakeService::Call&) { return FakeService::Ok("default"); });
  // Scripted replies go before the route's own handler and are used in order, one per request.
  service.Script("/p", {FakeService::Reply(500, "busy"), HttpReply(200, "not json", "text/html")});
  EXPECT_EQ(Send(service, "/p", {}, "").json["code"].asInt(), 500);
  EXPECT_EQ(Send(service, "/p", {}, "").body, "not json");
  EXPECT_EQ(Send(service, "/p", {}, "").body, "not json");  // the last one repeats
  // Dropping the script brings back the handler registered above, with no need to add the route
  // again.
  service.ClearReply("/p");
  EXPECT_EQ(Send(service, "/p", {}, "").json["data"].asString(), "default");
  // A set reply works for a path that has no route.
  service.SetReply("/other", HttpReply(200, ""));
  EXPECT_EQ(Send(service, "/other", {}, "").body, "");
  Answer missing = Send(service, "/nothing", {}, "");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json["code"].asInt(), 404);
  // Six requests were sent: four to /p, one to /other and one to /nothing. The scripted ones count
  // toward /p as well.
  EXPECT_TRUE(service.WaitForRequests(6, std::chrono::seconds(30)));
  EXPECT_EQ(service.RequestCount("/p"), 4u);
  // The envelope is compact and its keys are sorted, so data stands between code and msg although
  // msg is passed before it.
  EXPECT_EQ(FakeService::Envelope(200, "ok", 1), R"({"code":200,"data":1,"msg":"ok"})");
}

}  // namespace
}  // namespace vxtest

namespace vxtest {
namespace {

TEST(FakeServiceFiles, PicturesPageAndSlowReply) {
  FakeService service;
  ASSERT_TRUE(service.Start());
  // Only the leading signature is compared. The two photos differ in their fourth byte, E0 or E1,
  // so each path has to serve its own kind of JPEG.
  struct Case {
    const char* path;
    long status;
    std::string head;  // the body's first bytes
  } cases[] = {
      {"/files/red.png", 200, "\x89PNG"},
      {"/files/green.png", 200, "\x89PNG"},
      {"/files/red_blue.png", 200, "\x89PNG"},
      {"/files/photo_e0.jpg", 200, "\xFF\xD8\xFF\xE0"},
      {"/files/photo_e1.jpg", 200, "\xFF\xD8\xFF\xE1"},
      {"/files/missing.png", 404, "<!DOCTYPE html>"},
      {"/files/slow.png", 200, "\x89PNG"},
  };
  for (const Case& c : cases) {
    // The slow picture has to arrive within the ten seconds that Send allows.
    Answer a = Send(service, c.path, {}, "");
    EXPECT_EQ(a.status, c.status) << c.path;
    // substr stops at the end of a shorter body, so a cut or empty one fails the comparison
    // without throwing.
    EXPECT_EQ(a.body.substr(0, c.head.size()), c.head) << c.path;
  }
  // 8x4 RGB: IHDR width and height follow the signature and chunk header.
  std::string png = FakeService::PngBytes(8, 4, [](int, int) { return FakeService::kFileRed; });
  // The signature takes 8 bytes and the chunk's length and type 4 each, so the width starts at
  // byte 16. Both sizes are 4 bytes, high byte first. The explicit length 8 is needed because the
  // text begins with a zero byte and would otherwise be empty.
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x08\0\0\0\x04", 8));
}

TEST_F(FakeServiceTest, AnalyticsRouteChecksHeadersAndRecordsEachLog) {
  const std::vector<std::string> good = {"Content-Type: application/x-protobuf; charset=utf-8",
                                         "appId: vexa-cloud-phone", "clientType: pc", "channel: pc",
                                         "pcVersion: 100300018"};
  std::vector<std::string> wrongType = good;
  // Index 0 here and index 1 below rely on the order in good: Content-Type first, then appId.
  wrongType[0] = "Content-Type: application/json; charset=utf-8";
  std::vector<std::string> noAppId = good;
  noAppId.erase(noAppId.begin() + 1);
  // Analysis { params: [Log { eventId: "E" }], appId: "a" }, worked out by hand.
  const std::string analysis = "\x0A\x03\x12\x01" "E" "\x12\x01" "a";
  // The literals of analysis are split before "E" and "a" because both are hex digits: joined,
  // "\x01E" would be read as one escape. In the last case the headers are right and the body can't
  // be parsed, so the status is 400 while rejected, which names a faulty header, stays empty.
  struct Case {
    std::vector<std::string> headers;
    std::string body;
    long status;
    std::string rejected;
    size_t events;
  } cases[] = {
      {good, analysis, 200, "", 1},
      {wrongType, analysis, 400, "Content-Type", 0},
      {noAppId, analysis, 400, "appId", 0},
      {good, "\xFF\xFF\xFF", 400, "", 0},
  };
  for (const Case& c : cases) {
    // Both logs are cleared before each case, so the counts below belong to this case's single
    // request.
    service.ClearRequests();
    service.ClearAnalytics();
    Answer a = Send(service, FakeService::kAnalyticsPath, c.headers, c.body);
    EXPECT_EQ(a.status, c.status) << c.rejected;
    // Fatal, because the next line reads element 0.
    ASSERT_EQ(service.Records().size(), 1u);
    EXPECT_EQ(service.Records()[0].rejected, c.rejected);
    ASSERT_EQ(service.AnalyticsEvents().size(), c.events);
    // Refused cases leave no event, so there is nothing to index.
    if (c.events) {
      EXPECT_EQ(service.AnalyticsEvents()[0].eventId, "E");
      EXPECT_EQ(service.AnalyticsEvents()[0].appId, "a");
    }
  }
}

TEST_F(FakeServiceTest, DemoUserHasTwoGroupsOfPhonesAndOthersNone) {
  const std::string demo = service.SignIn(FakeService::kDemoUserId);
  const std::string list = "/vantorix/api/userEquipment/list?queryAuthorizedEquipments=true&supplierType=0";
  Answer a = Send(service, list, SessionHeaders("10001", demo), "");
  ASSERT_EQ(a.json["code"].asInt(), 200) << a.body;
  const Json::Value& groups = a.json["data"];
  // Fatal, because both groups are indexed below.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_TRUE(groups[0]["defaultFlag"].asBool());
  EXPECT_FALSE(groups[1]["defaultFlag"].asBool());
  // Taken in milliseconds, the unit the expiry times are compared in.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  int running5 = 0, expiring5 = 0, stopped5 = 0, banned5 = 0, running1 = 0;
  for (const Json::Value& g : groups) {
    for (const Json::Value& p : g["userPads"]) {
      EXPECT_EQ(p["userId"].asInt64(), FakeService::kDemoUserId);
      // A phone runs when its status isn't 2 and its cvmStatus is 100 or 101; both fields are
      // needed to decide.
      const bool running = p["status"].asInt() != 2 && (p["cvmStatus"].asInt() == 100 || p["cvmStatus"].asInt() == 101);
      const int64_t left = p["signExpirationTimeTamp"].asInt64() - now;
      if (p["supplierType"] == "5") {
        running5 += running;
        // Three days are 3 * 86400000 = 259200000 ms. An expiring phone is also a running one, so
        // it counts in running5 too, and one already past its time has left <= 0 and doesn't
        // count.
        expiring5 += running && left > 0 && left < 3 * 86400000LL;
        stopped5 += p["status"].asInt() == 2;
        banned5 += p["cvmStatus"].asInt() == 112;
      } else {
        // Apart from "5" the wall may hold only supplier "1"; the values are compared as texts.
        EXPECT_EQ(p["supplierType"], "1");
        running1 += running;
      }
    }
  }
  EXPECT_EQ(running5, 2);
  EXPECT_EQ(expiring5, 1);
  EXPECT_EQ(stopped5, 1);
  EXPECT_EQ(banned5, 1);
  EXPECT_EQ(running1, 2);

  // An account without phones must get an empty array, not null or a missing member.
  service.AddAccount({20002, "13900000000", "pw", "000000", "other"});
  Answer other = Send(service, list, SessionHeaders("20002", service.SignIn(20002)), "");
  EXPECT_EQ(other.json["data"], Json::Value(Json::arrayValue));
  // Without its query parameters the list route refuses the request, even with a valid session.
  EXPECT_EQ(Send(service, "/vantorix/api/userEquipment/list", SessionHeaders("10001", demo), "").json["code"], 400);
  // Query values arrive percent-encoded.
  Answer user = Send(service, "/vantorix/api/user/getUserInfo?mobilePhone=138000%300000", SessionHeaders("10001", demo), "");
  // "%30" is the digit 0, so 138000%300000 has to be read as 13800000000.
  EXPECT_EQ(user.json["data"]["mobilePhone"], "13800000000");
  // 13900000000 exists by now, as user 20002's number, but the demo user's session doesn't find
  // it.
  EXPECT_EQ(Send(service, "/vantorix/api/user/getUserInfo?mobilePhone=13900000000", SessionHeaders("10001", demo), "")
                .json["code"],
            1001);
}

TEST_F(FakeServiceTest, GroupRoutesCheckBodiesAndTheDemoListFollowsThem) {
  const std::string demo = service.SignIn(FakeService::kDemoUserId);
  const auto headers = SessionHeaders("10001", demo);
  const std::string operate = "/vantorix/api/userPadGroup/operateUserPadGroup";
  const std::string sort = "/vantorix/api/userPadGroup/saveGroupSort";
  // The path here is a short key, "operate" or "sort", which the loop turns into the full route.
  struct Case {
    const char* path;
    const char* body;
    int code;
  };
  // Accepted cases change the groups and later ones rely on that: the creation (type 1) gives
  // group 101, which the move (type 3) and the order then name. Refused cases must leave no trace
  // in the list checked afterwards. The sort values have to run without a gap: 1, 2 is accepted
  // and 1, 3 is not.
  const Case cases[] = {
      {"operate", R"({"groupName":"","oldGroupId":2,"operateType":0})", 200},
      {"operate", R"({"groupName":"新组","oldGroupId":0,"operateType":1})", 200},
      {"operate", R"({"groupName":"","oldGroupId":0,"operateType":1})", 400},
      {"operate", R"({"groupName":"甲","oldGroupId":2,"operateType":1})", 400},
      {"operate", R"({"groupName":"改名","oldGroupId":2,"operateType":2})", 200},
      {"operate", R"({"groupName":"改名","operateType":2})", 400},
      {"operate", R"({"equipmentList":[3101],"groupName":"","newGroupId":101,"operateType":3})", 200},
      {"operate", R"({"equipmentList":[],"newGroupId":2,"operateType":3})", 400},
      {"operate", R"({"groupName":"x","oldGroupId":2,"operateType":4})", 400},
      {"sort", R"({"sortItems":[{"groupId":101,"sort":1},{"groupId":1,"sort":2}]})", 200},
      {"sort", R"({"sortItems":[{"groupId":1,"sort":1},{"groupId":2,"sort":3}]})", 400},
      {"sort", R"({"sortItems":[]})", 400},
  };
  for (const Case& c : cases) {
    // Adds the body to any failure message, since the cases share the same check.
    SCOPED_TRACE(c.body);
    const std::string path = std::string(c.path) == "sort" ? sort : operate;
    EXPECT_EQ(Send(service, path, headers, c.body).json["code"].asInt(), c.code);
  }
  // Created as 101 "新组" with 3101 moved into it, 2 renamed; 101 and 1 in
  // the saved order, then the group the order left out.
  const std::string list = "/vantorix/api/userEquipment/list?queryAuthorizedEquipments=true&supplierType=0";
  const Json::Value groups = Send(service, list, headers, "").json["data"];
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0]["groupId"].asInt(), 101);
  EXPECT_EQ(groups[0]["groupName"].asString(), "新组");
  // The phone must be in its new group only, and the count has to follow the move: one phone here,
  // two left in group 1.
  ASSERT_EQ(groups[0]["userPads"].size(), 1u);
  EXPECT_EQ(groups[0]["userPads"][0]["equipmentId"].asInt(), 3101);
  EXPECT_EQ(groups[0]["groupPadCount"].asInt(), 1);
  EXPECT_EQ(groups[1]["groupId"].asInt(), 1);
  EXPECT_EQ(groups[1]["userPads"].size(), 2u);
  EXPECT_EQ(groups[2]["groupId"].asInt(), 2);
  EXPECT_EQ(groups[2]["groupName"].asString(), "改名");

  // A bigger wall set in its place keeps the changes made so far: its group
  // 2 is renamed and 3101, moved before, goes to 101 again.
  Json::Value wall = FakeService::DemoPadList(FakeService::kDemoUserId);
  // Changes the name in the wall alone, so the last check can tell which wins: the earlier rename
  // "改名" has to replace "别名".
  wall[1]["groupName"] = "别名";
  service.SetDemoPadList(wall);
  const Json::Value after = Send(service, list, headers, "").json["data"];
  // The wall passed in has just its own two groups, so the third shows that the created group 101
  // was added again.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0]["groupId"].asInt(), 101);
  EXPECT_EQ(after[0]["userPads"].size(), 1u);
  EXPECT_EQ(after[2]["groupName"].asString(), "改名");
}

// A set list is written straight into the reply, the list made from it by
// the group changes as before; both are the JSON writer's text to the byte,
// escapes, reals and sorted keys included.
TEST_F(FakeServiceTest, ListRepliesAreTheWritersText) {
  const std::string demo = service.SignIn(FakeService::kDemoUserId);
  const auto headers = SessionHeaders("10001", demo);
  const std::string list = "/vantorix/api/userEquipment/list?queryAuthorizedEquipments=true&supplierType=0";
  // Builds the expected text with jsoncpp itself, so the service's faster way of writing is held
  // to the library's output. An empty indentation gives one line, emitUTF8 keeps Chinese
  // characters as they are, and objects write their keys sorted.
  auto writer = [](const Json::Value& data) {
    Json::Value root(Json::objectValue);
    root["code"] = 200;
    root["msg"] = "success";
    root["data"] = data;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, root);
  };
  Json::Value pad(Json::objectValue);
  // Covers the characters that need care in a JSON text: quote, backslash, newline and a control
  // character, with 0x7F beside them.
  pad["padName"] = "引号\"斜杠\\换行\n\x01\x7f";
  pad["a\"key"] = -5;
  // The largest unsigned 64-bit number, which would be spoilt by a detour through a signed or
  // floating type.
  pad["big"] = Json::UInt64(18446744073709551615ULL);
  pad["real"] = 1.5;
  pad["none"] = Json::Value();
  pad["flag"] = true;
  pad["empty"] = Json::Value(Json::objectValue);
  pad["list"] = Json::Value(Json::arrayValue);
  Json::Value groups(Json::arrayValue);
  for (int id : {7, 8}) {
    Json::Value g(Json::objectValue);
    g["groupId"] = id;
    g["groupName"] = "组" + std::to_string(id);
    g["userPads"] = Json::Value(Json::arrayValue);
    for (int n = 0; n < 30; ++n) g["userPads"].append(pad);  // past the writer's one-line width
    g["groupPadCount"] = 30;
    groups.append(g);
  }
  service.SetDemoPadList(groups);
  // The counts are right here, so the list has to come back exactly as it was set.
  EXPECT_EQ(Send(service, list, headers, "").body, writer(groups));
  // A wrong count is put right, as the group changes do.
  groups[1]["groupPadCount"] = 3;
  service.SetDemoPadList(groups);
  // A separate copy: the service was given the wrong count 3, and only the expected list says 30,
  // the number of phones in the group.
  Json::Value counted = groups;
  counted[1]["groupPadCount"] = 30;
  EXPECT_EQ(Send(service, list, headers, "").body, writer(counted));
}

// What the operations change is what the next list (and the next reboot
// question) shows: single and batch renames, a reboot task created.
TEST_F(FakeServiceTest, RenamesAndRebootTasksShowInTheNextAnswers) {
  const std::string demo = service.SignIn(FakeService::kDemoUserId);
  const auto headers = SessionHeaders("10001", demo);
  const std::string list = "/vantorix/api/userEquipment/list?queryAuthorizedEquipments=true&supplierType=0";
  EXPECT_EQ(Send(service, "/vantorix/api/userEquipment/updateUserEquipment", headers,
                 R"({"equipmentId":3102,"padName":"新名字"})")
                .json["code"]
                .asInt(),
            200);
  // The batch route takes a bare array and names the member padNewName, where the single rename
  // uses padName.
  EXPECT_EQ(Send(service, "/vantorix/api/userEquipment/batchUpdateEquipmentNameV2", headers,
                 R"([{"equipmentId":3101,"padNewName":"批量一"},{"equipmentId":3103,"padNewName":"批量三"}])")
                .json["code"]
                .asInt(),
            200);
  // A refused body changes nothing.
  EXPECT_EQ(Send(service, "/vantorix/api/userEquipment/updateUserEquipment", headers,
                 R"({"equipmentId":3104,"padName":""})")
                .json["code"]
                .asInt(),
            400);
  // Keyed by phone id, so the checks don't depend on the group a phone is in.
  std::map<int, std::string> names;
  // The answer is kept in a variable because the loop walks a reference into it; with the call
  // written inside the for, the temporary could be gone before the first step.
  const Answer listed = Send(service, list, headers, "");
  for (const Json::Value& g : listed.json["data"])
    for (const Json::Value& pad : g["userPads"]) names[pad["equipmentId"].asInt()] = pad["padName"].asString();
  EXPECT_EQ(names[3101], "批量一");
  EXPECT_EQ(names[3102], "新名字");
  EXPECT_EQ(names[3103], "批量三");
  // The demo wall's own name, so the refused rename left it alone.
  EXPECT_EQ(names[3104], "云手机-已封禁");

  // 3104 has no reboot task until one is made for it; 3101 has the demo's
  // daily one.
  const std::string next = "/vantorix/api/timedtask/vcPadTimedTask/nextFire?actionType=101&equipmentId=";
  // Returns the value as a copy, since the answer it comes from ends with the call.
  auto ask = [&](int id) { return Send(service, next + std::to_string(id), headers, "").json["data"]; };
  EXPECT_FALSE(ask(3104)["hasTask"].asBool());
  EXPECT_TRUE(ask(3101)["hasTask"].asBool());
  const std::string create = R"({"taskName":"夜间重启","actionType":101,"scheduleType":2,
      "scheduleRule":{"time":"04:30:00"},"startTime":"2026-12-15 00:00:00","enabled":1,"remark":"",
      "targets":[{"equipmentId":3104,"padCode":"AC32014"}]})";
  ASSERT_EQ(Send(service, "/vantorix/api/timedtask/vcPadTimedTask/create", headers, create).json["code"].asInt(), 200);
  const Json::Value after = ask(3104);
  EXPECT_TRUE(after["hasTask"].asBool());
  // The date comes from startTime and the time of day from the rule: "2026-12-15 " and "04:30:00".
  EXPECT_EQ(after["nextFireTime"].asString(), "2026-12-15 04:30:00");
}

// A lasting token is live from the start, on a second service too, and the
// user's sign-ins hand it out again after a sign-out ended it.
TEST(FakeServiceLasting, TokenOutlivesTheServiceAndSignOut) {
  const std::string list = "/vantorix/api/userEquipment/list?queryAuthorizedEquipments=true&supplierType=0";
  const std::string token = "0123456789abcdef0123456789abcdef";
  // The second run has a new service and the same token, so success there can't come from a
  // session the first one kept.
  for (int run = 0; run < 2; ++run) {
    FakeService service;
    // Set before the start, so the very first request is accepted without a sign-in.
    service.SetLastingToken(FakeService::kDemoUserId, token);
    ASSERT_TRUE(service.Start());
    EXPECT_EQ(Send(service, list, SessionHeaders("10001", token), "").json["code"].asInt(), 200) << run;
    service.EndSession(token);
    // Lasting doesn't mean it can't be ended: after the sign-out it is refused like any other
    // token.
    EXPECT_EQ(Send(service, list, SessionHeaders("10001", token), "").json["code"].asInt(), 2017);
    // The sign-in returns the same text and makes it live again, where another user gets a
    // different one.
    EXPECT_EQ(service.SignIn(FakeService::kDemoUserId), token);
    EXPECT_EQ(service.SessionUser(token), FakeService::kDemoUserId);
    // Other users keep tokens of their own.
    EXPECT_NE(service.SignIn(10002), token);
  }
}

}  // namespace
}  // namespace vxtest
