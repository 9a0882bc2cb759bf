/*
 * Runs the HTTP client engine and its handles against local servers and checks what reaches the
 * callbacks. In the engine tests a handle is initialised, given its options and added to the
 * engine; the loop thread runs the transfer and calls the handle's notic, usually the Recorder.
 * The Recorder stores a copy of the outcome under the handle's tag and then raises a counter, and
 * the test thread waits on that counter before it looks at the outcome. Tests outside the fixture
 * check the order of calls the engine accepts, the handle's setters and the URL helpers. The
 * resolver's lookup function is set by a static call, so the tests that replace it clear it again
 * at the end.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "sdk/fetch_interface/fetch_interface.h"
#include "sdk/fetch_interface/http_handle.h"
#include "sdk/resolver/resolver.h"
#include "sdk/fetch_interface/tests/test_util.h"
#include "testing/held_lookups/held_lookups.h"
#include "testing/http_server/http_server.h"
#include "testing/test_ca/test_ca.h"

using namespace fetch_interface;
using namespace std::chrono_literals;
using fetch_test::Waiter;
using vxtest::HttpReply;
using vxtest::HttpServer;

namespace {

// Outcome copied out of the handle while the finish callback runs, so a test can still read it
// after the handle has been reset or freed.
struct Finish {
  int32_t result = 0;
  int32_t status = 0;
  std::string body;
  // Name of the thread the callback ran on, which tells delivery on the loop thread from delivery
  // on the caller's.
  std::string thread;
};

// Records every finished transfer, keyed by tag.
class Recorder : public IHttpHandleNotic, public IHttpNotic {
 public:
  // The handle is read only here, inside the callback. A second finish with the same tag
  // overwrites the first, so tests that compare several transfers give each its own tag.
  void OnHttpFinish(std::shared_ptr<IHttpHandleInterface> req, int32_t result, void*) override {
    {
      std::lock_guard<std::mutex> lock(m);
      Finish f{result, req->GetResponseCode(), req->GetResponseBody(), fetch_test::ThreadName()};
      finishes[req->GetTag()] = f;
    }
    // Raised after the entry is stored, so a woken test finds it, and after the lock is released,
    // so Get need not wait for this callback.
    finished.Bump();
  }
  void OnHttpStop(std::shared_ptr<IFetchInterface>, void*) override { stopped.Bump(); }
  // Feeds uploads from the file the test has opened; without a file there is nothing to send. The
  // pointer is read without the lock, so a test sets it before adding the request and clears it
  // only after the finish.
  size_t OnReadData(std::shared_ptr<IHttpHandleInterface>, char* buffer, size_t size, size_t nitems,
                    void*) override {
    if (upload == nullptr) return 0;
    return fread(buffer, size, nitems, upload);
  }
  // An unknown tag inserts and returns a default Finish, whose result of 0 looks like success.
  // Wait on finished before calling this, and use finishes.count to check that a transfer did not
  // finish, since Get itself would create the entry.
  Finish Get(const std::string& tag) {
    std::lock_guard<std::mutex> lock(m);
    return finishes[tag];
  }

  std::mutex m;
  std::map<std::string, Finish> finishes;
  // No test sets these back, so a test that runs transfers one after another waits for the running
  // total, not for 1 each time.
  Waiter finished, stopped;
  // Borrowed: the test that opens the file also closes it.
  FILE* upload = nullptr;
};

// GoogleTest builds a new fixture object for each test, so counters, routes and the engine do not
// carry over from one test to the next.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start());
    recorder = std::make_shared<Recorder>();
    engine = IFetchInterface::Create();
    // Init has to come before Start, which returns -1 on an engine that is not initialised.
    ASSERT_EQ(0, engine->Init(recorder, true, true, nullptr));
    ASSERT_EQ(0, engine->Start(true));
  }
  void TearDown() override {
    // The engine is null when SetUp failed before creating it, because TearDown still runs then,
    // or when a test has already stopped and released it.
    if (engine) engine->Stop(false);
    server.Stop();
  }

  // A handle trusting the test CA, initialised for url.
  std::shared_ptr<IHttpHandleInterface> Make(const std::string& url, const std::string& tag, HttpMethod method,
                                             uint32_t timeout_ms = 10000) {
    auto h = IHttpHandleInterface::Create();
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns one.
    EXPECT_EQ(0, h->Init(url.c_str(), tag.c_str(), method, recorder, 5000, timeout_ms, nullptr));
    EXPECT_EQ(0, h->SetSslVerify(vxtest::GetTestCa().ca_file.c_str()));
    return h;
  }

  // Declared first and so destroyed last, after the engine and the recorder.
  HttpServer server;
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<IFetchInterface> engine;
};

TEST_F(FetchTest, GetDeliversStatusBodyAndSendsHeaders) {
  server.Route("GET", "/info", HttpReply(200, "{\"ok\":1}").Header("X-Reply", "yes"));
  auto h = Make(server.Url("/info?x=1"), "get", HTTP_METHOD_GET);
  ASSERT_EQ(0, h->SetHeaders({"X-Test: one", "Accept: application/json"}));
  ASSERT_EQ(0, engine->AddHttpReq(h, false, nullptr, nullptr));
  // A 0 from AddHttpReq only says that the request was accepted; the outcome exists once the
  // finish callback has run.
  ASSERT_TRUE(recorder->finished.WaitFor(1));

  Finish f = recorder->Get("get");
  EXPECT_EQ(0, f.result);
  EXPECT_EQ(200, f.status);
  EXPECT_EQ("{\"ok\":1}", f.body);
  EXPECT_EQ("Http", f.thread);
  auto reqs = server.Requests();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ("GET", reqs[0].method);
  // The route was registered as /info without the query, so the server matches on the path and
  // records the query separately.
  EXPECT_EQ("x=1", reqs[0].query);
  EXPECT_EQ("one", reqs[0].Header("X-Test"));
  std::vector<std::string> headers;
  h->GetHeaders(headers);
  EXPECT_EQ((std::vector<std::string>{"X-Test: one", "Accept: application/json"}), headers);
  engine->DelHttpReq(h, true, nullptr, nullptr);
}

TEST_F(FetchTest, PostSendsBodyAndDeliversReply) {
  server.Route("POST", "/api", [](const vxtest::HttpRequestRecord& r) {
    return HttpReply(201, "echo:" + r.body);
  });
  auto h = Make(server.Url("/api"), "post", HTTP_METHOD_POST);
  ASSERT_EQ(0, h->SetHeaders({"Content-Type: application/json"}));
  // Line breaks and uneven spaces show that the body travels byte for byte and is not reformatted
  // as JSON.
  std::string body = "{\n   \"a\" : \"b\"\n}\n";
  ASSERT_EQ(0, h->SetPostData(body));
  ASSERT_EQ(0, engine->AddHttpReq(h, false, nullptr, nullptr));
  ASSERT_TRUE(recorder->finished.WaitFor(1));

  Finish f = recorder->Get("post");
  EXPECT_EQ(0, f.result);
  EXPECT_EQ(201, f.status);
  EXPECT_EQ("echo:" + body, f.body);
  auto reqs = server.Requests();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ("POST", reqs[0].method);
  EXPECT_EQ(body, reqs[0].body);
  EXPECT_EQ("application/json", reqs[0].Header("Content-Type"));
}

// The read callback can supply the whole file, so the announced size alone has to end the body. In
// the second case 5000 bytes are available, 3000 are announced, and the server must see exactly
// the first 3000.
TEST_F(FetchTest, PutFromFileSendsExactlyTheAnnouncedBytes) {
  server.Route("PUT", "/upload/log.txt", HttpReply(200, ""));
  std::string content;
  // The repeating alphabet makes a shifted or cut body visible: byte 3000 is 'k', since 3000 % 26
  // is 10.
  for (int i = 0; i < 5000; ++i) content += static_cast<char>('a' + i % 26);
  // A writable array, because mkstemp replaces the X characters in place; the resulting name is
  // used below to reopen the file.
  char path[] = "/tmp/vx_fetch_upload_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(content.size()), write(fd, content.data(), content.size()));
  close(fd);

  struct Case {
    const char* tag;
    int64_t announced;  // a file that grew after it was measured sends only this much
  } cases[] = {{"whole", 5000}, {"grown", 3000}};
  int done = 0;
  for (const auto& c : cases) {
    // Opened anew for each case so that reading starts at byte 0 again.
    recorder->upload = fopen(path, "rb");
    ASSERT_NE(nullptr, recorder->upload);
    // Drops the previous case's record, so the count of 1 below covers this upload alone.
    server.ClearRequests();
    auto h = Make(server.Url("/upload/log.txt"), c.tag, HTTP_METHOD_UPLOAD);
    ASSERT_EQ(0, h->SetUpload(c.announced));
    ASSERT_EQ(0, engine->AddHttpReq(h, false, nullptr, nullptr));
    // The counter keeps the earlier finish, so the first case waits for 1 and the second for 2.
    ASSERT_TRUE(recorder->finished.WaitFor(++done));
    // Closed only after the finish, because the loop thread reads from this file while the
    // transfer runs.
    fclose(recorder->upload);
    recorder->upload = nullptr;

    Finish f = recorder->Get(c.tag);
    EXPECT_EQ(0, f.result) << c.tag;
    EXPECT_EQ(200, f.status) << c.tag;
    auto reqs = server.Requests();
    ASSERT_EQ(1u, reqs.size()) << c.tag;
    EXPECT_EQ("PUT", reqs[0].method);
    EXPECT_EQ(content.substr(0, static_cast<size_t>(c.announced)), reqs[0].body) << c.tag;
  }
  unlink(path);
}

TEST_F(FetchTest, NotFoundBodyIsDeliveredWithItsStatus) {
  server.Route("GET", "/missing", HttpReply(404, "<h1>not here</h1>", "text/html"));
  auto h = Make(server.Url("/missing"), "404", HTTP_METHOD_GET);
  ASSERT_EQ(0, engine->AddHttpReq(h, false, nullptr, nullptr));
  ASSERT_TRUE(recorder->finished.WaitFor(1));
  Finish f = recorder->Get("404");
  // An HTTP error status is still a completed transfer: result stays 0, and the caller has to look
  // at the status to see the 404.
  EXPECT_EQ(0, f.result);
  EXPECT_EQ(404, f.status);
  EXPECT_EQ("<h1>not here</h1>", f.body);
}

// Finds a loopback port that refuses connections. The zeroed address asks for port 0, so bind lets
// the kernel choose a free one, getsockname reads the choice back, and the socket is closed
// without ever listening.
int ClosedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);  // nobody listens there any more
  // The port is stored in network byte order, and the caller puts it into a URL as a decimal
  // number.
  return ntohs(a.sin_port);
}

TEST_F(FetchTest, FailedTransfersGiveMinusTwo) {
  const auto& ca = vxtest::GetTestCa();
  // This server's certificate is for another name, so a client that accepts the CA must still
  // refuse the host.
  HttpServer other_name(true, ca.other_cert, ca.other_key);
  ASSERT_TRUE(other_name.Start());
  other_name.Route("GET", "/x", HttpReply(200, "x"));
  server.Route("GET", "/stall", HttpReply(200, "late").Stall());
  server.Route("GET", "/drop", HttpReply(200, "").Drop());
  server.Route("GET", "/big", HttpReply(200, std::string(4096, 'b')));
  server.Route("GET", "/ok", HttpReply(200, "fine"));

  struct Case {
    std::string tag;
    std::string url;
    const char* ca_file;  // null: the system store only
    uint32_t timeout_ms;
    // 0 keeps the handle's default limit of 8 MiB; the too_big case allows 1000 bytes for a reply
    // of 4096.
    uint64_t max_body;
  } cases[] = {
      {"refused", "https://127.0.0.1:" + std::to_string(ClosedPort()) + "/", ca.ca_file.c_str(), 5000, 0},
      {"timeout", server.Url("/stall"), ca.ca_file.c_str(), 300, 0},
      {"dropped", server.Url("/drop"), ca.ca_file.c_str(), 5000, 0},
      {"too_big", server.Url("/big"), ca.ca_file.c_str(), 5000, 1000},
      {"unknown_ca", server.Url("/ok"), nullptr, 5000, 0},
      {"wrong_host", other_name.Url("/x"), ca.ca_file.c_str(), 5000, 0},
  };
  // The cases run side by side, and h goes out of scope after each turn, so the test also relies
  // on an added transfer staying alive without its caller.
  for (const auto& c : cases) {
    auto h = IHttpHandleInterface::Create();
    ASSERT_EQ(0, h->Init(c.url.c_str(), c.tag.c_str(), HTTP_METHOD_GET, recorder, 2000, c.timeout_ms, nullptr));
    ASSERT_EQ(0, h->SetSslVerify(c.ca_file));
    if (c.max_body != 0) h->SetMaxResponseSize(c.max_body);
    ASSERT_EQ(0, engine->AddHttpReq(h, false, nullptr, nullptr));
  }
  ASSERT_TRUE(recorder->finished.WaitFor(static_cast<int>(std::size(cases))));
  for (const auto& c : cases) EXPECT_EQ(-2, recorder->Get(c.tag).result) << c.tag;
  // The result -2 would also fit a failure after the request had gone out. The zero counts show
  // that the certificate check stopped the transfer before anything was sent.
  EXPECT_EQ(0u, other_name.RequestCount()) << "a peer with the wrong name must not see the request";
  EXPECT_EQ(0u, server.RequestCount("/ok")) << "a peer from an unknown CA must not see the request";
  server.ReleaseStalled();
  other_name.Stop();
}

TEST_F(FetchTest, ManyParallelTransfersAllFinish) {
  // The reply repeats the query, so a body delivered to the wrong handle is noticed: tag 7 must
  // receive "n=7".
  server.Route("GET", "/n", [](const vxtest::HttpRequestRecord& r) { return HttpReply(200, "n=" + r.query); });
  constexpr int kCount = 40;
  std::vector<std::shared_ptr<IHttpHandleInterface>> handles;
  for (int i = 0; i < kCount; ++i) {
    auto h = Make(server.Url("/n?" + std::to_string(i)), std::to_string(i), HTTP_METHOD_GET);
    ASSERT_EQ(0, engine->AddHttpReq(h, false, nullptr, nullptr));
    // Kept so that each handle can be passed to DelHttpReq after its transfer has finished.
    handles.push_back(h);
  }
  ASSERT_TRUE(recorder->finished.WaitFor(kCount, std::chrono::seconds(30)));
  for (int i = 0; i < kCount; ++i) {
    Finish f = recorder->Get(std::to_string(i));
    EXPECT_EQ(0, f.result) << i;
    EXPECT_EQ("n=" + std::to_string(i), f.body) << i;
  }
  for (auto& h : handles) engine->DelHttpReq(h, true, nullptr, nullptr);
}

TEST_F(FetchTest, CachedAddressIsPinned) {
  using resolver_interface::AddrInfoList;
  using resolver_interface::IResolverInterface;
  // "pinned.test" exists only in this resolver: a transfer can reach it
  // only through the pinned address.
  IResolverInterface::SetLookupFunction([](const char* host, const addrinfo*, AddrInfoList* out) {
    if (std::string(host) != "pinned.test") return EAI_NONAME;
    // Value-initialised, so ai_next is null and the list has a single entry.
    auto* ai = new addrinfo{};
    auto* sin = new sockaddr_in{};
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ai->ai_family = AF_INET;
    ai->ai_socktype = SOCK_STREAM;
    ai->ai_addr = reinterpret_cast<sockaddr*>(sin);
    ai->ai_addrlen = sizeof(*sin);
    *out = AddrInfoList(ai, [](const addrinfo* p) {
      // Both objects came from new, so the list needs this deleter; freeaddrinfo must not be used
      // on them.
      delete reinterpret_cast<sockaddr_in*>(p->ai_addr);
      delete p;
    });
    return 0;
  });
  auto resolver = IResolverInterface::GetResolverInstance(3);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  AddrInfoList answer;
  // Resolve gives no answer while the lookup is pending, so this polls for up to 500 x 10 ms, or 5
  // seconds. The answer has to be there before Init below, because the handle's pinned entry is
  // checked right after Init.
  for (int i = 0; i < 500 && !answer; ++i) {  // the first call queues the lookup
    resolver->Resolve("pinned.test", &hints, nullptr, nullptr, &answer);
    if (!answer) usleep(10000);
  }
  ASSERT_TRUE(answer);

  // Plain HTTP, so no certificate for the made-up host name is needed.
  HttpServer plain(false);
  ASSERT_TRUE(plain.Start());
  plain.Route("GET", "/p", HttpReply(200, "pinned"));
  std::string url = "http://pinned.test:" + std::to_string(plain.port()) + "/p";
  // Created as the concrete class because resolve_entry is not part of the handle interface.
  auto h = std::make_shared<CHttpHandle>();
  ASSERT_EQ(0, h->Init(url.c_str(), "pin", HTTP_METHOD_GET, recorder, 2000, 5000, nullptr));
  EXPECT_EQ("pinned.test:" + std::to_string(plain.port()) + ":127.0.0.1", h->resolve_entry());
  ASSERT_EQ(0, engine->AddHttpReq(h, false, nullptr, nullptr));
  ASSERT_TRUE(recorder->finished.WaitFor(1));
  EXPECT_EQ(0, recorder->Get("pin").result);
  EXPECT_EQ("pinned", recorder->Get("pin").body);
  IResolverInterface::SetLookupFunction(nullptr);
  plain.Stop();
}

// While libcurl looks a transfer's host up, its lookup thread signals
// through a socket pair made without close-on-exec; the engine gives both
// ends the mark as soon as it is asked to watch one, so a program started
// meanwhile inherits neither.
TEST_F(FetchTest, AHostBeingLookedUpLeavesNoDescriptorAProgramStartedMeanwhileWouldInherit) {
  using resolver_interface::AddrInfoList;
  using resolver_interface::IResolverInterface;
  // The engine's own resolver knows nothing: the lookup is libcurl's.
  IResolverInterface::SetLookupFunction([](const char*, const addrinfo*, AddrInfoList*) { return EAI_NONAME; });
  // Taken before the transfer starts, so descriptors that were already open are not blamed on the
  // lookup.
  const std::set<int> before = vxtest::InheritableDescriptors(server.port());
  vxtest::HeldLookups held("held.fetch.test");
  auto h = Make("https://held.fetch.test:" + std::to_string(server.port()) + "/x", "held", HTTP_METHOD_GET);
  ASSERT_EQ(0, engine->AddHttpReq(h, false, nullptr, nullptr));
  // The descriptors matter only while a lookup is under way, so the check below must come after it
  // has begun and before Release lets it end.
  ASSERT_TRUE(held.WaitForLookups(1, 10s));
  EXPECT_EQ(vxtest::NewInheritableDescriptors(before, server.port(), 5s), std::set<int>{});
  held.Release();
  ASSERT_TRUE(recorder->finished.WaitFor(1));
  EXPECT_EQ(-2, recorder->Get("held").result);
  IResolverInterface::SetLookupFunction(nullptr);
}

TEST_F(FetchTest, StopWithTransfersInFlightReturnsAndDeliversNothingLate) {
  server.Route("GET", "/stall", HttpReply(200, "late").Stall());
  std::vector<std::shared_ptr<IHttpHandleInterface>> handles;
  for (int i = 0; i < 4; ++i) {
    // The 60 second limit is far longer than the test's own waits, so a timeout cannot finish a
    // transfer before Stop does.
    auto h = Make(server.Url("/stall"), std::string("s").append(std::to_string(i)), HTTP_METHOD_GET, 60000);
    ASSERT_EQ(0, engine->AddHttpReq(h, false, nullptr, nullptr));
    handles.push_back(h);
  }
  // Two of the four are enough to know that transfers are in flight; the others may be at any
  // stage when Stop is called.
  ASSERT_TRUE(server.WaitForRequests(2, std::chrono::seconds(10)));

  // Runs on another thread so that the wait for Stop can have a limit.
  auto stopped = std::async(std::launch::async, [this] { return engine->Stop(false); });
  ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(0, stopped.get());
  EXPECT_EQ(1, recorder->stopped.count());

  server.ReleaseStalled();
  server.Stop();  // every stalled reply has been answered or dropped now
  // Checked after the server has let go of its stalled replies, so a late delivery would have had
  // its chance to show.
  EXPECT_EQ(0, recorder->finished.count());
  for (auto& h : handles) {
    EXPECT_EQ(-1, h->GetResponseCode()) << "left-over requests are reset with the engine";
    EXPECT_EQ(-1, engine->AddHttpReq(h, false, nullptr, nullptr));
  }
  // The engine is already stopped and a second Stop would return -1; with a null pointer TearDown
  // skips it.
  engine.reset();
}

TEST_F(FetchTest, DeletedTransferGetsNoFinishAndItsCallbackRuns) {
  server.Route("GET", "/stall", HttpReply(200, "late").Stall());
  auto h = Make(server.Url("/stall"), "del", HTTP_METHOD_GET, 60000);
  ASSERT_EQ(0, engine->AddHttpReq(h, false, nullptr, nullptr));
  ASSERT_TRUE(server.WaitForRequests(1, std::chrono::seconds(10)));
  Waiter deleted;
  // 99 is neither the success value nor the -1 of a refusal, so it shows when the callback has not
  // set a result.
  std::atomic<int> del_result{99};
  ASSERT_EQ(0, engine->DelHttpReq(
                   h, false,
                   [&](std::shared_ptr<IHttpHandleInterface>, void*, int32_t r) {
                     // Stored before the counter is raised, so the waiting test reads the final
                     // value. Both are locals captured by reference, and the wait keeps them alive
                     // until the callback has used them.
                     del_result = r;
                     deleted.Bump();
                   },
                   nullptr));
  ASSERT_TRUE(deleted.WaitFor(1));
  EXPECT_EQ(0, del_result.load());
  server.ReleaseStalled();
  // A later transfer on the same engine finishes; the deleted one never does.
  server.Route("GET", "/ok", HttpReply(200, "ok"));
  auto h2 = Make(server.Url("/ok"), "after", HTTP_METHOD_GET);
  ASSERT_EQ(0, engine->AddHttpReq(h2, false, nullptr, nullptr));
  ASSERT_TRUE(recorder->finished.WaitFor(1));
  EXPECT_EQ(0, recorder->Get("after").result);
  // Asks for the entry with count, because Get would insert one.
  EXPECT_EQ(0u, recorder->finishes.count("del"));
}

// Adds the second transfer from inside the first one's finish callback, which is on the loop
// thread, and checks that the add callback has run before AddHttpReq returns.
TEST_F(FetchTest, AddOnLoopThreadRunsAtOnce) {
  server.Route("GET", "/a", HttpReply(200, "a"));
  auto h2 = Make(server.Url("/a"), "second", HTTP_METHOD_GET);
  std::atomic<int> add_result{99};
  std::atomic<bool> cb_before_return{false};
  class Chain : public IHttpHandleNotic {
   public:
    std::function<void()> fn;
    void OnHttpFinish(std::shared_ptr<IHttpHandleInterface>, int32_t, void*) override { fn(); }
  };
  auto chain = std::make_shared<Chain>();
  chain->fn = [&] {
    // Set only by the add callback and read as soon as AddHttpReq returns, so true proves that the
    // add was not put off to a later turn of the loop.
    bool called = false;
    add_result = engine->AddHttpReq(h2, false, [&](std::shared_ptr<IHttpHandleInterface>, void*, int32_t r) {
      called = r == 0;
    }, nullptr);
    cb_before_return = called;
  };
  auto first = IHttpHandleInterface::Create();
  // The first handle reports to chain and not to the recorder, so the recorder's first finish can
  // only be the second transfer.
  ASSERT_EQ(0, first->Init(server.Url("/a").c_str(), "first", HTTP_METHOD_GET, chain, 2000, 5000, nullptr));
  first->SetSslVerify(vxtest::GetTestCa().ca_file.c_str());
  ASSERT_EQ(0, engine->AddHttpReq(first, false, nullptr, nullptr));
  ASSERT_TRUE(recorder->finished.WaitFor(1));
  EXPECT_EQ(0, add_result.load());
  EXPECT_TRUE(cb_before_return.load());
  EXPECT_EQ("a", recorder->Get("second").body);
}

// A transfer queued from another thread just as the engine stops never
// reaches the loop; it is reset then, so it does not keep itself alive.
TEST_F(FetchTest, TransferQueuedAsTheEngineStopsIsReset) {
  server.Route("GET", "/a", HttpReply(200, "a"));
  // Weak, so the test can watch the handle without being the one that keeps it alive.
  std::weak_ptr<IHttpHandleInterface> queued;
  std::atomic<int> add_result{99}, stop_result{99};
  class Chain : public IHttpHandleNotic {
   public:
    std::function<void()> fn;
    void OnHttpFinish(std::shared_ptr<IHttpHandleInterface>, int32_t, void*) override { fn(); }
  };
  auto chain = std::make_shared<Chain>();
  chain->fn = [&] {
    // On the loop thread: another thread queues a transfer, then the engine
    // stops before the loop has taken it.
    std::thread([&] {
      auto h = Make(server.Url("/a"), "queued", HTTP_METHOD_GET);
      queued = h;
      // Called off the loop thread, so the request is only queued. The callback occupies the loop
      // thread until the join returns, which leaves the loop no chance to take the request before
      // Stop.
      add_result = engine->AddHttpReq(h, false, nullptr, nullptr);
    }).join();
    stop_result = engine->Stop(false);
    // The first handle reports to chain, so the recorder's counter has to be raised by hand to
    // wake the test.
    recorder->finished.Bump();
  };
  auto first = IHttpHandleInterface::Create();
  ASSERT_EQ(0, first->Init(server.Url("/a").c_str(), "first", HTTP_METHOD_GET, chain, 2000, 5000, nullptr));
  first->SetSslVerify(vxtest::GetTestCa().ca_file.c_str());
  ASSERT_EQ(0, engine->AddHttpReq(first, false, nullptr, nullptr));
  ASSERT_TRUE(recorder->finished.WaitFor(1));
  // The queued handle is checked only after the engine has reported its stop.
  ASSERT_TRUE(recorder->stopped.WaitFor(1));
  // The add was accepted with 0 although the transfer never ran.
  EXPECT_EQ(0, add_result.load());
  EXPECT_EQ(0, stop_result.load());
  EXPECT_TRUE(queued.expired()) << "a transfer that never ran keeps itself alive";
  EXPECT_EQ(0u, recorder->finishes.count("queued"));
}

TEST(FetchEngine, LifecycleRules) {
  auto engine = IFetchInterface::Create();
  auto h = IHttpHandleInterface::Create();
  // The URL is never contacted; the handle only has to be initialised, so that the refusal below
  // is due to the engine.
  ASSERT_EQ(0, h->Init("http://127.0.0.1:9/", "t", HTTP_METHOD_GET, nullptr, 100, 100, nullptr));
  EXPECT_EQ(-1, engine->Start(false)) << "not initialised";
  EXPECT_EQ(-1, engine->AddHttpReq(h, false, nullptr, nullptr)) << "not running";
  auto notic = std::make_shared<Recorder>();
  ASSERT_EQ(0, engine->Init(notic, false, false, nullptr));
  EXPECT_EQ(-1, engine->Init(notic, false, false, nullptr));
  EXPECT_EQ(-1, engine->AddHttpReq(nullptr, false, nullptr, nullptr));
  ASSERT_EQ(0, engine->Start(false));
  // Start(false) is paired with an explicit wait here, while the fixture uses Start(true) and adds
  // requests straight away.
  EXPECT_TRUE(engine->WaitRunning(5000));
  EXPECT_EQ(0, engine->Stop(false));
  EXPECT_EQ(1, notic->stopped.count());
  // The second Stop is refused, so OnHttpStop is reported once per run: one call after the first
  // run, two after the restart.
  EXPECT_EQ(-1, engine->Stop(false));
  // After the uninitialisation the engine starts again with a new loop.
  ASSERT_EQ(0, engine->Init(notic, true, true, nullptr));
  ASSERT_EQ(0, engine->Start(true));
  EXPECT_EQ(0, engine->Stop(false));
  EXPECT_EQ(2, notic->stopped.count());
  // A request that never reached a running engine is reset by deleting it.
  std::weak_ptr<IHttpHandleInterface> weak = h;
  // Deleting works on a stopped engine too. Once h is dropped, the expired weak pointer shows that
  // nothing else still holds the handle.
  EXPECT_EQ(0, engine->DelHttpReq(h, false, nullptr, nullptr));
  h.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(FetchEngine, UnstartedEngineReleasesItsLoop) {
  auto engine = IFetchInterface::Create();
  ASSERT_EQ(0, engine->Init(nullptr, true, true, nullptr));
  engine.reset();  // the sanitizer build reports what would leak here
}

TEST(FetchHandle, SettersFollowTheMethodAndState) {
  auto h = IHttpHandleInterface::Create();
  EXPECT_EQ(-1, h->SetHeaders({"A: b"})) << "not initialised";
  EXPECT_EQ(-1, h->Init(nullptr, "t", HTTP_METHOD_GET, nullptr, 1, 1, nullptr));
  // The refused Init above left the handle uninitialised, so this one is accepted. A null tag is
  // allowed and reads back as an empty string, while a null URL is not.
  ASSERT_EQ(0, h->Init("https://localhost/x", nullptr, HTTP_METHOD_GET, nullptr, 1, 1, nullptr));
  EXPECT_EQ("", h->GetTag());
  EXPECT_EQ(-1, h->Init("https://localhost/x", "t", HTTP_METHOD_GET, nullptr, 1, 1, nullptr));
  EXPECT_EQ(-1, h->SetPostData("body")) << "GET handle";
  EXPECT_EQ(-1, h->SetUpload(10)) << "GET handle";
  EXPECT_EQ(-1, h->SetHeaders({"Bad: a\r\nInjected: b"})) << "a line break smuggles a header";

  auto post = IHttpHandleInterface::Create();
  ASSERT_EQ(0, post->Init("https://localhost/x", "t", HTTP_METHOD_POST, nullptr, 1, 1, nullptr));
  EXPECT_EQ(-1, post->SetUpload(10)) << "POST handle";
  EXPECT_EQ(0, post->SetPostData("body"));
  std::string data;
  post->GetPostData(data);
  EXPECT_EQ("body", data);

  auto ws = IHttpHandleInterface::Create();
  EXPECT_EQ(-1, ws->Init("wss://localhost/x", "t", HTTP_METHOD_WEBSOCKET, nullptr, 1, 1, nullptr));
  size_t sent = 0;
  // Init refused the WebSocket method, so the handle is not initialised and sending fails for both
  // types.
  EXPECT_EQ(-1, ws->SendWebsocketData(std::make_shared<std::vector<uint8_t>>(3), 4, &sent));
  EXPECT_EQ(-1, ws->SendWebsocketData(std::make_shared<std::vector<uint8_t>>(3), 2, &sent));

  // Never added: the owner's last reference frees it once it is reset.
  std::static_pointer_cast<CHttpHandle>(post)->Reset();
  // Reset is not in the interface, hence the cast. Afterwards the handle reports -1 as its
  // response code, like one that was never initialised.
  std::static_pointer_cast<CHttpHandle>(h)->Reset();
  EXPECT_EQ(-1, h->GetResponseCode());
  std::weak_ptr<IHttpHandleInterface> weak = h;
  h.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(FetchHandle, HostAndPortOfUrls) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    // A port in the URL wins over the scheme's default: 8080 stays, although http alone would give
    // 80. An unknown scheme still parses, with an empty port.
    const char* port;
  } cases[] = {
      {"https://api.example.com/sdk/x", true, "api.example.com", "443"},
      {"http://api.example.com:8080/", true, "api.example.com", "8080"},
      {"ws://node.example.com/ws", true, "node.example.com", "80"},
      {"wss://node.example.com/ws", true, "node.example.com", "443"},
      {"ftp://files.example.com/", true, "files.example.com", "21"},
      {"gopher://old.example.com/", true, "old.example.com", ""},
      {"not a url", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string host, port;
    EXPECT_EQ(c.ok, CHttpHandle::HostAndPort(c.url, host, port)) << c.url;
    // The outputs are compared only when parsing succeeded; a caller should not rely on them after
    // false.
    if (!c.ok) continue;
    EXPECT_EQ(c.host, host) << c.url;
    EXPECT_EQ(c.port, port) << c.url;
  }
}

TEST(FetchHandle, LoggedUrlsDropTheQuery) {
  EXPECT_EQ("https://bucket.example.com/log.txt", UrlForLog("https://bucket.example.com/log.txt?X-Signature=abc"));
  EXPECT_EQ("https://h/p", UrlForLog("https://h/p#frag"));
  EXPECT_EQ("https://h/p", UrlForLog("https://h/p"));
}

}  // namespace
