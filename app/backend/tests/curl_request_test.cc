#include "app/backend/curl_request.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "testing/held_lookups/held_lookups.h"
#include "testing/http_server/http_server.h"
#include "testing/test_ca/test_ca.h"

namespace {

using vxtest::HttpReply;
using vxtest::HttpServer;

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

class CurlRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    setenv("VANTORIX_CA_FILE", vxtest::GetTestCa().ca_file.c_str(), 1);
  }
  void TearDown() override { unsetenv("VANTORIX_CA_FILE"); }
};

TEST_F(CurlRequestTest, ErrorStatusAndRedirectBodiesAreReturned) {
  HttpServer server;
  ASSERT_TRUE(server.Start());
  server.Route("GET", "/missing", HttpReply(404, "<html>not here</html>", "text/html"));
  server.Route("GET", "/moved", HttpReply(302, "moved away", "text/plain").Header("Location", "/elsewhere"));
  struct Case {
    const char* path;
    long status;
    const char* body;
  } cases[] = {{"/missing", 404, "<html>not here</html>"}, {"/moved", 302, "moved away"}};
  for (const Case& c : cases) {
    CurlRequest request(L"User-Agent:libcurl", nullptr);
    std::string body;
    EXPECT_EQ(request.Get(W(server.Url(c.path)), {}, body, 5, 5), 0) << c.path;
    EXPECT_EQ(request.httpStatus(), c.status);
    EXPECT_EQ(body, c.body);
  }
  EXPECT_EQ(server.RequestCount("/elsewhere"), 0u);  // not followed
  auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].Header("User-Agent"), "");
}

// While a request's host is looked up and while its connection is open,
// every descriptor it made (the connection, libcurl's socket pairs) carries
// close-on-exec, so a program started meanwhile inherits none.
TEST_F(CurlRequestTest, ARequestMakesNoDescriptorAProgramStartedMeanwhileWouldInherit) {
  HttpServer server;
  ASSERT_TRUE(server.Start());
  server.Route("GET", "/stall", HttpReply(200, "late").Stall());
  const std::set<int> before = vxtest::InheritableDescriptors(server.port());
  {
    vxtest::HeldLookups held("held.request.test");
    auto looking = std::async(std::launch::async, [&] {
      CurlRequest request(L"", nullptr);
      std::string body;
      return request.Get(W("https://held.request.test:" + std::to_string(server.port()) + "/"), {}, body, 30, 30);
    });
    ASSERT_TRUE(held.WaitForLookups(1, std::chrono::seconds(10)));
    EXPECT_EQ(vxtest::NewInheritableDescriptors(before, server.port(), std::chrono::seconds(5)), std::set<int>{});
    held.Release();
    EXPECT_NE(looking.get(), 0);
  }
  auto waiting = std::async(std::launch::async, [&] {
    CurlRequest request(L"", nullptr);
    std::string body;
    return request.Get(W(server.Url("/stall")), {}, body, 30, 30);
  });
  ASSERT_TRUE(server.WaitForRequests(1, std::chrono::seconds(10)));
  EXPECT_EQ(vxtest::NewInheritableDescriptors(before, server.port(), std::chrono::seconds(5)), std::set<int>{});
  server.ReleaseStalled();
  EXPECT_EQ(waiting.get(), 0);
}

