/*
 * Drives the HTTP client behind IGateInterface against a local FakePlatform and checks both ends:
 * what the platform received and what the callbacks delivered. A request returns at once with 0 or
 * -1, and its outcome arrives later on the client's own thread, where Notic turns it into a
 * Delivery and wakes the waiting test. The tests therefore send, wait for a number of deliveries,
 * and then compare the records. The statistics key pair and address belong to the whole process,
 * not to a client, so they are reset around the tests that depend on them.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <thread>

#include <condition_variable>
#include <future>
#include <mutex>

#include "sdk/gate_interface/gate_control.h"
#include "sdk/gate_interface/gate_interface.h"
#include "sdk/gate_interface/messages.h"
#include "testing/fake_platform/fake_platform.h"

using namespace gate_interface;
using vxtest::FakePlatform;
using vxtest::HttpReply;

namespace {

// Must be called inside the callback, as it names the calling thread. The zeroed buffer yields an
// empty name if the lookup fails.
std::string ThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// One shape for all callbacks, so that a single list keeps their order of arrival. The slot says
// which callback ran and so which type req and rsp may be cast to; both stay null for a plain GET
// and an upload. Tag and body are copied into strings because the pointers given to the callback
// need not outlive it.
struct Delivery {
  std::string slot;
  HttpReqResult result = HTTP_REQ_OK;
  int32_t status = 0;
  std::shared_ptr<BaseReq> req;
  std::shared_ptr<BaseRsp> rsp;
  std::string tag;
  void* user = nullptr;
  std::string thread;
  std::string body;  // plain GET
};

// Callbacks run on a client's thread while the test reads from its own, so deliveries is touched
// under m alone, through Add, WaitFor and All. The upload fields have no lock: a test sets upload
// before it starts the transfer. One object may serve several clients, whose deliveries then share
// the list.
class Notic : public IGateInterfaceNotic {
 public:
  void OnGetPhoneConnectRsp(HttpReqResult r, int32_t s, std::shared_ptr<PhoneConnectReq> q,
                            std::shared_ptr<PhoneConnectRsp> p, const char* t, void* u) override {
    Add({"connect", r, s, q, p, t, u, ThreadName(), ""});
  }
  void OnRefreshSessionRsp(HttpReqResult r, int32_t s, std::shared_ptr<RefreshSessionReq> q,
                           std::shared_ptr<RefreshSessionRsp> p, const char* t, void* u) override {
    Add({"refresh", r, s, q, p, t, u, ThreadName(), ""});
  }
  void OnGetStatMessageSecurityTokenRsp(HttpReqResult r, int32_t s, std::shared_ptr<BaseReq> q,
                                        std::shared_ptr<SecurityTokenRsp> p, const char* t, void* u) override {
    Add({"token", r, s, q, p, t, u, ThreadName(), ""});
  }
  void OnStatMessageCollectRsp(HttpReqResult r, int32_t s, std::shared_ptr<MessageCollectReq> q,
                               std::shared_ptr<MessageCollectRsp> p, const char* t, void* u) override {
    Add({"collect", r, s, q, p, t, u, ThreadName(), ""});
  }
  void OnGetLogReportConfigRsp(HttpReqResult r, int32_t s, std::shared_ptr<GetLogUploadConfigReq> q,
                               std::shared_ptr<LogReportConfigRsp> p, const char* t, void* u) override {
    Add({"logconfig", r, s, q, p, t, u, ThreadName(), ""});
  }
  void OnPhoneGroupControlConnectRsp(HttpReqResult r, int32_t s, std::shared_ptr<PhoneGroupControlConnectReq> q,
                                     std::shared_ptr<PhoneGroupControlConnectRsp> p, const char* t, void* u) override {
    Add({"group", r, s, q, p, t, u, ThreadName(), ""});
  }
  void OnScreenshotRsp(HttpReqResult r, int32_t s, std::shared_ptr<ScreenshotReq> q, std::shared_ptr<ScreenshotRsp> p,
                       const char* t, void* u) override {
    Add({"screenshot", r, s, q, p, t, u, ThreadName(), ""});
  }
  void OnGetLinkCheckInfoRsp(HttpReqResult r, int32_t s, std::shared_ptr<GetLinkCheckInfoReq> q,
                             std::shared_ptr<GetLinkCheckInfoRsp> p, const char* t, void* u) override {
    Add({"linkcheck", r, s, q, p, t, u, ThreadName(), ""});
  }
  // The length is used instead of a terminator, so zero bytes in the body are kept.
  void OnHttpRequestRsp(HttpReqResult r, int32_t s, const char* body, int32_t len, const char* t, void* u) override {
    Add({"get", r, s, nullptr, nullptr, t, u, ThreadName(), std::string(body, static_cast<size_t>(len))});
  }
  // Hands out the next piece of upload, at most size * nitems bytes, and moves upload_pos on. With
  // 10000 bytes and a buffer of 4096 the calls return 4096, 4096, 1808 and then 0, the end of the
  // data. The position is not rewound, so one object feeds one upload.
  size_t OnReadUploadData(const char*, char* buffer, size_t size, size_t nitems, void*) override {
    size_t n = std::min(size * nitems, upload.size() - upload_pos);
    memcpy(buffer, upload.data() + upload_pos, n);
    upload_pos += n;
    return n;
  }
  void OnUploadFile(HttpReqResult r, int32_t s, const char* t, void* u) override {
    Add({"upload", r, s, nullptr, nullptr, t, u, ThreadName(), ""});
  }

  // The inner block releases m before the notify, so a woken waiter does not run straight into a
  // held lock.
  void Add(Delivery d) {
    {
      std::lock_guard<std::mutex> lock(m);
      deliveries.push_back(std::move(d));
    }
    cv.notify_all();
  }
  // n is the total since the object was made, not the number of new deliveries: after one result,
  // the next request needs WaitFor(2). The condition is tested before sleeping, so a delivery that
  // came earlier is not missed. Returns false when the time runs out.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, timeout, [&] { return deliveries.size() >= n; });
  }
  // Returns a copy, so the caller can walk it without the lock while the client's thread may still
  // add to the original.
  std::vector<Delivery> All() {
    std::lock_guard<std::mutex> lock(m);
    return deliveries;
  }

  std::mutex m;
  std::condition_variable cv;
  std::vector<Delivery> deliveries;
  std::string upload;
  size_t upload_pos = 0;
};

class GateTest : public ::testing::Test {
 protected:
  // The key pair is cleared first because an earlier test in the same process may have left one.
  // The platform starts before the client, which needs its address, keys and CA file; the CA file
  // is set before Init. Platform and statistics requests both go to the one fake server.
  void SetUp() override {
    ResetStatKeyPairForTest();
    ASSERT_TRUE(platform.Start());
    notic = std::make_shared<Notic>();
    gate = IGateInterface::Create();
    gate->SetCaFile(platform.ca_file().c_str());
    ASSERT_EQ(0, gate->Init(platform.BaseUrl().c_str(), "u1", platform.access_key().c_str(),
                            platform.secret_key().c_str(), "1.20.0", notic, platform.BaseUrl().c_str(), 2000, 5000,
                            true));
  }
  // The client stops while its server is still up, and the pair is cleared after that, so that a
  // reply still being handled cannot put it back for the next test.
  void TearDown() override {
    gate->UnInit();
    platform.Stop();
    ResetStatKeyPairForTest();
  }

  FakePlatform platform;
  std::shared_ptr<Notic> notic;
  std::shared_ptr<IGateInterface> gate;
};

std::string HeaderTime(const vxtest::HttpRequestRecord& r) { return r.Header("Platform-Request-DateTime"); }

TEST_F(GateTest, PhoneConnectRoundTripIsSigned) {
  auto req = std::make_shared<PhoneConnectReq>();
  req->instanceNo = "AC001";
  // Just the address matters: the client must hand back the same pointer. It points into this
  // stack frame, so the test waits for the delivery before it returns.
  int user_value = 7;
  ASSERT_EQ(0, gate->GetPhoneConnect(req, "tag-1", &user_value));
  ASSERT_TRUE(notic->WaitFor(1));

  Delivery d = notic->All()[0];
  EXPECT_EQ("connect", d.slot);
  EXPECT_EQ(HTTP_REQ_OK, d.result);
  EXPECT_EQ(200, d.status);
  // Compares pointers: the callback gets the caller's own request object, not a copy.
  EXPECT_EQ(req, d.req);
  EXPECT_EQ("tag-1", d.tag);
  EXPECT_EQ(&user_value, d.user);
  EXPECT_EQ("Http", d.thread);
  auto rsp = std::static_pointer_cast<PhoneConnectRsp>(d.rsp);
  EXPECT_EQ(0, rsp->code);
  EXPECT_EQ("fake-session-0001", rsp->sessionId);
  EXPECT_EQ("AC001", rsp->instanceNo);
  EXPECT_EQ("/sdk/instance/phone-connect", rsp->requestPath);

  auto got = platform.Requests("/sdk/instance/phone-connect");
  ASSERT_EQ(1u, got.size());
  EXPECT_TRUE(got[0].signature_ok);
  const auto& http = got[0].http;
  EXPECT_EQ("application/json", http.Header("Content-Type"));
  EXPECT_EQ(platform.access_key(), http.Header("Platform-Access-Key"));
  // The ticket in the body carries the user, the fixed 3, the version and
  // the same time stamp as the header.
  std::string time = HeaderTime(http);
  // Milliseconds since 1970 have 13 digits; seconds would have 10.
  EXPECT_EQ(13u, time.size());
  // Rebuilding the ticket from the header's time proves that both come from one reading of the
  // clock. Two readings could differ by a millisecond and change the ticket.
  std::string ticket = MakeClientTicket("u1", "1.20.0", std::stoll(time));
  EXPECT_EQ(
      "{\n"
      "\t\"clientTicket\" : \"" + ticket + "\",\n"
      "\t\"instanceNo\" : \"AC001\",\n"
      "\t\"userId\" : \"u1\"\n"
      "}\n",
      http.body);
}

TEST_F(GateTest, FailedTransfersAreResentWithTheSameHeaders) {
  // One dropped connection for each of the three attempts, so none of them gets a reply.
  platform.Script("/sdk/instance/phone-connect",
                  {HttpReply(200, "").Drop(), HttpReply(200, "").Drop(), HttpReply(200, "").Drop()});
  auto req = std::make_shared<PhoneConnectReq>();
  req->instanceNo = "AC002";
  ASSERT_EQ(0, gate->GetPhoneConnect(req, "retry", nullptr));
  ASSERT_TRUE(notic->WaitFor(1));
  ASSERT_TRUE(platform.WaitForRequests(3, std::chrono::seconds(30)));

  auto got = platform.Requests("/sdk/instance/phone-connect");
  ASSERT_EQ(3u, got.size()) << "three attempts in all";
  for (const auto& r : got) {
    EXPECT_TRUE(r.signature_ok);
    // A resend repeats the time along with the signature and body. The signature covers the time,
    // so a fresh time under the old signature would be refused.
    EXPECT_EQ(HeaderTime(got[0].http), HeaderTime(r.http));
    EXPECT_EQ(got[0].http.Header("Platform-Request-Signature"), r.http.Header("Platform-Request-Signature"));
    EXPECT_EQ(got[0].http.body, r.http.body);
  }
  auto all = notic->All();
  ASSERT_EQ(1u, all.size()) << "one result for the three attempts";
  // The result reports the transfer itself. The response object exists even here, with code -1, so
  // a callback can read rsp->code without a null check.
  EXPECT_EQ(HTTP_REQ_FAILED, all[0].result);
  EXPECT_EQ(-1, all[0].rsp->code);
  EXPECT_EQ(req, all[0].req);

  // A resend that succeeds delivers the success.
  platform.ClearRequests();
  // One drop and then a good reply: the resend ends at the first success, so two requests are
  // counted below. The earlier three were cleared and do not add to that number.
  platform.Script("/sdk/instance/phone-connect",
                  {HttpReply(200, "").Drop(),
                   HttpReply(200, R"({"code":0,"msg":"ok","data":{"sessionId":"again",)"
                                  R"("streamInfo":{"webSocketDomain":"d","webSocketPort":1}}})")});
  ASSERT_EQ(0, gate->GetPhoneConnect(req, "retry-ok", nullptr));
  // The failed call above already left one delivery, so the new one is the second, at index 1.
  ASSERT_TRUE(notic->WaitFor(2));
  auto second = notic->All()[1];
  EXPECT_EQ(HTTP_REQ_OK, second.result);
  EXPECT_EQ("again", std::static_pointer_cast<PhoneConnectRsp>(second.rsp)->sessionId);
  EXPECT_EQ(2u, platform.RequestCount("/sdk/instance/phone-connect"));
}

TEST_F(GateTest, ServerErrorIsNotResent) {
  platform.SetReply("/sdk/instance/refresh-session", HttpReply(500, "oops", "text/plain"));
  auto req = std::make_shared<RefreshSessionReq>();
  req->sessionId = "s1";
  ASSERT_EQ(0, gate->RefreshSession(req, nullptr, nullptr));
  ASSERT_TRUE(notic->WaitFor(1));
  auto d = notic->All()[0];
  // HTTP_REQ_OK means that a reply arrived, whatever its status. The 500 shows in status, and the
  // plain text body, which is no JSON, leaves the code at -1. A caller has to look at all three.
  EXPECT_EQ(HTTP_REQ_OK, d.result);
  EXPECT_EQ(500, d.status);
  EXPECT_EQ(-1, d.rsp->code);
  // A null tag reaches the callback as an empty string; Delivery relies on this, since a
  // std::string cannot be built from null.
  EXPECT_EQ("", d.tag);
  EXPECT_EQ("/sdk/instance/refresh-session", d.rsp->requestPath);
  EXPECT_EQ(1u, platform.RequestCount("/sdk/instance/refresh-session"));
}

TEST_F(GateTest, UnreadableOrRejectedRepliesAreNotSuccess) {
  // A reply whose reader fails half-way is delivered with its head only.
  platform.SetReply("/sdk/instance/phone-connect",
                    HttpReply(200, R"({"code":0,"msg":"ok","data":{"sessionId":"half"}})"));
  auto req = std::make_shared<PhoneConnectReq>();
  ASSERT_EQ(0, gate->GetPhoneConnect(req, "half", nullptr));
  ASSERT_TRUE(notic->WaitFor(1));
  auto half = std::static_pointer_cast<PhoneConnectRsp>(notic->All()[0].rsp);
  // The body itself says code 0, but the failed read replaces it with -1. The message survives,
  // while the session id that was present in the data is not passed on, so a partial reply cannot
  // pass for a usable session.
  EXPECT_EQ(-1, half->code);
  EXPECT_EQ("ok", half->msg);
  EXPECT_EQ("", half->sessionId);
  EXPECT_EQ("/sdk/instance/phone-connect", half->requestPath);

  // A client with the wrong secret is turned away by the service's code.
  auto wrong = IGateInterface::Create();
  // The second client reports to the same notic, so its result is counted after the first one. It
  // differs from the fixture's client in its secret, and it names no statistics address.
  wrong->SetCaFile(platform.ca_file().c_str());
  ASSERT_EQ(0, wrong->Init(platform.BaseUrl().c_str(), "u1", platform.access_key().c_str(), "not-the-secret",
                           "1.20.0", notic, nullptr, 2000, 5000, true));
  ASSERT_EQ(0, wrong->GetPhoneConnect(req, "wrong", nullptr));
  ASSERT_TRUE(notic->WaitFor(2));
  auto rejected = notic->All()[1];
  // The refusal travels in the body's code under an HTTP status of 200, so the status alone does
  // not show it.
  EXPECT_EQ(200, rejected.status);
  EXPECT_EQ(FakePlatform::kSignatureErrorCode, rejected.rsp->code);
  auto got = platform.Requests("/sdk/instance/phone-connect");
  // The first entry is the request with the half-read reply, sent by the fixture's client; the
  // wrongly signed one is at index 1.
  ASSERT_EQ(2u, got.size());
  EXPECT_FALSE(got[1].signature_ok);
  wrong->UnInit();
}

TEST_F(GateTest, SecurityTokenIsFetchedAndSignsStatistics) {
  auto collect = std::make_shared<MessageCollectReq>();
  collect->collectType = END_PLAY;
  // Without a pair the call sends no statistics and returns -1, but it starts a token request,
  // whose reply is awaited next. The caller has to send its statistics again once the pair is
  // there.
  EXPECT_EQ(-1, gate->StatMessageCollect(collect, "c0", nullptr)) << "no statistics pair yet";
  ASSERT_TRUE(notic->WaitFor(1));
  auto token = notic->All()[0];
  EXPECT_EQ("token", token.slot);
  EXPECT_EQ(nullptr, token.req);
  EXPECT_EQ(0, token.rsp->code);
  // The callback sees the secret as the service sent it, still wrapped. Unwrapping happens when
  // the pair is stored, as the comparison with stat_secret below shows.
  EXPECT_EQ(platform.WrappedStatSecret(), std::static_pointer_cast<SecurityTokenRsp>(token.rsp)->accessSecretKey);
  auto token_reqs = platform.Requests("/stat/message/security-token");
  ASSERT_EQ(1u, token_reqs.size());
  EXPECT_EQ("", token_reqs[0].http.body);
  // This request is what fetches the statistics keys, so it goes out with an empty body and no
  // signature.
  EXPECT_FALSE(token_reqs[0].signed_request);

  // The pair is taken after the callback has run: wait for it.
  std::string key, secret;
  // Polls for up to 5 seconds, 500 rounds of 10 ms. The delivery alone is too early a signal,
  // since the pair is stored after the callback returns.
  for (int i = 0; i < 500 && secret.empty(); ++i) {
    GetStatKeyPair(key, secret);
    if (secret.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(platform.keys().stat_access_key, key);
  EXPECT_EQ(platform.keys().stat_secret, secret) << "the wrapped secret is trimmed";

  // With a pair in place this returns 0 without sending or calling back. The three deliveries
  // awaited below are thus the first token, the collect and the log configuration.
  EXPECT_EQ(0, gate->GetStatMessageSecurityToken(nullptr, nullptr, nullptr));
  ASSERT_EQ(0, gate->StatMessageCollect(collect, "c1", nullptr));
  auto log_req = std::make_shared<GetLogUploadConfigReq>();
  log_req->instanceNo = "AC001";
  ASSERT_EQ(0, gate->GetLogReportConfig(log_req, "l1", nullptr));
  ASSERT_TRUE(notic->WaitFor(3));
  // The two replies may come in either order, so the loop goes by slot and not by index.
  for (const auto& d : notic->All()) {
    if (d.slot == "token") continue;
    EXPECT_EQ(0, d.rsp->code) << d.slot;
  }
  EXPECT_EQ(1u, platform.RequestCount("/stat/message/security-token")) << "no second token request";
  for (const char* path : {"/stat/message/collect", "/stat/system/log-report-config"}) {
    auto got = platform.Requests(path);
    ASSERT_EQ(1u, got.size()) << path;
    EXPECT_TRUE(got[0].signature_ok) << path;
    // Statistics paths carry the statistics key, not the platform key given to Init.
    EXPECT_EQ(platform.keys().stat_access_key, got[0].http.Header("Platform-Access-Key"));
  }
}

TEST_F(GateTest, OtherRequestsAreSignedAndRead) {
  // Storing the pair by hand, with the secret in its wrapped form, keeps a token request out of
  // this test, so the count at the end is exactly the three calls made here.
  IGateInterface::SetStatMessageSecurityToken(platform.keys().stat_access_key.c_str(),
                                              platform.WrappedStatSecret().c_str());
  auto group = std::make_shared<PhoneGroupControlConnectReq>();
  group->instanceNos = {"A1", "A2"};
  ASSERT_EQ(0, gate->PhoneGroupControlConnect(group, "g", nullptr));
  auto shot = std::make_shared<ScreenshotReq>();
  shot->instanceNos = {"A1"};
  ASSERT_EQ(0, gate->Screenshot(shot, "s", nullptr));
  auto link = std::make_shared<GetLinkCheckInfoReq>();
  link->instanceNo = "A1";
  ASSERT_EQ(0, gate->GetLinkCheckInfo(link, "l", nullptr));
  ASSERT_TRUE(notic->WaitFor(3));
  // Replies are told apart by slot because their order is not fixed. A slot other than the three
  // expected ones fails in the last branch.
  for (const auto& d : notic->All()) {
    EXPECT_EQ(0, d.rsp->code) << d.slot;
    if (d.slot == "group") {
      EXPECT_EQ(2u, std::static_pointer_cast<PhoneGroupControlConnectRsp>(d.rsp)->successList.size());
    } else if (d.slot == "screenshot") {
      auto pics = std::static_pointer_cast<ScreenshotRsp>(d.rsp)->pictures;
      ASSERT_EQ(1u, pics.size());
      EXPECT_STREQ("A1", pics[0].instanceNo);
    } else {
      EXPECT_EQ("linkcheck", d.slot);
      auto r = std::static_pointer_cast<GetLinkCheckInfoRsp>(d.rsp);
      ASSERT_EQ(1u, r->instanceInfoList.size());
      EXPECT_EQ("A1", r->instanceInfoList[0].instanceNo);
      EXPECT_EQ("/stat/message/get-link-check-info", r->requestPath);
    }
  }
  for (const auto& r : platform.Requests()) EXPECT_TRUE(r.signature_ok) << r.http.path;
  EXPECT_EQ(3u, platform.RequestCount());
}

TEST_F(GateTest, UnInitDropsPendingRequestsWithoutCallbacks) {
  // The reply is held back until ReleaseStalled, which keeps the request in flight while the
  // client is stopped.
  platform.SetReply("/sdk/instance/phone-connect", HttpReply(200, "{}").Stall());
  auto req = std::make_shared<PhoneConnectReq>();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, gate->GetPhoneConnect(req, "pending", nullptr));
  // Waits until the server holds at least one request, so that UnInit meets a transfer under way
  // and not just queued work.
  ASSERT_TRUE(platform.WaitForRequests(1, std::chrono::seconds(30)));
  // UnInit runs in a task of its own so that the test can put a limit of 10 seconds on it. It has
  // to return while the server is still withholding the reply.
  auto done = std::async(std::launch::async, [this] { gate->UnInit(); });
  ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(-1, gate->GetPhoneConnect(req, "after", nullptr));
  // The held replies are let go before the server stops, and the list is checked last, so a
  // callback caused by a late reply would show up.
  platform.http().ReleaseStalled();
  platform.Stop();
  EXPECT_TRUE(notic->All().empty());
  // A stopped client starts again.
  platform.ResetReply("/sdk/instance/phone-connect");
  ASSERT_TRUE(platform.Start());
  // The address is read again because the platform was started anew. The same gate object is used,
  // which shows that UnInit leaves it ready for another Init.
  ASSERT_EQ(0, gate->Init(platform.BaseUrl().c_str(), "u1", platform.access_key().c_str(),
                          platform.secret_key().c_str(), "1.20.0", notic, nullptr, 2000, 5000, true));
  ASSERT_EQ(0, gate->GetPhoneConnect(req, "again", nullptr));
  ASSERT_TRUE(notic->WaitFor(1));
  EXPECT_EQ(0, notic->All()[0].rsp->code);
}

TEST_F(GateTest, PlainGetAndUpload) {
  platform.http().Route("GET", "/files/missing", HttpReply(404, "gone", "text/plain"));
  // A plain GET takes a full address with its query, unlike the calls above, which add their own
  // path to the address from Init.
  ASSERT_EQ(0, gate->HttpRequest(platform.BaseUrl().append("/files/missing?sig=secret").c_str(), "g", nullptr));
  ASSERT_TRUE(notic->WaitFor(1));
  auto get = notic->All()[0];
  EXPECT_EQ(HTTP_REQ_OK, get.result);
  EXPECT_EQ(404, get.status);
  EXPECT_EQ("gone", get.body);

  // Filled before HttpUpload, since the client's thread reads it through OnReadUploadData. Its
  // size must match the length of 10000 passed to the call.
  notic->upload = std::string(10000, 'L');
  ASSERT_EQ(0, gate->HttpUpload(platform.BaseUrl().append("/upload/log").c_str(), 5000,
                                {"Content-Type: application/octet-stream"}, 10000, "up", nullptr));
  ASSERT_TRUE(notic->WaitFor(2));
  auto up = notic->All()[1];
  EXPECT_EQ("upload", up.slot);
  EXPECT_EQ(200, up.status);
  auto puts = platform.http().Requests();
  bool found = false;
  for (const auto& r : puts) {
    // The list also holds the GET from above. The found flag makes the test fail if no PUT
    // arrived, as the checks in the loop would then not run at all.
    if (r.method != "PUT") continue;
    found = true;
    EXPECT_EQ(notic->upload, r.body);
    EXPECT_EQ("application/octet-stream", r.Header("Content-Type"));
  }
  EXPECT_TRUE(found);
}

// A client whose Init names no statistics address takes the process's
// setting, else VANTORIX_STATS_URL; the built-in address only after both.
TEST(GateClient, StatisticsAddressComesFromSettingThenEnvironment) {
  FakePlatform by_env, by_setting;
  ASSERT_TRUE(by_env.Start());
  ASSERT_TRUE(by_setting.Start());
  // Holds only if the test process was started without VANTORIX_STATS_URL in its environment.
  EXPECT_EQ(kDefaultStatBaseUrl, DefaultStatBaseUrl()) << "neither set";
  setenv("VANTORIX_STATS_URL", by_env.BaseUrl().c_str(), 1);
  // The order of the cases matters: the last one clears the address set by the second and must
  // fall back to the environment. Both sources stay set up for the whole process, so the second
  // case also shows that the setting wins over the variable.
  struct Case {
    const char* what;
    std::string setting;
    FakePlatform* expected;
  } cases[] = {{"environment", "", &by_env}, {"setting", by_setting.BaseUrl(), &by_setting},
               {"setting cleared", "", &by_env}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetStatKeyPairForTest();  // a client with the pair asks for none
    IGateInterface::SetStatBaseUrl(c.setting.c_str());
    auto notic = std::make_shared<Notic>();
    auto gate = IGateInterface::Create();
    gate->SetCaFile(by_env.ca_file().c_str());  // one test CA signs both
    // The token request is unsigned, so this client can do without an access key and secret. The
    // null address is what sends it to the default.
    ASSERT_EQ(0, gate->Init(by_env.BaseUrl().c_str(), "u1", "", "", "1.20.0", notic, nullptr, 2000, 5000, true));
    // Counts on from the earlier cases: by_env serves the first and the third, so its number goes
    // from 0 to 1 and later from 1 to 2.
    const size_t before = c.expected->RequestCount("/stat/message/security-token");
    ASSERT_EQ(0, gate->GetStatMessageSecurityToken(nullptr, nullptr, nullptr));
    ASSERT_TRUE(notic->WaitFor(1));
    EXPECT_EQ(before + 1, c.expected->RequestCount("/stat/message/security-token"));
    gate->UnInit();
  }
  // The last case left the setting cleared, so removing the variable brings the built-in address
  // back. It also keeps later tests in this process from being sent to a server that is gone.
  unsetenv("VANTORIX_STATS_URL");
  EXPECT_EQ(kDefaultStatBaseUrl, DefaultStatBaseUrl());
  ResetStatKeyPairForTest();
}

TEST(GateClient, InitRules) {
  auto gate = IGateInterface::Create();
  auto req = std::make_shared<PhoneConnectReq>();
  EXPECT_EQ(-1, gate->GetPhoneConnect(req, nullptr, nullptr)) << "before Init";
  gate->UnInit();  // idle: nothing happens
  // A refused Init leaves the client stopped, so the next call can still start it. A further Init
  // on the running client is refused until UnInit. The notification object may be null.
  EXPECT_EQ(-1, gate->Init(nullptr, "", "", "", "", nullptr, nullptr, 100, 100, true));
  ASSERT_EQ(0, gate->Init("", "", "", "", "", nullptr, nullptr, 100, 100, true));
  EXPECT_EQ(-1, gate->Init("", "", "", "", "", nullptr, nullptr, 100, 100, true));
  EXPECT_TRUE(gate->WaitReady(100));
  EXPECT_EQ(-1, gate->GetPhoneConnect(nullptr, nullptr, nullptr)) << "no request record";
  gate->UnInit();
  // UnInit takes the readiness back, so the wait runs out and gives false, although the same
  // client was ready before.
  EXPECT_FALSE(gate->WaitReady(10));
}

}  // namespace
