#include "app/backend/curl_request.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <set>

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

}  // namespace