TEST_F(CurlRequestTest, OnlyVerifiedHttpsAndPlainHttpAreFetched) {
  HttpServer good;
  ASSERT_TRUE(good.Start());
  good.Route("GET", "/", HttpReply(200, "ok"));
  const auto& ca = vxtest::GetTestCa();
  HttpServer wrongName(true, ca.other_cert, ca.other_key);  // a certificate for "other.invalid"
  ASSERT_TRUE(wrongName.Start());
  HttpServer plain(false);
  ASSERT_TRUE(plain.Start());
  plain.Route("GET", "/", HttpReply(200, "plain"));

  auto get = [](const std::string& url) {
    CurlRequest request(L"User-Agent:libcurl", nullptr);
    std::string body;
    return request.Get(W(url), {}, body, 5, 5);
  };
  EXPECT_EQ(get(good.Url("/")), CURLE_OK);
  EXPECT_EQ(get(plain.Url("/")), CURLE_OK);
  EXPECT_EQ(get(wrongName.Url("/")), CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(get("file:///etc/hostname"), CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(get("ftp://127.0.0.1:1/x"), CURLE_UNSUPPORTED_PROTOCOL);
  // Without the test CA the service's certificate is signed by a stranger.
  unsetenv("VANTORIX_CA_FILE");
  EXPECT_EQ(get(good.Url("/")), CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(CurlRequestTest, PostBodyIsHandedOverInPiecesOf4096) {
  std::string data(10000, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  CurlRequest::Upload upload{&data, 0};
  std::vector<char> buffer(65536);
  std::vector<size_t> pieces;
  for (int i = 0; i < 10; ++i) {
    size_t n = CurlRequest::ReadBody(buffer.data(), 1, buffer.size(), &upload);
    pieces.push_back(n);
    if (n == 0) break;
  }
  EXPECT_EQ(pieces, (std::vector<size_t>{4096, 4096, 1808, 0}));
  // libcurl's buffer smaller than a piece: never more than it holds.
  CurlRequest::Upload small{&data, 0};
  EXPECT_EQ(CurlRequest::ReadBody(buffer.data(), 1, 1000, &small), 1000u);

  HttpServer server;
  ASSERT_TRUE(server.Start());
  server.Route("POST", "/up", HttpReply(200, "{}"));
  CurlRequest request(L"User-Agent:libcurl", nullptr);
  std::string body;
  EXPECT_EQ(request.Post(W(server.Url("/up")), {L"Content-Type: application/json"}, data, body), 0);
  ASSERT_EQ(server.RequestCount("/up"), 1u);
  EXPECT_EQ(server.Requests()[0].body, data);
}

TEST_F(CurlRequestTest, ProgressReportsOnlyChangedPercentagesOfAKnownTotal) {
  int last = -1;
  struct Step {
    long long total, now;
    int expected;
  } steps[] = {{0, 0, -1}, {0, 500, -1}, {1000, 0, 0}, {1000, 5, -1}, {1000, 10, 1},
               {1000, 333, 33}, {1000, 339, -1}, {1000, 1000, 100}, {1000, 1000, -1}};
  for (const Step& s : steps) EXPECT_EQ(CurlRequest::NextPercent(s.total, s.now, last), s.expected) << s.now;

  HttpServer server;
  ASSERT_TRUE(server.Start());
  server.Route("GET", "/file", HttpReply(200, std::string(300000, 'z'), "application/octet-stream"));
  std::vector<int> seen;
  CurlRequest request(L"User-Agent:libcurl", [&](int p) { seen.push_back(p); });
  std::string body;
  ASSERT_EQ(request.Get(W(server.Url("/file")), {}, body, 5, 5), 0);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
}

// The stall rule under a clock the test moves: the server steps the clock
// and sends a piece, each step once the client has seen the last one, so
// that what the rule sees does not depend on the machine's speed. A body
// sent over 45 s and one of 1,100 bytes every 29 s arrive (the floor is the
// sum over 30 s, not a rate); a trickle of 8 bytes every 20 s or 6 every
// 25 s ends as a time-out less than 60 s after its first bytes, on a GET
// as on a POST.
TEST_F(CurlRequestTest, AStallRuleEndsATrickleBelowTheFloorWhateverItSendsButNotASteadyBody) {
  struct Case {
    const char* name;
    const char* method;
    size_t piece;     // bytes a step sends
    int64_t stepMs;   // clock a step moves
    int steps;        // the most a server sends (the body when it arrives)
    bool arrives;
  } cases[] = {
      {"steady 2 KB every 5 s for 45 s", "POST", 2048, 5000, 9, true},
      {"1,100 bytes every 29 s for 87 s", "GET", 1100, 29000, 3, true},
      {"8 bytes every 20 s", "POST", 8, 20000, 30, false},
      {"6 bytes every 25 s", "GET", 6, 25000, 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    ASSERT_TRUE(server.Start());
    std::atomic<int64_t> clock{0};
    std::mutex mutex;
    std::condition_variable seen;
    long long moved = 0;  // bytes the client has seen moved
    const size_t length = c.piece * static_cast<size_t>(c.steps);
    server.Route(c.method, "/body", HttpReply(200, "").Stream(c.arrives ? static_cast<long long>(length) : -1,
                                                               [&](const vxtest::StreamIo& io) {
      long long sent = 0;
      for (int i = 0; i < c.steps; ++i) {
        {
          // The client has seen every byte sent so far (or has gone).
          std::unique_lock<std::mutex> lock(mutex);
          if (!seen.wait_for(lock, std::chrono::seconds(20), [&] { return moved >= sent; })) return;
        }
        if (io.peer_closed()) return;
        clock += c.stepMs;
        const std::string piece(c.piece, 'a' + i % 26);
        if (!io.write(piece.data(), piece.size())) return;
        sent += static_cast<long long>(piece.size());
      }
      // A trickle ends only when the client leaves.
      while (!c.arrives && !io.peer_closed() && !io.wait_release(std::chrono::milliseconds(200))) {
      }
    }));
    CurlRequest request(L"User-Agent:libcurl", nullptr);
    request.setStallTimeout(30);
    std::atomic<int64_t> lastRead{0};
    request.setClock([&] { return lastRead = clock.load(); });
    request.setByteProgress([&](long long received, long long) {
      std::lock_guard<std::mutex> lock(mutex);
      moved = received;
      seen.notify_all();
    });
    std::string body;
    const std::string data = "[\"A-1\"]";
    const int result = std::string(c.method) == "POST"
                           ? request.Post(W(server.Url("/body")), {}, data, body)
                           : request.Get(W(server.Url("/body")), {}, body, 30, 0);
    {
      // The client is gone: the server stops waiting for it.
      std::lock_guard<std::mutex> lock(mutex);
      moved = std::numeric_limits<long long>::max();
      seen.notify_all();
    }
    if (c.arrives) {
      EXPECT_EQ(result, CURLE_OK);
      EXPECT_EQ(body.size(), length);
      EXPECT_FALSE(request.stalled());
      EXPECT_EQ(clock.load(), c.stepMs * c.steps);
    } else {
      EXPECT_EQ(result, CURLE_OPERATION_TIMEDOUT);
      EXPECT_TRUE(request.stalled());
      // Ended at a clock reading below 60 s after the answer began (its
      // first piece), from a trickle that would otherwise go on for 600 s
      // or more.
      EXPECT_GE(lastRead.load() - c.stepMs, 30000);
      EXPECT_LE(lastRead.load() - c.stepMs, 60000);
    }
    server.Stop();
  }
}

}  // namespace
